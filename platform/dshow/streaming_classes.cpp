// Registers the streaming classes (device enumerator, graph, grabber, capture graph builder) and initialises GStreamer
// once.
#include "platform/com/com.h"  // before GLib, whose TRUE/FALSE macros would clash

#include <gst/gst.h>

#include <cstdio>
#include <mutex>

#include "platform/builtin_classes.h"
#include "platform/dshow/devices.h"
#include "platform/dshow/dshow.h"
#include "platform/dshow/filter_graph.h"
#include "platform/dshow/gst_ref.h"
#include "platform/dshow/video_renderer.h"

namespace dshow_internal {
bool EnsureGstreamer() {
    static std::once_flag once;
    static bool ok = false;
    std::call_once(once, [] {
        GError* error = nullptr;
        ok = gst_init_check(nullptr, nullptr, &error);
        GErrorPtr owned(error);
        if (!ok) std::fprintf(stderr, "vemora: GStreamer: %s\n", error ? error->message : "cannot initialise");
    });
    return ok;
}
}  // namespace dshow_internal

namespace platform_internal {
void RegisterStreamingClasses(const RegisterFn& add) {
    add(CLSID_SystemDeviceEnum, dshow_internal::SystemDeviceEnumFactory());
    add(CLSID_FilterGraph, dshow_internal::FilterGraphFactory());
    add(CLSID_SampleGrabber, dshow_internal::SampleGrabberFactory());
    add(CLSID_CaptureGraphBuilder2, dshow_internal::CaptureGraphBuilderFactory());
    add(CLSID_VideoRenderer, CreateVideoRenderer);
}
}  // namespace platform_internal
