// The user-space V4L2 camera through the V4L2 calls themselves: formats, buffers and pacing, controls, the busy
// rule, unplug.
#include <fcntl.h>
#include <linux/videodev2.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <filesystem>
#include "v4l2_test_util.h"

namespace {

using namespace v4l2test;

// Microseconds from one timestamp to a later one.
int64_t MicrosBetween(const timeval& from, const timeval& to) {
    // The microsecond part may be negative and still adds up: from 1 s 999000 us to 2 s 1000 us is
    // 1000000 - 998000 = 2000.
    return (to.tv_sec - from.tv_sec) * 1000000 + (to.tv_usec - from.tv_usec);
}

// The numbers expected in the tests come from this text: YUYV has 640x480 at 30 and 15 and
// 1280x720 at 10 only, NV12 a grid from 160x120 to 1280x720 in steps of 16x8, MJPEG one size. A
// change here needs the matching expectations changed too.
constexpr const char* kCamera =
    "card=\"Desk Cam\" node=/dev/video3 yuyv=640x480@30:15,1280x720@10 nv12=160x120-1280x720+16x8@30 "
    "mjpg=1920x1080@30";

// Gives each test the same described camera at /dev/video3. A test that needs another one calls
// Describe again and so replaces it.
class FakeV4l2Ioctl : public FakeV4l2Test {
protected:
    void SetUp() override {
        FakeV4l2Test::SetUp();
        // A fatal failure in the base SetUp returns only from that function, so it is checked here
        // before the camera is described.
        if (HasFatalFailure()) return;
        Describe(kCamera);
    }
};

TEST_F(FakeV4l2Ioctl, NodeIsACharacterDeviceAndAnUnknownNodeIsNot) {
    struct stat st {};
    ASSERT_EQ(::stat("/dev/video3", &st), 0);
    EXPECT_TRUE(S_ISCHR(st.st_mode));
    EXPECT_EQ(major(st.st_rdev), 81u);
    EXPECT_EQ(minor(st.st_rdev), 3u);
    EXPECT_NE(::stat("/dev/video0", &st), 0) << "only the described node exists";
    EXPECT_LT(::open("/dev/video0", O_RDWR), 0);
}

TEST_F(FakeV4l2Ioctl, QueryCapSaysCaptureAndStreaming) {
    Fd fd("/dev/video3");
    ASSERT_GE(fd, 0);
    v4l2_capability cap{};
    ASSERT_EQ(Io(fd, VIDIOC_QUERYCAP, &cap), 0);
    EXPECT_STREQ(reinterpret_cast<char*>(cap.card), "Desk Cam");
    EXPECT_STREQ(reinterpret_cast<char*>(cap.driver), "uvcvideo");
    EXPECT_STREQ(reinterpret_cast<char*>(cap.bus_info), "usb-0000:00:14.0-1");
    EXPECT_EQ(cap.device_caps & (V4L2_CAP_VIDEO_CAPTURE | V4L2_CAP_STREAMING),
              V4L2_CAP_VIDEO_CAPTURE | V4L2_CAP_STREAMING);
    // This flag is what tells a caller that device_caps is filled in, which the checks around it
    // rely on.
    EXPECT_TRUE(cap.capabilities & V4L2_CAP_DEVICE_CAPS);
    EXPECT_FALSE(cap.device_caps & V4L2_CAP_READWRITE);
    char byte;
    EXPECT_EQ(::read(fd, &byte, 1), -1) << "a UVC node has no read()";
    EXPECT_EQ(errno, EINVAL);
    v4l2_std_id std = 0;
    // ENOTTY is the usual answer for a request the device does not implement; a webcam has no
    // analogue TV standard.
    EXPECT_EQ(Io(fd, VIDIOC_G_STD, &std), ENOTTY);
}

TEST_F(FakeV4l2Ioctl, EnumeratesFormatsSizesAndIntervalsAsDescribed) {
    Fd fd("/dev/video3");
    std::vector<uint32_t> formats;
    for (uint32_t i = 0;; ++i) {
        v4l2_fmtdesc d{};
        d.index = i;
        d.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
        if (Io(fd, VIDIOC_ENUM_FMT, &d) != 0) break;
        formats.push_back(d.pixelformat);
        EXPECT_EQ(d.flags & V4L2_FMT_FLAG_COMPRESSED,
                  d.pixelformat == V4L2_PIX_FMT_MJPEG ? V4L2_FMT_FLAG_COMPRESSED : 0u);
    }
    EXPECT_EQ(formats, (std::vector<uint32_t>{V4L2_PIX_FMT_YUYV, V4L2_PIX_FMT_NV12, V4L2_PIX_FMT_MJPEG}));

    v4l2_frmsizeenum s{};
    s.pixel_format = V4L2_PIX_FMT_YUYV;
    ASSERT_EQ(Io(fd, VIDIOC_ENUM_FRAMESIZES, &s), 0);
    EXPECT_EQ(s.type, V4L2_FRMSIZE_TYPE_DISCRETE);
    EXPECT_EQ(s.discrete.width, 640u);
    s.index = 1;
    ASSERT_EQ(Io(fd, VIDIOC_ENUM_FRAMESIZES, &s), 0);
    EXPECT_EQ(s.discrete.width, 1280u);
    s.index = 2;
    EXPECT_EQ(Io(fd, VIDIOC_ENUM_FRAMESIZES, &s), EINVAL);

    s = {};
    s.pixel_format = V4L2_PIX_FMT_NV12;
    ASSERT_EQ(Io(fd, VIDIOC_ENUM_FRAMESIZES, &s), 0);
    ASSERT_EQ(s.type, V4L2_FRMSIZE_TYPE_STEPWISE);
    EXPECT_EQ(s.stepwise.min_width, 160u);
    EXPECT_EQ(s.stepwise.max_width, 1280u);
    EXPECT_EQ(s.stepwise.step_width, 16u);
    EXPECT_EQ(s.stepwise.step_height, 8u);

    v4l2_frmivalenum iv{};
    iv.pixel_format = V4L2_PIX_FMT_YUYV;
    iv.width = 640;
    iv.height = 480;
    ASSERT_EQ(Io(fd, VIDIOC_ENUM_FRAMEINTERVALS, &iv), 0);
    EXPECT_EQ(iv.type, V4L2_FRMIVAL_TYPE_DISCRETE);
    EXPECT_EQ(iv.discrete.numerator, 1u);
    EXPECT_EQ(iv.discrete.denominator, 30u);
    iv.index = 1;
    ASSERT_EQ(Io(fd, VIDIOC_ENUM_FRAMEINTERVALS, &iv), 0);
    EXPECT_EQ(iv.discrete.denominator, 15u);
    iv.index = 2;
    EXPECT_EQ(Io(fd, VIDIOC_ENUM_FRAMEINTERVALS, &iv), EINVAL);
    // A size the format does not offer has no intervals; a size on the stepwise grid has them.
    iv = {};
    iv.pixel_format = V4L2_PIX_FMT_YUYV;
    iv.width = 800;
    iv.height = 600;
    EXPECT_EQ(Io(fd, VIDIOC_ENUM_FRAMEINTERVALS, &iv), EINVAL);
    iv.pixel_format = V4L2_PIX_FMT_NV12;
    iv.width = 176;
    iv.height = 128;
    EXPECT_EQ(Io(fd, VIDIOC_ENUM_FRAMEINTERVALS, &iv), 0);
    iv.width = 170;
    EXPECT_EQ(Io(fd, VIDIOC_ENUM_FRAMEINTERVALS, &iv), EINVAL);
}

// One request and the answer it should get. The stride is in bytes per line and the size in bytes
// per frame.
struct TryCase {
    uint32_t fourcc, w, h;
    uint32_t wantFourcc, wantW, wantH, wantStride, wantSize;
};

TEST_F(FakeV4l2Ioctl, TryAndSetFormatPickTheClosestOfferedMode) {
    // On the NV12 grid each side goes to its nearest step: 330 is 10.6 steps of 16 above 160, so
    // 11 steps give 336; 250 is 16.25 steps of 8 above 120, so 16 steps give 248. Requests outside
    // the range end at its limit. YUYV takes 2 bytes a pixel, so 640 wide has a stride of 1280;
    // NV12 takes 1.5 overall with a stride equal to the width; MJPEG is compressed and has stride
    // 0.
    const TryCase cases[] = {
        {V4L2_PIX_FMT_YUYV, 640, 480, V4L2_PIX_FMT_YUYV, 640, 480, 1280, 640 * 480 * 2},
        {V4L2_PIX_FMT_YUYV, 1200, 700, V4L2_PIX_FMT_YUYV, 1280, 720, 2560, 1280 * 720 * 2},
        {V4L2_PIX_FMT_YUYV, 4000, 4000, V4L2_PIX_FMT_YUYV, 1280, 720, 2560, 1280 * 720 * 2},
        {V4L2_PIX_FMT_NV12, 330, 250, V4L2_PIX_FMT_NV12, 336, 248, 336, 336 * 248 * 3 / 2},
        {V4L2_PIX_FMT_NV12, 10, 10, V4L2_PIX_FMT_NV12, 160, 120, 160, 160 * 120 * 3 / 2},
        {V4L2_PIX_FMT_MJPEG, 640, 480, V4L2_PIX_FMT_MJPEG, 1920, 1080, 0, 1920 * 1080 * 2},
        {V4L2_PIX_FMT_RGB24, 640, 480, V4L2_PIX_FMT_YUYV, 640, 480, 1280, 640 * 480 * 2},  // unknown: the first
    };
    Fd fd("/dev/video3");
    for (const TryCase& c : cases) {
        SCOPED_TRACE(std::to_string(c.w) + "x" + std::to_string(c.h));
        v4l2_format f = Fmt(c.fourcc, c.w, c.h);
        ASSERT_EQ(Io(fd, VIDIOC_TRY_FMT, &f), 0);
        EXPECT_EQ(f.fmt.pix.pixelformat, c.wantFourcc);
        EXPECT_EQ(f.fmt.pix.width, c.wantW);
        EXPECT_EQ(f.fmt.pix.height, c.wantH);
        EXPECT_EQ(f.fmt.pix.bytesperline, c.wantStride);
        EXPECT_EQ(f.fmt.pix.sizeimage, c.wantSize);
        EXPECT_EQ(f.fmt.pix.field, static_cast<uint32_t>(V4L2_FIELD_NONE));
    }
    // TRY_FMT changed nothing; S_FMT does, and the log says so.
    v4l2_format g{};
    g.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    ASSERT_EQ(Io(fd, VIDIOC_G_FMT, &g), 0);
    EXPECT_EQ(g.fmt.pix.width, 640u);
    v4l2_format s = Fmt(V4L2_PIX_FMT_YUYV, 1280, 720);
    ASSERT_EQ(Io(fd, VIDIOC_S_FMT, &s), 0);
    ASSERT_EQ(Io(fd, VIDIOC_G_FMT, &g), 0);
    EXPECT_EQ(g.fmt.pix.width, 1280u);
    EXPECT_EQ(g.fmt.pix.pixelformat, static_cast<uint32_t>(V4L2_PIX_FMT_YUYV));
    auto lines = Log("/dev/video3", "S_FMT");
    // One line only: the TRY_FMT calls above leave no S_FMT entry.
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].args, (std::vector<std::string>{"YUYV", "1280x720"}));
    EXPECT_EQ(fakev4l2::LastFormat(LogPath(), "/dev/video3"), "YUYV 1280x720");
    // The rate follows to the nearest the new size offers (1280x720 has only 10).
    v4l2_streamparm p{};
    p.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    ASSERT_EQ(Io(fd, VIDIOC_G_PARM, &p), 0);
    EXPECT_EQ(p.parm.capture.capability, static_cast<uint32_t>(V4L2_CAP_TIMEPERFRAME));
    EXPECT_EQ(p.parm.capture.timeperframe.denominator, 10u);
}

