// The virtual sysfs of the user-space nodes, answered from memory, and the C library calls that read it
// (fopen, access, readlink, realpath, the directory streams); open and stat come through interpose.cpp.
#include "sysfs.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <unordered_map>
#include <vector>

#include "driver.h"
#include "real.h"

// C linkage and default visibility give a function the plain exported name of the C library's, so
// that the dynamic linker can bind the program's calls to ours.
#define FAKE_V4L2_EXPORT extern "C" __attribute__((visibility("default")))

namespace fakev4l2::sysfs {

namespace {

// How many Passthrough objects this thread has alive. A count and not a flag, so that an inner one
// ending does not switch the outer one off; other threads are unaffected.
thread_local int t_passthrough = 0;

// One entry of the virtual tree. The kind says which field counts: `text` for a file or link,
// `children` for a folder; a default Node is an empty folder.
struct Node {
    enum class Kind { Dir, File, Link };
    Kind kind = Kind::Dir;
    std::string text;                   // a file's contents, a link's target (relative, as sysfs writes them)
    std::vector<std::string> children;  // a directory's entries, in the order made
};

// A snapshot of what the plugged nodes put in sysfs, made for each call (a handful of nodes: cheap).
struct Tree {
    // Keyed by absolute path without a trailing slash. Where::node points into this map, so the
    // tree must outlive the result of Resolve.
    std::map<std::string, Node> nodes;
    std::vector<std::string> owned;  // folders wholly ours (each camera's USB device): nothing real inside
};

// Gives "/" for "/sys", for "/" itself and for a name without a slash, so loops that climb with it
// come to an end at the root.
std::string Parent(const std::string& p) {
    const size_t slash = p.rfind('/');
    return slash == 0 || slash == std::string::npos ? "/" : p.substr(0, slash);
}

// A name without a slash comes back whole, as npos + 1 is 0.
std::string Base(const std::string& p) {
    return p.substr(p.rfind('/') + 1);
}

// Registers `path` in its parent's entries, making the parents up to /sys folders of ours as needed.
void Put(Tree& t, const std::string& path, Node n) {
    // "/" and "/sys" get no entry of their own, so those two folders stay the host's. /sys/class
    // does get one, and its listing is later merged with the real folder's.
    const std::string parent = Parent(path);
    if (parent != "/" && parent != "/sys") {
        if (!t.nodes.count(parent)) Put(t, parent, Node{});
        auto& siblings = t.nodes[parent].children;
        // The nodes of one camera share their interface and USB folders, so a name may come again
        // and must be listed once.
        if (std::find(siblings.begin(), siblings.end(), Base(path)) == siblings.end()) siblings.push_back(Base(path));
    }
    // A folder never replaces an existing entry, which would lose its children; a file or link put
    // again replaces the earlier one.
    auto it = t.nodes.find(path);
    if (it == t.nodes.end())
        t.nodes.emplace(path, std::move(n));
    else if (n.kind != Node::Kind::Dir)
        it->second = std::move(n);
}

// Takes the value without its newline and adds one, as sysfs attributes end in a newline. Readers
// of the text get it included.
void File(Tree& t, const std::string& path, std::string text) {
    Put(t, path, Node{Node::Kind::File, std::move(text) + "\n", {}});
}

// A link from the folder `from` to the absolute path `to`, written relative as sysfs does.
void Link(Tree& t, const std::string& path, const std::string& to) {
    // Climbs from the link's folder to the nearest folder that also holds `to`. Comparing with the
    // slash added keeps /a/b from passing as a parent of /a/bc.
    std::string common = Parent(path);
    while (common != "/" && to.compare(0, common.size() + 1, common + "/") != 0) common = Parent(common);
    std::string rel;
    // One "../" for each folder climbed. A link in /sys/class/video4linux to /sys/devices/x has
    // /sys in common, two levels up, and becomes ../../devices/x.
    for (std::string dir = Parent(path); dir != common; dir = Parent(dir)) rel += "../";
    Put(t, path, Node{Node::Kind::Link, rel + to.substr(common == "/" ? 1 : common.size() + 1), {}});
}

// The pointer is into `n`'s own strings, so it is good only while `n` lives unchanged; null means
// the key is absent.
const char* Property(const NodeInfo& n, const char* key) {
    for (const auto& [k, v] : n.properties)
        if (k == key) return v.c_str();
    return nullptr;
}

// Picks the text or the fallback; it neither converts nor checks the digits.
std::string Hex(const char* text, const char* fallback) {
    return text ? text : fallback;
}

// The entries of one node, its interface and its USB device; `index` is V4L2's (the node's place among its
// camera's nodes: 0 the video node, 1 the metadata node).
void AddNode(Tree& t, const NodeInfo& n, int index) {
    {
        const std::string& dir = n.syspath;  // .../usb1/1-P/1-P:1.0/video4linux/videoN
        // Climbs from videoN over video4linux to the interface folder, and once more to the USB
        // device, so syspath must have the depth shown above.
        const std::string iface = Parent(Parent(dir)), usb = Parent(iface);
        const std::string dev = "81:" + std::to_string(n.minor);
        const std::string vendor = Hex(Property(n, "ID_VENDOR_ID"), "1209");
        const std::string product = Hex(Property(n, "ID_MODEL_ID"), "0001");
        // The part after the dash: 1-3 gives port "3", and the device number is then 4. Taken from
        // the path, both are the same each time the tree is made.
        const std::string port = Base(usb).substr(Base(usb).find('-') + 1);
        const int devnum = std::atoi(port.c_str()) + 1;
        // From here on a path below the USB device that has no entry is answered as missing and
        // never looked up on the host.
        t.owned.push_back(usb);

        // Two ways to the same folder, by the node's name and by its major:minor number, as
        // clients look nodes up by either.
        Link(t, "/sys/class/video4linux/" + n.name, dir);
        Link(t, "/sys/dev/char/" + dev, dir);
        File(t, dir + "/dev", dev);
        File(t, dir + "/index", std::to_string(index));
        File(t, dir + "/name", n.card);
        File(t, dir + "/dev_debug", "0");
        // DEVNAME is relative to /dev, as the kernel writes it.
        File(t, dir + "/uevent", "MAJOR=81\nMINOR=" + std::to_string(n.minor) + "\nDEVNAME=" + n.name);
        Link(t, dir + "/device", iface);
        Link(t, dir + "/subsystem", "/sys/class/video4linux");
        Put(t, dir + "/power", Node{});

        // The UVC interface the nodes belong to, and the USB device above it, as a webcam's look.
        char idProduct[16];
        // PRODUCT has hexadecimal numbers without leading zeros, unlike the idVendor and idProduct
        // files: 1209 and 0001 give 1209/1/100.
        std::snprintf(idProduct, sizeof idProduct, "%x/%x/100",
                      static_cast<unsigned>(std::strtoul(vendor.c_str(), nullptr, 16)),
                      static_cast<unsigned>(std::strtoul(product.c_str(), nullptr, 16)));
        const std::string productWord = idProduct;
        File(t, iface + "/bInterfaceClass", "0e");
        File(t, iface + "/bInterfaceSubClass", "01");
        File(t, iface + "/bInterfaceProtocol", "00");
        File(t, iface + "/bInterfaceNumber", "00");
        // The leading space belongs to the value: the kernel pads this number to two columns, as
        // it does bNumInterfaces and version below.
        File(t, iface + "/bAlternateSetting", " 0");
        File(t, iface + "/bNumEndpoints", "01");
        File(t, iface + "/interface", n.card);
        const std::string modalias = "usb:v" + vendor + "p" + product + "d0100dcEFdsc02dp01ic0Eisc01ip00in00";
        std::string upper = modalias;
        for (size_t i = 5; i < upper.size(); ++i) upper[i] = static_cast<char>(std::toupper(upper[i]));
        File(t, iface + "/modalias", upper);
        File(t, iface + "/uevent",
             "DEVTYPE=usb_interface\nDRIVER=uvcvideo\nPRODUCT=" + productWord +
                 "\nTYPE=239/2/1\nINTERFACE=14/1/0\nMODALIAS=" + upper);
        // The tree has no entry for /sys/bus/usb, so following this link or the driver one leads
        // to the host's own path.
        Link(t, iface + "/subsystem", "/sys/bus/usb");
        Link(t, iface + "/driver", "/sys/bus/usb/drivers/uvcvideo");

        char devname[32];
        // Three digits, as under /dev/bus/usb: device 4 is bus/usb/001/004. The uevent below takes
        // its DEVNUM from offset 12, just after "bus/usb/001/", so this prefix must keep its
        // length.
        std::snprintf(devname, sizeof devname, "bus/usb/001/%03d", devnum);
        File(t, usb + "/idVendor", vendor);
        File(t, usb + "/idProduct", product);
        File(t, usb + "/bcdDevice", "0100");
        File(t, usb + "/manufacturer", "Vemora");
        File(t, usb + "/product", n.card);
        // Made of the ids and the port, so cameras of one model on different ports have different
        // serials, and each keeps its own from call to call.
        File(t, usb + "/serial", "VM" + vendor + product + port);
        File(t, usb + "/speed", "480");
        File(t, usb + "/version", " 2.00");
        File(t, usb + "/busnum", "1");
        File(t, usb + "/devnum", std::to_string(devnum));
        File(t, usb + "/devpath", port);
        File(t, usb + "/bDeviceClass", "ef");
        File(t, usb + "/bDeviceSubClass", "02");
        File(t, usb + "/bDeviceProtocol", "01");
        File(t, usb + "/bNumInterfaces", " 1");
        File(t, usb + "/bConfigurationValue", "1");
        File(t, usb + "/removable", "removable");
        // USB device nodes have major 189 and, on bus 1, the device number less one as minor:
        // device 4 has minor 3.
        File(t, usb + "/uevent",
             "MAJOR=189\nMINOR=" + std::to_string(devnum - 1) + "\nDEVNAME=" + devname +
                 "\nDEVTYPE=usb_device\nDRIVER=usb\nPRODUCT=" + productWord +
                 "\nTYPE=239/2/1\nBUSNUM=001\nDEVNUM=" + std::string(devname + 12));
        Link(t, usb + "/subsystem", "/sys/bus/usb");
        Link(t, usb + "/driver", "/sys/bus/usb/drivers/usb");
    }
}

// Makes the whole tree from the nodes plugged at this moment. The caller owns it, so a later plug
// or unplug does not change what it is reading.
Tree Build() {
    Tree t;
    const std::vector<NodeInfo> nodes = PluggedNodes();
    // Made even when no camera is plugged, so that listing the class gives an empty folder and not
    // ENOENT.
    Put(t, "/sys/class/video4linux", Node{});
    for (const NodeInfo& n : nodes) AddNode(t, n, n.index);
    return t;
}

// True only for paths strictly below `dir`, not for `dir` itself. The slash test keeps 1-30 from
// counting as inside 1-3.
bool Under(const std::string& path, const std::string& dir) {
    return path.size() > dir.size() && path.compare(0, dir.size(), dir) == 0 && path[dir.size()] == '/';
}

// Where a path leads: a node of ours (present or missing), or a real path.
struct Where {
    // With `ours` false the caller goes to the C library: with the path it was given, or with
    // `path` below when viaLink is set, since the kernel knows nothing of our links.
    bool ours = false;  // answered here: `node` is the entry, or null for one that does not exist
    const Node* node = nullptr;
    bool viaLink = false;  // a link of ours was followed on the way (a real path then differs from the given)
    std::string path;      // the canonical path (every link of ours on the way followed)
    int error = 0;         // ELOOP
};

// Walks the path part by part as the kernel would, following the links of the tree. Only our
// entries are looked at, so a link of the real filesystem stays in `path` unfollowed. The result
// points into `t`.
Where Resolve(const Tree& t, const std::string& path, bool followLast, int depth = 0) {
    Where w;
    if (!path.empty() && path.back() == '/') followLast = true;  // "link/" names the folder it points to
    // Each link followed goes one call deeper, so links that lead round in a circle end here with
    // ELOOP.
    if (depth > 40) {
        w.ours = true;
        w.error = ELOOP;
        return w;
    }
    std::vector<std::string> parts;
    for (size_t i = 0; i <= path.size();) {
        size_t j = path.find('/', i);
        if (j == std::string::npos) j = path.size();
        std::string part = path.substr(i, j - i);
        // Empty parts and "." are dropped, so /sys//class/./x is the same as /sys/class/x.
        if (!part.empty() && part != ".") parts.push_back(part);
        i = j + 1;
    }
    // The path so far, with every link on it already followed. The root is the empty string, so
    // that adding "/" and a name never doubles the slash.
    std::string cur;
    for (size_t i = 0; i < parts.size(); ++i) {
        // Applied to the followed path, so ".." after a link leads to the parent of the link's
        // target, as in the kernel.
        if (parts[i] == "..") {
            cur = Parent(cur.empty() ? "/" : cur);
            if (cur == "/") cur.clear();
            continue;
        }
        const std::string next = cur + "/" + parts[i];
        auto it = t.nodes.find(next);
        // A link in the middle of the path is always followed; one at the end only on request, so
        // that lstat, readlink and O_NOFOLLOW can see the link itself.
        if (it != t.nodes.end() && it->second.kind == Node::Kind::Link && (i + 1 < parts.size() || followLast)) {
            const std::string& target = it->second.text;
            // A relative target starts from the folder that holds the link. It is followed to its
            // end, and the remaining parts continue from there.
            Where inner =
                Resolve(t, target[0] == '/' ? target : (cur.empty() ? "" : cur) + "/" + target, true, depth + 1);
            if (inner.error) return inner;
            cur = inner.path == "/" ? "" : inner.path;
            w.viaLink = true;
        } else {
            cur = next;
        }
    }
    w.path = cur.empty() ? "/" : cur;
    auto it = t.nodes.find(w.path);
    if (it != t.nodes.end()) {
        w.ours = true;
        w.node = &it->second;
    } else {
        // No entry, but inside a camera's own USB folder: ours and missing, with a null node. A
        // path missing anywhere else stays with the host.
        for (const std::string& root : t.owned)
            if (Under(w.path, root)) w.ours = true;
    }
    return w;
}

// Reading the description (which a listing of the cameras does) waits for a path only a V4L2 client asks
// for: the class folder, a char-device link of major 81, /dev; other paths of /sys (CPU, memory) that every
// process reads leave the device untouched until then, as the kernel's driver would be by them.
std::atomic<bool> g_listed{false};

// Decides whether a call is looked at here at all. Candidate has to pass before path[1] is read,
// which then tells /dev ('d') from /sys ('s').
bool Active(const char* path) {
    if (t_passthrough != 0 || !Candidate(path)) return false;
    if (path[1] == 'd') return true;  // of /dev the callers look at /dev itself and the nodes only (Listed)
    if (g_listed.load(std::memory_order_relaxed)) return true;
    const bool v4l2 =
        std::strncmp(path, "/sys/class/video4linux", 22) == 0 || std::strncmp(path, "/sys/dev/char/81:", 17) == 0;
    // Set once and not cleared again: after the first V4L2 path, the other candidate paths of /sys
    // are answered too. Relaxed order is enough, as the flag guards no other data.
    if (v4l2) g_listed.store(true, std::memory_order_relaxed);
    return v4l2;
}

// A node or /dev was looked at: from now on every path of ours is answered.
void Listed() {
    g_listed.store(true, std::memory_order_relaxed);
}

// Whether the path is a node of ours. The prefix is tested first, so that other paths in /dev
// neither reach OwnsPath nor set the flag.
bool IsNodePath(const char* path) {
    if (std::strncmp(path, "/dev/video", 10) != 0 || !OwnsPath(path)) return false;
    Listed();
    return true;
}

// A number derived from the path, so the same path has the same inode at each call of the process.
// The low bit keeps it from being 0, which directory readers may take for an unused entry.
ino_t Inode(const std::string& path) {
    return static_cast<ino_t>(std::hash<std::string>{}(path) | 1);
}

// The slots of the C library's own functions. Callers go through real::Next with the same name,
// which looks it up again only if the slot is still empty.
real::NextAtLoad<int (*)(const char*, struct stat*)> g_stat{"stat"};
real::NextAtLoad<DIR* (*)(const char*)> g_opendir{"opendir"};
real::NextAtLoad<struct dirent64* (*)(DIR*)> g_readdir64{"readdir64"};
real::NextAtLoad<int (*)(DIR*)> g_closedir{"closedir"};
real::NextAtLoad<void (*)(DIR*)> g_rewinddir{"rewinddir"};
real::NextAtLoad<FILE* (*)(const char*, const char*)> g_fopen{"fopen"};
real::NextAtLoad<FILE* (*)(const char*, const char*)> g_fopen64{"fopen64"};
real::NextAtLoad<int (*)(const char*, int)> g_access{"access"};
real::NextAtLoad<int (*)(const char*, int)> g_euidaccess{"euidaccess"};
real::NextAtLoad<int (*)(int, const char*, int, int)> g_faccessat{"faccessat"};
real::NextAtLoad<ssize_t (*)(const char*, char*, size_t)> g_readlink{"readlink"};
real::NextAtLoad<ssize_t (*)(int, const char*, char*, size_t)> g_readlinkat{"readlinkat"};
real::NextAtLoad<char* (*)(const char*, char*)> g_realpath{"realpath"};
real::NextAtLoad<char* (*)(const char*)> g_canonicalize{"canonicalize_file_name"};

// Asks the C library's stat, so the tree's own entries do not count.
bool RealExists(const std::string& path) {
    struct stat st;
    return real::Next(g_stat, "stat")(path.c_str(), &st) == 0;
}

// --- directory streams -------------------------------------------------------------------------------------

struct Listing {
    bool skipReal = false;  // a stand-in stream ("/"): its own entries are not ours to give
    // Name and d_type of each entry, fixed at opendir: a camera plugged later does not appear in
    // an open stream.
    std::vector<std::pair<std::string, unsigned char>> extra;  // ours, after the real entries
    // Names the real stream has given, so that an entry both sides have is given once.
    std::set<std::string> seen;
    size_t next = 0;
    bool realDone = false;
    // What Readdir returns a pointer to: the next entry of ours on the same stream overwrites it,
    // and closing the stream frees it.
    struct dirent64 entry {};
};

// Our listings, keyed by the C library's DIR pointer that the program holds. The mutex guards the
// map; a listing sits behind a pointer, so it keeps its address while other streams are added or
// removed.
struct Streams {
    std::mutex mu;
    std::unordered_map<DIR*, std::unique_ptr<Listing>> map;
};

Streams& TheStreams() {
    static Streams* s = new Streams;  // never destroyed: streams may be read during the process's exit
    return *s;
}

unsigned char TypeOf(const Node& n) {
    switch (n.kind) {
        case Node::Kind::Dir:
            return DT_DIR;
        case Node::Kind::File:
            return DT_REG;
        case Node::Kind::Link:
            return DT_LNK;
    }
    return DT_UNKNOWN;
}

}  // namespace

// Follows links and gives the text with its newline. It does not ask Active, so it works before
// any V4L2 path was looked at and inside a Passthrough.
std::optional<std::string> Attribute(const std::string& path) {
    const Tree t = Build();
    const Where w = Resolve(t, path, true);
    if (!w.ours || !w.node || w.node->kind != Node::Kind::File) return std::nullopt;
    return w.node->text;
}

// Builds a tree of this one node and does not ask for the plugged ones, so it can answer for a
// node that is not among them.
std::optional<std::string> NodeAttribute(const NodeInfo& n, const std::string& path) {
    Tree t;
    AddNode(t, n, n.index);
    const Where w = Resolve(t, path, true);
    if (!w.ours || !w.node || w.node->kind != Node::Kind::File) return std::nullopt;
    return w.node->text;
}

// Names of the files and links in a folder, in the order made. Subfolders are left out: for a
// node, "power" is missing while "device" and "subsystem" are there.
std::vector<std::string> Attributes(const std::string& dir) {
    const Tree t = Build();
    const Where w = Resolve(t, dir, true);
    std::vector<std::string> out;
    if (!w.ours || !w.node || w.node->kind != Node::Kind::Dir) return out;
    for (const std::string& c : w.node->children) {
        auto it = t.nodes.find(w.path + "/" + c);
        if (it != t.nodes.end() && it->second.kind != Node::Kind::Dir) out.push_back(c);
    }
    return out;
}

// Gives the path with links followed, and only for an entry of the tree; a link that leads to a
// real path gives nullopt.
std::optional<std::string> Canonical(const std::string& path) {
    const Tree t = Build();
    const Where w = Resolve(t, path, true);
    if (!w.ours || !w.node) return std::nullopt;
    return w.path;
}

// On ENOENT the device state is synchronised and the open tried once more, as the node may have
// been plugged since the last look. Any other error goes back at once with its errno.
int OpenNode(const char* path, int flags) {
    Listed();
    const int fd = fakev4l2::Open(path, flags);
    if (fd >= 0 || errno != ENOENT) return fd;
    fakev4l2::Sync();
    return fakev4l2::Open(path, flags);
}

// The same second try as OpenNode, for stat.
int StatNode(const char* path, struct stat* st) {
    Listed();
    if (fakev4l2::Stat(path, st) == 0) return 0;
    if (errno != ENOENT) return -1;
    fakev4l2::Sync();
    return fakev4l2::Stat(path, st);
}

// While the object lives, Active refuses every path on this thread, so calls go to the C library.
// It must be destroyed on the thread that made it, as the count is per thread.
Passthrough::Passthrough() {
    ++t_passthrough;
}
Passthrough::~Passthrough() {
    --t_passthrough;
}

// Nullopt leaves the call to the C library; a value is the final answer, with errno set when it is
// -1. The other calls below follow the same pattern.
std::optional<int> Open(const char* path, int flags, mode_t mode) {
    if (!Active(path) || path[1] != 's') return std::nullopt;
    const Tree t = Build();
    const Where w = Resolve(t, path, !(flags & O_NOFOLLOW));
    // A link of ours led to a real place: the kernel could not follow it, so the followed path is
    // opened.
    if (!w.ours) {
        if (!w.viaLink) return std::nullopt;
        return real::open(w.path.c_str(), flags, mode);
    }
    // The first error found wins: a link loop, then a missing entry, then what the entry's kind
    // and the flags forbid.
    int e = w.error;
    if (!e && !w.node) e = ENOENT;
    if (!e && w.node->kind == Node::Kind::Link) e = ELOOP;  // O_NOFOLLOW on a link
    if (!e && w.node->kind == Node::Kind::Dir) {
        // A folder that the host has too, such as /sys/class, is opened as the real one.
        if (RealExists(w.path)) return real::open(w.path.c_str(), flags, mode);
        e = ENOENT;  // a folder only we have cannot be opened as an fd: no client reads one so
    }
    if (!e && (flags & O_DIRECTORY)) e = ENOTDIR;
    if (!e && (flags & O_ACCMODE) != O_RDONLY) e = EACCES;  // attributes are read-only
    if (e) {
        errno = e;
        return -1;
    }
    // A memory file gives the program a real descriptor, so the kernel itself serves read, lseek
    // and the rest. Its contents are fixed at this open, and a later unplug does not change them.
    const int fd = memfd_create("sysfs", (flags & O_CLOEXEC) ? MFD_CLOEXEC : 0);
    if (fd < 0) return -1;
    const std::string& text = w.node->text;
    // The write leaves the offset at the end, so it goes back to 0, or the program's first read
    // would find nothing.
    if (real::write(fd, text.data(), text.size()) != static_cast<ssize_t>(text.size()) || lseek(fd, 0, SEEK_SET) != 0) {
        // close may change errno, and the caller should see the first failure.
        const int saved = errno;
        real::close(fd);
        errno = saved;
        return -1;
    }
    // memfd_create has no non-blocking flag, so it is set afterwards for a program that reads its
    // flags back.
    if (flags & O_NONBLOCK) fcntl(fd, F_SETFL, O_NONBLOCK);
    return fd;
}

std::optional<int> Stat(const char* path, struct stat* st, bool followLast) {
    if (!Active(path) || path[1] != 's') return std::nullopt;
    const Tree t = Build();
    const Where w = Resolve(t, path, followLast);
    if (!w.ours) {
        if (!w.viaLink) return std::nullopt;
        return real::Next(g_stat, "stat")(w.path.c_str(), st);
    }
    if (w.error || !w.node) {
        errno = w.error ? w.error : ENOENT;
        return -1;
    }
    // A folder the host has too gives the host's own numbers, which match those of a descriptor
    // opened on it; the values below are for folders only we have.
    if (w.node->kind == Node::Kind::Dir && real::Next(g_stat, "stat")(w.path.c_str(), st) == 0) return 0;
    std::memset(st, 0, sizeof *st);
    // One device number for all our entries: together with the inode from the path, two stats of
    // the same entry compare equal.
    st->st_dev = makedev(0, 21);
    st->st_ino = Inode(w.path);
    st->st_blksize = 4096;
    switch (w.node->kind) {
        case Node::Kind::Dir:
            st->st_mode = S_IFDIR | 0755;
            st->st_nlink = 2;
            break;
        case Node::Kind::File:
            st->st_mode = S_IFREG | 0444;
            st->st_nlink = 1;
            st->st_size = 4096;  // as sysfs reports every attribute
            break;
        case Node::Kind::Link:
            st->st_mode = S_IFLNK | 0777;
            st->st_nlink = 1;
            // The target's length, which callers use to size their readlink buffer.
            st->st_size = static_cast<off_t>(w.node->text.size());
            break;
    }
    return 0;
}

std::optional<int> Access(const char* path, int mode) {
    if (!Active(path)) return std::nullopt;
    if (path[1] == 'd') {
        if (!IsNodePath(path)) return std::nullopt;
        struct stat st;
        // StatNode has set errno, and its second try covers a node plugged just now.
        if (StatNode(path, &st) != 0) return -1;
        // A device node can be read and written but not executed.
        if (mode & X_OK) {
            errno = EACCES;
            return -1;
        }
        return 0;
    }
    const Tree t = Build();
    const Where w = Resolve(t, path, true);
    if (!w.ours) {
        if (!w.viaLink) return std::nullopt;
        return real::Next(g_access, "access")(w.path.c_str(), mode);
    }
    if (w.error || !w.node) {
        errno = w.error ? w.error : ENOENT;
        return -1;
    }
    // Attributes are read-only, so only F_OK and R_OK succeed on them, in line with the EACCES of
    // Open.
    if (w.node->kind == Node::Kind::File && (mode & (W_OK | X_OK))) {
        errno = EACCES;
        return -1;
    }
    return 0;
}

std::optional<ssize_t> Readlink(const char* path, char* buf, size_t size) {
    if (!Active(path) || path[1] != 's') return std::nullopt;
    const Tree t = Build();
    // The last part is not followed, as the link itself is asked for. With a trailing slash it is,
    // and the folder found then gives EINVAL below.
    const Where w = Resolve(t, path, false);
    if (!w.ours) {
        if (!w.viaLink) return std::nullopt;
        return real::Next(g_readlink, "readlink")(w.path.c_str(), buf, size);
    }
    if (w.error || !w.node) {
        errno = w.error ? w.error : ENOENT;
        return -1;
    }
    if (w.node->kind != Node::Kind::Link) {
        errno = EINVAL;
        return -1;
    }
    // As readlink does, this cuts the target to the buffer and adds no terminator.
    const size_t n = std::min(size, w.node->text.size());
    std::memcpy(buf, w.node->text.data(), n);
    return static_cast<ssize_t>(n);
}

// Three answers: nullopt for a path that is not ours, an empty string for a failure with errno
// set, and otherwise the path. A resolved path is at least "/", so the empty string is free to
// mean failure.
std::optional<std::string> Realpath(const char* path) {
    if (!Active(path)) return std::nullopt;
    if (path[1] == 'd') {
        if (!IsNodePath(path)) return std::nullopt;
        struct stat st;
        if (StatNode(path, &st) != 0) return std::string();
        return std::string(path);
    }
    const Tree t = Build();
    const Where w = Resolve(t, path, true);
    if (!w.ours) {
        if (!w.viaLink) return std::nullopt;
        // With a null buffer realpath allocates its result, so it is copied and freed here.
        char* r = real::Next(g_realpath, "realpath")(w.path.c_str(), nullptr);
        if (!r) return std::string();
        std::string out = r;
        std::free(r);
        return out;
    }
    if (w.error || !w.node) {
        errno = w.error ? w.error : ENOENT;
        return std::string();
    }
    return w.path;
}

// Opens a real stream and remembers our entries for it, which Readdir gives after the real ones. A
// null pointer in the optional is a failure with errno set.
std::optional<DIR*> Opendir(const char* path) {
    if (!Active(path)) return std::nullopt;
    auto listing = std::make_unique<Listing>();
    std::string open;
    if (path[1] == 'd') {
        std::string p = path;
        while (p.size() > 1 && p.back() == '/') p.pop_back();
        // Only /dev itself gets our nodes; its subfolders are the host's.
        if (p != "/dev") return std::nullopt;
        Listed();
        for (const NodeInfo& n : PluggedNodes()) listing->extra.emplace_back(Base(n.node), DT_CHR);
        open = p;
    } else {
        const Tree t = Build();
        const Where w = Resolve(t, path, true);
        if (!w.ours) {
            if (!w.viaLink) return std::nullopt;
            return real::Next(g_opendir, "opendir")(w.path.c_str());
        }
        if (w.error || !w.node || w.node->kind != Node::Kind::Dir) {
            errno = w.error ? w.error : !w.node ? ENOENT : ENOTDIR;
            return nullptr;
        }
        for (const std::string& c : w.node->children) {
            auto it = t.nodes.find(w.path + "/" + c);
            listing->extra.emplace_back(
                c, it == t.nodes.end() ? static_cast<unsigned char>(DT_UNKNOWN) : TypeOf(it->second));
        }
        open = w.path;
        if (!RealExists(open)) {
            // A stand-in stream of the C library: the caller's dirfd() and closedir() work on it.
            listing->skipReal = true;
            listing->extra.insert(listing->extra.begin(), {{".", DT_DIR}, {"..", DT_DIR}});
            open = "/";
        }
    }
    DIR* dir = real::Next(g_opendir, "opendir")(open.c_str());
    if (!dir) return nullptr;
    Streams& s = TheStreams();
    std::lock_guard lock(s.mu);
    // Assigned and not inserted, so that a listing left under a reused DIR address would be
    // replaced.
    s.map[dir] = std::move(listing);
    return dir;
}

// Nullopt means a stream that is not registered here, a null entry the end of the listing. The
// real entries come first, then ours.
std::optional<struct dirent64*> Readdir(DIR* dir) {
    Streams& s = TheStreams();
    std::unique_lock lock(s.mu);
    auto it = s.map.find(dir);
    if (it == s.map.end()) return std::nullopt;
    Listing& l = *it->second;
    // Each real name is noted, so that the loop below can leave out an entry of ours the host has
    // too, such as its own video4linux class.
    if (!l.skipReal && !l.realDone) {
        lock.unlock();  // the C library's own stream lock protects it; ours is only for the map
        struct dirent64* e = real::Next(g_readdir64, "readdir64")(dir);
        // The listing is used again after the lock was dropped, so no other thread may close this
        // stream during the call, which the C library does not allow either.
        lock.lock();
        if (e) {
            l.seen.insert(e->d_name);
            return e;
        }
        l.realDone = true;
    }
    while (l.next < l.extra.size()) {
        const auto& [name, type] = l.extra[l.next++];
        if (l.seen.count(name)) continue;
        std::memset(&l.entry, 0, sizeof l.entry);
        l.entry.d_ino = Inode(name);
        l.entry.d_off = static_cast<off64_t>(l.next);
        l.entry.d_reclen = sizeof l.entry;
        l.entry.d_type = type;
        std::snprintf(l.entry.d_name, sizeof l.entry.d_name, "%s", name.c_str());
        return &l.entry;
    }
    return static_cast<struct dirent64*>(nullptr);
}

// Drops the listing, and with it the entry last returned; says whether there was one.
bool Forget(DIR* dir) {
    Streams& s = TheStreams();
    std::lock_guard lock(s.mu);
    return s.map.erase(dir) > 0;
}

// Starts the listing over, real entries first. It must go with a rewind of the real stream, or
// that one would seem to be at its end still. Our entries stay those found at opendir.
bool Rewind(DIR* dir) {
    Streams& s = TheStreams();
    std::lock_guard lock(s.mu);
    auto it = s.map.find(dir);
    if (it == s.map.end()) return false;
    it->second->next = 0;
    it->second->realDone = false;
    it->second->seen.clear();
    return true;
}

}  // namespace fakev4l2::sysfs

