// The C library calls this library answers for its own device nodes and fds; everything else goes on to the
// C library (or to a sanitizer's interceptor that called us) unchanged.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/mman.h>
#include <sys/select.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdarg>
#include <cstring>
#include <map>
#include <mutex>
#include <optional>
#include <type_traits>
#include <vector>

#include "driver.h"
#include "real.h"
#include "sysfs.h"

// Exports replacements for C library calls under their own names, so the dynamic linker can bind a
// program's calls here before the C library's. A wrapper asks OwnsFd or OwnsPath who the call
// belongs to, then either hands it to the driver or goes on through the fakev4l2::real layer,
// which gets the next definition of the symbol from Next and a shared atomic slot. Descriptors of
// the driver are also real ones in the kernel's table: close and the dup family still make the
// real call, and ForgetFd and DupFd keep the driver's record in step with it.
#define FAKE_V4L2_EXPORT extern "C" __attribute__((visibility("default")))

namespace fakev4l2::real {

namespace {
NextAtLoad<int (*)(const char*, int, ...)> g_open{"open"};
NextAtLoad<int (*)(int)> g_close{"close"};
NextAtLoad<int (*)(int, unsigned long, ...)> g_ioctl{"ioctl"};
NextAtLoad<void* (*)(void*, size_t, int, int, int, off_t)> g_mmap{"mmap"};
NextAtLoad<int (*)(struct pollfd*, nfds_t, int)> g_poll{"poll"};
NextAtLoad<int (*)(struct pollfd*, nfds_t, const struct timespec*, const sigset_t*)> g_ppoll{"ppoll"};
NextAtLoad<ssize_t (*)(int, void*, size_t)> g_read{"read"};
NextAtLoad<ssize_t (*)(int, const void*, size_t)> g_write{"write"};
NextAtLoad<int (*)(int)> g_dup{"dup"};
NextAtLoad<int (*)(int, int)> g_dup2{"dup2"};
NextAtLoad<int (*)(int, int, int)> g_dup3{"dup3"};
NextAtLoad<int (*)(const char*, struct stat*)> g_stat{"stat"};
NextAtLoad<int (*)(const char*, struct stat*)> g_lstat{"lstat"};
NextAtLoad<int (*)(int, struct stat*)> g_fstat{"fstat"};
NextAtLoad<int (*)(int, const char*, int, ...)> g_openat{"openat"};
}  // namespace

int open(const char* path, int flags, mode_t mode) {
    return Next(g_open, "open")(path, flags, mode);
}
int close(int fd) {
    return Next(g_close, "close")(fd);
}
int ioctl(int fd, unsigned long request, void* arg) {
    return Next(g_ioctl, "ioctl")(fd, request, arg);
}
void* mmap(void* addr, size_t length, int prot, int flags, int fd, off_t offset) {
    return Next(g_mmap, "mmap")(addr, length, prot, flags, fd, offset);
}
int poll(struct pollfd* fds, nfds_t n, int timeoutMs) {
    return Next(g_poll, "poll")(fds, n, timeoutMs);
}
int ppoll(struct pollfd* fds, nfds_t n, const struct timespec* timeout, const sigset_t* mask) {
    return Next(g_ppoll, "ppoll")(fds, n, timeout, mask);
}
ssize_t read(int fd, void* buf, size_t n) {
    return Next(g_read, "read")(fd, buf, n);
}
ssize_t write(int fd, const void* buf, size_t n) {
    return Next(g_write, "write")(fd, buf, n);
}
int fstat(int fd, struct stat* st) {
    return Next(g_fstat, "fstat")(fd, st);
}

}  // namespace fakev4l2::real