TEST_F(FakeV4l2Ioctl, SetParmTakesTheNearestOfferedInterval) {
    Fd fd("/dev/video3");
    v4l2_format s = Fmt(V4L2_PIX_FMT_YUYV, 640, 480);
    // 640x480 is the YUYV size with two rates, so there is a choice to make; 1280x720 would answer
    // 10 to every request.
    ASSERT_EQ(Io(fd, VIDIOC_S_FMT, &s), 0);
    const std::pair<uint32_t, uint32_t> asks[] = {{1, 15}, {1, 29}, {1, 60}, {1, 1}, {0, 0}};
    // 1/29 s lies closer to 1/30 than to 1/15, 1/60 is shorter than both and gets 1/30, and 1/1 is
    // longer than both and gets 1/15. The invalid 0/0 is not an error: it comes back as 1/15, the
    // rate already set by the request before it.
    const uint32_t want[] = {15, 30, 30, 15, 15};
    for (size_t i = 0; i < std::size(asks); ++i) {
        v4l2_streamparm p{};
        p.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
        p.parm.capture.timeperframe = {asks[i].first, asks[i].second};
        ASSERT_EQ(Io(fd, VIDIOC_S_PARM, &p), 0);
        EXPECT_EQ(p.parm.capture.timeperframe.numerator, 1u) << i;
        EXPECT_EQ(p.parm.capture.timeperframe.denominator, want[i]) << i;
    }
    auto lines = Log("/dev/video3", "S_PARM");
    ASSERT_EQ(lines.size(), std::size(asks));
    EXPECT_EQ(lines[0].args[0], "1/15");
    // The log holds the interval that was granted, not the one asked for: the request was 1/29.
    EXPECT_EQ(lines[1].args[0], "1/30");
}

