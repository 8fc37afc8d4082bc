// The controls of a user-space V4L2 camera and their checks, following what the UVC driver answers.
#include "controls.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace fakev4l2 {

// Keeps one fixed table of control definitions and answers from it what a control is, what it
// holds now and which values it takes. The table never changes; what a camera currently holds
// lives in a ControlValues object, seeded from the table's defaults. Queries pick an entry by id,
// or the next one in id order, then fill the caller's struct from the definition and the current
// values. Writes are checked by ValidateValue, which stores nothing: the caller passes the
// adjusted value to Set.
const std::vector<ControlDef>& Controls() {
    // Built once, on the first call, and const from then on, so the pointers FindControl hands out
    // stay good. Auto Exposure's skip mask sets bits 0 and 2, which leaves items 1 (manual) and 3
    // (aperture priority) on offer.
    static const std::vector<ControlDef> defs = {
        {V4L2_CID_BRIGHTNESS, V4L2_CTRL_TYPE_INTEGER, "Brightness", -64, 64, 1, 0, 0},
        {V4L2_CID_CONTRAST, V4L2_CTRL_TYPE_INTEGER, "Contrast", 0, 200, 1, 100, 0},
        {V4L2_CID_AUTO_WHITE_BALANCE, V4L2_CTRL_TYPE_BOOLEAN, "White Balance, Automatic", 0, 1, 1, 1, 0},
        {V4L2_CID_POWER_LINE_FREQUENCY,
         V4L2_CTRL_TYPE_MENU,
         "Power Line Frequency",
         0,
         2,
         1,
         1,
         0,
         0,
         {"Disabled", "50 Hz", "60 Hz"}},
        {V4L2_CID_WHITE_BALANCE_TEMPERATURE,
         V4L2_CTRL_TYPE_INTEGER,
         "White Balance Temperature",
         2800,
         6500,
         10,
         4600,
         0,
         0,
         {},
         V4L2_CID_AUTO_WHITE_BALANCE,
         0},
        {V4L2_CID_EXPOSURE_AUTO,
         V4L2_CTRL_TYPE_MENU,
         "Auto Exposure",
         0,
         3,
         1,
         V4L2_EXPOSURE_APERTURE_PRIORITY,
         0,
         (1u << V4L2_EXPOSURE_AUTO) | (1u << V4L2_EXPOSURE_SHUTTER_PRIORITY),
         {"Auto Mode", "Manual Mode", "Shutter Priority Mode", "Aperture Priority Mode"}},
        {V4L2_CID_EXPOSURE_ABSOLUTE,
         V4L2_CTRL_TYPE_INTEGER,
         "Exposure Time, Absolute",
         3,
         2047,
         1,
         250,
         0,
         0,
         {},
         V4L2_CID_EXPOSURE_AUTO,
         V4L2_EXPOSURE_MANUAL},
        {V4L2_CID_PAN_RESET, V4L2_CTRL_TYPE_BUTTON, "Pan, Reset", 0, 0, 0, 0, V4L2_CTRL_FLAG_WRITE_ONLY},
        {V4L2_CID_PRIVACY, V4L2_CTRL_TYPE_BOOLEAN, "Privacy", 0, 1, 1, 0, V4L2_CTRL_FLAG_READ_ONLY},
    };
    return defs;
}

// Class ids are not in the table and give null too, so callers that answer them differently ask
// IsControlClass as well.
const ControlDef* FindControl(uint32_t id) {
    for (const ControlDef& d : Controls())
        if (d.id == id) return &d;
    return nullptr;
}

ControlValues::ControlValues() {
    for (const ControlDef& d : Controls()) values_[d.id] = d.defaultValue;
}

int32_t ControlValues::Get(uint32_t id) const {
    auto it = values_.find(id);
    return it == values_.end() ? 0 : it->second;
}

// Auto Exposure starts at 3 and the absolute exposure time needs 1, so that control starts
// inactive until a write sets the master to 1.
bool ControlValues::Inactive(const ControlDef& def) const {
    return def.master != 0 && Get(def.master) != def.masterManual;
}

uint32_t ControlValues::Flags(const ControlDef& def) const {
    uint32_t flags = def.flags;
    if (Inactive(def)) flags |= V4L2_CTRL_FLAG_INACTIVE;
    // Only the dependent control names its master, so masters are found by scanning for references
    // to this id.
    for (const ControlDef& other : Controls())
        if (other.master == def.id) flags |= V4L2_CTRL_FLAG_UPDATE;
    return flags;
}

