// The user-space V4L2 camera through a real PipeWire daemon with WirePlumber, the library preloaded into both:
// PipeWire's SPA V4L2 monitor (libudev) lists it as a node, follows it being pulled out and plugged in, and
// GStreamer's pipewiresrc streams it.
#include <unistd.h>

#include <string>
#include <vector>

#include "client_util.h"
#include "pipewire_session.h"
#include "vcam_description_file.h"

namespace {

using namespace v4l2test;

// The node PipeWire's V4L2 monitor makes for the first camera: named after its udev ID_PATH, described as
// "<card> (V4L2)".
constexpr const char* kNodeName = "v4l2_input.pci-0000_00_14.0-usb-0_1_1.0";

TEST(FakeV4l2PipeWire, DaemonListsFollowsAndStreamsTheCamera) {
    if (const std::string why = pwtest::Session::Unavailable(); !why.empty()) GTEST_SKIP() << why;
    const char* preload = std::getenv("LD_PRELOAD");
    ASSERT_TRUE(preload && *preload) << "the suite runs with the library preloaded";
    // Each process numbers the nodes by the handles it holds itself: the daemon may still hold the old node when
    // it sees the camera come back, WirePlumber does not. A fixed node keeps both on one number.
    const std::string camera =
        "card=PipeCam node=/dev/video0 picture=halves top=ff0000 bottom=0000ff yuyv=640x480@30 mjpg=1280x720@30";
    vcam::DescriptionFile description(camera);
    ASSERT_TRUE(description.ok());
    std::vector<std::string> daemonEnv = {std::string("LD_PRELOAD=") + preload,
                                          std::string(fakev4l2::kDevicesVariable) + "=",
                                          std::string(fakev4l2::kConfigVariable) + "=" + description.Path().string()};
    // In a sanitizer build the preload carries the runtime: the daemons' own leaks are not ours to report.
    if (const char* asan = std::getenv("ASAN_OPTIONS"))
        daemonEnv.push_back(std::string("ASAN_OPTIONS=") + asan + ":detect_leaks=0");
    pwtest::Session session(daemonEnv);
    ASSERT_TRUE(session.Started()) << session.Log();
    ASSERT_TRUE(session.WaitForSource("PipeCam (V4L2)", true)) << session.Log();

    // pipewiresrc, outside the daemon: the frames come through PipeWire's buffers (the node's exported ones).
    Scratch scratch;
    const fs::path out = scratch.dir / "frames.rgb";
    constexpr int kFrames = 10;
    const Result r =
        RunProgram({"gst-launch-1.0", "-q", "pipewiresrc", std::string("target-object=") + kNodeName,
                    "num-buffers=" + std::to_string(kFrames), "!", "video/x-raw,format=YUY2,width=640,height=480", "!",
                    "videoconvert", "!", "video/x-raw,format=RGB", "!", "filesink", "location=" + out.string()},
                   {});
    ASSERT_EQ(r.status, 0) << r.output << session.Log();
    const std::string frames = Slurp(out);
    ASSERT_EQ(frames.size(), static_cast<size_t>(kFrames) * 640 * 480 * 3) << r.output;
    EXPECT_TRUE(Near(PixelAt(frames, 640, 480, kFrames - 1, 160, 120), {255, 0, 0}));
    EXPECT_TRUE(Near(PixelAt(frames, 640, 480, kFrames - 1, 160, 360), {0, 0, 255}));

    // Pulled out and plugged in: the monitor's udev events reach PipeWire.
    ASSERT_TRUE(description.Write(camera + " unplugged"));
    EXPECT_TRUE(session.WaitForSource("PipeCam (V4L2)", false)) << session.Log();
    ASSERT_TRUE(description.Write(camera));
    EXPECT_TRUE(session.WaitForSource("PipeCam (V4L2)", true)) << session.Log();
}

}  // namespace