// Buffers: REQBUFS, QUERYBUF, mmap, QBUF, STREAMON, DQBUF; frames come at the set interval with monotonic
// timestamps on the frame grid and a running sequence.
TEST_F(FakeV4l2Ioctl, StreamsMmapBuffersPacedAtTheInterval) {
    Fd fd("/dev/video3");
    v4l2_format s = Fmt(V4L2_PIX_FMT_YUYV, 640, 480);
    ASSERT_EQ(Io(fd, VIDIOC_S_FMT, &s), 0);
    v4l2_streamparm p{};
    p.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    p.parm.capture.timeperframe = {1, 15};
    ASSERT_EQ(Io(fd, VIDIOC_S_PARM, &p), 0);
    v4l2_requestbuffers rb = MmapRequest(3);
    ASSERT_EQ(Io(fd, VIDIOC_REQBUFS, &rb), 0);
    ASSERT_EQ(rb.count, 3u);
    EXPECT_TRUE(rb.capabilities & V4L2_BUF_CAP_SUPPORTS_MMAP);
    std::vector<std::pair<void*, size_t>> maps;
    for (uint32_t i = 0; i < rb.count; ++i) {
        v4l2_buffer b = MmapBuffer(i);
        ASSERT_EQ(Io(fd, VIDIOC_QUERYBUF, &b), 0);
        ASSERT_GE(b.length, 640u * 480 * 2);
        void* m = ::mmap(nullptr, b.length, PROT_READ | PROT_WRITE, MAP_SHARED, fd, b.m.offset);
        ASSERT_NE(m, MAP_FAILED);
        maps.emplace_back(m, b.length);
        EXPECT_EQ(::mmap(nullptr, b.length, PROT_READ, MAP_PRIVATE, fd, b.m.offset), MAP_FAILED) << "shared only";
        ASSERT_EQ(Io(fd, VIDIOC_QBUF, &b), 0);
        EXPECT_EQ(Io(fd, VIDIOC_QBUF, &b), EINVAL) << "queued twice";
    }
    pollfd pf{fd, POLLIN, 0};
    EXPECT_EQ(::poll(&pf, 1, 0), 1);
    EXPECT_TRUE(pf.revents & POLLERR) << "not streaming yet";
    int type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    ASSERT_EQ(Io(fd, VIDIOC_STREAMON, &type), 0);
    std::vector<v4l2_buffer> got;
    for (int n = 0; n < 8; ++n) {
        pf = {fd, POLLIN, 0};
        ASSERT_EQ(::poll(&pf, 1, 5000), 1) << "no frame within 5 s";
        ASSERT_TRUE(pf.revents & POLLIN);
        v4l2_buffer b = MmapBuffer();
        ASSERT_EQ(Io(fd, VIDIOC_DQBUF, &b), 0);
        EXPECT_EQ(b.bytesused, 640u * 480 * 2);
        EXPECT_TRUE(b.flags & V4L2_BUF_FLAG_TIMESTAMP_MONOTONIC);
        // The frame is a picture (YUYV of the scene: not all one byte) in the mapped memory.
        const auto* px = static_cast<const uint8_t*>(maps[b.index].first);
        EXPECT_NE(std::memcmp(px, px + 2, 1000), 0);
        got.push_back(b);
        ASSERT_EQ(Io(fd, VIDIOC_QBUF, &b), 0);
    }
    const double period = 1e6 / 15;  // microseconds
    for (size_t i = 1; i < got.size(); ++i) {
        const int64_t dt = MicrosBetween(got[i - 1].timestamp, got[i].timestamp);
        const int64_t frames = got[i].sequence - got[i - 1].sequence;
        EXPECT_GE(frames, 1) << "the sequence runs on";
        // Timestamps sit on the frame grid: the gap is the frames between them times the interval.
        EXPECT_NEAR(static_cast<double>(dt), static_cast<double>(frames) * period, 2) << "frame " << i;
    }
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    const int64_t age =
        (now.tv_sec - got.back().timestamp.tv_sec) * 1000000 + (now.tv_nsec / 1000 - got.back().timestamp.tv_usec);
    EXPECT_GE(age, 0) << "a frame is not stamped in the future of CLOCK_MONOTONIC";
    ASSERT_EQ(Io(fd, VIDIOC_STREAMOFF, &type), 0);
    v4l2_buffer b = MmapBuffer();
    EXPECT_EQ(Io(fd, VIDIOC_DQBUF, &b), EINVAL) << "not streaming";
    for (auto& [m, len] : maps) ::munmap(m, len);
    EXPECT_EQ(Log("/dev/video3", "STREAMON").size(), 1u);
    EXPECT_EQ(Log("/dev/video3", "STREAMOFF").size(), 1u);
}

