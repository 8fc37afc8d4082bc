// Registers the streaming classes (device enumerator, graph, grabber, capture graph builder, renderer).
#include "platform/builtin_classes.h"

namespace platform_internal {
void RegisterStreamingClasses(const RegisterFn&) {}
}  // namespace platform_internal
