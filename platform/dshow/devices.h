// Device discovery behind the system device enumerator: which cameras are listed, once each, in a stable order.
#pragma once

#include "platform/com/com.h"  // before GLib, whose TRUE/FALSE macros would clash

#include <gst/gst.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/com/com.h"
#include "platform/dshow/capture_filter.h"
#include "platform/dshow/dshow.h"
#include "platform/dshow/gst_ref.h"

namespace dshow_internal {

// Where a device comes from, as far as listing it once is concerned.
struct DeviceOrigin {
    enum class Kind { V4l2, PipeWire, Other };
    Kind kind = Kind::Other;
    std::string v4l2Path;  // the /dev/videoN node behind it, where known
    // The V4L2 node's place and name as its driver and udev give them (empty where not known): the same for the V4L2
    // device and for a PipeWire node in front of it, and for the camera on whichever node it comes back.
    std::string busInfo;  // QUERYCAP's bus_info ("usb-0000:00:14.0-3": the USB port)
    std::string card;     // QUERYCAP's card
    std::string busPath;  // udev's ID_PATH ("pci-0000:00:14.0-usb-0:3:1.0")
    // The node's own capabilities (QUERYCAP's device_caps) as the provider reports them; 0 when not reported.
    uint32_t deviceCaps = 0;
};
DeviceOrigin ClassifyDevice(GstDevice* device);

// False for a V4L2 node that captures no video (a UVC camera's metadata node, V4L2_CAP_META_CAPTURE only): such a
// node is never listed nor announced. True for every device whose provider does not report the node's capabilities.
bool CapturesVideo(const DeviceOrigin& origin);

// Keeps one entry per camera: a PipeWire device in front of a V4L2 node that is itself listed is
// dropped (the V4L2 device stays: its controls are reachable), as are nodes that capture no video. V4L2 nodes are
// ordered by number; every other device keeps the monitor's order.
std::vector<GstRef<GstDevice>> OrderAndDeduplicate(std::vector<GstRef<GstDevice>> devices);

// Probes the "Video/Source" devices of every provider, any caps, then OrderAndDeduplicate.
std::vector<GstRef<GstDevice>> ListVideoSources();

// The node a listed device stands for now. A PipeWire node lives only as long as its publisher: the
// same camera published again (replugged, its program restarted) is a new node with a new serial,
// which a device listed before cannot reach. Such a device is looked up again among every provider's devices: the
// same serial if it is still there, else a video source of the same node name and display name; none when the
// daemon no longer offers it. Other devices are returned as they are.
GstRef<GstDevice> CurrentNode(GstDevice* device);

// The path that names a device across its appearances (the property bag's "DevicePath"). A V4L2 camera is named by
// where it is plugged in, not by its node, which changes when it is plugged in again while its old node is still
// held open: "v4l2:" with the driver's bus info and card (both the V4L2 provider and PipeWire's V4L2 nodes report
// them, so a PipeWire node in front of the camera gets the same name), else udev's ID_PATH with the card, else the
// node itself. Other devices: the provider's own path or node name, else the device's class and display name.
std::string DevicePath(GstDevice* device);

// A new moniker of the device, as the class enumerator hands out; its capture filters keep the format chosen for the
// camera in `chosen` (none when null).
ComPtr<IMoniker> MakeDeviceMoniker(GstRef<GstDevice> device, std::shared_ptr<ChosenFormats> chosen = nullptr);

ClassFactory SystemDeviceEnumFactory();

}  // namespace dshow_internal