TEST_F(FakeV4l2Ioctl, NonBlockingDequeueSaysTryAgain) {
    Fd fd("/dev/video3", O_RDWR | O_NONBLOCK);
    // The buffer is queued and streaming is on, so the only thing lacking is a finished frame.
    // Without O_NONBLOCK the dequeue would wait for it.
    ASSERT_NO_FATAL_FAILURE(StartStreaming(fd, 1, 1));
    v4l2_buffer b = MmapBuffer();
    EXPECT_EQ(Io(fd, VIDIOC_DQBUF, &b), EAGAIN) << "the first frame is a frame interval away";
}

// UVC's rule: the first file to set the format or ask for buffers owns the stream until it frees them or closes;
// another file can still query but gets EBUSY for S_FMT, S_PARM, REQBUFS and the streaming calls.
TEST_F(FakeV4l2Ioctl, SecondOpenerIsBusyWhileTheFirstOwnsTheStream) {
    Fd first("/dev/video3");
    // The first file never calls S_FMT: asking for buffers is enough to own the stream.
    ASSERT_NO_FATAL_FAILURE(StartStreaming(first, 2, 1));
    v4l2_requestbuffers rb = MmapRequest(2);
    v4l2_buffer b = MmapBuffer();
    int type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    {
        Fd second("/dev/video3");
        ASSERT_GE(second, 0) << "opening is allowed";
        v4l2_capability cap{};
        EXPECT_EQ(Io(second, VIDIOC_QUERYCAP, &cap), 0);
        v4l2_format f = Fmt(V4L2_PIX_FMT_MJPEG, 1920, 1080);
        // TRY_FMT changes no state, so it needs no ownership.
        EXPECT_EQ(Io(second, VIDIOC_TRY_FMT, &f), 0);
        EXPECT_EQ(Io(second, VIDIOC_S_FMT, &f), EBUSY);
        v4l2_streamparm p{};
        p.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
        EXPECT_EQ(Io(second, VIDIOC_S_PARM, &p), EBUSY);
        EXPECT_EQ(Io(second, VIDIOC_REQBUFS, &rb), EBUSY);
        EXPECT_EQ(Io(second, VIDIOC_STREAMOFF, &type), EBUSY);
        EXPECT_EQ(Io(second, VIDIOC_DQBUF, &b), EBUSY);
    }
    // The refused call from the second file is the only S_FMT so far, and it is logged with the
    // error's name as its first argument.
    EXPECT_EQ(Log("/dev/video3", "S_FMT").size(), 1u);
    EXPECT_EQ(Log("/dev/video3", "S_FMT")[0].args[0], "EBUSY");
    // Closing the owner frees the stream for the next.
    ::close(first.fd);
    // The next open may be given the number just freed. Without this reset, the destructor of
    // first would close a descriptor that belongs to third.
    first.fd = -1;
    Fd third("/dev/video3");
    v4l2_format f = Fmt(V4L2_PIX_FMT_MJPEG, 1920, 1080);
    EXPECT_EQ(Io(third, VIDIOC_S_FMT, &f), 0);
}