// --- the C library's calls ------------------------------------------------------------------------------------

namespace sysfs = fakev4l2::sysfs;
namespace real = fakev4l2::real;

namespace {

// fopen() of the C library opens through its own internal open, which no preload sees: ours opens the file
// (a memfd of the attribute) and hands the fd to fdopen.
FILE* OpenStream(const char* path, const char* mode, FILE* (*next)(const char*, const char*)) {
    if (!sysfs::Candidate(path) || path[1] != 's' || !mode) return next(path, mode);
    int flags = O_RDONLY;
    // Any mode that can write asks for O_RDWR, which Open refuses with EACCES for an attribute.
    if (mode[0] == 'w' || mode[0] == 'a' || std::strchr(mode, '+')) flags = O_RDWR;
    // 'e' is glibc's mode letter for close-on-exec.
    if (std::strchr(mode, 'e')) flags |= O_CLOEXEC;
    const auto fd = sysfs::Open(path, flags, 0);
    if (!fd) return next(path, mode);
    if (*fd < 0) return nullptr;
    FILE* f = fdopen(*fd, mode);
    // fdopen takes the descriptor over only when it succeeds, so a failure, such as a bad mode,
    // has to close it here.
    if (!f) {
        const int saved = errno;
        real::close(*fd);
        errno = saved;
    }
    return f;
}

}  // namespace

