// A private PipeWire daemon with WirePlumber for tests, and cameras published into it by child processes.
#include "pipewire_session.h"

#include <fcntl.h>
#include <gst/gst.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

extern char** environ;

namespace pwtest {
namespace {

using Clock = std::chrono::steady_clock;

bool OnPath(const char* program) {
    const char* path = std::getenv("PATH");
    std::stringstream dirs(path ? path : "/usr/bin:/bin");
    for (std::string dir; std::getline(dirs, dir, ':');)
        if (!dir.empty() && access((dir + "/" + program).c_str(), X_OK) == 0) return true;
    return false;
}

// Waits, bounded, for `done`, polling every 20 ms.
template <class F>
bool Poll(F done, std::chrono::milliseconds limit) {
    const auto deadline = Clock::now() + limit;
    while (!done()) {
        if (Clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}

// Reaps a child within the bound; true when it has ended.
bool Reap(pid_t pid, std::chrono::milliseconds limit) {
    return Poll(
        [pid] {
            int status = 0;
            pid_t r = waitpid(pid, &status, WNOHANG);
            return r == pid || (r < 0 && errno == ECHILD);
        },
        limit);
}

// Variables that would lead a child (or this process) to another daemon, bus or configuration.
constexpr const char* kPrivateVariables[] = {
    "XDG_RUNTIME_DIR",
    "PIPEWIRE_RUNTIME_DIR",
    "PIPEWIRE_REMOTE",
    "PIPEWIRE_CONFIG_DIR",
    "PIPEWIRE_CORE",
    "WIREPLUMBER_CONFIG_DIR",
    "XDG_STATE_HOME",
    "XDG_CONFIG_HOME",
    "DBUS_SESSION_BUS_ADDRESS",
    "G_DEBUG",  // GStreamer criticals stay fatal in the test, not in its helpers
};

// Reaps what has ended of a process group of ours; true once none of it is left.
bool ReapGroup(pid_t group) {
    pid_t r = 0;
    while ((r = waitpid(-group, nullptr, WNOHANG)) > 0) {
    }
    return r < 0 && errno == ECHILD;
}

}  // namespace

void Session::KillAll() {
    while (!publishers_.empty()) Kill(publishers_.back());
}

std::string Session::Unavailable() {
    for (const char* program : {"pipewire", "wireplumber", "pw-cli", "dbus-run-session", "gst-launch-1.0"})
        if (!OnPath(program))
            return std::string(program) +
                   " is not installed (Debian packages pipewire, wireplumber, dbus, "
                   "gstreamer1.0-tools; scripts/install-deps.sh installs them)";
    if (!gst_is_initialized()) gst_init(nullptr, nullptr);
    GstElementFactory* src = gst_element_factory_find("pipewiresrc");
    GstElementFactory* sink = gst_element_factory_find("pipewiresink");
    GstDeviceProviderFactory* provider = gst_device_provider_factory_find("pipewiredeviceprovider");
    const bool found = src && sink && provider;
    if (src) gst_object_unref(src);
    if (sink) gst_object_unref(sink);
    if (provider) gst_object_unref(provider);
    if (!found)
        return "the PipeWire GStreamer elements are not in the test's GStreamer registry (Debian package "
               "gstreamer1.0-pipewire)";
    return {};
}

namespace {
// One word for sh: single-quoted, a quote inside closed, escaped and reopened.
std::string ShellWord(const std::string& s) {
    std::string out = "'";
    for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
}
}  // namespace

Session::Session(const std::vector<std::string>& daemonEnv) {
    char pattern[] = "/tmp/vemora-pipewire-XXXXXX";
    if (!mkdtemp(pattern)) return;
    dir_ = pattern;
    chmod(dir_.c_str(), 0700);
    mkdir((dir_ + "/state").c_str(), 0700);
    mkdir((dir_ + "/config").c_str(), 0700);

    // The daemon, the session manager and the bus are grandchildren: made ours when their parent
    // goes first, they are reaped here instead of lingering as zombies where nothing reaps.
    prctl(PR_SET_CHILD_SUBREAPER, 1);

    for (char** e = environ; *e; ++e) {
        const std::string entry = *e;
        const std::string name = entry.substr(0, entry.find('='));
        if (std::find(std::begin(kPrivateVariables), std::end(kPrivateVariables), name) == std::end(kPrivateVariables))
            env_.push_back(entry);
    }
    env_.push_back("XDG_RUNTIME_DIR=" + dir_);
    env_.push_back("PIPEWIRE_RUNTIME_DIR=" + dir_);
    env_.push_back("XDG_STATE_HOME=" + dir_ + "/state");
    env_.push_back("XDG_CONFIG_HOME=" + dir_ + "/config");
    // This process reaches the daemon through GStreamer's PipeWire elements, which read these.
    unsetenv("PIPEWIRE_REMOTE");
    unsetenv("PIPEWIRE_CORE");
    setenv("PIPEWIRE_RUNTIME_DIR", dir_.c_str(), 1);
    setenv("XDG_RUNTIME_DIR", dir_.c_str(), 1);

    // The session manager starts once the daemon's socket is there; both end with the bus session.
    // A test process that dies without its destructor (killed at a time-out) takes them along: the script
    // ends its group once this process is gone.
    std::string daemonPrefix = "env";
    for (const std::string& e : daemonEnv) daemonPrefix += " " + ShellWord(e);
    const std::string script =
        daemonPrefix +
        " pipewire & i=0; while [ ! -S \"$PIPEWIRE_RUNTIME_DIR/pipewire-0\" ] && [ $i -lt 200 ]; do sleep 0.05; "
        "i=$((i+1)); done; " +
        daemonPrefix + " wireplumber & while kill -0 " + std::to_string(getpid()) +
        " 2>/dev/null; do sleep 0.5; done; kill 0";
    daemon_ = Spawn({"dbus-run-session", "--", "sh", "-c", script}, dir_ + "/daemon.log");
    const std::string socket = dir_ + "/pipewire-0";
    started_ = daemon_ > 0 && Poll([&] { return access(socket.c_str(), F_OK) == 0; }, std::chrono::seconds(10));
}

Session::~Session() {
    KillAll();
    if (daemon_ > 0) {
        kill(-daemon_, SIGTERM);
        if (!Poll([this] { return ReapGroup(daemon_); }, std::chrono::seconds(5))) {
            kill(-daemon_, SIGKILL);
            Poll([this] { return ReapGroup(daemon_); }, std::chrono::seconds(5));
        }
    }
    if (!dir_.empty()) {
        std::error_code ignored;
        std::filesystem::remove_all(dir_, ignored);
    }
}

std::string Session::Log() const {
    std::ifstream in(dir_ + "/daemon.log");
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

pid_t Session::Spawn(const std::vector<std::string>& argv, const std::string& log) const {
    std::vector<char*> args;
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    std::vector<char*> envp;
    for (const std::string& e : env_) envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);

    posix_spawn_file_actions_t files;
    posix_spawn_file_actions_init(&files);
    posix_spawn_file_actions_addopen(&files, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&files, 1, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    posix_spawn_file_actions_adddup2(&files, 1, 2);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    posix_spawnattr_setpgroup(&attr, 0);  // its own group, so that everything it starts can be ended
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
    pid_t pid = -1;
    if (posix_spawnp(&pid, args[0], &files, &attr, args.data(), envp.data()) != 0) pid = -1;
    posix_spawnattr_destroy(&attr);
    posix_spawn_file_actions_destroy(&files);
    return pid;
}

pid_t Session::Publish(const std::string& description, const CameraPicture& picture) {
    // Descriptions are plain words here: a quote or backslash would need quoting twice over.
    if (description.find_first_of("\"\\") != std::string::npos) return -1;
    char colour[16];
    std::snprintf(colour, sizeof colour, "0xff%06x", picture.rgb & 0xffffff);
    const std::string caps = "video/x-raw,format=" + picture.format + ",width=" + std::to_string(picture.width) +
                             ",height=" + std::to_string(picture.height) + ",framerate=" + std::to_string(picture.fps) +
                             "/1";
    // gst-launch joins its arguments into one description: the structure is quoted once for that
    // parse and the description once more inside the structure.
    const std::string props =
        "stream-properties=\"props,media.class=Video/Source,node.description=\\\"" + description + "\\\"\"";
    std::vector<std::string> argv = {"gst-launch-1.0", "-q", "videotestsrc", "is-live=true"};
    if (picture.moving) {
        argv.insert(argv.end(), {"pattern=smpte", "horizontal-speed=8"});
    } else {
        argv.insert(argv.end(), {"pattern=solid-color", std::string("foreground-color=") + colour});
    }
    argv.insert(argv.end(), {"!", caps, "!", "pipewiresink", "mode=provide", props});
    // Under a shell of its own group that ends it once this process is gone (see the daemon's script).
    const std::string watch = "\"$@\" & p=$!; while kill -0 " + std::to_string(getpid()) +
                              " 2>/dev/null && kill -0 $p 2>/dev/null; do sleep 0.5; done; kill -9 $p 2>/dev/null";
    argv.insert(argv.begin(), {"sh", "-c", watch, "sh"});
    pid_t pid = Spawn(argv, dir_ + "/publishers.log");
    if (pid > 0) publishers_.push_back(pid);
    return pid;
}

void Session::Kill(pid_t publisher) {
    if (publisher <= 0) return;
    kill(-publisher, SIGKILL);  // the publisher and the shell that watches over it
    Poll([publisher] { return ReapGroup(publisher); }, std::chrono::seconds(5));
    publishers_.erase(std::remove(publishers_.begin(), publishers_.end(), publisher), publishers_.end());
}

std::vector<std::string> Session::VideoSources() const {
    return Nodes("Video/Source");
}

std::vector<std::string> Session::VideoStreams() const {
    return Nodes("Stream/Input/Video");
}

std::vector<std::string> Session::Nodes(const std::string& wanted) const {
    std::vector<std::string> names;
    const std::string out = dir_ + "/nodes.txt";
    std::remove(out.c_str());
    pid_t pid = Spawn({"pw-cli", "ls", "Node"}, out);
    if (pid <= 0) return names;
    if (!Reap(pid, std::chrono::seconds(5))) {
        kill(pid, SIGKILL);
        Reap(pid, std::chrono::seconds(5));
        return names;
    }
    // One block per node: "\tid N, type PipeWire:Interface:Node/3", then its properties as key = "value".
    std::ifstream in(out);
    std::string description, nodeName, mediaClass;
    auto flush = [&] {
        const std::string& name = description.empty() ? nodeName : description;
        if (mediaClass == wanted && !name.empty()) names.push_back(name);
        description.clear();
        nodeName.clear();
        mediaClass.clear();
    };
    for (std::string line; std::getline(in, line);) {
        if (line.find("id ") != std::string::npos && line.find("type PipeWire:Interface:") != std::string::npos) {
            flush();
            continue;
        }
        const size_t eq = line.find(" = \"");
        if (eq == std::string::npos || line.back() != '"') continue;
        const size_t keyStart = line.find_first_not_of(" \t");
        const std::string key = line.substr(keyStart, eq - keyStart);
        const std::string value = line.substr(eq + 4, line.size() - eq - 5);
        if (key == "node.description") description = value;
        if (key == "node.name") nodeName = value;
        if (key == "media.class") mediaClass = value;
    }
    flush();
    return names;
}

bool Session::WaitForSource(const std::string& name, bool present, std::chrono::milliseconds limit) const {
    return Poll(
        [&] {
            auto names = VideoSources();
            return (std::find(names.begin(), names.end(), name) != names.end()) == present;
        },
        limit);
}

}  // namespace pwtest
