// Builds the GStreamer registry of the test environment once, before the tests: checks the virtual camera is in
// it and that every plugin in it comes from the plugin paths the tests set, none from elsewhere on the machine.
#include <gst/gst.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

// The folders of a search path (colon-separated), each ending in a slash.
std::vector<std::string> Folders(const char* path) {
    std::vector<std::string> out;
    std::string rest = path ? path : "";
    while (!rest.empty()) {
        const size_t colon = rest.find(':');
        std::string folder = rest.substr(0, colon);
        if (!folder.empty()) out.push_back(folder.back() == '/' ? folder : folder + '/');
        rest = colon == std::string::npos ? std::string() : rest.substr(colon + 1);
    }
    return out;
}

}  // namespace

int main(int argc, char** argv) {
    gst_init(&argc, &argv);
    GstPlugin* plugin = gst_registry_find_plugin(gst_registry_get(), "vemoravcam");
    if (!plugin) {
        std::fprintf(stderr, "vemoravcam is not on GST_PLUGIN_PATH\n");
        return 1;
    }
    std::printf("registry ready; vemoravcam from %s\n", gst_plugin_get_filename(plugin));
    gst_object_unref(plugin);

    // Only where GST_PLUGIN_SYSTEM_PATH is set does the suite restrict the plugins (the tests' environment).
    const char* system = std::getenv("GST_PLUGIN_SYSTEM_PATH");
    if (!system) return 0;
    std::vector<std::string> allowed = Folders(system);
    for (const std::string& f : Folders(std::getenv("GST_PLUGIN_PATH"))) allowed.push_back(f);
    int foreign = 0, count = 0;
    GList* plugins = gst_registry_get_plugin_list(gst_registry_get());
    for (GList* l = plugins; l; l = l->next) {
        const gchar* file = gst_plugin_get_filename(GST_PLUGIN(l->data));
        ++count;
        if (!file) continue;  // built into GStreamer's core
        bool inside = false;
        for (const std::string& folder : allowed) inside = inside || std::string(file).rfind(folder, 0) == 0;
        if (!inside) {
            std::fprintf(stderr, "plugin from outside the tests' plugin paths: %s\n", file);
            ++foreign;
        }
    }
    gst_plugin_list_free(plugins);
    if (foreign) return 1;
    std::printf("%d plugins, all from the tests' plugin paths\n", count);
    return 0;
}
