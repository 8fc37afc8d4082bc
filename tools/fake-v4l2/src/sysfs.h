// The sysfs a V4L2 client reads about the user-space nodes (/sys/class/video4linux, /sys/dev/char/81:N, the
// USB device and interface above each node), answered from memory, and the nodes in listings of /dev.
#pragma once

#include <dirent.h>
#include <sys/stat.h>

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

namespace fakev4l2 {
struct NodeInfo;
}

namespace fakev4l2::sysfs {

// Every call below answers only for what it owns: it returns nullopt (or false) for any other path or
// stream, and the caller goes to the C library with the path it was given.

// Whether `path` could name something of ours at all (a cheap test before taking any lock).
inline bool Candidate(const char* path) {
    return path && path[0] == '/' &&
           ((path[1] == 's' && path[2] == 'y' && path[3] == 's') ||
            (path[1] == 'd' && path[2] == 'e' && path[3] == 'v'));
}

// open(2) of a virtual file: a memfd holding its contents (read-only, as sysfs attributes are), or -1 with
// errno. A path that leads through one of our links to a real file is opened there.
std::optional<int> Open(const char* path, int flags, mode_t mode);
// stat(2) / lstat(2): 0, or -1 with errno.
std::optional<int> Stat(const char* path, struct stat* st, bool followLast);
// access(2) with mode R_OK/W_OK/X_OK/F_OK: 0, or -1 with errno (EACCES writing an attribute).
std::optional<int> Access(const char* path, int mode);
// readlink(2): the length copied, or -1 with errno (EINVAL for what is not a link).
std::optional<ssize_t> Readlink(const char* path, char* buf, size_t size);
// The canonical path (every link followed), or nullopt for paths not of ours; errno and an empty string
// when a path of ours does not exist.
std::optional<std::string> Realpath(const char* path);

// Directory streams: our directories (and /dev, with our nodes added) are real DIR streams of the C library
// (of the real directory, or of "/" where none exists) whose entries this library hands out.
std::optional<DIR*> Opendir(const char* path);
// The next entry of a stream of ours (null at the end), nullopt for another stream.
std::optional<struct dirent64*> Readdir(DIR* dir);
// Forgets a stream of ours before the C library closes it; whether it was ours.
bool Forget(DIR* dir);
// Starts a stream of ours again; whether it was ours.
bool Rewind(DIR* dir);

// For the udev view: the text of one of our attribute files (links followed), and the attribute files of one
// of our folders, whatever a client has listed so far.
std::optional<std::string> Attribute(const std::string& path);
std::vector<std::string> Attributes(const std::string& dir);
// The same for the node `n` alone, plugged in or not, without asking the driver (safe under its lock).
std::optional<std::string> NodeAttribute(const NodeInfo& n, const std::string& path);
// The canonical path of one of ours (links followed), nullopt for another or a missing one.
std::optional<std::string> Canonical(const std::string& path);

// open(2) and stat(2) of one of the described nodes (OwnsPath), as the driver answers them. Each process follows
// the description on its own: a node another process already saw plugged in (a udev event it passed on, as
// PipeWire's session manager does to the daemon) may not be plugged in here yet, so a node that is missing
// has the description read again once before ENOENT.
int OpenNode(const char* path, int flags);
int StatNode(const char* path, struct stat* st);

// While one is alive on a thread, that thread sees the real file system only (the real udev library's own
// reads of sysfs, which must not meet entries it cannot make sense of).
class Passthrough {
public:
    Passthrough();
    ~Passthrough();
    Passthrough(const Passthrough&) = delete;
    Passthrough& operator=(const Passthrough&) = delete;
};

}  // namespace fakev4l2::sysfs
