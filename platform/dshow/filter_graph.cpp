// The filter graph manager: a GstPipeline that holds the filters, runs and stops them, and reports stream errors.
#include "platform/dshow/filter_graph.h"

#include <atomic>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "platform/dshow/dshow_internal.h"
#include "platform/dshow/gst_ref.h"
#include "platform/dshow/streaming_handover.h"
#include "platform/dshow/video_frame.h"

namespace dshow_internal {
namespace {

// A state change the graph has not finished yet (GetState within the timeout).
constexpr HRESULT VFW_S_STATE_INTERMEDIATE = 0x00040237;
// How long Stop and the final release wait for the streaming threads to end.
constexpr GstClockTime kStateWait = 10 * GST_SECOND;

// What the bus handler reads. It runs on whichever thread posts a message, so it touches nothing
// but this, and it never changes a state: errors are written out once per run, and every message
// is dropped so the bus never fills (no main loop serves it). A sync handler that drops a message
// owns it: the message, and with it the reference it holds on the element that posted it, goes here.
struct BusWatch {
    std::atomic<bool> errorReported{false};
    std::atomic<bool> refusalReported{false};  // frames unlike their caps: told once per graph
    // The run's first error for the program (GetHealth), set with errorReported: whether its stream failed or its
    // camera went away.
    std::atomic<HRESULT> error{S_OK};
    std::atomic<bool> deviceLost{false};
};

// Whether a source's error says its camera went away: a read that fails once the device is gone (V4L2's poll
// errors on an unplugged node; the disconnected device of other sources). Any other error is its stream failing.
bool SaysDeviceLost(const GError* error) {
    return error && error->domain == GST_RESOURCE_ERROR && error->code == GST_RESOURCE_ERROR_READ;
}

GstBusSyncReply OnBusMessage(GstBus*, GstMessage* message, gpointer data) {
    auto* watch = static_cast<BusWatch*>(data);
    NoteStreamStatus(message, watch);
    if (GST_MESSAGE_TYPE(message) == GST_MESSAGE_ERROR && !watch->errorReported.exchange(true)) {
        GError* error = nullptr;
        gchar* debug = nullptr;
        gst_message_parse_error(message, &error, &debug);
        GErrorPtr errorOwned(error);
        GCharPtr debugOwned(debug);
        watch->deviceLost.store(SaysDeviceLost(error));
        watch->error.store(E_FAIL);
        std::fprintf(stderr, "vemora: %s: %s\n", GST_MESSAGE_SRC_NAME(message) ? GST_MESSAGE_SRC_NAME(message) : "?",
                     error && error->message ? error->message : "stream error");
        std::fflush(stderr);
    } else if (GST_MESSAGE_TYPE(message) == GST_MESSAGE_ELEMENT &&
               gst_message_has_name(message, preview::kFrameRefusedMessage) && !watch->refusalReported.exchange(true)) {
        const gchar* reason = gst_structure_get_string(gst_message_get_structure(message), "reason");
        std::fprintf(stderr, "vemora: %s: frame refused, %s\n",
                     GST_MESSAGE_SRC_NAME(message) ? GST_MESSAGE_SRC_NAME(message) : "?",
                     reason ? reason : "unlike its caps");
        std::fflush(stderr);
    }
    gst_message_unref(message);
    return GST_BUS_DROP;
}

OAFilterState MapState(GstState s) {
    switch (s) {
        case GST_STATE_PLAYING:
            return State_Running;
        case GST_STATE_PAUSED:
            return State_Paused;
        default:
            return State_Stopped;
    }
}

class FilterGraph final : public ComObject<IGraphBuilder, IMediaControl, IVideoWindow, IGraphHealth, IGraphInternal> {
public:
    FilterGraph() : watch_(std::make_unique<BusWatch>()) {
        pipeline_ = GstRef<GstElement>::Sink(gst_pipeline_new(nullptr));
        GstRef<GstBus> bus = GstRef<GstBus>::Adopt(gst_element_get_bus(pipeline_.get()));
        gst_bus_set_sync_handler(bus.get(), OnBusMessage, watch_.get(), nullptr);
    }

    // The last release ends everything before it returns: streaming threads joined, devices
    // closed, the bus emptied; a new graph can open the same device at once.
    ~FilterGraph() override {
        SetState(pipeline_.get(), GST_STATE_NULL);
        GetStateHandingOver(pipeline_.get(), nullptr, nullptr, kStateWait, watch_.get());
        GstRef<GstBus> bus = GstRef<GstBus>::Adopt(gst_element_get_bus(pipeline_.get()));
        gst_bus_set_sync_handler(bus.get(), nullptr, nullptr, nullptr);
        gst_bus_set_flushing(bus.get(), TRUE);
        for (Entry& e : filters_) {
            gst_bin_remove(GST_BIN(pipeline_.get()), e.gst->Element());
            e.gst->JoinedGraph(nullptr, nullptr);
        }
        filters_.clear();
        pipeline_.reset();
    }

