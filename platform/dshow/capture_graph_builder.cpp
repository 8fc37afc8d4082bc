// The capture graph builder: connects a capture filter through the grabber to the video renderer, and finds its stream
// configuration.
#include <cstring>
#include <vector>

#include "platform/dshow/dshow_internal.h"
#include "platform/dshow/filter_graph.h"
#include "platform/dshow/gst_ref.h"

namespace dshow_internal {
namespace {

constexpr const char* kRendererName = "Video Renderer";

bool PadAccepts(GstElement* element, GstCaps* caps) {
    GstRef<GstPad> pad = GstRef<GstPad>::Adopt(gst_element_get_static_pad(element, "sink"));
    if (!pad) return false;
    GstRef<GstCaps> accepted = GstRef<GstCaps>::Adopt(gst_pad_query_caps(pad.get(), nullptr));
    return accepted && gst_caps_can_intersect(accepted.get(), caps);
}

class CaptureGraphBuilder final : public ComObject<ICaptureGraphBuilder2> {
public:
    HRESULT SetFiltergraph(IGraphBuilder* graph) override {
        if (!graph) return E_POINTER;
        if (graph_) return E_UNEXPECTED;
        ComPtr<IGraphInternal> internal;
        if (FAILED(graph->QueryInterface(IGraphInternal::kIid, internal.put_void()))) return E_INVALIDARG;
        graph_ = ComPtr<IGraphBuilder>(graph);
        return S_OK;
    }

    HRESULT GetFiltergraph(IGraphBuilder** graph) override {
        if (!graph) return E_POINTER;
        *graph = ComPtr<IGraphBuilder>(graph_).Detach();
        return *graph ? S_OK : E_UNEXPECTED;
    }

    // source ! capsfilter(format) ! tee ! renderer
    //                                 tee ! grabber
    // The grabber keeps frames as they come and converts on request; the renderer takes the
    // camera's format itself: nothing converts every frame.
    HRESULT RenderStream(const GUID* category, const GUID* type, IUnknown* source, IBaseFilter* intermediate,
                         IBaseFilter* sink) override {
        if (category && *category != PIN_CATEGORY_PREVIEW && *category != PIN_CATEGORY_CAPTURE) return E_INVALIDARG;
        if (type && *type != MEDIATYPE_Video && *type != GUID_NULL) return VFW_E_CANNOT_RENDER;
        if (!source) return E_POINTER;
        if (!graph_) return E_UNEXPECTED;
        ComPtr<IGraphInternal> graph;
        graph_.As(graph);
        ComPtr<IBaseFilter> sourceFilter;
        ComPtr<ICaptureSource> capture;
        ComPtr<IGstFilter> sourceGst;
        if (FAILED(source->QueryInterface(IID_IBaseFilter, sourceFilter.put_void())) ||
            FAILED(source->QueryInterface(ICaptureSource::kIid, capture.put_void())) ||
            FAILED(source->QueryInterface(IID_IGstFilter, sourceGst.put_void())))
            return E_INVALIDARG;
        if (!graph->Contains(sourceFilter.get())) return VFW_E_NOT_IN_GRAPH;
        if (graph->Streaming()) return VFW_E_NOT_STOPPED;
        if (capture->OutputConnected()) return E_UNEXPECTED;

        // Decided now, from the device's list: a device with nothing that becomes 24-bit RGB
        // fails here, not later as a black preview.
        const StreamFormat* format = capture->CurrentFormat();
        if (!format || !format->Convertible()) return VFW_E_CANNOT_CONNECT;
        // A camera another program streams from fails here too: its source would open it and then fail
        // setting the format on its streaming thread, after the graph was reported built.
        if (HRESULT available = capture->Available(); FAILED(available)) return available;

        ComPtr<IGrabberConnection> grabber;
        ComPtr<IGstFilter> grabberGst;
        if (intermediate) {
            if (!graph->Contains(intermediate)) return VFW_E_NOT_IN_GRAPH;
            if (FAILED(intermediate->QueryInterface(IGrabberConnection::kIid, grabber.put_void())) ||
                FAILED(intermediate->QueryInterface(IID_IGstFilter, grabberGst.put_void())))
                return VFW_E_CANNOT_CONNECT;
            if (!grabber->AcceptsRgb24() || !PadAccepts(grabberGst->Element(), format->caps.get()))
                return VFW_E_CANNOT_CONNECT;
        }

        ComPtr<IBaseFilter> renderer;
        bool addedRenderer = false;
        if (sink) {
            if (!graph->Contains(sink)) return VFW_E_NOT_IN_GRAPH;
            renderer = ComPtr<IBaseFilter>(sink);
        } else {
            HRESULT hr = CoCreateInstance(CLSID_VideoRenderer, renderer);
            if (FAILED(hr)) return hr;
            hr = graph_->AddFilter(renderer.get(), kRendererName);
            if (FAILED(hr)) return hr;
            addedRenderer = true;
        }
        ComPtr<IGstFilter> rendererGst;
        HRESULT hr = renderer->QueryInterface(IID_IGstFilter, rendererGst.put_void());
        if (SUCCEEDED(hr) && !PadAccepts(rendererGst->Element(), format->caps.get())) hr = VFW_E_CANNOT_CONNECT;
        if (SUCCEEDED(hr))
            hr = Link(graph->Pipeline(), sourceGst->Element(), grabberGst ? grabberGst->Element() : nullptr,
                      rendererGst->Element());
        if (FAILED(hr)) {
            if (addedRenderer) graph_->RemoveFilter(renderer.get());
            return hr;
        }
        capture->SetOutputConnected(true);
        if (grabber) grabber->Connected(*format);
        return S_OK;
    }

