// Programs written elsewhere on the user-space V4L2 camera, each in a process of its own with the library
// preloaded: v4l2-ctl's listing, ffmpeg's V4L2 input in MJPEG and YUYV, a libv4l2 client (v4l2-ctl -w, whose
// libv4l2 reaches the device through syscall()); and select() and syscall() themselves in this process.
#include <fcntl.h>
#include <linux/videodev2.h>
#include <signal.h>
#include <spawn.h>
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
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "v4l2_test_util.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;

bool OnPath(const std::string& program) {
    const char* path = std::getenv("PATH");
    std::stringstream dirs(path ? path : "/usr/bin:/bin");
    for (std::string dir; std::getline(dirs, dir, ':');)
        if (!dir.empty() && access((dir + "/" + program).c_str(), X_OK) == 0) return true;
    return false;
}

struct Result {
    int status = -1;     // the exit status, or -1 when it did not end within the bound (it was killed)
    std::string output;  // stdout and stderr together
};

// Runs `argv` with this process's environment (and so its LD_PRELOAD) plus `env`, bounded: killed at the limit.
Result RunProgram(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                  std::chrono::seconds limit = std::chrono::seconds(20)) {
    const fs::path out = fs::temp_directory_path() / ("vemora-client-" + std::to_string(getpid()) + ".out");
    std::vector<std::string> envs;
    for (char** e = environ; *e; ++e) envs.emplace_back(*e);
    // The programs are Debian's: in a sanitizer build the preload carries the runtime, whose leak report
    // would be about their memory, not ours.
    for (std::string& e : envs)
        if (e.rfind("ASAN_OPTIONS=", 0) == 0) e += ":detect_leaks=0";
    envs.insert(envs.end(), env.begin(), env.end());
    std::vector<char*> args, envp;
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    for (std::string& e : envs) envp.push_back(e.data());
    envp.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
    pid_t pid = -1;
    Result r;
    const int e = posix_spawnp(&pid, args[0], &actions, &attr, args.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    if (e != 0) {
        r.output = std::string("cannot start: ") + std::strerror(e);
        return r;
    }
    const auto deadline = std::chrono::steady_clock::now() + limit;
    int status = 0;
    while (waitpid(pid, &status, WNOHANG) == 0) {
        if (std::chrono::steady_clock::now() > deadline) {
            kill(-pid, SIGKILL);
            waitpid(pid, &status, 0);
            status = -1;
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (status != -1) r.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    std::ifstream in(out);
    std::stringstream ss;
    ss << in.rdbuf();
    r.output = ss.str();
    fs::remove(out);
    return r;
}

std::string Slurp(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// A scratch folder for a test's files, removed at the end.
struct Scratch {
    fs::path dir;
    Scratch() {
        char pattern[] = "/tmp/vemora-clients-XXXXXX";
        dir = mkdtemp(pattern);
    }
    ~Scratch() {
        std::error_code ec;
        fs::remove_all(dir, ec);
    }
};

std::string Devices(const std::string& description) {
    return std::string(fakev4l2::kDevicesVariable) + "=" + description;
}

#define REQUIRE_PROGRAM(name, package) \
    if (!OnPath(name))                 \
    GTEST_SKIP() << name << " is not installed (Debian package " package "; scripts/install-deps.sh installs it)"

// The colour at (x, y) of packed RGB24 frames, the `frame`th of them.
struct Rgb {
    int r, g, b;
};
Rgb PixelAt(const std::string& frames, int w, int h, int frame, int x, int y) {
    const size_t at = (static_cast<size_t>(frame) * w * h + static_cast<size_t>(y) * w + x) * 3;
    return {static_cast<unsigned char>(frames[at]), static_cast<unsigned char>(frames[at + 1]),
            static_cast<unsigned char>(frames[at + 2])};
}
::testing::AssertionResult Near(Rgb got, Rgb want, int tolerance = 40) {
    if (std::abs(got.r - want.r) <= tolerance && std::abs(got.g - want.g) <= tolerance &&
        std::abs(got.b - want.b) <= tolerance)
        return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "got " << got.r << "," << got.g << "," << got.b << " wanted " << want.r
                                         << "," << want.g << "," << want.b;
}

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
        // The frames' times come from the buffers' timestamps: one interval apart.
        std::vector<double> times;
        const std::regex pts(R"(pts_time:([0-9.]+))");
        for (auto it = std::sregex_iterator(r.output.begin(), r.output.end(), pts); it != std::sregex_iterator(); ++it)
            times.push_back(std::stod((*it)[1]));
        ASSERT_EQ(times.size(), static_cast<size_t>(kFrames)) << r.output;
        for (size_t i = 1; i < times.size(); ++i) EXPECT_NEAR(times[i] - times[i - 1], 1.0 / c.fps, 0.002) << i;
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
    v4l2_requestbuffers rb{};
    rb.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    rb.memory = V4L2_MEMORY_MMAP;
    rb.count = 2;
    ASSERT_EQ(ioctl(fd, VIDIOC_REQBUFS, &rb), 0);
    for (uint32_t i = 0; i < rb.count; ++i) {
        v4l2_buffer b{};
        b.type = rb.type;
        b.memory = rb.memory;
        b.index = i;
        ASSERT_EQ(ioctl(fd, VIDIOC_QBUF, &b), 0);
    }
    int type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    ASSERT_EQ(ioctl(fd, VIDIOC_STREAMON, &type), 0);
    EXPECT_EQ(Select(fd, true, false, 2000, &rd, &ex), 1);
    EXPECT_TRUE(rd);
    v4l2_buffer b{};
    b.type = rb.type;
    b.memory = rb.memory;
    EXPECT_EQ(ioctl(fd, VIDIOC_DQBUF, &b), 0) << "readable means a frame is there";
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