    // ---- IGraphBuilder
    HRESULT AddFilter(IBaseFilter* filter, LPCWSTR name) override {
        if (!filter) return E_POINTER;
        ComPtr<IGstFilter> gst;
        if (FAILED(filter->QueryInterface(IID_IGstFilter, gst.put_void()))) return E_INVALIDARG;
        if (Contains(filter)) return E_INVALIDARG;
        GstElement* element = gst->Element();
        if (!element || GST_OBJECT_PARENT(element)) return E_INVALIDARG;  // in another graph
        std::string unique = UniqueName(name && *name ? name : "Filter");
        if (!gst_bin_add(GST_BIN(pipeline_.get()), element)) return E_FAIL;
        filters_.push_back(Entry{ComPtr<IBaseFilter>(filter), gst, unique});
        gst->JoinedGraph(this, unique.c_str());
        return S_OK;
    }

    HRESULT RemoveFilter(IBaseFilter* filter) override {
        if (!filter) return E_POINTER;
        for (auto it = filters_.begin(); it != filters_.end(); ++it) {
            if (!SameObject(it->filter.get(), filter)) continue;
            GstElement* element = it->gst->Element();
            SetState(element, GST_STATE_NULL);
            gst_bin_remove(GST_BIN(pipeline_.get()), element);
            it->gst->JoinedGraph(nullptr, nullptr);
            filters_.erase(it);
            return S_OK;
        }
        return VFW_E_NOT_FOUND;
    }

    HRESULT FindFilterByName(LPCWSTR name, IBaseFilter** filter) override {
        if (!name || !filter) return E_POINTER;
        *filter = nullptr;
        for (Entry& e : filters_) {
            if (e.name == name) {
                *filter = ComPtr<IBaseFilter>(e.filter).Detach();
                return S_OK;
            }
        }
        return VFW_E_NOT_FOUND;
    }

    // ---- IMediaControl
    HRESULT Run() override { return ChangeState(GST_STATE_PLAYING); }
    HRESULT Pause() override { return ChangeState(GST_STATE_PAUSED); }

    // Stop ends streaming but keeps the devices open (the pipeline goes to READY): a stopped
    // capture filter can take a new format, which the next run negotiates.
    HRESULT Stop() override {
        GstState current = GST_STATE_NULL, pending = GST_STATE_VOID_PENDING;
        gst_element_get_state(pipeline_.get(), &current, &pending, 0);
        if (current == GST_STATE_NULL) {
            // Never opened, or the device refused to open: nothing streams; children that did
            // open go back with the rest.
            SetState(pipeline_.get(), GST_STATE_NULL);
            return S_OK;
        }
        GstStateChangeReturn r = SetState(pipeline_.get(), GST_STATE_READY);
        if (r != GST_STATE_CHANGE_FAILURE)
            r = GetStateHandingOver(pipeline_.get(), nullptr, nullptr, kStateWait, watch_.get());
        Notify(&IGraphStateListener::AfterStop);
        return r == GST_STATE_CHANGE_FAILURE ? E_FAIL : S_OK;
    }

    HRESULT GetState(LONG timeoutMs, OAFilterState* state) override {
        if (!state) return E_POINTER;
        GstState current = GST_STATE_NULL, pending = GST_STATE_VOID_PENDING;
        GstClockTime wait = timeoutMs < 0 ? kStateWait : static_cast<GstClockTime>(timeoutMs) * GST_MSECOND;
        GstStateChangeReturn r = GetStateHandingOver(pipeline_.get(), &current, &pending, wait, watch_.get());
        *state = MapState(pending != GST_STATE_VOID_PENDING ? pending : current);
        if (r == GST_STATE_CHANGE_FAILURE) return E_FAIL;
        return r == GST_STATE_CHANGE_ASYNC ? VFW_S_STATE_INTERMEDIATE : S_OK;
    }

    // ---- IVideoWindow: handed to the renderer in the graph
    HRESULT put_WindowStyle(LONG style) override {
        return Forward([&](IVideoWindow* w) { return w->put_WindowStyle(style); });
    }
    HRESULT put_Owner(OAHWND owner) override {
        return Forward([&](IVideoWindow* w) { return w->put_Owner(owner); });
    }
    HRESULT SetWindowPosition(LONG left, LONG top, LONG width, LONG height) override {
        return Forward([&](IVideoWindow* w) { return w->SetWindowPosition(left, top, width, height); });
    }
    HRESULT GetWindowPosition(LONG* left, LONG* top, LONG* width, LONG* height) override {
        return Forward([&](IVideoWindow* w) { return w->GetWindowPosition(left, top, width, height); });
    }
    HRESULT put_Visible(LONG visible) override {
        return Forward([&](IVideoWindow* w) { return w->put_Visible(visible); });
    }
    HRESULT get_Visible(LONG* visible) override {
        return Forward([&](IVideoWindow* w) { return w->get_Visible(visible); });
    }

