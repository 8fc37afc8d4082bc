// The user-space V4L2 driver's ioctl entry: the dispatcher, QUERYCAP, the busy rule (UVC's privileges), the trace.
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "device_state.h"
#include "real.h"

namespace fakev4l2 {

bool HasPrivileges(const Instance& in, const OpenFile& f) {
    return in.owner == &f;
}

// Takes the stream for `f` unless another file holds it: in this process (the instance's owner), in another
// process (the node's lock file in the lock folder, when one is set), or, for a device described `busy`,
// always someone else.
bool Acquire(const State& s, Instance& in, OpenFile& f) {
    if (in.owner == &f) return true;
    if (in.owner || in.described.busy) return false;
    if (!s.lockDir.empty()) {
        // Named by the camera's place in the description: its node number may differ between processes.
        const std::string path = s.lockDir + "/camera" + std::to_string(in.described.index + 1) + ".lock";
        const int fd = real::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
        if (fd < 0) return false;
        if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
            real::close(fd);
            return false;
        }
        f.lockFd = fd;
    }
    in.owner = &f;
    return true;
}

void Release(Instance& in) {
    if (!in.owner) return;
    if (in.owner->lockFd >= 0) real::close(in.owner->lockFd);  // closing drops the lock
    in.owner->lockFd = -1;
    in.owner = nullptr;
}

namespace {

// The ioctls the kernel checks a file's priority for (v4l2-ioctl.c's INFO_FL_PRIO): a file below the highest
// priority an open file of the device holds gets EBUSY.
bool PriorityChecked(unsigned long request) {
    switch (request) {
        case VIDIOC_S_FMT:
        case VIDIOC_S_PARM:
        case VIDIOC_S_INPUT:
        case VIDIOC_S_CTRL:
        case VIDIOC_S_EXT_CTRLS:
        case VIDIOC_REQBUFS:
        case VIDIOC_CREATE_BUFS:
        case VIDIOC_STREAMON:
        case VIDIOC_STREAMOFF:
        case VIDIOC_S_PRIORITY:
        case VIDIOC_S_SELECTION:
        case VIDIOC_S_CROP:
        case VIDIOC_S_STD:
            return true;
        default:
            return false;
    }
}

// The highest priority an open file of the instance holds (both nodes share the device's priority state).
uint32_t MaxPriority(const State& s, const Instance& in) {
    uint32_t max = V4L2_PRIORITY_UNSET;
    for (const auto& [fd, file] : s.files)
        if (file->inst.get() == &in) max = std::max(max, file->priority);
    return max;
}

int DoIoctl(IoctlCall& call, unsigned long request, void* arg) {
    Instance& in = call.in;
    OpenFile& file = call.file;
    if (in.gone) return ENODEV;  // the node is unregistered: every ioctl fails
    // The core knows an ioctl before it copies its argument: an unknown one is ENOTTY whatever it points at.
    if (!IoctlName(request)) return ENOTTY;
    if (!arg && _IOC_SIZE(request) > 0) return EFAULT;
    if (PriorityChecked(request) && file.priority < MaxPriority(call.s, in)) return EBUSY;
    const Device& d = in.described;
    switch (request) {
        case VIDIOC_QUERYCAP: {
            auto& c = *static_cast<v4l2_capability*>(arg);
            std::memset(&c, 0, sizeof c);
            std::strncpy(reinterpret_cast<char*>(c.driver), d.driver.c_str(), sizeof c.driver - 1);
            std::strncpy(reinterpret_cast<char*>(c.card), d.card.c_str(), sizeof c.card - 1);
            std::strncpy(reinterpret_cast<char*>(c.bus_info), d.busInfo.c_str(), sizeof c.bus_info - 1);
            c.version = (6u << 16) | (1u << 8);
            // Each node says what it does; the capabilities are the whole device's (both nodes, as uvcvideo).
            c.device_caps = (file.meta ? V4L2_CAP_META_CAPTURE : V4L2_CAP_VIDEO_CAPTURE) | V4L2_CAP_STREAMING |
                            V4L2_CAP_EXT_PIX_FORMAT;
            c.capabilities = V4L2_CAP_VIDEO_CAPTURE | V4L2_CAP_STREAMING | V4L2_CAP_EXT_PIX_FORMAT |
                             V4L2_CAP_DEVICE_CAPS | (in.metaNode.empty() ? 0 : V4L2_CAP_META_CAPTURE);
            return 0;
        }
        case VIDIOC_G_PRIORITY:
            *static_cast<uint32_t*>(arg) = MaxPriority(call.s, in);
            return 0;
        case VIDIOC_S_PRIORITY: {
            const uint32_t p = *static_cast<uint32_t*>(arg);
            if (p < V4L2_PRIORITY_BACKGROUND || p > V4L2_PRIORITY_RECORD) return EINVAL;
            file.priority = p;
            return 0;
        }
        case VIDIOC_LOG_STATUS:
            return 0;  // the state goes to the kernel's log, of which this device has none
        default:
            break;
    }
    if (file.meta) return MetaIoctl(call, request, arg);
    for (auto group : {FormatIoctl, BufferIoctl, ControlIoctl})
        if (int e = group(call, request, arg); e != kNotMine) return e;
    return ENOTTY;
}

}  // namespace

int Ioctl(int fd, unsigned long request, void* arg) {
    State& s = S();
    std::unique_lock lock(s.mu);
    auto file = FileOf(s, fd);
    if (!file) {
        errno = EBADF;
        return -1;
    }
    const std::shared_ptr<Instance> inst = file->inst;  // held for the call: a blocking DQBUF lets the lock go
    IoctlCall call{s, lock, *file, inst, *inst};
    const int e = DoIoctl(call, request, arg);
    if (s.trace) {
        const char* name = IoctlName(request);
        char unknown[32];
        if (!name) {
            std::snprintf(unknown, sizeof unknown, "0x%08lx", request);
            name = unknown;
        }
        // What the request was about, where one number says it.
        char detail[48] = "";
        if (arg && (request == VIDIOC_G_CTRL || request == VIDIOC_S_CTRL))
            std::snprintf(detail, sizeof detail, " id=0x%08x", static_cast<v4l2_control*>(arg)->id);
        else if (arg && request == VIDIOC_SUBSCRIBE_EVENT)
            std::snprintf(detail, sizeof detail, " type=%u", static_cast<v4l2_event_subscription*>(arg)->type);
        else if (arg && (request == VIDIOC_REQBUFS))
            std::snprintf(detail, sizeof detail, " memory=%u count=%u", static_cast<v4l2_requestbuffers*>(arg)->memory,
                          static_cast<v4l2_requestbuffers*>(arg)->count);
        else if (arg && (request == VIDIOC_G_SELECTION || request == VIDIOC_S_SELECTION))
            std::snprintf(detail, sizeof detail, " target=%u", static_cast<v4l2_selection*>(arg)->target);
        Log(s, file->inst->described.node, "ioctl %s%s -> %s", name, detail, e ? std::strerror(e) : "0");
    }
    if (e) {
        errno = e;
        return -1;
    }
    return 0;
}

}  // namespace fakev4l2
