// What the nodes /dev/video0..7 are, as a V4L2 client finds them (stat, then QUERYCAP): shared by the numbering
// tests and the peer process they start.
#pragma once

#include <fcntl.h>
#include <linux/videodev2.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <string>
#include <vector>

namespace v4l2test {

// A node's card and whether it captures video or metadata; "" when absent.
inline std::string NodeIs(int n) {
    const std::string path = "/dev/video" + std::to_string(n);
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return "";
    if (!S_ISCHR(st.st_mode) || major(st.st_rdev) != 81 || static_cast<int>(minor(st.st_rdev)) != n) return "bad stat";
    const int fd = ::open(path.c_str(), O_RDWR);
    if (fd < 0) return "no open";
    v4l2_capability cap{};
    const bool queried = ::ioctl(fd, VIDIOC_QUERYCAP, &cap) == 0;
    ::close(fd);
    if (!queried) return "no QUERYCAP";
    const char* kind =
        cap.device_caps == (V4L2_CAP_VIDEO_CAPTURE | V4L2_CAP_STREAMING | V4L2_CAP_EXT_PIX_FORMAT)  ? " video"
        : cap.device_caps == (V4L2_CAP_META_CAPTURE | V4L2_CAP_STREAMING | V4L2_CAP_EXT_PIX_FORMAT) ? " meta"
                                                                                                    : " other";
    return std::string(reinterpret_cast<const char*>(cap.card)) + kind;
}

using Layout = std::vector<std::string>;

// The nodes /dev/video0..7 as NodeIs tells them.
inline Layout Nodes() {
    Layout out;
    for (int n = 0; n < 8; ++n) out.push_back(NodeIs(n));
    return out;
}

// One line: the entries joined by '|' (how the peer process answers).
inline std::string Join(const Layout& nodes) {
    std::string out;
    for (size_t i = 0; i < nodes.size(); ++i) out += (i ? "|" : "") + nodes[i];
    return out;
}

}  // namespace v4l2test