namespace {

using namespace fakev4l2;

// A system call that succeeds leaves errno alone; the driver's own calls on the way may not.
template <typename F>
auto KeepErrnoOnSuccess(F&& f) {
    // Saved before the driver runs. On failure the driver's errno is left in place for the caller
    // to read.
    const int saved = errno;
    auto r = f();
    // Failure looks different by type: mmap reports MAP_FAILED, which is not null, while the
    // integer calls report a negative value.
    if constexpr (std::is_pointer_v<decltype(r)>) {
        if (r != MAP_FAILED) errno = saved;
    } else {
        if (r >= 0) errno = saved;
    }
    return r;
}

// Reads the variadic mode only if the flags say the caller passed one. O_TMPFILE contains the
// O_DIRECTORY bit, so the whole mask is compared: O_RDONLY | O_DIRECTORY shares a bit with it but
// carries no mode, and must give 0.
mode_t ModeArg(int flags, va_list ap) {
    return (flags & O_CREAT) || (flags & O_TMPFILE) == O_TMPFILE ? static_cast<mode_t>(va_arg(ap, int)) : 0;
}

int OpenPath(const char* path, int flags, mode_t mode) {
    if (OwnsPath(path)) return KeepErrnoOnSuccess([&] { return sysfs::OpenNode(path, flags); });
    if (auto fd = sysfs::Open(path, flags, mode)) return *fd;
    return real::open(path, flags, mode);
}

// Only an absolute path can name one of our nodes; a relative one is the real openat's, with its dirfd.
int OpenAtPath(int dirfd, const char* path, int flags, mode_t mode) {
    if (path[0] == '/' && OwnsPath(path)) return KeepErrnoOnSuccess([&] { return sysfs::OpenNode(path, flags); });
    if (auto fd = sysfs::Open(path, flags, mode)) return *fd;
    return real::Next(real::g_openat, "openat")(dirfd, path, flags, mode);
}

int StatPath(const char* path, struct stat* st, bool link) {
    if (OwnsPath(path)) return sysfs::StatNode(path, st);
    if (auto r = sysfs::Stat(path, st, !link)) return *r;
    return link ? real::Next(real::g_lstat, "lstat")(path, st) : real::Next(real::g_stat, "stat")(path, st);
}

}  // namespace

FAKE_V4L2_EXPORT int open(const char* path, int flags, ...) {
    va_list ap;
    va_start(ap, flags);
    const mode_t mode = ModeArg(flags, ap);
    va_end(ap);
    return OpenPath(path, flags, mode);
}

FAKE_V4L2_EXPORT int open64(const char* path, int flags, ...) {
    va_list ap;
    va_start(ap, flags);
    const mode_t mode = ModeArg(flags, ap);
    va_end(ap);
    return OpenPath(path, flags, mode);
}

FAKE_V4L2_EXPORT int __open_2(const char* path, int flags) {
    return OpenPath(path, flags, 0);
}
FAKE_V4L2_EXPORT int __open64_2(const char* path, int flags) {
    return OpenPath(path, flags, 0);
}

FAKE_V4L2_EXPORT int openat(int dirfd, const char* path, int flags, ...) {
    va_list ap;
    va_start(ap, flags);
    const mode_t mode = ModeArg(flags, ap);
    va_end(ap);
    return OpenAtPath(dirfd, path, flags, mode);
}

FAKE_V4L2_EXPORT int __openat_2(int dirfd, const char* path, int flags) {
    return OpenAtPath(dirfd, path, flags, 0);
}
FAKE_V4L2_EXPORT int __openat64_2(int dirfd, const char* path, int flags) {
    return OpenAtPath(dirfd, path, flags, 0);
}

FAKE_V4L2_EXPORT int openat64(int dirfd, const char* path, int flags, ...) {
    va_list ap;
    va_start(ap, flags);
    const mode_t mode = ModeArg(flags, ap);
    va_end(ap);
    return OpenAtPath(dirfd, path, flags, mode);
}

namespace {
void ForgetEpoll(int fd);
}  // namespace

FAKE_V4L2_EXPORT int close(int fd) {
    const int saved = errno;
    ForgetEpoll(fd);
    if (OwnsFd(fd)) ForgetFd(fd);
    errno = saved;
    return real::close(fd);
}

FAKE_V4L2_EXPORT int dup(int fd) {
    const int n = real::Next(real::g_dup, "dup")(fd);
    // The new number comes from the real dup, so it can be recorded only after that succeeds.
    if (n >= 0 && OwnsFd(fd)) DupFd(fd, n);
    return n;
}

FAKE_V4L2_EXPORT int dup2(int fd, int to) {
    // dup2 closes the target implicitly, so it is forgotten first, as in close. With dup2(5, 7)
    // and both ours, 7 is dropped, then recorded as a duplicate of 5; dup2(5, 5) changes nothing,
    // so both steps are skipped.
    if (fd != to && OwnsFd(to)) ForgetFd(to);
    const int n = real::Next(real::g_dup2, "dup2")(fd, to);
    if (n >= 0 && fd != to && OwnsFd(fd)) DupFd(fd, n);
    return n;
}