// Setting the format alone takes the stream (before any buffer); freeing the buffers (REQBUFS 0) gives it up.
TEST_F(FakeV4l2Ioctl, SetFormatTakesTheStreamAndFreeingBuffersGivesItUp) {
    // Both files are open before either sets a format, so it is S_FMT that decides the owner, not
    // the order of opening.
    Fd first("/dev/video3"), second("/dev/video3");
    v4l2_format f = Fmt(V4L2_PIX_FMT_YUYV, 1280, 720);
    ASSERT_EQ(Io(first, VIDIOC_S_FMT, &f), 0);
    v4l2_format g = Fmt(V4L2_PIX_FMT_MJPEG, 1920, 1080);
    EXPECT_EQ(Io(second, VIDIOC_S_FMT, &g), EBUSY);
    EXPECT_EQ(Io(first, VIDIOC_S_FMT, &f), 0) << "the owner may set it again";
    v4l2_requestbuffers rb = MmapRequest(0);
    ASSERT_EQ(Io(first, VIDIOC_REQBUFS, &rb), 0);
    EXPECT_EQ(Io(second, VIDIOC_S_FMT, &g), 0) << "given up with the buffers";
    EXPECT_EQ(Io(first, VIDIOC_S_FMT, &f), EBUSY) << "now the second owns it";
}

// A camera another program holds: it opens and answers queries, taking the stream gives EBUSY.
TEST_F(FakeV4l2Ioctl, BusyCameraRefusesTheStream) {
    // Replaces the fixture's camera with one marked busy, so the refusals below come although no
    // other file is open in this test.
    Describe("card=Held node=/dev/video3 yuyv=640x480@30 busy");
    Fd fd("/dev/video3");
    ASSERT_GE(fd, 0);
    v4l2_capability cap{};
    EXPECT_EQ(Io(fd, VIDIOC_QUERYCAP, &cap), 0);
    v4l2_format f = Fmt(V4L2_PIX_FMT_YUYV, 640, 480);
    EXPECT_EQ(Io(fd, VIDIOC_TRY_FMT, &f), 0);
    EXPECT_EQ(Io(fd, VIDIOC_S_FMT, &f), EBUSY);
    v4l2_requestbuffers rb = MmapRequest(2);
    EXPECT_EQ(Io(fd, VIDIOC_REQBUFS, &rb), EBUSY);
}