FAKE_V4L2_EXPORT FILE* fopen(const char* path, const char* mode) {
    return OpenStream(path, mode, real::Next(sysfs::g_fopen, "fopen"));
}

FAKE_V4L2_EXPORT FILE* fopen64(const char* path, const char* mode) {
    return OpenStream(path, mode, real::Next(sysfs::g_fopen64, "fopen64"));
}

FAKE_V4L2_EXPORT int access(const char* path, int mode) {
    if (auto r = sysfs::Access(path, mode)) return *r;
    return real::Next(sysfs::g_access, "access")(path, mode);
}

// Shares Access with access(), as its answers do not depend on the real or effective user.
FAKE_V4L2_EXPORT int euidaccess(const char* path, int mode) {
    if (auto r = sysfs::Access(path, mode)) return *r;
    return real::Next(sysfs::g_euidaccess, "euidaccess")(path, mode);
}

// The C library's other name for euidaccess.
FAKE_V4L2_EXPORT int eaccess(const char* path, int mode) {
    return euidaccess(path, mode);
}

// Only an absolute path can be matched with the tree, and `dirfd` has no meaning for one. A
// relative path goes to the C library unchanged.
FAKE_V4L2_EXPORT int faccessat(int dirfd, const char* path, int mode, int flags) {
    if (path[0] == '/')
        if (auto r = sysfs::Access(path, mode)) return *r;
    return real::Next(sysfs::g_faccessat, "faccessat")(dirfd, path, mode, flags);
}

