// Factories of the streaming classes, for their registration. Platform sources only.
#pragma once

#include "platform/com/com.h"

namespace dshow_internal {
ClassFactory FilterGraphFactory();
ClassFactory SampleGrabberFactory();
ClassFactory CaptureGraphBuilderFactory();
}  // namespace dshow_internal
