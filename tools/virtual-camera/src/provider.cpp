// The virtual camera's device provider: one GstDevice per described camera, re-read on every probe.
#include "provider.h"

#include <cstdio>
#include <new>
#include <string>

#include "gst_ptr.h"
#include "vcamsrc.h"

#define GST_CAT_DEFAULT vemora_vcam_debug

namespace {
struct DeviceState {
    std::shared_ptr<const vcam::DeviceConfig> config;
};
}  // namespace

using GstVemoraVcamDevicePrivate = DeviceState;

struct _GstVemoraVcamDevice {
    GstDevice parent;
};

G_DEFINE_TYPE_WITH_PRIVATE(GstVemoraVcamDevice, gst_vemora_vcam_device, GST_TYPE_DEVICE)

static DeviceState& DevState(gpointer self) {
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
    const std::shared_ptr<const vcam::DeviceConfig>& config = DevState(device).config;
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
    if (GST_IS_VEMORA_VCAM_SRC(element)) vcam::BindSource(GST_VEMORA_VCAM_SRC(element), config);
    return element;
}

static gboolean gst_vemora_vcam_device_reconfigure_element(GstDevice* device, GstElement* element) {
    const std::shared_ptr<const vcam::DeviceConfig>& config = DevState(device).config;
    if (!config || config->failBind || !GST_IS_VEMORA_VCAM_SRC(element) || GST_STATE(element) != GST_STATE_NULL)
        return FALSE;
    vcam::BindSource(GST_VEMORA_VCAM_SRC(element), config);
    return TRUE;
}

static void gst_vemora_vcam_device_class_init(GstVemoraVcamDeviceClass* klass) {
    G_OBJECT_CLASS(klass)->finalize = gst_vemora_vcam_device_finalize;
    GST_DEVICE_CLASS(klass)->create_element = gst_vemora_vcam_device_create_element;
    GST_DEVICE_CLASS(klass)->reconfigure_element = gst_vemora_vcam_device_reconfigure_element;
}

struct _GstVemoraVcamProvider {
    GstDeviceProvider parent;
};

G_DEFINE_TYPE(GstVemoraVcamProvider, gst_vemora_vcam_provider, GST_TYPE_DEVICE_PROVIDER)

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
    return device;
}

static GList* gst_vemora_vcam_provider_probe(GstDeviceProvider*) {
    vcam::Description d = vcam::LoadDescription();
    for (const std::string& e : d.errors) g_printerr("vemoravcam: description %s\n", e.c_str());
    GList* list = nullptr;
    for (const vcam::DeviceConfig& c : d.devices) list = g_list_append(list, gst_object_ref_sink(MakeDevice(c)));
    return list;
}

static void gst_vemora_vcam_provider_init(GstVemoraVcamProvider*) {}

static void gst_vemora_vcam_provider_class_init(GstVemoraVcamProviderClass* klass) {
    GstDeviceProviderClass* dp = GST_DEVICE_PROVIDER_CLASS(klass);
    dp->probe = gst_vemora_vcam_provider_probe;
    gst_device_provider_class_set_static_metadata(dp, "Vemora virtual camera provider", "Video/Source",
                                                  "Lists the configured virtual cameras", "Vemora");
}
