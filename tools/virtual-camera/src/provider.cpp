// The virtual camera's device provider: one GstDevice per described camera, re-read on every probe; started by a
// device monitor, it follows its description file and plugs cameras in and out as the file changes.
#include "provider.h"

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <mutex>
#include <new>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>

#include "gst_ptr.h"
#include "hotplug.h"
#include "race_marks.h"
#include "vcamsrc.h"

#define GST_CAT_DEFAULT vemora_vcam_debug

namespace {
struct DeviceState {
    std::shared_ptr<const vcam::DeviceConfig> config;
    std::shared_ptr<vcam::Plug> plug;  // the device's stay, shared with its elements
};
}  // namespace

using GstVemoraVcamDevicePrivate = DeviceState;

struct _GstVemoraVcamDevice {
    GstDevice parent;
};

G_DEFINE_TYPE_WITH_PRIVATE(GstVemoraVcamDevice, gst_vemora_vcam_device, GST_TYPE_DEVICE)

// A device is made on the provider's thread and used on the monitor's (the application's) once the provider hands
// it over, under GLib locks ThreadSanitizer cannot see: made, it marks itself published (MakeDevice), and every
// use marks its arrival here.
static DeviceState& DevState(gpointer self) {
    vcam::Arrived(self);
    return *static_cast<DeviceState*>(gst_vemora_vcam_device_get_instance_private(GST_VEMORA_VCAM_DEVICE(self)));
}

static void gst_vemora_vcam_device_init(GstVemoraVcamDevice* self) {
    new (gst_vemora_vcam_device_get_instance_private(self)) DeviceState();
}

static void gst_vemora_vcam_device_finalize(GObject* object) {
    DevState(object).~DeviceState();
    G_OBJECT_CLASS(gst_vemora_vcam_device_parent_class)->finalize(object);
}

// The bind fault: the device cannot make its element, so callers get NULL as from a broken driver.
static GstElement* gst_vemora_vcam_device_create_element(GstDevice* device, const gchar* name) {
    const DeviceState& state = DevState(device);
    const std::shared_ptr<const vcam::DeviceConfig>& config = state.config;
    if (!config || config->failBind) {
        GST_INFO_OBJECT(device, "refusing to create an element (fail-bind)");
        return nullptr;
    }
    GstElementFactory* factory = gst_element_factory_find(vcam::kElementName);
    GstElement* element = nullptr;
    if (factory) {
        element = gst_element_factory_create(factory, name);
        gst_object_unref(factory);
    }
    if (!element) return nullptr;
    g_object_set(element, "device", config->id.c_str(), nullptr);
    // Another copy of the plugin's code (static and loaded) would own the type: it then finds the device by id.
    if (GST_IS_VEMORA_VCAM_SRC(element)) vcam::BindSource(GST_VEMORA_VCAM_SRC(element), config, state.plug);
    return element;
}

static gboolean gst_vemora_vcam_device_reconfigure_element(GstDevice* device, GstElement* element) {
    const DeviceState& state = DevState(device);
    const std::shared_ptr<const vcam::DeviceConfig>& config = state.config;
    if (!config || config->failBind || !GST_IS_VEMORA_VCAM_SRC(element) || GST_STATE(element) != GST_STATE_NULL)
        return FALSE;
    vcam::BindSource(GST_VEMORA_VCAM_SRC(element), config, state.plug);
    return TRUE;
}

static void gst_vemora_vcam_device_class_init(GstVemoraVcamDeviceClass* klass) {
    G_OBJECT_CLASS(klass)->finalize = gst_vemora_vcam_device_finalize;
    GST_DEVICE_CLASS(klass)->create_element = gst_vemora_vcam_device_create_element;
    GST_DEVICE_CLASS(klass)->reconfigure_element = gst_vemora_vcam_device_reconfigure_element;
}

static std::string Hex(vcam::Rgb c) {
    char buf[8];
    std::snprintf(buf, sizeof buf, "%02x%02x%02x", c.r, c.g, c.b);
    return buf;
}

static GstDevice* MakeDevice(const vcam::DeviceConfig& config) {
    vcam::CapsPtr caps(vcam::BuildCaps(config));
    vcam::StructurePtr props(gst_structure_new(
        "vemora-vcam-device", "device.path", G_TYPE_STRING, config.id.c_str(), "device.api", G_TYPE_STRING,
        "vemora-virtual", "device.index", G_TYPE_INT, config.index, "vemora.nameless", G_TYPE_BOOLEAN,
        !config.name.has_value(), "vemora.faults", G_TYPE_STRING, config.Faults().c_str(), "vemora.top", G_TYPE_STRING,
        Hex(config.colours.top).c_str(), "vemora.bottom", G_TYPE_STRING, Hex(config.colours.bottom).c_str(), nullptr));
    GstDevice* device = GST_DEVICE(g_object_new(GST_TYPE_VEMORA_VCAM_DEVICE, "display-name",
                                                config.name ? config.name->c_str() : nullptr, "caps", caps.get(),
                                                "device-class", "Video/Source", "properties", props.get(), nullptr));
    DevState(device).config = std::make_shared<const vcam::DeviceConfig>(config);
    DevState(device).plug = vcam::CurrentPlug(config);
    vcam::Published(device);
    return device;
}

