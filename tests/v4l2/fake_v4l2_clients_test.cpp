// Programs written elsewhere on the user-space V4L2 camera, each in a process of its own with the library
// preloaded: v4l2-ctl's listing, ffmpeg's V4L2 input in MJPEG and YUYV, a libv4l2 client (v4l2-ctl -w, whose
// libv4l2 reaches the device through syscall()); and select() and syscall() themselves in this process.
#include <fcntl.h>
#include <linux/videodev2.h>
#include <signal.h>
#include <spawn.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/select.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "client_util.h"
#include "v4l2_test_util.h"

namespace {

using namespace v4l2test;

// v4l2-ctl --list-devices lists /dev, opens each node and groups them by bus: every described camera appears
// under its card and bus with its node.
TEST(FakeV4l2Clients, ListDevicesShowsEveryCamera) {
    REQUIRE_PROGRAM("v4l2-ctl", "v4l-utils");
    const Result r = RunProgram({"v4l2-ctl", "--list-devices"},
                                {Devices("card=\"Desk Cam\" node=/dev/video0; card=\"Side Cam\" node=/dev/video4")});
    ASSERT_EQ(r.status, 0) << r.output;
    const std::regex desk(R"(Desk Cam \(usb-0000:00:14\.0-1\):\n(\t/dev/video\d+\n)*\t/dev/video0\n)");
    const std::regex side(R"(Side Cam \(usb-0000:00:14\.0-2\):\n(\t/dev/video\d+\n)*\t/dev/video4\n)");
    EXPECT_TRUE(std::regex_search(r.output, desk)) << r.output;
    EXPECT_TRUE(std::regex_search(r.output, side)) << r.output;

    const Result none = RunProgram({"v4l2-ctl", "--list-devices"}, {Devices("none")});
    EXPECT_EQ(none.output.find("Cam"), std::string::npos) << none.output;
}

// ffmpeg's V4L2 input negotiates the format, size and rate, and streams the camera's frames: the count, the
// size, the colours of the two halves, and the frames' times one interval apart.
TEST(FakeV4l2Clients, FfmpegStreamsMjpegAndYuyvAtTheDescribedRate) {
    REQUIRE_PROGRAM("ffmpeg", "ffmpeg");
    struct Case {
        const char* inputFormat;
        int w, h, fps;
    };
    const Case cases[] = {{"mjpeg", 1280, 720, 30}, {"yuyv422", 640, 480, 15}};
    constexpr int kFrames = 8;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.inputFormat);
        Scratch scratch;
        const std::string size = std::to_string(c.w) + "x" + std::to_string(c.h);
        const fs::path out = scratch.dir / "frames.rgb";
        const Result r =
            RunProgram({"ffmpeg",
                        "-hide_banner",
                        "-nostdin",
                        "-f",
                        "v4l2",
                        "-input_format",
                        c.inputFormat,
                        "-video_size",
                        size,
                        "-framerate",
                        std::to_string(c.fps),
                        "-i",
                        "/dev/video0",
                        "-vf",
                        "showinfo",
                        "-frames:v",
                        std::to_string(kFrames),
                        "-f",
                        "rawvideo",
                        "-pix_fmt",
                        "rgb24",
                        out.string()},
                       {Devices("picture=halves top=ff0000 bottom=0000ff yuyv=640x480@30:15 mjpg=1280x720@30")});
        ASSERT_EQ(r.status, 0) << r.output;
        const std::string frames = Slurp(out);
        ASSERT_EQ(frames.size(), static_cast<size_t>(kFrames) * c.w * c.h * 3) << r.output;
        for (int f : {0, kFrames - 1}) {
            EXPECT_TRUE(Near(PixelAt(frames, c.w, c.h, f, c.w / 4, c.h / 4), {255, 0, 0})) << "frame " << f;
            EXPECT_TRUE(Near(PixelAt(frames, c.w, c.h, f, c.w / 4, c.h * 3 / 4), {0, 0, 255})) << "frame " << f;
        }
        // The frames' times come from the buffers' timestamps, on the frame grid: one interval apart (two where
        // the camera dropped a frame because ffmpeg had no buffer queued in time, at most once on a busy machine).
        std::vector<double> times;
        const std::regex pts(R"(pts_time:([0-9.]+))");
        for (auto it = std::sregex_iterator(r.output.begin(), r.output.end(), pts); it != std::sregex_iterator(); ++it)
            times.push_back(std::stod((*it)[1]));
        ASSERT_EQ(times.size(), static_cast<size_t>(kFrames)) << r.output;
        const double interval = 1.0 / c.fps;
        int dropped = 0;
        for (size_t i = 1; i < times.size(); ++i) {
            const double gap = times[i] - times[i - 1];
            const long intervals = std::lround(gap / interval);
            EXPECT_GE(intervals, 1) << i;
            EXPECT_NEAR(gap, static_cast<double>(intervals) * interval, 0.002) << i;
            dropped += static_cast<int>(std::max(0L, intervals - 1));
        }
        EXPECT_LE(dropped, 1) << r.output;
    }
}

