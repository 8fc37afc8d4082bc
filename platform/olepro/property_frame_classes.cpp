// Registers the property page classes.
#include "platform/builtin_classes.h"
#include "platform/dshow/dshow.h"
#include "platform/olepro/pages.h"

namespace platform_internal {
// Hands the given callback one creator function per page class ID, so CoCreateInstance in the
// property frame can make either page.
void RegisterPropertyFrameClasses(const RegisterFn& add) {
    add(CLSID_StreamFormatPropertyPage, olepro_internal::CreateStreamFormatPage);
    add(CLSID_CameraControlPropertyPage, olepro_internal::CreateCameraControlPage);
}
}  // namespace platform_internal
