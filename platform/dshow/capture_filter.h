// The capture filter of a device and its output's stream configuration. Platform sources and tests only.
#pragma once

#include "platform/com/com.h"  // before GLib, whose TRUE/FALSE macros would clash

#include <gst/gst.h>

#include <memory>
#include <vector>

#include "platform/dshow/camera_controls.h"
#include "platform/dshow/dshow.h"

namespace dshow_internal {

// Where a device's controls come from: V4L2 controls, a colour balance, or nothing.
class ControlBackend {
public:
    virtual ~ControlBackend() = default;
    virtual HRESULT GetControls(std::vector<CameraControlInfo>* controls) = 0;
    virtual HRESULT SetControl(uint32_t id, int64_t value) = 0;
};

// Makes the capture filter around a device's source element. `device` (may be null) gives the
// formats and the controls; without it the formats come from the element's output pad. Like
// gst_bin_add, it takes a floating reference of `source` (also when it fails) or adds one of its own. `controls`
// replaces the backend the device would choose (tests).
HRESULT MakeCaptureFilter(GstElement* source, GstDevice* device, IBaseFilter** filter,
                          std::unique_ptr<ControlBackend> controls = nullptr);

}  // namespace dshow_internal
