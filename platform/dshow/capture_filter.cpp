// The capture filter: the device's source element held to the chosen format, and its output's stream configuration.
#include "platform/dshow/capture_filter.h"
#include "platform/dshow/capture_filter_testing.h"

#include <gst/video/colorbalance.h>

#include <atomic>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "platform/dshow/devices.h"
#include "platform/dshow/dshow_internal.h"
#include "platform/dshow/gst_ref.h"
#include "platform/dshow/stream_format.h"
#include "platform/dshow/v4l2_controls.h"
#include "platform/dshow/v4l2_pool_repair.h"

namespace dshow_internal {
namespace {

// The source elements capture filters were made around that are not finalised yet (LiveCaptureSourcesForTesting).
std::atomic<size_t> gLiveSources{0};

void CountSource(GstElement* source) {
    gLiveSources.fetch_add(1, std::memory_order_relaxed);
    g_object_weak_ref(
        G_OBJECT(source), [](gpointer, GObject*) { gLiveSources.fetch_sub(1, std::memory_order_relaxed); }, nullptr);
}

// Colour-balance channels are named by our own ids, apart from V4L2's control id space.
constexpr uint32_t kColorBalanceIdBase = 0x7c000000;

class ColorBalanceControls final : public ControlBackend {
public:
    explicit ColorBalanceControls(GstElement* source) : source_(GstRef<GstElement>::Share(source)) {}

    HRESULT GetControls(std::vector<CameraControlInfo>* controls) override {
        if (!controls) return E_POINTER;
        controls->clear();
        GstColorBalance* balance = GST_COLOR_BALANCE(source_.get());
        const GList* channels = gst_color_balance_list_channels(balance);
        uint32_t index = 0;
        for (const GList* l = channels; l; l = l->next, ++index) {
            auto* channel = GST_COLOR_BALANCE_CHANNEL(l->data);
            CameraControlInfo info;
            info.id = kColorBalanceIdBase + index;
            info.name = channel->label ? channel->label : "";
            info.kind = CameraControlKind::Integer;
            info.minimum = channel->min_value;
            info.maximum = channel->max_value;
            info.step = 1;
            info.value = gst_color_balance_get_value(balance, channel);
            auto def = defaults_.find(info.id);
            if (def == defaults_.end()) def = defaults_.emplace(info.id, info.value).first;  // as first seen
            info.defaultValue = def->second;
            controls->push_back(std::move(info));
        }
        return S_OK;
    }

    HRESULT SetControl(uint32_t id, int64_t value) override {
        GstColorBalance* balance = GST_COLOR_BALANCE(source_.get());
        const GList* channels = gst_color_balance_list_channels(balance);
        if (id < kColorBalanceIdBase) return E_INVALIDARG;
        const GList* l = g_list_nth(const_cast<GList*>(channels), id - kColorBalanceIdBase);
        if (!l) return E_INVALIDARG;
        auto* channel = GST_COLOR_BALANCE_CHANNEL(l->data);
        if (value < channel->min_value || value > channel->max_value) return E_INVALIDARG;
        gst_color_balance_set_value(balance, channel, static_cast<gint>(value));
        return S_OK;
    }

private:
    GstRef<GstElement> source_;
    std::map<uint32_t, int64_t> defaults_;
};

class NoControls final : public ControlBackend {
public:
    HRESULT GetControls(std::vector<CameraControlInfo>* controls) override {
        if (!controls) return E_POINTER;
        controls->clear();
        return S_OK;
    }
    HRESULT SetControl(uint32_t, int64_t) override { return E_INVALIDARG; }
};

bool IsPipeWireSource(GstElement* source) {
    GstElementFactory* factory = gst_element_get_factory(source);
    const char* name = factory ? gst_plugin_feature_get_name(GST_PLUGIN_FEATURE(factory)) : nullptr;
    return name && std::strcmp(name, "pipewiresrc") == 0;
}

// PipeWire's source hands out frames in memory that PipeWire maps and unmaps itself: when the node
// goes (a camera unplugged, another program's virtual camera stopped) the memory goes with it, under
// the frame the grabber keeps and the preview shows. The grabber keeps frames by reference to spare a
// copy, but a reference to memory that can vanish is worth nothing: such sources copy each frame into
// memory of its own (one copy of the frame on the streaming thread; `vemora-bench pipewire` prints
// what it costs), and the buffer PipeWire lent goes back to it at once.
void MakeFramesOwnTheirMemory(GstElement* source) {
    if (!IsPipeWireSource(source)) return;
    GParamSpec* copy = g_object_class_find_property(G_OBJECT_GET_CLASS(source), "always-copy");
    if (copy && copy->value_type == G_TYPE_BOOLEAN) g_object_set(source, "always-copy", TRUE, nullptr);
}

// What the capture filter and its stream configuration objects share. UI thread only; the
// streaming threads see only the capsfilter's caps, which GStreamer guards itself.
struct CaptureDevice {
    GstRef<GstElement> bin;  // the filter's element: source ! capsfilter, with a "src" ghost pad
    GstRef<GstElement> source;
    GstRef<GstElement> capsfilter;
    std::vector<StreamFormat> formats;
    int chosen = -1;  // index set by SetFormat; -1 until then
    bool outputConnected = false;
    std::unique_ptr<ControlBackend> controls;
    std::string v4l2Node;      // the node the source itself opens (a V4L2 source); else empty
    GstRef<GstDevice> device;  // the node a PipeWire source streams from; else unused
    bool pipewire = false;
    FormatMemory memory;  // where the format chosen for this camera is kept across its capture filters
    // GStreamer 1.22's v4l2src forgets a reference on each buffer pool it orphans at a stop, and with it the element,
    // a device handle and four sockets (v4l2_pool_repair.cpp); null for other sources.
    std::unique_ptr<V4l2PoolRepair> poolRepair;