FAKE_V4L2_EXPORT int dup3(int fd, int to, int flags) {
    if (fd != to && OwnsFd(to)) ForgetFd(to);
    const int n = real::Next(real::g_dup3, "dup3")(fd, to, flags);
    // Needs no fd != to test, unlike dup2: dup3 fails with EINVAL when the two are equal, so
    // success already means they differ.
    if (n >= 0 && OwnsFd(fd)) DupFd(fd, n);
    return n;
}

FAKE_V4L2_EXPORT int ioctl(int fd, unsigned long request, ...) {
    va_list ap;
    va_start(ap, request);
    void* arg = va_arg(ap, void*);
    va_end(ap);
    // The kernel takes the request as 32 bits: a caller that passed it as a (sign-extended) int, as PipeWire's
    // V4L2 plugin does, means the same request.
    const unsigned long cmd = static_cast<unsigned int>(request);
    if (OwnsFd(fd)) return KeepErrnoOnSuccess([&] { return Ioctl(fd, cmd, arg); });
    return real::ioctl(fd, request, arg);
}

FAKE_V4L2_EXPORT void* mmap(void* addr, size_t length, int prot, int flags, int fd, off_t offset) {
    // An anonymous mapping ignores its fd, so it goes to the C library even if the number happens
    // to be ours.
    if (fd >= 0 && !(flags & MAP_ANONYMOUS) && OwnsFd(fd))
        return KeepErrnoOnSuccess([&] { return Mmap(addr, length, prot, flags, fd, offset); });
    return real::mmap(addr, length, prot, flags, fd, offset);
}

FAKE_V4L2_EXPORT void* mmap64(void* addr, size_t length, int prot, int flags, int fd, off_t offset) {
    return mmap(addr, length, prot, flags, fd, offset);
}

namespace {
// One owned descriptor is enough to send the whole set, foreign ones included, to the driver's
// Poll. An empty set gives false and stays with the C library.
bool AnyOurs(const struct pollfd* fds, nfds_t n) {
    for (nfds_t i = 0; i < n; ++i)
        if (OwnsFd(fds[i].fd)) return true;
    return false;
}
}  // namespace

FAKE_V4L2_EXPORT int poll(struct pollfd* fds, nfds_t n, int timeoutMs) {
    if (!AnyOurs(fds, n)) return real::poll(fds, n, timeoutMs);
    // Splits milliseconds into seconds and nanoseconds: 2500 becomes 2 s and 500000000 ns. A
    // negative timeout gives an unusable value here, but null is passed instead, which means
    // forever.
    struct timespec ts = {timeoutMs / 1000, static_cast<long>(timeoutMs % 1000) * 1000000};
    return KeepErrnoOnSuccess([&] { return Poll(fds, n, timeoutMs < 0 ? nullptr : &ts, nullptr); });
}

FAKE_V4L2_EXPORT int ppoll(struct pollfd* fds, nfds_t n, const struct timespec* timeout, const sigset_t* mask) {
    if (!AnyOurs(fds, n)) return real::ppoll(fds, n, timeout, mask);
    return KeepErrnoOnSuccess([&] { return Poll(fds, n, timeout, mask); });
}

FAKE_V4L2_EXPORT int __poll_chk(struct pollfd* fds, nfds_t n, int timeoutMs, size_t) {
    return poll(fds, n, timeoutMs);
}
FAKE_V4L2_EXPORT int __ppoll_chk(struct pollfd* fds, nfds_t n, const struct timespec* timeout, const sigset_t* mask,
                                 size_t) {
    return ppoll(fds, n, timeout, mask);
}

// A UVC node has no read() or write(): the V4L2 core answers EINVAL.
FAKE_V4L2_EXPORT ssize_t read(int fd, void* buf, size_t n) {
    // Answered without entering the driver: buf is untouched, and even a zero-length read gets the
    // error.
    if (OwnsFd(fd)) {
        errno = EINVAL;
        return -1;
    }
    return real::read(fd, buf, n);
}

FAKE_V4L2_EXPORT ssize_t write(int fd, const void* buf, size_t n) {
    if (OwnsFd(fd)) {
        errno = EINVAL;
        return -1;
    }
    return real::write(fd, buf, n);
}

