// A private PipeWire daemon with WirePlumber for tests, and cameras published into it by child processes.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <string>
#include <vector>

namespace pwtest {

// What a published camera sends: one colour (or a moving test pattern), in one raw format and size.
struct CameraPicture {
    std::string format = "YUY2";  // GStreamer's raw format name
    int width = 640;
    int height = 480;
    unsigned rgb = 0x2080c0;  // 0xRRGGBB
    int fps = 30;
    bool moving = false;  // colour bars sliding sideways instead of the colour: every frame differs
};

// A PipeWire daemon and WirePlumber on a private session bus (dbus-run-session), in a private runtime
// folder (mode 0700), with private state and configuration folders. Constructing it points this
// process at the daemon (PIPEWIRE_RUNTIME_DIR, XDG_RUNTIME_DIR; PIPEWIRE_REMOTE removed), so nothing
// here reaches a user's daemon. Everything it starts is ended, and the folder removed, by the destructor.
class Session {
public:
    // `daemonEnv`: variables ("NAME=value") for the daemon and WirePlumber alone, not for the bus, the publishers
    // or pw-cli (a library to preload into both, and what it reads).
    explicit Session(const std::vector<std::string>& daemonEnv = {});
    ~Session();
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;

    // Why this machine cannot run the daemon at all (a program or the GStreamer elements missing);
    // empty when it can.
    static std::string Unavailable();

    // Whether the daemon took its socket within the bound; the daemon's log otherwise.
    bool Started() const { return started_; }
    std::string Log() const;

    // Starts a publisher of a "Video/Source" node described as `description` (plain text without quotes or
    // backslashes); returns its process id, or -1.
    pid_t Publish(const std::string& description, const CameraPicture& picture);
    // Ends a publisher abruptly (SIGKILL), as a crashed or unplugged camera goes, and reaps it.
    void Kill(pid_t publisher);
    // Kills every publisher still running.
    void KillAll();

    // The descriptions of the daemon's video sources, as the daemon lists them (pw-cli, from outside this
    // process: GStreamer's PipeWire provider here is shared with the code under test).
    std::vector<std::string> VideoSources() const;
    // The names of the streams that take video from the daemon (media class "Stream/Input/Video"): this
    // process's PipeWire sources while they are open.
    std::vector<std::string> VideoStreams() const;
    // Waits, bounded, until a video source of that name is listed (or, for `present` false, is gone).
    bool WaitForSource(const std::string& name, bool present,
                       std::chrono::milliseconds limit = std::chrono::seconds(10)) const;

private:
    // The nodes of a media class, each by its description (else its node name), as pw-cli lists them.
    std::vector<std::string> Nodes(const std::string& mediaClass) const;
    pid_t Spawn(const std::vector<std::string>& argv, const std::string& log) const;
    std::string dir_;
    std::vector<std::string> env_;  // the children's environment
    pid_t daemon_ = -1;             // the process group of dbus-run-session, pipewire and wireplumber
    std::vector<pid_t> publishers_;
    bool started_ = false;
};

}  // namespace pwtest
