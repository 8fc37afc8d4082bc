// The misbehaving daemons' sockets: one poll loop per socket on a thread of its own, ended through a pipe.
#include "tests/common/fake_daemons.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <deque>
#include <filesystem>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

namespace testdaemons {

using Clock = std::chrono::steady_clock;

namespace {

// A path must leave room for its terminating NUL in sun_path: where that array holds 108 bytes,
// 107 characters fit and 108 are refused rather than cut short. Returns the listening descriptor,
// which the caller closes, or -1.
int Listen(const std::string& path) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (path.size() >= sizeof address.sun_path) return -1;
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    // bind fails on a path that exists, so a socket file left by an earlier run has to go first.
    // Whatever file stands at the path is removed, so it must be one the test owns.
    unlink(path.c_str());
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || listen(fd, 64) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

int Connect(const std::string& path) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (path.size() >= sizeof address.sun_path) return -1;
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

// What one read brought: bytes and the descriptors that came with them.
struct Chunk {
    // When the chunk may be written to the peer, set by the loop after the read.
    Clock::time_point due;
    std::vector<char> bytes;
    // Owned by the chunk: they stay open until WriteChunk or CloseFds closes them, so a chunk must
    // not be discarded without one of the two.
    std::vector<int> fds;
};

constexpr size_t kMaxFds = 28;  // as many as a PipeWire message carries at most

// Reads what is there, descriptors included; false at the end of the stream or on an error.
bool ReadChunk(int fd, Chunk& chunk) {
    chunk.bytes.resize(64 * 1024);
    alignas(cmsghdr) char control[CMSG_SPACE(kMaxFds * sizeof(int))];
    iovec io{chunk.bytes.data(), chunk.bytes.size()};
    msghdr message{};
    message.msg_iov = &io;
    message.msg_iovlen = 1;
    message.msg_control = control;
    message.msg_controllen = sizeof control;
    ssize_t n = recvmsg(fd, &message, MSG_CMSG_CLOEXEC);
    if (n <= 0) return false;
    chunk.bytes.resize(static_cast<size_t>(n));
    for (cmsghdr* c = CMSG_FIRSTHDR(&message); c; c = CMSG_NXTHDR(&message, c)) {
        if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_RIGHTS) continue;
        // cmsg_len counts the header too. With a 16-byte header and two descriptors of 4 bytes it
        // is 24, and (24 - 16) / 4 gives 2.
        const size_t count = (c->cmsg_len - CMSG_LEN(0)) / sizeof(int);
        const int* fds = reinterpret_cast<const int*>(CMSG_DATA(c));
        chunk.fds.insert(chunk.fds.end(), fds, fds + count);
    }
    return true;
}

void CloseFds(Chunk& chunk) {
    for (int d : chunk.fds) close(d);
    chunk.fds.clear();
}

// Writes the whole chunk, its descriptors with its first bytes, then closes our copies of them.
bool WriteChunk(int fd, Chunk& chunk) {
    size_t sent = 0;
    bool ok = true;
    while (ok && sent < chunk.bytes.size()) {
        iovec io{chunk.bytes.data() + sent, chunk.bytes.size() - sent};
        msghdr message{};
        message.msg_iov = &io;
        message.msg_iovlen = 1;
        alignas(cmsghdr) char control[CMSG_SPACE(kMaxFds * sizeof(int))];
        // A stream socket may take only part of the bytes. The descriptors go with the first
        // successful send alone; attached again to the rest, they would reach the peer twice. A
        // send interrupted before anything went leaves sent at 0, so the retry carries them again.
        if (sent == 0 && !chunk.fds.empty()) {
            message.msg_control = control;
            message.msg_controllen = CMSG_SPACE(chunk.fds.size() * sizeof(int));
            cmsghdr* c = CMSG_FIRSTHDR(&message);
            c->cmsg_level = SOL_SOCKET;
            c->cmsg_type = SCM_RIGHTS;
            c->cmsg_len = CMSG_LEN(chunk.fds.size() * sizeof(int));
            std::memcpy(CMSG_DATA(c), chunk.fds.data(), chunk.fds.size() * sizeof(int));
        }
        // Without MSG_NOSIGNAL, a peer that has closed would raise SIGPIPE and by default end the
        // whole test process; this way it is an ordinary error.
        ssize_t n = sendmsg(fd, &message, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0)
            ok = false;
        else
            sent += static_cast<size_t>(n);
    }
    CloseFds(chunk);
    return ok;
}

}  // namespace

