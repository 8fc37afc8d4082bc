// V4L2 devices over the open/ioctl seam: controls listed with kinds, menus and flags, one written; the stream's owner.
#include "platform/dshow/v4l2_controls.h"

#include <fcntl.h>
#include <linux/videodev2.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>

namespace dshow_internal {
namespace {

// Lists and writes a V4L2 device's controls and asks whether its stream is taken, with the system
// calls going through a V4l2Io, which this class forwards to the kernel. GetControls, SetControl
// and V4l2StreamInUse each open a Node of their own that closes on return, so no descriptor is
// kept between calls. Listing walks the driver's ids with Query, filters them by Supported and
// reads values with ReadValue. Writing queries the control afresh and checks flags, range and menu
// item before the set ioctl. Failures are told apart by errno, which has to be read before another
// call overwrites it.
class SystemIo final : public V4l2Io {
public:
    int open(const char* path, int flags) override { return ::open(path, flags); }
    int close(int fd) override { return ::close(fd); }
    int ioctl(int fd, unsigned long request, void* arg) override {
        int r;
        // A signal can interrupt the call; repeating it on EINTR keeps callers from taking that
        // for a driver's refusal.
        do r = ::ioctl(fd, request, arg);
        while (r == -1 && errno == EINTR);
        return r;
    }
};

// One open node for the length of a call.
class Node {
public:
    Node(V4l2Io& io, const std::string& path) : io_(io), fd_(io.open(path.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC)) {}
    // After a failed open fd_ is negative and there is nothing to close.
    ~Node() {
        if (fd_ >= 0) io_.close(fd_);
    }
    // A copy would close the same descriptor a second time.
    Node(const Node&) = delete;
    Node& operator=(const Node&) = delete;
    bool ok() const { return fd_ >= 0; }
    int ioctl(unsigned long request, void* arg) { return io_.ioctl(fd_, request, arg); }

private:
    V4l2Io& io_;
    int fd_;
};

// Stops at `capacity`, so a name that fills its array without a terminating zero is not read past
// the end.
std::string Name(const char* bytes, size_t capacity) {
    return std::string(bytes, strnlen(bytes, capacity));
}

// The control's description, from QUERY_EXT_CTRL where the driver has it, else QUERYCTRL.
bool Query(Node& node, uint32_t id, v4l2_query_ext_ctrl* out, bool* extended) {
    std::memset(out, 0, sizeof *out);
    out->id = id;
    if (*extended) {
        if (node.ioctl(VIDIOC_QUERY_EXT_CTRL, out) == 0) return true;
        // ENOTTY means the ioctl itself is unknown: `extended` is cleared, so the rest of a walk
        // goes straight to QUERYCTRL. Another error is the answer for this id, such as no further
        // control, and is not retried.
        if (errno != ENOTTY) return false;
        *extended = false;
    }
    v4l2_queryctrl q{};
    q.id = id;
    if (node.ioctl(VIDIOC_QUERYCTRL, &q) != 0) return false;
    std::memset(out, 0, sizeof *out);
    out->id = q.id;
    out->type = q.type;
    std::memcpy(out->name, q.name, sizeof q.name);
    out->minimum = q.minimum;
    out->maximum = q.maximum;
    out->step = static_cast<uint64_t>(q.step);
    out->default_value = q.default_value;
    out->flags = q.flags;
    out->elems = 1;
    return true;
}

bool Supported(uint32_t type) {
    switch (type) {
        case V4L2_CTRL_TYPE_INTEGER:
        case V4L2_CTRL_TYPE_INTEGER64:
        case V4L2_CTRL_TYPE_BOOLEAN:
        case V4L2_CTRL_TYPE_MENU:
        case V4L2_CTRL_TYPE_INTEGER_MENU:
        case V4L2_CTRL_TYPE_BUTTON:
            return true;
        default:
            return false;  // classes, strings, bitmasks, compound controls
    }
}

// Called only for types Supported has let through, so the default stands for INTEGER and INTEGER64
// alone.
CameraControlKind KindOf(uint32_t type) {
    switch (type) {
        case V4L2_CTRL_TYPE_BOOLEAN:
            return CameraControlKind::Boolean;
        case V4L2_CTRL_TYPE_MENU:
            return CameraControlKind::Menu;
        case V4L2_CTRL_TYPE_INTEGER_MENU:
            return CameraControlKind::IntegerMenu;
        case V4L2_CTRL_TYPE_BUTTON:
            return CameraControlKind::Button;
        default:
            return CameraControlKind::Integer;
    }
}

// A 64-bit value does not fit v4l2_control's 32-bit field, so INTEGER64 is read as a one-entry
// extended request. On failure `value` is left untouched.
bool ReadValue(Node& node, const v4l2_query_ext_ctrl& q, int64_t* value) {
    if (q.type == V4L2_CTRL_TYPE_INTEGER64) {
        v4l2_ext_control c{};
        c.id = q.id;
        v4l2_ext_controls cs{};
        cs.which = V4L2_CTRL_WHICH_CUR_VAL;
        cs.count = 1;
        cs.controls = &c;
        if (node.ioctl(VIDIOC_G_EXT_CTRLS, &cs) != 0) return false;
        *value = c.value64;
        return true;
    }
    v4l2_control c{};
    c.id = q.id;
    if (node.ioctl(VIDIOC_G_CTRL, &c) != 0) return false;
    *value = c.value;
    return true;
}

class V4l2Controls final : public ControlBackend {
public:
    V4l2Controls(V4l2Io& io, std::string path) : io_(io), path_(std::move(path)) {}

