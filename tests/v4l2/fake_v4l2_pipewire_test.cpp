// The user-space V4L2 camera through a real PipeWire daemon with WirePlumber, the library preloaded into both:
// PipeWire's SPA V4L2 monitor (libudev) lists it as a node, follows it being pulled out and plugged in, and
// GStreamer's pipewiresrc streams it.
#include <unistd.h>

#include <string>
#include <vector>

#include "client_util.h"
#include "pipewire_session.h"
#include "v4l2_test_util.h"
#include "vcam_description_file.h"

namespace {

using namespace v4l2test;

// The node PipeWire's V4L2 monitor makes for the first camera: named after its udev ID_PATH, described as
// "<card> (V4L2)".
constexpr const char* kNodeName = "v4l2_input.pci-0000_00_14.0-usb-0_1_1.0";

// pipewiresrc streams the first camera's node: its frames are the described halves.
void StreamsTheHalves(const fs::path& dir, pwtest::Session& session) {
    const fs::path out = dir / "frames.rgb";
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
}

TEST(FakeV4l2PipeWire, DaemonListsFollowsAndStreamsTheCamera) {
    // The daemon and WirePlumber share a lock folder, so they number the nodes alike: the daemon may still hold
    // the old node when the camera comes back (on the next free numbers, for both).
    Scratch scratch;
    const fs::path log = scratch.dir / "device.log";
    const std::string camera = "card=PipeCam picture=halves top=ff0000 bottom=0000ff yuyv=640x480@30 mjpg=1280x720@30";
    vcam::DescriptionFile description(camera);
    ASSERT_TRUE(description.ok());
    // This process shares the camera too (it holds the node below): set before the device first reads them.
    setenv(fakev4l2::kDevicesVariable, "", 1);
    setenv(fakev4l2::kConfigVariable, description.Path().c_str(), 1);
    setenv(fakev4l2::kLocksVariable, scratch.dir.c_str(), 1);
    if (const std::string why = pwtest::Session::Unavailable(); !why.empty()) GTEST_SKIP() << why;
    const char* preload = std::getenv("LD_PRELOAD");
    ASSERT_TRUE(preload && *preload) << "the suite runs with the library preloaded";
    std::vector<std::string> daemonEnv = {std::string("LD_PRELOAD=") + preload,
                                          std::string(fakev4l2::kDevicesVariable) + "=",
                                          std::string(fakev4l2::kConfigVariable) + "=" + description.Path().string(),
                                          std::string(fakev4l2::kLocksVariable) + "=" + scratch.dir.string(),
                                          std::string(fakev4l2::kLogVariable) + "=" + log.string()};
    // In a sanitizer build the preload carries the runtime: the daemons' own leaks are not ours to report.
    if (const char* asan = std::getenv("ASAN_OPTIONS"))
        daemonEnv.push_back(std::string("ASAN_OPTIONS=") + asan + ":detect_leaks=0");
    pwtest::Session session(daemonEnv);
    ASSERT_TRUE(session.Started()) << session.Log();
    ASSERT_TRUE(session.WaitForSource("PipeCam (V4L2)", true)) << session.Log();

    // pipewiresrc, outside the daemon: the frames come through PipeWire's buffers (the node's exported ones).
    ASSERT_NO_FATAL_FAILURE(StreamsTheHalves(scratch.dir, session));

    // Pulled out and plugged in while a third process (this one) holds the camera's node: the camera comes back on
    // the next free numbers for the daemon and WirePlumber alike, and the monitor's udev events reach PipeWire.
    Fd held("/dev/video0");
    ASSERT_GE(held, 0);
    ASSERT_TRUE(description.Write(camera + " unplugged"));
    EXPECT_TRUE(session.WaitForSource("PipeCam (V4L2)", false)) << session.Log();
    ASSERT_TRUE(description.Write(camera));
    ASSERT_TRUE(session.WaitForSource("PipeCam (V4L2)", true)) << session.Log();
    ASSERT_NO_FATAL_FAILURE(StreamsTheHalves(scratch.dir, session)) << "streams again after the replug";
    EXPECT_EQ(fakev4l2::LogLines(log.string(), "/dev/video0", "plug").size(), 2u) << "the daemon and WirePlumber";
    EXPECT_EQ(fakev4l2::LogLines(log.string(), "/dev/video1", "plug").size(), 2u)
        << "both on the next free number after the replug";
}

}  // namespace
