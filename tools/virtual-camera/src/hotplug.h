// Virtual cameras plugged in and out while a device monitor watches: which devices are out at the moment.
#pragma once

#include "description.h"

namespace vcam {

// True when a started provider has unplugged the device this configuration was made for (an element's bound
// configuration): its elements stop streaming with a disconnect error and cannot be opened, as a V4L2 camera
// pulled out. A device plugged back in is a new device with a configuration of its own.
bool DeviceUnplugged(const DeviceConfig* config);

}  // namespace vcam