FAKE_V4L2_EXPORT int stat(const char* path, struct stat* st) {
    return StatPath(path, st, false);
}
FAKE_V4L2_EXPORT int stat64(const char* path, struct stat64* st) {
    return StatPath(path, reinterpret_cast<struct stat*>(st), false);
}
FAKE_V4L2_EXPORT int lstat(const char* path, struct stat* st) {
    return StatPath(path, st, true);
}
FAKE_V4L2_EXPORT int lstat64(const char* path, struct stat64* st) {
    return StatPath(path, reinterpret_cast<struct stat*>(st), true);
}
// The *at forms and statx (ls, Qt and udev use them), for absolute paths only: a relative one is the real
// call's, with its dirfd.
namespace {
real::NextAtLoad<int (*)(int, const char*, struct stat*, int)> g_fstatat{"fstatat"};
real::NextAtLoad<int (*)(int, const char*, int, unsigned, struct statx*)> g_statx{"statx"};

std::optional<int> StatAbsolute(const char* path, struct stat* st, int flags) {
    if (!path || path[0] != '/') return std::nullopt;
    if (OwnsPath(path)) return sysfs::StatNode(path, st);
    return sysfs::Stat(path, st, !(flags & AT_SYMLINK_NOFOLLOW));
}

struct statx_timestamp Stamp(const struct timespec& t) {
    struct statx_timestamp s {};
    s.tv_sec = t.tv_sec;
    s.tv_nsec = static_cast<uint32_t>(t.tv_nsec);
    return s;
}
}  // namespace

FAKE_V4L2_EXPORT int fstatat(int dirfd, const char* path, struct stat* st, int flags) {
    if (auto r = StatAbsolute(path, st, flags)) return *r;
    return real::Next(g_fstatat, "fstatat")(dirfd, path, st, flags);
}

FAKE_V4L2_EXPORT int fstatat64(int dirfd, const char* path, struct stat64* st, int flags) {
    return fstatat(dirfd, path, reinterpret_cast<struct stat*>(st), flags);
}

FAKE_V4L2_EXPORT int statx(int dirfd, const char* path, int flags, unsigned mask, struct statx* stx) {
    struct stat st;
    auto r = StatAbsolute(path, &st, flags);
    if (!r) return real::Next(g_statx, "statx")(dirfd, path, flags, mask, stx);
    if (*r != 0) return *r;
    std::memset(stx, 0, sizeof *stx);
    stx->stx_mask = STATX_BASIC_STATS;
    stx->stx_blksize = static_cast<uint32_t>(st.st_blksize);
    stx->stx_nlink = static_cast<uint32_t>(st.st_nlink);
    stx->stx_uid = st.st_uid;
    stx->stx_gid = st.st_gid;
    stx->stx_mode = static_cast<uint16_t>(st.st_mode);
    stx->stx_ino = st.st_ino;
    stx->stx_size = static_cast<uint64_t>(st.st_size);
    stx->stx_blocks = static_cast<uint64_t>(st.st_blocks);
    stx->stx_atime = Stamp(st.st_atim);
    stx->stx_mtime = Stamp(st.st_mtim);
    stx->stx_ctime = Stamp(st.st_ctim);
    stx->stx_rdev_major = major(st.st_rdev);
    stx->stx_rdev_minor = minor(st.st_rdev);
    stx->stx_dev_major = major(st.st_dev);
    stx->stx_dev_minor = minor(st.st_dev);
    return 0;
}

FAKE_V4L2_EXPORT int fstat(int fd, struct stat* st) {
    if (OwnsFd(fd)) return Fstat(fd, st);
    return real::Next(real::g_fstat, "fstat")(fd, st);
}
FAKE_V4L2_EXPORT int fstat64(int fd, struct stat64* st) {
    return fstat(fd, reinterpret_cast<struct stat*>(st));
}

