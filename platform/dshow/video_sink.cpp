// The preview sink: a small GstBaseSink subclass that hands each buffer to the preview surface, which renders it at its
// size.
#include "platform/dshow/video_sink.h"

#include <gst/base/gstbasesink.h>
#include <gst/video/video.h>

#include <atomic>
#include <mutex>
#include <new>
#include <utility>

#include "platform/dshow/video_frame.h"
#include "platform/dshow/video_frame_slot.h"
#include "platform/media/frame_convert.h"

GST_DEBUG_CATEGORY_STATIC(vemora_preview_debug);
#define GST_CAT_DEFAULT vemora_preview_debug

namespace preview {
namespace {

// Taken when a sink is set up (UI thread) and on entry to every streaming-thread call. GStreamer hands
// work to pooled threads through futexes the thread sanitizer cannot follow; passing through one
// process-wide lock, which exists before any of those threads, makes the set-up visibly happen before
// the use. It is held only for the hand-over itself, so sinks never wait on each other's rendering.
std::mutex gHandoff;

void EnterStreamingThread() {
    std::lock_guard lock(gHandoff);
}

// A frame handed to the surface: the buffer by reference and the format it came in. `warned` is the
// sink's: the first frame that does not render is logged once per sink.
class SinkPendingFrame final : public PendingFrame {
public:
    SinkPendingFrame(const FrameFormat& format, GstBuffer* buffer, uint64_t arrival, int64_t arrivedNs,
                     std::shared_ptr<std::atomic<bool>> warned)
        : PendingFrame(arrival, arrivedNs),
          format_(format),
          buffer_(gst_buffer_ref(buffer)),
          warned_(std::move(warned)) {}

    // UI thread; the buffer is only read, so the grabber may map it at the same time. The buffer
    // stays mapped only for this call.
    bool Render(QImage& image, media::PreviewScratch& scratch) override {
        MappedFrame frame(format_, buffer_.get());
        const bool rendered =
            frame.ok() && media::RenderPreview(frame.view(), image.bits(), static_cast<size_t>(image.bytesPerLine()),
                                               image.width(), image.height(), scratch);
        // A damaged frame (a truncated JPEG): skipped, the stream goes on, and the surface keeps
        // showing the last good one.
        if (!rendered && !warned_->exchange(true)) GST_WARNING("dropping frames that cannot be rendered");
        return rendered;
    }

private:
    FrameFormat format_;
    struct Unref {
        void operator()(GstBuffer* b) const { gst_buffer_unref(b); }
    };
    std::unique_ptr<GstBuffer, Unref> buffer_;
    std::shared_ptr<std::atomic<bool>> warned_;
};

// The C++ side of the element. Caps and the numbering are used by the streaming thread only
// (set_caps and render are serialised on it); the slot is set once before the element is handed out.
struct SinkState {
    std::shared_ptr<FrameSlot> slot;
    FrameFormat format;
    std::shared_ptr<std::atomic<bool>> warned = std::make_shared<std::atomic<bool>>(false);
    FrameRefusals refusals;
    int64_t arrivedNs = 0;  // when the buffer being rendered reached the sink pad, before any wait on the clock
    uint64_t arrival = 0;   // number of the buffer being rendered, in the order buffers arrive
    const GstBuffer* lastBuffer = nullptr;  // only compared, never dereferenced
    int64_t lastArrivedNs = 0;

    // Preroll and render may both come for one buffer: it keeps its number and arrival time.
    void Number(const GstBuffer* buffer) {
        if (arrivedNs == 0) arrivedNs = SteadyNowNs();
        if (buffer != lastBuffer || arrivedNs != lastArrivedNs) ++arrival;
        lastBuffer = buffer;
        lastArrivedNs = arrivedNs;
    }

    // The camera's streaming thread: nothing expensive may run here (the camera and the grabber
    // wait for it). A frame unlike its caps is refused and told; any other is handed to the slot
    // by reference, and the slot posts the surface an update. The surface renders it on the UI
    // thread, at its size, when it shows it; hidden, the newest is only kept.
    GstFlowReturn Render(GstElement* self, GstBuffer* buffer) {
        Number(buffer);
        if (!slot) return GST_FLOW_OK;
        slot->NoteArrival(arrival);
        if (!format.valid) return GST_FLOW_OK;
        {
            MappedFrame frame(format, buffer);  // checks the layout only; nothing reads the pixels here
            if (!frame.refusal().empty()) refusals.Refused(self, frame.refusal());
            if (!frame.ok()) {
                slot->CountRefused();
                return GST_FLOW_OK;
            }
        }
        slot->Offer(std::make_unique<SinkPendingFrame>(format, buffer, arrival, arrivedNs, warned));
        return GST_FLOW_OK;
    }
};

}  // namespace
}  // namespace preview

// ---- The GObject type ---------------------------------------------------------------------------

