// Unix sockets standing for a media daemon that misbehaves: one that accepts connections and never answers, and a
// proxy in front of a real daemon that answers late.
#pragma once

#include <chrono>
#include <memory>
#include <string>

namespace testdaemons {

class Relay;

// A socket at `path` that accepts every connection and never reads or writes, as a daemon stuck on something
// else does. Its connections stay open until it is destroyed; then they close, and the socket file goes.
class SilentSocket {
public:
    explicit SilentSocket(const std::string& path);
    ~SilentSocket();
    SilentSocket(const SilentSocket&) = delete;
    SilentSocket& operator=(const SilentSocket&) = delete;

    bool ok() const;
    // How many connections it has taken so far.
    int Accepted() const;

private:
    std::unique_ptr<Relay> relay_;
};

// A socket at `path` that relays each connection to the Unix socket `target`, a real daemon: a daemon busy with
// something else at first, that answers late. What either side sends (with the file descriptors it carries) is
// held until `lateBy` has passed since the proxy was made, then passed on; from then on everything goes straight
// through.
class LateProxy {
public:
    LateProxy(const std::string& path, const std::string& target, std::chrono::milliseconds lateBy);
    ~LateProxy();
    LateProxy(const LateProxy&) = delete;
    LateProxy& operator=(const LateProxy&) = delete;

    bool ok() const;
    int Accepted() const;
    // From now on holds everything either side sends, for good: the daemon stops answering.
    void Freeze();

private:
    std::unique_ptr<Relay> relay_;
};

// A private runtime folder (mode 0700) for a fake daemon's socket, removed with what is in it at the end.
class RuntimeFolder {
public:
    RuntimeFolder();
    ~RuntimeFolder();
    RuntimeFolder(const RuntimeFolder&) = delete;
    RuntimeFolder& operator=(const RuntimeFolder&) = delete;
    const std::string& path() const { return path_; }

private:
    std::string path_;
};

}  // namespace testdaemons
