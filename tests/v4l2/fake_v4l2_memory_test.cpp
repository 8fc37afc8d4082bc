// The user-space V4L2 camera's three buffer memories, as uvcvideo's vb2 queue offers them: MMAP, the client's own
// memory (USERPTR) and imported DMA-bufs (DMABUF): the frames in the client's memory, vb2's errors, STREAMOFF
// handing every buffer back, switching between memories, the faults on each.
#include <fcntl.h>
#include <linux/videodev2.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "v4l2_test_util.h"

namespace {

using namespace v4l2test;

constexpr uint32_t kWidth = 320, kHeight = 240;
constexpr uint32_t kFrame = kWidth * kHeight * 2;  // YUYV's sizeimage
constexpr uint8_t kUntouched = 0xa5;

// The camera under test at /dev/video0 (its metadata node /dev/video1), and a second one at /dev/video2 whose
// exported MMAP buffers the first imports as DMA-bufs.
constexpr const char* kCameras =
    "card=Mem picture=halves top=e03030 bottom=3030e0 yuyv=320x240@30 mjpg=320x240@30; card=Exporter yuyv=320x240@30";

// How the client gives a buffer its memory.
enum class Kind { Mmap, Userptr, DmabufMemfd, DmabufExported };

uint32_t MemoryOf(Kind k) {
    switch (k) {
        case Kind::Mmap:
            return V4L2_MEMORY_MMAP;
        case Kind::Userptr:
            return V4L2_MEMORY_USERPTR;
        default:
            return V4L2_MEMORY_DMABUF;
    }
}

v4l2_requestbuffers Request(uint32_t memory, uint32_t count) {
    v4l2_requestbuffers rb = MmapRequest(count);
    rb.memory = memory;
    return rb;
}

// Mappings of this process whose path names `name` (a memfd shows as "/memfd:<name> (deleted)").
int MappingsOf(const std::string& name) {
    std::ifstream maps("/proc/self/maps");
    int n = 0;
    for (std::string line; std::getline(maps, line);)
        if (line.find("/memfd:" + name + " ") != std::string::npos) ++n;
    return n;
}

// The client's side of one buffer: the memory it reads the frame from, and what QBUF gives for it.
struct ClientBuffer {
    uint8_t* data = nullptr;  // where the frame is read (the pointer given, or the test's own mapping)
    size_t length = 0;
    void* region = nullptr;  // USERPTR: the whole anonymous mapping around it, with untouched margins
    size_t regionLength = 0;
    int fd = -1;  // DMABUF: the fd given
    ~ClientBuffer() {
        if (region) ::munmap(region, regionLength);
        if (fd >= 0) ::close(fd);
    }
};

constexpr size_t kMargin = 4096 + 3;  // USERPTR's pointer is offset so, on purpose unaligned

// A camera open for a test, with the buffers' memory set up on the client's side for each kind.
class Client {
public:
    explicit Client(Kind kind, uint32_t pixel = V4L2_PIX_FMT_YUYV) : kind_(kind), fd_("/dev/video0") {
        v4l2_format f = Fmt(pixel, kWidth, kHeight);
        ok_ = fd_ >= 0 && Io(fd_, VIDIOC_S_FMT, &f) == 0;
    }
    bool ok() const { return ok_; }
    int fd() const { return fd_; }

