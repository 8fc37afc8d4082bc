// The user-space V4L2 driver's imported buffer memory: a client's own memory (USERPTR) and DMA-buf fds (DMABUF).
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>

#include "device_state.h"
#include "real.h"

namespace fakev4l2 {

namespace {

// Whether [p, p + length) is mapped writable in this process: what vb2 finds when it pins a USERPTR buffer's pages
// for the device to write (a gap or a read-only page fails it). Read from /proc/self/maps through the C library's
// own calls (the driver's lock is held; the replaced open must not be entered).
bool UserMemoryWritable(uintptr_t p, size_t length) {
    if (p == 0 || length == 0 || p + length < p) return false;
    const int fd = real::open("/proc/self/maps", O_RDONLY | O_CLOEXEC, 0);
    if (fd < 0) return false;
    std::string maps;
    char chunk[4096];
    for (ssize_t n; (n = real::read(fd, chunk, sizeof chunk)) > 0;) maps.append(chunk, static_cast<size_t>(n));
    real::close(fd);
    uintptr_t cursor = p;
    const uintptr_t end = p + length;
    size_t at = 0;
    while (at < maps.size()) {
        size_t eol = maps.find('\n', at);
        if (eol == std::string::npos) eol = maps.size();
        // "start-end perms offset dev inode path", addresses in hex, in ascending order.
        const char* line = maps.c_str() + at;
        char* rest = nullptr;
        const uintptr_t start = std::strtoull(line, &rest, 16);
        const uintptr_t stop = (*rest == '-') ? std::strtoull(rest + 1, &rest, 16) : 0;
        const bool writable = rest && rest[0] == ' ' && rest[1] != '\0' && rest[2] == 'w';
        at = eol + 1;
        if (stop <= cursor) continue;
        if (start > cursor || !writable) return false;  // a hole before the next mapping, or one not writable
        cursor = stop;
        if (cursor >= end) return true;
    }
    return false;
}

}  // namespace

void AddImportBuffers(std::vector<Buffer>& buffers, uint32_t count, uint32_t memory, size_t minLength) {
    for (uint32_t i = 0; i < count && buffers.size() < kMaxBuffers; ++i) {
        Buffer b;
        b.memory = memory;
        b.minLength = minLength;
        b.length = minLength;  // QUERYBUF before any QBUF says the length the queue was set up with, as vb2
        buffers.push_back(b);
    }
}

// vb2's USERPTR preparation: a length below the queue's frame size is EINVAL; memory that cannot be pinned for
// writing (none mapped there, null included, or read-only) is EFAULT. Any alignment is taken: uvcvideo's vmalloc
// memory maps the pages and starts at the pointer's offset in the first. A failure forgets the old address too.
int PrepareUserptr(Buffer& b, unsigned long userptr, uint32_t length) {
    int e = 0;
    if (length < b.minLength)
        e = EINVAL;
    else if (!UserMemoryWritable(userptr, length))
        e = EFAULT;
    if (e) {
        b.userptr = 0;
        b.length = 0;
        return e;
    }
    b.userptr = userptr;
    b.length = length;
    b.data = reinterpret_cast<uint8_t*>(static_cast<uintptr_t>(userptr));
    return 0;
}

// vb2's DMABUF import with vmalloc's attach and map: an fd that is no buffer (not open, a node of ours, a pipe) is
// EINVAL; a length of 0 means the buffer's whole size; a length below the queue's frame size is EINVAL, a buffer
// smaller than the length given EFAULT. Here a DMA-buf is any fd that maps shared and writable (a memfd, as our
// own EXPBUF gives, or a file); it stays mapped while queued.
int PrepareDmabuf(const State& s, Buffer& b, int fd, uint32_t length) {
    struct stat st {};
    if (fd < 0 || s.files.count(fd) || real::fstat(fd, &st) != 0 || S_ISDIR(st.st_mode)) return EINVAL;
    off_t size = st.st_size;
    if (!S_ISREG(st.st_mode)) {
        size = lseek(fd, 0, SEEK_END);  // a DMA-buf says its size so; a pipe or socket cannot
        if (size < 0) return EINVAL;
    }
    const size_t len = length ? length : static_cast<size_t>(size);
    if (len == 0 || len < b.minLength) return EINVAL;
    if (static_cast<uint64_t>(size) < len) return EFAULT;
    void* p = real::mmap(nullptr, len, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    if (p == MAP_FAILED) return EINVAL;
    b.fd = fd;
    b.length = len;
    b.data = static_cast<uint8_t*>(p);
    return 0;
}

void ReleaseImport(Buffer& b) {
    if (b.memory == V4L2_MEMORY_DMABUF && b.data) munmap(b.data, b.length);
    b.data = nullptr;
}

}  // namespace fakev4l2
