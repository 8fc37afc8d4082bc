// The built viewer as a native Wayland client of a private weston, at output scale 1 and 2: the window maps at
// its size, the preview fills Panel1 and repaints all of it after a camera switch, the still appears in Image1,
// a keyboard selection change in the list shows, a maximise request leaves the window (and the no-camera box)
// alive at its size, the settings dialog is modal, and the title bar's close ends the program with exit code 0.
#include <gtest/gtest.h>

#include <QDir>
#include <QImage>
#include <QProcess>
#include <algorithm>
#include <cstdlib>
#include <memory>
#include <thread>

#include "vcam_pattern.h"
#include "viewer_layout.h"
#include "viewer_process.h"
#include "weston_session.h"

namespace {

using namespace std::chrono_literals;

// Logical pixels. Qt's Wayland title bar and borders around the client area (its decoration's margins).
constexpr QPoint kClientInFrame(3, 30);
constexpr QSize kFrame = kClientSize + QSize(6, 33);
// Title-bar buttons, centres from the frame's top-right corner.
constexpr int kMaximiseFromRight = 40, kCloseFromRight = 17, kButtonsY = 15;
constexpr QSize kStill(144, 108);  // 640 × 480 fitted into Image1
constexpr QSize kCamera(640, 480);
constexpr char kCameras[] =
    "name=\"Cam One\" formats=yuy2 modes=640x480@30; name=\"Cam Two\" formats=yuy2 modes=640x480@30";

// Every pixel of `img` outside the camera's counter area is one of the two colours, none a blend of them or of
// the window around: a preview drawn at the output's pixel density, not a smaller one scaled up.
bool Sharp(const QImage& img, vcam::Colours c, std::string* bad) {
    const vcam::CounterLayout counter = vcam::CounterGeometry(kCamera.width(), kCamera.height());
    const int areaW = (counter.areaWidth * img.width() + kCamera.width() - 1) / kCamera.width() + 1;
    const int areaH = (counter.areaHeight * img.height() + kCamera.height() - 1) / kCamera.height() + 1;
    for (int y = 0; y < img.height(); ++y)
        for (int x = 0; x < img.width(); ++x) {
            if (x < areaW && y < areaH) continue;
            const QRgb p = img.pixel(x, y);
            if (Near(p, c.top) || Near(p, c.bottom)) continue;
            *bad = "row " + std::to_string(y) + " col " + std::to_string(x) + ": " + std::to_string(qRed(p)) + "," +
                   std::to_string(qGreen(p)) + "," + std::to_string(qBlue(p));
            return false;
        }
    return true;
}

class WaylandViewer : public ::testing::TestWithParam<int> {
protected:
    void SetUp() override {
        const QString unavailable = WestonSession::Unavailable();
        if (!unavailable.isEmpty()) GTEST_SKIP() << unavailable.toStdString();
        weston_ = std::make_unique<WestonSession>(GetParam());
        ASSERT_TRUE(weston_->ok()) << weston_->failure().toStdString();
        QDir().mkpath(QStringLiteral(E2E_ARTIFACT_DIR));
    }
    void TearDown() override { KillViewer(viewer_.get()); }

    int Scale() const { return GetParam(); }
    // A logical point or rectangle of the client area in physical output pixels.
    QPoint At(QPoint logical) const { return client_ + logical * Scale(); }
    QRect At(QRect logical) const { return QRect(At(logical.topLeft()), logical.size() * Scale()); }

    void Launch(const char* devices) {
        QProcessEnvironment env = ViewerEnvironment(QString::fromUtf8(devices));
        env.remove(QStringLiteral("DISPLAY"));  // Wayland or nothing: no way back to X11
        env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("wayland"));
        env.insert(QStringLiteral("WAYLAND_DISPLAY"), weston_->socketName());
        env.insert(QStringLiteral("XDG_RUNTIME_DIR"), weston_->runtimeDir());
        for (const char* v : {"QT_SCALE_FACTOR", "QT_SCREEN_SCALE_FACTORS", "QT_WAYLAND_DISABLE_WINDOWDECORATION"})
            env.remove(QString::fromLatin1(v));
        viewer_ = StartViewer(env);
        ASSERT_TRUE(viewer_) << "the viewer did not start";
    }