// v4l2-ctl -w opens and streams through libv4l2, which reaches the device with syscall(): libv4lconvert adds
// the formats it can make from the camera's, and the camera's own formats stream through it.
TEST(FakeV4l2Clients, Libv4l2ClientStreams) {
    REQUIRE_PROGRAM("v4l2-ctl", "v4l-utils");
    Scratch scratch;
    const fs::path out = scratch.dir / "frames.raw", log = scratch.dir / "device.log";
    const std::vector<std::string> env = {
        Devices("picture=halves top=00ff00 bottom=ffffff mjpg=640x480@30 yuyv=640x480@30"),
        std::string(fakev4l2::kLogVariable) + "=" + log.string()};
    const Result formats = RunProgram({"v4l2-ctl", "-w", "-d", "/dev/video0", "--list-formats"}, env);
    ASSERT_EQ(formats.status, 0) << formats.output;
    EXPECT_NE(formats.output.find("'YUYV' (YUYV 4:2:2)"), std::string::npos) << formats.output;
    EXPECT_NE(formats.output.find("'RGB3' (RGB3, emulated)"), std::string::npos) << formats.output;

    struct Case {
        const char* fourcc;
        size_t frameBytes;  // 0: compressed, any size
    };
    constexpr int kFrames = 6;
    for (const Case& c : {Case{"YUYV", 640 * 480 * 2}, Case{"MJPG", 0}}) {
        SCOPED_TRACE(c.fourcc);
        const Result r =
            RunProgram({"v4l2-ctl", "-w", "-d", "/dev/video0",
                        std::string("--set-fmt-video=width=640,height=480,pixelformat=") + c.fourcc, "--stream-mmap",
                        "--stream-count=" + std::to_string(kFrames), "--stream-to=" + out.string()},
                       env);
        ASSERT_EQ(r.status, 0) << r.output;
        const std::string frames = Slurp(out);
        if (c.frameBytes) {
            ASSERT_EQ(frames.size(), kFrames * c.frameBytes);
            // YUYV of the green top half: Y high, U and V low.
            const auto* px = reinterpret_cast<const unsigned char*>(frames.data()) + (120 * 640 + 160) * 2;
            EXPECT_GT(px[0], 120);
            EXPECT_LT(px[1], 90);
            EXPECT_LT(px[3], 90);
        } else {
            // Six whole JPEG pictures, one after another.
            size_t pictures = 0;
            for (size_t at = 0; (at = frames.find("\xff\xd8\xff", at)) != std::string::npos; ++at) ++pictures;
            EXPECT_EQ(pictures, static_cast<size_t>(kFrames));
        }
        const auto on = fakev4l2::LogLines(log.string(), "/dev/video0", "STREAMON");
        ASSERT_FALSE(on.empty()) << Slurp(log);
        EXPECT_EQ(on.back().args.at(0), c.fourcc);
    }
}

// --- select() and syscall() in this process -------------------------------------------------------------------

