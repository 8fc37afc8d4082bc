// V4L2 camera controls through a narrow open/ioctl seam, so that a fake driver can stand in for the kernel.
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

}  // namespace dshow_internal
