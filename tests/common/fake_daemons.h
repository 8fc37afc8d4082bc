// Unix sockets standing for a media daemon that misbehaves: one that accepts connections and never answers, and a
// proxy in front of a real daemon that answers late; and the environment that points this process's clients at them.
#pragma once

#include <stdlib.h>

#include <chrono>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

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

// Sets environment variables for the length of a scope (null: unset), and puts back what was there.
class ScopedEnvironment {
public:
    ScopedEnvironment(std::initializer_list<std::pair<const char*, const char*>> values) {
        for (auto [name, value] : values) {
            const char* old = std::getenv(name);
            saved_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
            if (value)
                setenv(name, value, 1);
            else
                unsetenv(name);
        }
    }
    ~ScopedEnvironment() {
        for (auto& [name, value] : saved_) {
            if (value)
                setenv(name.c_str(), value->c_str(), 1);
            else
                unsetenv(name.c_str());
        }
    }
    ScopedEnvironment(const ScopedEnvironment&) = delete;
    ScopedEnvironment& operator=(const ScopedEnvironment&) = delete;

private:
    std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

// A PipeWire daemon that accepts connections and never answers: a SilentSocket in a private runtime folder, at which
// this process's PipeWire clients are pointed (XDG_RUNTIME_DIR and PIPEWIRE_RUNTIME_DIR set to it, PIPEWIRE_REMOTE
// unset) once it listens. At its end the socket closes first (what waited on its connections returns), then the
// variables are put back, then the folder goes.
class SilentPipeWire {
public:
    SilentPipeWire();
    SilentPipeWire(const SilentPipeWire&) = delete;
    SilentPipeWire& operator=(const SilentPipeWire&) = delete;

    const std::string& runtimePath() const { return runtime_.path(); }
    bool ok() const { return socket_ && socket_->ok(); }
    int Accepted() const { return socket_ ? socket_->Accepted() : 0; }

private:
    RuntimeFolder runtime_;
    std::optional<ScopedEnvironment> environment_;
    std::optional<SilentSocket> socket_;
};

}  // namespace testdaemons
