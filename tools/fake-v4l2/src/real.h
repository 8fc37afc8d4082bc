// The C library's own functions behind the ones this library replaces, found once with dlsym(RTLD_NEXT).
#pragma once

#include <dlfcn.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/types.h>

#include <atomic>
#include <cstddef>

namespace fakev4l2::real {

// The next definition of `name` after this library (the C library's, or a sanitizer's interceptor that came
// before us and calls on to ours). Resolved on first use; atomic so that any thread may race to resolve it.
template <typename Fn>
Fn Next(std::atomic<Fn>& slot, const char* name) {
    Fn fn = slot.load(std::memory_order_acquire);
    if (!fn) {
        fn = reinterpret_cast<Fn>(dlsym(RTLD_NEXT, name));
        slot.store(fn, std::memory_order_release);
    }
    return fn;
}

// A slot looked up when the library is loaded, while the process is still single-threaded: a first dlsym later,
// on a thread of the program, takes the loader's lock and can deadlock against a sanitizer's symbolizer that holds
// its own lock in another thread. A call that comes before the library's constructors ran still resolves it then.
template <typename Fn>
struct NextAtLoad : std::atomic<Fn> {
    explicit NextAtLoad(const char* name) { Next(*this, name); }
};

int open(const char* path, int flags, mode_t mode);
int close(int fd);
int ioctl(int fd, unsigned long request, void* arg);
void* mmap(void* addr, size_t length, int prot, int flags, int fd, off_t offset);
int poll(struct pollfd* fds, nfds_t n, int timeoutMs);
int ppoll(struct pollfd* fds, nfds_t n, const struct timespec* timeout, const sigset_t* mask);
ssize_t read(int fd, void* buf, size_t n);
ssize_t write(int fd, const void* buf, size_t n);
int fstat(int fd, struct stat* st);

}  // namespace fakev4l2::real