    // ---- IGraphHealth: the bus handler's record of this run and the renderer's counters. Called on the UI
    // thread, where the filters change.
    HRESULT GetHealth(GRAPH_HEALTH* health) override {
        if (!health) return E_POINTER;
        std::memset(health, 0, sizeof *health);
        health->error = watch_->error.load();
        health->deviceLost = watch_->deviceLost.load() ? TRUE : FALSE;
        health->fpsDen = 1;
        for (Entry& e : filters_) {
            ComPtr<IFrameCounts> counts;
            if (FAILED(e.filter->QueryInterface(IFrameCounts::kIid, counts.put_void()))) continue;
            const IFrameCounts::Counts c = counts->FrameCounts();
            health->framesArrived = c.arrived;
            health->framesShown = c.shown;
            health->framesRefused = c.refused;
            health->fpsNum = c.fpsNum;
            health->fpsDen = c.fpsDen;
            break;
        }
        return S_OK;
    }

    // ---- IGraphInternal
    GstElement* Pipeline() override { return pipeline_.get(); }
    bool Contains(IBaseFilter* filter) override {
        for (Entry& e : filters_)
            if (SameObject(e.filter.get(), filter)) return true;
        return false;
    }
    bool Streaming() override {
        GstState current = GST_STATE_NULL, pending = GST_STATE_VOID_PENDING;
        gst_element_get_state(pipeline_.get(), &current, &pending, 0);
        return current >= GST_STATE_PAUSED || pending >= GST_STATE_PAUSED;
    }

private:
    struct Entry {
        ComPtr<IBaseFilter> filter;
        ComPtr<IGstFilter> gst;
        std::string name;
    };

    static bool SameObject(IUnknown* a, IUnknown* b) {
        if (!a || !b) return false;
        ComPtr<IUnknown> ua, ub;
        a->QueryInterface(IID_IUnknown, ua.put_void());
        b->QueryInterface(IID_IUnknown, ub.put_void());
        return ua.get() == ub.get();
    }

    std::string UniqueName(const std::string& wanted) const {
        auto taken = [this](const std::string& n) {
            for (const Entry& e : filters_)
                if (e.name == n) return true;
            return false;
        };
        if (!taken(wanted)) return wanted;
        for (int i = 1;; ++i) {
            char suffix[16];
            std::snprintf(suffix, sizeof suffix, " %04d", i);
            if (!taken(wanted + suffix)) return wanted + suffix;
        }
    }

    void Notify(void (IGraphStateListener::*event)()) {
        for (Entry& e : filters_) {
            ComPtr<IGraphStateListener> listener;
            if (SUCCEEDED(e.filter->QueryInterface(IGraphStateListener::kIid, listener.put_void())))
                (listener.get()->*event)();
        }
    }

    // E_DEVICE_BUSY when a connected capture source's camera is held by another program (see Available).
    HRESULT SourcesAvailable() {
        for (Entry& e : filters_) {
            ComPtr<ICaptureSource> source;
            if (FAILED(e.filter->QueryInterface(ICaptureSource::kIid, source.put_void())) || !source->OutputConnected())
                continue;
            if (const HRESULT hr = source->Available(); FAILED(hr)) return hr;
        }
        return S_OK;
    }

    HRESULT ChangeState(GstState target) {
        if (!Streaming()) {
            // A camera another program took while the graph was stopped would fail only on its streaming
            // thread, after the state change had returned (a black preview reported as running): refused
            // here instead, the graph staying stopped.
            if (const HRESULT available = SourcesAvailable(); FAILED(available)) return available;
            Notify(&IGraphStateListener::BeforeRun);
            watch_->error.store(S_OK);
            watch_->deviceLost.store(false);
            watch_->errorReported.store(false);
        }
        GstStateChangeReturn r = SetState(pipeline_.get(), target);
        if (r == GST_STATE_CHANGE_FAILURE) {
            // What opened stays open, nothing streams; the error went to stderr from the bus.
            if (SetState(pipeline_.get(), GST_STATE_READY) == GST_STATE_CHANGE_FAILURE)
                SetState(pipeline_.get(), GST_STATE_NULL);  // the device would not even open
            GetStateHandingOver(pipeline_.get(), nullptr, nullptr, kStateWait, watch_.get());
            return E_FAIL;
        }
        return r == GST_STATE_CHANGE_ASYNC ? S_FALSE : S_OK;
    }

    template <class F>
    HRESULT Forward(F call) {
        for (Entry& e : filters_) {
            ComPtr<IVideoWindow> window;
            if (SUCCEEDED(e.filter->QueryInterface(IID_IVideoWindow, window.put_void()))) return call(window.get());
        }
        return E_NOINTERFACE;
    }

    // A state change, ordered for ThreadSanitizer with the streaming threads it starts and ends.
    GstStateChangeReturn SetState(GstElement* element, GstState state) {
        return SetStateHandingOver(element, state, watch_.get());
    }

    std::unique_ptr<BusWatch> watch_;  // outlives the bus handler: removed in the destructor first
    GstRef<GstElement> pipeline_;
    std::vector<Entry> filters_;  // counted references; the filters hold none back (no cycles)
};

}  // namespace

ClassFactory FilterGraphFactory() {
    return [](REFIID iid, void** object) {
        if (!EnsureGstreamer()) {
            if (object) *object = nullptr;
            return E_FAIL;
        }
        return QueryNew(MakeCom<FilterGraph>(), iid, object);
    };
}

}  // namespace dshow_internal
