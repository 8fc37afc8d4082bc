// A fake V4L2 driver behind the open/ioctl seam (controls, menus, flags, writes) and the object offering a backend.
#pragma once

#include <linux/videodev2.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "platform/dshow/v4l2_controls.h"

namespace streamtest {

struct FakeControl {
    uint32_t id = 0;
    uint32_t type = V4L2_CTRL_TYPE_INTEGER;
    std::string name;
    int64_t minimum = 0, maximum = 0, defaultValue = 0;
    uint64_t step = 1;
    uint32_t flags = 0;
    int64_t value = 0;
    std::map<uint32_t, std::string> menu;     // index -> label (menus)
    std::map<uint32_t, int64_t> integerMenu;  // index -> value (integer menus)
    int setErrno = 0;                         // errno a write fails with; 0: writes succeed
};

class FakeV4l2 final : public dshow_internal::V4l2Io {
public:
    std::string path = "/dev/video7";
    bool extendedQueries = true;  // QUERY_EXT_CTRL known; false: an older driver (ENOTTY)
    bool failOpen = false;
    std::vector<FakeControl> controls;                 // kept in id order
    std::vector<std::pair<uint32_t, int64_t>> writes;  // (id, value) of every write that succeeded
    int reqbufsErrno = 0;                              // errno REQBUFS fails with; 0: it succeeds
    std::vector<v4l2_requestbuffers> reqbufs;          // every REQBUFS asked, as asked
    int opens = 0, closes = 0;

    int open(const char* p, int flags) override;
    int close(int fd) override;
    int ioctl(int fd, unsigned long request, void* arg) override;

private:
    FakeControl* Find(uint32_t id, bool next);
    int Fail(int e);
    int openFd_ = -1;
};

// The capture output's face of a control backend, as the stream configuration object offers it.
class ControlsObject final : public ComObject<ICameraControls> {
public:
    explicit ControlsObject(std::unique_ptr<dshow_internal::ControlBackend> backend) : backend_(std::move(backend)) {}
    HRESULT GetControls(std::vector<CameraControlInfo>* controls) override { return backend_->GetControls(controls); }
    HRESULT SetControl(uint32_t id, int64_t value) override { return backend_->SetControl(id, value); }

private:
    std::unique_ptr<dshow_internal::ControlBackend> backend_;
};

// A control of the given kind and range; the rest as a driver leaves it unless told.
FakeControl Ctl(uint32_t id, uint32_t type, const char* name, int64_t min, int64_t max, int64_t def = 0,
                uint64_t step = 1, uint32_t flags = 0, int64_t value = 0);

// A webcam's usual controls, one of each kind, with an auto mode and its manual control: brightness, contrast,
// automatic white balance and its (inactive) temperature, a power-line menu with a hole at index 1, an integer
// menu, a write-only button, a read-only exposure and a disabled zoom.
void AddWebcamControls(FakeV4l2& d);

}  // namespace streamtest
