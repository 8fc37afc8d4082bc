// The built viewer under Xvfb on USB webcams through GStreamer's own V4L2 elements (the user-space V4L2 camera
// preloaded into it): previewed in the mode a webcam starts in, switched, grabbed, pulled out and plugged back, also
// on another node, and twins that come back on each other's nodes.
#include <gtest/gtest.h>

#include <QDir>
#include <QImage>
#include <QProcess>
#include <QTemporaryDir>
#include <memory>
#include <string>
#include <thread>

#include "fake_v4l2.h"
#include "vcam_description_file.h"
#include "vcam_pattern.h"
#include "viewer_layout.h"
#include "viewer_process.h"
#include "x_session.h"
#include "x_viewer_fixture.h"

namespace {

using namespace std::chrono_literals;

constexpr vcam::Colours kDesk{{200, 60, 40}, {40, 90, 210}};
constexpr vcam::Colours kDoc{{40, 180, 60}, {220, 200, 50}};

QPoint Row(int row) {
    return kListBox1 + QPoint(20, kItemHeight * row + 6);
}

// The second camera keeps its node when plugged back (`node=`): on Linux it would take the next free number while
// the viewer still holds the old one.
std::string Describe(bool docPlugged) {
    return std::string("card=\"Desk Cam\" picture=halves top=c83c28 bottom=285ad2; ") +
           "card=\"Doc Cam\" node=/dev/video2 picture=halves top=28b43c bottom=dcc832 yuyv=640x480@30" +
           (docPlugged ? "" : " unplugged");
}

class ViewerOnV4l2 : public XViewerTest {
protected:
    void SetUp() override {
        ASSERT_NO_FATAL_FAILURE(XViewerTest::SetUp());
        ASSERT_TRUE(file_.ok());
        log_ = (file_.Path().parent_path() / "device.log").string();
    }

    void Launch() {
        QProcessEnvironment env = Environment(QStringLiteral("none"));
        env.insert(QStringLiteral("LD_PRELOAD"), QStringLiteral(FAKE_V4L2_PRELOAD));
        env.insert(QString::fromLatin1(fakev4l2::kDevicesVariable), QString());
        env.insert(QString::fromLatin1(fakev4l2::kConfigVariable), QString::fromStdString(file_.Path().string()));
        env.insert(QString::fromLatin1(fakev4l2::kLogVariable), QString::fromStdString(log_));
        Start(env);
    }

    // Whether the device's log has this line (node, verb and words), waiting for it.
    bool DeviceWasAsked(const std::string& line) {
        return fakev4l2::WaitForLog(
                   log_, [&](const fakev4l2::LogLine& l) { return l.text == line; }, 10s)
            .has_value();
    }

    // The main window within 15 s, with no message beside it.
    std::optional<TopLevel> StartedWindow() {
        std::optional<TopLevel> window;
        PollUntil([&] { return (window = FindMainWindow(x_)).has_value(); }, 15s);
        if (window) {
            EXPECT_EQ(x_.ViewableTopLevels().size(), 1u) << "a message at start";
        }
        return window;
    }
    // Whether row `row` of the list shows nothing: its strip one colour.
    bool RowEmpty(QPoint origin, int row) const {
        const QImage img = x_.Screenshot();
        const QPoint at = origin + kListBox1 + QPoint(4, kItemHeight * row + 2);
        const QRgb first = img.pixel(at);
        for (int y = 0; y < kItemHeight - 3; ++y)
            for (int x = 0; x < 100; ++x)
                if (img.pixel(at + QPoint(x, y)) != first) return false;
        return true;
    }

