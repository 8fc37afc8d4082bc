// Test access to the device watch: whether its providers have started. Tests only; the program never includes it.
#pragma once

#include <cstddef>

// The device providers whose start a device watch has asked for and that have not got through it yet (started or
// failed). Until then a camera pulled out and plugged in again may be met only as it is afterwards.
size_t DeviceProviderStartsPendingForTesting();
