// The user-space V4L2 driver's buffers: allocation, queueing, frames captured at the interval, and their mmap.
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "device_state.h"
#include "real.h"

namespace fakev4l2 {

namespace {

timeval ToTimeval(Clock::time_point t) {
    const auto us = std::chrono::duration_cast<std::chrono::microseconds>(t.time_since_epoch()).count();
    return {static_cast<time_t>(us / 1000000), static_cast<suseconds_t>(us % 1000000)};
}

Clock::duration IntervalDuration(const Interval& iv) {
    return std::chrono::duration_cast<Clock::duration>(
        std::chrono::nanoseconds(static_cast<int64_t>(iv.num) * 1000000000LL / std::max<uint32_t>(iv.den, 1)));
}

// The memory types of uvcvideo's video queue.
bool QueueMemory(uint32_t memory) {
    return memory == V4L2_MEMORY_MMAP || memory == V4L2_MEMORY_USERPTR || memory == V4L2_MEMORY_DMABUF;
}

constexpr uint32_t kBufferCaps = V4L2_BUF_CAP_SUPPORTS_MMAP | V4L2_BUF_CAP_SUPPORTS_USERPTR |
                                 V4L2_BUF_CAP_SUPPORTS_DMABUF | V4L2_BUF_CAP_SUPPORTS_ORPHANED_BUFS;

int AddBuffersOf(std::vector<Buffer>& buffers, uint32_t memory, uint32_t count, size_t length) {
    if (memory == V4L2_MEMORY_MMAP) return AddBuffers(buffers, count, length);
    AddImportBuffers(buffers, count, memory, length);
    return 0;
}

}  // namespace

// Captures the frames whose time has come into queued buffers (a frame with no buffer queued is dropped, as
// a camera's is). Runs in the caller's thread, under the driver's lock: the copy is the driver's DMA, and a
// buffer cannot be dequeued or taken back (STREAMOFF, REQBUFS, close) while a frame is written into it.
void Advance(State& s, const std::shared_ptr<Instance>& inst, Clock::time_point now) {
    Instance& in = *inst;
    if (!in.streaming || in.gone) return;
    const Clock::duration period = IntervalDuration(in.interval);
    const Device& d = in.described;
    if (in.Stalled()) return;
    while (now >= in.nextFrame && in.streaming) {
        if (in.queued.empty()) {
            // Nothing to fill: skip every frame time already past at once.
            const auto missed = (now - in.nextFrame) / period + 1;
            in.frames += static_cast<uint64_t>(missed);
            in.nextFrame += missed * period;
            break;
        }
        const uint32_t index = in.queued.front();
        in.queued.pop_front();
        Buffer& b = in.buffers[index];
        if (!in.picture)
            in.picture =
                std::make_unique<Picture>(in.described, in.pixel, in.width, in.height,
                                          in.controls.Get(V4L2_CID_BRIGHTNESS), in.controls.Get(V4L2_CID_CONTRAST));
        const size_t used = in.picture->Fill(b.data, b.length, in.frames);
        ++in.delivered;
        // A frame with a transfer error (packets lost): UVC hands the buffer over flagged ERROR, with what it
        // received of the frame (here the first half).
        b.error = d.errorEvery > 0 && in.delivered % static_cast<uint64_t>(d.errorEvery) == 0;
        b.bytesused = static_cast<uint32_t>(b.error ? used / 2 : used);
        b.sequence = static_cast<uint32_t>(in.frames);
        b.timestamp = ToTimeval(in.nextFrame);
        b.state = Buffer::State::Done;
        in.done.push_back(index);
        CaptureMeta(in, b.sequence, b.timestamp, in.nextFrame);
        ++in.frames;
        in.nextFrame += period;
        if (d.unplugAfter >= 0 && in.delivered >= static_cast<uint64_t>(d.unplugAfter)) {
            Unplug(s, inst);
            return;
        }
        if (in.Stalled()) return;
    }
}

void FreeBuffers(std::vector<Buffer>& buffers) {
    for (Buffer& b : buffers) {
        if (b.memory != V4L2_MEMORY_MMAP) {
            ReleaseImport(b);
            continue;
        }
        if (b.data) munmap(b.data, b.length);
        if (b.memfd >= 0) real::close(b.memfd);
    }
    buffers.clear();
}

void FreeBuffers(Instance& in) {
    for (Buffer& b : in.buffers) ReturnToUser(b);
    FreeBuffers(in.buffers);
    in.queued.clear();
    in.done.clear();
    in.memory = 0;
}

void ReturnToUser(Buffer& b) {
    b.state = Buffer::State::User;
    if (b.memory != V4L2_MEMORY_MMAP) ReleaseImport(b);
}

// As vb2's queue cancel: every buffer, queued or done, goes back to the client.
void StopStreaming(Instance& in) {
    in.streaming = false;
    in.queued.clear();
    in.done.clear();
    for (Buffer& b : in.buffers) ReturnToUser(b);
}

int AddBuffers(std::vector<Buffer>& buffers, uint32_t count, size_t length) {
    const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    length = (length + page - 1) / page * page;
    for (uint32_t i = 0; i < count && buffers.size() < kMaxBuffers; ++i) {
        Buffer b;
        b.memfd = memfd_create("fake-v4l2-buffer", MFD_CLOEXEC);
        if (b.memfd < 0) return ENOMEM;
        if (ftruncate(b.memfd, static_cast<off_t>(length)) != 0) {
            real::close(b.memfd);
            return ENOMEM;
        }
        void* p = real::mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_SHARED, b.memfd, 0);
        if (p == MAP_FAILED) {
            real::close(b.memfd);
            return ENOMEM;
        }
        b.data = static_cast<uint8_t*>(p);
        b.length = length;
        buffers.push_back(b);
    }
    return 0;
}