    vcam::DescriptionFile file_{Describe(true)};
    std::string log_;
};

TEST_F(ViewerOnV4l2, PreviewsInFullMotionSwitchesGrabsAndFollowsUnplugAndReplug) {
    Launch();
    std::optional<TopLevel> window;
    ASSERT_TRUE(PollUntil([&] { return (window = FindMainWindow(x_)).has_value(); }, 15s)) << "no main window";
    const QPoint origin = window->geometry.topLeft();
    EXPECT_EQ(x_.ViewableTopLevels().size(), 1u) << "a message at start";

    // The webcam starts in MJPEG 1920 × 1080 at 30 fps, and its picture moves.
    EXPECT_TRUE(DeviceWasAsked("/dev/video0 STREAMON MJPG 1920x1080 1/30"));
    ASSERT_TRUE(WaitForHalves(origin + kPanel1, {80, 30}, {80, 90}, kDesk, "v4l2-01-preview"));
    EXPECT_TRUE(PreviewMoves(origin)) << "the preview is frozen";

    // "Старт": 1920 × 1080 fits Image1 as 144 × 81 at its top-left corner.
    x_.Click(origin + kButton2Centre);
    ASSERT_TRUE(WaitForHalves(origin + kImage1, {5, 20}, {140, 70}, kDesk, "v4l2-02-still"));
    EXPECT_FALSE(Near(x_.Screenshot().pixel(origin + kImage1 + QPoint(60, 84)), kDesk.bottom)) << "not 16:9";

    // The second camera, raw 640 × 480.
    x_.DoubleClick(origin + Row(1));
    EXPECT_TRUE(DeviceWasAsked("/dev/video2 STREAMON YUYV 640x480 1/30"));
    ASSERT_TRUE(WaitForHalves(origin + kPanel1, {80, 30}, {80, 90}, kDoc, "v4l2-03-second-camera"));

    // Pulled out while previewing: the last frame stays; plugged back, a double-click previews it again.
    ASSERT_TRUE(file_.Write(Describe(false)));
    EXPECT_TRUE(DeviceWasAsked("/dev/video2 unplug"));
    ASSERT_TRUE(PollUntil([&] { return !PreviewMoves(origin); }, 10s)) << "the preview went on";
    EXPECT_TRUE(WaitForHalves(origin + kPanel1, {80, 30}, {80, 90}, kDoc, "v4l2-04-unplugged-last-frame"));
    EXPECT_EQ(x_.ViewableTopLevels().size(), 1u) << "a message on unplug";
    ASSERT_TRUE(file_.Write(Describe(true)));
    std::this_thread::sleep_for(500ms);  // the description is looked at every 50 ms
    x_.DoubleClick(origin + Row(1));
    ASSERT_TRUE(PollUntil([&] { return PreviewMoves(origin); }, 10s)) << "the camera plugged back does not preview";
    EXPECT_TRUE(WaitForHalves(origin + kPanel1, {80, 30}, {80, 90}, kDoc, "v4l2-05-plugged-back"));
    EXPECT_EQ(x_.ViewableTopLevels().size(), 1u);

    // The unplug shows on stderr as the graph reports it.
    x_.RequestClose(window->id);
    ExpectCleanExit(*viewer_, {QStringLiteral("vemora: v4l2src")});
}

// A webcam plugged in again while its preview still held its old node comes back on another node: one row, and the
// preview resumes by itself in the mode chosen for it in the settings dialog (640 × 480, not the 1280 × 720 it starts
// in).
TEST_F(ViewerOnV4l2, BackOnAnotherNodeKeepsOneRowAndPreviewsAgainInTheChosenMode) {
    const std::string webcam = "card=\"Desk Cam\" picture=halves top=c83c28 bottom=285ad2 yuyv=640x480@30,1280x720@30";
    ASSERT_TRUE(file_.Write(webcam));
    Launch();
    const std::optional<TopLevel> window = StartedWindow();
    ASSERT_TRUE(window) << "no main window";
    const QPoint origin = window->geometry.topLeft();
    EXPECT_TRUE(DeviceWasAsked("/dev/video0 STREAMON YUYV 1280x720 1/30"));
    ASSERT_TRUE(WaitForHalves(origin + kPanel1, {80, 30}, {80, 90}, kDesk, "v4l2-10-before-settings"));

    // The settings: the size list opened with a click, its first size (640 × 480) taken, the dialog confirmed.
    x_.Click(origin + kButton1Centre);
    std::optional<TopLevel> dialog;
    ASSERT_TRUE(PollUntil(
        [&] {
            for (const TopLevel& t : x_.ViewableTopLevels())
                if (t.title == "Desk Cam" && !t.popup) dialog = t;
            return dialog.has_value();
        },
        10s))
        << "no settings dialog";
    std::this_thread::sleep_for(300ms);  // painted and ready for input
    x_.Click(dialog->geometry.topLeft() + QPoint(233, 88));
    std::this_thread::sleep_for(300ms);
    x_.Xdotool({QStringLiteral("key"), QStringLiteral("Home")});
    x_.Xdotool({QStringLiteral("key"), QStringLiteral("Return")});
    std::this_thread::sleep_for(300ms);
    x_.PressKey(dialog->id, "Return");  // "ОК"
    ASSERT_TRUE(DeviceWasAsked("/dev/video0 STREAMON YUYV 640x480 1/30")) << "the chosen mode did not reach the device";
    ASSERT_TRUE(PollUntil([&] { return PreviewMoves(origin); }, 10s));

    ASSERT_TRUE(file_.Write(webcam + " unplugged"));
    EXPECT_TRUE(DeviceWasAsked("/dev/video0 unplug"));
    ASSERT_TRUE(PollUntil([&] { return !PreviewMoves(origin); }, 10s)) << "the preview went on";
    // /dev/video0 still held by the frozen preview: back on the lowest free number, its old metadata node's.
    ASSERT_TRUE(file_.Write(webcam));
    EXPECT_TRUE(DeviceWasAsked("/dev/video1 STREAMON YUYV 640x480 1/30")) << "not previewed again in the chosen mode";
    ASSERT_TRUE(PollUntil([&] { return PreviewMoves(origin); }, 10s)) << "the camera back does not preview";
    EXPECT_TRUE(WaitForHalves(origin + kPanel1, {80, 30}, {80, 90}, kDesk, "v4l2-11-back-on-video1"));
    EXPECT_FALSE(RowEmpty(origin, 0));
    EXPECT_TRUE(RowEmpty(origin, 1)) << "a second row for the camera";
    EXPECT_EQ(x_.ViewableTopLevels().size(), 1u) << "a message on the way";

    x_.RequestClose(window->id);
    ExpectCleanExit(*viewer_, {QStringLiteral("vemora: v4l2src")});
}

// Twin webcams (one card, no serial) on two ports, the first previewed: both pulled out and plugged in again, the
// second first (so the second comes back on /dev/video1 below the first, on /dev/video3, its /dev/video0 still held),
// the first row previews its own (red) camera again by itself, the second row its own (green) one, and the list
// keeps two rows.
TEST_F(ViewerOnV4l2, TwinsBackOnOtherNodesKeepTheirRowsByPort) {
    const std::string twin = "card=\"Twin Cam\" picture=halves yuyv=640x480@30";
    const std::string red = twin + " bus=usb-0000:00:14.0-1 top=c83c28 bottom=285ad2";
    const std::string green = twin + " bus=usb-0000:00:14.0-2 top=28b43c bottom=dcc832";
    ASSERT_TRUE(file_.Write(red + "; " + green));  // /dev/video0 and /dev/video2, metadata nodes between
    Launch();
    const std::optional<TopLevel> window = StartedWindow();
    ASSERT_TRUE(window) << "no main window";
    const QPoint origin = window->geometry.topLeft();
    ASSERT_TRUE(WaitForHalves(origin + kPanel1, {80, 30}, {80, 90}, kDesk, "v4l2-20-twins"));

    ASSERT_TRUE(file_.Write(red + " unplugged; " + green + " unplugged"));
    EXPECT_TRUE(DeviceWasAsked("/dev/video0 unplug"));
    EXPECT_TRUE(DeviceWasAsked("/dev/video2 unplug"));
    ASSERT_TRUE(PollUntil([&] { return !PreviewMoves(origin); }, 10s)) << "the preview went on";
    ASSERT_TRUE(file_.Write(green + "; " + red));
    EXPECT_TRUE(DeviceWasAsked("/dev/video3 STREAMON YUYV 640x480 1/30")) << "the red camera not previewed again";
    ASSERT_TRUE(PollUntil([&] { return PreviewMoves(origin); }, 10s));
    EXPECT_TRUE(WaitForHalves(origin + kPanel1, {80, 30}, {80, 90}, kDesk, "v4l2-21-twins-back"));

    x_.DoubleClick(origin + Row(1));
    EXPECT_TRUE(WaitForHalves(origin + kPanel1, {80, 30}, {80, 90}, kDoc, "v4l2-22-second-twin"));
    x_.DoubleClick(origin + Row(0));
    EXPECT_TRUE(WaitForHalves(origin + kPanel1, {80, 30}, {80, 90}, kDesk, "v4l2-23-first-twin"));
    EXPECT_FALSE(RowEmpty(origin, 1));
    EXPECT_TRUE(RowEmpty(origin, 2)) << "a third row";
    EXPECT_EQ(x_.ViewableTopLevels().size(), 1u) << "a message on the way";

    x_.RequestClose(window->id);
    ExpectCleanExit(*viewer_, {QStringLiteral("vemora: v4l2src")});
}

}  // namespace
