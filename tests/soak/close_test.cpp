// The built viewer closed while its preview streams, many times in a row, each a fresh process under one
// Xvfb: every run must end on its own within a bound, with exit code 0 and nothing unexpected on stderr
// (no sanitizer report, no GStreamer warning or critical).
#include <gtest/gtest.h>

#include <QProcess>
#include <QStringList>
#include <QTemporaryDir>
#include <chrono>
#include <cstdio>
#include <optional>

#include "vcam_pattern.h"
#include "x_session.h"

namespace {

using namespace std::chrono_literals;

// 50 in the normal build; fewer under the sanitizers (see CMakeLists.txt).
constexpr int kRuns = VEMORA_SOAK_CLOSE_RUNS;

constexpr QPoint kPanel1(32, 24);
constexpr QSize kWindowSize(482, 289);

bool Near(QRgb c, vcam::Rgb want, int tolerance = 16) {
    return std::abs(qRed(c) - want.r) <= tolerance && std::abs(qGreen(c) - want.g) <= tolerance &&
           std::abs(qBlue(c) - want.b) <= tolerance;
}

std::optional<TopLevel> MainWindow(const XSession& x) {
    for (const TopLevel& t : x.ViewableTopLevels())
        if (t.title == "Vemora" && t.geometry.size() == kWindowSize) return t;
    return std::nullopt;
}

// Lines a clean run may print: none. Qt's and GStreamer's warnings, sanitizer reports and our own
// stream errors all count against the run.
QStringList UnexpectedLines(const QByteArray& err) {
    QStringList out;
    for (const QString& line : QString::fromUtf8(err).split(QLatin1Char('\n'), Qt::SkipEmptyParts))
        if (!line.trimmed().isEmpty()) out << line;
    return out;
}

TEST(CloseWhileStreaming, EveryRunExitsCleanly) {
    XSession x;
    ASSERT_TRUE(x.ok()) << "Xvfb did not come up";
    QTemporaryDir runtime;
    ASSERT_TRUE(runtime.isValid());
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("DISPLAY"), x.displayName());
    env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("xcb"));
    // No session bus, as on a headless machine: Qt's accessibility bridge otherwise starts a D-Bus
    // connection whose thread now and then leaves its buffers behind at exit (reported as a leak in Qt).
    env.insert(QStringLiteral("DBUS_SESSION_BUS_ADDRESS"), QStringLiteral("disabled:"));
    // Whole allocation stacks under the address sanitizer, so that a leak Qt's D-Bus thread leaves at exit
    // is matched by its module (the fast unwinder stops inside Qt, where no frame of ours would show).
    env.insert(QStringLiteral("ASAN_OPTIONS"),
               env.value(QStringLiteral("ASAN_OPTIONS")) + QStringLiteral(":fast_unwind_on_malloc=0"));
    env.insert(QStringLiteral("XDG_RUNTIME_DIR"), runtime.path());
    env.insert(QStringLiteral("VEMORA_VCAM_DEVICES"), QStringLiteral("name=Cam formats=yuy2 modes=640x480@30"));
#if defined(__SANITIZE_THREAD__) || (defined(__has_feature) && __has_feature(thread_sanitizer))
    // Qt is not instrumented, and under xcb its accessibility bridge runs a D-Bus thread of its own that
    // frees objects the UI thread made, handed over through locks ThreadSanitizer cannot see. Accesses
    // made inside uninstrumented libraries are left out for the viewer; ours are all still checked.
    env.insert(QStringLiteral("TSAN_OPTIONS"),
               env.value(QStringLiteral("TSAN_OPTIONS")) + QStringLiteral(":ignore_noninstrumented_modules=1"));
#endif
    const vcam::Colours colours = vcam::DefaultColours(0);

    int clean = 0;
    for (int run = 0; run < kRuns; ++run) {
        SCOPED_TRACE(testing::Message() << "run " << run);
        QProcess viewer;
        viewer.setProcessEnvironment(env);
        viewer.setStandardOutputFile(QProcess::nullDevice());
        viewer.start(QStringLiteral(VEMORA_BINARY), {});
        ASSERT_TRUE(viewer.waitForStarted(5000));
        // Ends the run however this iteration leaves it.
        struct Reaper {
            QProcess& p;
            ~Reaper() {
                if (p.state() != QProcess::NotRunning) {
                    p.kill();
                    p.waitForFinished(5000);
                }
            }
        } reaper{viewer};

        std::optional<TopLevel> window;
        ASSERT_TRUE(PollUntil([&] { return (window = MainWindow(x)).has_value(); }, 15s))
            << "no main window; stderr: " << viewer.readAllStandardError().toStdString();
        // Streaming: the camera's picture is in Panel1.
        const QPoint panel = window->geometry.topLeft() + kPanel1;
        ASSERT_TRUE(PollUntil(
            [&] {
                const QImage shot = x.Screenshot();
                return Near(shot.pixel(panel + QPoint(80, 40)), colours.top) &&
                       Near(shot.pixel(panel + QPoint(80, 100)), colours.bottom);
            },
            10s))
            << "the preview never showed; stderr: " << viewer.readAllStandardError().toStdString();

        x.RequestClose(window->id);
        ASSERT_TRUE(viewer.waitForFinished(10000)) << "the viewer still runs 10 s after the close request";
        EXPECT_EQ(viewer.exitStatus(), QProcess::NormalExit);
        EXPECT_EQ(viewer.exitCode(), 0);
        const QStringList unexpected = UnexpectedLines(viewer.readAllStandardError());
        EXPECT_TRUE(unexpected.isEmpty()) << unexpected.join(QLatin1Char('\n')).toStdString();
        if (viewer.exitStatus() == QProcess::NormalExit && viewer.exitCode() == 0 && unexpected.isEmpty()) ++clean;
        if (HasFailure()) break;  // the first bad run tells enough
    }
    std::printf("[soak] closed while streaming: %d of %d runs exited cleanly\n", clean, kRuns);
    RecordProperty("runs", kRuns);
    RecordProperty("clean_runs", clean);
    EXPECT_EQ(clean, kRuns);
}

}  // namespace
