// Builds the GStreamer registry of the test environment once, before the tests, and checks the virtual camera is in it.
#include <gst/gst.h>

#include <cstdio>

int main(int argc, char** argv) {
    gst_init(&argc, &argv);
    GstPlugin* plugin = gst_registry_find_plugin(gst_registry_get(), "vemoravcam");
    if (!plugin) {
        std::fprintf(stderr, "vemoravcam is not on GST_PLUGIN_PATH\n");
        return 1;
    }
    std::printf("registry ready; vemoravcam from %s\n", gst_plugin_get_filename(plugin));
    gst_object_unref(plugin);
    return 0;
}