    CaptureDevice() = default;
    CaptureDevice(const CaptureDevice&) = delete;
    CaptureDevice& operator=(const CaptureDevice&) = delete;

    int CurrentIndex() const { return chosen >= 0 ? chosen : DefaultFormatIndex(formats); }
    const StreamFormat* Current() const {
        int i = CurrentIndex();
        return i >= 0 ? &formats[static_cast<size_t>(i)] : nullptr;
    }
    bool Stopped() const {
        GstState state = GST_STATE_NULL, pending = GST_STATE_VOID_PENDING;
        gst_element_get_state(bin.get(), &state, &pending, 0);
        GstState target = pending == GST_STATE_VOID_PENDING ? state : pending;
        return state <= GST_STATE_READY && target <= GST_STATE_READY;
    }
    // Holds the output to the current format; only while no stream runs, so that the next run
    // negotiates it afresh.
    void ApplyFormat() {
        const StreamFormat* f = Current();
        GstCaps* caps = f ? f->caps.get() : nullptr;
        GstCaps* old = nullptr;
        g_object_get(capsfilter.get(), "caps", &old, nullptr);
        GstRef<GstCaps> owned = GstRef<GstCaps>::Adopt(old);
        if (caps && (!old || !gst_caps_is_equal(old, caps))) g_object_set(capsfilter.get(), "caps", caps, nullptr);
    }
};

class StreamConfigObject final : public ComObject<IAMStreamConfig, ISpecifyPropertyPages, ICameraControls> {
public:
    explicit StreamConfigObject(std::shared_ptr<CaptureDevice> device) : device_(std::move(device)) {}

    HRESULT SetFormat(AM_MEDIA_TYPE* type) override {
        if (!type) return E_POINTER;
        if (type->majortype != MEDIATYPE_Video || type->formattype != FORMAT_VideoInfo || !type->pbFormat ||
            type->cbFormat < sizeof(VIDEOINFOHEADER))
            return VFW_E_INVALIDMEDIATYPE;
        VIDEOINFOHEADER vih;
        std::memcpy(&vih, type->pbFormat, sizeof vih);
        LONG width = vih.bmiHeader.biWidth;
        LONG height = vih.bmiHeader.biHeight < 0 ? -vih.bmiHeader.biHeight : vih.bmiHeader.biHeight;
        int match = -1;
        for (size_t i = 0; i < device_->formats.size(); ++i) {
            const StreamFormat& f = device_->formats[i];
            if (f.subtype != type->subtype || f.width != width || f.height != height) continue;
            REFERENCE_TIME interval = f.AvgTimePerFrame();
            // A rate of 0 takes the first rate listed for the size; otherwise it must be one listed
            // (to the 100 ns unit, allowing the rounding of the interval).
            if (vih.AvgTimePerFrame != 0 && interval != 0 &&
                (vih.AvgTimePerFrame < interval - 1 || vih.AvgTimePerFrame > interval + 1))
                continue;
            match = static_cast<int>(i);
            break;
        }
        if (match < 0) return VFW_E_INVALIDMEDIATYPE;
        // A connected output feeds a grabber and a renderer: only formats they take will do.
        if (device_->outputConnected && !device_->formats[static_cast<size_t>(match)].Convertible())
            return VFW_E_INVALIDMEDIATYPE;
        device_->chosen = match;
        if (device_->memory.store && !device_->memory.path.empty())
            device_->memory.store->byPath[device_->memory.path] = device_->formats[static_cast<size_t>(match)];
        // Takes effect at the next run; while streaming, the graph applies it before it runs again.
        if (device_->Stopped()) device_->ApplyFormat();
        return S_OK;
    }

