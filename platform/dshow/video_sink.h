// The preview sink element: hands each frame it receives to the frame slot, for the surface to render at its size. Platform
// sources only.
#pragma once

#include <gst/gst.h>

#include <memory>

namespace preview {

class FrameSlot;

// A new sink element (floating reference, like gst_element_factory_make) that feeds `slot`; a null
// `name` gives a unique one.
// Its pad takes the raw formats of media::PixelFormat and image/jpeg in system memory, so a
// camera's own format links straight to it. On the camera's streaming thread it only checks each
// frame's layout against its caps and hands the buffer by reference to the slot, without waiting for
// the clock (the camera paces the frames) and without touching a pixel; the surface renders the
// newest on the UI thread at its size, and only while it is seen. It keeps no buffer itself (no last
// sample); the slot holds the newest until the surface takes it.
GstElement* NewPreviewSink(std::shared_ptr<FrameSlot> slot, const char* name);

}  // namespace preview
