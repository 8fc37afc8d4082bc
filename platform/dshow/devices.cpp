// The system device enumerator: video capture devices from GStreamer's device providers, their monikers and
// property bags.
#include "platform/com/com.h"  // before GLib, whose TRUE/FALSE macros would clash

#include <gst/gst.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <numeric>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "platform/dshow/capture_filter.h"
#include "platform/dshow/device_providers.h"
#include "platform/dshow/device_watch.h"
#include "platform/dshow/devices.h"
#include "platform/dshow/dshow.h"
#include "platform/dshow/gst_ref.h"
#include "platform/dshow/v4l2_controls.h"

namespace dshow_internal {
namespace {

GstRef<GstDevice> SharedNodeOfBusyCamera(GstDevice* device, const std::string& path);

struct DeviceRecord {
    GstRef<GstDevice> device;
    std::optional<std::string> name;        // the display name's bytes as the provider gave them
    std::string path;                       // DevicePath()
    std::shared_ptr<ChosenFormats> chosen;  // the enumerator's formats chosen per camera; may be null
};

std::shared_ptr<const DeviceRecord> MakeRecord(GstRef<GstDevice> device, std::shared_ptr<ChosenFormats> chosen) {
    auto record = std::make_shared<DeviceRecord>();
    record->chosen = std::move(chosen);
    GCharPtr name(gst_device_get_display_name(device.get()));
    if (name && *name) record->name = std::string(name.get());
    record->path = DevicePath(device.get());
    record->device = std::move(device);
    return record;
}

class PropertyBag final : public ComObject<IPropertyBag> {
public:
    explicit PropertyBag(std::shared_ptr<const DeviceRecord> record) : record_(std::move(record)) {}

    HRESULT Read(LPCOLESTR name, VARIANT* value, IErrorLog*) override {
        if (!name || !value) return E_POINTER;
        if (std::strcmp(name, "DevicePath") == 0) {
            BSTR text = SysAllocStringLen(record_->path.data(), record_->path.size());
            if (!text) return E_OUTOFMEMORY;
            VariantClear(value);
            value->vt = VT_BSTR;
            value->bstrVal = text;
            return S_OK;
        }
        if (std::strcmp(name, "FriendlyName") != 0) return E_INVALIDARG;
        if (!record_->name) return E_FAIL;  // a device without a display name has no friendly name
        BSTR text = SysAllocStringLen(record_->name->data(), record_->name->size());
        if (!text) return E_OUTOFMEMORY;
        VariantClear(value);
        value->vt = VT_BSTR;
        value->bstrVal = text;
        return S_OK;
    }

private:
    std::shared_ptr<const DeviceRecord> record_;
};

class DeviceMoniker final : public ComObject<IMoniker> {
public:
    explicit DeviceMoniker(std::shared_ptr<const DeviceRecord> record) : record_(std::move(record)) {}

    HRESULT BindToObject(IBindCtx*, IMoniker*, REFIID iid, void** object) override {
        if (!object) return E_POINTER;
        *object = nullptr;
        if (iid != IID_IBaseFilter && iid != IID_IUnknown) return E_NOINTERFACE;
        GstRef<GstDevice> device = CurrentNode(record_->device.get());
        if (!device) return VFW_E_NO_CAPTURE_HARDWARE;
        // A V4L2 camera another program streams from through PipeWire (a browser, a call): PipeWire shares a camera
        // among its clients, so its node of the same camera is bound instead, where the daemon offers one.
        if (GstRef<GstDevice> shared = SharedNodeOfBusyCamera(device.get(), record_->path)) device = std::move(shared);
        GstElement* element = gst_device_create_element(device.get(), nullptr);
        if (!element) return VFW_E_NO_CAPTURE_HARDWARE;
        ComPtr<IBaseFilter> filter;  // takes the element's floating reference, whatever the outcome
        HRESULT hr = MakeCaptureFilter(element, device.get(), filter.put(), nullptr, {record_->chosen, record_->path});
        if (FAILED(hr)) return hr;
        return filter->QueryInterface(iid, object);
    }

    HRESULT BindToStorage(IBindCtx*, IMoniker*, REFIID iid, void** object) override {
        if (!object) return E_POINTER;
        *object = nullptr;
        if (iid != IID_IPropertyBag) return E_NOINTERFACE;
        return QueryNew(MakeCom<PropertyBag>(record_), iid, object);
    }

