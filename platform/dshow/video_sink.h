// The preview sink element: renders each frame it receives, at the surface's size, into the frame slot. Platform
// sources only.
#pragma once

#include <gst/gst.h>

#include <memory>

namespace preview {

class FrameSlot;

// A new sink element (floating reference, like gst_element_factory_make) that feeds `slot`; a null
// `name` gives a unique one.
// Its pad takes the raw formats of media::PixelFormat and image/jpeg in system memory, so a
// camera's own format links straight to it. It renders each frame as it arrives, without waiting
// for the clock (the camera paces the frames; the leaky queue before it drops what it cannot keep
// up with), keeps no buffer after rendering it (no last sample), and renders on the streaming
// thread only what the slot's target size asks for; with no target (hidden, minimised) it only keeps
// the newest buffer by reference, without touching its pixels, for the surface to render once shown.
GstElement* NewPreviewSink(std::shared_ptr<FrameSlot> slot, const char* name);

}  // namespace preview
