// The udev view of the user-space nodes through GLib's udev library (gudev), which GStreamer's V4L2 device
// provider lists and watches cameras with: its queries also return our nodes, its getters answer for them, and
// its clients' "uevent" signal reports them plugged in and out. Calls about anything else go to gudev.
#include <dlfcn.h>
#include <gudev/gudev.h>
#include <sys/sysmacros.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "driver.h"

// Answers gudev calls for fake camera nodes by exporting functions under gudev's own names.
// Queries wrap a plugged node in a bare GUdevDevice whose attached Fake holds the data; the
// getters look for that Fake and otherwise forward to gudev's definition. Creating a client that
// wants video registers it in a shared list guarded by a mutex. The driver's hot-plug callback
// walks that list and queues an idle source in the main context of each client that listens, where
// the device is built and the signal emitted.
#define FAKE_V4L2_EXPORT extern "C" __attribute__((visibility("default")))

namespace {

using fakev4l2::NodeInfo;

// gudev's own definition of `name`. gudev is loaded by whoever calls us (GStreamer's plugin, with its
// libraries kept local), so it is looked up in gudev itself rather than after us in the global scope.
void* Gudev(const char* name) {
    // RTLD_NOLOAD first picks up the copy already in the process; only without one is the library
    // loaded. The result is kept for good, so a failed load makes every later lookup return null.
    static void* handle = [] {
        void* h = dlopen("libgudev-1.0.so.0", RTLD_LAZY | RTLD_NOLOAD);
        return h ? h : dlopen("libgudev-1.0.so.0", RTLD_LAZY);
    }();
    return handle ? dlsym(handle, name) : nullptr;
}

template <typename Fn>
Fn Real(const char* name) {
    return reinterpret_cast<Fn>(Gudev(name));
}
// Takes the function's type from gudev's header, so a forwarded call is checked against the real
// signature. The result can be null, which callers test before calling.
#define REAL(name) (Real<decltype(&name)>(#name))

// What one of our GUdevDevice objects knows; owned by the object (qdata), so its strings live as long as it.
struct Fake {
    NodeInfo info;
    std::string action;
    std::string number;
    // These point into the key strings of info.properties, so that container must not change once
    // the list is built.
    std::vector<const gchar*> keys;  // property names, NULL-terminated
    std::vector<std::string> values;
};

GQuark FakeQuark() {
    static const GQuark q = g_quark_from_static_string("vemora-fake-v4l2-node");
    return q;
}

// The attached Fake is the only mark of our devices. A null or foreign device gives null, which
// sends the getters on to gudev.
const Fake* Ours(GUdevDevice* d) {
    return d ? static_cast<const Fake*>(g_object_get_qdata(G_OBJECT(d), FakeQuark())) : nullptr;
}

const char* Property(const Fake& f, const gchar* key) {
    if (!key) return nullptr;
    for (const auto& [k, v] : f.info.properties)
        if (k == key) return v.c_str();
    return nullptr;
}

GUdevDevice* MakeDevice(const NodeInfo& info, const char* action) {
    auto getType = Real<GType (*)()>("g_udev_device_get_type");
    if (!getType) return nullptr;
    // A device without a libudev object behind it: gudev's own getters return NULL for it, ours answer.
    auto* dev = static_cast<GUdevDevice*>(g_object_new(getType(), nullptr));
    auto fake = std::make_unique<Fake>();
    // The node is copied in before the keys are collected, so that they point at the Fake's own
    // strings and not at the caller's info, which may be gone sooner.
    fake->info = info;
    fake->action = action ? action : "";
    fake->number = std::to_string(info.minor);
    for (const auto& [k, v] : fake->info.properties) fake->keys.push_back(k.c_str());
    fake->keys.push_back(nullptr);
    // The object takes over the Fake here, and the callback deletes it when the object is
    // finalized.
    g_object_set_qdata_full(G_OBJECT(dev), FakeQuark(), fake.release(),
                            [](gpointer p) { std::unique_ptr<Fake>(static_cast<Fake*>(p)); });
    return dev;
}

bool WantsVideo(const gchar* subsystem) {
    return !subsystem || std::strcmp(subsystem, "video4linux") == 0;
}

// The clients that asked for video4linux events, and the main context each delivers its signals in.
struct Client {
    // Kept on the heap because GLib records a weak reference's address: the Client may move when
    // the vector grows, the GWeakRef may not.
    std::unique_ptr<GWeakRef> ref;
    GMainContext* context;  // owned (a reference)
};

struct Clients {
    std::mutex mu;
    std::vector<Client> list;
};

Clients& TheClients() {
    static Clients* c = new Clients;  // never destroyed: the hot-plug thread may post to it until the end
    return *c;
}

struct Pending {
    GWeakRef client;
    std::string action;
    NodeInfo info;
};

// Runs in the client's own context (its thread), as a real uevent from the udev monitor would.
gboolean Deliver(gpointer data) {
    auto* p = static_cast<Pending*>(data);
    // A strong reference keeps the client alive while its handlers run. If it went away after the
    // event was queued, this is null and the event is dropped.
    if (GObject* client = static_cast<GObject*>(g_weak_ref_get(&p->client))) {
        if (GUdevDevice* dev = MakeDevice(p->info, p->action.c_str())) {
            g_signal_emit_by_name(client, "uevent", p->action.c_str(), dev);
            g_object_unref(dev);
        }
        g_object_unref(client);
    }
    // Makes the source one-shot; removing it also runs the destroy callback that frees the
    // Pending.
    return G_SOURCE_REMOVE;
}

// Called by the driver (under its lock) when a node comes or goes: posts the event to every live client
// that listens for it.
void Post(const char* action, const NodeInfo& info) {
    Clients& cs = TheClients();
    std::lock_guard lock(cs.mu);
    for (auto it = cs.list.begin(); it != cs.list.end();) {
        GObject* client = static_cast<GObject*>(g_weak_ref_get(it->ref.get()));
        if (!client) {
            // Dead clients are pruned here, during the next event. The weak reference is cleared
            // before erase frees its memory, and erase already yields the next element, hence the
            // continue.
            g_weak_ref_clear(it->ref.get());
            g_main_context_unref(it->context);
            it = cs.list.erase(it);
            continue;
        }
        const guint signal = g_signal_lookup("uevent", G_OBJECT_TYPE(client));
        // The last argument leaves blocked handlers out, so a client with none connected, or only
        // blocked ones, gets no source and misses this event for good.
        if (signal && g_signal_has_handler_pending(client, signal, 0, FALSE)) {
            auto pending = std::make_unique<Pending>();
            g_weak_ref_init(&pending->client, client);
            pending->action = action;
            pending->info = info;
            GSource* source = g_idle_source_new();
            // The callback owns the Pending from here. GLib runs it whenever the source is
            // destroyed, so the data is freed even if the context goes away before Deliver runs.
            g_source_set_callback(source, Deliver, pending.release(), [](gpointer p) {
                auto* pend = static_cast<Pending*>(p);
                g_weak_ref_clear(&pend->client);
                std::unique_ptr<Pending> owned(pend);
            });
            // The context takes its own reference to the source, so ours can be dropped straight
            // after.
            g_source_attach(source, it->context);
            g_source_unref(source);
        }
        g_object_unref(client);
        ++it;
    }
}

void Register(GUdevClient* client) {
    static std::once_flag listener;
    // Both driver calls come before mu is taken. Post takes mu while the driver's lock is held, so
    // calling the driver with mu held could reverse that order and deadlock.
    std::call_once(listener, [] { fakev4l2::SetHotplugListener(Post); });
    fakev4l2::StartWatching();
    Clients& cs = TheClients();
    std::lock_guard lock(cs.mu);
    // Takes the context of the thread creating the client, the one Deliver will later run in.
    Client c{std::make_unique<GWeakRef>(), g_main_context_ref_thread_default()};
    g_weak_ref_init(c.ref.get(), client);
    cs.list.push_back(std::move(c));
}

}  // namespace