// The poll loop behind both sockets. Without a target, connections are taken and left unanswered.
class Relay {
public:
    Relay(const std::string& path, std::string target, std::chrono::milliseconds lateBy)
        : path_(path), target_(std::move(target)), heldUntil_((Clock::now() + lateBy).time_since_epoch().count()) {
        listener_ = Listen(path);
        if (listener_ < 0 || pipe2(stop_, O_CLOEXEC) != 0) return;
        // Started last, because the loop uses the listener and the pipe at once. A failure above
        // leaves the thread unstarted, and that is what ok() reports.
        thread_ = std::thread([this] { Loop(); });
    }
    ~Relay() {
        if (thread_.joinable()) {
            const char byte = 0;
            // The byte makes the pipe's read end readable, which wakes the loop even from a poll
            // without a time-out. Only after the join may links_ be touched from this thread.
            while (write(stop_[1], &byte, 1) < 0 && errno == EINTR) {
            }
            thread_.join();
        }
        for (auto& [fd, link] : links_) {
            for (Chunk& c : link.pending) CloseFds(c);
            close(fd);
        }
        if (listener_ >= 0) close(listener_);
        for (int fd : stop_)
            if (fd >= 0) close(fd);
        unlink(path_.c_str());
    }
    bool ok() const { return thread_.joinable(); }
    int Accepted() const { return accepted_; }
    // Only chunks read after this get the new time; those already queued keep theirs and still go
    // out.
    void Freeze() { heldUntil_ = Clock::time_point::max().time_since_epoch().count(); }

private:
    // One direction of a relayed connection: what came in on a socket, to go out on its peer.
    struct Link {
        int peer = -1;
        std::deque<Chunk> pending;
    };

    // Closes a connection with both its sides. The entry is erased before the peer is dropped, so
    // the peer's own call back to this descriptor finds nothing and the recursion ends. An unknown
    // descriptor is ignored, so dropping one twice does no harm.
    void Drop(int fd) {
        auto it = links_.find(fd);
        if (it == links_.end()) return;
        const int peer = it->second.peer;
        for (Chunk& c : it->second.pending) CloseFds(c);
        links_.erase(it);
        close(fd);
        if (peer >= 0) Drop(peer);
    }

    void Loop() {
        for (;;) {
            // Due chunks go out first; the earliest one still held sets the poll's time-out.
            int timeout = -1;
            std::vector<int> broken;
            for (auto& [fd, link] : links_) {
                // The front is the earliest: chunks are queued in the order read, and neither the
                // clock nor the held-until time goes backwards.
                while (!link.pending.empty() && link.pending.front().due <= Clock::now()) {
                    // Only noted here, since Drop erases from the map this loop is walking.
                    if (!WriteChunk(link.peer, link.pending.front())) broken.push_back(fd);
                    link.pending.pop_front();
                }
                if (!link.pending.empty()) {
                    // Rounded up, so that poll does not wake just before the chunk is due and
                    // spin: 200.3 ms left becomes 201. The clamp covers a due time that passed
                    // since the check above, and the huge wait after Freeze, which would not fit
                    // an int; the loop then merely looks again after 60 s.
                    auto wait = std::chrono::ceil<std::chrono::milliseconds>(link.pending.front().due - Clock::now());
                    int ms = static_cast<int>(std::clamp<long long>(wait.count(), 0, 60000));
                    timeout = timeout < 0 ? ms : std::min(timeout, ms);
                }
            }
            for (int fd : broken) Drop(fd);

            std::vector<pollfd> polled{{stop_[0], POLLIN, 0}, {listener_, POLLIN, 0}};
            // Without a target no input is asked for: unread bytes would keep poll returning at
            // once. Hang-ups and errors are reported even with no events requested.
            for (auto& [fd, link] : links_) polled.push_back({fd, static_cast<short>(target_.empty() ? 0 : POLLIN), 0});
            if (poll(polled.data(), polled.size(), timeout) < 0 && errno != EINTR) return;
            if (polled[0].revents) return;
            if (polled[1].revents & POLLIN) Accept();
            for (size_t i = 2; i < polled.size(); ++i) {
                if (!polled[i].revents) continue;
                const int fd = polled[i].fd;
                auto it = links_.find(fd);
                // Dropping one side earlier in this pass also removed its peer, which may still be
                // listed in polled.
                if (it == links_.end()) continue;
                if (target_.empty()) {
                    if (polled[i].revents & (POLLHUP | POLLERR)) Drop(fd);  // the client gave up
                    continue;
                }
                Chunk chunk;
                if (!ReadChunk(fd, chunk)) {
                    Drop(fd);
                    continue;
                }
                // With lateBy at 500 ms, a chunk read at 200 ms waits until 500, while one read at
                // 700 ms is due at once and goes out on the next turn of the loop.
                chunk.due = std::max(Clock::now(), Clock::time_point(Clock::duration(heldUntil_.load())));
                it->second.pending.push_back(std::move(chunk));
            }
        }
    }

