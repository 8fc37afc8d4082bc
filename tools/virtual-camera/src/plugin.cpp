// Registration of the virtual camera's features, shared by the loadable plugin and the in-process registration.
#include "plugin.h"

#include "provider.h"
#include "vcamsrc.h"
#include "vemora_vcam.h"

// Registers the element and the device provider through one init function, which GStreamer runs
// for the loaded module and vemora_vcam_register_static passes on for in-process use.
GST_DEBUG_CATEGORY(vemora_vcam_debug);

gboolean vemora_vcam_plugin_init(GstPlugin* plugin) {
    GST_DEBUG_CATEGORY_INIT(vemora_vcam_debug, "vemoravcam", 0, "Vemora virtual camera");
    // Rank NONE keeps autoplugging from picking the element; the provider's higher rank lets
    // device monitors use it.
    return gst_element_register(plugin, vcam::kElementName, GST_RANK_NONE, GST_TYPE_VEMORA_VCAM_SRC) &&
           gst_device_provider_register(plugin, vcam::kProviderName, GST_RANK_MARGINAL, GST_TYPE_VEMORA_VCAM_PROVIDER);
}

int vemora_vcam_register_static(void) {
    // A plugin already registered under this name counts as success, so repeated calls do not
    // register twice.
    if (GstPlugin* existing = gst_registry_find_plugin(gst_registry_get(), vcam::kPluginName)) {
        gst_object_unref(existing);
        return 1;
    }
    return gst_plugin_register_static(GST_VERSION_MAJOR, GST_VERSION_MINOR, vcam::kPluginName,
                                      "Vemora virtual cameras for tests and demos", vemora_vcam_plugin_init,
                                      VEMORA_VCAM_VERSION, "unknown", "vemora", "vemora", "vemora")
               ? 1
               : 0;
}
