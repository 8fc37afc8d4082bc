// The classes the platform registers in the COM registry before its first use.
#pragma once

#include <functional>

#include "platform/com/com.h"

namespace platform_internal {
using RegisterFn = std::function<void(REFCLSID, ClassFactory)>;

// Calls each part of the platform to register its classes.
void RegisterBuiltinClasses(const RegisterFn& add);

// Each part of the platform defines its own.
void RegisterStreamingClasses(const RegisterFn& add);
void RegisterPropertyFrameClasses(const RegisterFn& add);
}  // namespace platform_internal