    void Accept() {
        int client = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
        if (client < 0) return;
        // Counted before the target is tried, so a connection closed because the target refused is
        // included.
        ++accepted_;
        if (target_.empty()) {
            links_[client] = Link{};
            return;
        }
        int upstream = Connect(target_);
        if (upstream < 0) {
            close(client);
            return;
        }
        // Two entries, one for each direction, keyed by the descriptor that is read; each names
        // the other as the place to write.
        links_[client] = Link{upstream, {}};
        links_[upstream] = Link{client, {}};
    }

    std::string path_, target_;
    std::atomic<Clock::rep> heldUntil_;  // what comes is passed on no earlier than this
    int listener_ = -1;
    int stop_[2] = {-1, -1};
    std::atomic<int> accepted_{0};
    std::map<int, Link> links_;  // the loop's thread only (then the destructor's, once it has ended)
    std::thread thread_;
};

SilentSocket::SilentSocket(const std::string& path)
    : relay_(std::make_unique<Relay>(path, std::string(), std::chrono::milliseconds(0))) {}
// Defined here, where Relay is a complete type: the header only declares it, and unique_ptr needs
// the full type to delete it.
SilentSocket::~SilentSocket() = default;
bool SilentSocket::ok() const {
    return relay_->ok();
}
int SilentSocket::Accepted() const {
    return relay_->Accepted();
}

LateProxy::LateProxy(const std::string& path, const std::string& target, std::chrono::milliseconds lateBy)
    : relay_(std::make_unique<Relay>(path, target, lateBy)) {}
LateProxy::~LateProxy() = default;
bool LateProxy::ok() const {
    return relay_->ok();
}
int LateProxy::Accepted() const {
    return relay_->Accepted();
}
void LateProxy::Freeze() {
    relay_->Freeze();
}

RuntimeFolder::RuntimeFolder() {
    char pattern[] = "/tmp/vemora-runtime-XXXXXX";
    if (mkdtemp(pattern)) {
        path_ = pattern;
        // mkdtemp's mode is still subject to the umask; this sets it exactly.
        chmod(path_.c_str(), 0700);
    }
}
RuntimeFolder::~RuntimeFolder() {
    if (path_.empty()) return;
    // The error_code overload reports a failed removal instead of throwing out of the destructor.
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
}

SilentPipeWire::SilentPipeWire() {
    if (runtime_.path().empty()) return;
    socket_.emplace(runtime_.path() + "/pipewire-0");
    if (!socket_->ok()) return;
    // Set only once the socket listens, so a failed start leaves the process's environment as it
    // was.
    environment_.emplace(std::initializer_list<std::pair<const char*, const char*>>{
        {"XDG_RUNTIME_DIR", runtime_.path().c_str()},
        {"PIPEWIRE_RUNTIME_DIR", runtime_.path().c_str()},
        {"PIPEWIRE_REMOTE", nullptr}});
}

}  // namespace testdaemons