// With a lock folder, the busy rule holds across processes: a child process owns the stream, the test's
// S_FMT gets EBUSY until the child has gone.
TEST(FakeV4l2Processes, BusyRuleHoldsAcrossProcessesWithALockFolder) {
    ASSERT_TRUE(fakev4l2::Preloaded());
    // mkdtemp writes the final name over the X's, so this must be a writable array and not a
    // pointer to a literal.
    char folder[] = "/tmp/vemora-fake-v4l2-locks-XXXXXX";
    ASSERT_TRUE(mkdtemp(folder));
    // The environment is set before the fork, so the child inherits the same lock folder and
    // device description.
    setenv(fakev4l2::kLocksVariable, folder, 1);
    setenv(fakev4l2::kConfigVariable, "", 1);
    setenv(fakev4l2::kDevicesVariable, "node=/dev/video5 yuyv=640x480@30", 1);  // no file: no watch thread
    ASSERT_EQ(fakev4l2::SyncDescription(), 1);
    // ready carries the child's result to the test, done carries the test's signal to let go back
    // to the child.
    int ready[2], done[2];
    ASSERT_EQ(::pipe(ready), 0);
    ASSERT_EQ(::pipe(done), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // The node is opened after the fork, so this open file belongs to the child alone.
        const int fd = ::open("/dev/video5", O_RDWR);
        v4l2_format f = Fmt(V4L2_PIX_FMT_YUYV, 640, 480);
        const char ok = (fd >= 0 && ::ioctl(fd, VIDIOC_S_FMT, &f) == 0) ? 'y' : 'n';
        (void)!::write(ready[1], &ok, 1);
        // Blocks here with the stream still held until the test writes its byte.
        char byte;
        (void)!::read(done[0], &byte, 1);
        // Ends the child at once, without returning into the test runner's code or running exit
        // handlers copied from the parent. Its open file goes with it.
        _exit(0);
    }
    char ok = 0;
    // Waits until the child has tried S_FMT; without this the test's own S_FMT could get there
    // first.
    ASSERT_EQ(::read(ready[0], &ok, 1), 1);
    EXPECT_EQ(ok, 'y') << "the child took the stream";
    {
        Fd fd("/dev/video5");
        v4l2_format f = Fmt(V4L2_PIX_FMT_YUYV, 640, 480);
        EXPECT_EQ(Io(fd, VIDIOC_S_FMT, &f), EBUSY) << "held by the other process";
        (void)!::write(done[1], "x", 1);
        int status = 0;
        // The child has to be gone before the retry, as its exit is what releases the stream.
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        EXPECT_EQ(Io(fd, VIDIOC_S_FMT, &f), 0) << "free once the other process has gone";
    }
    for (int p : {ready[0], ready[1], done[0], done[1]}) ::close(p);
    std::filesystem::remove_all(folder);
}

TEST_F(FakeV4l2Ioctl, DupSharesTheOpenFile) {
    Fd fd("/dev/video3");
    v4l2_format f = Fmt(V4L2_PIX_FMT_MJPEG, 1920, 1080);
    ASSERT_EQ(Io(fd, VIDIOC_S_FMT, &f), 0);
    // dup gives a second number for the same open file, whereas a second open would create a file
    // with its own claim to the stream.
    const int copy = ::dup(fd);
    ASSERT_GE(copy, 0);
    v4l2_requestbuffers rb = MmapRequest(2);
    EXPECT_EQ(Io(copy, VIDIOC_REQBUFS, &rb), 0) << "the dup holds the same privileges";
    ::close(copy);
    v4l2_buffer b = MmapBuffer();
    // The buffers were requested through the copy, so finding buffer 0 through fd shows that both
    // numbers reach the same state.
    EXPECT_EQ(Io(fd, VIDIOC_QUERYBUF, &b), 0) << "closing the dup kept the file and its buffers";
    Fd other("/dev/video3");
    EXPECT_EQ(Io(other, VIDIOC_S_FMT, &f), EBUSY) << "the first file still owns the stream";
}

// Unplug: the node leaves, its open files fail with ENODEV, poll reports an error; a replug is a new device
// at the same node, and the old file stays dead.
TEST_F(FakeV4l2Ioctl, UnplugFailsOpenFilesAndReplugComesBackNew) {
    Fd fd("/dev/video3");
    ASSERT_NO_FATAL_FAILURE(StartStreaming(fd, 2, 1));
    v4l2_buffer b = MmapBuffer();

    Describe(std::string(kCamera) + " unplugged");
    pollfd pf{fd, POLLIN, 0};
    ASSERT_EQ(::poll(&pf, 1, 1000), 1);
    EXPECT_TRUE(pf.revents & POLLERR);
    EXPECT_TRUE(pf.revents & POLLHUP);
    EXPECT_EQ(Io(fd, VIDIOC_DQBUF, &b), ENODEV);
    v4l2_capability cap{};
    EXPECT_EQ(Io(fd, VIDIOC_QUERYCAP, &cap), ENODEV);
    struct stat st {};
    EXPECT_NE(::stat("/dev/video3", &st), 0);
    EXPECT_LT(::open("/dev/video3", O_RDWR), 0);
    EXPECT_EQ(errno, ENOENT);

    Describe(kCamera);
    Fd again("/dev/video3");
    ASSERT_GE(again, 0);
    EXPECT_EQ(Io(again, VIDIOC_QUERYCAP, &cap), 0);
    v4l2_format f = Fmt(V4L2_PIX_FMT_YUYV, 640, 480);
    EXPECT_EQ(Io(again, VIDIOC_S_FMT, &f), 0) << "the new device has no owner";
    EXPECT_EQ(Io(fd, VIDIOC_QUERYCAP, &cap), ENODEV) << "the old file belongs to the unplugged device";
    EXPECT_EQ(Log("/dev/video3", "unplug").size(), 1u);
}