FAKE_V4L2_EXPORT ssize_t readlink(const char* path, char* buf, size_t size) {
    if (auto r = sysfs::Readlink(path, buf, size)) return *r;
    return real::Next(sysfs::g_readlink, "readlink")(path, buf, size);
}

// As in faccessat, only absolute paths are looked at; an empty path, which reads the link open as
// `dirfd`, goes to the C library too.
FAKE_V4L2_EXPORT ssize_t readlinkat(int dirfd, const char* path, char* buf, size_t size) {
    if (path[0] == '/')
        if (auto r = sysfs::Readlink(path, buf, size)) return *r;
    return real::Next(sysfs::g_readlinkat, "readlinkat")(dirfd, path, buf, size);
}

FAKE_V4L2_EXPORT char* realpath(const char* path, char* resolved) {
    auto r = sysfs::Realpath(path);
    if (!r) return real::Next(sysfs::g_realpath, "realpath")(path, resolved);
    if (r->empty()) return nullptr;  // errno set
    // PATH_MAX counts the terminator, so the longest path that fits has one character less.
    if (r->size() >= PATH_MAX) {
        errno = ENAMETOOLONG;
        return nullptr;
    }
    // Without a buffer the result is allocated, and the caller frees it with free().
    if (!resolved) return strdup(r->c_str());
    std::memcpy(resolved, r->c_str(), r->size() + 1);
    return resolved;
}