struct VemoraPreviewSink {
    GstBaseSink parent;
    alignas(preview::SinkState) unsigned char state[sizeof(preview::SinkState)];
};
struct VemoraPreviewSinkClass {
    GstBaseSinkClass parent_class;
};

G_DEFINE_TYPE(VemoraPreviewSink, vemora_preview_sink, GST_TYPE_BASE_SINK)

namespace {

preview::SinkState& State(gpointer self) {
    return *std::launder(reinterpret_cast<preview::SinkState*>(reinterpret_cast<VemoraPreviewSink*>(self)->state));
}

gboolean SetCaps(GstBaseSink* sink, GstCaps* caps) {
    preview::FrameFormat format = preview::ParseFrameFormat(caps);
    if (!format.valid) return FALSE;
    preview::EnterStreamingThread();
    State(sink).format = format;
    State(sink).refusals.Rearm();  // a new format: its first refusal is told again
    int num = 0, den = 1;
    if (gst_structure_get_fraction(gst_caps_get_structure(caps, 0), "framerate", &num, &den) && State(sink).slot)
        State(sink).slot->SetRate(num, den);
    return TRUE;
}

GstFlowReturn Render(GstBaseSink* sink, GstBuffer* buffer) {
    preview::EnterStreamingThread();
    return State(sink).Render(GST_ELEMENT(sink), buffer);
}

// Leaving PAUSED (the graph stops): a frame kept for a hidden surface is let go, so the camera
// gets every buffer of its pool back.
GstStateChangeReturn ChangeState(GstElement* element, GstStateChange transition) {
    const GstStateChangeReturn result =
        GST_ELEMENT_CLASS(vemora_preview_sink_parent_class)->change_state(element, transition);
    if (transition == GST_STATE_CHANGE_PAUSED_TO_READY && State(element).slot) State(element).slot->DropPending();
    return result;
}

// Streaming thread, on every buffer as it reaches the sink pad: the start of the preview's latency.
GstPadProbeReturn OnArrival(GstPad*, GstPadProbeInfo*, gpointer self) {
    State(self).arrivedNs = preview::SteadyNowNs();
    return GST_PAD_PROBE_OK;
}

gboolean ProposeAllocation(GstBaseSink*, GstQuery* query) {
    // Padded strides and separate plane memories are fine: frames are mapped through the video
    // meta. One buffer is kept while the surface is hidden.
    preview::AnswerAllocationKeepingFrames(query, 1);
    return TRUE;
}

void Finalize(GObject* object) {
    State(object).~SinkState();
    G_OBJECT_CLASS(vemora_preview_sink_parent_class)->finalize(object);
}

}  // namespace

static void vemora_preview_sink_class_init(VemoraPreviewSinkClass* klass) {
    GST_DEBUG_CATEGORY_INIT(vemora_preview_debug, "vemorapreview", 0, "Vemora preview sink");
    GObjectClass* object_class = G_OBJECT_CLASS(klass);
    GstElementClass* element_class = GST_ELEMENT_CLASS(klass);
    GstBaseSinkClass* sink_class = GST_BASE_SINK_CLASS(klass);
    object_class->finalize = Finalize;
    element_class->change_state = ChangeState;
    GstCaps* caps = preview::ConvertibleFrameCaps();
    gst_element_class_add_pad_template(element_class, gst_pad_template_new("sink", GST_PAD_SINK, GST_PAD_ALWAYS, caps));
    gst_caps_unref(caps);
    gst_element_class_set_static_metadata(element_class, "Vemora preview sink", "Sink/Video",
                                          "Renders camera frames at the size of the preview widget", "Vemora");
    sink_class->set_caps = SetCaps;
    sink_class->render = Render;
    sink_class->preroll = Render;  // a paused graph shows its first frame too
    sink_class->propose_allocation = ProposeAllocation;
}

static void vemora_preview_sink_init(VemoraPreviewSink* self) {
    new (self->state) preview::SinkState();
    GstBaseSink* sink = GST_BASE_SINK(self);
    // A live preview: each frame is handed over as soon as it arrives. A camera paces its own frames,
    // and waiting for the clock would only add the source's latency (a whole frame period) to every
    // one; a surface slower than the camera shows the newest frame and lets older ones go. The sink
    // keeps no buffer; the slot holds the newest one until the surface renders it (see Offer).
    gst_base_sink_set_sync(sink, FALSE);
    gst_base_sink_set_last_sample_enabled(sink, FALSE);
    gst_pad_add_probe(GST_BASE_SINK_PAD(sink), GST_PAD_PROBE_TYPE_BUFFER, OnArrival, self, nullptr);
}

namespace preview {

GstElement* NewPreviewSink(std::shared_ptr<FrameSlot> slot, const char* name) {
    auto* element = static_cast<GstElement*>(g_object_new(vemora_preview_sink_get_type(), "name", name, nullptr));
    if (element) {
        std::lock_guard lock(gHandoff);
        State(element).slot = std::move(slot);
    }
    return element;
}

}  // namespace preview