// A poller blocked in poll() wakes when the device goes away, through the file watch of another process's
// kind (the description file rewritten, no sync call).
TEST_F(FakeV4l2Ioctl, BlockedPollWakesWithAnErrorOnUnplug) {
    Fd fd("/dev/video3");
    ASSERT_NO_FATAL_FAILURE(StartStreaming(fd, 1, 0));  // streaming with nothing queued: no frame will come
    Rewrite(std::string(kCamera) + " unplugged");
    pollfd pf{fd, POLLIN, 0};
    // The change may be noticed before or after poll starts waiting; in both cases it has to
    // return 1, while a timeout would return 0.
    ASSERT_EQ(::poll(&pf, 1, 5000), 1) << "poll did not wake within 5 s";
    EXPECT_TRUE(pf.revents & POLLERR);
}

TEST_F(FakeV4l2Ioctl, SlowFirstFrameComesLateThenAtTheRate) {
    Describe("node=/dev/video3 yuyv=320x240@30 first-frame-delay=400");
    Fd fd("/dev/video3");
    v4l2_requestbuffers rb = MmapRequest(4);
    ASSERT_EQ(Io(fd, VIDIOC_REQBUFS, &rb), 0);
    for (uint32_t i = 0; i < 4; ++i) {
        v4l2_buffer b = MmapBuffer(i);
        ASSERT_EQ(Io(fd, VIDIOC_QBUF, &b), 0);
    }
    int type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    timespec start{};
    clock_gettime(CLOCK_MONOTONIC, &start);
    ASSERT_EQ(Io(fd, VIDIOC_STREAMON, &type), 0);
    v4l2_buffer first = MmapBuffer(), second = MmapBuffer();
    ASSERT_EQ(Io(fd, VIDIOC_DQBUF, &first), 0);
    ASSERT_EQ(Io(fd, VIDIOC_DQBUF, &second), 0);
    const int64_t firstUs =
        (first.timestamp.tv_sec - start.tv_sec) * 1000000 + (first.timestamp.tv_usec - start.tv_nsec / 1000);
    EXPECT_GE(firstUs, 400000) << "the first frame is stamped 400 ms after STREAMON or later";
    const int64_t gap = MicrosBetween(first.timestamp, second.timestamp);
    EXPECT_NEAR(gap, 1000000 / 30, 2) << "then the rate";
}

// The core's priorities, per open file: a file raised to RECORD makes the others' changes EBUSY (their queries
// still answer) until it lowers itself or closes.
TEST_F(FakeV4l2Ioctl, APriorityAboveTheOthersKeepsTheirChangesOut) {
    Fd low("/dev/video3");
    auto high = std::make_unique<Fd>("/dev/video3");
    uint32_t prio = 0;
    ASSERT_EQ(Io(low, VIDIOC_G_PRIORITY, &prio), 0);
    EXPECT_EQ(prio, static_cast<uint32_t>(V4L2_PRIORITY_DEFAULT));
    for (uint32_t bad : {static_cast<uint32_t>(V4L2_PRIORITY_UNSET), 4u}) {
        prio = bad;
        EXPECT_EQ(Io(*high, VIDIOC_S_PRIORITY, &prio), EINVAL) << bad;
    }
    prio = V4L2_PRIORITY_RECORD;
    ASSERT_EQ(Io(*high, VIDIOC_S_PRIORITY, &prio), 0);
    ASSERT_EQ(Io(low, VIDIOC_G_PRIORITY, &prio), 0);
    EXPECT_EQ(prio, static_cast<uint32_t>(V4L2_PRIORITY_RECORD)) << "the highest of the open files";

    v4l2_format f = Fmt(V4L2_PIX_FMT_YUYV, 640, 480);
    v4l2_control c{V4L2_CID_BRIGHTNESS, 3};
    v4l2_requestbuffers rb = MmapRequest(1);
    prio = V4L2_PRIORITY_RECORD;
    EXPECT_EQ(Io(low, VIDIOC_S_FMT, &f), EBUSY);
    EXPECT_EQ(Io(low, VIDIOC_S_CTRL, &c), EBUSY);
    EXPECT_EQ(Io(low, VIDIOC_REQBUFS, &rb), EBUSY);
    EXPECT_EQ(Io(low, VIDIOC_S_PRIORITY, &prio), EBUSY) << "a file below cannot raise itself past the holder";
    EXPECT_EQ(Io(low, VIDIOC_G_FMT, &f), 0) << "queries still answer";
    EXPECT_EQ(Io(low, VIDIOC_TRY_FMT, &f), 0);
    EXPECT_EQ(Io(*high, VIDIOC_S_CTRL, &c), 0);

    high.reset();  // its priority goes with it
    ASSERT_EQ(Io(low, VIDIOC_G_PRIORITY, &prio), 0);
    EXPECT_EQ(prio, static_cast<uint32_t>(V4L2_PRIORITY_DEFAULT));
    EXPECT_EQ(Io(low, VIDIOC_S_CTRL, &c), 0);
}