    HRESULT GetFormat(AM_MEDIA_TYPE** type) override {
        if (!type) return E_POINTER;
        *type = nullptr;
        const StreamFormat* f = device_->Current();
        if (!f) return VFW_E_NOT_CONNECTED;
        *type = NewMediaType(*f);
        return *type ? S_OK : E_OUTOFMEMORY;
    }

    HRESULT GetNumberOfCapabilities(int* count, int* size) override {
        if (!count || !size) return E_POINTER;
        *count = static_cast<int>(device_->formats.size());
        *size = sizeof(VIDEO_STREAM_CONFIG_CAPS);
        return S_OK;
    }

    HRESULT GetStreamCaps(int index, AM_MEDIA_TYPE** type, BYTE* caps) override {
        if (!type || !caps) return E_POINTER;
        *type = nullptr;
        if (index < 0) return E_INVALIDARG;
        if (static_cast<size_t>(index) >= device_->formats.size()) return S_FALSE;
        const StreamFormat& f = device_->formats[static_cast<size_t>(index)];
        *type = NewMediaType(f);
        if (!*type) return E_OUTOFMEMORY;
        VIDEO_STREAM_CONFIG_CAPS c{};
        c.guid = FORMAT_VideoInfo;
        c.width = f.width;
        c.height = f.height;
        c.MinFrameInterval = f.AvgTimePerFrame();
        c.MaxFrameInterval = f.AvgTimePerFrame();
        std::memcpy(caps, &c, sizeof c);
        return S_OK;
    }

    HRESULT GetPages(CAUUID* pages) override {
        if (!pages) return E_POINTER;
        pages->cElems = 0;
        pages->pElems = static_cast<GUID*>(CoTaskMemAlloc(2 * sizeof(GUID)));
        if (!pages->pElems) return E_OUTOFMEMORY;
        pages->pElems[0] = CLSID_StreamFormatPropertyPage;
        pages->pElems[1] = CLSID_CameraControlPropertyPage;
        pages->cElems = 2;
        return S_OK;
    }

    HRESULT GetControls(std::vector<CameraControlInfo>* controls) override {
        return device_->controls->GetControls(controls);
    }
    HRESULT SetControl(uint32_t id, int64_t value) override { return device_->controls->SetControl(id, value); }

private:
    std::shared_ptr<CaptureDevice> device_;
};

class CaptureFilter final : public ComObject<IBaseFilter, IGstFilter, ICaptureSource, IGraphStateListener> {
public:
    explicit CaptureFilter(std::shared_ptr<CaptureDevice> device) : device_(std::move(device)) {}

    HRESULT QueryFilterInfo(FILTER_INFO* info) override {
        if (!info) return E_POINTER;
        std::memset(info, 0, sizeof *info);
        std::strncpy(info->achName, name_.c_str(), sizeof info->achName - 1);
        return S_OK;
    }

    GstElement* Element() override { return device_->bin.get(); }
    void JoinedGraph(IGraphBuilder* graph, const char* name) override {
        name_ = name ? name : "";
        if (!graph) device_->outputConnected = false;
    }

    const StreamFormat* CurrentFormat() override { return device_->Current(); }
    HRESULT Available() override {
        return !device_->v4l2Node.empty() && V4l2StreamInUse(SystemV4l2Io(), device_->v4l2Node) ? E_DEVICE_BUSY : S_OK;
    }
    bool OutputConnected() override { return device_->outputConnected; }
    void SetOutputConnected(bool connected) override {
        device_->outputConnected = connected;
        if (connected) device_->ApplyFormat();
    }
    HRESULT StreamConfig(REFIID iid, void** object) override {
        return QueryNew(MakeCom<StreamConfigObject>(device_), iid, object);
    }

    void BeforeRun() override {
        if (device_->poolRepair) device_->poolRepair->Repair();
        device_->ApplyFormat();
        if (device_->pipewire) FollowPipeWireNode();
    }
    // A PipeWire stream is never started again on the node it had: once that node went, PipeWire
    // crashes reconnecting it. The source closes at Stop, and the next run opens a new stream.
    void AfterStop() override {
        if (device_->poolRepair) device_->poolRepair->Repair();
        if (device_->pipewire) gst_element_set_state(device_->source.get(), GST_STATE_NULL);
    }

private:
    // Before a run: the node the source's camera is now. Published again, the camera is a new node,
    // which the source is pointed at. Gone, the source stays closed (locked), since a stream opened
    // on a node that is not there waits for PipeWire's half-minute time-out, then fails the run; the rest of
    // the graph runs, the grabber keeps its frame, and the next run looks again.
    void FollowPipeWireNode() {
        GstRef<GstDevice> node = CurrentNode(device_->device.get());
        GstElement* source = device_->source.get();
        if (!node) {
            gst_element_set_locked_state(source, TRUE);
            return;
        }
        gst_element_set_locked_state(source, FALSE);
        if (node.get() == device_->device.get()) return;
        GstRef<GstStructure> props = GstRef<GstStructure>::Adopt(gst_device_get_properties(node.get()));
        const char* serial = props ? gst_structure_get_string(props.get(), "object.serial") : nullptr;
        if (serial && g_object_class_find_property(G_OBJECT_GET_CLASS(source), "target-object"))
            g_object_set(source, "target-object", serial, nullptr);
        device_->device = std::move(node);
    }

