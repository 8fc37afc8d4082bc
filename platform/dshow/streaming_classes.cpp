// Registers the streaming classes (device enumerator, graph, grabber, capture graph builder, renderer).
#include "platform/builtin_classes.h"
#include "platform/dshow/video_renderer.h"

namespace platform_internal {
void RegisterStreamingClasses(const RegisterFn& add) {
    add(CLSID_VideoRenderer, CreateVideoRenderer);
}
}  // namespace platform_internal
