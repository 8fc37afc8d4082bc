// The fixture of the end-to-end tests that run the viewer as an X11 client of a private Xvfb: the session, the
// viewer's runtime folder and process, its start, its main window, screenshots kept as artifacts and the look of
// two points of the screen.
#pragma once

#include <gtest/gtest.h>

#include <QDir>
#include <QImage>
#include <QProcess>
#include <QTemporaryDir>
#include <chrono>
#include <memory>
#include <optional>
#include <vector>

#include "vcam_pattern.h"
#include "viewer_layout.h"
#include "viewer_process.h"
#include "x_session.h"

class XViewerTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(x_.ok()) << "Xvfb did not come up";
        ASSERT_TRUE(runtime_.isValid());
        QDir().mkpath(QStringLiteral(E2E_ARTIFACT_DIR));
    }
    // A viewer still running after a failed step is killed; one that ended is left as it is.
    void TearDown() override { KillViewer(viewer_.get()); }

    // The viewer's environment as a client of this session, with the virtual cameras of `devices`.
    QProcessEnvironment Environment(const QString& devices) const {
        return X11ViewerEnvironment(devices, x_.displayName(), runtime_.path());
    }
    // Starts the viewer in `env`. Call under ASSERT_NO_FATAL_FAILURE.
    void Start(const QProcessEnvironment& env) {
        viewer_ = StartViewer(env);
        ASSERT_TRUE(viewer_) << "the viewer did not start";
    }

    std::optional<TopLevel> MainWindow() const { return FindMainWindow(x_); }
    // The main window once it is there, within 15 s.
    std::optional<TopLevel> WaitForMainWindow() const {
        std::optional<TopLevel> window;
        PollUntil([&] { return (window = MainWindow()).has_value(); }, std::chrono::seconds(15));
        return window;
    }

    // Whether the preview of the main window at `origin` changes within 3 s.
    bool PreviewMoves(QPoint origin) const { return PreviewCounterMoves(x_, origin); }

    // The whole screen, kept as the artifact `name`.
    QImage Shot(const char* name) const {
        QImage img = x_.Screenshot();
        img.save(QStringLiteral(E2E_ARTIFACT_DIR "/%1.png").arg(QLatin1String(name)));
        return img;
    }
    // Waits up to 10 s until the screen shows the colours `c`, top at `at + upper` and bottom at `at + lower`; the
    // screen is kept as the artifact `artifact` either way.
    bool WaitForHalves(QPoint at, QPoint upper, QPoint lower, vcam::Colours c, const char* artifact) const {
        const bool ok = PollUntil(
            [&] {
                const QImage img = x_.Screenshot();
                return Near(img.pixel(at + upper), c.top) && Near(img.pixel(at + lower), c.bottom);
            },
            std::chrono::seconds(10));
        Shot(artifact);
        return ok;
    }

    // Closes `window` the way a window manager does and expects the viewer's clean exit: code 0, and nothing
    // printed besides lines containing one of `allowed`.
    void CloseAndExpectCleanExit(unsigned long window, const std::vector<QString>& allowed = {}) {
        x_.RequestClose(window);
        ExpectCleanExit(*viewer_, allowed);
    }

    XSession x_;
    QTemporaryDir runtime_;
    std::unique_ptr<QProcess> viewer_;
};
