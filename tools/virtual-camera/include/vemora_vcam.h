// In-process registration of the virtual camera plugin, for tests that do not load it from GST_PLUGIN_PATH.
#pragma once

#ifdef __cplusplus
extern "C" {
#endif

// Registers the "vemoravcam" plugin (device provider "vemoravcamdeviceprovider", element "vemoravcamsrc")
// with the default registry. Call after gst_init(). When the plugin is already known (for example found on
// GST_PLUGIN_PATH), nothing is registered a second time. Returns nonzero when the plugin is available.
__attribute__((visibility("default"))) int vemora_vcam_register_static(void);

#ifdef __cplusplus
}
#endif
