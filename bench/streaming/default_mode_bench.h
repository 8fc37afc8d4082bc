// The summary's figures of the mode a webcam starts in (default_mode_bench.cpp).
#pragma once

#include <functional>

namespace bench {

// Prints, through `line` (name, value), the running preview's CPU on a typical USB webcam in the mode it starts in
// beside its 640x480 YUYV mode picked as a user would: the preview's share (process less camera), the whole
// process's, the camera's own, and the frames rendered a second. Call with COM initialised, on the UI thread.
void DefaultModeSummary(const std::function<void(const char*, double)>& line);

}  // namespace bench