    // Waits for the window at its size (482 × 289 client area, times the scale) and notes where it is.
    void WaitForWindow() {
        std::optional<QRect> frame;
        const bool mapped = PollUntil(
            [&] {
                frame = weston_->Frame();
                return frame && frame->size() == kFrame * Scale();
            },
            15s);
        Shot("mapped");
        ASSERT_TRUE(mapped) << "no window of " << kFrame.width() * Scale() << "x" << kFrame.height() * Scale()
                            << (frame ? " (found " + std::to_string(frame->width()) + "x" +
                                            std::to_string(frame->height()) + ")"
                                      : std::string(" (nothing found)"));
        frame_ = *frame;
        client_ = frame_.topLeft() + kClientInFrame * Scale();
    }
    bool Alive() const { return viewer_->state() == QProcess::Running; }

    QImage Shot(const char* name) const {
        const QImage img = weston_->Screenshot();
        img.save(QStringLiteral(E2E_ARTIFACT_DIR "/wayland-x%1-%2.png").arg(Scale()).arg(QLatin1String(name)));
        return img;
    }
    QImage Region(QRect logical) const { return weston_->Screenshot().copy(At(logical)); }

    // Waits until the whole of Panel1 shows the camera with colours `c`, at the output's pixel density.
    ::testing::AssertionResult WaitForPreview(vcam::Colours c, const char* artifact) {
        vcam::CheckResult halves;
        std::string blend;
        bool sharp = false;
        const bool shown = PollUntil(
            [&] {
                const QImage panel = Region(kPanel1Area);
                halves = vcam::CheckHalves(View(panel), c.top, c.bottom, 16, 0, kCamera.width(), kCamera.height());
                sharp = Sharp(panel, c, &blend);
                return halves && sharp;
            },
            10s);
        Shot(artifact);
        if (shown) return ::testing::AssertionSuccess();
        if (!halves)
            return ::testing::AssertionFailure() << "Panel1 not filled with the camera: " << halves.firstBad << " ("
                                                 << halves.badPixels << " pixels off)";
        return ::testing::AssertionFailure() << "Panel1 blurred: " << blend;
    }
    // Waits until the preview has shown `frames` new frames (the counter corner of Panel1 changed).
    bool WaitForPreviewFrames(int frames) {
        return CounterAdvances([&] { return Region(QRect(kPanel1, kCounterSize)); }, frames, 5s);
    }
    // Waits until Image1 shows the still of the camera with colours `c`, fitted and anchored at its top-left.
    ::testing::AssertionResult WaitForStill(vcam::Colours c, const char* artifact) {
        const vcam::CheckResult halves =
            WaitForStillHalves([&](QRect logical) { return Region(logical); }, kCamera, kStill, c);
        Shot(artifact);
        if (!halves) return ::testing::AssertionFailure() << "no still: " << halves.firstBad;
        // Nothing below its 108 rows: the picture is proportional, not stretched to Image1's 111.
        const QImage below = Region(QRect(kImage1 + QPoint(0, kStill.height() + 1), QSize(kStill.width(), 1)));
        for (int x = 0; x < below.width(); ++x)
            if (Near(below.pixel(x, 0), c.bottom)) return ::testing::AssertionFailure() << "still stretched at " << x;
        return ::testing::AssertionSuccess();
    }

    void CloseWithTheTitleBarAndExpectExitZero() {
        weston_->Click(frame_.topLeft() + QPoint(frame_.width() - kCloseFromRight * Scale(), kButtonsY * Scale()));
        ExpectCleanExit(*viewer_);
    }

    std::unique_ptr<WestonSession> weston_;
    std::unique_ptr<QProcess> viewer_;
    QRect frame_;
    QPoint client_;
};

