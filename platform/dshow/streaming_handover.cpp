// The start and end of a pipeline's streaming threads as hand-overs ThreadSanitizer can see.
#include "platform/dshow/streaming_handover.h"

#include "platform/dshow/thread_handover.h"

namespace dshow_internal {

// Brackets pipeline state calls and stream-status messages with release and acquire marks on one
// channel address: a streaming thread's ENTER acquires what the controlling thread released, and
// its LEAVE releases what that thread acquires once the state call returns.
void NoteStreamStatus(GstMessage* message, const void* channel) {
#if defined(VEMORA_TSAN)
    if (GST_MESSAGE_TYPE(message) != GST_MESSAGE_STREAM_STATUS) return;
    GstStreamStatusType type = GST_STREAM_STATUS_TYPE_CREATE;
    gst_message_parse_stream_status(message, &type, nullptr);
    if (type == GST_STREAM_STATUS_TYPE_ENTER) preview::HandOverAcquire(channel);
    if (type == GST_STREAM_STATUS_TYPE_LEAVE) preview::HandOverRelease(channel);
#else
    (void)message;
    (void)channel;
#endif
}

GstStateChangeReturn SetStateHandingOver(GstElement* element, GstState state, const void* channel) {
    // Must come before the call: a new streaming thread can post ENTER while gst_element_set_state
    // is still running, and would find nothing released yet.
    preview::HandOverRelease(channel);
    const GstStateChangeReturn r = gst_element_set_state(element, state);
    preview::HandOverAcquire(channel);
    return r;
}

GstStateChangeReturn GetStateHandingOver(GstElement* element, GstState* current, GstState* pending,
                                         GstClockTime timeout, const void* channel) {
    const GstStateChangeReturn r = gst_element_get_state(element, current, pending, timeout);
    preview::HandOverAcquire(channel);
    return r;
}

}  // namespace dshow_internal