// What the V4L2 core answers before a driver is asked: an unknown ioctl is ENOTTY whatever its argument, a known
// one with a NULL argument EFAULT, LOG_STATUS (which takes none) 0.
TEST_F(FakeV4l2Ioctl, TheCoreRefusesUnknownIoctlsBeforeLookingAtTheirArgument) {
    Fd fd("/dev/video3");
    for (unsigned dir : {_IOC_NONE, _IOC_READ, _IOC_WRITE, _IOC_READ | _IOC_WRITE}) {
        const unsigned long unknown = _IOC(dir, 'V', 0xff, dir == _IOC_NONE ? 0 : 0x3fff);
        EXPECT_EQ(::ioctl(fd, unknown, nullptr) == 0 ? 0 : errno, ENOTTY) << std::hex << unknown;
    }
    EXPECT_EQ(::ioctl(fd, VIDIOC_QUERYCAP, nullptr) == 0 ? 0 : errno, EFAULT);
    EXPECT_EQ(::ioctl(fd, VIDIOC_LOG_STATUS, nullptr), 0);
}

TEST_F(FakeV4l2Ioctl, CropcapTakesTheMultiPlanarTypeAsTheCoreMapsIt) {
    Fd fd("/dev/video3");
    for (uint32_t type : {V4L2_BUF_TYPE_VIDEO_CAPTURE, V4L2_BUF_TYPE_VIDEO_CAPTURE_MPLANE}) {
        v4l2_cropcap cc{};
        cc.type = type;
        ASSERT_EQ(Io(fd, VIDIOC_CROPCAP, &cc), 0) << type;
        EXPECT_EQ(cc.bounds.width, 640u);
        EXPECT_EQ(cc.pixelaspect.numerator, 1u);
    }
    v4l2_cropcap out{};
    out.type = V4L2_BUF_TYPE_VIDEO_OUTPUT;
    EXPECT_EQ(Io(fd, VIDIOC_CROPCAP, &out), EINVAL);
}

// CREATE_BUFS as UVC's queue setup: reserved zeroed, the capabilities filled, a buffer smaller than the current
// format's frame refused.
TEST_F(FakeV4l2Ioctl, CreateBufsZeroesReservedAndRefusesABufferTooSmall) {
    Fd fd("/dev/video3");
    v4l2_create_buffers cb{};
    std::memset(cb.reserved, 0xff, sizeof cb.reserved);
    cb.memory = V4L2_MEMORY_MMAP;
    cb.count = 1;
    cb.format.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    ASSERT_EQ(Io(fd, VIDIOC_G_FMT, &cb.format), 0);
    const uint32_t need = cb.format.fmt.pix.sizeimage;
    cb.format.fmt.pix.sizeimage = need / 2;
    EXPECT_EQ(Io(fd, VIDIOC_CREATE_BUFS, &cb), EINVAL);
    cb.format.fmt.pix.sizeimage = need;
    ASSERT_EQ(Io(fd, VIDIOC_CREATE_BUFS, &cb), 0);
    EXPECT_EQ(cb.count, 1u);
    constexpr uint32_t kCaps = V4L2_BUF_CAP_SUPPORTS_MMAP | V4L2_BUF_CAP_SUPPORTS_USERPTR |
                               V4L2_BUF_CAP_SUPPORTS_DMABUF | V4L2_BUF_CAP_SUPPORTS_ORPHANED_BUFS;
    EXPECT_EQ(cb.capabilities, kCaps);
    for (uint32_t r : cb.reserved) EXPECT_EQ(r, 0u);
    v4l2_requestbuffers rb = MmapRequest(0);
    std::memset(rb.reserved, 0xff, sizeof rb.reserved);
    ASSERT_EQ(Io(fd, VIDIOC_REQBUFS, &rb), 0);
    EXPECT_EQ(rb.reserved[0], 0u);
    EXPECT_EQ(rb.capabilities, kCaps);
}

}  // namespace