FAKE_V4L2_EXPORT GUdevClient* g_udev_client_new(const gchar* const* subsystems) {
    auto real = REAL(g_udev_client_new);
    if (!real) return nullptr;
    GUdevClient* client = real(subsystems);
    bool video = !subsystems;
    // Accepts the bare subsystem or one followed by a slash and a device type: "video4linux/x"
    // matches, "video4linux2" does not.
    for (const gchar* const* s = subsystems; s && *s; ++s)
        if (std::strncmp(*s, "video4linux", 11) == 0 && ((*s)[11] == '\0' || (*s)[11] == '/')) video = true;
    if (client && video) Register(client);
    return client;
}

FAKE_V4L2_EXPORT GList* g_udev_client_query_by_subsystem(GUdevClient* client, const gchar* subsystem) {
    auto real = REAL(g_udev_client_query_by_subsystem);
    GList* list = real ? real(client, subsystem) : nullptr;
    // Our nodes follow gudev's own results. Appending to a null list starts a new one, so they are
    // returned even when gudev finds nothing.
    if (WantsVideo(subsystem))
        for (const NodeInfo& n : fakev4l2::PluggedNodes())
            if (GUdevDevice* d = MakeDevice(n, nullptr)) list = g_list_append(list, d);
    return list;
}

FAKE_V4L2_EXPORT GUdevDevice* g_udev_client_query_by_device_file(GUdevClient* client, const gchar* file) {
    // Our nodes are tried first and win over a real device with the same path. An unplugged one is
    // no longer in the list, so its path goes to gudev.
    for (const NodeInfo& n : fakev4l2::PluggedNodes())
        if (file && n.node == file) return MakeDevice(n, nullptr);
    auto real = REAL(g_udev_client_query_by_device_file);
    return real ? real(client, file) : nullptr;
}