static GList* gst_vemora_vcam_provider_probe(GstDeviceProvider*) {
    vcam::Description d = vcam::LoadDescription();
    for (const std::string& e : d.errors) g_printerr("vemoravcam: description %s\n", e.c_str());
    GList* list = nullptr;
    for (const vcam::DeviceConfig& c : d.devices)
        if (!c.unplugged) list = g_list_append(list, gst_object_ref_sink(MakeDevice(c)));
    return list;
}

namespace {

using namespace std::chrono_literals;

// How often a started provider looks at its description file.
constexpr auto kPollInterval = 50ms;

// Everything a device's GstDevice is made from: a device whose line changes in any of these is another camera.
std::string Key(const vcam::DeviceConfig& c) {
    std::ostringstream k;
    k << c.id << '|' << (c.name ? "n" + *c.name : std::string("-")) << '|' << Hex(c.colours.top)
      << Hex(c.colours.bottom) << '|' << c.Faults() << '|';
    for (vcam::PixelFormat f : c.formats) k << vcam::FormatName(f) << ',';
    k << '|';
    for (const vcam::Mode& m : c.modes) {
        if (m.only) k << vcam::FormatName(*m.only) << ':';
        k << m.width << 'x' << m.height << '@' << m.fpsNum << '/' << m.fpsDen << ',';
    }
    return k.str();
}

// The stays of the devices that are in, by Key(): what a probe's device and the started provider's device of the
// same line share. Weak: a stay nothing holds any more is as good as a new one.
struct Plugs {
    std::mutex lock;
    std::map<std::string, std::weak_ptr<vcam::Plug>> in;  // under lock
    static Plugs& Get() {
        static Plugs p;
        return p;
    }
    std::shared_ptr<vcam::Plug> Current(const std::string& key) {
        std::lock_guard g(lock);
        std::erase_if(in, [](const auto& e) { return e.second.expired(); });
        std::weak_ptr<vcam::Plug>& entry = in[key];
        std::shared_ptr<vcam::Plug> plug = entry.lock();
        if (!plug || plug->out) {
            plug = std::make_shared<vcam::Plug>();
            entry = plug;
        }
        return plug;
    }
    // Pulls the device of this stay out: every element of it stops.
    void PullOut(const std::shared_ptr<vcam::Plug>& plug) {
        if (!plug) return;
        plug->out = true;
        std::lock_guard g(lock);
        std::erase_if(in, [&](const auto& e) { return e.second.lock() == plug; });
    }
    // Pulls out every device that is in by an earlier probe but not among `keep`, the devices a provider that starts
    // lists: one unplugged between that probe and the start.
    void PullOutAllBut(const std::set<std::string>& keep) {
        std::lock_guard g(lock);
        for (auto it = in.begin(); it != in.end();) {
            if (keep.count(it->first)) {
                ++it;
                continue;
            }
            if (std::shared_ptr<vcam::Plug> plug = it->second.lock()) plug->out = true;
            it = in.erase(it);
        }
    }
};

std::optional<std::string> ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    std::ostringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// A started provider's state. The devices it has added are changed by the thread that starts it and then only
// by its poll thread, until stop joins that thread.
struct ProviderState {
    struct Plugged {
        std::string key;
        GstDevice* device = nullptr;  // a reference of ours; the provider holds its own while the device is listed
    };
    std::map<int, Plugged> plugged;  // by the device's index
    std::string file;                // the description file followed; empty: a fixed description
    std::string text;                // its text as last applied

    std::mutex lock;
    std::condition_variable wake;
    bool stopping = false;  // under lock
    std::thread poller;
};

}  // namespace

using GstVemoraVcamProviderPrivate = ProviderState;

struct _GstVemoraVcamProvider {
    GstDeviceProvider parent;
};

G_DEFINE_TYPE_WITH_PRIVATE(GstVemoraVcamProvider, gst_vemora_vcam_provider, GST_TYPE_DEVICE_PROVIDER)

static ProviderState& ProvState(gpointer self) {
    return *static_cast<ProviderState*>(gst_vemora_vcam_provider_get_instance_private(GST_VEMORA_VCAM_PROVIDER(self)));
}