TEST_P(WaylandViewer, RepaintsPreviewStillAndListWhereTheyChangeSurvivesMaximiseAndClosesCleanly) {
    Launch(kCameras);
    ASSERT_NO_FATAL_FAILURE(WaitForWindow());
    const vcam::Colours first = vcam::DefaultColours(0), second = vcam::DefaultColours(1);
    ASSERT_TRUE(WaitForPreview(first, "01-preview-first-camera"));
    EXPECT_TRUE(WaitForPreviewFrames(2)) << "the preview is frozen";

    // The second row: its highlight is the selection colour, the first row's background is not.
    const QPoint row0 = kListBox1 + QPoint(110, 1 + kItemHeight / 2), row1 = row0 + QPoint(0, kItemHeight);
    weston_->DoubleClick(At(kListBox1 + QPoint(20, 1 + kItemHeight + 6)));
    // All of Panel1 shows the new camera, not only a rectangle at the window's origin.
    EXPECT_TRUE(WaitForPreview(second, "02-preview-second-camera"));
    EXPECT_TRUE(WaitForPreviewFrames(2)) << "the preview is frozen after the switch";
    // More switches, back and forth: each one repaints the whole panel (a stale edge showed in some, not all).
    for (int i = 0; i < 4; ++i) {
        const int row = i % 2 == 0 ? 0 : 1;
        weston_->DoubleClick(At(kListBox1 + QPoint(20, 1 + row * kItemHeight + 6)));
        EXPECT_TRUE(WaitForPreview(row == 0 ? first : second, "02b-preview-switched")) << "switch " << i + 2;
    }

    const QImage list = weston_->Screenshot();
    const QRgb selected = list.pixel(At(row1)), unselected = list.pixel(At(row0));
    ASSERT_NE(selected, unselected);
    // A key moves the selection without any other change to the window: the list repaints both rows.
    weston_->Key("Up");
    EXPECT_TRUE(PollUntil(
        [&] {
            const QImage img = weston_->Screenshot();
            return img.pixel(At(row0)) == selected && img.pixel(At(row1)) == unselected;
        },
        5s))
        << "the selection change is not shown";
    Shot("03-selection-moved-up");

    weston_->Click(At(kButton2Centre));
    EXPECT_TRUE(WaitForStill(second, "04-still"));

    // The title bar's maximise: the compositor configures the maximised state, the window follows it and
    // returns to its size; the program lives on and keeps repainting.
    weston_->Click(frame_.topLeft() + QPoint(frame_.width() - kMaximiseFromRight * Scale(), kButtonsY * Scale()));
    std::this_thread::sleep_for(1500ms);
    ASSERT_TRUE(Alive()) << "a maximise request ended the program: "
                         << QString::fromUtf8(viewer_->readAllStandardError()).toStdString();
    std::optional<QRect> frame;
    EXPECT_TRUE(PollUntil([&] { return (frame = weston_->Frame()) && *frame == frame_; }, 5s))
        << "the window did not come back to its size and place";
    Shot("05-after-maximise");
    EXPECT_TRUE(WaitForPreviewFrames(2)) << "the preview stopped after the maximise request";
    EXPECT_TRUE(WaitForPreview(second, "06-preview-after-maximise"));
    ASSERT_TRUE(Alive());

    CloseWithTheTitleBarAndExpectExitZero();
}

// The settings dialog takes the input: a click on "Старт" while it is open does nothing; once it is closed the
// preview runs again and "Старт" works.
// Checks that do not depend on the output's scale run at scale 1 only.
class WaylandViewerAtOneScale : public WaylandViewer {};

