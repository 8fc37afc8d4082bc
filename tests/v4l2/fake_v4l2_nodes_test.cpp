// The user-space V4L2 camera's nodes as the kernel numbers them: the lowest free numbers at plug-in, a number
// held while a file on it is open, and each UVC camera's metadata node.
#include <fcntl.h>
#include <linux/videodev2.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "node_layout.h"
#include "v4l2_test_util.h"

extern char** environ;

namespace {

using namespace v4l2test;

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

// --- several processes on one device ---------------------------------------------------------------------

// A second process on the device (tests/v4l2/fake_v4l2_peer.cpp), preloaded and with this process's environment
// as it is when started; asked one line at a time, each answer awaited at most 5 s.
class Peer {
public:
    Peer() {
        int in[2], out[2];
        if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) return;
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, in[0], 0);
        posix_spawn_file_actions_adddup2(&actions, out[1], 1);
        char* argv[] = {const_cast<char*>(FAKE_V4L2_PEER), nullptr};
        if (posix_spawn(&pid_, FAKE_V4L2_PEER, &actions, nullptr, argv, environ) != 0) pid_ = -1;
        posix_spawn_file_actions_destroy(&actions);
        ::close(in[0]);
        ::close(out[1]);
        to_ = in[1];
        from_ = out[0];
    }
    ~Peer() {
        if (to_ >= 0) ::close(to_);  // end of input: the peer exits
        if (from_ >= 0) ::close(from_);
        if (pid_ <= 0) return;
        int status = 0;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        while (::waitpid(pid_, &status, WNOHANG) == 0) {
            if (std::chrono::steady_clock::now() > deadline) {
                Kill();
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    }
    Peer(const Peer&) = delete;
    Peer& operator=(const Peer&) = delete;

    bool Started() const { return pid_ > 0 && to_ >= 0 && from_ >= 0; }

    // The peer's answer to `command`, or "(no answer)".
    std::string Ask(const std::string& command) {
        const std::string line = command + "\n";
        if (pid_ <= 0 || ::write(to_, line.data(), line.size()) != static_cast<ssize_t>(line.size()))
            return "(no answer)";
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        while (true) {
            if (const size_t end = buffer_.find('\n'); end != std::string::npos) {
                std::string answer = buffer_.substr(0, end);
                buffer_.erase(0, end + 1);
                return answer;
            }
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            pollfd pf{from_, POLLIN, 0};
            char chunk[512];
            ssize_t n = 0;
            if (left.count() <= 0 || ::poll(&pf, 1, static_cast<int>(left.count())) != 1 ||
                (n = ::read(from_, chunk, sizeof chunk)) <= 0)
                return "(no answer)";
            buffer_.append(chunk, static_cast<size_t>(n));
        }
    }

    // Ends the peer at once, as a crash would: what it held is let go by the kernel, not by the peer.
    void Kill() {
        if (pid_ <= 0) return;
        ::kill(pid_, SIGKILL);
        int status = 0;
        ::waitpid(pid_, &status, 0);
        pid_ = -1;
    }

private:
    pid_t pid_ = -1;
    int to_ = -1, from_ = -1;
    std::string buffer_;
};

// Processes sharing a lock folder: they number the nodes as one kernel does for all of them.
class FakeV4l2SharedNumbers : public FakeV4l2Test {
protected:
    void SetUp() override {
        FakeV4l2Test::SetUp();
        char pattern[] = "/tmp/vemora-fake-v4l2-numbers-XXXXXX";
        ASSERT_TRUE(mkdtemp(pattern));
        locks_ = pattern;
        setenv(fakev4l2::kLocksVariable, locks_.c_str(), 1);  // before the device first reads its settings
    }
    void TearDown() override {
        std::error_code ec;
        std::filesystem::remove_all(locks_, ec);
    }

    // Rewrites the description and has both processes apply it at once, in the order given (the watch of
    // either may still come first: the numbers must not depend on it).
    void Apply(const std::string& text, Peer& peer, bool peerFirst) {
        Rewrite(text);
        if (peerFirst) {
            EXPECT_EQ(peer.Ask("sync").rfind("ok", 0), 0u);
        }
        ASSERT_GE(fakev4l2::SyncDescription(), 0);
        if (!peerFirst) {
            EXPECT_EQ(peer.Ask("sync").rfind("ok", 0), 0u);
        }
    }

    std::string locks_;
};

const Layout kEmpty(8, "");
const Layout kAtZero{"A video", "A meta", "", "", "", "", "", ""};
const Layout kAtOne{"", "A video", "A meta", "", "", "", "", ""};  // video0 held: the next free numbers

struct ReplugCase {
    const char* name;
    bool peerHolds;  // which process holds /dev/video0 while the camera is pulled out and plugged back
    bool peerFirst;  // which process applies each change first
};

class FakeV4l2SharedReplug : public FakeV4l2SharedNumbers, public ::testing::WithParamInterface<ReplugCase> {};

// On Linux the numbers are the kernel's: a camera plugged back while any process holds its old node comes back on
// the next free numbers for every process, including one that holds nothing; once the holder has closed, a
// later replug takes the lowest numbers again.
TEST_P(FakeV4l2SharedReplug, EveryProcessSeesTheCameraOnTheSameNumbers) {
    const ReplugCase& c = GetParam();
    Describe("card=A");
    Peer peer;
    ASSERT_TRUE(peer.Started());
    ASSERT_EQ(peer.Ask("nodes"), Join(kAtZero));
    std::unique_ptr<Fd> mine;
    if (c.peerHolds) {
        ASSERT_EQ(peer.Ask("open 0"), "ok");
    } else {
        mine = std::make_unique<Fd>("/dev/video0");
        ASSERT_GE(*mine, 0);
    }

    ASSERT_NO_FATAL_FAILURE(Apply("card=A unplugged", peer, c.peerFirst));
    EXPECT_EQ(Nodes(), kEmpty);
    EXPECT_EQ(peer.Ask("nodes"), Join(kEmpty)) << "the held node is gone for every process";
    ASSERT_NO_FATAL_FAILURE(Apply("card=A", peer, c.peerFirst));
    EXPECT_EQ(Nodes(), kAtOne);
    EXPECT_EQ(peer.Ask("nodes"), Join(kAtOne));
    {
        Peer late;  // started after the replug, holding nothing
        ASSERT_TRUE(late.Started());
        EXPECT_EQ(late.Ask("nodes"), Join(kAtOne)) << "a process that starts now finds the same numbers";
    }

    // The holder lets go: the camera keeps its numbers; the next plug-in takes the lowest free ones.
    if (c.peerHolds)
        ASSERT_EQ(peer.Ask("close 0"), "ok");
    else
        mine.reset();
    EXPECT_EQ(Nodes(), kAtOne);
    ASSERT_NO_FATAL_FAILURE(Apply("card=A unplugged", peer, c.peerFirst));
    ASSERT_NO_FATAL_FAILURE(Apply("card=A", peer, c.peerFirst));
    EXPECT_EQ(Nodes(), kAtZero);
    EXPECT_EQ(peer.Ask("nodes"), Join(kAtZero));
}

INSTANTIATE_TEST_SUITE_P(Processes, FakeV4l2SharedReplug,
                         ::testing::Values(ReplugCase{"PeerHoldsPeerAppliesFirst", true, true},
                                           ReplugCase{"PeerHoldsTestAppliesFirst", true, false},
                                           ReplugCase{"TestHoldsPeerAppliesFirst", false, true},
                                           ReplugCase{"TestHoldsTestAppliesFirst", false, false}),
                         [](const auto& p) { return std::string(p.param.name); });

struct KillCase {
    const char* name;
    bool beforeReplug;  // killed while the camera is out, or after it came back on new numbers
};

class FakeV4l2KilledHolder : public FakeV4l2SharedNumbers, public ::testing::WithParamInterface<KillCase> {};

// A holder that dies without closing frees its numbers, as the kernel closes a dead process's files.
TEST_P(FakeV4l2KilledHolder, FreesItsNumbers) {
    Describe("card=A; card=B");
    Peer peer;
    ASSERT_TRUE(peer.Started());
    ASSERT_EQ(peer.Ask("open 0"), "ok");
    ASSERT_EQ(peer.Ask("open 1"), "ok");
    ASSERT_NO_FATAL_FAILURE(Apply("card=A unplugged; card=B", peer, false));
    if (GetParam().beforeReplug) {
        peer.Kill();
    } else {
        ASSERT_NO_FATAL_FAILURE(Apply("card=A; card=B", peer, false));
        EXPECT_EQ(Nodes(), (Layout{"", "", "B video", "B meta", "A video", "A meta", "", ""}));
        peer.Kill();
        Describe("card=A unplugged; card=B");
    }
    Describe("card=A; card=B");
    EXPECT_EQ(Nodes(), (Layout{"A video", "A meta", "B video", "B meta", "", "", "", ""}));
}

INSTANTIATE_TEST_SUITE_P(Processes, FakeV4l2KilledHolder,
                         ::testing::Values(KillCase{"WhileTheCameraIsOut", true},
                                           KillCase{"AfterTheCameraCameBack", false}),
                         [](const auto& p) { return std::string(p.param.name); });

// A process that missed a change of the file (pulled out and plugged back between two looks of its watch, or
// not looked yet) follows what the others applied: it does not keep the camera on its old numbers.
TEST_F(FakeV4l2SharedNumbers, AProcessThatMissedAReplugFollowsTheOthers) {
    Describe("card=A");
    Peer peer;
    ASSERT_TRUE(peer.Started());
    ASSERT_EQ(peer.Ask("open 0"), "ok");
    Describe("card=A unplugged");
    Describe("card=A");  // the peer only has its watch
    ASSERT_EQ(Nodes(), kAtOne);
    std::string seen;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(3);
    while ((seen = peer.Ask("nodes")) != Join(kAtOne) && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(seen, Join(kAtOne));
}

// The records of processes that have all ended (a crash, an earlier run on the same folder) are forgotten, as
// a reboot forgets: the first process on the folder again numbers from the lowest.
TEST_F(FakeV4l2SharedNumbers, ARecordLeftByEndedProcessesIsForgotten) {
    vcam::DescriptionFile file("card=A");  // this process never touches the device
    ASSERT_TRUE(file.ok());
    UseDescriptionFile(file);
    {
        Peer first;
        ASSERT_TRUE(first.Started());
        ASSERT_EQ(first.Ask("open 0"), "ok");
        ASSERT_TRUE(file.Write("card=A unplugged"));
        ASSERT_EQ(first.Ask("sync"), "ok 0");
        ASSERT_TRUE(file.Write("card=A"));
        ASSERT_EQ(first.Ask("sync"), "ok 1");
        ASSERT_EQ(first.Ask("nodes"), Join(kAtOne));
        first.Kill();
    }
    Peer second;
    ASSERT_TRUE(second.Started());
    EXPECT_EQ(second.Ask("nodes"), Join(kAtZero));
}

// Without a lock folder each process numbers by the files it holds itself (the processes do not know of each
// other): the holder's replug moves the camera, another process's does not.
TEST_F(FakeV4l2Test, WithoutALockFolderEachProcessNumbersOnItsOwn) {
    unsetenv(fakev4l2::kLocksVariable);
    Describe("card=A");
    Peer peer;
    ASSERT_TRUE(peer.Started());
    ASSERT_EQ(peer.Ask("open 0"), "ok");
    Rewrite("card=A unplugged");
    ASSERT_EQ(peer.Ask("sync"), "ok 0");
    ASSERT_GE(fakev4l2::SyncDescription(), 0);
    Rewrite("card=A");
    ASSERT_EQ(peer.Ask("sync"), "ok 1");
    ASSERT_GE(fakev4l2::SyncDescription(), 0);
    EXPECT_EQ(peer.Ask("nodes"), Join(kAtOne));
    EXPECT_EQ(Nodes(), kAtZero);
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
