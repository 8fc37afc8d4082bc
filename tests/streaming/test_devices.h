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
// A camera of some other provider (libcamera here).
dshow_internal::GstRef<GstDevice> Other(const char* name);

}  // namespace streamtest