    HRESULT GetControls(std::vector<CameraControlInfo>* controls) override {
        if (!controls) return E_POINTER;
        // Cleared before the node is opened, so a failed open leaves an empty list and not the
        // previous one.
        controls->clear();
        Node node(io_, path_);
        if (!node.ok()) return E_FAIL;
        bool extended = true;
        // The flag with id 0 asks for the first control; after that, the flag with the last id
        // asks for the next larger one, until Query fails.
        uint32_t next = V4L2_CTRL_FLAG_NEXT_CTRL;
        v4l2_query_ext_ctrl q;
        uint32_t last = 0;
        for (int guard = 0; guard < 4096 && Query(node, next, &q, &extended); ++guard) {
            // The kernel answers each NEXT_CTRL with a larger id. A driver that gives the same control again
            // or one from before would repeat the list (and one id would stand for several rows): the walk
            // ends there.
            if (q.id <= last) break;
            last = q.id;
            // Moved on before the filter below, or a skipped control would be asked for again.
            next = q.id | V4L2_CTRL_FLAG_NEXT_CTRL;
            if ((q.flags & V4L2_CTRL_FLAG_DISABLED) || !Supported(q.type)) continue;
            CameraControlInfo info;
            info.id = q.id;
            info.name = Name(q.name, sizeof q.name);
            info.kind = KindOf(q.type);
            info.minimum = q.minimum;
            info.maximum = q.maximum;
            info.step = q.step ? static_cast<int64_t>(q.step) : 1;
            info.defaultValue = q.default_value;
            info.inactive = (q.flags & V4L2_CTRL_FLAG_INACTIVE) != 0;
            // A grabbed control (held by a streaming opener) cannot change now either.
            info.readOnly = (q.flags & (V4L2_CTRL_FLAG_READ_ONLY | V4L2_CTRL_FLAG_GRABBED)) != 0;
            if (info.kind == CameraControlKind::Menu || info.kind == CameraControlKind::IntegerMenu) {
                // Only the indexes a menu query and an item can hold (0..INT32_MAX): others of a range from
                // the driver would be cut to another item's index.
                const int64_t first = std::max<int64_t>(q.minimum, 0);
                const int64_t end = std::min<int64_t>(q.maximum, std::numeric_limits<int32_t>::max());
                // Tries at most 256 indexes, holes included: a range of 0 to 1000 is queried from
                // 0 to 255.
                for (int64_t i = first; i <= end && i - first < 256; ++i) {
                    v4l2_querymenu m{};
                    m.id = q.id;
                    m.index = static_cast<uint32_t>(i);
                    if (node.ioctl(VIDIOC_QUERYMENU, &m) != 0) continue;  // menus may have holes
                    CameraControlMenuItem item;
                    item.index = static_cast<int32_t>(i);
                    // The name and the value share storage in v4l2_querymenu, so the control's
                    // kind decides which one may be read.
                    if (info.kind == CameraControlKind::Menu) {
                        item.label = Name(reinterpret_cast<const char*>(m.name), sizeof m.name);
                    } else {
                        item.value = m.value;
                        item.label = std::to_string(m.value);
                    }
                    info.menu.push_back(std::move(item));
                }
            }
            if (info.kind != CameraControlKind::Button && !(q.flags & V4L2_CTRL_FLAG_WRITE_ONLY)) {
                // A failed read does not drop the control; it is listed with its default as the
                // value.
                if (!ReadValue(node, q, &info.value)) info.value = info.defaultValue;
            }
            controls->push_back(std::move(info));
        }
        return S_OK;
    }

