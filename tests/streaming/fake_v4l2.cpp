// A fake V4L2 driver behind the open/ioctl seam: answers the control ioctls from a table, as the kernel would.
#include "fake_v4l2.h"

#include <fcntl.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "fake_v4l2_query.h"

namespace streamtest {

// Reports failure as the system calls do, with -1 and the reason in errno, so callers can use
// their normal error path.
int FakeV4l2::Fail(int e) {
    errno = e;
    return -1;
}

int FakeV4l2::open(const char* p, int flags) {
    if (failOpen || path != p) return Fail(ENOENT);
    // Masking with O_ACCMODE ignores extra flags: O_RDWR | O_NONBLOCK passes, O_RDONLY gets
    // EACCES.
    if ((flags & O_ACCMODE) != O_RDWR) return Fail(EACCES);
    ++opens;
    // Each successful open gives a new number, 41 for the first and 42 for the second, so a
    // descriptor kept from an earlier open is refused with EBADF. Only the latest one is valid.
    openFd_ = 40 + opens;
    return openFd_;
}

int FakeV4l2::close(int fd) {
    if (fd != openFd_) return Fail(EBADF);
    ++closes;
    openFd_ = -1;
    return 0;
}

FakeControl* FakeV4l2::Find(uint32_t id, bool next) {
    // Sorting first makes the first match in "next" mode the control with the smallest id above
    // the given one, whatever order the test added them in. With ids 5 and 9, next after 5 is 9
    // and next after 9 is null. The returned pointer refers into the list, so it should not be
    // kept while controls are added or sorted again.
    std::sort(controls.begin(), controls.end(), [](const FakeControl& a, const FakeControl& b) { return a.id < b.id; });
    for (FakeControl& c : controls) {
        if (next ? c.id > id : c.id == id) return &c;
    }
    return nullptr;
}

int FakeV4l2::ioctl(int fd, unsigned long request, void* arg) {
    // After a close the stored descriptor is -1, so the test for negative values keeps an ioctl on
    // -1 from matching it.
    if (fd != openFd_ || fd < 0) return Fail(EBADF);
    switch (request) {
        case VIDIOC_REQBUFS:
            // Recorded before the result is chosen, so a test also sees requests that were
            // refused.
            reqbufs.push_back(*static_cast<v4l2_requestbuffers*>(arg));
            return reqbufsErrno ? Fail(reqbufsErrno) : 0;
        case VIDIOC_QUERY_EXT_CTRL: {
            // Answers as a driver without this ioctl does, which lets a test drive the caller to
            // VIDIOC_QUERYCTRL instead.
            if (!extendedQueries) return Fail(ENOTTY);
            auto* q = static_cast<v4l2_query_ext_ctrl*>(arg);
            bool next = (q->id & V4L2_CTRL_FLAG_NEXT_CTRL) != 0;
            // The enumeration flags travel in the upper bits of the id and must be removed before
            // the lookup. Id 0 with NEXT_CTRL finds the lowest control, and EINVAL after the last
            // one ends the walk.
            FakeControl* c = Find(q->id & ~(V4L2_CTRL_FLAG_NEXT_CTRL | V4L2_CTRL_FLAG_NEXT_COMPOUND), next);
            if (!c) return Fail(EINVAL);
            FillQuery(*c, q);
            std::strncpy(q->name, c->name.c_str(), sizeof q->name - 1);
            return 0;
        }
        case VIDIOC_QUERYCTRL: {
            auto* q = static_cast<v4l2_queryctrl*>(arg);
            bool next = (q->id & V4L2_CTRL_FLAG_NEXT_CTRL) != 0;
            FakeControl* c = Find(q->id & ~(V4L2_CTRL_FLAG_NEXT_CTRL | V4L2_CTRL_FLAG_NEXT_COMPOUND), next);
            if (!c) return Fail(EINVAL);
            FillQuery(*c, q);
            std::strncpy(reinterpret_cast<char*>(q->name), c->name.c_str(), sizeof q->name - 1);
            return 0;
        }
        case VIDIOC_QUERYMENU: {
            auto* m = static_cast<v4l2_querymenu*>(arg);
            FakeControl* c = Find(m->id, false);
            if (!c) return Fail(EINVAL);
            uint32_t index = m->index;
            // An index inside the control's range can still have no entry. It gets EINVAL, and a
            // caller listing the menu has to go on to the next index.
            if (c->type == V4L2_CTRL_TYPE_MENU && c->menu.count(index)) {
                std::memset(m->name, 0, sizeof m->name);
                std::strncpy(reinterpret_cast<char*>(m->name), c->menu[index].c_str(), sizeof m->name - 1);
                return 0;
            }
            if (c->type == V4L2_CTRL_TYPE_INTEGER_MENU && c->integerMenu.count(index)) {
                m->value = c->integerMenu[index];
                return 0;
            }
            return Fail(EINVAL);
        }
        case VIDIOC_G_CTRL: {
            auto* v = static_cast<v4l2_control*>(arg);
            FakeControl* c = Find(v->id, false);
            // The plain control struct carries a 32-bit value, so 64-bit controls are reachable
            // only through the extended ioctls below.
            if (!c || c->type == V4L2_CTRL_TYPE_INTEGER64) return Fail(EINVAL);
            if (c->flags & V4L2_CTRL_FLAG_WRITE_ONLY) return Fail(EACCES);
            v->value = static_cast<int32_t>(c->value);
            return 0;
        }
        case VIDIOC_S_CTRL: {
            auto* v = static_cast<v4l2_control*>(arg);
            FakeControl* c = Find(v->id, false);
            if (!c || c->type == V4L2_CTRL_TYPE_INTEGER64) return Fail(EINVAL);
            if (c->flags & V4L2_CTRL_FLAG_READ_ONLY) return Fail(EACCES);
            if (c->setErrno) return Fail(c->setErrno);
            // A button has no meaningful range. With minimum and maximum both 0, writing 1 to
            // press it would otherwise give ERANGE.
            if (c->type != V4L2_CTRL_TYPE_BUTTON && (v->value < c->minimum || v->value > c->maximum))
                return Fail(ERANGE);
            c->value = v->value;
            // Reached only by accepted writes: a refused one changes neither the value nor this
            // log.
            writes.emplace_back(v->id, v->value);
            return 0;
        }
        case VIDIOC_G_EXT_CTRLS:
        case VIDIOC_S_EXT_CTRLS: {
            auto* cs = static_cast<v4l2_ext_controls*>(arg);
            // Handles exactly one control per call; any other count is refused with EINVAL.
            if (cs->count != 1 || !cs->controls) return Fail(EINVAL);
            v4l2_ext_control& e = cs->controls[0];
            FakeControl* c = Find(static_cast<uint32_t>(e.id), false);
            if (!c) return Fail(EINVAL);
            if (request == VIDIOC_G_EXT_CTRLS) {
                e.value64 = c->value;
                return 0;
            }
            if (c->setErrno) return Fail(c->setErrno);
            c->value = e.value64;
            writes.emplace_back(static_cast<uint32_t>(e.id), static_cast<int64_t>(e.value64));
            return 0;
        }
        default:
            return Fail(ENOTTY);
    }
}

// The default comes before the step here, while the V4L2 query structs list the step first.
// Swapping the two would still compile.
FakeControl Ctl(uint32_t id, uint32_t type, const char* name, int64_t min, int64_t max, int64_t def, uint64_t step,
                uint32_t flags, int64_t value) {
    FakeControl c;
    c.id = id;
    c.type = type;
    c.name = name;
    c.minimum = min;
    c.maximum = max;
    c.defaultValue = def;
    c.step = step;
    c.flags = flags;
    c.value = value;
    return c;
}

void AddWebcamControls(FakeV4l2& d) {
    auto add = [&](FakeControl c) { d.controls.push_back(std::move(c)); };
    add(Ctl(V4L2_CID_BRIGHTNESS, V4L2_CTRL_TYPE_INTEGER, "Brightness", -64, 64, 0, 1, 0, 10));
    add(Ctl(V4L2_CID_CONTRAST, V4L2_CTRL_TYPE_INTEGER, "Contrast", 0, 100, 50, 5, 0, 55));
    // Automatic white balance is on, so the temperature below starts inactive. The two are not
    // linked: writing 0 here leaves the INACTIVE flag as it is.
    add(Ctl(V4L2_CID_AUTO_WHITE_BALANCE, V4L2_CTRL_TYPE_BOOLEAN, "White Balance, Automatic", 0, 1, 1, 1, 0, 1));
    add(Ctl(V4L2_CID_WHITE_BALANCE_TEMPERATURE, V4L2_CTRL_TYPE_INTEGER, "White Balance Temperature", 2800, 6500, 4600,
            10, V4L2_CTRL_FLAG_INACTIVE, 4600));
    FakeControl power =
        Ctl(V4L2_CID_POWER_LINE_FREQUENCY, V4L2_CTRL_TYPE_MENU, "Power Line Frequency", 0, 2, 1, 1, 0, 2);
    power.menu = {{0, "Disabled"}, {2, "60 Hz"}};  // index 1 is a hole
    add(power);
    // The value of a menu control is an index, so the current 1 stands for the entry 800000000.
    FakeControl links = Ctl(V4L2_CID_LINK_FREQ, V4L2_CTRL_TYPE_INTEGER_MENU, "Link Frequency", 0, 1, 0, 1, 0, 1);
    links.integerMenu = {{0, 400000000}, {1, 800000000}};
    add(links);
    // Reading this one gives EACCES because it is write-only, while a write of any value is
    // accepted.
    add(Ctl(V4L2_CID_PAN_RESET, V4L2_CTRL_TYPE_BUTTON, "Pan, Reset", 0, 0, 0, 0, V4L2_CTRL_FLAG_WRITE_ONLY, 0));
    add(Ctl(V4L2_CID_EXPOSURE_ABSOLUTE, V4L2_CTRL_TYPE_INTEGER, "Exposure (Absolute)", 3, 2047, 250, 1,
            V4L2_CTRL_FLAG_READ_ONLY, 300));
    add(Ctl(V4L2_CID_ZOOM_ABSOLUTE, V4L2_CTRL_TYPE_INTEGER, "Zoom, Absolute", 0, 10, 0, 1, V4L2_CTRL_FLAG_DISABLED, 0));
}

}  // namespace streamtest