FAKE_V4L2_EXPORT GUdevDevice* g_udev_client_query_by_sysfs_path(GUdevClient* client, const gchar* path) {
    for (const NodeInfo& n : fakev4l2::PluggedNodes())
        if (path && n.syspath == path) return MakeDevice(n, nullptr);
    auto real = REAL(g_udev_client_query_by_sysfs_path);
    return real ? real(client, path) : nullptr;
}

FAKE_V4L2_EXPORT GUdevDevice* g_udev_client_query_by_subsystem_and_name(GUdevClient* client, const gchar* subsystem,
                                                                        const gchar* name) {
    // WantsVideo also accepts null, but a lookup by name needs a stated subsystem, so null is left
    // to gudev.
    if (WantsVideo(subsystem) && subsystem)
        for (const NodeInfo& n : fakev4l2::PluggedNodes())
            if (name && n.name == name) return MakeDevice(n, nullptr);
    auto real = REAL(g_udev_client_query_by_subsystem_and_name);
    return real ? real(client, subsystem, name) : nullptr;
}

// Getters: ours answer from the node's udev data, the others go to gudev.
#define STRING_GETTER(fn, expr)                                  \
    FAKE_V4L2_EXPORT const gchar* fn(GUdevDevice* device) {      \
        if (const Fake* f = Ours(device)) return (void)f, expr;  \
        auto real = REAL(fn);                                    \
        return real ? real(device) : nullptr;                    \
    }

// The strings belong to the Fake, so callers may use them only while they hold the device. The
// action is null for devices from queries, which are made without one.
STRING_GETTER(g_udev_device_get_device_file, f->info.node.c_str())
STRING_GETTER(g_udev_device_get_sysfs_path, f->info.syspath.c_str())
STRING_GETTER(g_udev_device_get_subsystem, "video4linux")
STRING_GETTER(g_udev_device_get_devtype, nullptr)
STRING_GETTER(g_udev_device_get_name, f->info.name.c_str())
STRING_GETTER(g_udev_device_get_number, f->number.c_str())
STRING_GETTER(g_udev_device_get_driver, nullptr)
STRING_GETTER(g_udev_device_get_action, f->action.empty() ? nullptr : f->action.c_str())

FAKE_V4L2_EXPORT const gchar* g_udev_device_get_property(GUdevDevice* device, const gchar* key) {
    if (const Fake* f = Ours(device)) return Property(*f, key);
    auto real = REAL(g_udev_device_get_property);
    return real ? real(device, key) : nullptr;
}

FAKE_V4L2_EXPORT gboolean g_udev_device_has_property(GUdevDevice* device, const gchar* key) {
    // A property with an empty value still counts as present, since only a missing key gives null.
    if (const Fake* f = Ours(device)) return Property(*f, key) != nullptr;
    auto real = REAL(g_udev_device_has_property);
    return real ? real(device, key) : FALSE;
}

FAKE_V4L2_EXPORT gint g_udev_device_get_property_as_int(GUdevDevice* device, const gchar* key) {
    if (const Fake* f = Ours(device)) {
        const char* v = Property(*f, key);
        // Base 0 lets the prefix choose the radix: "0x1f" gives 31, "010" gives 8, and text
        // without a number gives 0, just like a missing key.
        return v ? static_cast<gint>(std::strtol(v, nullptr, 0)) : 0;
    }
    auto real = REAL(g_udev_device_get_property_as_int);
    return real ? real(device, key) : 0;
}