    HRESULT SetControl(uint32_t id, int64_t value) override {
        Node node(io_, path_);
        if (!node.ok()) return E_FAIL;
        bool extended = true;
        v4l2_query_ext_ctrl q;
        // Asked without NEXT_CTRL, so the answer must be for this very id; the flags are fresh
        // too, since they may have changed after the listing.
        if (!Query(node, id, &q, &extended) || q.id != id) return E_INVALIDARG;
        if ((q.flags & V4L2_CTRL_FLAG_DISABLED) || !Supported(q.type)) return E_INVALIDARG;
        if (q.flags & (V4L2_CTRL_FLAG_READ_ONLY | V4L2_CTRL_FLAG_GRABBED)) return VFW_E_WRONG_STATE;
        if (q.type == V4L2_CTRL_TYPE_BUTTON) {
            value = 1;  // any write presses it
        } else {
            // Checked before the value is narrowed to 32 bits further down: with limits 0 to 255,
            // 4294967297 would be cut to 1, but is refused here.
            if (value < q.minimum || value > q.maximum) return E_INVALIDARG;
            if (q.type == V4L2_CTRL_TYPE_MENU || q.type == V4L2_CTRL_TYPE_INTEGER_MENU) {
                v4l2_querymenu m{};
                m.id = id;
                m.index = static_cast<uint32_t>(value);
                // A value within the range can still be a hole: in a menu of 0 to 3 without item
                // 2, writing 2 passes the range check and is refused here.
                if (node.ioctl(VIDIOC_QUERYMENU, &m) != 0) return E_INVALIDARG;
            }
        }
        int r;
        if (q.type == V4L2_CTRL_TYPE_INTEGER64) {
            v4l2_ext_control c{};
            c.id = id;
            c.value64 = value;
            v4l2_ext_controls cs{};
            cs.which = V4L2_CTRL_WHICH_CUR_VAL;
            cs.count = 1;
            cs.controls = &c;
            r = node.ioctl(VIDIOC_S_EXT_CTRLS, &cs);
        } else {
            v4l2_control c{};
            c.id = id;
            c.value = static_cast<int32_t>(value);
            r = node.ioctl(VIDIOC_S_CTRL, &c);
        }
        if (r == 0) return S_OK;
        // The control can become grabbed between the query and the write, so the driver's own
        // refusal maps to the same result as the flag check above.
        if (errno == EBUSY || errno == EACCES) return VFW_E_WRONG_STATE;
        if (errno == EINVAL || errno == ERANGE) return E_INVALIDARG;
        return E_FAIL;
    }

private:
    V4l2Io& io_;
    std::string path_;
};

}  // namespace

V4l2Io& SystemV4l2Io() {
    // Built on first use and kept until the program ends, so it outlives backends that hold a
    // reference to it.
    static SystemIo io;
    return io;
}

// Does not touch the device: a path that cannot be opened shows only as E_FAIL from a later call.
std::unique_ptr<ControlBackend> MakeV4l2Controls(V4l2Io& io, std::string path) {
    return std::make_unique<V4l2Controls>(io, std::move(path));
}

bool V4l2StreamInUse(V4l2Io& io, const std::string& path) {
    Node node(io, path);
    if (!node.ok()) return false;
    v4l2_requestbuffers none{};
    none.count = 0;
    none.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    none.memory = V4L2_MEMORY_MMAP;
    // errno is looked at only once the request has failed, and before the node's destructor closes
    // the descriptor, which could change it.
    return node.ioctl(VIDIOC_REQBUFS, &none) != 0 && errno == EBUSY;
}

}  // namespace dshow_internal
