// V4L2 devices through a narrow open/ioctl seam, so that a fake driver can stand in for the kernel: camera controls,
// and whether another program holds the stream.
#pragma once

#include <memory>
#include <string>

#include "platform/dshow/capture_filter.h"

namespace dshow_internal {

// The only way our code reaches a V4L2 device node.
class V4l2Io {
public:
    virtual ~V4l2Io() = default;
    virtual int open(const char* path, int flags) = 0;
    virtual int close(int fd) = 0;
    // Returns -1 and sets errno on failure, as the system call does.
    virtual int ioctl(int fd, unsigned long request, void* arg) = 0;
};

// The kernel's device nodes.
V4l2Io& SystemV4l2Io();

// Controls of the V4L2 device at `path`: every integer, boolean, menu, integer-menu and button
// control, with its flags. Opens the node for each call (V4L2 allows control access beside a
// streaming opener). `io` must outlive the backend.
std::unique_ptr<ControlBackend> MakeV4l2Controls(V4l2Io& io, std::string path);

// Whether another open file of the node owns its stream (a program streaming from the camera, or one that set
// its format): a request for no buffers is then refused with EBUSY. Anyone else may make that request: it
// frees nothing and leaves the node to no one, which is what makes it a safe question. False when the node
// does not open or the driver answers otherwise; the stream's own start then says what is wrong.
bool V4l2StreamInUse(V4l2Io& io, const std::string& path);

}  // namespace dshow_internal
