// Entry point that registers the virtual camera's element and device provider with a plugin.
#pragma once

#include <gst/gst.h>

gboolean vemora_vcam_plugin_init(GstPlugin* plugin);
