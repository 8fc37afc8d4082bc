// Helpers of the streaming tests: the stand-in renderer, the preview graph as the viewer builds it, bounded waits.
#include "streaming_test_util.h"

#include "platform/com/com.h"  // before GLib

#include <gst/video/video.h>

#include <QCoreApplication>
#include <cstring>
#include <thread>

#include "platform/com/variant.h"
#include "platform/dshow/gst_filter.h"
#include "platform/dshow/gst_ref.h"
#include "platform/dshow/stream_format.h"

namespace streamtest {

// The old value is copied into a string before setenv, which may invalidate the pointer getenv
// returned. The optional keeps "not set" apart from "set to an empty string".
ScopedDevices::ScopedDevices(const std::string& text) {
    if (const char* old = std::getenv("VEMORA_VCAM_DEVICES")) old_ = old;
    setenv("VEMORA_VCAM_DEVICES", text.c_str(), 1);
}
// Puts back exactly the earlier state: an empty value becomes empty again, and a variable that was
// not set is removed. Nested scopes therefore unwind correctly.
ScopedDevices::~ScopedDevices() {
    if (old_)
        setenv("VEMORA_VCAM_DEVICES", old_->c_str(), 1);
    else
        unsetenv("VEMORA_VCAM_DEVICES");
}

namespace {

// Runs on the streaming thread while the test reads the count, hence the atomic. The probe sits on
// the sink's pad, so it also counts frames that the appsink later drops from its queue. Returning
// OK lets the buffer go on.
GstPadProbeReturn CountFrame(GstPad*, GstPadProbeInfo*, gpointer data) {
    static_cast<RendererLog*>(data)->frames.fetch_add(1);
    return GST_PAD_PROBE_OK;
}

// Answers the allocation query as a sink that keeps no frame would: any pool, no minimum.
GstPadProbeReturn AnswerAllocation(GstPad*, GstPadProbeInfo* info, gpointer) {
    GstQuery* query = GST_PAD_PROBE_INFO_QUERY(info);
    // A query probe can run both when the query arrives and when its answer goes back. The PUSH
    // flag marks the arrival, and only then is the query answered here. All other queries pass on
    // to the appsink.
    if (GST_QUERY_TYPE(query) != GST_QUERY_ALLOCATION || !(info->type & GST_PAD_PROBE_TYPE_PUSH))
        return GST_PAD_PROBE_OK;
    // A null pool leaves the choice of pool to upstream. The size is 4096, the minimum 0, and a
    // maximum of 0 means no limit.
    gst_query_add_allocation_pool(query, nullptr, 4096, 0, 0);
    gst_query_add_allocation_meta(query, GST_VIDEO_META_API_TYPE, nullptr);
    // HANDLED ends the query here as answered, so it does not reach the appsink.
    return GST_PAD_PROBE_HANDLED;
}

// Creates no window: the video-window calls only write to the shared log or read from it, and a
// test compares the log with what it expects. The frames go to the appsink returned by Element.
class StandInRenderer final : public ComObject<IBaseFilter, IVideoWindow, IGstFilter> {
public:
    explicit StandInRenderer(std::shared_ptr<RendererLog> log) : log_(std::move(log)) {
        log_->instances.fetch_add(1);
        // The factory returns a floating reference, which has to be sunk before this object can
        // own the element.
        sink_ = dshow_internal::GstRef<GstElement>::Sink(gst_element_factory_make("appsink", nullptr));
        auto caps = dshow_internal::ConvertibleCaps();
        // Nothing in this class pulls samples. With room for one buffer and drop off, the queue
        // would fill after the first frame and block the stream. Without sync, frames are taken as
        // they arrive and not at their clock time, and no last sample is kept alive.
        g_object_set(sink_.get(), "caps", caps.get(), "sync", FALSE, "max-buffers", 1u, "drop", TRUE,
                     "enable-last-sample", FALSE, nullptr);
        GstPad* pad = gst_element_get_static_pad(sink_.get(), "sink");
        gst_pad_add_probe(pad, GST_PAD_PROBE_TYPE_BUFFER, CountFrame, log_.get(), nullptr);
        gst_pad_add_probe(pad, GST_PAD_PROBE_TYPE_QUERY_DOWNSTREAM, AnswerAllocation, nullptr, nullptr);
        // Gives back only the reference from gst_element_get_static_pad. The element keeps the
        // pad, and the probes stay installed.
        gst_object_unref(pad);
    }
    // Balances the count from the constructor, so a test can see from the log whether the renderer
    // has been released.
    ~StandInRenderer() override { log_->instances.fetch_sub(1); }
    HRESULT QueryFilterInfo(FILTER_INFO* info) override {
        // Leaves an empty name and a null graph pointer, so the caller gets no graph reference to
        // release.
        std::memset(info, 0, sizeof *info);
        return S_OK;
    }
    HRESULT put_WindowStyle(LONG style) override {
        log_->style = style;
        return S_OK;
    }
    HRESULT put_Owner(OAHWND owner) override {
        log_->owner = owner;
        return S_OK;
    }
    HRESULT SetWindowPosition(LONG l, LONG t, LONG w, LONG h) override {
        // The log holds edges and not a size: position 10,20 with size 100x50 is stored as {10,
        // 20, 110, 70}. GetWindowPosition subtracts to get the width and height back.
        log_->position = RECT{l, t, l + w, t + h};
        return S_OK;
    }
    HRESULT GetWindowPosition(LONG* l, LONG* t, LONG* w, LONG* h) override {
        *l = log_->position.left;
        *t = log_->position.top;
        *w = log_->position.right - log_->position.left;
        *h = log_->position.bottom - log_->position.top;
        return S_OK;
    }
    HRESULT put_Visible(LONG v) override {
        log_->visible = v;
        return S_OK;
    }
    HRESULT get_Visible(LONG* v) override {
        *v = log_->visible;
        return S_OK;
    }
    // Returns a plain pointer without adding a reference. The filter keeps owning the element.
    GstElement* Element() override { return sink_.get(); }
    void JoinedGraph(IGraphBuilder*, const char*) override {}

private:
    // Declared before sink_ and so destroyed after it: the frame probe holds a raw pointer to this
    // log.
    std::shared_ptr<RendererLog> log_;
    dshow_internal::GstRef<GstElement> sink_;
};

}  // namespace

ScopedStandInRenderer::ScopedStandInRenderer() : log_(std::make_shared<RendererLog>()) {
    // The factory captures its own shared pointer, not this. A renderer that outlives the scope
    // can then still write to the log.
    auto log = log_;
    override_.emplace(CLSID_VideoRenderer, [log](REFIID iid, void** object) {
        return QueryNew(MakeCom<StandInRenderer>(log), iid, object);
    });
}

std::vector<ComPtr<IMoniker>> Walk() {
    std::vector<ComPtr<IMoniker>> out;
    ComPtr<ICreateDevEnum> devEnum;
    if (CoCreateInstance(CLSID_SystemDeviceEnum, devEnum) != S_OK) return out;
    ComPtr<IEnumMoniker> monikers;
    // For an empty category CreateClassEnumerator returns S_FALSE, which is a success code, and
    // gives no enumerator. A FAILED check would let that through to the loop.
    if (devEnum->CreateClassEnumerator(CLSID_VideoInputDeviceCategory, monikers.put(), 0) != S_OK) return out;
    ComPtr<IMoniker> m;
    while (monikers->Next(1, m.put(), nullptr) == S_OK) out.push_back(m);
    return out;
}

// nullopt means that opening the property bag, reading the value or converting it failed. An empty
// name that was read correctly comes back as an empty string.
std::optional<std::string> FriendlyName(IMoniker* moniker) {
    ComPtr<IPropertyBag> bag;
    if (FAILED(moniker->BindToStorage(nullptr, nullptr, IID_IPropertyBag, bag.put_void()))) return std::nullopt;
    OleVariant v;
    if (FAILED(bag->Read("FriendlyName", v.put(), nullptr))) return std::nullopt;
    std::string s;
    if (FAILED(v.toString(s))) return std::nullopt;
    return s;
}

HRESULT PreviewGraph::Build(int index, bool run) {
    HRESULT hr = CoCreateInstance(CLSID_FilterGraph, graph);
    if (FAILED(hr)) return hr;
    if (FAILED(hr = CoCreateInstance(CLSID_SampleGrabber, grabberFilter))) return hr;
    if (FAILED(hr = CoCreateInstance(CLSID_CaptureGraphBuilder2, builder))) return hr;
    if (FAILED(hr = graph->AddFilter(grabberFilter.get(), "GRABBER"))) return hr;
    if (FAILED(hr = grabberFilter.As(grabber))) return hr;
    // The type is set before RenderStream because that call makes the connection. GrabFrame later
    // expects exactly this RGB24 type with a VIDEOINFOHEADER.
    AM_MEDIA_TYPE type{};
    type.majortype = MEDIATYPE_Video;
    type.subtype = MEDIASUBTYPE_RGB24;
    type.formattype = FORMAT_VideoInfo;
    grabber->SetMediaType(&type);
    // GetCurrentBuffer can only return a frame when buffering is on. One-shot is off so that the
    // graph does not stop after the first sample.
    grabber->SetBufferSamples(TRUE);
    grabber->SetOneShot(FALSE);
    if (FAILED(hr = builder->SetFiltergraph(graph.get()))) return hr;
    // With a negative index, or one past the end of the walk, capture stays null and RenderStream
    // is called without a source.
    if (index >= 0) {
        auto monikers = Walk();
        if (static_cast<size_t>(index) < monikers.size()) {
            monikers[static_cast<size_t>(index)]->BindToObject(nullptr, nullptr, IID_IBaseFilter, capture.put_void());
            graph->AddFilter(capture.get(), "VideoCaptureFilter");
        }
    }
    // The last argument is null, so the choice of renderer is left to the builder.
    hr = builder->RenderStream(&PIN_CATEGORY_PREVIEW, nullptr, capture.get(), grabberFilter.get(), nullptr);
    if (FAILED(hr)) return hr;
    if (FAILED(hr = graph.As(window))) return hr;
    window->put_WindowStyle(WS_CHILD | WS_CLIPSIBLINGS);
    window->SetWindowPosition(0, 0, 161, 113);
    window->put_Visible(OATRUE);
    hr = graph.As(control);
    // With run false, the graph is connected and control is set, but the test has to start it.
    if (SUCCEEDED(hr) && run) control->Run();
    return hr;
}

// Returns void because ASSERT needs it. Unlike Build, it sets no media type or buffering on the
// grabber and does not hand the graph to the builder, so the test has to do both.
void CreateGraphWithGrabber(PreviewGraph& g) {
    ASSERT_EQ(CoCreateInstance(CLSID_FilterGraph, g.graph), S_OK);
    ASSERT_EQ(CoCreateInstance(CLSID_SampleGrabber, g.grabberFilter), S_OK);
    ASSERT_EQ(CoCreateInstance(CLSID_CaptureGraphBuilder2, g.builder), S_OK);
    ASSERT_EQ(g.graph->AddFilter(g.grabberFilter.get(), "GRABBER"), S_OK);
    ASSERT_EQ(g.grabberFilter.As(g.grabber), S_OK);
}

ComPtr<IAMStreamConfig> ConfigOf(PreviewGraph& g) {
    ComPtr<IAMStreamConfig> config;
    EXPECT_EQ(g.builder->FindInterface(&PIN_CATEGORY_CAPTURE, &MEDIATYPE_Video, g.capture.get(), IID_IAMStreamConfig,
                                       config.put_void()),
              S_OK);
    return config;
}

// Lets go of the interfaces first and the graph last. Call it before TearDown compares the live
// objects with the baseline if the PreviewGraph outlives the test body.
void PreviewGraph::Release() {
    capture = nullptr;
    window = nullptr;
    control = nullptr;
    grabber = nullptr;
    grabberFilter = nullptr;
    builder = nullptr;
    graph = nullptr;
}

bool WaitUntil(const std::function<bool()>& done, std::chrono::milliseconds bound) {
    auto deadline = Clock::now() + bound;
    // The condition is tested before the deadline, so it is evaluated at least once even with a
    // bound of zero, and once more after the last sleep.
    while (!done()) {
        if (Clock::now() > deadline) return false;
        // The test blocks its own thread here, so events queued for it would not be delivered
        // without this call.
        QCoreApplication::processEvents();
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

long WaitForSample(ISampleGrabber* grabber) {
    LONG size = 0;
    // A null buffer asks for the size only. The loop goes on until the call succeeds with a size
    // above zero, that is, until a first sample has been buffered.
    WaitUntil([&] { return SUCCEEDED(grabber->GetCurrentBuffer(&size, nullptr)) && size > 0; });
    return size;
}

// Asks for the size, then the connected type, then the bytes. hr holds the result of the step that
// failed, or of the final copy, and callers check it before using the rest.
Grab GrabFrame(ISampleGrabber* grabber) {
    Grab g;
    LONG size = 0;
    g.hr = grabber->GetCurrentBuffer(&size, nullptr);
    if (FAILED(g.hr)) return g;
    AM_MEDIA_TYPE type{};
    g.hr = grabber->GetConnectedMediaType(&type);
    if (FAILED(g.hr)) return g;
    EXPECT_EQ(type.formattype, FORMAT_VideoInfo);
    EXPECT_EQ(type.subtype, MEDIASUBTYPE_RGB24);
    // A missing or too short format block leaves the header zeroed. The copy has to come before
    // FreeMediaType, which releases the block.
    if (type.pbFormat && type.cbFormat >= sizeof(VIDEOINFOHEADER))
        std::memcpy(&g.header, type.pbFormat, sizeof g.header);
    g.sampleSize = type.lSampleSize;
    FreeMediaType(type);
    g.bytes.assign(static_cast<size_t>(size), 0);
    // size now goes in as the capacity of the buffer, which was allocated to exactly that many
    // bytes.
    g.hr = grabber->GetCurrentBuffer(&size, reinterpret_cast<LONG*>(g.bytes.data()));
    return g;
}

// The view points into bytes without copying, so it is valid only while this Grab exists and its
// bytes are not changed.
vcam::BgrView Grab::view() const {
    vcam::BgrView v;
    v.data = bytes.data();
    v.width = header.bmiHeader.biWidth;
    // A negative height marks a top-down bitmap; only the number of rows is kept, so -480 becomes
    // 480.
    v.height = header.bmiHeader.biHeight < 0 ? -header.bmiHeader.biHeight : header.bmiHeader.biHeight;
    // Bitmap rows are padded to a multiple of 4 bytes: 161 pixels take 483 bytes and the stride is
    // 484.
    v.stride = static_cast<ptrdiff_t>(DibStride(v.width, 24));
    return v;
}

std::optional<uint32_t> CounterOf(const Grab& g) {
    if (FAILED(g.hr)) return std::nullopt;
    return vcam::DecodeCounter(g.view());
}

void StreamingTest::SetUp() {
    ASSERT_EQ(CoInitialize(nullptr), S_OK);
    // Taken after CoInitialize, so anything that call leaves alive is part of the baseline and not
    // reported as a leak.
    baseline_ = com_accounting::LiveObjects();
    baselineTaskMem_ = com_accounting::LiveTaskMemBlocks();
}

void StreamingTest::TearDown() {
    // Variables of the test body are gone by now, but fixture members are not and must be released
    // before this runs. EXPECT rather than ASSERT lets CoUninitialize run even when a count is
    // off.
    EXPECT_EQ(com_accounting::LiveObjects(), baseline_);
    EXPECT_EQ(com_accounting::LiveTaskMemBlocks(), baselineTaskMem_);
    CoUninitialize();
}

}  // namespace streamtest
