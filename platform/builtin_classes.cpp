// Gathers the class registrations of every part of the platform.
#include "platform/builtin_classes.h"

namespace platform_internal {
void RegisterBuiltinClasses(const RegisterFn& add) {
    RegisterStreamingClasses(add);
    RegisterPropertyFrameClasses(add);
}
}  // namespace platform_internal