// epoll over our fds (PipeWire's loops wait so): an epoll set keeps our fds here rather than in the kernel (our
// fd's readiness is the driver's, not the eventfd's), and a wait on a set holding one goes through the
// driver's poll with the set's own fd beside ours, then takes the kernel's events of the rest. Level-triggered,
// as a V4L2 node is used. A thread may already be waiting in the kernel on a set when another adds one of ours
// to it: the set then holds a waker of ours (an eventfd in the kernel's set, marked), written at each add, whose
// events no caller ever sees.
namespace {
real::NextAtLoad<int (*)(int, int, int, struct epoll_event*)> g_epoll_ctl{"epoll_ctl"};
real::NextAtLoad<int (*)(int, struct epoll_event*, int, int, const sigset_t*)> g_epoll_pwait{"epoll_pwait"};
const char kWakeMarker = 0;  // its address marks the waker's events

struct EpollSet {
    std::map<int, struct epoll_event> ours;  // our fd -> what was asked
    int waker = -1;
};
struct EpollSets {
    std::mutex mu;
    std::map<int, EpollSet> sets;  // epoll fd -> its set
};
EpollSets& Sets() {
    static EpollSets* e = new EpollSets;  // never destroyed: close() may come during the process's exit
    return *e;
}
std::atomic<int> g_epollSets{0};  // sets known here (the fast path of every wait and close)

void ForgetEpoll(int fd) {
    if (g_epollSets.load(std::memory_order_acquire) == 0) return;
    EpollSets& e = Sets();
    std::lock_guard lock(e.mu);
    auto it = e.sets.find(fd);
    if (it != e.sets.end()) {
        if (it->second.waker >= 0) real::close(it->second.waker);
        e.sets.erase(it);
        g_epollSets.fetch_sub(1, std::memory_order_acq_rel);
    }
    for (auto& [epfd, set] : e.sets) set.ours.erase(fd);
}

short ToPoll(uint32_t ev) {
    return static_cast<short>(((ev & EPOLLIN) ? POLLIN : 0) | ((ev & EPOLLOUT) ? POLLOUT : 0) |
                              ((ev & EPOLLPRI) ? POLLPRI : 0) | ((ev & EPOLLRDNORM) ? POLLRDNORM : 0));
}
uint32_t ToEpoll(short rev) {
    return ((rev & POLLIN) ? EPOLLIN : 0u) | ((rev & POLLOUT) ? EPOLLOUT : 0u) | ((rev & POLLPRI) ? EPOLLPRI : 0u) |
           ((rev & POLLERR) ? EPOLLERR : 0u) | ((rev & POLLHUP) ? EPOLLHUP : 0u) |
           ((rev & POLLRDNORM) ? EPOLLRDNORM : 0u);
}

// The events the kernel gave without the waker's (drained).
int Filter(int epfd, struct epoll_event* events, int n) {
    if (n <= 0 || g_epollSets.load(std::memory_order_acquire) == 0) return n;
    int kept = 0;
    for (int i = 0; i < n; ++i) {
        if (events[i].data.ptr == &kWakeMarker) {
            EpollSets& e = Sets();
            std::lock_guard lock(e.mu);
            auto it = e.sets.find(epfd);
            uint64_t count;
            if (it != e.sets.end() && it->second.waker >= 0) (void)!real::read(it->second.waker, &count, sizeof count);
            continue;
        }
        events[kept++] = events[i];
    }
    return kept;
}

// The kernel's events of the set, without the waker's; -1 with errno.
int RealEvents(int epfd, struct epoll_event* events, int max, int timeoutMs, const sigset_t* mask) {
    return Filter(epfd, events, real::Next(g_epoll_pwait, "epoll_pwait")(epfd, events, max, timeoutMs, mask));
}

int EpollWait(int epfd, struct epoll_event* events, int max, const struct timespec* timeout, const sigset_t* mask) {
    if (max <= 0) {
        errno = EINVAL;
        return -1;
    }
    using Clock = std::chrono::steady_clock;
    const bool bounded = timeout != nullptr;
    const Clock::time_point end =
        bounded ? Clock::now() + std::chrono::seconds(timeout->tv_sec) + std::chrono::nanoseconds(timeout->tv_nsec)
                : Clock::time_point::max();
    while (true) {
        std::vector<std::pair<int, struct epoll_event>> ours;
        {
            EpollSets& e = Sets();
            std::lock_guard lock(e.mu);
            auto it = e.sets.find(epfd);
            if (it != e.sets.end())
                for (const auto& [fd, ev] : it->second.ours) ours.emplace_back(fd, ev);
        }
        int leftMs = -1;
        struct timespec left {};
        if (bounded) {
            const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                std::max<Clock::duration>(Clock::duration(0), end - Clock::now()));
            left = {static_cast<time_t>(ns.count() / 1000000000), static_cast<long>(ns.count() % 1000000000)};
            leftMs = static_cast<int>((ns.count() + 999999) / 1000000);
        }
        if (ours.empty()) {
            // None of ours (any more): the kernel's wait, the waker's events left out.
            const int n = RealEvents(epfd, events, max, leftMs, mask);
            if (n != 0 || (bounded && Clock::now() >= end)) return n;
            continue;
        }
        std::vector<struct pollfd> fds;
        for (const auto& [fd, ev] : ours) fds.push_back({fd, ToPoll(ev.events), 0});
        fds.push_back({epfd, POLLIN, 0});
        const int r = Poll(fds.data(), fds.size(), bounded ? &left : nullptr, mask);
        if (r < 0) return -1;
        int out = 0;
        for (size_t i = 0; i < ours.size() && out < max; ++i)
            if (fds[i].revents) {
                events[out] = ours[i].second;
                events[out].events = ToEpoll(fds[i].revents);
                ++out;
            }
        if ((fds.back().revents & POLLIN) && out < max) {
            const int k = RealEvents(epfd, events + out, max - out, 0, nullptr);
            if (k > 0) out += k;
        }
        if (out > 0) return out;
        if (bounded && Clock::now() >= end) return 0;
    }
}
}  // namespace