class FakeV4l2Calls : public v4l2test::FakeV4l2Test {};

int Select(int fd, bool read, bool except, int timeoutMs, bool* readable, bool* exceptional) {
    fd_set rd, ex;
    FD_ZERO(&rd);
    FD_ZERO(&ex);
    if (read) FD_SET(fd, &rd);
    if (except) FD_SET(fd, &ex);
    timeval tv{timeoutMs / 1000, (timeoutMs % 1000) * 1000};
    const int n = select(fd + 1, read ? &rd : nullptr, nullptr, except ? &ex : nullptr, &tv);
    *readable = read && FD_ISSET(fd, &rd);
    *exceptional = except && FD_ISSET(fd, &ex);
    return n;
}

// select() answers as the kernel maps vb2's poll: an error (not streaming) is readable, a frame done is
// readable, a pending event sets the except set; a wait with nothing ready times out.
TEST_F(FakeV4l2Calls, SelectSeesFramesEventsAndErrors) {
    Describe("yuyv=640x480@30");
    const int fd = open("/dev/video0", O_RDWR);
    ASSERT_GE(fd, 0);
    bool rd = false, ex = false;
    EXPECT_EQ(Select(fd, true, false, 0, &rd, &ex), 1);
    EXPECT_TRUE(rd) << "not streaming: POLLERR, which select reports readable";

    // A control event pending: the except set, from another file's change.
    v4l2_event_subscription sub{};
    sub.type = V4L2_EVENT_CTRL;
    sub.id = V4L2_CID_BRIGHTNESS;
    ASSERT_EQ(ioctl(fd, VIDIOC_SUBSCRIBE_EVENT, &sub), 0);
    EXPECT_EQ(Select(fd, false, true, 50, &rd, &ex), 0) << "no event yet";
    const int other = open("/dev/video0", O_RDWR);
    ASSERT_GE(other, 0);
    v4l2_control c{V4L2_CID_BRIGHTNESS, 10};
    ASSERT_EQ(ioctl(other, VIDIOC_S_CTRL, &c), 0);
    EXPECT_EQ(Select(fd, false, true, 1000, &rd, &ex), 1);
    EXPECT_TRUE(ex);
    close(other);

    // Streaming with a buffer queued: readable once a frame is done, within about an interval.
    ASSERT_NO_FATAL_FAILURE(StartStreaming(fd, 2, 2));
    EXPECT_EQ(Select(fd, true, false, 2000, &rd, &ex), 1);
    EXPECT_TRUE(rd);
    v4l2_buffer b = MmapBuffer();
    EXPECT_EQ(ioctl(fd, VIDIOC_DQBUF, &b), 0) << "readable means a frame is there";
    close(fd);
}

