// The udev view of the user-space nodes through libudev itself: enumeration and lookups also find our nodes
// (and the UVC interface and USB device above each), their getters answer from the node's udev data and our
// sysfs, and a monitor's fd becomes readable when one is plugged in or pulled out. gudev (GStreamer's provider)
// and PipeWire's V4L2 monitor both come through here. Everything else goes to the real libudev.
#include <dlfcn.h>
#include <fnmatch.h>
#include <libudev.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "driver.h"
#include "real.h"
#include "sysfs.h"

// Gives a function C linkage and default visibility, so its symbol carries the plain libudev name
// and callers of that name can bind to it. Without either, the dynamic linker would not match it
// to a client's libudev call.
#define FAKE_V4L2_EXPORT extern "C" __attribute__((visibility("default")))

namespace {

using fakev4l2::NodeInfo;
using Props = std::vector<std::pair<std::string, std::string>>;

// The real libudev's `name`. It may have come in as a dependency of a library loaded locally (GStreamer's and
// PipeWire's plugins), out of reach of RTLD_NEXT: it is looked up in libudev itself.
void* RealSymbol(const char* name) {
    // Resolved once, on the first call from any thread. RTLD_NOLOAD first asks for a libudev that
    // is already in the process, and only when there is none is it loaded. The handle is kept for
    // the life of the process, since function pointers taken from it are cached by REAL.
    static void* handle = [] {
        void* h = dlopen("libudev.so.1", RTLD_LAZY | RTLD_NOLOAD);
        return h ? h : dlopen("libudev.so.1", RTLD_LAZY);
    }();
    // Searching through the handle looks in libudev and its dependencies, not in the global scope,
    // so the lookup does not come back to the functions of the same name exported here.
    return handle ? dlsym(handle, name) : nullptr;
}

// Calls the real libudev with the real file system in view (its own reads of sysfs must not meet ours).
template <typename Fn, typename... Args>
auto CallReal(Fn fn, Args... args) {
    using R = std::invoke_result_t<Fn, Args...>;
    // A scope guard: it has to live until the real function has returned, so it stands before the
    // call in the same scope.
    fakev4l2::sysfs::Passthrough pass;
    if constexpr (std::is_void_v<R>) {
        if (fn) fn(args...);
    } else {
        // With libudev or the symbol absent, the caller gets a zero value: a null pointer or 0.
        if (!fn) return R{};
        return fn(args...);
    }
}
// Each call site looks its function up once (a static of its own lambda).
#define REAL(name, ...)                                                                  \
    CallReal(                                                                            \
        [] {                                                                             \
            static const auto fn = reinterpret_cast<decltype(&name)>(RealSymbol(#name)); \
            return fn;                                                                   \
        }(),                                                                             \
        __VA_ARGS__)

// Cuts the last path component: "/sys/a/b" gives "/sys/a". A string with no slash comes back
// whole, because rfind then gives npos.
std::string Parent(const std::string& p) {
    return p.substr(0, p.rfind('/'));
}
// The last path component: "/sys/a/b" gives "b". With no slash, npos + 1 wraps to 0 and the whole
// string comes back.
std::string Base(const std::string& p) {
    return p.substr(p.rfind('/') + 1);
}

// Cuts newlines and spaces at the end but only spaces at the start: "  Cam \n" becomes "Cam". A
// string of nothing but these becomes empty.
std::string Trim(std::string s) {
    while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
    size_t i = 0;
    while (i < s.size() && s[i] == ' ') ++i;
    return s.substr(i);
}

// --- our objects -------------------------------------------------------------------------------------------

// A list entry of ours (udev_list_entry is opaque to clients: we hand out these).
struct Entry {
    std::string name, value;
    bool hasValue = false;
    // Borrowed: the Chain that holds this entry also owns the next one. Null on the last entry.
    Entry* next = nullptr;
};

// A linked list as libudev clients expect it, which owns its entries and keeps their addresses in
// the registry so that the list functions can tell them from libudev's. It cannot be copied, as
// two chains would then answer for the same addresses.
class Chain {
public:
    Chain() = default;
    Chain(const Chain&) = delete;
    Chain& operator=(const Chain&) = delete;
    ~Chain();
    // Replaces the whole list. Entries handed out before are freed, so a client must not hold them
    // across a call that sets the chain again. With `values` false the entries report a null
    // value, whatever text the pair carries.
    void Set(const Props& items, bool values);
    udev_list_entry* Head() const { return entries_.empty() ? nullptr : Cast(entries_.front().get()); }
    static udev_list_entry* Cast(Entry* e) { return reinterpret_cast<udev_list_entry*>(e); }

private:
    // Held by pointer so that an entry keeps its address when the vector grows: `next`, the
    // registry and clients all point at it.
    std::vector<std::unique_ptr<Entry>> entries_;
};

// What a client holds as a udev_device* when the device is ours. The pointer is cast, not wrapped,
// so the address itself is the handle, and the registry's `devices` set says whether a handle may
// be read as this type. `refs`, `attrs`, `parent` and `parentMade` change under the registry's
// lock.
struct Device {
    enum class Kind { Node, Interface, Usb };
    Kind kind = Kind::Node;
    int refs = 1;
    udev* context = nullptr;
    NodeInfo info;  // the node this belongs to (or is)
    std::string syspath, action;
    // Stays 0 for a device that was looked up; one made for a hot-plug event gets the next number
    // from the registry.
    unsigned long long seqnum = 0;
    Props props;
    std::unordered_map<std::string, std::string> attrs;  // read so far (their strings stay while the device does)
    Device* parent = nullptr;                            // made on first ask, owned
    // Set together with `parent` under the registry's lock, so that two threads asking at once end
    // up with the same parent.
    bool parentMade = false;
    Chain propList, attrList, tagList, linkList;
};

// What a client holds as a udev_monitor*. It joins two sources behind one descriptor: our own
// queue, signalled by `events`, and the real monitor. The queue and the count in `events` are
// changed together under the registry's lock, so the descriptor stays readable while events of
// ours wait.
struct Monitor {
    int refs = 1;
    udev* context = nullptr;
    udev_monitor* real = nullptr;  // the real monitor for every other device; null where none could be made
    int events = -1;               // eventfd (semaphore): one count per event of ours queued
    int fd = -1;                   // epoll of `events` and the real monitor's socket: what the client polls
    bool enabled = false;
    std::vector<std::pair<std::string, std::string>> filters;  // subsystem, devtype (empty: any)
    std::vector<std::string> tags;
    std::deque<std::pair<std::string, Device*>> queue;  // (action, a device owned by the queue)
};

// What we remember beside a real udev_enumerate: the same match rules the client gave libudev,
// kept so that a scan can apply them to our devices too. Clients hold the real object, and its
// address is the key to this record.
struct EnumRecord {
    int refs = 1;
    std::vector<std::string> subsystems, noSubsystems, sysnames, tags, syspaths;
    Props properties, sysattrs, noSysattrs;
    std::string parent;       // a parent of ours: only ours under it
    bool realParent = false;  // a real parent: none of ours
    // `scanned` says that `ours` holds a result; `built` says that `list` was made from it. A new
    // scan clears `built`, so the next request for the list merges again.
    bool scanned = false, built = false;
    std::vector<std::string> ours;  // syspaths of ours the last scan found
    std::unique_ptr<Chain> list;
};

// The addresses of all live objects of ours, and the lock that guards them and their changing
// fields. The mutex is not recursive: code that holds it must not call Chain::Set, NewDevice,
// Unref, Attr or the Ours lookups, and must not let a Chain be destroyed, as each of these takes
// it.
struct Registry {
    std::mutex mu;
    std::unordered_set<const void*> devices, entries, monitors;
    std::unordered_map<const void*, std::unique_ptr<EnumRecord>> enumerations;
    // Raised before use, so the first event gets 1001.
    unsigned long long seqnum = 1000;
};

Registry& R() {
    static Registry* r = new Registry;  // never destroyed: the hot-plug thread may post until the end
    return *r;
}

Chain::~Chain() {
    std::lock_guard lock(R().mu);
    for (auto& e : entries_) R().entries.erase(e.get());
}

// The addresses of the old entries leave the registry before the entries are freed; otherwise a
// later allocation at the same address could be taken for an entry of ours.
void Chain::Set(const Props& items, bool values) {
    std::lock_guard lock(R().mu);
    for (auto& e : entries_) R().entries.erase(e.get());
    entries_.clear();
    for (const auto& [k, v] : items) {
        auto e = std::make_unique<Entry>();
        e->name = k;
        e->value = v;
        e->hasValue = values;
        if (!entries_.empty()) entries_.back()->next = e.get();
        R().entries.insert(e.get());
        entries_.push_back(std::move(e));
    }
}

// Compares the address without reading through it, so a handle of libudev's can be passed as well;
// null is not in the set and so counts as not ours. The lock is released on return: the result is
// good only while the caller holds a reference.
Device* OursDev(udev_device* d) {
    std::lock_guard lock(R().mu);
    return R().devices.count(d) ? reinterpret_cast<Device*>(d) : nullptr;
}
Entry* OursEntry(udev_list_entry* e) {
    std::lock_guard lock(R().mu);
    return R().entries.count(e) ? reinterpret_cast<Entry*>(e) : nullptr;
}
Monitor* OursMon(udev_monitor* m) {
    std::lock_guard lock(R().mu);
    return R().monitors.count(m) ? reinterpret_cast<Monitor*>(m) : nullptr;
}
udev_device* Handle(Device* d) {
    return reinterpret_cast<udev_device*>(d);
}

// The first pair with this key wins, so a pair added later under the same key is not seen here.
// The string belongs to `p` and lasts as long as that entry does.
const char* Prop(const Props& p, const std::string& key) {
    for (const auto& [k, v] : p)
        if (k == key) return v.c_str();
    return nullptr;
}

std::string Subsystem(Device::Kind k) {
    return k == Device::Kind::Node ? "video4linux" : "usb";
}
std::string Subsystem(const Device& d) {
    return Subsystem(d.kind);
}
const char* Devtype(Device::Kind k) {
    switch (k) {
        case Device::Kind::Node:
            return nullptr;
        case Device::Kind::Interface:
            return "usb_interface";
        case Device::Kind::Usb:
            return "usb_device";
    }
    return nullptr;
}
const char* Devtype(const Device& d) {
    return Devtype(d.kind);
}

// The properties udev would give the interface or the USB device: its uevent, and what udev's usb_id adds.
Props UsbProps(const Device& d) {
    // DEVPATH is the syspath without its leading "/sys", which is four characters:
    // "/sys/devices/x" gives "/devices/x".
    Props p = {{"DEVPATH", d.syspath.substr(4)}, {"SUBSYSTEM", "usb"}};
    if (auto uevent = fakev4l2::sysfs::NodeAttribute(d.info, d.syspath + "/uevent")) {
        size_t i = 0;
        while (i < uevent->size()) {
            size_t j = uevent->find('\n', i);
            if (j == std::string::npos) j = uevent->size();
            const std::string line = uevent->substr(i, j - i);
            const size_t eq = line.find('=');
            if (eq != std::string::npos) {
                std::string value = line.substr(eq + 1);
                // The uevent gives the name relative to /dev, while udev's property is the full
                // path: "bus/usb/001/002" becomes "/dev/bus/usb/001/002".
                if (line.compare(0, eq, "DEVNAME") == 0) value = "/dev/" + value;
                p.emplace_back(line.substr(0, eq), value);
            }
            // Steps over the newline. For a last line without one, `j` is the size of the text, so
            // `i` passes the end and the loop stops.
            i = j + 1;
        }
    }
    // Taken from the video node's own udev data, where present, so that the node and the devices
    // above it agree on who made the camera.
    for (const char* key : {"ID_VENDOR_ID", "ID_MODEL_ID", "ID_MODEL", "ID_SERIAL", "ID_BUS"})
        if (const char* v = Prop(d.info.properties, key)) p.emplace_back(key, v);
    p.emplace_back("USEC_INITIALIZED", "1000000");
    return p;
}

// Makes a device with one reference, which belongs to the caller. `info` is copied, so the device
// keeps answering after its node is unplugged. A non-empty `action` makes it a hot-plug event's
// device, with ACTION and SEQNUM among its properties. Takes the registry's lock itself, so it
// must be called without it.
Device* NewDevice(udev* context, Device::Kind kind, const NodeInfo& info, const std::string& action = {}) {
    auto d = std::make_unique<Device>();
    d->kind = kind;
    d->context = context;
    d->info = info;
    d->action = action;
    // Two levels up from the node lies the interface, and one more the USB device:
    // ".../1-1/1-1:1.0/video4linux/video0" gives ".../1-1/1-1:1.0" and then ".../1-1".
    const std::string iface = Parent(Parent(info.syspath));
    d->syspath = kind == Device::Kind::Node ? info.syspath : kind == Device::Kind::Interface ? iface : Parent(iface);
    d->props = kind == Device::Kind::Node ? info.properties : UsbProps(*d);
    if (!action.empty()) {
        d->props.emplace_back("ACTION", action);
        std::lock_guard lock(R().mu);
        d->seqnum = ++R().seqnum;
        d->props.emplace_back("SEQNUM", std::to_string(d->seqnum));
    }
    // Has to follow the ACTION and SEQNUM additions, or a client that walks the list would miss
    // them. It also stands outside the block above because Set takes the same lock.
    d->propList.Set(d->props, true);
    if (kind == Device::Kind::Node) d->tagList.Set({{"seat", ""}, {"uaccess", ""}}, false);
    Device* raw = d.release();
    // Registered last, when the device is complete: from here on the exported functions recognise
    // the address as ours.
    std::lock_guard lock(R().mu);
    R().devices.insert(raw);
    return raw;
}

// Drops one reference. At zero the address leaves the registry under the same lock as the count,
// so no later lookup finds a device on its way out.
void Unref(Device* d) {
    if (!d) return;
    {
        std::lock_guard lock(R().mu);
        if (--d->refs > 0) return;
        R().devices.erase(d);
    }
    // Runs without the lock, as both the recursion and the chains' destructors take it. The device
    // owns one reference to its parent, so a node's end passes up to its interface and then to the
    // USB device, unless a client holds a reference of its own to one of them.
    Unref(d->parent);
    delete d;
}

// Which of ours `syspath` names (links followed): the node itself, its interface or its USB device.
Device* Find(udev* context, const std::string& syspath) {
    const std::string path = fakev4l2::sysfs::Canonical(syspath).value_or(syspath);
    for (const NodeInfo& n : fakev4l2::PluggedNodes()) {
        const std::string iface = Parent(Parent(n.syspath));
        if (path == n.syspath) return NewDevice(context, Device::Kind::Node, n);
        if (path == iface) return NewDevice(context, Device::Kind::Interface, n);
        if (path == Parent(iface)) return NewDevice(context, Device::Kind::Usb, n);
    }
    return nullptr;
}

// Shell-style match of the whole value, so "video*" matches "video0". A null value matches no
// pattern, not even "*".
bool Glob(const std::string& pattern, const char* value) {
    return value && fnmatch(pattern.c_str(), value, 0) == 0;
}

// An attribute's value, as libudev gives it (the trailing newline cut); its string lives as long as the device.
// Takes the registry's lock only around the device's map: reading sysfs takes the driver's.
const char* Attr(Device& d, const char* name) {
    if (!name) return nullptr;
    {
        std::lock_guard lock(R().mu);
        auto it = d.attrs.find(name);
        if (it != d.attrs.end()) return it->second.c_str();
    }
    // The registry's lock must not be held here. Hotplug runs under the driver's lock and then
    // takes the registry's; taking them the other way round could deadlock the two threads.
    auto text = fakev4l2::sysfs::Attribute(d.syspath + "/" + name);
    if (!text) return nullptr;
    std::lock_guard lock(R().mu);
    // If another thread stored the attribute in the meantime, emplace keeps that string and
    // returns it, so a pointer already handed out stays valid. The map may rehash, but its
    // elements do not move. An attribute that was missing is not remembered and is looked up again
    // next time.
    return d.attrs.emplace(name, Trim(*text)).first->second.c_str();
}

// --- monitors -----------------------------------------------------------------------------------------------

std::vector<Monitor*>& Monitors() {
    static auto* m = new std::vector<Monitor*>;  // under R().mu
    return *m;
}

// Whether an event for such a device goes to this monitor; call with the registry's lock held. A
// monitor that is not yet enabled gets nothing. One matching filter is enough: ("usb",
// "usb_device") takes the USB device but not its interface, and ("video4linux", "") takes the
// node, whose devtype is null.
bool Wants(const Monitor& m, const std::string& subsystem, const char* devtype) {
    if (!m.enabled) return false;
    if (m.filters.empty()) return m.tags.empty() || subsystem == "video4linux";
    for (const auto& [s, t] : m.filters)
        if (s == subsystem && (t.empty() || (devtype && t == devtype))) return true;
    return false;
}

// The driver's hot-plug: as the kernel and udev would, the USB device, its interface and the node come (in that
// order) or go (in the other). Runs under the driver's lock: only queues and wakes.
// The driver reports a camera's video node, then its metadata node: the USB device and interface come with the
// first on "add" and go with the last on "remove".
void Hotplug(const char* action, const NodeInfo& info) {
    using K = Device::Kind;
    const bool add = std::strcmp(action, "add") == 0;
    std::vector<K> order;
    // For a camera with video0 and its metadata node video1, adding both gives USB device,
    // interface, video0, video1. Removing video0 and then video1 gives video0, video1, interface,
    // USB device.
    if (add && !info.metadata) order = {K::Usb, K::Interface};
    order.push_back(K::Node);
    if (!add && info.lastOfCamera) order.insert(order.end(), {K::Interface, K::Usb});
    // Collected first and acted on afterwards, because NewDevice takes the registry's lock and
    // cannot be called inside this loop.
    std::vector<std::pair<Monitor*, K>> wanted;
    {
        std::lock_guard lock(R().mu);
        for (Monitor* m : Monitors())
            for (K k : order)
                if (Wants(*m, Subsystem(k), Devtype(k))) wanted.emplace_back(m, k);
    }
    for (auto [m, k] : wanted) {
        // Each monitor gets a device of its own, since the client that receives it becomes its
        // owner. Each one also takes its own sequence number.
        Device* d = NewDevice(m->context, k, info, action);
        {
            std::lock_guard lock(R().mu);
            if (R().monitors.count(m)) {
                // The device joins the queue and the count goes up under one lock, so a reader
                // that finds the queue non-empty also finds a count to take.
                m->queue.emplace_back(action, d);
                const uint64_t one = 1;
                (void)!fakev4l2::real::write(m->events, &one, sizeof one);
                continue;
            }
        }
        Unref(d);  // the monitor went meanwhile
    }
}

}  // namespace

// --- list entries ---------------------------------------------------------------------------------------------

FAKE_V4L2_EXPORT udev_list_entry* udev_list_entry_get_next(udev_list_entry* e) {
    if (Entry* o = OursEntry(e)) return Chain::Cast(o->next);
    return REAL(udev_list_entry_get_next, e);
}

// Searches from the given entry onwards, itself included, and not from the head of the list.
FAKE_V4L2_EXPORT udev_list_entry* udev_list_entry_get_by_name(udev_list_entry* e, const char* name) {
    if (Entry* o = OursEntry(e)) {
        for (; o; o = o->next)
            if (name && o->name == name) return Chain::Cast(o);
        return nullptr;
    }
    return REAL(udev_list_entry_get_by_name, e, name);
}

FAKE_V4L2_EXPORT const char* udev_list_entry_get_name(udev_list_entry* e) {
    if (Entry* o = OursEntry(e)) return o->name.c_str();
    return REAL(udev_list_entry_get_name, e);
}

FAKE_V4L2_EXPORT const char* udev_list_entry_get_value(udev_list_entry* e) {
    if (Entry* o = OursEntry(e)) return o->hasValue ? o->value.c_str() : nullptr;
    return REAL(udev_list_entry_get_value, e);
}

// --- devices ----------------------------------------------------------------------------------------------------

FAKE_V4L2_EXPORT udev_device* udev_device_ref(udev_device* d) {
    if (Device* o = OursDev(d)) {
        std::lock_guard lock(R().mu);
        ++o->refs;
        return d;
    }
    return REAL(udev_device_ref, d);
}

// Returns null, as libudev's does, even when other references keep the device alive.
FAKE_V4L2_EXPORT udev_device* udev_device_unref(udev_device* d) {
    if (Device* o = OursDev(d)) {
        Unref(o);
        return nullptr;
    }
    return REAL(udev_device_unref, d);
}

FAKE_V4L2_EXPORT udev* udev_device_get_udev(udev_device* d) {
    if (Device* o = OursDev(d)) return o->context;
    return REAL(udev_device_get_udev, d);
}

FAKE_V4L2_EXPORT udev_device* udev_device_new_from_syspath(udev* u, const char* syspath) {
    // Our nodes are tried first, so a path that names one of ours does not reach the real lookup.
    if (syspath)
        if (Device* d = Find(u, syspath)) return Handle(d);
    return REAL(udev_device_new_from_syspath, u, syspath);
}

FAKE_V4L2_EXPORT udev_device* udev_device_new_from_devnum(udev* u, char type, dev_t devnum) {
    // 81 is the character major of video4linux; other numbers go straight to the real lookup.
    if (type == 'c' && major(devnum) == 81)
        for (const NodeInfo& n : fakev4l2::PluggedNodes())
            if (static_cast<unsigned>(n.minor) == minor(devnum)) return Handle(NewDevice(u, Device::Kind::Node, n));
    return REAL(udev_device_new_from_devnum, u, type, devnum);
}

FAKE_V4L2_EXPORT udev_device* udev_device_new_from_subsystem_sysname(udev* u, const char* subsystem,
                                                                     const char* sysname) {
    if (subsystem && sysname)
        for (const NodeInfo& n : fakev4l2::PluggedNodes()) {
            // For ".../1-1/1-1:1.0/video4linux/video0", the sysname "video0" in video4linux names
            // the node, while in usb "1-1:1.0" names the interface and "1-1" the USB device. Nodes
            // of one camera share the upper two, and the first node that fits supplies them.
            const std::string iface = Parent(Parent(n.syspath));
            if (std::strcmp(subsystem, "video4linux") == 0 && n.name == sysname)
                return Handle(NewDevice(u, Device::Kind::Node, n));
            if (std::strcmp(subsystem, "usb") == 0 && Base(iface) == sysname)
                return Handle(NewDevice(u, Device::Kind::Interface, n));
            if (std::strcmp(subsystem, "usb") == 0 && Base(Parent(iface)) == sysname)
                return Handle(NewDevice(u, Device::Kind::Usb, n));
        }
    return REAL(udev_device_new_from_subsystem_sysname, u, subsystem, sysname);
}

FAKE_V4L2_EXPORT udev_device* udev_device_new_from_device_id(udev* u, const char* id) {
    // Character device ids have the form "c81:2": the numbers after the letter are major and
    // minor, here 81 and 2.
    if (id && id[0] == 'c') {
        unsigned ma = 0, mi = 0;
        if (std::sscanf(id + 1, "%u:%u", &ma, &mi) == 2 && ma == 81)
            if (udev_device* d = udev_device_new_from_devnum(u, 'c', makedev(ma, mi))) return d;
    }
    // The form for devices known by subsystem and sysname; the prefix is 13 characters long, so
    // "+video4linux:video0" leaves "video0".
    if (id && std::strncmp(id, "+video4linux:", 13) == 0)
        return udev_device_new_from_subsystem_sysname(u, "video4linux", id + 13);
    return REAL(udev_device_new_from_device_id, u, id);
}

// The parent belongs to the child and no reference is added for the caller, as in libudev: a
// client that wants it to outlive the child must take one. Repeated calls return the same parent.
// The chain runs from node to interface to USB device and ends there.
FAKE_V4L2_EXPORT udev_device* udev_device_get_parent(udev_device* d) {
    if (Device* o = OursDev(d)) {
        // The USB device's own parents (hub, controller) are not modelled: its parent is none.
        if (o->kind == Device::Kind::Usb) return nullptr;
        {
            std::lock_guard lock(R().mu);
            if (o->parentMade) return Handle(o->parent);
        }
        // Made without the lock, since NewDevice takes it, and so the check is repeated below. No
        // action is passed: the parent of an event's device is a plain device without ACTION or
        // SEQNUM.
        Device* p =
            NewDevice(o->context, o->kind == Device::Kind::Node ? Device::Kind::Interface : Device::Kind::Usb, o->info);
        {
            std::lock_guard lock(R().mu);
            if (!o->parentMade) {
                o->parentMade = true;
                o->parent = p;
                return Handle(p);
            }
        }
        Unref(p);  // another thread made it first
        std::lock_guard lock(R().mu);
        return Handle(o->parent);
    }
    return REAL(udev_device_get_parent, d);
}

// The search starts at the parent, so the device itself is not considered. From a node, ("usb",
// "usb_device") passes over the interface, whose type is "usb_interface", and returns the USB
// device. A null `devtype` accepts any type, while a null `subsystem` matches nothing and ends in
// ENOENT. The result is borrowed, as with the plain parent call.
FAKE_V4L2_EXPORT udev_device* udev_device_get_parent_with_subsystem_devtype(udev_device* d, const char* subsystem,
                                                                            const char* devtype) {
    if (OursDev(d)) {
        for (udev_device* p = udev_device_get_parent(d); p; p = udev_device_get_parent(p)) {
            Device* o = OursDev(p);
            const char* t = Devtype(*o);
            if (subsystem && Subsystem(*o) == subsystem && (!devtype || (t && std::strcmp(t, devtype) == 0))) return p;
        }
        errno = ENOENT;
        return nullptr;
    }
    return REAL(udev_device_get_parent_with_subsystem_devtype, d, subsystem, devtype);
}

// Defines a getter that evaluates `expr`, with `o` as our device, or else calls the real function.
// The cast of `o` to void lets `expr` be a constant that does not use it.
#define DEVICE_GETTER(type, fn, expr)                     \
    FAKE_V4L2_EXPORT type fn(udev_device* d) {            \
        if (Device* o = OursDev(d)) return (void)o, expr; \
        return REAL(fn, d);                               \
    }

namespace {
// A computed string kept with the device (under a key no attribute has).
const char* Keep(Device& d, const std::string& key, std::string value) {
    // The first value stored under a key stays, so repeated calls return the same pointer. That
    // suits the values kept here, as they derive from a syspath that does not change.
    std::lock_guard lock(R().mu);
    return d.attrs.emplace("\x01" + key, std::move(value)).first->second.c_str();
}
// The digits at the end of a name: "video12" gives "12" and "1-1:1.0" gives "0".
std::string Sysnum(const std::string& name) {
    size_t i = name.size();
    while (i > 0 && std::isdigit(static_cast<unsigned char>(name[i - 1]))) --i;
    return name.substr(i);
}
}  // namespace

// The getters whose answer is stored in the device return pointers into it, valid while the client
// holds its reference; the sysname and sysnum have to be computed and are kept with the device by
// Keep. The devpath skips the four characters of "/sys" at the head of the syspath.
DEVICE_GETTER(const char*, udev_device_get_syspath, o->syspath.c_str())
DEVICE_GETTER(const char*, udev_device_get_devpath, o->syspath.c_str() + 4)
DEVICE_GETTER(const char*, udev_device_get_subsystem, o->kind == Device::Kind::Node ? "video4linux" : "usb")
DEVICE_GETTER(const char*, udev_device_get_devtype, Devtype(*o))
DEVICE_GETTER(const char*, udev_device_get_sysname, Keep(*o, "sysname", Base(o->syspath)))
DEVICE_GETTER(const char*, udev_device_get_sysnum, Keep(*o, "sysnum", Sysnum(Base(o->syspath))))
DEVICE_GETTER(const char*, udev_device_get_devnode, Prop(o->props, "DEVNAME"))
DEVICE_GETTER(int, udev_device_get_is_initialized, 1)
DEVICE_GETTER(udev_list_entry*, udev_device_get_devlinks_list_entry, o->linkList.Head())
DEVICE_GETTER(udev_list_entry*, udev_device_get_properties_list_entry, o->propList.Head())
DEVICE_GETTER(udev_list_entry*, udev_device_get_tags_list_entry, o->tagList.Head())
DEVICE_GETTER(udev_list_entry*, udev_device_get_current_tags_list_entry, o->tagList.Head())
DEVICE_GETTER(const char*, udev_device_get_driver, Prop(o->props, "DRIVER"))
DEVICE_GETTER(const char*, udev_device_get_action, o->action.empty() ? nullptr : o->action.c_str())
DEVICE_GETTER(unsigned long long, udev_device_get_seqnum, o->seqnum)
DEVICE_GETTER(unsigned long long, udev_device_get_usec_since_initialized, 1000000ull)

FAKE_V4L2_EXPORT dev_t udev_device_get_devnum(udev_device* d) {
    if (Device* o = OursDev(d)) {
        const char* ma = Prop(o->props, "MAJOR");
        const char* mi = Prop(o->props, "MINOR");
        // A device without both properties answers 0:0, which libudev's callers know as "no device
        // number".
        return ma && mi ? makedev(std::atoi(ma), std::atoi(mi)) : makedev(0, 0);
    }
    return REAL(udev_device_get_devnum, d);
}

FAKE_V4L2_EXPORT udev_list_entry* udev_device_get_sysattr_list_entry(udev_device* d) {
    if (Device* o = OursDev(d)) {
        Props names;
        for (const std::string& n : fakev4l2::sysfs::Attributes(o->syspath)) names.emplace_back(n, "");
        // Rebuilt on each call, which frees the entries handed out by the call before. The entries
        // carry names alone; a value is read through udev_device_get_sysattr_value.
        o->attrList.Set(names, false);
        return o->attrList.Head();
    }
    return REAL(udev_device_get_sysattr_list_entry, d);
}

FAKE_V4L2_EXPORT const char* udev_device_get_property_value(udev_device* d, const char* key) {
    if (Device* o = OursDev(d)) return key ? Prop(o->props, key) : nullptr;
    return REAL(udev_device_get_property_value, d, key);
}

FAKE_V4L2_EXPORT const char* udev_device_get_sysattr_value(udev_device* d, const char* name) {
    if (Device* o = OursDev(d)) return Attr(*o, name);
    return REAL(udev_device_get_sysattr_value, d, name);
}

FAKE_V4L2_EXPORT int udev_device_set_sysattr_value(udev_device* d, const char* name, const char* value) {
    if (OursDev(d)) return -EACCES;  // the attributes are read-only
    return REAL(udev_device_set_sysattr_value, d, name, value);
}

FAKE_V4L2_EXPORT int udev_device_has_tag(udev_device* d, const char* tag) {
    if (Device* o = OursDev(d))
        return o->kind == Device::Kind::Node && tag && (!std::strcmp(tag, "uaccess") || !std::strcmp(tag, "seat"));
    return REAL(udev_device_has_tag, d, tag);
}

FAKE_V4L2_EXPORT int udev_device_has_current_tag(udev_device* d, const char* tag) {
    if (OursDev(d)) return udev_device_has_tag(d, tag);
    return REAL(udev_device_has_current_tag, d, tag);
}

// --- enumeration ----------------------------------------------------------------------------------------------

namespace {
// Call with the registry's lock held, and use the record only while it is. Null for an enumeration
// that was not made through our udev_enumerate_new.
EnumRecord* Rec(udev_enumerate* e) {
    auto it = R().enumerations.find(e);
    return it == R().enumerations.end() ? nullptr : it->second.get();
}

// Applies the client's rules to one of our devices. Each kind of rule that was given must pass.
// Within subsystems, sysnames and properties one match is enough, while attributes and tags must
// all hold. Must run without the registry's lock, because reading an attribute takes it.
bool Matches(const EnumRecord& r, Device& d) {
    const std::string sub = Subsystem(d);
    if (!r.subsystems.empty()) {
        bool any = false;
        for (const auto& s : r.subsystems) any = any || Glob(s, sub.c_str());
        if (!any) return false;
    }
    for (const auto& s : r.noSubsystems)
        if (Glob(s, sub.c_str())) return false;
    if (!r.sysnames.empty()) {
        bool any = false;
        for (const auto& s : r.sysnames) any = any || Glob(s, Base(d.syspath).c_str());
        if (!any) return false;
    }
    if (!r.properties.empty()) {  // any one of them, as libudev's enumerator does
        bool any = false;
        for (const auto& [k, v] : r.properties) any = any || Glob(v, Prop(d.props, k));
        if (!any) return false;
    }
    for (const auto& [k, v] : r.sysattrs) {
        const char* a = Attr(d, k.c_str());
        // An empty value, which also stands for a null one from the client, asks just that the
        // attribute exists.
        if (!a || (!v.empty() && !Glob(v, a))) return false;
    }
    for (const auto& [k, v] : r.noSysattrs) {
        const char* a = Attr(d, k.c_str());
        if (a && (v.empty() || Glob(v, a))) return false;
    }
    for (const auto& t : r.tags)
        if (d.kind != Device::Kind::Node || (t != "uaccess" && t != "seat")) return false;
    // The parent itself counts as a match, as does anything below it. The added slash keeps
    // siblings apart: with the parent ".../1-1", the path ".../1-10" begins with the same text but
    // not with ".../1-1/".
    if (!r.parent.empty() && d.syspath != r.parent && d.syspath.rfind(r.parent + "/", 0) != 0) return false;
    return true;
}

// Records `what` for the enumeration and, unless `ours` says it is only ours, passes it to the real one.
template <typename F>
int Note(udev_enumerate* e, F&& record) {
    // `record` runs under the registry's lock, so it may touch the record but must not call
    // anything that takes the lock. An enumeration without a record is left alone.
    std::lock_guard lock(R().mu);
    if (EnumRecord* r = Rec(e)) record(*r);
    return 0;
}
}  // namespace

FAKE_V4L2_EXPORT udev_enumerate* udev_enumerate_new(udev* u) {
    udev_enumerate* e = REAL(udev_enumerate_new, u);
    if (e) {
        std::lock_guard lock(R().mu);
        // The assignment replaces whatever stood under this address. If the real call gave null
        // there is no record, and the client gets the null.
        R().enumerations[e] = std::make_unique<EnumRecord>();
    }
    return e;
}

FAKE_V4L2_EXPORT udev_enumerate* udev_enumerate_ref(udev_enumerate* e) {
    // Our count follows the real one, so that the record goes when the client drops its last
    // reference.
    Note(e, [](EnumRecord& r) { ++r.refs; });
    return REAL(udev_enumerate_ref, e);
}

FAKE_V4L2_EXPORT udev_enumerate* udev_enumerate_unref(udev_enumerate* e) {
    std::unique_ptr<EnumRecord> gone;
    {
        std::lock_guard lock(R().mu);
        auto it = R().enumerations.find(e);
        if (it != R().enumerations.end() && --it->second->refs == 0) {
            // Moved out and not destroyed here, because the record's Chain takes the registry's
            // lock in its destructor. The record also goes before the real object does: once that
            // is freed, a new enumeration could get the same address, and this would erase its
            // record.
            gone = std::move(it->second);
            R().enumerations.erase(it);
        }
    }
    gone.reset();  // its list entries leave the registry (takes the lock)
    return REAL(udev_enumerate_unref, e);
}

// These keep each rule for our own scan and pass it to the real enumeration too, so both sides
// filter alike. A null string is not recorded, and the real function decides what to answer.
#define ENUM_STRING(fn, field)                                           \
    FAKE_V4L2_EXPORT int fn(udev_enumerate* e, const char* s) {          \
        if (s) Note(e, [&](EnumRecord& r) { r.field.emplace_back(s); }); \
        return REAL(fn, e, s);                                           \
    }
#define ENUM_PAIR(fn, field)                                                         \
    FAKE_V4L2_EXPORT int fn(udev_enumerate* e, const char* k, const char* v) {       \
        if (k) Note(e, [&](EnumRecord& r) { r.field.emplace_back(k, v ? v : ""); }); \
        return REAL(fn, e, k, v);                                                    \
    }

ENUM_STRING(udev_enumerate_add_match_subsystem, subsystems)
ENUM_STRING(udev_enumerate_add_nomatch_subsystem, noSubsystems)
ENUM_STRING(udev_enumerate_add_match_sysname, sysnames)
ENUM_STRING(udev_enumerate_add_match_tag, tags)
ENUM_PAIR(udev_enumerate_add_match_sysattr, sysattrs)
ENUM_PAIR(udev_enumerate_add_nomatch_sysattr, noSysattrs)
ENUM_PAIR(udev_enumerate_add_match_property, properties)

FAKE_V4L2_EXPORT int udev_enumerate_add_match_parent(udev_enumerate* e, udev_device* parent) {
    if (Device* o = OursDev(parent)) {
        // Replaces the parent set before, if any. A non-empty `parent` also keeps the scan and the
        // list from asking the real enumeration.
        Note(e, [&](EnumRecord& r) { r.parent = o->syspath; });
        return 0;  // the real enumeration would not know it: it then finds nothing of its own
    }
    Note(e, [](EnumRecord& r) { r.realParent = true; });
    return REAL(udev_enumerate_add_match_parent, e, parent);
}

FAKE_V4L2_EXPORT int udev_enumerate_add_match_is_initialized(udev_enumerate* e) {
    return REAL(udev_enumerate_add_match_is_initialized, e);
}

FAKE_V4L2_EXPORT int udev_enumerate_add_syspath(udev_enumerate* e, const char* syspath) {
    if (syspath)
        if (Device* d = Find(nullptr, syspath)) {
            // The device is made just to learn the path with links followed, and is dropped at
            // once. The real enumeration is not told about it.
            const std::string path = d->syspath;
            Unref(d);
            Note(e, [&](EnumRecord& r) { r.syspaths.push_back(path); });
            return 0;
        }
    return REAL(udev_enumerate_add_syspath, e, syspath);
}

FAKE_V4L2_EXPORT int udev_enumerate_scan_devices(udev_enumerate* e) {
    bool realToo = true;
    // The rules are copied so that the scan can run without the lock: making and matching devices
    // takes it, and reading attributes takes the driver's. The list itself and earlier results are
    // not needed and are left out.
    EnumRecord copy;
    {
        std::lock_guard lock(R().mu);
        EnumRecord* r = Rec(e);
        if (r) {
            realToo = r->parent.empty();
            copy.subsystems = r->subsystems;
            copy.noSubsystems = r->noSubsystems;
            copy.sysnames = r->sysnames;
            copy.tags = r->tags;
            copy.properties = r->properties;
            copy.sysattrs = r->sysattrs;
            copy.noSysattrs = r->noSysattrs;
            copy.parent = r->parent;
            copy.realParent = r->realParent;
        }
    }
    const int result = realToo ? REAL(udev_enumerate_scan_devices, e) : 0;
    std::vector<std::string> found;
    if (!copy.realParent)
        for (const NodeInfo& n : fakev4l2::PluggedNodes())
            for (auto kind : {Device::Kind::Usb, Device::Kind::Interface, Device::Kind::Node}) {
                // A temporary for matching, so it needs no context; its syspath is all that is
                // kept.
                Device* d = NewDevice(nullptr, kind, n);
                if (Matches(copy, *d)) found.push_back(d->syspath);
                Unref(d);
            }
    std::lock_guard lock(R().mu);
    if (EnumRecord* r = Rec(e)) {
        // Paths the client added by hand are listed without being checked against the rules.
        for (const std::string& s : r->syspaths) found.push_back(s);
        r->ours = std::move(found);
        r->scanned = true;
        r->built = false;
    }
    return realToo ? result : 0;
}

FAKE_V4L2_EXPORT int udev_enumerate_scan_subsystems(udev_enumerate* e) {
    return REAL(udev_enumerate_scan_subsystems, e);
}

FAKE_V4L2_EXPORT udev_list_entry* udev_enumerate_get_list_entry(udev_enumerate* e) {
    {
        std::lock_guard lock(R().mu);
        EnumRecord* r = Rec(e);
        // Before a scan through us there is nothing to merge, and the client gets the real list as
        // it is.
        if (!r || !r->scanned) return REAL(udev_enumerate_get_list_entry, e);
        // Asking again without a new scan returns the same entries, so pointers a client already
        // holds stay good.
        if (r->built) return r->list ? r->list->Head() : nullptr;
    }
    // The real entries first (the real enumeration's order), then ours; entries of ours from then on.
    Props items;
    bool realToo;
    std::vector<std::string> ours;
    {
        std::lock_guard lock(R().mu);
        EnumRecord* r = Rec(e);
        realToo = r->parent.empty();
        ours = r->ours;
    }
    if (realToo)
        for (udev_list_entry* it = REAL(udev_enumerate_get_list_entry, e); it;
             it = REAL(udev_list_entry_get_next, it)) {
            const char* name = REAL(udev_list_entry_get_name, it);
            const char* value = REAL(udev_list_entry_get_value, it);
            // Names are copied, since the merged list has to stand apart from the real one's
            // lifetime.
            items.emplace_back(name ? name : "", value ? value : "");
        }
    for (const std::string& s : ours) {
        bool dup = false;
        // Drops the interface and USB device that a second node of the same camera brought in, as
        // well as a path the real enumeration already gave.
        for (const auto& [k, v] : items) dup = dup || k == s;
        if (!dup) items.emplace_back(s, "");
    }
    auto chain = std::make_unique<Chain>();
    chain->Set(items, false);
    // Taken before the swap, after which `chain` holds the earlier list. The entries do not move
    // when their owner changes, so the pointer stays right.
    udev_list_entry* head = chain->Head();
    {
        std::lock_guard lock(R().mu);
        EnumRecord* r = Rec(e);
        if (!r) return nullptr;
        std::swap(r->list, chain);  // entries of an earlier scan stay valid until here, as libudev's
        r->built = true;
    }
    return head;  // `chain` (the earlier list) goes here, outside the lock its entries take
}

// --- monitors ---------------------------------------------------------------------------------------------------

FAKE_V4L2_EXPORT udev_monitor* udev_monitor_new_from_netlink(udev* u, const char* name) {
    static std::once_flag listener;
    // One listener serves all monitors, and Hotplug hands each event out to them. It is set before
    // watching starts, so that no event finds it missing.
    std::call_once(listener, [] { fakev4l2::SetHotplugListener(Hotplug); });
    fakev4l2::StartWatching();
    auto m = std::make_unique<Monitor>();
    m->context = u;
    m->real = REAL(udev_monitor_new_from_netlink, u, name);
    // In semaphore mode a read takes one from the count instead of clearing it, so each read
    // matches one queued event. Non-blocking, as it is read with the registry's lock held.
    m->events = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK | EFD_SEMAPHORE);
    m->fd = epoll_create1(EPOLL_CLOEXEC);
    if (m->events < 0 || m->fd < 0) {
        if (m->events >= 0) fakev4l2::real::close(m->events);
        if (m->fd >= 0) fakev4l2::real::close(m->fd);
        if (m->real) REAL(udev_monitor_unref, m->real);
        return nullptr;
    }
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.fd = m->events;
    epoll_ctl(m->fd, EPOLL_CTL_ADD, m->events, &ev);
    Monitor* raw = m.release();
    std::lock_guard lock(R().mu);
    R().monitors.insert(raw);
    // Added once its descriptors are ready, since from here on Hotplug may look at it. It gets no
    // events until the client enables receiving.
    Monitors().push_back(raw);
    return reinterpret_cast<udev_monitor*>(raw);
}

FAKE_V4L2_EXPORT udev_monitor* udev_monitor_ref(udev_monitor* m) {
    if (Monitor* o = OursMon(m)) {
        std::lock_guard lock(R().mu);
        ++o->refs;
        return m;
    }
    return REAL(udev_monitor_ref, m);
}

FAKE_V4L2_EXPORT udev_monitor* udev_monitor_unref(udev_monitor* m) {
    // Drops one reference. At zero the monitor leaves the registry and the list under the lock,
    // and the descriptors are closed after that, so Hotplug does not write to a closed one.
    Monitor* o = OursMon(m);
    if (!o) return REAL(udev_monitor_unref, m);
    std::deque<std::pair<std::string, Device*>> queue;
    {
        std::lock_guard lock(R().mu);
        if (--o->refs > 0) return nullptr;
        R().monitors.erase(o);
        auto& all = Monitors();
        all.erase(std::remove(all.begin(), all.end(), o), all.end());
        queue.swap(o->queue);
    }
    // Events the client did not collect are still owned by the queue. They are released outside
    // the lock, which Unref takes.
    for (auto& [a, d] : queue) Unref(d);
    if (o->real) REAL(udev_monitor_unref, o->real);
    fakev4l2::real::close(o->events);
    fakev4l2::real::close(o->fd);
    delete o;
    return nullptr;
}

FAKE_V4L2_EXPORT udev* udev_monitor_get_udev(udev_monitor* m) {
    if (Monitor* o = OursMon(m)) return o->context;
    return REAL(udev_monitor_get_udev, m);
}

FAKE_V4L2_EXPORT int udev_monitor_enable_receiving(udev_monitor* m) {
    Monitor* o = OursMon(m);
    if (!o) return REAL(udev_monitor_enable_receiving, m);
    if (o->real && REAL(udev_monitor_enable_receiving, o->real) >= 0) {
        // The real monitor's socket joins our epoll set here, so the one descriptor the client
        // polls wakes for real devices as well. Enabling twice is harmless: the second add fails
        // with EEXIST and its result is not used.
        const int fd = REAL(udev_monitor_get_fd, o->real);
        epoll_event ev{};
        ev.events = EPOLLIN;
        ev.data.fd = fd;
        if (fd >= 0) epoll_ctl(o->fd, EPOLL_CTL_ADD, fd, &ev);
    }
    std::lock_guard lock(R().mu);
    // Hotplug checks this flag, so a plug or unplug before this point is not queued for the
    // monitor.
    o->enabled = true;
    return 0;
}

FAKE_V4L2_EXPORT int udev_monitor_set_receive_buffer_size(udev_monitor* m, int size) {
    if (Monitor* o = OursMon(m)) return o->real ? REAL(udev_monitor_set_receive_buffer_size, o->real, size) : 0;
    return REAL(udev_monitor_set_receive_buffer_size, m, size);
}

FAKE_V4L2_EXPORT int udev_monitor_get_fd(udev_monitor* m) {
    // An epoll descriptor is itself pollable: it reads as ready when either source has something.
    // Clients should use it for waiting only and fetch events with udev_monitor_receive_device.
    if (Monitor* o = OursMon(m)) return o->fd;
    return REAL(udev_monitor_get_fd, m);
}

FAKE_V4L2_EXPORT udev_device* udev_monitor_receive_device(udev_monitor* m) {
    Monitor* o = OursMon(m);
    if (!o) return REAL(udev_monitor_receive_device, m);
    {
        std::lock_guard lock(R().mu);
        if (!o->queue.empty()) {
            // Our events go before the real monitor's. The queue's reference passes to the client,
            // who must unref the device.
            Device* d = o->queue.front().second;
            o->queue.pop_front();
            // Takes one from the count for the one event removed. After a camera's video node is
            // added, an unfiltered monitor has three events and a count of 3; the first call
            // leaves 2, and the descriptor stays readable until the third.
            uint64_t n = 0;
            (void)!fakev4l2::real::read(o->events, &n, sizeof n);
            return Handle(d);
        }
    }
    if (o->real) return REAL(udev_monitor_receive_device, o->real);
    errno = EAGAIN;
    return nullptr;
}

FAKE_V4L2_EXPORT int udev_monitor_filter_add_match_subsystem_devtype(udev_monitor* m, const char* subsystem,
                                                                     const char* devtype) {
    Monitor* o = OursMon(m);
    if (!o) return REAL(udev_monitor_filter_add_match_subsystem_devtype, m, subsystem, devtype);
    if (!subsystem) return -EINVAL;
    {
        std::lock_guard lock(R().mu);
        // Kept for our own events, where it counts from the next hot-plug on; the same filter goes
        // to the real monitor below. A null devtype is stored as empty, which matches any.
        o->filters.emplace_back(subsystem, devtype ? devtype : "");
    }
    return o->real ? REAL(udev_monitor_filter_add_match_subsystem_devtype, o->real, subsystem, devtype) : 0;
}

FAKE_V4L2_EXPORT int udev_monitor_filter_add_match_tag(udev_monitor* m, const char* tag) {
    Monitor* o = OursMon(m);
    if (!o) return REAL(udev_monitor_filter_add_match_tag, m, tag);
    if (!tag) return -EINVAL;
    {
        std::lock_guard lock(R().mu);
        o->tags.emplace_back(tag);
    }
    return o->real ? REAL(udev_monitor_filter_add_match_tag, o->real, tag) : 0;
}

FAKE_V4L2_EXPORT int udev_monitor_filter_update(udev_monitor* m) {
    Monitor* o = OursMon(m);
    if (!o) return REAL(udev_monitor_filter_update, m);
    // Only the real monitor has anything to refresh: Wants reads our filters anew for each event.
    return o->real ? REAL(udev_monitor_filter_update, o->real) : 0;
}

FAKE_V4L2_EXPORT int udev_monitor_filter_remove(udev_monitor* m) {
    Monitor* o = OursMon(m);
    if (!o) return REAL(udev_monitor_filter_remove, m);
    {
        std::lock_guard lock(R().mu);
        // With no filter and no tag left, an enabled monitor gets all of our events again. Those
        // already queued stay.
        o->filters.clear();
        o->tags.clear();
    }
    return o->real ? REAL(udev_monitor_filter_remove, o->real) : 0;
}
