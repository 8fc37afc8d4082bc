// Device discovery behind the system device enumerator: which cameras are listed, once each, in a stable order.
#pragma once

#include "platform/com/com.h"  // before GLib, whose TRUE/FALSE macros would clash

#include <gst/gst.h>

#include <string>
#include <vector>

#include "platform/com/com.h"
#include "platform/dshow/dshow.h"
#include "platform/dshow/gst_ref.h"

namespace dshow_internal {

// Where a device comes from, as far as listing it once is concerned.
struct DeviceOrigin {
    enum class Kind { V4l2, PipeWire, Other };
    Kind kind = Kind::Other;
    std::string v4l2Path;  // the /dev/videoN node behind it, where known
};
DeviceOrigin ClassifyDevice(GstDevice* device);

// Keeps one entry per camera: a PipeWire device in front of a V4L2 node that is itself listed is
// dropped (the V4L2 device stays: its controls are reachable). V4L2 nodes are ordered by number;
// every other device keeps the monitor's order.
std::vector<GstRef<GstDevice>> OrderAndDeduplicate(std::vector<GstRef<GstDevice>> devices);

// Probes the "Video/Source" devices of every provider, any caps, then OrderAndDeduplicate.
std::vector<GstRef<GstDevice>> ListVideoSources();

// The node a listed device stands for now. A PipeWire node lives only as long as its publisher: the
// same camera published again (replugged, its program restarted) is a new node with a new serial,
// which a device listed before cannot reach. Such a device is looked up again: the same serial if it
// is still there, else a video source of the same node name and display name; none when the daemon
// no longer offers it. Other devices are returned as they are.
GstRef<GstDevice> CurrentNode(GstDevice* device);

// The path that names a device across its appearances (the property bag's "DevicePath"): the V4L2 node for a
// V4L2 device and for a PipeWire node in front of one (both reach the same camera), else the provider's own
// path or node name, else the device's class and display name.
std::string DevicePath(GstDevice* device);

// A new moniker of the device, as the class enumerator hands out.
ComPtr<IMoniker> MakeDeviceMoniker(GstRef<GstDevice> device);

ClassFactory SystemDeviceEnumFactory();

}  // namespace dshow_internal