// epoll, as PipeWire's loops wait: an error when not streaming, readable with a frame done; a thread already
// waiting on the set in the kernel when the node is added from another thread wakes for its frames; the other
// fds of the set keep their own events.
TEST_F(FakeV4l2Calls, EpollSeesTheNodeAddedWhileAThreadWaits) {
    Describe("yuyv=640x480@30");
    const int fd = open("/dev/video0", O_RDWR | O_NONBLOCK);
    ASSERT_GE(fd, 0);
    const int ep = epoll_create1(EPOLL_CLOEXEC);
    ASSERT_GE(ep, 0);
    const int other = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.u64 = 2;
    ASSERT_EQ(epoll_ctl(ep, EPOLL_CTL_ADD, other, &ev), 0);

    ASSERT_NO_FATAL_FAILURE(StartStreaming(fd, 2, 2));

    // The waiter enters the kernel's wait before the node is in the set.
    std::vector<epoll_event> got(4);
    int n = -2;
    std::thread waiter([&] { n = epoll_wait(ep, got.data(), static_cast<int>(got.size()), 3000); });
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    ev.data.u64 = 1;
    ASSERT_EQ(epoll_ctl(ep, EPOLL_CTL_ADD, fd, &ev), 0);
    EXPECT_EQ(epoll_ctl(ep, EPOLL_CTL_ADD, fd, &ev), -1);
    EXPECT_EQ(errno, EEXIST);
    waiter.join();
    ASSERT_EQ(n, 1) << "woken for the node's frame, and only that";
    EXPECT_EQ(got[0].data.u64, 1u);
    EXPECT_TRUE(got[0].events & EPOLLIN);

    // Both kinds together: the eventfd's own event and the node's.
    const uint64_t one = 1;
    ASSERT_EQ(write(other, &one, sizeof one), static_cast<ssize_t>(sizeof one));
    n = epoll_wait(ep, got.data(), static_cast<int>(got.size()), 1000);
    ASSERT_EQ(n, 2);
    std::set<uint64_t> which = {got[0].data.u64, got[1].data.u64};
    EXPECT_EQ(which, (std::set<uint64_t>{1, 2}));

    // Not streaming: an error, at once, as vb2 answers.
    int type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    ASSERT_EQ(ioctl(fd, VIDIOC_STREAMOFF, &type), 0);
    uint64_t drained;
    ASSERT_EQ(read(other, &drained, sizeof drained), static_cast<ssize_t>(sizeof drained));
    n = epoll_wait(ep, got.data(), static_cast<int>(got.size()), 1000);
    ASSERT_EQ(n, 1);
    EXPECT_TRUE(got[0].events & EPOLLERR);

    // Out of the set: the wait times out.
    ASSERT_EQ(epoll_ctl(ep, EPOLL_CTL_DEL, fd, nullptr), 0);
    EXPECT_EQ(epoll_wait(ep, got.data(), static_cast<int>(got.size()), 50), 0);
    close(other);
    close(ep);
    close(fd);
}

// libv4l2's raw calls: open, ioctl, mmap and close through syscall() reach the device as the functions do.
TEST_F(FakeV4l2Calls, RawSystemCallsReachTheDevice) {
    Describe("card=\"Raw Cam\" yuyv=640x480@30");
    const long fd = syscall(SYS_openat, AT_FDCWD, "/dev/video0", O_RDWR, 0);
    ASSERT_GE(fd, 0) << std::strerror(errno);
    v4l2_capability cap{};
    ASSERT_EQ(syscall(SYS_ioctl, fd, VIDIOC_QUERYCAP, &cap), 0) << std::strerror(errno);
    EXPECT_STREQ(reinterpret_cast<const char*>(cap.card), "Raw Cam");
    EXPECT_EQ(syscall(SYS_ioctl, fd, _IOR('V', 250, int), &cap), -1);
    EXPECT_EQ(errno, ENOTTY);
    v4l2_requestbuffers rb{};
    rb.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    rb.memory = V4L2_MEMORY_MMAP;
    rb.count = 1;
    ASSERT_EQ(syscall(SYS_ioctl, fd, VIDIOC_REQBUFS, &rb), 0);
    v4l2_buffer b{};
    b.type = rb.type;
    b.memory = rb.memory;
    ASSERT_EQ(syscall(SYS_ioctl, fd, VIDIOC_QUERYBUF, &b), 0);
    void* p = reinterpret_cast<void*>(
        syscall(SYS_mmap, nullptr, b.length, PROT_READ | PROT_WRITE, MAP_SHARED, fd, static_cast<long>(b.m.offset)));
    ASSERT_NE(p, MAP_FAILED) << std::strerror(errno);
    EXPECT_EQ(syscall(SYS_munmap, p, b.length), 0);
    EXPECT_EQ(syscall(SYS_read, fd, &cap, 1), -1);
    EXPECT_EQ(errno, EINVAL);
    EXPECT_EQ(syscall(SYS_close, fd), 0);
    EXPECT_EQ(ioctl(static_cast<int>(fd), VIDIOC_QUERYCAP, &cap), -1) << "closed for the device too";
    // Other system calls go on to the kernel.
    EXPECT_EQ(syscall(SYS_getpid), getpid());
}

}  // namespace