// Programs built with glibc's fortified headers can call this name for realpath, so it has to be
// ours as well.
FAKE_V4L2_EXPORT char* __realpath_chk(const char* path, char* resolved, size_t) {
    return realpath(path, resolved);
}

// Equals realpath with a null buffer, so a candidate path goes through ours, which falls back to
// the C library by itself.
FAKE_V4L2_EXPORT char* canonicalize_file_name(const char* path) {
    if (sysfs::Candidate(path)) return realpath(path, nullptr);
    return real::Next(sysfs::g_canonicalize, "canonicalize_file_name")(path);
}

FAKE_V4L2_EXPORT DIR* opendir(const char* path) {
    if (auto d = sysfs::Opendir(path)) return *d;
    return real::Next(sysfs::g_opendir, "opendir")(path);
}

FAKE_V4L2_EXPORT struct dirent64* readdir64(DIR* dir) {
    if (auto e = sysfs::Readdir(dir)) return *e;
    return real::Next(sysfs::g_readdir64, "readdir64")(dir);
}

// The same entry layout on a 64-bit system.
static_assert(sizeof(struct dirent) == sizeof(struct dirent64));
// The cast is good only because of the assertion above. Going through our readdir64 gives both
// names the same entries.
FAKE_V4L2_EXPORT struct dirent* readdir(DIR* dir) {
    return reinterpret_cast<struct dirent*>(readdir64(dir));
}

