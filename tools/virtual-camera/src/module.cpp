// The loadable form of the virtual camera plugin (found on GST_PLUGIN_PATH).
#include "plugin.h"

#define PACKAGE "vemora"
GST_PLUGIN_DEFINE(GST_VERSION_MAJOR, GST_VERSION_MINOR, vemoravcam, "Vemora virtual cameras for tests and demos",
                  vemora_vcam_plugin_init, VEMORA_VCAM_VERSION, "MIT/X11", "vemora", "vemora")