void FillBuffer(const std::vector<Buffer>& buffers, uint32_t index, v4l2_buffer& vb) {
    const Buffer& b = buffers[index];
    const uint32_t type = vb.type;
    std::memset(&vb, 0, sizeof vb);
    vb.index = index;
    vb.type = type;
    vb.memory = b.memory;
    if (b.memory == V4L2_MEMORY_USERPTR)
        vb.m.userptr = b.userptr;
    else if (b.memory == V4L2_MEMORY_DMABUF)
        vb.m.fd = b.fd;
    else
        vb.m.offset = index << kBufferShift;
    vb.length = static_cast<uint32_t>(b.length);
    vb.field = V4L2_FIELD_NONE;
    vb.flags = V4L2_BUF_FLAG_TIMESTAMP_MONOTONIC | V4L2_BUF_FLAG_TSTAMP_SRC_SOE;
    if (b.mapped) vb.flags |= V4L2_BUF_FLAG_MAPPED;
    if (b.state == Buffer::State::Queued) vb.flags |= V4L2_BUF_FLAG_QUEUED;
    if (b.state == Buffer::State::Done) vb.flags |= V4L2_BUF_FLAG_DONE;
    if (b.error && b.state == Buffer::State::Done) vb.flags |= V4L2_BUF_FLAG_ERROR;
    vb.bytesused = b.bytesused;
    vb.sequence = b.sequence;
    vb.timestamp = b.timestamp;
}

