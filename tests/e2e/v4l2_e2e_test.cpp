// The built viewer under Xvfb on USB webcams through GStreamer's own V4L2 elements (the user-space V4L2 camera
// preloaded into it): previewed in the mode a webcam starts in, switched, grabbed, pulled out and plugged back.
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
        return fakev4l2::WaitForLog(log_, [&](const fakev4l2::LogLine& l) { return l.text == line; }, 10s)
            .has_value();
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

}  // namespace
