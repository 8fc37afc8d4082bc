// The user-space V4L2 driver: the device nodes it owns, their open files, ioctls, buffers, pacing and hot-plug.
#pragma once

#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/types.h>

#include <functional>
#include <string>
#include <utility>
#include <vector>

namespace fakev4l2 {

// What udev knows of a plugged node (its properties as udev's own rules would give them).
struct NodeInfo {
    std::string node;     // /dev/videoN
    std::string syspath;  // /sys/devices/.../video4linux/videoN
    std::string name;     // videoN
    int minor = 0;
    std::vector<std::pair<std::string, std::string>> properties;  // in udev's order
    std::string card;
    bool metadata = false;     // a camera's metadata node (V4L2_CAP_META_CAPTURE only), not a capture node
    int index = 0;             // sysfs `index`: 0 for the camera's video node, 1 for its metadata node
    bool lastOfCamera = true;  // no node of the camera comes after this one (its USB device goes with it)
};

// Every call below is safe from any thread. The ones taking an fd or a path answer only for what this
// driver owns; callers check OwnsFd / OwnsPath first and otherwise go to the C library.

// Lock-free: whether fd is an open file of ours (the fast path of every replaced call).
bool OwnsFd(int fd);
// Whether path is one of the described nodes, plugged in or not (reads the description on first use).
bool OwnsPath(const char* path);

int Open(const char* path, int flags);  // -1 with errno, like open(2)
void ForgetFd(int fd);                  // before the C library closes it
void DupFd(int oldFd, int newFd);       // newFd now refers to oldFd's open file
int Ioctl(int fd, unsigned long request, void* arg);
void* Mmap(void* addr, size_t length, int prot, int flags, int fd, off_t offset);
int Stat(const char* path, struct stat* st);
int Fstat(int fd, struct stat* st);
// poll(2) over a set that holds at least one fd of ours; `timeout` null = forever.
int Poll(struct pollfd* fds, nfds_t n, const struct timespec* timeout, const sigset_t* mask);

// The nodes plugged in now, in description order (a camera's video node, then its metadata node).
std::vector<NodeInfo> PluggedNodes();
// Called (under the driver's lock: post work elsewhere, never call back into the driver) when a node is
// plugged in ("add") or pulled out ("remove").
void SetHotplugListener(std::function<void(const char* action, const NodeInfo&)> listener);
// Reads the description (and starts following its file, when it is one); idempotent.
void StartWatching();
// Applies the description's current text now, without waiting for the file watch; returns the nodes plugged in.
int Sync();

}  // namespace fakev4l2