    HRESULT IsEqual(IMoniker* other) override {
        const auto* device = dynamic_cast<const DeviceMoniker*>(other);
        return device && device->record_->path == record_->path ? S_OK : S_FALSE;
    }

private:
    std::shared_ptr<const DeviceRecord> record_;
};

class EnumMoniker final : public ComObject<IEnumMoniker> {
public:
    explicit EnumMoniker(std::vector<std::shared_ptr<const DeviceRecord>> devices) : devices_(std::move(devices)) {}

    HRESULT Next(ULONG count, IMoniker** monikers, ULONG* fetched) override {
        if (fetched) *fetched = 0;
        if (!monikers) return E_POINTER;
        if (count > 1 && !fetched) return E_INVALIDARG;
        ULONG n = 0;
        while (n < count && next_ < devices_.size()) {
            monikers[n++] = MakeCom<DeviceMoniker>(devices_[next_++]).Detach();
        }
        if (fetched) *fetched = n;
        return n == count ? S_OK : S_FALSE;
    }

    HRESULT Skip(ULONG count) override {
        size_t left = devices_.size() - next_;
        if (count > left) {
            next_ = devices_.size();
            return S_FALSE;
        }
        next_ += count;
        return S_OK;
    }

    HRESULT Reset() override {
        next_ = 0;
        return S_OK;
    }

private:
    std::vector<std::shared_ptr<const DeviceRecord>> devices_;
    size_t next_ = 0;
};

// Lists the devices of a category once (the class enumerator) and, on request, watches it (IDeviceWatch).
// The watch is started, stopped and destroyed on one thread (the UI thread).
class SystemDeviceEnum final : public ComObject<ICreateDevEnum, IDeviceWatch> {
public:
    HRESULT CreateClassEnumerator(REFCLSID category, IEnumMoniker** enumerator, DWORD) override {
        if (!enumerator) return E_POINTER;
        *enumerator = nullptr;
        if (category != CLSID_VideoInputDeviceCategory) return S_FALSE;  // no other category holds devices here
        if (!EnsureGstreamer()) return E_FAIL;
        std::vector<std::shared_ptr<const DeviceRecord>> records;
        for (GstRef<GstDevice>& device : ListVideoSources()) records.push_back(MakeRecord(std::move(device), chosen_));
        if (records.empty()) return S_FALSE;
        *enumerator = MakeCom<EnumMoniker>(std::move(records)).Detach();
        return S_OK;
    }

    HRESULT Advise(REFCLSID category, IDeviceChangeSink* sink) override {
        if (!sink) return E_POINTER;
        if (watch_) return E_UNEXPECTED;
        if (category != CLSID_VideoInputDeviceCategory) return S_FALSE;
        if (!EnsureGstreamer()) return E_FAIL;
        watch_ = std::make_unique<DeviceWatch>(ComPtr<IDeviceChangeSink>(sink), chosen_);
        return S_OK;
    }

