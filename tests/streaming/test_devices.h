// Devices of the tests' own, made the way GStreamer's providers make them: a V4L2 node, a PipeWire node, another
// provider's camera, with nothing but their properties and raw-video caps.
#pragma once

#include "platform/dshow/gst_ref.h"

namespace streamtest {

// A V4L2 node at `path`.
dshow_internal::GstRef<GstDevice> V4l2(const char* name, const char* path);
// A PipeWire node: carries the V4L2 device's keys too, as PipeWire nodes do; `v4l2Path` (may be null) is the node
// it stands in front of.
// `nodeName` is the node's name, the display name's when null.
dshow_internal::GstRef<GstDevice> PipeWire(const char* name, const char* v4l2Path, const char* nodeName = nullptr);
// A USB webcam's V4L2 node as the providers describe it: where it is plugged in (QUERYCAP's bus info, udev's
// ID_PATH), its card, and the node's own capabilities.
struct UsbNode {
    const char* node;                  // "/dev/video0"
    const char* bus;                   // QUERYCAP's bus_info; null: not reported
    const char* card;                  // QUERYCAP's card
    const char* idPath = nullptr;      // udev's ID_PATH (GStreamer: device.bus_path); null: not reported
    unsigned deviceCaps = 0x04200001;  // STREAMING | EXT_PIX_FORMAT | VIDEO_CAPTURE, as UVC's capture node
};
constexpr unsigned kMetadataNodeCaps = 0x04a00000;  // STREAMING | EXT_PIX_FORMAT | META_CAPTURE: UVC's metadata node
// The node as GStreamer's V4L2 provider lists it (display name: the card).
dshow_internal::GstRef<GstDevice> V4l2Usb(const UsbNode& n);
// PipeWire's node in front of it, as PipeWire's own V4L2 monitor publishes it (display name `name`).
dshow_internal::GstRef<GstDevice> PipeWireUsb(const char* name, const UsbNode& n);
// A camera of some other provider (libcamera here).
dshow_internal::GstRef<GstDevice> Other(const char* name);

}  // namespace streamtest
