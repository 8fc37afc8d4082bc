// The built viewer under Xvfb with virtual cameras: live preview in Panel1, double-click to the second camera,
// "Старт" into Panel2, a clean close; and the single start-up box on a machine without a camera.
#include <gtest/gtest.h>

#include <QDir>
#include <QImage>
#include <QProcess>
#include <QTemporaryDir>
#include <cstdlib>
#include <memory>

#include "vcam_pattern.h"
#include "x_session.h"

namespace {

using namespace std::chrono_literals;

// Designed positions inside the window's client area.
constexpr QPoint kPanel1(32, 24);
constexpr QPoint kImage1(295 + 1, 24 + 1);
constexpr QPoint kListBox1(40, 173);
constexpr QPoint kButton2Centre(329 + 37, 173 + 12);

bool Near(QRgb c, vcam::Rgb want, int tolerance = 16) {
    return std::abs(qRed(c) - want.r) <= tolerance && std::abs(qGreen(c) - want.g) <= tolerance &&
           std::abs(qBlue(c) - want.b) <= tolerance;
}

class Viewer : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(x_.ok()) << "Xvfb did not come up";
        ASSERT_TRUE(runtime_.isValid());
        QDir().mkpath(QStringLiteral(E2E_ARTIFACT_DIR));
    }
    void TearDown() override {
        if (viewer_ && viewer_->state() != QProcess::NotRunning) {
            viewer_->kill();
            viewer_->waitForFinished(5000);
        }
    }

    void Launch(const char* devices) {
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("DISPLAY"), x_.displayName());
        env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("xcb"));
        env.insert(QStringLiteral("XDG_RUNTIME_DIR"), runtime_.path());
        env.insert(QStringLiteral("VEMORA_VCAM_DEVICES"), QString::fromUtf8(devices));
        viewer_ = std::make_unique<QProcess>();
        viewer_->setProcessEnvironment(env);
        viewer_->setStandardOutputFile(QProcess::nullDevice());
        viewer_->start(QStringLiteral(VEMORA_BINARY), {});
        ASSERT_TRUE(viewer_->waitForStarted(5000));
    }

    // The main window: the 482 × 289 viewable top-level captioned "Vemora".
    std::optional<TopLevel> MainWindow() const {
        for (const TopLevel& t : x_.ViewableTopLevels())
            if (t.title == "Vemora" && t.geometry.size() == QSize(482, 289)) return t;
        return std::nullopt;
    }
    std::vector<TopLevel> OtherWindows() const {
        std::vector<TopLevel> out;
        for (const TopLevel& t : x_.ViewableTopLevels())
            if (!(t.title == "Vemora" && t.geometry.size() == QSize(482, 289))) out.push_back(t);
        return out;
    }

    QImage Shot(const char* name) const {
        QImage img = x_.Screenshot();
        img.save(QStringLiteral(E2E_ARTIFACT_DIR "/%1.png").arg(QLatin1String(name)));
        return img;
    }

    // Waits until the screenshot shows `top` above `bottom` at the two points (window-relative).
    bool WaitForHalves(QPoint origin, QPoint upper, QPoint lower, vcam::Colours c, const char* artifact) {
        const bool ok = PollUntil(
            [&] {
                const QImage img = x_.Screenshot();
                return Near(img.pixel(origin + upper), c.top) && Near(img.pixel(origin + lower), c.bottom);
            },
            10s);
        Shot(artifact);
        return ok;
    }

    // Closes the window the way a window manager does and collects what the program printed.
    void CloseAndExpectCleanExit(unsigned long window) {
        x_.RequestClose(window);
        ASSERT_TRUE(viewer_->waitForFinished(10000)) << "the viewer did not exit";
        EXPECT_EQ(viewer_->exitStatus(), QProcess::NormalExit);
        EXPECT_EQ(viewer_->exitCode(), 0);
        const QString err = QString::fromUtf8(viewer_->readAllStandardError());
        EXPECT_TRUE(err.trimmed().isEmpty()) << err.toStdString();
    }

    XSession x_;
    QTemporaryDir runtime_;
    std::unique_ptr<QProcess> viewer_;
};

TEST_F(Viewer, PreviewsSwitchesGrabsAndClosesCleanly) {
    Launch("name=\"Cam One\" formats=yuy2 modes=640x480@30; name=\"Cam Two\" formats=yuy2 modes=640x480@30");
    std::optional<TopLevel> window;
    ASSERT_TRUE(PollUntil([&] { return (window = MainWindow()).has_value(); }, 15s)) << "no main window";
    const QPoint origin = window->geometry.topLeft();
    EXPECT_TRUE(OtherWindows().empty());

    const vcam::Colours first = vcam::DefaultColours(0), second = vcam::DefaultColours(1);
    ASSERT_TRUE(WaitForHalves(origin + kPanel1, {80, 40}, {80, 100}, first, "01-preview-first-camera"));

    // The picture moves: the frame counter's corner of the preview changes.
    const QRect counter(origin + kPanel1, QSize(48, 8));
    const QImage before = x_.Screenshot().copy(counter);
    EXPECT_TRUE(PollUntil([&] { return x_.Screenshot().copy(counter) != before; }, 5s)) << "the preview is frozen";

    x_.DoubleClick(origin + kListBox1 + QPoint(20, 13 + 6));  // the second row
    EXPECT_TRUE(WaitForHalves(origin + kPanel1, {80, 40}, {80, 100}, second, "02-preview-second-camera"));

    x_.Click(origin + kButton2Centre);
    // 640 × 480 fits Image1 as 144 × 108 at its top-left corner, top colour on top.
    ASSERT_TRUE(WaitForHalves(origin + kImage1, {5, 20}, {140, 100}, second, "03-still-frame"));
    const QImage img = x_.Screenshot();
    EXPECT_TRUE(Near(img.pixel(origin + kImage1 + QPoint(143, 53)), second.top));
    EXPECT_TRUE(Near(img.pixel(origin + kImage1 + QPoint(0, 107)), second.bottom));
    EXPECT_FALSE(Near(img.pixel(origin + kImage1 + QPoint(60, 109)), second.bottom));  // nothing below 108 rows

    CloseAndExpectCleanExit(window->id);
}

TEST_F(Viewer, WithoutCameraShowsExactlyOneBoxBeforeTheWindowMaps) {
    Launch("none");
    std::vector<unsigned long> boxes;
    bool mainBeforeBox = false;
    std::optional<TopLevel> window;
    // Dismisses every box that shows up until the main window maps.
    ASSERT_TRUE(PollUntil(
        [&] {
            if ((window = MainWindow())) return true;
            for (const TopLevel& t : OtherWindows()) {
                if (std::find(boxes.begin(), boxes.end(), t.id) != boxes.end()) continue;
                boxes.push_back(t.id);
                if (MainWindow()) mainBeforeBox = true;
                EXPECT_EQ(t.title, "vemora");  // the application's default title
                Shot("04-no-camera-box");
                x_.PressKey(t.id, "Return");
            }
            return false;
        },
        15s));
    EXPECT_EQ(boxes.size(), 1u);
    EXPECT_FALSE(mainBeforeBox);
    Shot("05-no-camera-window");
    EXPECT_TRUE(OtherWindows().empty());
    CloseAndExpectCleanExit(window->id);
}

}  // namespace
