// The user-space V4L2 driver's devices: the description applied as instances plugged in and pulled out, the
// file watch, and the open files (open, close, dup, stat) of the nodes.
#include <fcntl.h>
#include <sys/eventfd.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <set>
#include <thread>

#include "device_state.h"
#include "real.h"

namespace fakev4l2 {

State& S() {
    static State* s = new State;  // never destroyed, see State
    return *s;
}

std::shared_ptr<OpenFile> FileOf(State& s, int fd) {
    auto it = s.files.find(fd);
    return it == s.files.end() ? nullptr : it->second;
}

namespace {

// Which fds are ours, readable without the lock (every read(), close() and poll() of the process asks).
constexpr int kFdBits = 1 << 16;
std::array<std::atomic<uint64_t>, kFdBits / 64> g_fdBits{};
std::atomic<int> g_fdCount{0};

void MarkFd(int fd, bool ours) {
    if (fd < 0 || fd >= kFdBits) return;
    const uint64_t bit = uint64_t{1} << (fd % 64);
    if (ours)
        g_fdBits[fd / 64].fetch_or(bit, std::memory_order_release);
    else
        g_fdBits[fd / 64].fetch_and(~bit, std::memory_order_release);
}

std::shared_ptr<Instance> NewInstance(const Device& d) {
    auto inst = std::make_shared<Instance>();
    inst->described = d;
    const Format& f = d.formats.front();
    inst->pixel = f.pixel;
    inst->width = f.sizes.front().width;
    inst->height = f.sizes.front().height;
    inst->interval = f.sizes.front().intervals.front();
    return inst;
}

// udev's view of one node of an instance: its video node, or its metadata node.
NodeInfo Info(const Instance& in, bool meta) {
    const Device& d = in.described;
    NodeInfo n;
    n.node = meta ? in.metaNode : d.node;
    n.minor = meta ? in.metaMinor : d.minor;
    n.name = "video" + std::to_string(n.minor);
    n.card = d.card;
    n.metadata = meta;
    n.index = meta ? 1 : 0;
    n.lastOfCamera = meta || in.metaNode.empty();
    const std::string port = std::to_string(d.index + 1);
    n.syspath = "/sys/devices/pci0000:00/0000:00:14.0/usb1/1-" + port + "/1-" + port + ":1.0/video4linux/" + n.name;
    char vendor[8], product[8];
    std::snprintf(vendor, sizeof vendor, "%04x", d.vendorId);
    std::snprintf(product, sizeof product, "%04x", d.productId);
    n.properties = {
        {"DEVPATH", n.syspath.substr(4)},
        {"DEVNAME", n.node},
        {"MAJOR", std::to_string(kVideoMajor)},
        {"MINOR", std::to_string(n.minor)},
        {"SUBSYSTEM", "video4linux"},
        {"ID_V4L_VERSION", "2"},
        {"ID_V4L_PRODUCT", d.card},
        {"ID_V4L_CAPABILITIES", meta ? ":" : ":capture:"},  // udev's v4l_id names no metadata capability
        {"ID_BUS", "usb"},
        {"ID_VENDOR_ID", vendor},
        {"ID_MODEL_ID", product},
        {"ID_MODEL", d.card},
        {"ID_PATH", "pci-0000:00:14.0-usb-0:" + port + ":1.0"},
        {"ID_SERIAL", std::string(vendor) + "_" + product},
        {"USEC_INITIALIZED", "1000000"},
    };
    return n;
}

}  // namespace

// Marks the instance pulled out: its open files fail from now on, pollers wake, its nodes leave the listing.
// Their numbers stay taken while a file is open on them.
void Unplug(State& s, std::shared_ptr<Instance> inst) {  // by value: erasing it from `plugged` must not end it
    if (inst->gone) return;
    inst->gone = true;
    if (Shared(s)) {
        // The first process to pull this plug-in out tells the others (they follow within a watch period).
        FolderLock folder(s);
        PlugRecord r = ReadPlug(s, inst->described.index);
        if (r.plugged && r.generation == inst->generation) {
            r.plugged = false;
            WritePlug(s, inst->described.index, r);
        }
    }
    inst->streaming = false;
    inst->meta.streaming = false;
    // The next device at the node starts free in every process; the buffers go when the owner closes.
    if (inst->owner && inst->owner->lockFd >= 0) {
        real::close(inst->owner->lockFd);
        inst->owner->lockFd = -1;
    }
    for (auto& [fd, file] : s.files)
        if (file->inst == inst) {
            const uint64_t one = 1;
            (void)!real::write(file->eventfd, &one, sizeof one);
        }
    auto it = s.plugged.find(inst->described.index);
    if (it != s.plugged.end() && it->second == inst) s.plugged.erase(it);
    for (const std::string& node : {inst->described.node, inst->metaNode}) {
        auto n = s.nodes.find(node);
        if (n != s.nodes.end() && n->second.inst == inst) s.nodes.erase(n);
    }
    s.cv.notify_all();
    Log(s, inst->described.node, "unplug");
    // The kernel unregisters the video node, then the metadata node.
    if (s.hotplug) s.hotplug("remove", Info(*inst, false));
    if (s.hotplug && !inst->metaNode.empty()) s.hotplug("remove", Info(*inst, true));
}

namespace {

// The numbers taken now: the nodes plugged in, the ones an open file still holds (the kernel frees a number
// at its last close), and the ones the description gives other devices with `node=`.
std::set<int> TakenNumbers(const State& s, const Device& d) {
    std::set<int> taken;
    for (const auto& [node, entry] : s.nodes)
        taken.insert(entry.meta ? entry.inst->metaMinor : entry.inst->described.minor);
    for (const auto& [fd, file] : s.files) taken.insert(file->minor);
    for (const Device& other : s.devices)
        if (other.index != d.index && other.minor >= 0) taken.insert(other.minor);
    return taken;
}

int LowestFree(const std::set<int>& taken, int from) {
    for (int n = from; n <= kMaxMinor; ++n)
        if (!taken.count(n)) return n;
    return -1;
}

// The numbers of a new plug-in: the lowest free number (or its `node=`), the metadata node the next free one
// after it; -1 when none is free.
void ChooseNumbers(std::set<int> taken, const Device& d, int& minor, int& metaMinor) {
    minor = d.minor >= 0 ? d.minor : LowestFree(taken, 0);
    metaMinor = -1;
    if (minor < 0) return;
    taken.insert(minor);
    if (d.HasMetadata()) metaMinor = LowestFree(taken, minor + 1);
}

void Plug(State& s, const Device& d) {
    int minor = -1, metaMinor = -1;
    uint64_t generation = 0;
    if (Shared(s)) {
        // One kernel numbers for every process: the first process to apply a plug-in decides its numbers and
        // records them; the others take the record (a plug-in newer than the last one they followed).
        FolderLock folder(s);
        PlugRecord r = ReadPlug(s, d.index);
        uint64_t& last = s.lastGeneration[d.index];
        if (r.plugged && r.generation > last) {
            minor = r.minor;
            metaMinor = d.HasMetadata() ? r.metaMinor : -1;
            generation = r.generation;
            // A camera this process still has on one of those numbers was pulled out elsewhere already.
            for (int n : {minor, metaMinor}) {
                auto at = s.nodes.find("/dev/video" + std::to_string(n));
                if (n >= 0 && at != s.nodes.end() && at->second.inst->described.index != d.index)
                    Unplug(s, at->second.inst);
            }
        } else {
            ChooseNumbers(SharedTakenNumbers(s, d), d, minor, metaMinor);
            if (minor < 0) {
                std::fprintf(stderr, "fake-v4l2: no free /dev/videoN for device %d\n", d.index + 1);
                return;
            }
            if (d.minor >= 0) {
                for (int i = 0; i <= kMaxMinor; ++i) {
                    const PlugRecord other = i == d.index ? PlugRecord{} : ReadPlug(s, i);
                    if (other.plugged && (other.minor == minor || other.metaMinor == minor)) {
                        std::fprintf(stderr, "fake-v4l2: %s is taken; device %d not plugged in\n", d.node.c_str(),
                                     d.index + 1);
                        return;
                    }
                }
            }
            generation = std::max(r.generation, last) + 1;
            WritePlug(s, d.index, PlugRecord{generation, minor, metaMinor, true});
        }
        last = generation;
    } else {
        ChooseNumbers(TakenNumbers(s, d), d, minor, metaMinor);
        if (minor < 0) {
            std::fprintf(stderr, "fake-v4l2: no free /dev/videoN for device %d\n", d.index + 1);
            return;
        }
    }
    if (d.minor >= 0 && s.nodes.count(d.node)) {
        // Another camera took the number before the description gave it to this one: it stays out.
        std::fprintf(stderr, "fake-v4l2: %s is taken; device %d not plugged in\n", d.node.c_str(), d.index + 1);
        return;
    }
    auto inst = NewInstance(d);
    inst->generation = generation;
    inst->described.minor = minor;
    inst->described.node = "/dev/video" + std::to_string(minor);
    inst->metaMinor = metaMinor;
    if (metaMinor >= 0) inst->metaNode = "/dev/video" + std::to_string(metaMinor);
    s.plugged[d.index] = inst;
    s.nodes[inst->described.node] = {inst, false};
    if (!inst->metaNode.empty()) s.nodes[inst->metaNode] = {inst, true};
    Log(s, inst->described.node, "plug card=\"%s\"", d.card.c_str());
    if (s.hotplug) s.hotplug("add", Info(*inst, false));
    if (s.hotplug && !inst->metaNode.empty()) s.hotplug("add", Info(*inst, true));
}

void ApplyDescription(State& s, const std::string& text) {
    Description desc = ParseDescription(text);
    for (const std::string& e : desc.errors) std::fprintf(stderr, "fake-v4l2: description %s\n", e.c_str());
    const std::vector<Device> before = std::move(s.devices);
    s.devices = std::move(desc.devices);
    // Devices are compared by position: gone or now unplugged -> removed; new or no longer unplugged -> added;
    // changed in anything else -> removed and added again (another camera in the same port). Every removal
    // comes first, so that the cameras plugged in see the numbers freed.
    const size_t n = std::max(before.size(), s.devices.size());
    std::vector<size_t> plugs;
    for (size_t i = 0; i < n; ++i) {
        const Device* was = i < before.size() ? &before[i] : nullptr;
        const Device* now = i < s.devices.size() ? &s.devices[i] : nullptr;
        const bool wasIn = was && !was->unplugged, nowIn = now && !now->unplugged;
        bool same = wasIn && nowIn;
        if (same) {
            Device a = *was, b = *now;
            a.unplugged = b.unplugged = false;
            same = a == b;
        }
        if (same) continue;
        if (wasIn) {
            auto it = s.plugged.find(static_cast<int>(i));
            if (it != s.plugged.end()) Unplug(s, it->second);
        }
        if (nowIn) plugs.push_back(i);
    }
    for (size_t i : plugs) Plug(s, s.devices[i]);
}

// With a lock folder: follows what other processes applied that this one has not, had it missed a change of
// the file (pulled out and plugged in again between two looks) or not looked yet. A camera this process has is
// pulled out when its plug-in was pulled out or replaced elsewhere; one described plugged in that it lacks is
// plugged in on the recorded numbers.
void FollowOthers(State& s) {
    if (!Shared(s)) return;
    auto behind = [&](const Device& d, const PlugRecord& r) {
        auto it = s.plugged.find(d.index);
        if (it == s.plugged.end()) return !d.unplugged && r.plugged && r.generation > s.lastGeneration[d.index];
        return r.generation > it->second->generation || (r.generation == it->second->generation && !r.plugged);
    };
    bool any = false;
    for (const Device& d : s.devices) any = any || behind(d, ReadPlug(s, d.index));
    if (!any) return;
    // Another process applied a change of the file this one has not read yet: read it first, so that a camera
    // changed in the file is not plugged in here as it was.
    std::string text;
    bool fromFile = false;
    if (s.fromFile && ReadDescriptionText(text, fromFile) && fromFile && text != s.descriptionText) {
        s.descriptionText = text;
        ApplyDescription(s, text);
    }
    for (const Device& d : s.devices) {
        const PlugRecord r = ReadPlug(s, d.index);
        if (!behind(d, r)) continue;
        auto it = s.plugged.find(d.index);
        if (it != s.plugged.end()) Unplug(s, it->second);
        if (!d.unplugged && r.plugged && r.generation > s.lastGeneration[d.index]) Plug(s, d);
    }
}

// Follows the description file (from a thread of its own) and applies each change.
void WatchLoop() {
    State& s = S();
    const char* path = std::getenv(kConfigVariable);
    if (!path) return;
    const std::string file = path;
    while (true) {
        std::this_thread::sleep_for(kWatchPeriod);
        // Read under the lock, as SyncDescription() reads: a text read before a newer one was applied would
        // otherwise be applied after it, pulling out and plugging in again what the caller had just plugged in.
        std::lock_guard lock(s.mu);
        std::string text;
        bool fromFile = false;
        const bool read = ReadDescriptionText(text, fromFile) && fromFile;  // unreadable for a moment: no change
        if (read && text != s.descriptionText) {
            s.descriptionText = text;
            ApplyDescription(s, text);
        }
        FollowOthers(s);
    }
}

// What is plugged in at the node `path`, or null with errno ENOENT, as for a node that does not exist.
const State::NodeEntry* PluggedAt(State& s, const char* path) {
    auto it = s.nodes.find(path);
    if (it == s.nodes.end()) {
        errno = ENOENT;
        return nullptr;
    }
    return &it->second;
}

}  // namespace

// Reads the description and the settings once, under the lock.
void Load(State& s) {
    if (s.loaded) return;
    s.loaded = true;
    if (const char* log = std::getenv(kLogVariable)) s.logPath = log;
    if (const char* locks = std::getenv(kLocksVariable)) s.lockDir = locks;
    if (const char* t = std::getenv(kTraceVariable)) s.trace = *t && std::strcmp(t, "0") != 0;
    JoinShared(s);
    std::string text;
    bool fromFile = false;
    if (!ReadDescriptionText(text, fromFile))
        std::fprintf(stderr, "fake-v4l2: cannot read %s\n", std::getenv(kConfigVariable));
    s.fromFile = fromFile;
    s.descriptionText = text;
    ApplyDescription(s, text);
    FollowOthers(s);
    if (s.fromFile && !s.watching) {
        s.watching = true;
        // Lives as long as the process (the state it looks at does too); it only sleeps between reads.
        std::thread(WatchLoop).detach();
    }
}

// --- the entry points ------------------------------------------------------------------------------------

bool OwnsFd(int fd) {
    if (g_fdCount.load(std::memory_order_acquire) == 0 || fd < 0 || fd >= kFdBits) return false;
    return (g_fdBits[fd / 64].load(std::memory_order_acquire) >> (fd % 64)) & 1u;
}

namespace {

bool KnowsPath(State& s, const char* path) {
    if (s.nodes.count(path)) return true;
    for (const Device& d : s.devices)
        if (d.node == path) return true;
    for (const auto& [fd, file] : s.files)
        if (file->node == path) return true;
    return false;
}

}  // namespace

bool OwnsPath(const char* path) {
    if (!path || std::strncmp(path, "/dev/video", 10) != 0) return false;
    State& s = S();
    {
        std::lock_guard lock(s.mu);
        Load(s);
        if (KnowsPath(s, path)) return true;
        if (!s.fromFile && !Shared(s)) return false;
    }
    // Another process may have applied a plug-in this one has not seen yet (a session manager heard of the camera
    // from the process that did, and asks this one to open its node): look again once.
    Sync();
    std::lock_guard lock(s.mu);
    return KnowsPath(s, path);
}

int Open(const char* path, int flags) {
    State& s = S();
    std::lock_guard lock(s.mu);
    Load(s);
    const State::NodeEntry* at = PluggedAt(s, path);
    if (!at) return -1;
    // A capture node opened for writing only still opens, as the kernel lets it.
    const int efd = eventfd(0, ((flags & O_CLOEXEC) ? EFD_CLOEXEC : 0) | ((flags & O_NONBLOCK) ? EFD_NONBLOCK : 0));
    if (efd < 0) return -1;
    auto file = std::make_shared<OpenFile>();
    file->inst = at->inst;
    file->meta = at->meta;
    file->node = path;
    file->minor = at->meta ? at->inst->metaMinor : at->inst->described.minor;
    file->eventfd = efd;
    file->fdRefs = 1;
    s.files[efd] = file;
    MarkFd(efd, true);
    g_fdCount.fetch_add(1, std::memory_order_acq_rel);
    SyncHolds(s);  // the number is held for every process now
    if (s.trace) Log(s, path, "open fd=%d", efd);
    return efd;
}

void ForgetFd(int fd) {
    State& s = S();
    std::lock_guard lock(s.mu);
    auto it = s.files.find(fd);
    if (it == s.files.end()) return;
    std::shared_ptr<OpenFile> file = it->second;
    s.files.erase(it);
    MarkFd(fd, false);
    g_fdCount.fetch_sub(1, std::memory_order_acq_rel);
    SyncHolds(s);
    if (--file->fdRefs > 0) return;
    // The last fd of the open file: what it held goes, as on release() of the node.
    Instance& in = *file->inst;
    ReleaseMeta(in, *file);
    if (in.owner == file.get()) {
        if (in.streaming && !in.gone) Log(s, in.described.node, "STREAMOFF");
        StopStreaming(in);
        FreeBuffers(in);
        in.picture.reset();
        Release(in);
        s.cv.notify_all();
    }
    if (s.trace) Log(s, file->node, "close");
}

void DupFd(int oldFd, int newFd) {
    State& s = S();
    std::lock_guard lock(s.mu);
    auto file = FileOf(s, oldFd);
    if (!file || newFd < 0) return;
    if (s.files.count(newFd)) return;  // the caller forgot newFd first
    ++file->fdRefs;
    if (s.trace) Log(s, file->node, "dup fd=%d -> fd=%d", oldFd, newFd);
    s.files[newFd] = file;
    MarkFd(newFd, true);
    g_fdCount.fetch_add(1, std::memory_order_acq_rel);
}

int Stat(const char* path, struct stat* st) {
    State& s = S();
    std::lock_guard lock(s.mu);
    Load(s);
    const State::NodeEntry* at = PluggedAt(s, path);
    if (!at) return -1;
    const int minor = at->meta ? at->inst->metaMinor : at->inst->described.minor;
    std::memset(st, 0, sizeof *st);
    st->st_mode = S_IFCHR | 0660;
    st->st_rdev = makedev(kVideoMajor, static_cast<unsigned>(minor));
    st->st_dev = makedev(0, 5);
    st->st_ino = 1000 + static_cast<ino_t>(minor);
    st->st_nlink = 1;
    st->st_gid = 44;  // the "video" group
    st->st_blksize = 4096;
    return 0;
}

int Fstat(int fd, struct stat* st) {
    State& s = S();
    std::lock_guard lock(s.mu);
    auto file = FileOf(s, fd);
    if (!file) {
        errno = EBADF;
        return -1;
    }
    std::memset(st, 0, sizeof *st);
    st->st_mode = S_IFCHR | 0660;
    st->st_rdev = makedev(kVideoMajor, static_cast<unsigned>(file->minor));
    st->st_nlink = 1;
    st->st_blksize = 4096;
    return 0;
}

std::vector<NodeInfo> PluggedNodes() {
    State& s = S();
    std::lock_guard lock(s.mu);
    Load(s);
    std::vector<NodeInfo> out;
    for (const auto& [index, inst] : s.plugged) {  // in description order
        out.push_back(Info(*inst, false));
        if (!inst->metaNode.empty()) out.push_back(Info(*inst, true));
    }
    return out;
}

void SetHotplugListener(std::function<void(const char*, const NodeInfo&)> listener) {
    State& s = S();
    std::lock_guard lock(s.mu);
    s.hotplug = std::move(listener);
}

void StartWatching() {
    State& s = S();
    std::lock_guard lock(s.mu);
    Load(s);
}

int Sync() {
    State& s = S();
    std::lock_guard lock(s.mu);
    Load(s);
    // Read under the lock: see WatchLoop.
    std::string text;
    bool fromFile = false;
    const bool ok = ReadDescriptionText(text, fromFile);
    if (const char* log = std::getenv(kLogVariable)) s.logPath = log;
    if (ok && text != s.descriptionText) {
        s.descriptionText = text;
        ApplyDescription(s, text);
    }
    FollowOthers(s);
    // The description may have been read before the process pointed it at a file (a client listed /dev
    // first): follow the file from now on.
    s.fromFile = s.fromFile || (ok && fromFile);
    if (s.fromFile && !s.watching) {
        s.watching = true;
        std::thread(WatchLoop).detach();
    }
    return static_cast<int>(s.plugged.size());
}

}  // namespace fakev4l2
