// The user-space V4L2 camera's nodes as the kernel numbers them: the lowest free numbers at plug-in, a number
// held while a file on it is open, and each UVC camera's metadata node.
#include <fcntl.h>
#include <linux/videodev2.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "v4l2_test_util.h"

namespace {

using namespace v4l2test;

// What a node is, as a client finds it: its card and whether it captures video or metadata; "" when absent.
std::string NodeIs(int n) {
    const std::string path = "/dev/video" + std::to_string(n);
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return "";
    if (!S_ISCHR(st.st_mode) || major(st.st_rdev) != 81 || static_cast<int>(minor(st.st_rdev)) != n) return "bad stat";
    Fd fd(path.c_str());
    v4l2_capability cap{};
    if (fd < 0 || Io(fd, VIDIOC_QUERYCAP, &cap) != 0) return "no QUERYCAP";
    const char* kind =
        cap.device_caps == (V4L2_CAP_VIDEO_CAPTURE | V4L2_CAP_STREAMING | V4L2_CAP_EXT_PIX_FORMAT)  ? " video"
        : cap.device_caps == (V4L2_CAP_META_CAPTURE | V4L2_CAP_STREAMING | V4L2_CAP_EXT_PIX_FORMAT) ? " meta"
                                                                                                    : " other";
    return std::string(reinterpret_cast<const char*>(cap.card)) + kind;
}

// The nodes /dev/video0..7 as NodeIs tells them.
std::vector<std::string> Nodes() {
    std::vector<std::string> out;
    for (int n = 0; n < 8; ++n) out.push_back(NodeIs(n));
    return out;
}

using Layout = std::vector<std::string>;

struct NumberingCase {
    const char* name;
    const char* description;
    Layout nodes;  // /dev/video0..7
};

class FakeV4l2Nodes : public FakeV4l2Test, public ::testing::WithParamInterface<NumberingCase> {};

TEST_P(FakeV4l2Nodes, CamerasTakeTheLowestFreeNumbersAndAMetadataNodeEach) {
    Describe(GetParam().description);
    EXPECT_EQ(Nodes(), GetParam().nodes);
}

INSTANTIATE_TEST_SUITE_P(
    Numbering, FakeV4l2Nodes,
    ::testing::Values(
        NumberingCase{"TwoWebcams", "card=A; card=B", {"A video", "A meta", "B video", "B meta", "", "", "", ""}},
        NumberingCase{
            "WithoutMetadata", "card=A no-meta; card=B", {"A video", "B video", "B meta", "", "", "", "", ""}},
        NumberingCase{
            "NotUvc", "card=A driver=gspca_zc3xx; card=B", {"A video", "B video", "B meta", "", "", "", "", ""}},
        // A node given explicitly is kept; its metadata takes the next free number after it; the others fill in.
        NumberingCase{"ExplicitNode",
                      "card=A node=/dev/video1; card=B",
                      {"B video", "A video", "A meta", "B meta", "", "", "", ""}},
        NumberingCase{
            "UnpluggedLeavesNoGap", "card=A unplugged; card=B", {"B video", "B meta", "", "", "", "", "", ""}}),
    [](const auto& p) { return std::string(p.param.name); });

class FakeV4l2Numbers : public FakeV4l2Test {};

// Linux frees a node's number at the last close of a file on it, not when the camera goes: a camera plugged in
// again while the old node is held takes the next free numbers.
TEST_F(FakeV4l2Numbers, AHeldNumberStaysTakenUntilItsLastClose) {
    Describe("card=A; card=B");
    auto held = std::make_unique<Fd>("/dev/video0");
    ASSERT_GE(*held, 0);
    Describe("card=A unplugged; card=B");
    EXPECT_EQ(Nodes(), (Layout{"", "", "B video", "B meta", "", "", "", ""}));
    Describe("card=A; card=B");
    EXPECT_EQ(Nodes(), (Layout{"", "A video", "B video", "B meta", "A meta", "", "", ""}))
        << "video0 is held; the meta node's number 1 was free";
    EXPECT_EQ(Log("/dev/video1", "plug").size(), 1u) << "the log names the new node";
    v4l2_capability cap{};
    EXPECT_EQ(Io(*held, VIDIOC_QUERYCAP, &cap), ENODEV) << "the held file still belongs to the camera pulled out";

    held.reset();  // the number is free now, but the camera keeps the node it has
    EXPECT_EQ(NodeIs(0), "");
    Describe("card=A unplugged; card=B");
    Describe("card=A; card=B");
    EXPECT_EQ(Nodes(), (Layout{"A video", "A meta", "B video", "B meta", "", "", "", ""}));
}

TEST_F(FakeV4l2Numbers, AHeldMetadataNodeKeepsItsNumberToo) {
    Describe("card=A");
    Fd meta("/dev/video1");
    ASSERT_GE(meta, 0);
    Describe("card=A unplugged");
    Describe("card=A");
    EXPECT_EQ(Nodes(), (Layout{"A video", "", "A meta", "", "", "", "", ""}));
}

// A number a camera took before the description gave it to another with `node=`: the first keeps it, the
// other stays out (rather than two cameras on one node).
TEST_F(FakeV4l2Numbers, ANodeGivenWhileAnotherCameraHoldsItLeavesTheNewCameraOut) {
    Describe("card=A; card=B");
    Describe("card=A; card=B; card=C node=/dev/video2");
    EXPECT_EQ(Nodes(), (Layout{"A video", "A meta", "B video", "B meta", "", "", "", ""}));
}

// The metadata node answers as uvcvideo's: its own format (UVCH) and buffer queue, no video format, no controls.
TEST_F(FakeV4l2Numbers, MetadataNodeAnswersAsUvcvideosDoes) {
    Describe("card=A yuyv=320x240@30");
    Fd video("/dev/video0"), meta("/dev/video1");
    ASSERT_GE(meta, 0);
    v4l2_capability cap{};
    ASSERT_EQ(Io(meta, VIDIOC_QUERYCAP, &cap), 0);
    EXPECT_EQ(cap.device_caps, V4L2_CAP_META_CAPTURE | V4L2_CAP_STREAMING | V4L2_CAP_EXT_PIX_FORMAT);
    EXPECT_EQ(cap.capabilities & (V4L2_CAP_VIDEO_CAPTURE | V4L2_CAP_META_CAPTURE | V4L2_CAP_DEVICE_CAPS),
              V4L2_CAP_VIDEO_CAPTURE | V4L2_CAP_META_CAPTURE | V4L2_CAP_DEVICE_CAPS)
        << "capabilities are the whole device's";
    v4l2_capability videoCap{};
    ASSERT_EQ(Io(video, VIDIOC_QUERYCAP, &videoCap), 0);
    EXPECT_EQ(videoCap.capabilities, cap.capabilities);

    v4l2_fmtdesc fd{};
    fd.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    EXPECT_EQ(Io(meta, VIDIOC_ENUM_FMT, &fd), EINVAL);
    fd.type = V4L2_BUF_TYPE_META_CAPTURE;
    ASSERT_EQ(Io(meta, VIDIOC_ENUM_FMT, &fd), 0);
    EXPECT_EQ(fd.pixelformat, V4L2_META_FMT_UVC);
    fd.index = 1;
    EXPECT_EQ(Io(meta, VIDIOC_ENUM_FMT, &fd), EINVAL);
    v4l2_format f = Fmt(V4L2_PIX_FMT_YUYV, 320, 240);
    EXPECT_EQ(Io(meta, VIDIOC_G_FMT, &f), EINVAL);
    f.type = V4L2_BUF_TYPE_META_CAPTURE;
    ASSERT_EQ(Io(meta, VIDIOC_G_FMT, &f), 0);
    EXPECT_EQ(f.fmt.meta.dataformat, V4L2_META_FMT_UVC);
    EXPECT_EQ(f.fmt.meta.buffersize, 10240u);
    v4l2_queryctrl q{};
    q.id = V4L2_CID_BRIGHTNESS;
    EXPECT_EQ(Io(meta, VIDIOC_QUERYCTRL, &q), ENOTTY);
    v4l2_requestbuffers videoRb = MmapRequest(2);
    EXPECT_EQ(Io(meta, VIDIOC_REQBUFS, &videoRb), EINVAL) << "not the node's buffer type";

    // Each frame the video node captures leaves its payload header in a metadata buffer with the same sequence.
    v4l2_requestbuffers rb = MmapRequest(2, V4L2_BUF_TYPE_META_CAPTURE);
    ASSERT_EQ(Io(meta, VIDIOC_REQBUFS, &rb), 0);
    EXPECT_EQ(rb.count, 2u);
    for (uint32_t i = 0; i < 2; ++i) {
        v4l2_buffer b = MmapBuffer(i, V4L2_BUF_TYPE_META_CAPTURE);
        ASSERT_EQ(Io(meta, VIDIOC_QBUF, &b), 0);
    }
    int metaType = V4L2_BUF_TYPE_META_CAPTURE;
    ASSERT_EQ(Io(meta, VIDIOC_STREAMON, &metaType), 0);
    ASSERT_NO_FATAL_FAILURE(StartStreaming(video, 2, 2));
    v4l2_buffer frame = MmapBuffer(), header = MmapBuffer(0, V4L2_BUF_TYPE_META_CAPTURE);
    ASSERT_EQ(Io(video, VIDIOC_DQBUF, &frame), 0);
    pollfd pf{meta, POLLIN, 0};
    ASSERT_EQ(::poll(&pf, 1, 2000), 1);
    ASSERT_EQ(Io(meta, VIDIOC_DQBUF, &header), 0);
    EXPECT_EQ(header.sequence, frame.sequence);
    EXPECT_EQ(header.timestamp.tv_sec, frame.timestamp.tv_sec);
    EXPECT_EQ(header.timestamp.tv_usec, frame.timestamp.tv_usec);
    EXPECT_EQ(header.bytesused, 22u) << "uvc_meta_buf: ns, sof, and a 12-byte payload header";
    EXPECT_EQ(Io(meta, VIDIOC_STREAMOFF, &metaType), 0);
}

}  // namespace
