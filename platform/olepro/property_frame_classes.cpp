// Registers the property page classes.
#include "platform/builtin_classes.h"

namespace platform_internal {
void RegisterPropertyFrameClasses(const RegisterFn&) {}
}  // namespace platform_internal