// Takes the provider's devices to those `d` plugs in: a device gone or changed is removed (its elements stop), a
// new or changed one added, each in the order of the description.
static void ApplyDescription(GstDeviceProvider* provider, ProviderState& st, const vcam::Description& d) {
    std::map<int, const vcam::DeviceConfig*> wanted;
    for (const vcam::DeviceConfig& c : d.devices)
        if (!c.unplugged) wanted[c.index] = &c;
    for (auto it = st.plugged.begin(); it != st.plugged.end();) {
        auto w = wanted.find(it->first);
        if (w != wanted.end() && Key(*w->second) == it->second.key) {
            ++it;
            continue;
        }
        Plugs::Get().PullOut(DevState(it->second.device).plug);
        gst_device_provider_device_remove(provider, it->second.device);
        gst_object_unref(it->second.device);
        it = st.plugged.erase(it);
    }
    for (const auto& [index, config] : wanted) {
        if (st.plugged.count(index)) continue;
        GstDevice* device = MakeDevice(*config);
        gst_object_ref_sink(device);
        st.plugged[index] = {Key(*config), device};
        gst_device_provider_device_add(provider, device);
    }
}

static void PrintErrors(const vcam::Description& d) {
    for (const std::string& e : d.errors) g_printerr("vemoravcam: description %s\n", e.c_str());
}

static void Poll(GstDeviceProvider* provider, ProviderState& st) {
    std::unique_lock g(st.lock);
    while (!st.wake.wait_for(g, kPollInterval, [&] { return st.stopping; })) {
        g.unlock();
        // A file that cannot be read for a moment (replaced by a rename) changes nothing.
        if (std::optional<std::string> text = ReadFile(st.file); text && *text != st.text) {
            st.text = *text;
            const vcam::Description d = vcam::ParseDescription(*text);
            PrintErrors(d);
            ApplyDescription(provider, st, d);
        }
        g.lock();
    }
}

// Started by a device monitor: the devices of the description now, and with a description file
// (VEMORA_VCAM_CONFIG without VEMORA_VCAM_DEVICES) a thread that follows the file's changes.
static gboolean gst_vemora_vcam_provider_start(GstDeviceProvider* provider) {
    ProviderState& st = ProvState(provider);
    const char* devices = std::getenv("VEMORA_VCAM_DEVICES");
    const char* file = std::getenv("VEMORA_VCAM_CONFIG");
    st.file = !(devices && *devices) && file && *file ? file : "";
    vcam::Description d;
    if (st.file.empty()) {
        d = vcam::LoadDescription();
    } else if (std::optional<std::string> text = ReadFile(st.file)) {
        st.text = *text;
        d = vcam::ParseDescription(*text);
    } else {
        d.errors.push_back("cannot read VEMORA_VCAM_CONFIG file '" + st.file + "'");
    }
    PrintErrors(d);
    ApplyDescription(provider, st, d);
    std::set<std::string> listed;
    for (const auto& [index, p] : st.plugged) listed.insert(p.key);
    Plugs::Get().PullOutAllBut(listed);
    if (!st.file.empty()) {
        std::lock_guard g(st.lock);
        st.stopping = false;
        st.poller = std::thread(Poll, provider, std::ref(st));
    }
    return TRUE;
}

static void gst_vemora_vcam_provider_stop(GstDeviceProvider* provider) {
    ProviderState& st = ProvState(provider);
    {
        std::lock_guard g(st.lock);
        st.stopping = true;
    }
    st.wake.notify_all();
    if (st.poller.joinable()) st.poller.join();
    // The provider drops its own references of the listed devices after this. Nothing follows the file any more:
    // the devices stay in, and the ones pulled out meanwhile stay out.
    for (auto& [index, p] : st.plugged) gst_object_unref(p.device);
    st.plugged.clear();
    st.text.clear();
}

static void gst_vemora_vcam_provider_init(GstVemoraVcamProvider* self) {
    new (gst_vemora_vcam_provider_get_instance_private(self)) ProviderState();
}

static void gst_vemora_vcam_provider_finalize(GObject* object) {
    ProvState(object).~ProviderState();
    G_OBJECT_CLASS(gst_vemora_vcam_provider_parent_class)->finalize(object);
}

std::shared_ptr<vcam::Plug> vcam::CurrentPlug(const vcam::DeviceConfig& config) {
    return Plugs::Get().Current(Key(config));
}

static void gst_vemora_vcam_provider_class_init(GstVemoraVcamProviderClass* klass) {
    G_OBJECT_CLASS(klass)->finalize = gst_vemora_vcam_provider_finalize;
    GstDeviceProviderClass* dp = GST_DEVICE_PROVIDER_CLASS(klass);
    dp->probe = gst_vemora_vcam_provider_probe;
    dp->start = gst_vemora_vcam_provider_start;
    dp->stop = gst_vemora_vcam_provider_stop;
    gst_device_provider_class_set_static_metadata(dp, "Vemora virtual camera provider", "Video/Source",
                                                  "Lists the configured virtual cameras", "Vemora");
}