FAKE_V4L2_EXPORT int closedir(DIR* dir) {
    // The listing goes before the stream is closed: afterwards another thread's opendir may get
    // the same address, and its new listing would be erased.
    sysfs::Forget(dir);
    return real::Next(sysfs::g_closedir, "closedir")(dir);
}

// scandir() of the C library reads through its own internal opendir/readdir: for our folders and /dev it is
// made here from the streams above.
namespace {
// Reads `dir` to its end and closes it. As with scandir, the entries and the array come from
// malloc and the caller frees them; the result is the number of entries. A template, so that
// dirent and dirent64 share it.
template <typename Entry>
int ScanOurs(DIR* dir, Entry*** list, int (*filter)(const Entry*), int (*compare)(const Entry**, const Entry**)) {
    std::vector<Entry*> out;
    while (struct dirent64* e = readdir64(dir)) {
        // The filter and the list need an entry that lasts, while the one readdir64 returns may be
        // overwritten by the next read.
        auto* copy = static_cast<Entry*>(std::malloc(sizeof(Entry)));
        if (!copy) break;
        std::memcpy(copy, e, sizeof(Entry));
        if (filter && !filter(copy)) {
            std::free(copy);
            continue;
        }
        out.push_back(copy);
    }
    closedir(dir);
    // Without a comparison the entries stay in the order read. qsort passes pointers to the
    // array's elements, which are the Entry** that `compare` takes.
    if (compare)
        std::qsort(out.data(), out.size(), sizeof(Entry*),
                   reinterpret_cast<int (*)(const void*, const void*)>(compare));
    *list = static_cast<Entry**>(std::malloc(std::max<size_t>(1, out.size()) * sizeof(Entry*)));
    // At least one slot was asked for, so null means no memory and not an empty folder, which
    // gives an array and the count 0.
    if (!*list) {
        for (Entry* e : out) std::free(e);
        errno = ENOMEM;
        return -1;
    }
    std::copy(out.begin(), out.end(), *list);
    return static_cast<int>(out.size());
}
}  // namespace

