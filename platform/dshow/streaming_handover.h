// A pipeline's streaming threads, their start and their end, made visible to ThreadSanitizer.
#pragma once

#include <gst/gst.h>

namespace dshow_internal {

// GStreamer starts a streaming thread from its thread pool and joins it under locks of GLib's that ThreadSanitizer
// cannot see, so what the controlling thread did before a state change and what a streaming thread did before it
// ended would look unordered. The pipeline's bus sync handler passes every message here: a streaming thread's
// ENTER and LEAVE stream-status messages, posted by that thread as it starts and ends its loop, mark the
// hand-over on `channel`. No-ops but under ThreadSanitizer.
void NoteStreamStatus(GstMessage* message, const void* channel);

// gst_element_set_state on the controlling thread, ordered after every streaming thread of `channel` that ended
// within it and before every one it starts.
GstStateChangeReturn SetStateHandingOver(GstElement* element, GstState state, const void* channel);
// gst_element_get_state, ordered after the streaming threads that ended while it waited.
GstStateChangeReturn GetStateHandingOver(GstElement* element, GstState* current, GstState* pending,
                                         GstClockTime timeout, const void* channel);

}  // namespace dshow_internal