FAKE_V4L2_EXPORT int epoll_ctl(int epfd, int op, int fd, struct epoll_event* event) {
    if (!OwnsFd(fd)) return real::Next(g_epoll_ctl, "epoll_ctl")(epfd, op, fd, event);
    EpollSets& e = Sets();
    std::lock_guard lock(e.mu);
    auto found = e.sets.find(epfd);
    if (found == e.sets.end()) {
        found = e.sets.emplace(epfd, EpollSet{}).first;
        g_epollSets.fetch_add(1, std::memory_order_acq_rel);
    }
    EpollSet& set = found->second;
    const bool had = set.ours.count(fd) > 0;
    int err = 0;
    if (op == EPOLL_CTL_ADD && had)
        err = EEXIST;
    else if ((op == EPOLL_CTL_MOD || op == EPOLL_CTL_DEL) && !had)
        err = ENOENT;
    else if (op != EPOLL_CTL_DEL && !event)
        err = EFAULT;
    else if (op == EPOLL_CTL_ADD || op == EPOLL_CTL_MOD)
        set.ours[fd] = *event;
    else if (op == EPOLL_CTL_DEL)
        set.ours.erase(fd);
    else
        err = EINVAL;
    if (err) {
        errno = err;
        return -1;
    }
    if (op != EPOLL_CTL_DEL) {
        // Whoever waits in the kernel on this set now must come and wait through the driver.
        if (set.waker < 0) {
            set.waker = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
            struct epoll_event w {};
            w.events = EPOLLIN;
            w.data.ptr = const_cast<char*>(&kWakeMarker);
            if (set.waker >= 0) real::Next(g_epoll_ctl, "epoll_ctl")(epfd, EPOLL_CTL_ADD, set.waker, &w);
        }
        const uint64_t one = 1;
        if (set.waker >= 0) (void)!real::write(set.waker, &one, sizeof one);
    }
    return 0;
}

FAKE_V4L2_EXPORT int epoll_pwait(int epfd, struct epoll_event* events, int max, int timeoutMs, const sigset_t* mask) {
    if (g_epollSets.load(std::memory_order_acquire) == 0) {
        // A set of ours may be made while this waits in the kernel (its waker then ends the wait): its events
        // are left out, and the wait goes on through the driver.
        const int n = real::Next(g_epoll_pwait, "epoll_pwait")(epfd, events, max, timeoutMs, mask);
        if (n <= 0 || g_epollSets.load(std::memory_order_acquire) == 0) return n;
        if (const int kept = Filter(epfd, events, n); kept > 0) return kept;
    }
    const struct timespec ts = {timeoutMs / 1000, static_cast<long>(timeoutMs % 1000) * 1000000};
    return EpollWait(epfd, events, max, timeoutMs < 0 ? nullptr : &ts, mask);
}

FAKE_V4L2_EXPORT int epoll_wait(int epfd, struct epoll_event* events, int max, int timeoutMs) {
    return epoll_pwait(epfd, events, max, timeoutMs, nullptr);
}

namespace {
real::NextAtLoad<int (*)(int, struct epoll_event*, int, const struct timespec*, const sigset_t*)> g_epoll_pwait2{
    "epoll_pwait2"};
}  // namespace

