// The node numbers the processes on one lock folder agree on: a record per camera of its plug-in and the numbers
// it took, and a lock per number held open, so that every process numbers nodes as the one kernel would.
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <string>

#include "device_state.h"
#include "real.h"

namespace fakev4l2 {

namespace {

std::string PathIn(const State& s, const std::string& name) {
    return s.lockDir + "/" + name;
}

std::string RecordName(int index) {
    return "camera" + std::to_string(index + 1) + ".plug";  // the camera's place in the description, from 1
}

std::string HeldName(int minor) {
    return "video" + std::to_string(minor) + ".held";
}

// Whether some process (this one included) holds a shared lock on the file: an exclusive one is refused then.
bool LockedByAnyone(const std::string& path) {
    const int fd = real::open(path.c_str(), O_RDONLY | O_CLOEXEC, 0);
    if (fd < 0) return false;  // never held
    const bool held = flock(fd, LOCK_EX | LOCK_NB) != 0;
    real::close(fd);  // drops the probe's lock, if it got one
    return held;
}

}  // namespace

bool Shared(const State& s) {
    return s.sessionFd >= 0;
}

FolderLock::FolderLock(State& s) : s_(s) {
    if (s_.folderDepth++ > 0) return;  // the process holds it already (an unplug inside a plug)
    fd_ = real::open(PathIn(s_, "numbers.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (fd_ >= 0)
        while (flock(fd_, LOCK_EX) != 0 && errno == EINTR) {
        }
}

FolderLock::~FolderLock() {
    --s_.folderDepth;
    if (fd_ >= 0) real::close(fd_);  // closing drops the lock
}

void JoinShared(State& s) {
    if (s.lockDir.empty() || s.sessionFd >= 0) return;
    const int fd = real::open(PathIn(s, "session.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) {
        std::fprintf(stderr, "fake-v4l2: cannot use the lock folder %s (%s): numbering nodes on its own\n",
                     s.lockDir.c_str(), std::strerror(errno));
        return;
    }
    {
        FolderLock folder(s);
        // No process holds the session: the records are of processes that have all ended (a previous run, a
        // crash): their cameras are gone, as after a reboot.
        if (flock(fd, LOCK_EX | LOCK_NB) == 0)
            for (int i = 0; i <= kMaxMinor; ++i) ::unlink(PathIn(s, RecordName(i)).c_str());
        flock(fd, LOCK_SH);  // converts the probe's lock, or joins the holders
    }
    s.sessionFd = fd;
}

PlugRecord ReadPlug(const State& s, int index) {
    PlugRecord r;
    const int fd = real::open(PathIn(s, RecordName(index)).c_str(), O_RDONLY | O_CLOEXEC, 0);
    if (fd < 0) return r;
    char text[96] = {};
    const ssize_t n = real::read(fd, text, sizeof text - 1);
    real::close(fd);
    int plugged = 0;
    if (n > 0 && std::sscanf(text, "%" SCNu64 " %d %d %d", &r.generation, &r.minor, &r.metaMinor, &plugged) == 4)
        r.plugged = plugged != 0;
    else
        r = PlugRecord{};
    return r;
}

void WritePlug(const State& s, int index, const PlugRecord& r) {
    // Written whole under a temporary name and renamed into place: a reader without the folder's lock (the
    // watch) sees the old record or the new one.
    const std::string path = PathIn(s, RecordName(index));
    const std::string temp = path + "." + std::to_string(getpid());
    const int fd = real::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) return;
    char text[96];
    const int n = std::snprintf(text, sizeof text, "%" PRIu64 " %d %d %d\n", r.generation, r.minor, r.metaMinor,
                                r.plugged ? 1 : 0);
    const bool ok = real::write(fd, text, static_cast<size_t>(n)) == n;
    real::close(fd);
    if (!ok || std::rename(temp.c_str(), path.c_str()) != 0) ::unlink(temp.c_str());
}

std::set<int> SharedTakenNumbers(const State& s, const Device& d) {
    std::set<int> taken;
    // Plugged in now, as the folder records it (whether this process has followed yet or not)...
    for (int i = 0; i <= kMaxMinor; ++i) {
        if (i == d.index) continue;
        const PlugRecord r = ReadPlug(s, i);
        if (!r.plugged) continue;
        taken.insert(r.minor);
        if (r.metaMinor >= 0) taken.insert(r.metaMinor);
    }
    // ...held open by any process, this one included...
    for (int n = 0; n <= kMaxMinor; ++n)
        if (LockedByAnyone(PathIn(s, HeldName(n)))) taken.insert(n);
    for (const auto& [fd, file] : s.files) taken.insert(file->minor);
    // ...or given to another camera with `node=`.
    for (const Device& other : s.devices)
        if (other.index != d.index && other.minor >= 0) taken.insert(other.minor);
    return taken;
}

void SyncHolds(State& s) {
    if (!Shared(s)) return;
    std::set<int> wanted;
    for (const auto& [fd, file] : s.files) wanted.insert(file->minor);
    for (auto it = s.holdFds.begin(); it != s.holdFds.end();) {
        if (wanted.count(it->first)) {
            ++it;
            continue;
        }
        real::close(it->second);  // the last file on the number closed: the lock goes with the fd
        it = s.holdFds.erase(it);
    }
    for (int minor : wanted) {
        if (s.holdFds.count(minor)) continue;
        const int fd = real::open(PathIn(s, HeldName(minor)).c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
        if (fd < 0) continue;
        while (flock(fd, LOCK_SH) != 0 && errno == EINTR) {
        }
        s.holdFds[minor] = fd;
    }
}

}  // namespace fakev4l2
