// The sample grabber: keeps the newest frame as the camera delivered it and converts it to 24-bit RGB when asked.
#include "platform/com/com.h"  // before GLib, whose TRUE/FALSE macros would clash

#include <gst/app/gstappsink.h>
#include <gst/video/video.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/dshow/dshow_internal.h"
#include "platform/dshow/filter_graph.h"
#include "platform/dshow/gst_ref.h"
#include "platform/dshow/stream_format.h"
#include "platform/dshow/video_frame.h"
#include "platform/media/frame_convert.h"

namespace dshow_internal {
namespace {

// How long a grab whose kept frames do not decode (a damaged MJPEG stream) waits for one of the next frames that
// does, while the graph runs. Bounds the click's wait on a stream where no frame decodes.
constexpr auto kGrabWaitForGoodFrame = std::chrono::milliseconds(300);

// Shared between the UI thread and the streaming thread that feeds the appsink. The streaming
// thread only swaps references under the mutex: no copy, no conversion, nothing slow there.
struct GrabberStore {
    std::mutex mutex;
    std::condition_variable arrived;  // a new frame was kept
    uint64_t frames = 0;              // frames kept so far
    GstRef<GstSample> sample;         // the newest frame, as delivered; matches `caps`
    // The frame before it, unless a grab found that one undecodable: what a grab falls back to when the newest
    // does not decode (a damaged MJPEG frame). Two frames are held, so the camera's pool is asked for two more.
    GstRef<GstSample> previous;
    bool newestBad = false;  // a grab found the newest undecodable: it never becomes `previous`
    GstRef<GstCaps> caps;    // what was negotiated last
    // A grab is three calls (size query, connected type, fetch); the format each of the first two
    // answered for, so that the fetch can refuse a frame of another format. Reset by the fetch,
    // and the size query starts a new grab. UI thread's, kept here for the mutex.
    GstRef<GstCaps> sized;
    GstRef<GstCaps> described;
    // A JPEG is decoded by the size query, so that a frame the decoder refuses fails the grab's first
    // call; the fetch of that grab hands out these rows (of the `sized` caps) instead of decoding again.
    std::vector<uint8_t> decoded;
    bool hasDecoded = false;
    bool buffering = false;
    bool oneShot = false;
    bool gotOne = false;
    bool running = false;  // the graph runs: more frames may come