FAKE_V4L2_EXPORT int epoll_pwait2(int epfd, struct epoll_event* events, int max, const struct timespec* timeout,
                                  const sigset_t* mask) {
    if (g_epollSets.load(std::memory_order_acquire) == 0) {
        const int n = real::Next(g_epoll_pwait2, "epoll_pwait2")(epfd, events, max, timeout, mask);
        if (n <= 0 || g_epollSets.load(std::memory_order_acquire) == 0) return n;
        if (const int kept = Filter(epfd, events, n); kept > 0) return kept;
    }
    return EpollWait(epfd, events, max, timeout, mask);
}

// select() and pselect() over a set holding an fd of ours, as the kernel answers them: through the same poll,
// a read set taking POLLIN and the error and hang-up conditions, a write set POLLOUT and errors, the except set
// POLLPRI (a pending V4L2 event). Sets without one of ours are the C library's.
namespace {
real::NextAtLoad<int (*)(int, fd_set*, fd_set*, fd_set*, struct timeval*)> g_select{"select"};
real::NextAtLoad<int (*)(int, fd_set*, fd_set*, fd_set*, const struct timespec*, const sigset_t*)> g_pselect{"pselect"};

constexpr short kReadSet = POLLIN | POLLRDNORM | POLLRDBAND | POLLHUP | POLLERR;
constexpr short kWriteSet = POLLOUT | POLLWRNORM | POLLWRBAND | POLLERR;

bool InSet(const fd_set* set, int fd) {
    return set && FD_ISSET(fd, set);
}

std::optional<int> SelectOurs(int nfds, fd_set* rd, fd_set* wr, fd_set* ex, const struct timespec* timeout,
                              const sigset_t* mask) {
    if (nfds <= 0 || nfds > FD_SETSIZE) return std::nullopt;
    std::vector<struct pollfd> fds;
    bool ours = false;
    for (int fd = 0; fd < nfds; ++fd) {
        short events = 0;
        if (InSet(rd, fd)) events |= POLLIN | POLLRDNORM | POLLRDBAND;
        if (InSet(wr, fd)) events |= POLLOUT | POLLWRNORM | POLLWRBAND;
        if (InSet(ex, fd)) events |= POLLPRI;
        if (!events) continue;
        fds.push_back({fd, events, 0});
        ours = ours || OwnsFd(fd);
    }
    if (!ours) return std::nullopt;
    const int r = KeepErrnoOnSuccess([&] { return Poll(fds.data(), fds.size(), timeout, mask); });
    if (r < 0) return -1;
    for (const struct pollfd& p : fds)
        if (p.revents & POLLNVAL) {
            errno = EBADF;
            return -1;
        }
    if (rd) FD_ZERO(rd);
    if (wr) FD_ZERO(wr);
    if (ex) FD_ZERO(ex);
    int count = 0;
    for (const struct pollfd& p : fds) {
        if ((p.events & POLLIN) && (p.revents & kReadSet)) FD_SET(p.fd, rd), ++count;
        if ((p.events & POLLOUT) && (p.revents & kWriteSet)) FD_SET(p.fd, wr), ++count;
        if ((p.events & POLLPRI) && (p.revents & POLLPRI)) FD_SET(p.fd, ex), ++count;
    }
    return count;
}
}  // namespace

FAKE_V4L2_EXPORT int select(int nfds, fd_set* rd, fd_set* wr, fd_set* ex, struct timeval* timeout) {
    using Clock = std::chrono::steady_clock;
    std::optional<struct timespec> ts;
    if (timeout) ts = timespec{timeout->tv_sec, static_cast<long>(timeout->tv_usec) * 1000};
    const auto start = Clock::now();
    auto r = SelectOurs(nfds, rd, wr, ex, ts ? &*ts : nullptr, nullptr);
    if (!r) return real::Next(g_select, "select")(nfds, rd, wr, ex, timeout);
    if (timeout) {
        // Linux writes back the time not slept.
        const auto total = std::chrono::seconds(timeout->tv_sec) + std::chrono::microseconds(timeout->tv_usec);
        const auto left = std::max<std::chrono::microseconds>(
            std::chrono::microseconds(0),
            std::chrono::duration_cast<std::chrono::microseconds>(total - (Clock::now() - start)));
        timeout->tv_sec = static_cast<time_t>(left.count() / 1000000);
        timeout->tv_usec = static_cast<suseconds_t>(left.count() % 1000000);
    }
    return *r;
}

