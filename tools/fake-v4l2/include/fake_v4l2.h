// For tests of the user-space V4L2 camera: its variables, a description file to plug cameras in and out, and
// the log of what the device was asked. Header-only, no GStreamer.
#pragma once

#include <dlfcn.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace fakev4l2 {

// The description itself; when unset or empty, the file named by kConfigVariable (followed for hot-plug);
// when both are unset or empty, one default camera.
inline constexpr const char* kDevicesVariable = "VEMORA_FAKE_V4L2_DEVICES";
inline constexpr const char* kConfigVariable = "VEMORA_FAKE_V4L2_CONFIG";
// A file the device appends one line to for each request that changed it (see README.md).
inline constexpr const char* kLogVariable = "VEMORA_FAKE_V4L2_LOG";
// A folder shared by the processes on the device: the busy rule (one owner of a node's stream) and the node
// numbers (as one kernel gives them) then hold across them, through lock files and records there.
inline constexpr const char* kLocksVariable = "VEMORA_FAKE_V4L2_LOCKS";
// Non-empty and not "0": every ioctl and its result on stderr as well.
inline constexpr const char* kTraceVariable = "VEMORA_FAKE_V4L2_TRACE";

// One line of the log: "<node> <verb> <words...>", e.g. "/dev/video0 S_FMT YUYV 1280x720".
struct LogLine {
    std::string node, verb;
    std::vector<std::string> args;
    std::string text;  // the whole line
};

inline std::vector<LogLine> ReadLog(const std::string& path) {
    std::vector<LogLine> out;
    std::ifstream in(path);
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream words(line);
        LogLine l;
        l.text = line;
        words >> l.node >> l.verb;
        for (std::string w; words >> w;) l.args.push_back(w);
        out.push_back(std::move(l));
    }
    return out;
}

// The lines of `node` whose verb is `verb`, in order.
inline std::vector<LogLine> LogLines(const std::string& path, const std::string& node, const std::string& verb) {
    std::vector<LogLine> out;
    for (LogLine& l : ReadLog(path))
        if (l.node == node && l.verb == verb) out.push_back(std::move(l));
    return out;
}

// The value control `id` (e.g. 0x00980900) of `node` was last set to, as the device holds it; empty when the
// log records no write to it (the control then holds its default, or the device was plugged in again since).
inline std::optional<int> LastControlValue(const std::string& path, const std::string& node, unsigned id) {
    char hex[16];
    std::snprintf(hex, sizeof hex, "0x%08x", id);
    std::optional<int> value;
    for (const LogLine& l : ReadLog(path)) {
        if (l.node != node) continue;
        if (l.verb == "plug") value.reset();  // a new device: its controls start at the defaults
        if (l.verb == "S_CTRL" && l.args.size() == 2 && l.args[0] == hex && l.args[1] != "press")
            value = std::stoi(l.args[1]);
    }
    return value;
}

// The format and size of the last S_FMT the device took ("YUYV 1280x720"), empty when none.
inline std::string LastFormat(const std::string& path, const std::string& node) {
    std::string out;
    for (const LogLine& l : ReadLog(path))
        if (l.node == node && l.verb == "S_FMT" && l.args.size() == 2) out = l.args[0] + " " + l.args[1];
    return out;
}

// Waits (bounded) until `match` holds for some line of the log.
inline std::optional<LogLine> WaitForLog(const std::string& path, const std::function<bool(const LogLine&)>& match,
                                         std::chrono::milliseconds timeout) {
    const auto end = std::chrono::steady_clock::now() + timeout;
    while (true) {
        for (LogLine& l : ReadLog(path))
            if (match(l)) return l;
        if (std::chrono::steady_clock::now() >= end) return std::nullopt;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

// In a process running on the device: applies a changed description now (instead of within the file watch's
// 50 ms); -1 when the library is not preloaded. Returns the number of nodes plugged in.
inline int SyncDescription() {
    using Fn = int (*)();
    auto fn = reinterpret_cast<Fn>(dlsym(RTLD_DEFAULT, "vemora_fake_v4l2_sync"));
    return fn ? fn() : -1;
}

inline bool Preloaded() { return dlsym(RTLD_DEFAULT, "vemora_fake_v4l2_sync") != nullptr; }

}  // namespace fakev4l2