    // Drops both kept frames (into `out`, let go outside the lock). Under the mutex.
    void DropFrames(GstRef<GstSample> out[2]) {
        out[0] = std::move(sample);
        out[1] = std::move(previous);
        newestBad = false;
    }
};

GstFlowReturn OnNewSample(GstAppSink* sink, gpointer data) {
    auto* store = static_cast<GrabberStore*>(data);
    GstRef<GstSample> sample = GstRef<GstSample>::Adopt(gst_app_sink_pull_sample(sink));
    if (!sample) return GST_FLOW_OK;
    GstRef<GstSample> old;
    {
        std::lock_guard lock(store->mutex);
        if (!store->buffering || (store->oneShot && store->gotOne)) return GST_FLOW_OK;
        GstCaps* caps = gst_sample_get_caps(sample.get());
        if (caps && (!store->caps || !gst_caps_is_equal(caps, store->caps.get())))
            store->caps = GstRef<GstCaps>::Share(caps);
        if (!store->newestBad) {
            old = std::move(store->previous);
            store->previous = std::move(store->sample);
        } else {
            old = std::move(store->sample);
        }
        store->sample = std::move(sample);
        store->newestBad = false;
        store->gotOne = true;
        ++store->frames;
    }
    store->arrived.notify_all();
    return GST_FLOW_OK;  // the frame let go goes back to its pool here, outside the lock
}

GstPadProbeReturn OnSinkPad(GstPad*, GstPadProbeInfo* info, gpointer data) {
    auto* store = static_cast<GrabberStore*>(data);
    if (info->type & GST_PAD_PROBE_TYPE_EVENT_DOWNSTREAM) {
        GstEvent* event = GST_PAD_PROBE_INFO_EVENT(info);
        if (GST_EVENT_TYPE(event) == GST_EVENT_CAPS) {
            GstCaps* caps = nullptr;
            gst_event_parse_caps(event, &caps);
            GstRef<GstSample> dropped[2];
            std::lock_guard lock(store->mutex);
            if (caps && (!store->caps || !gst_caps_is_equal(caps, store->caps.get()))) {
                // A new format: the kept frames no longer match the connection, so they go.
                store->caps = GstRef<GstCaps>::Share(caps);
                store->DropFrames(dropped);
            }
        }
        return GST_PAD_PROBE_OK;
    }
    if ((info->type & GST_PAD_PROBE_TYPE_QUERY_DOWNSTREAM) && (info->type & GST_PAD_PROBE_TYPE_PUSH)) {
        GstQuery* query = GST_PAD_PROBE_INFO_QUERY(info);
        if (GST_QUERY_TYPE(query) != GST_QUERY_ALLOCATION) return GST_PAD_PROBE_OK;
        // We keep two frames past their passage (the newest and the one before): ask the camera's
        // pool for two buffers more, so it never runs dry while we hold them.
        preview::AnswerAllocationKeepingFrames(query, 2);
        return GST_PAD_PROBE_HANDLED;
    }
    return GST_PAD_PROBE_OK;
}

// Decoding buffer of the thread asking for a grab, swapped with the store's (so neither is allocated
// again), and what a JPEG that fails half way writes instead of the caller's buffer.
std::vector<uint8_t>& DecodeScratch() {
    thread_local std::vector<uint8_t> scratch;
    return scratch;
}

class SampleGrabber final
    : public ComObject<IBaseFilter, ISampleGrabber, IGstFilter, IGrabberConnection, IGraphStateListener> {
public:
    SampleGrabber() : store_(std::make_unique<GrabberStore>()) {
        sink_ = GstRef<GstElement>::Sink(gst_element_factory_make("appsink", nullptr));
        if (!sink_) return;
        GstRef<GstCaps> caps = ConvertibleCaps();
        g_object_set(sink_.get(), "caps", caps.get(), "max-buffers", 1u, "drop", TRUE, "sync", FALSE, "async", FALSE,
                     "enable-last-sample", FALSE, "qos", FALSE, "emit-signals", FALSE, nullptr);
        GstAppSinkCallbacks callbacks{};
        callbacks.new_sample = OnNewSample;
        gst_app_sink_set_callbacks(GST_APP_SINK(sink_.get()), &callbacks, store_.get(), nullptr);
        GstRef<GstPad> pad = GstRef<GstPad>::Adopt(gst_element_get_static_pad(sink_.get(), "sink"));
        gst_pad_add_probe(
            pad.get(),
            static_cast<GstPadProbeType>(GST_PAD_PROBE_TYPE_EVENT_DOWNSTREAM | GST_PAD_PROBE_TYPE_QUERY_DOWNSTREAM),
            OnSinkPad, store_.get(), nullptr);
    }
    ~SampleGrabber() override {
        // Out of every graph by now (a graph holds its filters); make sure no thread still calls in.
        if (sink_.get()) gst_element_set_state(sink_.get(), GST_STATE_NULL);
    }

    bool valid() const { return sink_.get() != nullptr; }

    // ---- IBaseFilter
    HRESULT QueryFilterInfo(FILTER_INFO* info) override {
        if (!info) return E_POINTER;
        std::memset(info, 0, sizeof *info);
        std::strncpy(info->achName, name_.c_str(), sizeof info->achName - 1);
        return S_OK;
    }

    // ---- ISampleGrabber
    HRESULT SetOneShot(BOOL oneShot) override {
        std::lock_guard lock(store_->mutex);
        store_->oneShot = oneShot != FALSE;
        store_->gotOne = false;
        return S_OK;
    }
    HRESULT SetMediaType(const AM_MEDIA_TYPE* type) override {
        if (!type) return E_POINTER;
        demanded_ = Demand{type->majortype, type->subtype, type->formattype};
        return S_OK;
    }
    HRESULT GetConnectedMediaType(AM_MEDIA_TYPE* type) override {
        if (!type) return E_POINTER;
        std::optional<StreamFormat> format;
        {
            std::lock_guard lock(store_->mutex);
            if (!connected_) return VFW_E_NOT_CONNECTED;
            if (store_->caps) format = FormatFromStructure(gst_caps_get_structure(store_->caps.get(), 0));
            store_->described = store_->caps ? store_->caps : connected_->caps;
        }
        const StreamFormat& f = format ? *format : *connected_;
        return FillRgb24MediaType(f.width, f.height, f.fpsNum, f.fpsDen, type);
    }
    HRESULT SetBufferSamples(BOOL buffer) override {
        std::lock_guard lock(store_->mutex);
        store_->buffering = buffer != FALSE;
        return S_OK;
    }
    // The size query (no buffer) and the fetch. The fetch hands over bytes only of a frame of the
    // format the size query and the connected type of this grab answered for: a format change
    // between the calls fails the fetch (VFW_E_WRONG_STATE) rather than put one format's bytes
    // under the other's header, and the next grab starts afresh. A JPEG is decoded by the size query,
    // so a frame the decoder refuses fails there (E_FAIL, before the caller builds anything), and the
    // fetch hands out that decoded frame. The size query takes the newest frame that converts: the
    // newest, else the one before it, else, while the graph runs, one of the next frames for a moment.
    HRESULT GetCurrentBuffer(LONG* bufferSize, LONG* buffer) override {
        if (!bufferSize) return E_POINTER;
        GstRef<GstSample> candidates[2];
        GstRef<GstCaps> sized, described;
        std::vector<uint8_t>& scratch = DecodeScratch();
        bool decoded = false;
        uint64_t seen = 0;
        {
            std::lock_guard lock(store_->mutex);
            if (!store_->buffering) return E_INVALIDARG;
            candidates[0] = store_->sample;
            candidates[1] = store_->previous;
            seen = store_->frames;
            if (buffer) {
                sized = std::move(store_->sized);
                described = std::move(store_->described);
                decoded = std::exchange(store_->hasDecoded, false);
                if (decoded) std::swap(scratch, store_->decoded);
            } else {
                store_->sized.reset();
                store_->described.reset();
                store_->hasDecoded = false;
            }
        }
        if (!candidates[0]) return VFW_E_WRONG_STATE;  // nothing buffered yet
        HRESULT hr = E_FAIL;
        for (GstRef<GstSample>& sample : candidates) {
            if (!sample) break;
            hr = Take(sample, bufferSize, buffer, sized, described, decoded, scratch);
            if (hr != E_FAIL) return hr;
            Undecodable(sample.get());
            decoded = false;
        }
        if (buffer) return hr;
        // Neither kept frame converts: the next ones, as they come, for a moment.
        const auto deadline = std::chrono::steady_clock::now() + kGrabWaitForGoodFrame;
        for (;;) {
            GstRef<GstSample> next;
            {
                std::unique_lock lock(store_->mutex);
                if (!store_->arrived.wait_until(lock, deadline, [&] {
                        return !store_->running || !store_->buffering || store_->frames != seen;
                    }))
                    return hr;
                if (store_->frames == seen) return hr;  // the graph stopped: no frame is coming
                seen = store_->frames;
                next = store_->sample;
            }
            if (!next) return hr;
            hr = Take(next, bufferSize, buffer, sized, described, false, scratch);
            if (hr != E_FAIL) return hr;
            Undecodable(next.get());
        }
    }

    // ---- IGstFilter
    GstElement* Element() override { return sink_.get(); }
    void JoinedGraph(IGraphBuilder* graph, const char* name) override {
        name_ = name ? name : "";
        if (!graph) {
            GstRef<GstSample> dropped[2];
            std::lock_guard lock(store_->mutex);
            connected_.reset();
            store_->caps.reset();
            store_->sized.reset();
            store_->described.reset();
            store_->hasDecoded = false;
            store_->running = false;
            store_->DropFrames(dropped);
        }
    }

    // ---- IGrabberConnection
    bool AcceptsRgb24() override {
        if (!demanded_) return true;
        auto either = [](const GUID& g, const GUID& want) { return g == GUID_NULL || g == want; };
        return either(demanded_->major, MEDIATYPE_Video) && either(demanded_->subtype, MEDIASUBTYPE_RGB24) &&
               either(demanded_->format, FORMAT_VideoInfo);
    }
    void Connected(const StreamFormat& format) override {
        std::lock_guard lock(store_->mutex);
        connected_ = format;
        connected_->caps = GstRef<GstCaps>::Share(format.caps.get());
    }

    // ---- IGraphStateListener
    void BeforeRun() override {
        refusals_.Rearm();
        std::lock_guard lock(store_->mutex);
        store_->running = true;
    }
    // A stopped graph keeps the last frames, but in memory of our own: the camera gets its buffers
    // back, so that it can change format or close.
    void AfterStop() override {
        GstRef<GstSample> old[2];
        {
            std::lock_guard lock(store_->mutex);
            store_->running = false;
            old[0] = OwnCopy(store_->sample);
            old[1] = OwnCopy(store_->previous);
        }
        store_->arrived.notify_all();
    }

    // Replaces `sample` by a copy in memory of its own; returns the camera's, to be let go outside the lock.
    static GstRef<GstSample> OwnCopy(GstRef<GstSample>& sample) {
        if (!sample) return {};
        GstSample* old = sample.get();
        GstBuffer* copy = gst_buffer_copy_deep(gst_sample_get_buffer(old));
        if (!copy) return {};
        GstSample* fresh = gst_sample_new(copy, gst_sample_get_caps(old), gst_sample_get_segment(old), nullptr);
        gst_buffer_unref(copy);
        return std::exchange(sample, GstRef<GstSample>::Adopt(fresh));
    }

private:
    struct Demand {
        GUID major, subtype, format;
    };

    // One frame for a grab: the size query checks it (a JPEG it decodes, for the fetch to hand out); the fetch
    // converts it, or hands out what the size query decoded. E_FAIL when the frame does not convert. UI thread.
    HRESULT Take(const GstRef<GstSample>& sample, LONG* bufferSize, LONG* buffer, const GstRef<GstCaps>& sized,
                 const GstRef<GstCaps>& described, bool decoded, std::vector<uint8_t>& scratch) {
        GstCaps* caps = gst_sample_get_caps(sample.get());
        if (!caps) return E_FAIL;
        if (buffer) {
            auto same = [caps](const GstRef<GstCaps>& asked) { return !asked || gst_caps_is_equal(asked.get(), caps); };
            if (!same(sized) || !same(described)) return VFW_E_WRONG_STATE;
        }
        const preview::FrameFormat format = preview::ParseFrameFormat(caps);
        const size_t stride = media::Rgb24Stride(format.width);
        const size_t needed = stride * static_cast<size_t>(format.height);
        if (!format.valid || needed > static_cast<size_t>(INT32_MAX)) return E_FAIL;
        if (buffer && decoded && scratch.size() >= needed) {
            // The frame this grab's size query decoded, of the caps just checked.
            if (*bufferSize < 0 || static_cast<size_t>(*bufferSize) < needed) return E_INVALIDARG;
            std::memcpy(buffer, scratch.data(), needed);
            *bufferSize = static_cast<LONG>(needed);
            return S_OK;
        }
        preview::MappedFrame frame(format, gst_sample_get_buffer(sample.get()));
        if (!frame.ok()) {
            if (!frame.refusal().empty()) refusals_.Refused(sink_.get(), frame.refusal());
            return E_FAIL;
        }
        const media::FrameView& view = frame.view();
        const bool jpeg = view.format == media::PixelFormat::MJPEG;
        if (jpeg) {
            // The connected type describes the caps' size; a picture of another size has no rows there.
            int jw = 0, jh = 0;
            if (!media::JpegSize(view, &jw, &jh)) return E_FAIL;  // damaged: the decoder's refusal
            if (jw != view.width || jh != view.height) {
                refusals_.Refused(sink_.get(), "the JPEG is " + std::to_string(jw) + "x" + std::to_string(jh) +
                                                   ", the caps say " + std::to_string(view.width) + "x" +
                                                   std::to_string(view.height));
                return E_FAIL;
            }
            if (scratch.size() < needed) scratch.resize(needed);
            if (!media::ConvertToRgb24(view, scratch.data(), stride)) return E_FAIL;
        }
        if (!buffer) {
            std::lock_guard lock(store_->mutex);
            store_->sized = GstRef<GstCaps>::Share(caps);
            if (jpeg) {
                std::swap(store_->decoded, scratch);
                store_->hasDecoded = true;
            }
            *bufferSize = static_cast<LONG>(needed);
            return S_OK;
        }
        if (*bufferSize < 0 || static_cast<size_t>(*bufferSize) < needed) return E_INVALIDARG;
        auto* out = reinterpret_cast<uint8_t*>(buffer);
        if (jpeg)
            std::memcpy(out, scratch.data(), needed);
        else if (!media::ConvertToRgb24(view, out, stride))
            return E_FAIL;  // raw frames are checked before anything is written
        *bufferSize = static_cast<LONG>(needed);
        return S_OK;
    }

    // A frame a grab found undecodable is not fallen back to again. UI thread.
    void Undecodable(GstSample* sample) {
        GstRef<GstSample> dropped;
        std::lock_guard lock(store_->mutex);
        if (store_->sample.get() == sample) store_->newestBad = true;
        if (store_->previous.get() == sample) dropped = std::move(store_->previous);
    }

    std::unique_ptr<GrabberStore> store_;  // declared before sink_: outlives the element's callbacks
    GstRef<GstElement> sink_;
    std::optional<Demand> demanded_;         // UI thread
    std::optional<StreamFormat> connected_;  // under store_->mutex
    std::string name_;                       // UI thread
    preview::FrameRefusals refusals_;
};

}  // namespace

ClassFactory SampleGrabberFactory() {
    return [](REFIID iid, void** object) {
        if (object) *object = nullptr;
        if (!EnsureGstreamer()) return E_FAIL;
        auto grabber = MakeCom<SampleGrabber>();
        if (!grabber->valid()) return E_FAIL;
        return QueryNew(grabber, iid, object);
    };
}

}  // namespace dshow_internal
