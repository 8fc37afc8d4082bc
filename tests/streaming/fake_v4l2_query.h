// The control query records as a fake driver fills them: one place for the fields the kernel sets, for any table.
#pragma once

#include <linux/videodev2.h>

#include <cstdint>
#include <cstring>

namespace streamtest {

// Clears `q` and sets its id, kind, range, default and flags from `c` (a table entry with those members); the
// name is the caller's, since drivers differ in how they terminate it.
template <class Control>
void FillQuery(const Control& c, v4l2_query_ext_ctrl* q) {
    std::memset(q, 0, sizeof *q);
    q->id = c.id;
    q->type = c.type;
    q->minimum = c.minimum;
    q->maximum = c.maximum;
    q->step = c.step;
    q->default_value = c.defaultValue;
    q->flags = c.flags;
    q->elems = 1;
}

// The older record: 32-bit range, step and default, as a driver without QUERY_EXT_CTRL gives them.
template <class Control>
void FillQuery(const Control& c, v4l2_queryctrl* q) {
    std::memset(q, 0, sizeof *q);
    q->id = c.id;
    q->type = c.type;
    q->minimum = static_cast<int32_t>(c.minimum);
    q->maximum = static_cast<int32_t>(c.maximum);
    q->step = static_cast<int32_t>(c.step);
    q->default_value = static_cast<int32_t>(c.defaultValue);
    q->flags = c.flags;
}

}  // namespace streamtest
