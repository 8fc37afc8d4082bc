// The user-space V4L2 driver's control ioctls (values, the auto clusters' rules) and control events.
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>

#include "device_state.h"

namespace fakev4l2 {

namespace {

void ControlsChanged(Instance& in) {
    in.picture.reset();
}  // re-rendered before the next frame

constexpr size_t kMaxPendingEvents = 32;  // per open file; the oldest are dropped beyond it

void QueueEvent(OpenFile& f, v4l2_event ev) {
    ev.sequence = f.eventSequence++;
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    ev.timestamp = now;
    if (f.events.size() >= kMaxPendingEvents) f.events.pop_front();
    f.events.push_back(ev);
}

v4l2_event ControlEvent(const Instance& in, const ControlDef& d, uint32_t changes) {
    v4l2_event ev{};
    ev.type = V4L2_EVENT_CTRL;
    ev.id = d.id;
    ev.u.ctrl.changes = changes;
    ev.u.ctrl.type = d.type;
    ev.u.ctrl.value = (d.flags & V4L2_CTRL_FLAG_WRITE_ONLY) ? 0 : in.controls.Get(d.id);
    ev.u.ctrl.flags = in.controls.Flags(d);
    ev.u.ctrl.minimum = d.minimum;
    ev.u.ctrl.maximum = d.maximum;
    ev.u.ctrl.step = d.step;
    ev.u.ctrl.default_value = d.defaultValue;
    return ev;
}

// Tells every open file of the device that subscribed to `d` what changed; the file that made a value change
// hears of it only with V4L2_EVENT_SUB_FL_ALLOW_FEEDBACK, as the control framework does.
void NotifyControl(State& s, const Instance& in, const ControlDef& d, uint32_t changes, const OpenFile* setter) {
    std::vector<OpenFile*> seen;
    for (auto& [fd, file] : s.files) {
        OpenFile* f = file.get();
        if (f->inst.get() != &in || std::find(seen.begin(), seen.end(), f) != seen.end()) continue;
        seen.push_back(f);
        auto sub = f->controlEvents.find(d.id);
        if (sub == f->controlEvents.end()) continue;
        if (f == setter && changes == V4L2_EVENT_CTRL_CH_VALUE && !(sub->second & V4L2_EVENT_SUB_FL_ALLOW_FEEDBACK))
            continue;
        QueueEvent(*f, ControlEvent(in, d, changes));
    }
}

// Validates and applies a list of control writes (all or none), as S_EXT_CTRLS does; `tryOnly` checks only.
int SetControls(State& s, Instance& in, v4l2_ext_control* c, uint32_t count, bool tryOnly, uint32_t& errorIdx,
                bool single, const OpenFile* setter) {
    // First pass: access (unknown, read-only, inactive under an auto master) reports the failing index.
    // As UVC's access check: TRY names the failing control, S gives count (no control was looked at for its value).
    for (uint32_t i = 0; i < count; ++i) {
        const ControlDef* d = FindControl(c[i].id);
        errorIdx = (tryOnly || single) ? i : count;
        if (IsControlClass(c[i].id)) return EACCES;  // a class entry holds no value (UVC: EACCES)
        if (!d) return EINVAL;
        if (d->flags & V4L2_CTRL_FLAG_READ_ONLY) return EACCES;
        // Only a write checks activity (UVC's rule for S_CTRL and S_EXT_CTRLS); TRY checks the values alone.
        if (d->master && !tryOnly) {
            int32_t masterValue = in.controls.Get(d->master);
            for (uint32_t k = count; k-- > 0;)
                if (c[k].id == d->master) {
                    masterValue = c[k].value;
                    break;
                }
            if (masterValue != d->masterManual) return EACCES;
        }
    }
    // Second pass: values; a refused value fails the whole request before anything is written.
    std::vector<int32_t> values(count);
    for (uint32_t i = 0; i < count; ++i) {
        const ControlDef* d = FindControl(c[i].id);
        values[i] = c[i].value;
        if (int e = ValidateValue(*d, values[i])) {
            errorIdx = (tryOnly || single) ? i : count;
            return e;
        }
    }
    if (!tryOnly && in.described.controlError) {
        // The camera failed the USB control transfer: nothing is known to be written.
        errorIdx = single ? 0 : count;
        Log(s, in.described.node, "S_CTRL %s", strerrorname_np(in.described.controlError));
        return in.described.controlError;
    }
    for (uint32_t i = 0; i < count; ++i) {
        c[i].value = values[i];
        if (tryOnly) continue;
        const ControlDef* d = FindControl(c[i].id);
        if (d->type == V4L2_CTRL_TYPE_BUTTON) {
            Log(s, in.described.node, "S_CTRL 0x%08x press", d->id);
            continue;
        }
        std::vector<std::pair<const ControlDef*, bool>> slaves;  // the controls this one is the auto master of
        for (const ControlDef& other : Controls())
            if (other.master == d->id) slaves.emplace_back(&other, in.controls.Inactive(other));
        const bool changed = in.controls.Get(d->id) != values[i];
        in.controls.Set(d->id, values[i]);
        Log(s, in.described.node, "S_CTRL 0x%08x %d", d->id, values[i]);
        if (changed) NotifyControl(s, in, *d, V4L2_EVENT_CTRL_CH_VALUE, setter);
        for (const auto& [slave, wasInactive] : slaves)
            if (in.controls.Inactive(*slave) != wasInactive)
                NotifyControl(s, in, *slave, V4L2_EVENT_CTRL_CH_FLAGS, nullptr);
        if (d->id == V4L2_CID_BRIGHTNESS || d->id == V4L2_CID_CONTRAST) ControlsChanged(in);
    }
    errorIdx = count;
    return 0;
}

int GetControls(Instance& in, v4l2_ext_controls& cs) {
    for (uint32_t i = 0; i < cs.count; ++i) {
        const ControlDef* d = FindControl(cs.controls[i].id);
        cs.error_idx = cs.count;  // UVC's access check names no control for G_EXT_CTRLS
        if (IsControlClass(cs.controls[i].id)) return EACCES;
        if (!d) return EINVAL;
        if (d->flags & V4L2_CTRL_FLAG_WRITE_ONLY) return EACCES;
    }
    for (uint32_t i = 0; i < cs.count; ++i) {
        const ControlDef* d = FindControl(cs.controls[i].id);
        cs.controls[i].value =
            cs.which == V4L2_CTRL_WHICH_DEF_VAL ? d->defaultValue : in.controls.Get(cs.controls[i].id);
    }
    cs.error_idx = cs.count;
    return 0;
}

// Whether every control of the list belongs to the class given (0: any), as the ext-control ioctls require.
bool ClassMatches(const v4l2_ext_controls& cs) {
    if (cs.which == V4L2_CTRL_WHICH_CUR_VAL || cs.which == V4L2_CTRL_WHICH_DEF_VAL) return true;
    for (uint32_t i = 0; i < cs.count; ++i)
        if (V4L2_CTRL_ID2WHICH(cs.controls[i].id) != cs.which) return false;
    return true;
}

}  // namespace

int ControlIoctl(IoctlCall& call, unsigned long request, void* arg) {
    State& s = call.s;
    OpenFile& file = call.file;
    Instance& in = call.in;
    switch (request) {
        case VIDIOC_QUERYCTRL:
            return QueryControl(in.controls, *static_cast<v4l2_queryctrl*>(arg));
        case VIDIOC_QUERY_EXT_CTRL:
            return QueryExtControl(in.controls, *static_cast<v4l2_query_ext_ctrl*>(arg));
        case VIDIOC_QUERYMENU:
            return QueryMenu(*static_cast<v4l2_querymenu*>(arg));
        case VIDIOC_G_CTRL: {
            auto& c = *static_cast<v4l2_control*>(arg);
            const ControlDef* def = FindControl(c.id);
            if (IsControlClass(c.id)) return EACCES;
            if (!def) return EINVAL;
            if (def->flags & V4L2_CTRL_FLAG_WRITE_ONLY) return EACCES;
            c.value = in.controls.Get(c.id);
            return 0;
        }
        case VIDIOC_S_CTRL: {
            auto& c = *static_cast<v4l2_control*>(arg);
            v4l2_ext_control ext{};
            ext.id = c.id;
            ext.value = c.value;
            uint32_t idx = 0;
            if (int e = SetControls(s, in, &ext, 1, false, idx, true, &file)) return e;
            c.value = ext.value;
            return 0;
        }
        case VIDIOC_G_EXT_CTRLS:
        case VIDIOC_S_EXT_CTRLS:
        case VIDIOC_TRY_EXT_CTRLS: {
            auto& cs = *static_cast<v4l2_ext_controls*>(arg);
            if (cs.which == V4L2_CTRL_WHICH_REQUEST_VAL) return EINVAL;
            if (cs.count > 1024) return EINVAL;
            if (cs.count && !cs.controls) return EFAULT;
            if (!ClassMatches(cs)) {
                cs.error_idx = cs.count;
                return EINVAL;
            }
            if (request == VIDIOC_G_EXT_CTRLS) return GetControls(in, cs);
            if (cs.which == V4L2_CTRL_WHICH_DEF_VAL) return EINVAL;
            return SetControls(s, in, cs.controls, cs.count, request == VIDIOC_TRY_EXT_CTRLS, cs.error_idx, false,
                               &file);
        }
        case VIDIOC_SUBSCRIBE_EVENT: {
            // Control events only, as UVC: a change of a control's value or flags (its auto master switched).
            auto& sub = *static_cast<v4l2_event_subscription*>(arg);
            if (sub.type == V4L2_EVENT_CTRL && IsControlClass(sub.id)) {
                file.controlEvents[sub.id] = sub.flags;  // accepted, as UVC does; a class never changes
                return 0;
            }
            const ControlDef* def = sub.type == V4L2_EVENT_CTRL ? FindControl(sub.id) : nullptr;
            if (!def) return EINVAL;
            const bool fresh = !file.controlEvents.count(def->id);
            file.controlEvents[def->id] = sub.flags;
            // The initial state, as UVC sends it: its flags always, its value where it can be read (not a button's).
            if (fresh && (sub.flags & V4L2_EVENT_SUB_FL_SEND_INITIAL))
                QueueEvent(file,
                           ControlEvent(in, *def,
                                        V4L2_EVENT_CTRL_CH_FLAGS |
                                            ((def->flags & V4L2_CTRL_FLAG_WRITE_ONLY) ? 0 : V4L2_EVENT_CTRL_CH_VALUE)));
            return 0;
        }
        case VIDIOC_UNSUBSCRIBE_EVENT: {
            auto& sub = *static_cast<v4l2_event_subscription*>(arg);
            auto drop = [&](uint32_t id) {
                std::erase_if(file.events, [&](const v4l2_event& e) { return id == 0 || e.id == id; });
            };
            if (sub.type == V4L2_EVENT_ALL) {
                file.controlEvents.clear();
                drop(0);
            } else if (sub.type == V4L2_EVENT_CTRL) {
                file.controlEvents.erase(sub.id);
                drop(sub.id);
            }
            return 0;
        }
        case VIDIOC_DQEVENT: {
            if (file.events.empty()) return ENOENT;
            auto& ev = *static_cast<v4l2_event*>(arg);
            ev = file.events.front();
            file.events.pop_front();
            ev.pending = static_cast<uint32_t>(file.events.size());
            return 0;
        }
        default:
            return kNotMine;
    }
}

}  // namespace fakev4l2