    // REQBUFS of `count` and the client's memory for each buffer.
    ::testing::AssertionResult Allocate(uint32_t count) {
        v4l2_requestbuffers rb = Request(MemoryOf(kind_), count);
        if (int e = Io(fd_, VIDIOC_REQBUFS, &rb)) return ::testing::AssertionFailure() << "REQBUFS: " << e;
        buffers_.resize(rb.count);
        if (kind_ == Kind::DmabufExported) {
            exporter_ = std::make_unique<Fd>("/dev/video2");
            v4l2_requestbuffers xrb = MmapRequest(count);
            if (Io(*exporter_, VIDIOC_REQBUFS, &xrb)) return ::testing::AssertionFailure() << "exporter REQBUFS";
        }
        for (uint32_t i = 0; i < rb.count; ++i) {
            ClientBuffer& c = buffers_[i];
            v4l2_buffer b = MmapBuffer(i);
            b.memory = MemoryOf(kind_);
            if (Io(fd_, VIDIOC_QUERYBUF, &b)) return ::testing::AssertionFailure() << "QUERYBUF " << i;
            if (b.memory != MemoryOf(kind_)) return ::testing::AssertionFailure() << "QUERYBUF's memory " << b.memory;
            switch (kind_) {
                case Kind::Mmap:
                    c.length = b.length;
                    c.data = static_cast<uint8_t*>(
                        ::mmap(nullptr, b.length, PROT_READ | PROT_WRITE, MAP_SHARED, fd_, b.m.offset));
                    if (c.data == MAP_FAILED) return ::testing::AssertionFailure() << "mmap " << i;
                    c.region = c.data;
                    c.regionLength = b.length;
                    break;
                case Kind::Userptr: {
                    // A length beyond the frame, at an unaligned address, with margins that must stay untouched.
                    c.length = kFrame + 11;
                    c.regionLength = c.length + 2 * kMargin;
                    c.region =
                        ::mmap(nullptr, c.regionLength, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
                    if (c.region == MAP_FAILED) return ::testing::AssertionFailure() << "anonymous mmap";
                    std::memset(c.region, kUntouched, c.regionLength);
                    c.data = static_cast<uint8_t*>(c.region) + kMargin;
                    break;
                }
                case Kind::DmabufMemfd:
                case Kind::DmabufExported: {
                    if (kind_ == Kind::DmabufMemfd) {
                        c.fd = memfd_create(("imported-" + std::to_string(i)).c_str(), MFD_CLOEXEC);
                        if (c.fd < 0 || ftruncate(c.fd, kFrame) != 0) return ::testing::AssertionFailure() << "memfd";
                        c.length = kFrame;
                    } else {
                        v4l2_exportbuffer x{};
                        x.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
                        x.index = i;
                        x.flags = O_RDWR | O_CLOEXEC;
                        if (Io(*exporter_, VIDIOC_EXPBUF, &x)) return ::testing::AssertionFailure() << "EXPBUF " << i;
                        c.fd = x.fd;
                        c.length = static_cast<size_t>(lseek(c.fd, 0, SEEK_END));
                    }
                    c.data =
                        static_cast<uint8_t*>(::mmap(nullptr, c.length, PROT_READ | PROT_WRITE, MAP_SHARED, c.fd, 0));
                    if (c.data == MAP_FAILED) return ::testing::AssertionFailure() << "mmap of the DMA-buf " << i;
                    c.region = c.data;
                    c.regionLength = c.length;
                    std::memset(c.data, kUntouched, c.length);
                    break;
                }
            }
        }
        return ::testing::AssertionSuccess();
    }

    // QBUF's argument for buffer i, with its memory.
    v4l2_buffer Arg(uint32_t i) const {
        v4l2_buffer b = MmapBuffer(i);
        b.memory = MemoryOf(kind_);
        const ClientBuffer& c = buffers_[i];
        if (kind_ == Kind::Userptr) {
            b.m.userptr = reinterpret_cast<unsigned long>(c.data);
            b.length = static_cast<uint32_t>(c.length);
        } else if (b.memory == V4L2_MEMORY_DMABUF) {
            b.m.fd = c.fd;
            b.length = static_cast<uint32_t>(c.length);
        }
        return b;
    }
    int Queue(uint32_t i) {
        v4l2_buffer b = Arg(i);
        return Io(fd_, VIDIOC_QBUF, &b);
    }
    int Stream(bool on) {
        int type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
        return Io(fd_, on ? VIDIOC_STREAMON : VIDIOC_STREAMOFF, &type);
    }
    // DQBUF, waiting up to 2 s for a frame.
    int Dequeue(v4l2_buffer& b) {
        pollfd pf{fd_, POLLIN, 0};
        if (::poll(&pf, 1, 2000) != 1) return ETIMEDOUT;
        b = MmapBuffer();
        b.memory = MemoryOf(kind_);
        return Io(fd_, VIDIOC_DQBUF, &b);
    }
    ClientBuffer& buffer(uint32_t i) { return buffers_[i]; }
    size_t count() const { return buffers_.size(); }

private:
    Kind kind_;
    Fd fd_;
    bool ok_ = false;
    std::unique_ptr<Fd> exporter_;
    std::vector<ClientBuffer> buffers_;
};

class FakeV4l2Memory : public FakeV4l2Test {
protected:
    void SetUp() override {
        FakeV4l2Test::SetUp();
        if (HasFatalFailure()) return;
        Describe(kCameras);
    }

