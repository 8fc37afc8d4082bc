// Virtual cameras plugged in and out while a device monitor watches: which devices are out at the moment.
#pragma once

#include <atomic>
#include <memory>

#include "description.h"

namespace vcam {

// One stay of a device in the machine, from being plugged in to being pulled out. Every GstDevice made of the same
// description line while the device is in shares it (a probe's, and the started provider's), and so does every
// element made of one of them or opened by the device's id. Once out it stays out: its elements stop streaming
// with a disconnect error and cannot be opened, as a V4L2 camera pulled out; a device plugged back in is a new stay.
struct Plug {
    std::atomic<bool> out{false};
};

// The stay of the device `config` describes, as it is now: the current one while the device is in, else a new one.
std::shared_ptr<Plug> CurrentPlug(const DeviceConfig& config);

}  // namespace vcam