int BufferIoctl(IoctlCall& call, unsigned long request, void* arg) {
    State& s = call.s;
    OpenFile& file = call.file;
    Instance& in = call.in;
    const std::shared_ptr<Instance>& inst = call.inst;
    std::unique_lock<std::mutex>& lock = call.lock;
    const Device& d = in.described;
    switch (request) {
        case VIDIOC_REQBUFS: {
            auto& r = *static_cast<v4l2_requestbuffers*>(arg);
            if (r.type != V4L2_BUF_TYPE_VIDEO_CAPTURE || !QueueMemory(r.memory)) return EINVAL;
            if (!Acquire(s, in, file)) {
                Log(s, d.node, "REQBUFS EBUSY");
                return EBUSY;
            }
            if (in.streaming) return EBUSY;
            std::memset(r.reserved, 0, sizeof r.reserved);
            r.capabilities = kBufferCaps;
            r.flags = 0;
            // As vb2: the buffers there are go, of whatever memory (mapped MMAP ones live on, orphaned), and the
            // queue takes the memory asked for.
            FreeBuffers(in);
            in.picture.reset();
            if (r.count == 0) {
                Release(in);  // the privileges go with the buffers
                Log(s, d.node, "REQBUFS 0");
                return 0;
            }
            if (int e = AddBuffersOf(in.buffers, r.memory, std::min(r.count, kMaxBuffers),
                                     SizeImage(in.pixel, in.width, in.height))) {
                FreeBuffers(in);
                return e;
            }
            in.memory = r.memory;
            r.count = static_cast<uint32_t>(in.buffers.size());
            if (r.memory == V4L2_MEMORY_MMAP)
                Log(s, d.node, "REQBUFS %u", r.count);
            else
                Log(s, d.node, "REQBUFS %u %s", r.count, r.memory == V4L2_MEMORY_USERPTR ? "USERPTR" : "DMABUF");
            return 0;
        }
        case VIDIOC_CREATE_BUFS: {
            auto& c = *static_cast<v4l2_create_buffers*>(arg);
            if (!QueueMemory(c.memory) || c.format.type != V4L2_BUF_TYPE_VIDEO_CAPTURE) return EINVAL;
            if (!Acquire(s, in, file)) return EBUSY;
            std::memset(c.reserved, 0, sizeof c.reserved);
            c.flags = 0;
            c.capabilities = kBufferCaps;
            c.index = static_cast<uint32_t>(in.buffers.size());
            const size_t need = SizeImage(in.pixel, in.width, in.height);
            if (c.count == 0) return 0;
            // vb2: buffers added to a queue that has some are of its memory type.
            if (!in.buffers.empty() && c.memory != in.memory) return EINVAL;
            // UVC's queue_setup: a buffer smaller than the current format's frame is refused.
            if (c.format.fmt.pix.sizeimage < need) return EINVAL;
            const size_t size = c.format.fmt.pix.sizeimage;
            const size_t before = in.buffers.size();
            if (int e = AddBuffersOf(in.buffers, c.memory, c.count, size)) return e;
            in.memory = c.memory;
            c.count = static_cast<uint32_t>(in.buffers.size() - before);
            Log(s, d.node, "CREATE_BUFS %u", c.count);
            return 0;
        }
        case VIDIOC_QUERYBUF:
        case VIDIOC_QBUF: {
            auto& b = *static_cast<v4l2_buffer*>(arg);
            if (!HasPrivileges(in, file)) return EBUSY;
            if (b.type != V4L2_BUF_TYPE_VIDEO_CAPTURE || b.index >= in.buffers.size()) return EINVAL;
            if (request == VIDIOC_QBUF) {
                if (b.memory != in.memory) return EINVAL;
                Buffer& buf = in.buffers[b.index];
                if (buf.state != Buffer::State::User) return EINVAL;
                if (buf.memory == V4L2_MEMORY_USERPTR) {
                    if (int e = PrepareUserptr(buf, b.m.userptr, b.length)) return e;
                } else if (buf.memory == V4L2_MEMORY_DMABUF) {
                    if (int e = PrepareDmabuf(s, buf, b.m.fd, b.length)) return e;
                }
                buf.state = Buffer::State::Queued;
                buf.bytesused = 0;
                buf.error = false;
                in.queued.push_back(b.index);
                s.cv.notify_all();
            }
            FillBuffer(in.buffers, b.index, b);
            return 0;
        }
        case VIDIOC_EXPBUF: {
            // vb2's export of an mmap buffer as a DMA-buf: here an fd of the buffer's memfd, which the importer
            // (PipeWire, passing it to its clients) maps as it would the DMA-buf.
            auto& x = *static_cast<v4l2_exportbuffer*>(arg);
            if (!HasPrivileges(in, file)) return EBUSY;
            // Only a queue of MMAP buffers has memory of its own to export.
            if (x.type != V4L2_BUF_TYPE_VIDEO_CAPTURE || in.memory != V4L2_MEMORY_MMAP ||
                x.index >= in.buffers.size() || x.plane != 0 || (x.flags & ~(O_ACCMODE | O_CLOEXEC)))
                return EINVAL;
            const int fd = fcntl(in.buffers[x.index].memfd, (x.flags & O_CLOEXEC) ? F_DUPFD_CLOEXEC : F_DUPFD, 0);
            if (fd < 0) return errno;
            std::memset(x.reserved, 0, sizeof x.reserved);
            x.fd = fd;
            return 0;
        }
        case VIDIOC_DQBUF: {
            auto& b = *static_cast<v4l2_buffer*>(arg);
            if (!HasPrivileges(in, file)) return EBUSY;
            if (b.type != V4L2_BUF_TYPE_VIDEO_CAPTURE) return EINVAL;  // vb2 fills the memory type in
            const int fl = fcntl(file.eventfd, F_GETFL);
            const bool nonblocking = fl >= 0 && (fl & O_NONBLOCK);
            while (true) {
                Advance(s, inst, Clock::now());
                if (in.gone) return ENODEV;
                if (!in.streaming) return EINVAL;
                if (!in.done.empty()) break;
                if (nonblocking) return EAGAIN;
                if (in.queued.empty() || in.Stalled()) {
                    s.cv.wait_for(lock, kPollSlice);  // waits for a QBUF from another thread, or the unplug
                } else {
                    s.cv.wait_until(lock, std::min(in.nextFrame, Clock::now() + kPollSlice));
                }
            }
            const uint32_t index = in.done.front();
            in.done.pop_front();
            FillBuffer(in.buffers, index, b);
            b.flags &= ~V4L2_BUF_FLAG_DONE;  // as vb2_dqbuf: the answer is of a dequeued buffer (ERROR stays)
            ReturnToUser(in.buffers[index]);
            return 0;
        }
        case VIDIOC_STREAMON: {
            const int type = *static_cast<int*>(arg);
            if (type != V4L2_BUF_TYPE_VIDEO_CAPTURE) return EINVAL;
            if (!HasPrivileges(in, file)) return EBUSY;
            if (in.buffers.empty()) return EINVAL;
            if (in.streaming) return 0;
            if (d.streamonError) {
                // The camera refused to start (no USB bandwidth, a transfer failing): the buffers stay queued.
                Log(s, d.node, "STREAMON %s", strerrorname_np(d.streamonError));
                return d.streamonError;
            }
            in.streaming = true;
            in.frames = 0;
            const auto period = IntervalDuration(in.interval);
            in.nextFrame =
                Clock::now() + std::max<Clock::duration>(period, std::chrono::milliseconds(d.firstFrameDelayMs));
            Log(s, d.node, "STREAMON %s %ux%u %u/%u", std::string(PixelName(in.pixel)).c_str(), in.width, in.height,
                in.interval.num, in.interval.den);
            s.cv.notify_all();
            return 0;
        }
        case VIDIOC_STREAMOFF: {
            const int type = *static_cast<int*>(arg);
            if (type != V4L2_BUF_TYPE_VIDEO_CAPTURE) return EINVAL;
            if (!HasPrivileges(in, file)) return EBUSY;
            if (in.streaming) Log(s, d.node, "STREAMOFF");
            StopStreaming(in);
            s.cv.notify_all();
            return 0;
        }
        default:
            return kNotMine;
    }
}