    std::shared_ptr<CaptureDevice> device_;
    std::string name_;  // UI thread
};

}  // namespace

HRESULT MakeCaptureFilter(GstElement* source, GstDevice* device, IBaseFilter** filter,
                          std::unique_ptr<ControlBackend> controls, FormatMemory memory) {
    GstRef<GstElement> owned = GstRef<GstElement>::Sink(source);
    if (!filter) return E_POINTER;
    *filter = nullptr;
    if (!owned) return E_POINTER;
    // The graph before this one is gone: what its V4L2 source's pools were still held by is gone with it.
    V4l2PoolRepair::RepairDetached();
    auto state = std::make_shared<CaptureDevice>();
    CountSource(owned.get());
    state->poolRepair = V4l2PoolRepair::Attach(owned.get());
    MakeFramesOwnTheirMemory(owned.get());
    state->pipewire = IsPipeWireSource(owned.get()) && device;
    if (state->pipewire) state->device = GstRef<GstDevice>::Share(device);
    state->source = std::move(owned);
    state->bin = GstRef<GstElement>::Sink(state->poolRepair ? state->poolRepair->NewBin() : gst_bin_new(nullptr));
    state->capsfilter = GstRef<GstElement>::Sink(gst_element_factory_make("capsfilter", nullptr));
    if (!state->bin || !state->capsfilter) return E_FAIL;
    gst_bin_add_many(GST_BIN(state->bin.get()), state->source.get(), state->capsfilter.get(), nullptr);
    if (!gst_element_link(state->source.get(), state->capsfilter.get())) return VFW_E_CANNOT_CONNECT;
    GstRef<GstPad> out = GstRef<GstPad>::Adopt(gst_element_get_static_pad(state->capsfilter.get(), "src"));
    gst_element_add_pad(state->bin.get(), gst_ghost_pad_new("src", out.get()));

    if (device) {
        GstRef<GstCaps> caps = GstRef<GstCaps>::Adopt(gst_device_get_caps(device));
        state->formats = FormatsFromCaps(caps.get());
    } else {
        GstRef<GstPad> pad = GstRef<GstPad>::Adopt(gst_element_get_static_pad(state->source.get(), "src"));
        GstRef<GstCaps> caps = pad ? GstRef<GstCaps>::Adopt(gst_pad_query_caps(pad.get(), nullptr)) : nullptr;
        state->formats = FormatsFromCaps(caps.get());
    }

    // The format last chosen for this camera, where the device still lists it.
    if (memory.store) {
        auto kept = memory.store->byPath.find(memory.path);
        for (size_t i = 0; kept != memory.store->byPath.end() && i < state->formats.size(); ++i) {
            if (!state->formats[i].SameAs(kept->second)) continue;
            state->chosen = static_cast<int>(i);
            break;
        }
    }
    state->memory = std::move(memory);

    const DeviceOrigin origin = device ? ClassifyDevice(device) : DeviceOrigin{};
    // Only a source that opens the node itself: PipeWire shares a camera among its clients.
    if (origin.kind == DeviceOrigin::Kind::V4l2 && !state->pipewire) state->v4l2Node = origin.v4l2Path;
    if (controls) {
        state->controls = std::move(controls);
    } else {
        // A camera with a V4L2 node behind it (also one PipeWire serves) is reached at that node:
        // V4L2 lets a second opener use the controls while another one streams.
        if (origin.kind != DeviceOrigin::Kind::Other && !origin.v4l2Path.empty())
            state->controls = MakeV4l2Controls(SystemV4l2Io(), origin.v4l2Path);
        else if (GST_IS_COLOR_BALANCE(source))
            state->controls = std::make_unique<ColorBalanceControls>(source);
        else
            state->controls = std::make_unique<NoControls>();
    }
    state->ApplyFormat();
    auto object = MakeCom<CaptureFilter>(std::move(state));
    return object->QueryInterface(IID_IBaseFilter, reinterpret_cast<void**>(filter));
}

}  // namespace dshow_internal

size_t LiveCaptureSourcesForTesting() {
    return dshow_internal::gLiveSources.load(std::memory_order_relaxed);
}
