// Test access to the capture filters' source elements: how many are alive. Tests and the benchmark only; the program
// never includes it.
#pragma once

#include <cstddef>

// The source elements (v4l2src, pipewiresrc, ...) that capture filters were made around and that GStreamer has not
// finalised yet, whoever holds them: one per capture filter alive, none once every graph and filter is gone.
size_t LiveCaptureSourcesForTesting();
