// What the virtual camera itself costs per frame, so other benchmarks can subtract it from their figures.
#pragma once

#include <string>

namespace bench {

// CPU seconds (all threads of the process) per frame of `vemoravcamsrc ! fakesink sync=false` for `format`
// ("YUY2", "NV12", "BGR" or "MJPEG") at width x height, over `frames` frames after a short warm-up.
// The camera runs at `fps` (1000 by default) for the measurement, paced by the pipeline clock as always; `scene`
// gives it the camera-like picture (picture=scene) instead of the two halves.
// Returns a negative value when the pipeline could not run. Initialises GStreamer when needed and registers the
// virtual camera in-process when it is not on GST_PLUGIN_PATH.
double VcamCpuPerFrame(const std::string& format, int width, int height, int frames = 300, bool scene = false,
                       int fps = 1000);

}  // namespace bench
