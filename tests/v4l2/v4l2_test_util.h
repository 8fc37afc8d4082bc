// Helpers of the user-space V4L2 camera tests: a described device for the length of a test, and its log.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/videodev2.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>

#include <filesystem>
#include <string>

#include "fake_v4l2.h"
#include "vcam_description_file.h"

namespace v4l2test {

// An open node, closed at scope exit.
struct Fd {
    int fd = -1;
    explicit Fd(const char* path, int flags = O_RDWR) : fd(::open(path, flags)) {}
    ~Fd() {
        if (fd >= 0) ::close(fd);
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    operator int() const { return fd; }
};

// ioctl's result: 0 or the errno it failed with.
template <typename T>
inline int Io(int fd, unsigned long request, T* arg) {
    return ::ioctl(fd, request, arg) == 0 ? 0 : errno;
}

// An S/G/TRY_EXT_CTRLS argument over `count` controls at `controls`, on the current values.
inline v4l2_ext_controls ExtControls(v4l2_ext_control* controls, uint32_t count = 1) {
    v4l2_ext_controls cs{};
    cs.which = V4L2_CTRL_WHICH_CUR_VAL;
    cs.count = count;
    cs.controls = controls;
    return cs;
}

inline v4l2_format Fmt(uint32_t fourcc, uint32_t w, uint32_t h) {
    v4l2_format f{};
    f.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    f.fmt.pix.pixelformat = fourcc;
    f.fmt.pix.width = w;
    f.fmt.pix.height = h;
    return f;
}

// REQBUFS and QBUF/DQBUF arguments for mmap capture (the memory tests set another memory on them).
inline v4l2_requestbuffers MmapRequest(uint32_t count, uint32_t type = V4L2_BUF_TYPE_VIDEO_CAPTURE) {
    v4l2_requestbuffers rb{};
    rb.type = type;
    rb.memory = V4L2_MEMORY_MMAP;
    rb.count = count;
    return rb;
}

inline v4l2_buffer MmapBuffer(uint32_t index = 0, uint32_t type = V4L2_BUF_TYPE_VIDEO_CAPTURE) {
    v4l2_buffer b{};
    b.type = type;
    b.memory = V4L2_MEMORY_MMAP;
    b.index = index;
    return b;
}

// Asks for `count` buffers, queues the first `queued` of them and starts streaming.
inline void StartStreaming(int fd, uint32_t count, uint32_t queued) {
    v4l2_requestbuffers rb = MmapRequest(count);
    ASSERT_EQ(Io(fd, VIDIOC_REQBUFS, &rb), 0);
    for (uint32_t i = 0; i < queued; ++i) {
        v4l2_buffer b = MmapBuffer(i);
        ASSERT_EQ(Io(fd, VIDIOC_QBUF, &b), 0);
    }
    int type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    ASSERT_EQ(Io(fd, VIDIOC_STREAMON, &type), 0);
}

// Points this process's user-space V4L2 camera at the description file `file` (its cameras followed as the file
// changes) and its log at "device.log" beside it; the log's path.
inline std::string UseDescriptionFile(const vcam::DescriptionFile& file) {
    std::string log = (file.Path().parent_path() / "device.log").string();
    setenv(fakev4l2::kDevicesVariable, "", 1);
    setenv(fakev4l2::kConfigVariable, file.Path().c_str(), 1);
    setenv(fakev4l2::kLogVariable, log.c_str(), 1);
    return log;
}

// Describes the cameras through a description file (so that a test can plug them in and out by rewriting it)
// and gives the device a log of its own; applied at once.
class FakeV4l2Test : public ::testing::Test {
protected:
    void Describe(const std::string& text) {
        if (!file_) {
            file_ = std::make_unique<vcam::DescriptionFile>(text);
            ASSERT_TRUE(file_->ok());
            log_ = UseDescriptionFile(*file_);
        } else {
            ASSERT_TRUE(file_->Write(text));
        }
        ASSERT_GE(fakev4l2::SyncDescription(), 0) << "the user-space V4L2 camera is not preloaded";
    }
    // Rewrites the description file only: the device's own watch must notice (as it does in another process).
    void Rewrite(const std::string& text) { ASSERT_TRUE(file_->Write(text)); }

    const std::string& LogPath() const { return log_; }
    std::vector<fakev4l2::LogLine> Log(const std::string& node, const std::string& verb) const {
        return fakev4l2::LogLines(log_, node, verb);
    }

    void SetUp() override {
        // The suite always runs with the library preloaded (tests/v4l2/CMakeLists.txt): without it, fail.
        ASSERT_TRUE(fakev4l2::Preloaded()) << "the user-space V4L2 camera is not preloaded (LD_PRELOAD)";
    }

private:
    std::unique_ptr<vcam::DescriptionFile> file_;
    std::string log_;
};

}  // namespace v4l2test