FAKE_V4L2_EXPORT int pselect(int nfds, fd_set* rd, fd_set* wr, fd_set* ex, const struct timespec* timeout,
                             const sigset_t* mask) {
    if (auto r = SelectOurs(nfds, rd, wr, ex, timeout, mask)) return *r;
    return real::Next(g_pselect, "pselect")(nfds, rd, wr, ex, timeout, mask);
}

// Raw system calls through syscall(): libv4l2 and libv4lconvert reach the device this way (SYS_openat,
// SYS_ioctl, SYS_mmap, SYS_close, SYS_read...), and they go through the C library's exported syscall(), which a
// preload replaces like any other function. The calls about our nodes and fds are answered as the functions
// above answer them; every other call goes on unchanged.
namespace {
real::NextAtLoad<long (*)(long, ...)> g_syscall{"syscall"};
}  // namespace

FAKE_V4L2_EXPORT long syscall(long number, ...) {
    va_list ap;
    va_start(ap, number);
    long a[6];
    for (long& v : a) v = va_arg(ap, long);
    va_end(ap);
    const auto fd0 = static_cast<int>(a[0]);
    const auto path = [&](int i) { return reinterpret_cast<const char*>(a[i]); };
    switch (number) {
        case SYS_openat:
            if (path(1) && path(1)[0] == '/')
                return OpenAtPath(fd0, path(1), static_cast<int>(a[2]), static_cast<mode_t>(a[3]));
            break;
        case SYS_open:
            if (path(0)) return OpenPath(path(0), static_cast<int>(a[1]), static_cast<mode_t>(a[2]));
            break;
        case SYS_close:
            if (OwnsFd(fd0)) return close(fd0);
            break;
        case SYS_ioctl:
            if (OwnsFd(fd0))
                return KeepErrnoOnSuccess(
                    [&] { return Ioctl(fd0, static_cast<unsigned int>(a[1]), reinterpret_cast<void*>(a[2])); });
            break;
        case SYS_mmap: {
            void* p = mmap(reinterpret_cast<void*>(a[0]), static_cast<size_t>(a[1]), static_cast<int>(a[2]),
                           static_cast<int>(a[3]), static_cast<int>(a[4]), static_cast<off_t>(a[5]));
            return reinterpret_cast<long>(p);
        }
        case SYS_read:
        case SYS_write:
            if (OwnsFd(fd0)) {
                errno = EINVAL;
                return -1;
            }
            break;
        case SYS_dup:
            if (OwnsFd(fd0)) return dup(fd0);
            break;
        case SYS_dup2:
            if (OwnsFd(fd0) || OwnsFd(static_cast<int>(a[1]))) return dup2(fd0, static_cast<int>(a[1]));
            break;
        case SYS_dup3:
            if (OwnsFd(fd0) || OwnsFd(static_cast<int>(a[1])))
                return dup3(fd0, static_cast<int>(a[1]), static_cast<int>(a[2]));
            break;
        case SYS_fstat:
            if (OwnsFd(fd0)) return Fstat(fd0, reinterpret_cast<struct stat*>(a[1]));
            break;
        case SYS_stat:
        case SYS_lstat:
            if (path(0)) return StatPath(path(0), reinterpret_cast<struct stat*>(a[1]), number == SYS_lstat);
            break;
        case SYS_newfstatat:
            if (auto r = StatAbsolute(path(1), reinterpret_cast<struct stat*>(a[2]), static_cast<int>(a[3]))) return *r;
            break;
        case SYS_poll:
            return poll(reinterpret_cast<struct pollfd*>(a[0]), static_cast<nfds_t>(a[1]), static_cast<int>(a[2]));
        case SYS_ppoll:
            return ppoll(reinterpret_cast<struct pollfd*>(a[0]), static_cast<nfds_t>(a[1]),
                         reinterpret_cast<const struct timespec*>(a[2]), reinterpret_cast<const sigset_t*>(a[3]));
        default:
            break;
    }
    return real::Next(g_syscall, "syscall")(number, a[0], a[1], a[2], a[3], a[4], a[5]);
}

// For tests in the same process: applies a changed description at once (a plug or unplug without waiting for
// the file watch). Looked up with dlsym, so that a test does not link the library. Returns the nodes plugged in.
FAKE_V4L2_EXPORT int vemora_fake_v4l2_sync(void) {
    return Sync();
}
