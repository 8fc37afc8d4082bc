// The C library calls this library answers for its own device nodes and fds; everything else goes on to the
// C library (or to a sanitizer's interceptor that called us) unchanged.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <type_traits>

#include "driver.h"
#include "real.h"

// Exports replacements for C library calls under their own names, so the dynamic linker can bind a
// program's calls here before the C library's. A wrapper asks OwnsFd or OwnsPath who the call
// belongs to, then either hands it to the driver or goes on through the fakev4l2::real layer,
// which gets the next definition of the symbol from Next and a shared atomic slot. Descriptors of
// the driver are also real ones in the kernel's table: close and the dup family still make the
// real call, and ForgetFd and DupFd keep the driver's record in step with it.
#define FAKE_V4L2_EXPORT extern "C" __attribute__((visibility("default")))

namespace fakev4l2::real {

namespace {
std::atomic<int (*)(const char*, int, ...)> g_open;
std::atomic<int (*)(int)> g_close;
std::atomic<int (*)(int, unsigned long, ...)> g_ioctl;
std::atomic<void* (*)(void*, size_t, int, int, int, off_t)> g_mmap;
std::atomic<int (*)(struct pollfd*, nfds_t, int)> g_poll;
std::atomic<int (*)(struct pollfd*, nfds_t, const struct timespec*, const sigset_t*)> g_ppoll;
std::atomic<ssize_t (*)(int, void*, size_t)> g_read;
std::atomic<ssize_t (*)(int, const void*, size_t)> g_write;
std::atomic<int (*)(int)> g_dup;
std::atomic<int (*)(int, int)> g_dup2;
std::atomic<int (*)(int, int, int)> g_dup3;
std::atomic<int (*)(const char*, struct stat*)> g_stat, g_lstat;
std::atomic<int (*)(int, struct stat*)> g_fstat;
std::atomic<int (*)(int, const char*, int, ...)> g_openat;
}  // namespace

// The mode is passed on even when the caller gave none; it is then 0 and ignored, because without
// O_CREAT or O_TMPFILE open does not look at it.
int open(const char* path, int flags, mode_t mode) { return Next(g_open, "open")(path, flags, mode); }
int close(int fd) { return Next(g_close, "close")(fd); }
int ioctl(int fd, unsigned long request, void* arg) { return Next(g_ioctl, "ioctl")(fd, request, arg); }
void* mmap(void* addr, size_t length, int prot, int flags, int fd, off_t offset) {
    return Next(g_mmap, "mmap")(addr, length, prot, flags, fd, offset);
}
int poll(struct pollfd* fds, nfds_t n, int timeoutMs) { return Next(g_poll, "poll")(fds, n, timeoutMs); }
int ppoll(struct pollfd* fds, nfds_t n, const struct timespec* timeout, const sigset_t* mask) {
    return Next(g_ppoll, "ppoll")(fds, n, timeout, mask);
}
ssize_t read(int fd, void* buf, size_t n) { return Next(g_read, "read")(fd, buf, n); }
ssize_t write(int fd, const void* buf, size_t n) { return Next(g_write, "write")(fd, buf, n); }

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
    if (OwnsPath(path)) return KeepErrnoOnSuccess([&] { return Open(path, flags); });
    return real::open(path, flags, mode);
}

// Only an absolute path can name one of our nodes; a relative one is the real openat's, with its dirfd.
int OpenAtPath(int dirfd, const char* path, int flags, mode_t mode) {
    if (path[0] == '/' && OwnsPath(path)) return Open(path, flags);
    return real::Next(real::g_openat, "openat")(dirfd, path, flags, mode);
}

// The link flag matters only for paths that are not ours; for a described node stat and lstat get
// the same answer from the driver, even while the node is unplugged.
int StatPath(const char* path, struct stat* st, bool link) {
    if (OwnsPath(path)) return Stat(path, st);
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

// glibc's fortified headers call these for a two-argument open whose flags are not known at
// compile time, so there is no mode to read.
FAKE_V4L2_EXPORT int __open_2(const char* path, int flags) { return OpenPath(path, flags, 0); }
FAKE_V4L2_EXPORT int __open64_2(const char* path, int flags) { return OpenPath(path, flags, 0); }

FAKE_V4L2_EXPORT int openat(int dirfd, const char* path, int flags, ...) {
    va_list ap;
    va_start(ap, flags);
    const mode_t mode = ModeArg(flags, ap);
    va_end(ap);
    return OpenAtPath(dirfd, path, flags, mode);
}

FAKE_V4L2_EXPORT int openat64(int dirfd, const char* path, int flags, ...) {
    va_list ap;
    va_start(ap, flags);
    const mode_t mode = ModeArg(flags, ap);
    va_end(ap);
    return OpenAtPath(dirfd, path, flags, mode);
}

FAKE_V4L2_EXPORT int close(int fd) {
    if (OwnsFd(fd)) {
        const int saved = errno;
        // Must come before the real close: once the number is free, another thread's open may
        // receive it, and forgetting it then would hit the wrong file.
        ForgetFd(fd);
        errno = saved;
    }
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
    // Taken as a pointer whatever the request is; the receiver decides from the request number how
    // to use it.
    void* arg = va_arg(ap, void*);
    va_end(ap);
    if (OwnsFd(fd)) return KeepErrnoOnSuccess([&] { return Ioctl(fd, request, arg); });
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

// Fortified builds call these with the array's size as an extra argument; they take the same route
// as the plain calls.
FAKE_V4L2_EXPORT int __poll_chk(struct pollfd* fds, nfds_t n, int timeoutMs, size_t) { return poll(fds, n, timeoutMs); }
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

FAKE_V4L2_EXPORT int stat(const char* path, struct stat* st) { return StatPath(path, st, false); }
// The cast relies on struct stat and struct stat64 having the same layout, as they do in glibc on
// 64-bit Linux.
FAKE_V4L2_EXPORT int stat64(const char* path, struct stat64* st) {
    return StatPath(path, reinterpret_cast<struct stat*>(st), false);
}
FAKE_V4L2_EXPORT int lstat(const char* path, struct stat* st) { return StatPath(path, st, true); }
FAKE_V4L2_EXPORT int lstat64(const char* path, struct stat64* st) {
    return StatPath(path, reinterpret_cast<struct stat*>(st), true);
}
FAKE_V4L2_EXPORT int fstat(int fd, struct stat* st) {
    if (OwnsFd(fd)) return Fstat(fd, st);
    return real::Next(real::g_fstat, "fstat")(fd, st);
}
FAKE_V4L2_EXPORT int fstat64(int fd, struct stat64* st) { return fstat(fd, reinterpret_cast<struct stat*>(st)); }

// For tests in the same process: applies a changed description at once (a plug or unplug without waiting for
// the file watch). Looked up with dlsym, so that a test does not link the library. Returns the nodes plugged in.
FAKE_V4L2_EXPORT int vemora_fake_v4l2_sync(void) { return Sync(); }