FAKE_V4L2_EXPORT guint64 g_udev_device_get_property_as_uint64(GUdevDevice* device, const gchar* key) {
    if (const Fake* f = Ours(device)) {
        const char* v = Property(*f, key);
        return v ? std::strtoull(v, nullptr, 0) : 0;
    }
    auto real = REAL(g_udev_device_get_property_as_uint64);
    return real ? real(device, key) : 0;
}

FAKE_V4L2_EXPORT gboolean g_udev_device_get_property_as_boolean(GUdevDevice* device, const gchar* key) {
    if (const Fake* f = Ours(device)) {
        const char* v = Property(*f, key);
        // Only "1" and "true" in any letter case count as true; "yes" or "2" gives FALSE.
        return v && (std::strcmp(v, "1") == 0 || g_ascii_strcasecmp(v, "true") == 0);
    }
    auto real = REAL(g_udev_device_get_property_as_boolean);
    return real ? real(device, key) : FALSE;
}

FAKE_V4L2_EXPORT const gchar* const* g_udev_device_get_property_keys(GUdevDevice* device) {
    // The list ends in a null pointer even when the node has no properties, so it can be walked
    // without a check.
    if (const Fake* f = Ours(device)) return f->keys.data();
    auto real = REAL(g_udev_device_get_property_keys);
    return real ? real(device) : nullptr;
}

FAKE_V4L2_EXPORT const gchar* const* g_udev_device_get_device_file_symlinks(GUdevDevice* device) {
    // An empty list rather than null, so a caller that loops to the terminator needs no special
    // case.
    static const gchar* const kNone[] = {nullptr};
    if (Ours(device)) return kNone;
    auto real = REAL(g_udev_device_get_device_file_symlinks);
    return real ? real(device) : nullptr;
}

FAKE_V4L2_EXPORT const gchar* const* g_udev_device_get_tags(GUdevDevice* device) {
    static const gchar* const kTags[] = {"uaccess", nullptr};
    if (Ours(device)) return kTags;
    auto real = REAL(g_udev_device_get_tags);
    return real ? real(device) : nullptr;
}

FAKE_V4L2_EXPORT const gchar* g_udev_device_get_sysfs_attr(GUdevDevice* device, const gchar* name) {
    if (const Fake* f = Ours(device)) {
        // The "name" attribute is the card's name, unlike g_udev_device_get_name, which returns
        // the node's. Attributes other than these two read as absent.
        if (name && std::strcmp(name, "name") == 0) return f->info.card.c_str();
        if (name && std::strcmp(name, "index") == 0) return "0";
        return nullptr;
    }
    auto real = REAL(g_udev_device_get_sysfs_attr);
    return real ? real(device, name) : nullptr;
}

FAKE_V4L2_EXPORT gboolean g_udev_device_get_is_initialized(GUdevDevice* device) {
    if (Ours(device)) return TRUE;
    auto real = REAL(g_udev_device_get_is_initialized);
    return real ? real(device) : FALSE;
}

FAKE_V4L2_EXPORT GUdevDeviceType g_udev_device_get_device_type(GUdevDevice* device) {
    if (Ours(device)) return G_UDEV_DEVICE_TYPE_CHAR;
    auto real = REAL(g_udev_device_get_device_type);
    return real ? real(device) : G_UDEV_DEVICE_TYPE_NONE;
}

FAKE_V4L2_EXPORT GUdevDeviceNumber g_udev_device_get_device_number(GUdevDevice* device) {
    // Uses the same minor as the number getter: minor 3 gives device 81:3 here and the string "3"
    // there.
    if (const Fake* f = Ours(device)) return makedev(81, static_cast<unsigned>(f->info.minor));
    auto real = REAL(g_udev_device_get_device_number);
    return real ? real(device) : 0;
}

FAKE_V4L2_EXPORT GUdevDevice* g_udev_device_get_parent(GUdevDevice* device) {
    if (Ours(device)) return nullptr;  // the USB interface above is not modelled
    auto real = REAL(g_udev_device_get_parent);
    return real ? real(device) : nullptr;
}