    // The first frame (sequence 0) as the client reads it after DQBUF, with `kind` memory.
    std::vector<uint8_t> FirstFrame(Kind kind) {
        Client c(kind);
        EXPECT_TRUE(c.ok());
        EXPECT_TRUE(c.Allocate(2));
        for (uint32_t i = 0; i < c.count(); ++i) EXPECT_EQ(c.Queue(i), 0);
        EXPECT_EQ(c.Stream(true), 0);
        v4l2_buffer b{};
        if (c.Dequeue(b) != 0 || b.index >= c.count()) {
            ADD_FAILURE() << "no frame";
            return {};
        }
        EXPECT_EQ(b.sequence, 0u);
        const uint8_t* p = c.buffer(b.index).data;
        return {p, p + b.bytesused};
    }
};

class FakeV4l2EachMemory : public FakeV4l2Memory, public ::testing::WithParamInterface<Kind> {};

const char* KindName(Kind k) {
    switch (k) {
        case Kind::Mmap:
            return "Mmap";
        case Kind::Userptr:
            return "Userptr";
        case Kind::DmabufMemfd:
            return "DmabufMemfd";
        case Kind::DmabufExported:
            return "DmabufExported";
    }
    return "";
}

// The frame lands in the client's memory: the same picture as the MMAP buffer's of the same sequence, within the
// length given (USERPTR's margins and the rest of its length untouched), and DQBUF hands back the memory it came in.
TEST_P(FakeV4l2EachMemory, FramesOfThePictureArriveInTheClientsMemory) {
    const Kind kind = GetParam();
    const std::vector<uint8_t> reference = FirstFrame(Kind::Mmap);
    ASSERT_EQ(reference.size(), kFrame);
    ASSERT_NE(std::memcmp(reference.data(), reference.data() + kFrame / 2 + 2 * kWidth, 64), 0)
        << "the two halves differ";

    Client c(kind);
    ASSERT_TRUE(c.ok());
    ASSERT_TRUE(c.Allocate(3));
    ASSERT_EQ(c.count(), 3u);
    v4l2_buffer q = c.Arg(0);
    ASSERT_EQ(Io(c.fd(), VIDIOC_QUERYBUF, &q), 0);
    if (kind != Kind::Mmap) {
        EXPECT_EQ(q.length, kFrame) << "before any QBUF: the frame size the queue was set up with";
        EXPECT_EQ(q.m.userptr, 0u);
    }
    for (uint32_t i = 0; i < c.count(); ++i) ASSERT_EQ(c.Queue(i), 0) << i;
    ASSERT_EQ(c.Stream(true), 0);
    for (uint32_t seq = 0; seq < 3; ++seq) {
        v4l2_buffer b{};
        ASSERT_EQ(c.Dequeue(b), 0) << seq;
        EXPECT_EQ(b.sequence, seq);
        EXPECT_EQ(b.index, seq) << "the oldest queued buffer first";
        EXPECT_EQ(b.memory, MemoryOf(kind));
        EXPECT_EQ(b.bytesused, kFrame);
        EXPECT_EQ(b.flags & (V4L2_BUF_FLAG_QUEUED | V4L2_BUF_FLAG_DONE | V4L2_BUF_FLAG_ERROR), 0u)
            << std::hex << b.flags;
        const v4l2_buffer given = c.Arg(b.index);
        if (kind == Kind::Userptr) {
            EXPECT_EQ(b.m.userptr, given.m.userptr);
        }
        if (MemoryOf(kind) == V4L2_MEMORY_DMABUF) {
            EXPECT_EQ(b.m.fd, given.m.fd);
        }
        if (kind != Kind::Mmap) {
            EXPECT_EQ(b.length, given.length);
        }
        const ClientBuffer& cb = c.buffer(b.index);
        if (seq == 0) {
            EXPECT_EQ(std::memcmp(cb.data, reference.data(), kFrame), 0) << "not the MMAP frame 0";
        }
        if (kind == Kind::Userptr) {
            const auto* region = static_cast<const uint8_t*>(cb.region);
            for (size_t i = 0; i < cb.regionLength; ++i) {
                const bool frame = i >= kMargin && i < kMargin + kFrame;
                if (!frame) {
                    ASSERT_EQ(region[i], kUntouched) << "byte " << i << " outside the frame written";
                }
            }
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Memories, FakeV4l2EachMemory,
                         ::testing::Values(Kind::Mmap, Kind::Userptr, Kind::DmabufMemfd, Kind::DmabufExported),
                         [](const auto& p) { return std::string(KindName(p.param)); });

class FakeV4l2Imported : public FakeV4l2Memory, public ::testing::WithParamInterface<Kind> {};

// vb2's contract: the device writes into a client's memory only while the buffer is queued. A buffer dequeued
// and kept, and every buffer after STREAMOFF, are left alone while the stream runs on; STREAMOFF hands back the
// queued and the done ones, and they queue again.
TEST_P(FakeV4l2Imported, MemoryIsTouchedOnlyWhileQueuedAndStreamoffHandsEveryBufferBack) {
    Client c(GetParam());
    ASSERT_TRUE(c.ok());
    ASSERT_TRUE(c.Allocate(3));
    for (uint32_t i = 0; i < 3; ++i) ASSERT_EQ(c.Queue(i), 0);
    if (GetParam() == Kind::DmabufMemfd) {
        EXPECT_EQ(MappingsOf("imported-0"), 2) << "ours, and the device's while queued";
    }
    ASSERT_EQ(c.Stream(true), 0);
    v4l2_buffer kept{};
    ASSERT_EQ(c.Dequeue(kept), 0);
    ClientBuffer& k = c.buffer(kept.index);
    std::memset(k.data, 0x5a, kFrame);
    for (int n = 0; n < 4; ++n) {  // the other two cycle on
        v4l2_buffer b{};
        ASSERT_EQ(c.Dequeue(b), 0);
        ASSERT_NE(b.index, kept.index);
        ASSERT_EQ(c.Queue(b.index), 0);
    }
    for (size_t i = 0; i < kFrame; ++i) ASSERT_EQ(k.data[i], 0x5a) << "the kept buffer was written at " << i;
    if (GetParam() == Kind::DmabufMemfd) {
        EXPECT_EQ(MappingsOf("imported-" + std::to_string(kept.index)), 1) << "the device let go of it at DQBUF";
    }

    // Let a frame finish in a queued buffer before STREAMOFF, so that one is done and the other queued.
    pollfd pf{c.fd(), POLLIN, 0};
    ASSERT_EQ(::poll(&pf, 1, 2000), 1);
    ASSERT_EQ(c.Stream(false), 0);
    for (uint32_t i = 0; i < 3; ++i) {
        v4l2_buffer b = c.Arg(i);
        ASSERT_EQ(Io(c.fd(), VIDIOC_QUERYBUF, &b), 0);
        EXPECT_EQ(b.flags & (V4L2_BUF_FLAG_QUEUED | V4L2_BUF_FLAG_DONE), 0u) << "buffer " << i;
        if (GetParam() == Kind::DmabufMemfd) {
            EXPECT_EQ(MappingsOf("imported-" + std::to_string(i)), 1) << i;
        }
    }
    v4l2_buffer none = MmapBuffer();
    EXPECT_EQ(Io(c.fd(), VIDIOC_DQBUF, &none), EINVAL) << "not streaming";
    for (uint32_t i = 0; i < 3; ++i) ASSERT_EQ(c.Queue(i), 0) << "handed back, it queues again: " << i;
    ASSERT_EQ(c.Stream(true), 0);
    v4l2_buffer again{};
    ASSERT_EQ(c.Dequeue(again), 0);
    EXPECT_EQ(again.sequence, 0u);
}

INSTANTIATE_TEST_SUITE_P(Memories, FakeV4l2Imported, ::testing::Values(Kind::Userptr, Kind::DmabufMemfd),
                         [](const auto& p) { return std::string(KindName(p.param)); });

// The memory a bad QBUF points at, set up for it.
struct BadMemory {
    void* readOnly = MAP_FAILED;
    void* hole = MAP_FAILED;   // mapped then unmapped: nothing there
    void* small = MAP_FAILED;  // one page writable, too small for a frame
    int pipe[2] = {-1, -1};
    int closedFd = -1;
    int shortMemfd = -1;  // a byte short of the frame
    int bigMemfd = -1;
    int node = -1;
    BadMemory() {
        readOnly = ::mmap(nullptr, 2 * kFrame, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        hole = ::mmap(nullptr, 2 * kFrame, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        ::munmap(hole, 2 * kFrame);
        // One writable page, then pages that are not: whatever else the process maps, none lands right after it.
        small = ::mmap(nullptr, 4096 + kFrame, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        ::mprotect(static_cast<uint8_t*>(small) + 4096, kFrame, PROT_NONE);
        (void)!::pipe(pipe);
        shortMemfd = memfd_create("short", MFD_CLOEXEC);
        (void)!ftruncate(shortMemfd, kFrame - 1);
        bigMemfd = memfd_create("big", MFD_CLOEXEC);
        (void)!ftruncate(bigMemfd, 2 * kFrame);
        closedFd = ::dup(0);  // last: no fd opened after it takes its number
        ::close(closedFd);
    }
    ~BadMemory() {
        ::munmap(readOnly, 2 * kFrame);
        ::munmap(small, 4096 + kFrame);
        for (int fd : {pipe[0], pipe[1], shortMemfd, bigMemfd}) ::close(fd);
    }
};

struct QbufCase {
    const char* name;
    uint32_t memory;
    void (*set)(const BadMemory&, v4l2_buffer&);
    int error;
};

class FakeV4l2BadQbuf : public FakeV4l2Memory, public ::testing::WithParamInterface<QbufCase> {};

// QBUF refuses memory vb2 would not take, and the buffer stays the client's (not queued); a good one then queues.
TEST_P(FakeV4l2BadQbuf, RefusedAndTheBufferStaysTheClients) {
    const QbufCase& t = GetParam();
    Fd fd("/dev/video0");
    v4l2_format f = Fmt(V4L2_PIX_FMT_YUYV, kWidth, kHeight);
    ASSERT_EQ(Io(fd, VIDIOC_S_FMT, &f), 0);
    v4l2_requestbuffers rb = Request(t.memory, 1);
    ASSERT_EQ(Io(fd, VIDIOC_REQBUFS, &rb), 0);
    BadMemory bad;
    bad.node = fd;
    ASSERT_NE(bad.readOnly, MAP_FAILED);
    v4l2_buffer b = MmapBuffer(0);
    b.memory = t.memory;
    t.set(bad, b);
    EXPECT_EQ(Io(fd, VIDIOC_QBUF, &b), t.error);
    v4l2_buffer q = MmapBuffer(0);
    ASSERT_EQ(Io(fd, VIDIOC_QUERYBUF, &q), 0);
    EXPECT_FALSE(q.flags & V4L2_BUF_FLAG_QUEUED);
    // The same buffer with good memory queues.
    std::vector<uint8_t> mem(kFrame);
    b = MmapBuffer(0);
    b.memory = t.memory;
    b.length = kFrame;
    if (t.memory == V4L2_MEMORY_USERPTR)
        b.m.userptr = reinterpret_cast<unsigned long>(mem.data());
    else
        b.m.fd = bad.bigMemfd;
    EXPECT_EQ(Io(fd, VIDIOC_QBUF, &b), 0);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, FakeV4l2BadQbuf,
    ::testing::Values(
        QbufCase{"UserptrShorterThanTheFrame", V4L2_MEMORY_USERPTR,
                 [](const BadMemory& m, v4l2_buffer& b) {
                     b.m.userptr = reinterpret_cast<unsigned long>(m.hole);  // the length is looked at first
                     b.length = kFrame - 1;
                 },
                 EINVAL},
        QbufCase{"UserptrNull", V4L2_MEMORY_USERPTR, [](const BadMemory&, v4l2_buffer& b) { b.length = kFrame; },
                 EFAULT},
        QbufCase{"UserptrNothingMapped", V4L2_MEMORY_USERPTR,
                 [](const BadMemory& m, v4l2_buffer& b) {
                     b.m.userptr = reinterpret_cast<unsigned long>(m.hole);
                     b.length = kFrame;
                 },
                 EFAULT},
        QbufCase{"UserptrReadOnly", V4L2_MEMORY_USERPTR,
                 [](const BadMemory& m, v4l2_buffer& b) {
                     b.m.userptr = reinterpret_cast<unsigned long>(m.readOnly);
                     b.length = kFrame;
                 },
                 EFAULT},
        QbufCase{"UserptrRunningPastItsMapping", V4L2_MEMORY_USERPTR,
                 [](const BadMemory& m, v4l2_buffer& b) {
                     b.m.userptr = reinterpret_cast<unsigned long>(m.small);
                     b.length = kFrame;
                 },
                 EFAULT},
        QbufCase{"UserptrAsMmap", V4L2_MEMORY_USERPTR,
                 [](const BadMemory&, v4l2_buffer& b) { b.memory = V4L2_MEMORY_MMAP; }, EINVAL},
        QbufCase{"DmabufNoFd", V4L2_MEMORY_DMABUF, [](const BadMemory&, v4l2_buffer& b) { b.m.fd = -1; }, EINVAL},
        QbufCase{"DmabufClosedFd", V4L2_MEMORY_DMABUF, [](const BadMemory& m, v4l2_buffer& b) { b.m.fd = m.closedFd; },
                 EINVAL},
        QbufCase{"DmabufPipe", V4L2_MEMORY_DMABUF, [](const BadMemory& m, v4l2_buffer& b) { b.m.fd = m.pipe[0]; },
                 EINVAL},
        QbufCase{"DmabufTheNodeItself", V4L2_MEMORY_DMABUF, [](const BadMemory& m, v4l2_buffer& b) { b.m.fd = m.node; },
                 EINVAL},
        QbufCase{"DmabufTooSmall", V4L2_MEMORY_DMABUF,
                 [](const BadMemory& m, v4l2_buffer& b) { b.m.fd = m.shortMemfd; },  // length 0: its own size
                 EINVAL},
        QbufCase{"DmabufSmallerThanTheLengthGiven", V4L2_MEMORY_DMABUF,
                 [](const BadMemory& m, v4l2_buffer& b) {
                     b.m.fd = m.shortMemfd;
                     b.length = kFrame;
                 },
                 EFAULT},
        QbufCase{"DmabufLengthShorterThanTheFrame", V4L2_MEMORY_DMABUF,
                 [](const BadMemory& m, v4l2_buffer& b) {
                     b.m.fd = m.bigMemfd;
                     b.length = kFrame - 1;
                 },
                 EINVAL},
        QbufCase{"DmabufAsUserptr", V4L2_MEMORY_DMABUF,
                 [](const BadMemory& m, v4l2_buffer& b) {
                     b.memory = V4L2_MEMORY_USERPTR;
                     b.m.userptr = reinterpret_cast<unsigned long>(m.small);
                 },
                 EINVAL}),
    [](const auto& p) { return std::string(p.param.name); });

// vb2's queue rules across memories: REQBUFS switches memory (freeing what was there) but not while streaming;
// CREATE_BUFS adds only buffers of the queue's memory; REQBUFS(0) of any memory frees and gives the stream up;
// USERPTR and DMABUF queues have no offsets to mmap and nothing to export; the answers offer all three.
TEST_F(FakeV4l2Memory, QueueRulesAcrossMemories) {
    Fd fd("/dev/video0");
    const uint32_t all = V4L2_BUF_CAP_SUPPORTS_MMAP | V4L2_BUF_CAP_SUPPORTS_USERPTR | V4L2_BUF_CAP_SUPPORTS_DMABUF |
                         V4L2_BUF_CAP_SUPPORTS_ORPHANED_BUFS;
    for (uint32_t memory : {0u, static_cast<uint32_t>(V4L2_MEMORY_OVERLAY), 5u}) {
        v4l2_requestbuffers rb = Request(memory, 1);
        EXPECT_EQ(Io(fd, VIDIOC_REQBUFS, &rb), EINVAL) << memory;
    }
    v4l2_requestbuffers rb = Request(V4L2_MEMORY_MMAP, 2);
    ASSERT_EQ(Io(fd, VIDIOC_REQBUFS, &rb), 0);
    EXPECT_EQ(rb.capabilities, all);
    v4l2_buffer b = MmapBuffer(0);
    ASSERT_EQ(Io(fd, VIDIOC_QUERYBUF, &b), 0);

    v4l2_create_buffers cb{};
    cb.count = 1;
    cb.memory = V4L2_MEMORY_USERPTR;
    cb.format.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    ASSERT_EQ(Io(fd, VIDIOC_G_FMT, &cb.format), 0);
    EXPECT_EQ(Io(fd, VIDIOC_CREATE_BUFS, &cb), EINVAL) << "the queue's buffers are MMAP";

    // Streaming: no REQBUFS of any memory.
    ASSERT_EQ(Io(fd, VIDIOC_QBUF, &b), 0);
    int type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    ASSERT_EQ(Io(fd, VIDIOC_STREAMON, &type), 0);
    for (uint32_t memory : {V4L2_MEMORY_MMAP, V4L2_MEMORY_USERPTR, V4L2_MEMORY_DMABUF}) {
        rb = Request(memory, 1);
        EXPECT_EQ(Io(fd, VIDIOC_REQBUFS, &rb), EBUSY) << memory;
    }
    ASSERT_EQ(Io(fd, VIDIOC_STREAMOFF, &type), 0);

    // Not streaming: REQBUFS of another memory frees the MMAP buffers and switches.
    rb = Request(V4L2_MEMORY_USERPTR, 3);
    ASSERT_EQ(Io(fd, VIDIOC_REQBUFS, &rb), 0);
    EXPECT_EQ(rb.count, 3u);
    EXPECT_EQ(rb.capabilities, all);
    b = MmapBuffer(2);
    ASSERT_EQ(Io(fd, VIDIOC_QUERYBUF, &b), 0);
    EXPECT_EQ(b.memory, static_cast<uint32_t>(V4L2_MEMORY_USERPTR));
    errno = 0;
    EXPECT_EQ(::mmap(nullptr, kFrame, PROT_READ, MAP_SHARED, fd, 0), MAP_FAILED);
    EXPECT_EQ(errno, EINVAL) << "a USERPTR queue has no offsets";
    v4l2_exportbuffer x{};
    x.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    EXPECT_EQ(Io(fd, VIDIOC_EXPBUF, &x), EINVAL) << "nothing of its own to export";
    cb.memory = V4L2_MEMORY_USERPTR;
    ASSERT_EQ(Io(fd, VIDIOC_CREATE_BUFS, &cb), 0);
    EXPECT_EQ(cb.index, 3u);
    EXPECT_EQ(cb.capabilities, all);
    cb.memory = V4L2_MEMORY_DMABUF;
    EXPECT_EQ(Io(fd, VIDIOC_CREATE_BUFS, &cb), EINVAL);

    // REQBUFS(0), whatever memory it names, frees the queue and gives the stream up.
    rb = Request(V4L2_MEMORY_DMABUF, 0);
    ASSERT_EQ(Io(fd, VIDIOC_REQBUFS, &rb), 0);
    {
        Fd other("/dev/video0");
        v4l2_format f = Fmt(V4L2_PIX_FMT_YUYV, kWidth, kHeight);
        EXPECT_EQ(Io(other, VIDIOC_S_FMT, &f), 0) << "the stream was given up";
    }
    // An empty queue takes buffers of any memory through CREATE_BUFS; DMABUF's have nothing to map either.
    cb.memory = V4L2_MEMORY_DMABUF;
    ASSERT_EQ(Io(fd, VIDIOC_CREATE_BUFS, &cb), 0);
    EXPECT_EQ(cb.index, 0u) << "REQBUFS(0) left no buffers";
    EXPECT_EQ(::mmap(nullptr, kFrame, PROT_READ, MAP_SHARED, fd, 0), MAP_FAILED);
    EXPECT_EQ(Io(fd, VIDIOC_EXPBUF, &x), EINVAL);
    const auto lines = Log("/dev/video0", "REQBUFS");
    ASSERT_GE(lines.size(), 2u);
    EXPECT_EQ(lines[1].args, (std::vector<std::string>{"3", "USERPTR"}));
}

struct FaultCase {
    const char* name;
    Kind kind;
    const char* word;
};

class FakeV4l2MemoryFaults : public FakeV4l2Memory, public ::testing::WithParamInterface<FaultCase> {};

// The camera's faults come the same whatever the memory: a refused STREAMON leaves the buffers queued, a damaged
// frame is flagged ERROR with half of it in the client's memory, a stall gives no frame.
TEST_P(FakeV4l2MemoryFaults, FaultsComeAsWithMmap) {
    const FaultCase& t = GetParam();
    Describe(std::string("card=Bad picture=halves yuyv=320x240@30 ") + t.word);
    Client c(t.kind);
    ASSERT_TRUE(c.ok());
    ASSERT_TRUE(c.Allocate(2));
    for (uint32_t i = 0; i < 2; ++i) ASSERT_EQ(c.Queue(i), 0);
    const std::string word = t.word;
    if (word.rfind("streamon-error", 0) == 0) {
        EXPECT_EQ(c.Stream(true), EIO);
        v4l2_buffer b = c.Arg(0);
        ASSERT_EQ(Io(c.fd(), VIDIOC_QUERYBUF, &b), 0);
        EXPECT_TRUE(b.flags & V4L2_BUF_FLAG_QUEUED);
        return;
    }
    ASSERT_EQ(c.Stream(true), 0);
    v4l2_buffer b{};
    ASSERT_EQ(c.Dequeue(b), 0);
    if (word.rfind("stall-after", 0) == 0) {
        pollfd pf{c.fd(), POLLIN, 0};
        EXPECT_EQ(::poll(&pf, 1, 300), 0) << "a stalled camera gives no frame";
        return;
    }
    EXPECT_FALSE(b.flags & V4L2_BUF_FLAG_ERROR) << "the first frame is whole";
    ASSERT_EQ(c.Dequeue(b), 0);
    EXPECT_TRUE(b.flags & V4L2_BUF_FLAG_ERROR);
    EXPECT_EQ(b.bytesused, kFrame / 2);
    const uint8_t* p = c.buffer(b.index).data;
    EXPECT_NE(p[0], kUntouched) << "the part received is in the client's memory";
}

INSTANTIATE_TEST_SUITE_P(Cases, FakeV4l2MemoryFaults,
                         ::testing::Values(FaultCase{"UserptrStreamonError", Kind::Userptr, "streamon-error=EIO"},
                                           FaultCase{"DmabufStreamonError", Kind::DmabufMemfd, "streamon-error=EIO"},
                                           FaultCase{"UserptrErrorEvery", Kind::Userptr, "error-every=2"},
                                           FaultCase{"DmabufErrorEvery", Kind::DmabufMemfd, "error-every=2"},
                                           FaultCase{"UserptrStall", Kind::Userptr, "stall-after=1"},
                                           FaultCase{"DmabufStall", Kind::DmabufMemfd, "stall-after=1"}),
                         [](const auto& p) { return std::string(p.param.name); });

// Frames are written into USERPTR memory by whichever thread polls, while another dequeues, reads and queues
// again: every frame dequeued is a whole JPEG (start and end markers where its size says), and a buffer held
// while the next frame comes is not written over.
TEST_F(FakeV4l2Memory, FramesWrittenWhileAnotherThreadPollsAreWholeAtDequeue) {
    Client c(Kind::Userptr, V4L2_PIX_FMT_MJPEG);
    ASSERT_TRUE(c.ok());
    ASSERT_TRUE(c.Allocate(3));
    for (uint32_t i = 0; i < 3; ++i) ASSERT_EQ(c.Queue(i), 0);
    ASSERT_EQ(c.Stream(true), 0);
    std::atomic<bool> stop{false};
    std::thread poller([&] {
        while (!stop.load()) {
            pollfd pf{c.fd(), POLLIN, 0};
            ::poll(&pf, 1, 5);
        }
    });
    v4l2_buffer held{};
    std::vector<uint8_t> heldCopy;
    for (int n = 0; n < 12; ++n) {
        v4l2_buffer b{};
        ASSERT_EQ(c.Dequeue(b), 0);
        const uint8_t* p = c.buffer(b.index).data;
        ASSERT_GT(b.bytesused, 4u);
        EXPECT_EQ(p[0], 0xff);
        EXPECT_EQ(p[1], 0xd8);
        EXPECT_EQ(p[b.bytesused - 2], 0xff);
        EXPECT_EQ(p[b.bytesused - 1], 0xd9);
        if (n > 0) {
            EXPECT_EQ(std::memcmp(heldCopy.data(), c.buffer(held.index).data, heldCopy.size()), 0)
                << "written over after its DQBUF";
            ASSERT_EQ(c.Queue(held.index), 0);
        }
        held = b;
        heldCopy.assign(p, p + b.bytesused);
    }
    stop = true;
    poller.join();
}

}  // namespace