namespace {
real::NextAtLoad<int (*)(const char*, struct dirent64***, int (*)(const struct dirent64*),
                         int (*)(const struct dirent64**, const struct dirent64**))>
    g_scandir64{"scandir64"};
real::NextAtLoad<int (*)(const char*, struct dirent***, int (*)(const struct dirent*),
                         int (*)(const struct dirent**, const struct dirent**))>
    g_scandir{"scandir"};
}  // namespace

FAKE_V4L2_EXPORT int scandir64(const char* path, struct dirent64*** list, int (*filter)(const struct dirent64*),
                               int (*compare)(const struct dirent64**, const struct dirent64**)) {
    if (auto d = sysfs::Opendir(path)) {
        // Opendir has found the path to be ours and failed, with errno set; the C library is not
        // asked again.
        if (!*d) return -1;
        return ScanOurs(*d, list, filter, compare);
    }
    return real::Next(g_scandir64, "scandir64")(path, list, filter, compare);
}

FAKE_V4L2_EXPORT int scandir(const char* path, struct dirent*** list, int (*filter)(const struct dirent*),
                             int (*compare)(const struct dirent**, const struct dirent**)) {
    if (auto d = sysfs::Opendir(path)) {
        if (!*d) return -1;
        return ScanOurs(*d, list, filter, compare);
    }
    return real::Next(g_scandir, "scandir")(path, list, filter, compare);
}

// Both halves go back to the start: our listing, and the real stream that Readdir reads first. For
// a stream not registered here only the second has an effect.
FAKE_V4L2_EXPORT void rewinddir(DIR* dir) {
    sysfs::Rewind(dir);
    real::Next(sysfs::g_rewinddir, "rewinddir")(dir);
}