void* Mmap(void* addr, size_t length, int prot, int flags, int fd, off_t offset) {
    State& s = S();
    std::lock_guard lock(s.mu);
    auto file = FileOf(s, fd);
    if (!file) {
        errno = EBADF;
        return MAP_FAILED;
    }
    Instance& in = *file->inst;
    if (in.gone) {
        errno = ENODEV;
        return MAP_FAILED;
    }
    std::vector<Buffer>& buffers = file->meta ? in.meta.buffers : in.buffers;
    if (!file->meta && in.memory != V4L2_MEMORY_MMAP) {
        errno = EINVAL;  // vb2: the queue is not set up for mmap (USERPTR or DMABUF buffers have no offsets)
        return MAP_FAILED;
    }
    const uint64_t index = static_cast<uint64_t>(offset) >> kBufferShift;
    if ((static_cast<uint64_t>(offset) & ((uint64_t{1} << kBufferShift) - 1)) != 0 || index >= buffers.size() ||
        !(flags & MAP_SHARED) || !(prot & PROT_READ) || length == 0 || length > buffers[index].length) {
        errno = EINVAL;
        return MAP_FAILED;
    }
    Buffer& b = buffers[index];
    void* p = real::mmap(addr, length, prot, flags, b.memfd, 0);
    if (p != MAP_FAILED) b.mapped = true;
    return p;
}

}  // namespace fakev4l2
