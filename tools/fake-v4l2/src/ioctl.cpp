// The user-space V4L2 driver's ioctl entry: the dispatcher, QUERYCAP, the busy rule (UVC's privileges), the trace.
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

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
        const std::string path = s.lockDir + "/video" + std::to_string(in.described.minor) + ".lock";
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

int DoIoctl(IoctlCall& call, unsigned long request, void* arg) {
    Instance& in = call.in;
    if (in.gone) return ENODEV;  // the node is unregistered: every ioctl fails
    if (!arg) return EFAULT;
    const Device& d = in.described;
    switch (request) {
        case VIDIOC_QUERYCAP: {
            auto& c = *static_cast<v4l2_capability*>(arg);
            std::memset(&c, 0, sizeof c);
            std::strncpy(reinterpret_cast<char*>(c.driver), d.driver.c_str(), sizeof c.driver - 1);
            std::strncpy(reinterpret_cast<char*>(c.card), d.card.c_str(), sizeof c.card - 1);
            std::strncpy(reinterpret_cast<char*>(c.bus_info), d.busInfo.c_str(), sizeof c.bus_info - 1);
            c.version = (6u << 16) | (1u << 8);
            c.device_caps = V4L2_CAP_VIDEO_CAPTURE | V4L2_CAP_STREAMING | V4L2_CAP_EXT_PIX_FORMAT;
            c.capabilities = c.device_caps | V4L2_CAP_DEVICE_CAPS;
            return 0;
        }
        default:
            break;
    }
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
