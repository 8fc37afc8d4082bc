// The property page classes of the frame, as the class registry creates them.
#pragma once

#include "platform/com/com.h"

namespace olepro_internal {
// The stream-format page: pixel format, frame size and frame rate of an IAMStreamConfig.
HRESULT CreateStreamFormatPage(REFIID iid, void** object);
// The camera-controls page: every control of an ICameraControls, each by its kind.
HRESULT CreateCameraControlPage(REFIID iid, void** object);
}  // namespace olepro_internal