    HRESULT Unadvise() override {
        if (!watch_) return S_FALSE;
        watch_.reset();
        return S_OK;
    }

private:
    // The format chosen for each camera, shared by every moniker this enumerator hands out (listed or announced):
    // a camera keeps its mode across rebuilds and replugs while the program runs.
    std::shared_ptr<ChosenFormats> chosen_ = std::make_shared<ChosenFormats>();
    std::unique_ptr<DeviceWatch> watch_;
};

std::string StringProperty(const GstStructure* props, const char* key) {
    const char* v = props ? gst_structure_get_string(props, key) : nullptr;
    return v ? std::string(v) : std::string();
}

// The number in /dev/videoN, for a numeric order of V4L2 nodes (video2 before video10).
long NodeNumber(const std::string& path) {
    size_t i = path.find_last_not_of("0123456789");
    if (i == std::string::npos || i + 1 >= path.size()) return -1;
    return std::strtol(path.c_str() + i + 1, nullptr, 10);
}

// PipeWire's node of a V4L2 camera whose stream another program owns: the node of the same camera (same path, or in
// front of the same V4L2 node); none when the camera is free, is no V4L2 camera, or PipeWire offers no node of it.
GstRef<GstDevice> SharedNodeOfBusyCamera(GstDevice* device, const std::string& path) {
    const DeviceOrigin origin = ClassifyDevice(device);
    if (origin.kind != DeviceOrigin::Kind::V4l2 || origin.v4l2Path.empty()) return {};
    if (!V4l2StreamInUse(SystemV4l2Io(), origin.v4l2Path)) return {};
    // Every provider's devices, PipeWire's nodes in front of listed V4L2 nodes included.
    for (GstRef<GstDevice>& node : ProbeVideoSources(ProviderClock::now() + kProviderAnswerWait)) {
        const DeviceOrigin o = ClassifyDevice(node.get());
        if (o.kind != DeviceOrigin::Kind::PipeWire || !CapturesVideo(o)) continue;
        if (o.v4l2Path == origin.v4l2Path || DevicePath(node.get()) == path) return node;
    }
    return {};
}

}  // namespace

GstRef<GstDevice> CurrentNode(GstDevice* device) {
    GstRef<GstDevice> same = GstRef<GstDevice>::Share(device);
    if (ClassifyDevice(device).kind != DeviceOrigin::Kind::PipeWire) return same;
    // Every provider's devices now, also a PipeWire node in front of a listed V4L2 node (which the class enumerator
    // leaves out), since a busy V4L2 camera is reached through that node (SharedNodeOfBusyCamera).
    std::vector<GstRef<GstDevice>> nodes = ProbeVideoSources(ProviderClock::now() + kProviderAnswerWait);

    GstRef<GstStructure> props = GstRef<GstStructure>::Adopt(gst_device_get_properties(device));
    const std::string serial = StringProperty(props.get(), "object.serial");
    const std::string nodeName = StringProperty(props.get(), "node.name");
    GCharPtr displayName(gst_device_get_display_name(device));
    GstRef<GstDevice> successor;
    for (GstRef<GstDevice>& node : nodes) {
        if (!gst_device_has_classes(node.get(), "Video/Source")) continue;
        GstRef<GstStructure> p = GstRef<GstStructure>::Adopt(gst_device_get_properties(node.get()));
        if (!serial.empty() && StringProperty(p.get(), "object.serial") == serial) return same;
        GCharPtr name(gst_device_get_display_name(node.get()));
        if (!successor && StringProperty(p.get(), "node.name") == nodeName && name && displayName &&
            std::strcmp(name.get(), displayName.get()) == 0)
            successor = std::move(node);
    }
    return successor;
}

DeviceOrigin ClassifyDevice(GstDevice* device) {
    DeviceOrigin o;
    GstStructure* props = gst_device_get_properties(device);
    std::string type = G_OBJECT_TYPE_NAME(device);
    std::string api = StringProperty(props, "device.api");
    // PipeWire nodes carry the properties of the device behind them (device.api may read "v4l2"),
    // so the node-level keys and the device's class decide first.
    bool pipewire = type.find("PipeWire") != std::string::npos || type.find("Pipewire") != std::string::npos ||
                    api == "pipewire" || (props && gst_structure_has_field(props, "node.name")) ||
                    (props && gst_structure_has_field(props, "object.serial"));
    if (pipewire) {
        o.kind = DeviceOrigin::Kind::PipeWire;
        o.v4l2Path = StringProperty(props, "api.v4l2.path");
        std::string objectPath = StringProperty(props, "object.path");
        if (o.v4l2Path.empty() && objectPath.rfind("v4l2:", 0) == 0) o.v4l2Path = objectPath.substr(5);
        // PipeWire's V4L2 nodes: QUERYCAP's fields as text, the capabilities in hexadecimal; udev's ID_PATH only
        // where the session manager copied the device's keys onto the node.
        o.busInfo = StringProperty(props, "api.v4l2.cap.bus_info");
        o.card = StringProperty(props, "api.v4l2.cap.card");
        o.busPath = StringProperty(props, "device.bus-path");
        o.deviceCaps =
            static_cast<uint32_t>(std::strtoul(StringProperty(props, "api.v4l2.cap.device_caps").c_str(), nullptr, 16));
    } else if (api == "v4l2" || type == "GstV4l2Device") {
        o.kind = DeviceOrigin::Kind::V4l2;
        o.v4l2Path = StringProperty(props, "device.path");
        if (o.v4l2Path.empty()) o.v4l2Path = StringProperty(props, "api.v4l2.path");
        // GStreamer's V4L2 provider: QUERYCAP's fields, and udev's ID_PATH as device.bus_path (its sysfs path
        // where udev has no ID_PATH).
        o.busInfo = StringProperty(props, "v4l2.device.bus_info");
        o.card = StringProperty(props, "v4l2.device.card");
        o.busPath = StringProperty(props, "device.bus_path");
        guint caps = 0;
        if (props && gst_structure_get_uint(props, "v4l2.device.device_caps", &caps)) o.deviceCaps = caps;
    }
    // A sysfs path names the node too (".../video4linux/video2"): only the part up to the device is its place.
    if (o.busPath.rfind("/sys/", 0) == 0) {
        const size_t node = o.busPath.find("/video4linux/");
        if (node != std::string::npos) o.busPath.erase(node);
    }
    if (props) gst_structure_free(props);
    return o;
}

bool CapturesVideo(const DeviceOrigin& origin) {
    constexpr uint32_t kVideoCapture = 0x00000001;        // V4L2_CAP_VIDEO_CAPTURE
    constexpr uint32_t kVideoCaptureMplane = 0x00001000;  // V4L2_CAP_VIDEO_CAPTURE_MPLANE
    if (origin.kind == DeviceOrigin::Kind::Other || origin.deviceCaps == 0) return true;
    return (origin.deviceCaps & (kVideoCapture | kVideoCaptureMplane)) != 0;
}

std::vector<GstRef<GstDevice>> OrderAndDeduplicate(std::vector<GstRef<GstDevice>> devices) {
    std::vector<DeviceOrigin> origins;
    for (auto& d : devices) origins.push_back(ClassifyDevice(d.get()));
    // V4L2 nodes in numeric order, in the places V4L2 devices hold; everything else keeps the
    // monitor's order (providers by rank and name, each provider's devices as it lists them).
    std::vector<size_t> order(devices.size());
    std::iota(order.begin(), order.end(), size_t{0});
    std::vector<size_t> v4l2;
    for (size_t i = 0; i < devices.size(); ++i)
        if (origins[i].kind == DeviceOrigin::Kind::V4l2) v4l2.push_back(i);
    std::vector<size_t> sorted = v4l2;
    std::stable_sort(sorted.begin(), sorted.end(), [&](size_t a, size_t b) {
        return NodeNumber(origins[a].v4l2Path) < NodeNumber(origins[b].v4l2Path);
    });
    for (size_t k = 0; k < v4l2.size(); ++k) order[v4l2[k]] = sorted[k];

    // One entry per camera: a PipeWire node in front of a V4L2 node that is listed itself goes.
    std::set<std::string> v4l2Paths;
    for (size_t i : v4l2)
        if (!origins[i].v4l2Path.empty()) v4l2Paths.insert(origins[i].v4l2Path);
    std::vector<GstRef<GstDevice>> out;
    for (size_t i : order) {
        const DeviceOrigin& o = origins[i];
        if (!CapturesVideo(o)) continue;
        if (o.kind == DeviceOrigin::Kind::PipeWire && !o.v4l2Path.empty() && v4l2Paths.count(o.v4l2Path)) continue;
        out.push_back(std::move(devices[i]));
    }
    return out;
}

std::vector<GstRef<GstDevice>> ListVideoSources() {
    if (!EnsureGstreamer()) return {};
    // Each provider asked on its own thread (started ones answer with the devices they follow), and waited for
    // only so long: a camera server that does not answer leaves out its cameras, not the others'.
    return OrderAndDeduplicate(ProbeVideoSources(ProviderClock::now() + kProviderAnswerWait));
}

std::string DevicePath(GstDevice* device) {
    const DeviceOrigin origin = ClassifyDevice(device);
    // A V4L2 camera by its place: the kernel gives a camera plugged in again the lowest node number free, which is
    // another one while the preview still holds its old node. Twins (one model, no serial) differ by their port.
    if (origin.kind != DeviceOrigin::Kind::Other) {
        if (!origin.busInfo.empty()) return "v4l2:" + origin.busInfo + "|" + origin.card;
        if (!origin.busPath.empty()) return "v4l2:" + origin.busPath + "|" + origin.card;
    }
    if (!origin.v4l2Path.empty()) return origin.v4l2Path;
    GstStructure* props = gst_device_get_properties(device);
    std::string path;
    const char* from = nullptr;
    for (const char* key : {"device.path", "object.path", "node.name", "api.libcamera.id"}) {
        path = StringProperty(props, key);
        if (!path.empty()) {
            from = key;
            break;
        }
    }
    if (props) gst_structure_free(props);
    GCharPtr name(gst_device_get_display_name(device));
    const std::string display = name ? name.get() : "";
    // A node name is the publishing program's choice, often its default ("gst-launch-1.0", the element's name), so
    // two cameras may share one: with the display name too, as a republished node is looked up (CurrentNode).
    if (from && std::strcmp(from, "node.name") == 0 && !display.empty() && display != path) return path + ":" + display;
    if (!path.empty()) return path;
    return std::string(G_OBJECT_TYPE_NAME(device)) + ":" + display;
}

ComPtr<IMoniker> MakeDeviceMoniker(GstRef<GstDevice> device, std::shared_ptr<ChosenFormats> chosen) {
    return MakeCom<DeviceMoniker>(MakeRecord(std::move(device), std::move(chosen)));
}

ClassFactory SystemDeviceEnumFactory() {
    return [](REFIID iid, void** object) { return QueryNew(MakeCom<SystemDeviceEnum>(), iid, object); };
}

}  // namespace dshow_internal
