// The controls of a user-space V4L2 camera: a UVC webcam's set, with its ranges, menus, auto clusters and errors.
#pragma once

#include <linux/videodev2.h>

#include <cstdint>
#include <map>
#include <span>
#include <string>
#include <vector>

namespace fakev4l2 {

struct ControlDef {
    uint32_t id;
    uint32_t type;  // V4L2_CTRL_TYPE_*
    const char* name;
    int32_t minimum, maximum, step, defaultValue;
    uint32_t flags;                      // static flags (read-only, write-only)
    uint64_t menuSkip = 0;               // menu items the device does not offer (bit = index)
    std::vector<const char*> menu = {};  // names of the menu items by index (from 0)
    uint32_t master = 0;                 // the auto control this one depends on, 0 for none
    int32_t masterManual = 0;            // the master's value in which this control is active
};

// The controls, in id order (the order QUERYCTRL's NEXT_CTRL walks them).
const std::vector<ControlDef>& Controls();
const ControlDef* FindControl(uint32_t id);
// Whether id is one of the class entries (V4L2_CID_USER_CLASS, V4L2_CID_CAMERA_CLASS) the queries list.
bool IsControlClass(uint32_t id);

// Current values of one device's controls; starts at the defaults.
class ControlValues {
public:
    ControlValues();
    int32_t Get(uint32_t id) const;
    void Set(uint32_t id, int32_t v) { values_[id] = v; }
    // The control's flags now: the static ones, INACTIVE while its auto master is not in manual, UPDATE on masters.
    uint32_t Flags(const ControlDef& def) const;
    bool Inactive(const ControlDef& def) const;

private:
    std::map<uint32_t, int32_t> values_;
};

// Fills a QUERYCTRL / QUERY_EXT_CTRL answer; `id` carries the NEXT flags. Returns 0 or an errno value.
int QueryControl(const ControlValues& values, v4l2_queryctrl& q);
int QueryExtControl(const ControlValues& values, v4l2_query_ext_ctrl& q);
int QueryMenu(v4l2_querymenu& m);

// The value a write of `value` to `def` would leave (integers clamped to the range and rounded to the step,
// booleans to 0/1), or an errno value (ERANGE: a menu index out of range; EINVAL: a menu item not offered).
int ValidateValue(const ControlDef& def, int32_t& value);

}  // namespace fakev4l2
