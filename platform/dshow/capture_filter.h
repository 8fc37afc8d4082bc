// The capture filter of a device and its output's stream configuration. Platform sources and tests only.
#pragma once

#include "platform/com/com.h"  // before GLib, whose TRUE/FALSE macros would clash

#include <gst/gst.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "platform/dshow/camera_controls.h"
#include "platform/dshow/dshow.h"
#include "platform/dshow/stream_format.h"

namespace dshow_internal {

// Where a device's controls come from: V4L2 controls, a colour balance, or nothing.
class ControlBackend {
public:
    virtual ~ControlBackend() = default;
    virtual HRESULT GetControls(std::vector<CameraControlInfo>* controls) = 0;
    virtual HRESULT SetControl(uint32_t id, int64_t value) = 0;
};

// The format the user last chose for each camera (SetFormat through the stream configuration), by DevicePath. A
// device enumerator keeps one for the capture filters its monikers make, so that a camera's next capture filter, also
// one made after the camera was pulled out and plugged in again on another node, starts in that format. UI thread
// only, as the capture filters are.
struct ChosenFormats {
    std::map<std::string, StreamFormat> byPath;
};
// Where a capture filter remembers the format chosen for its camera: none when `store` is null.
struct FormatMemory {
    std::shared_ptr<ChosenFormats> store;
    std::string path;
};

// Makes the capture filter around a device's source element. `device` (may be null) gives the
// formats and the controls; without it the formats come from the element's output pad. Like
// gst_bin_add, it takes a floating reference of `source` (also when it fails) or adds one of its own. `controls`
// replaces the backend the device would choose (tests). The filter starts in the format `memory` holds for its camera
// when the device lists it, and records there the format chosen through it.
HRESULT MakeCaptureFilter(GstElement* source, GstDevice* device, IBaseFilter** filter,
                          std::unique_ptr<ControlBackend> controls = nullptr, FormatMemory memory = {});

}  // namespace dshow_internal