TEST_P(WaylandViewerAtOneScale, SettingsDialogIsModalOverTheWindow) {
    Launch(kCameras);
    ASSERT_NO_FATAL_FAILURE(WaitForWindow());
    const vcam::Colours first = vcam::DefaultColours(0);
    ASSERT_TRUE(WaitForPreview(first, "07-before-settings"));

    const QImage before = weston_->Screenshot();
    weston_->Click(At(kButton1Centre));
    // Open once the output shows a window's worth of new pixels.
    const bool opened = PollUntil(
        [&] {
            const QImage now = weston_->Screenshot();
            long changed = 0;
            for (int y = 0; y < now.height(); y += 2)
                for (int x = 0; x < now.width(); x += 2)
                    if (now.pixel(x, y) != before.pixel(x, y)) ++changed;
            return changed * 4 > 150L * 100 * Scale() * Scale();
        },
        10s);
    Shot("08-settings-open");
    ASSERT_TRUE(opened) << "no dialog";

    // Two inputs at opposite sides of the window, so that the dialog, wherever the compositor put it, leaves at
    // least one of them on the main window: neither may reach it.
    weston_->Click(At(kButton2Centre));
    weston_->DoubleClick(At(kListBox1 + QPoint(20, 1 + kItemHeight + 6)));
    std::this_thread::sleep_for(1000ms);
    Shot("08b-clicks-while-open");
    const vcam::Colours second = vcam::DefaultColours(1);
    EXPECT_FALSE(vcam::CheckHalves(View(Region(QRect(kImage1, kStill))), first.top, first.bottom, 16, 0,
                                   kCamera.width(), kCamera.height()))
        << "the main window took a click on \"Старт\" while the dialog was open";
    EXPECT_FALSE(vcam::CheckHalves(View(Region(kPanel1Area)), second.top, second.bottom, 16, 0, kCamera.width(),
                                   kCamera.height()))
        << "the main window took a double-click on the list while the dialog was open";

    // The dialog has the keyboard: Escape closes it without applying (a second one first closes a list that a
    // click above may have opened in it).
    weston_->Key("Escape");
    bool running = WaitForPreviewFrames(2);
    if (!running) {
        weston_->Key("Escape");
        running = WaitForPreviewFrames(2);
    }
    EXPECT_TRUE(running) << "the preview did not run again";
    weston_->Click(At(kButton2Centre));
    EXPECT_TRUE(WaitForStill(first, "09-still-after-settings"));
    CloseWithTheTitleBarAndExpectExitZero();
}

// The start-up box of a machine without a camera has a fixed size too: its title bar's maximise leaves it
// alive at its size (it repaints as the pointer crosses it), and once dismissed the window maps.
TEST_P(WaylandViewerAtOneScale, NoCameraBoxSurvivesMaximise) {
    Launch("none");
    std::optional<QRect> box;
    ASSERT_TRUE(PollUntil([&] { return (box = weston_->Frame()).has_value(); }, 15s)) << "no box";
    Shot("10-no-camera-box");
    weston_->Click(box->topLeft() + QPoint(box->width() - kMaximiseFromRight * Scale(), kButtonsY * Scale()));
    std::this_thread::sleep_for(1500ms);
    std::optional<QRect> after;
    EXPECT_TRUE(PollUntil([&] { return (after = weston_->Frame()) && after->size() == box->size(); }, 5s))
        << "the box did not come back to its size";
    // Onto its button and off again, along the button row: the hover repaints, and a frame at a size the
    // compositor does not expect would end the program.
    for (int x = after ? after->width() / 2 : 0; after && x < after->width(); x += 8 * Scale())
        weston_->Xdotool({QStringLiteral("mousemove"), QString::number(after->left() + x),
                          QString::number(after->bottom() - 26 * Scale())});
    if (after)
        weston_->Xdotool({QStringLiteral("mousemove"), QString::number(after->center().x()),
                          QString::number(after->top() + 40 * Scale())});
    std::this_thread::sleep_for(500ms);
    Shot("11-no-camera-box-after-maximise");
    ASSERT_TRUE(Alive()) << "a maximise request on the box ended the program: "
                         << QString::fromUtf8(viewer_->readAllStandardError()).toStdString();
    weston_->Key("Return");
    ASSERT_NO_FATAL_FAILURE(WaitForWindow());
    CloseWithTheTitleBarAndExpectExitZero();
}

std::string ScaleName(const ::testing::TestParamInfo<int>& p) {
    return "x" + std::to_string(p.param);
}
INSTANTIATE_TEST_SUITE_P(Scale, WaylandViewer, ::testing::Values(1, 2), ScaleName);
INSTANTIATE_TEST_SUITE_P(Scale, WaylandViewerAtOneScale, ::testing::Values(1), ScaleName);

}  // namespace