namespace {

// The control classes the camera's controls fall in, as the UVC driver lists them among its controls.
struct ControlClass {
    uint32_t id;
    const char* name;
};
constexpr ControlClass kClasses[] = {{V4L2_CID_USER_CLASS, "User Controls"},
                                     {V4L2_CID_CAMERA_CLASS, "Camera Controls"}};

// What a query answers: a control, or a class entry (V4L2_CTRL_TYPE_CTRL_CLASS).
struct Entry {
    // At most one of the two pointers is set; with neither, Id() is 0, which stands for "no
    // entry".
    const ControlDef* control = nullptr;
    const ControlClass* cls = nullptr;
    uint32_t Id() const { return control ? control->id : cls ? cls->id : 0; }
};

// The entry a query asks for: the id itself, or with NEXT_CTRL the first one after it (classes and controls in
// one id order: each class entry comes just before its controls).
Entry Select(uint32_t rawId) {
    const uint32_t next = rawId & (V4L2_CTRL_FLAG_NEXT_CTRL | V4L2_CTRL_FLAG_NEXT_COMPOUND);
    const uint32_t id = rawId & ~(V4L2_CTRL_FLAG_NEXT_CTRL | V4L2_CTRL_FLAG_NEXT_COMPOUND);
    if (!next) {
        for (const ControlClass& c : kClasses)
            if (c.id == id) return {nullptr, &c};
        return {FindControl(id), nullptr};
    }
    if (!(next & V4L2_CTRL_FLAG_NEXT_CTRL)) return {};  // only compound controls asked: there are none
    // Takes the smallest id strictly above the given one, so a walk always moves forward. From 0
    // it gives the user class, then Brightness; after Privacy nothing is left and the empty entry
    // ends the walk.
    Entry best;
    for (const ControlClass& c : kClasses)
        if (c.id > id && (!best.Id() || c.id < best.Id())) best = {nullptr, &c};
    for (const ControlDef& d : Controls())
        if (d.id > id && (!best.Id() || d.id < best.Id())) best = {&d, nullptr};
    return best;
}

// What the legacy and the extended query answer alike: the control q.id asks for, with its type, name, range,
// default and flags as they are now; the rest of `q` zeroed. EINVAL where there is no such control.
template <typename Query>
int FillQuery(const ControlValues& values, Query& q) {
    const Entry e = Select(q.id);
    if (!e.Id()) return EINVAL;
    // Only after Select has read q.id, which this wipes. The zeroes also terminate the names
    // copied below, which stop one byte short of the field.
    std::memset(&q, 0, sizeof q);
    if (e.cls) {
        q.id = e.cls->id;
        q.type = V4L2_CTRL_TYPE_CTRL_CLASS;
        std::strncpy(reinterpret_cast<char*>(q.name), e.cls->name, sizeof q.name - 1);
        q.flags = V4L2_CTRL_FLAG_READ_ONLY | V4L2_CTRL_FLAG_WRITE_ONLY;
        return 0;
    }
    const ControlDef* d = e.control;
    q.id = d->id;
    q.type = d->type;
    std::strncpy(reinterpret_cast<char*>(q.name), d->name, sizeof q.name - 1);
    q.minimum = d->minimum;
    q.maximum = d->maximum;
    // The two query structs declare step with different types (signed 32-bit and unsigned 64-bit),
    // hence the cast to whichever is being filled.
    q.step = static_cast<decltype(q.step)>(d->step);
    q.default_value = d->defaultValue;
    q.flags = values.Flags(*d);
    return 0;
}

}  // namespace

bool IsControlClass(uint32_t id) {
    for (const ControlClass& c : kClasses)
        if (c.id == id) return true;
    return false;
}

int QueryControl(const ControlValues& values, v4l2_queryctrl& q) {
    return FillQuery(values, q);
}

int QueryExtControl(const ControlValues& values, v4l2_query_ext_ctrl& q) {
    if (const int err = FillQuery(values, q)) return err;
    // Set after FillQuery, which zeroes the struct; 4 is the size in bytes of an int32_t value.
    q.elem_size = 4;
    q.elems = 1;
    q.nr_of_dims = 0;
    return 0;
}

int QueryMenu(v4l2_querymenu& m) {
    const ControlDef* d = FindControl(m.id);
    if (!d || d->type != V4L2_CTRL_TYPE_MENU) return EINVAL;
    const uint32_t index = m.index;
    // A skipped item fails like an index past the end: for Auto Exposure 0 and 2 give EINVAL while
    // 1 and 3 answer, so a client must try the whole range rather than stop at the first error.
    if (index < static_cast<uint32_t>(d->minimum) || index > static_cast<uint32_t>(d->maximum) ||
        index >= d->menu.size() || (d->menuSkip >> index) & 1u)
        return EINVAL;
    std::memset(m.name, 0, sizeof m.name);
    std::strncpy(reinterpret_cast<char*>(m.name), d->menu[index], sizeof m.name - 1);
    m.reserved = 0;
    return 0;
}

// Adjusts `value` in place and leaves it alone on error. Access flags and the auto master are not
// looked at here; SetControls checks them first.
int ValidateValue(const ControlDef& def, int32_t& value) {
    switch (def.type) {
        case V4L2_CTRL_TYPE_INTEGER: {
            // 64-bit arithmetic keeps the sums below from overflowing, and a step of at least 1
            // avoids dividing by zero.
            const int64_t lo = def.minimum, hi = def.maximum, step = std::max(def.step, 1);
            int64_t v = std::clamp<int64_t>(value, lo, hi);
            // Rounds to the nearest step counted from the minimum, not from 0: with 2800 to 6500
            // by 10, 4604 becomes 4600 and 4605 becomes 4610.
            v = lo + (v - lo + step / 2) / step * step;
            // Rounding up can pass the maximum when the range is no whole number of steps: 0 to 10
            // by 4 turns 10 into 12, then back to 8.
            if (v > hi) v -= step;
            value = static_cast<int32_t>(v);
            return 0;
        }
        case V4L2_CTRL_TYPE_BOOLEAN:
            value = value != 0;
            return 0;
        case V4L2_CTRL_TYPE_MENU:
            // Must precede the shift below, which is undefined for a negative count.
            if (value < def.minimum || value > def.maximum) return ERANGE;
            if ((def.menuSkip >> value) & 1u) return EINVAL;
            return 0;
        case V4L2_CTRL_TYPE_BUTTON:
            value = 0;
            return 0;
        default:
            return EINVAL;
    }
}

}  // namespace fakev4l2
