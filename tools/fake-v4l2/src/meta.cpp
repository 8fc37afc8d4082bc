// The user-space V4L2 driver's metadata node: a UVC camera's second node, giving each frame's payload header
// (format UVCH) in buffers of its own queue, as uvcvideo's metadata node does.
#include <fcntl.h>
#include <linux/usb/video.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "device_state.h"

namespace fakev4l2 {

namespace {

// Also the size of each buffer REQBUFS makes, and the least size CREATE_BUFS makes.
constexpr uint32_t kMetaBufferSize = 10240;  // UVC_METADATA_BUF_SIZE: what S/G_FMT give as buffersize

// Overwrites whatever format the client proposed, leaving only f.type as given: G_FMT, S_FMT and
// TRY_FMT all give this one answer.
void FillMetaFormat(v4l2_format& f) {
    std::memset(&f.fmt, 0, sizeof f.fmt);
    f.fmt.meta.dataformat = V4L2_META_FMT_UVC;
    f.fmt.meta.buffersize = kMetaBufferSize;
}

}  // namespace

// Ends streaming but keeps the buffers and the owner, so the same file can queue and start again.
// Metadata captured but not yet dequeued is dropped.
void StopMeta(Instance& in) {
    in.meta.streaming = false;
    in.meta.queued.clear();
    in.meta.done.clear();
    // The states go back together with the queues: QBUF takes only a User buffer, so one left
    // Queued or Done in neither queue could never be used again.
    for (Buffer& b : in.meta.buffers) b.state = Buffer::State::User;
}

// Gives the queue up for file `f`. A file that does not own it changes nothing, so a second opener
// can go away without stopping the owner's stream.
void ReleaseMeta(Instance& in, const OpenFile& f) {
    if (in.meta.owner != &f) return;
    StopMeta(in);
    FreeBuffers(in.meta.buffers);
    in.meta.owner = nullptr;
}

// Fills the oldest queued buffer for one frame and moves it to the done queue, where DQBUF and
// poll find it. When the node is not streaming or has no buffer queued, the frame's metadata is
// lost, and the reader sees a gap in the sequence numbers.
void CaptureMeta(Instance& in, uint32_t sequence, timeval timestamp, Clock::time_point frameTime) {
    MetaQueue& q = in.meta;
    if (!q.streaming || q.queued.empty()) return;
    const uint32_t index = q.queued.front();
    q.queued.pop_front();
    Buffer& b = q.buffers[index];
    // One payload header per frame: the host's time of its first packet, the USB frame number, and the
    // camera's header (length, flags, PTS, SCR), as struct uvc_meta_buf lays them out.
    const uint64_t ns = static_cast<uint64_t>(
        std::chrono::duration_cast<std::chrono::nanoseconds>(frameTime.time_since_epoch()).count());
    // USB frame numbers have 11 bits, so the value wraps at 2048: sequence 2049 gives 1.
    const uint16_t sof = static_cast<uint16_t>(sequence & 0x7ff);
    // 12 bytes are the length and flag bytes, 4 of PTS and 6 of SCR; those last ten are zero here.
    // The FID bit follows the sequence's lowest bit, so it flips from one frame to the next.
    const uint8_t header[12] = {12, static_cast<uint8_t>(UVC_STREAM_EOH | UVC_STREAM_PTS | UVC_STREAM_SCR |
                                                         (sequence & 1 ? UVC_STREAM_FID : 0))};
    size_t used = 0;
    // The block takes 8 + 2 + 12 = 22 bytes, at offsets 0, 8 and 10 with no padding, hence the
    // separate copies. A shorter buffer is still completed, with 0 bytes used.
    if (b.length >= sizeof ns + sizeof sof + sizeof header) {
        std::memcpy(b.data, &ns, sizeof ns);
        std::memcpy(b.data + sizeof ns, &sof, sizeof sof);
        std::memcpy(b.data + sizeof ns + sizeof sof, header, sizeof header);
        used = sizeof ns + sizeof sof + sizeof header;
    }
    b.bytesused = static_cast<uint32_t>(used);
    b.sequence = sequence;
    b.timestamp = timestamp;
    b.error = false;
    b.state = Buffer::State::Done;
    q.done.push_back(index);
}

// The metadata node answers QUERYCAP, its one format, and vb2's buffer ioctls on its own queue; the video
// node's other ioctls are not its own (ENOTTY), and the video capture type is not its type (EINVAL).
int MetaIoctl(IoctlCall& call, unsigned long request, void* arg) {
    // Returns 0 or a positive errno value. The caller must hold call.lock on entry, since DQBUF
    // waits with it.
    State& s = call.s;
    OpenFile& file = call.file;
    Instance& in = call.in;
    MetaQueue& q = in.meta;
    auto owned = [&] { return !q.owner || q.owner == &file; };  // vb2's queue ownership: EBUSY for the others
    switch (request) {
        case VIDIOC_ENUM_FMT: {
            auto& f = *static_cast<v4l2_fmtdesc*>(arg);
            // There is one format, so index 1 already gives EINVAL, which ends a client's
            // enumeration loop.
            if (f.type != V4L2_BUF_TYPE_META_CAPTURE || f.index != 0) return EINVAL;
            // Kept aside because the memset clears the whole struct; the index it also clears was
            // 0 anyway.
            const uint32_t type = f.type;
            std::memset(&f, 0, sizeof f);
            f.type = type;
            f.pixelformat = V4L2_META_FMT_UVC;
            std::strncpy(reinterpret_cast<char*>(f.description), "UVC Payload Header Metadata",
                         sizeof f.description - 1);
            return 0;
        }
        case VIDIOC_G_FMT:
        case VIDIOC_S_FMT:
        case VIDIOC_TRY_FMT: {
            auto& f = *static_cast<v4l2_format*>(arg);
            if (f.type != V4L2_BUF_TYPE_META_CAPTURE) return EINVAL;
            // The format is fixed while buffers exist or the node streams; asking (G_FMT) or
            // trying (TRY_FMT) stays allowed.
            if (request == VIDIOC_S_FMT && (q.streaming || !q.buffers.empty())) return EBUSY;
            FillMetaFormat(f);
            return 0;
        }
        case VIDIOC_REQBUFS: {
            auto& r = *static_cast<v4l2_requestbuffers*>(arg);
            if (r.type != V4L2_BUF_TYPE_META_CAPTURE || r.memory != V4L2_MEMORY_MMAP) return EINVAL;
            if (!owned()) return EBUSY;
            if (q.streaming) return EBUSY;
            std::memset(r.reserved, 0, sizeof r.reserved);
            r.capabilities = V4L2_BUF_CAP_SUPPORTS_MMAP | V4L2_BUF_CAP_SUPPORTS_ORPHANED_BUFS;
            r.flags = 0;
            // The queues hold indexes into the buffers, so they are emptied along with them.
            FreeBuffers(q.buffers);
            q.queued.clear();
            q.done.clear();
            // A count of 0 frees the buffers and gives up the queue, so another file may then
            // claim it.
            if (r.count == 0) {
                q.owner = nullptr;
                return 0;
            }
            if (int e = AddBuffers(q.buffers, std::min(r.count, kMaxBuffers), kMetaBufferSize)) {
                FreeBuffers(q.buffers);
                return e;
            }
            q.owner = &file;
            // The client must use this count, which can be lower than the one it asked for.
            r.count = static_cast<uint32_t>(q.buffers.size());
            return 0;
        }
        case VIDIOC_CREATE_BUFS: {
            auto& c = *static_cast<v4l2_create_buffers*>(arg);
            if (c.memory != V4L2_MEMORY_MMAP || c.format.type != V4L2_BUF_TYPE_META_CAPTURE) return EINVAL;
            if (!owned()) return EBUSY;
            std::memset(c.reserved, 0, sizeof c.reserved);
            c.capabilities = V4L2_BUF_CAP_SUPPORTS_MMAP | V4L2_BUF_CAP_SUPPORTS_ORPHANED_BUFS;
            c.flags = 0;
            // New buffers go after the present ones, so the first new index is the old size: with
            // 4 buffers and 2 more made, index is 4 and count 2.
            c.index = static_cast<uint32_t>(q.buffers.size());
            // A count of 0 only asks for the index and the capabilities; it makes nothing and
            // takes no ownership.
            if (c.count == 0) return 0;
            const size_t before = q.buffers.size();
            // A larger size is honoured and a smaller one raised: 20000 stays 20000, 4096 becomes
            // 10240.
            if (int e = AddBuffers(q.buffers, c.count, std::max(c.format.fmt.meta.buffersize, kMetaBufferSize)))
                return e;
            q.owner = &file;
            c.count = static_cast<uint32_t>(q.buffers.size() - before);
            return 0;
        }
        case VIDIOC_QUERYBUF:
        case VIDIOC_QBUF: {
            auto& b = *static_cast<v4l2_buffer*>(arg);
            // The index is checked here for both requests, before it is used below. QUERYBUF is
            // open to a file that does not own the queue.
            if (b.type != V4L2_BUF_TYPE_META_CAPTURE || b.index >= q.buffers.size()) return EINVAL;
            if (request == VIDIOC_QBUF) {
                if (!owned()) return EBUSY;
                if (b.memory != V4L2_MEMORY_MMAP) return EINVAL;
                Buffer& buf = q.buffers[b.index];
                // Refuses a buffer already queued, or done and not yet dequeued, so an index
                // stands in the queues at most once.
                if (buf.state != Buffer::State::User) return EINVAL;
                buf.state = Buffer::State::Queued;
                buf.bytesused = 0;
                q.queued.push_back(b.index);
                s.cv.notify_all();
            }
            // For QBUF this comes after the state change, so the client gets the buffer as queued.
            FillBuffer(q.buffers, b.index, b);
            return 0;
        }
        case VIDIOC_DQBUF: {
            auto& b = *static_cast<v4l2_buffer*>(arg);
            if (!owned()) return EBUSY;
            if (b.type != V4L2_BUF_TYPE_META_CAPTURE || b.memory != V4L2_MEMORY_MMAP) return EINVAL;
            // O_NONBLOCK is read from the file's descriptor at each DQBUF, so a later fcntl by the
            // client counts; if it cannot be read, the call blocks.
            const int fl = fcntl(file.eventfd, F_GETFL);
            const bool nonblocking = fl >= 0 && (fl & O_NONBLOCK);
            while (true) {
                // Advance runs before the checks, so that they see the device as it is now. They
                // are repeated after each wait, because the lock was released meanwhile: an unplug
                // ends the call with ENODEV, a STREAMOFF with EINVAL.
                Advance(s, call.inst, Clock::now());
                if (in.gone) return ENODEV;
                if (!q.streaming) return EINVAL;
                if (!q.done.empty()) break;
                if (nonblocking) return EAGAIN;
                // Frames are captured by whoever looks: wake at the next frame time, or look again soon.
                const auto slice = Clock::now() + kPollSlice;
                // The next frame time counts only while the video stream runs and is not stalled;
                // otherwise the wait is one slice.
                s.cv.wait_until(call.lock, in.streaming && !in.Stalled() ? std::min(in.nextFrame, slice) : slice);
            }
            const uint32_t index = q.done.front();
            q.done.pop_front();
            FillBuffer(q.buffers, index, b);
            b.flags &= ~V4L2_BUF_FLAG_DONE;  // as vb2_dqbuf
            // Only now may QBUF take the buffer again.
            q.buffers[index].state = Buffer::State::User;
            return 0;
        }
        case VIDIOC_STREAMON:
        case VIDIOC_STREAMOFF: {
            if (*static_cast<int*>(arg) != V4L2_BUF_TYPE_META_CAPTURE) return EINVAL;
            if (!owned()) return EBUSY;
            // Accepted when not streaming too. The notification wakes a blocked DQBUF, which then
            // returns EINVAL.
            if (request == VIDIOC_STREAMOFF) {
                StopMeta(in);
                s.cv.notify_all();
                return 0;
            }
            // Buffers must exist but none need be queued yet, and a second STREAMON succeeds
            // without effect.
            if (q.buffers.empty()) return EINVAL;
            q.streaming = true;
            return 0;
        }
        default:
            return ENOTTY;
    }
}

}  // namespace fakev4l2