    HRESULT FindInterface(const GUID* category, const GUID* type, IBaseFilter* filter, REFIID iid,
                          void** object) override {
        if (!object) return E_POINTER;
        *object = nullptr;
        if (!filter) return E_POINTER;
        if (category && *category != PIN_CATEGORY_CAPTURE && *category != PIN_CATEGORY_PREVIEW) return E_NOINTERFACE;
        if (type && *type != MEDIATYPE_Video && *type != GUID_NULL) return E_NOINTERFACE;
        // One output serves capture and preview alike; its interfaces come first, then the filter's.
        ComPtr<ICaptureSource> capture;
        if (SUCCEEDED(filter->QueryInterface(ICaptureSource::kIid, capture.put_void()))) {
            HRESULT hr = capture->StreamConfig(iid, object);
            if (SUCCEEDED(hr)) return hr;
        }
        if (!category) return filter->QueryInterface(iid, object);
        return E_NOINTERFACE;
    }

private:
    // Adds the tee and links everything; on failure leaves the pipeline as it was.
    static HRESULT Link(GstElement* pipeline, GstElement* source, GstElement* grabber, GstElement* renderer) {
        std::vector<GstElement*> added;
        auto add = [&](GstElement* e) {
            if (!e) return false;
            gst_bin_add(GST_BIN(pipeline), e);
            added.push_back(e);
            return true;
        };
        auto undo = [&]() {
            for (GstElement* e : added) {
                gst_element_set_state(e, GST_STATE_NULL);
                gst_bin_remove(GST_BIN(pipeline), e);
            }
            return VFW_E_CANNOT_CONNECT;
        };
        GstElement* tee = gst_element_factory_make("tee", nullptr);
        if (!add(tee)) return undo();
        if (!gst_element_link(source, tee)) return undo();
        // Both branches straight on the camera's streaming thread, the renderer's first: each only
        // swaps a reference to the frame under its lock and never waits (no clock; the renderer's
        // surface converts on the UI thread, the grabber on request), so a queue's thread and its
        // wake-up per frame would cost more than they do.
        if (!gst_element_link(tee, renderer)) return undo();
        if (grabber && !gst_element_link(tee, grabber)) return undo();
        // Elements added to a pipeline that is already past NULL follow it.
        for (GstElement* e : added) gst_element_sync_state_with_parent(e);
        return S_OK;
    }

    ComPtr<IGraphBuilder> graph_;  // counted: the builder works on the graph; the graph holds nothing of ours
};

}  // namespace

ClassFactory CaptureGraphBuilderFactory() {
    return [](REFIID iid, void** object) {
        if (object) *object = nullptr;
        if (!EnsureGstreamer()) return E_FAIL;
        return QueryNew(MakeCom<CaptureGraphBuilder>(), iid, object);
    };
}

}  // namespace dshow_internal
