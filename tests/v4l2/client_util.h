// Helpers of the tests that run V4L2 clients written elsewhere on the user-space V4L2 camera: a program run
// bounded with its output, a scratch folder, the colour of a pixel of RGB24 frames.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "fake_v4l2.h"

extern char** environ;

namespace v4l2test {

namespace fs = std::filesystem;

inline bool OnPath(const std::string& program) {
    const char* path = std::getenv("PATH");
    std::stringstream dirs(path ? path : "/usr/bin:/bin");
    for (std::string dir; std::getline(dirs, dir, ':');)
        if (!dir.empty() && access((dir + "/" + program).c_str(), X_OK) == 0) return true;
    return false;
}

struct Result {
    int status = -1;     // the exit status, or -1 when it did not end within the bound (it was killed)
    std::string output;  // stdout and stderr together
};

// Runs `argv` with this process's environment (and so its LD_PRELOAD) plus `env`, bounded: killed at the limit.
inline Result RunProgram(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                         std::chrono::seconds limit = std::chrono::seconds(20)) {
    const fs::path out = fs::temp_directory_path() / ("vemora-client-" + std::to_string(getpid()) + ".out");
    std::vector<std::string> envs;
    for (char** e = environ; *e; ++e) envs.emplace_back(*e);
    // The programs are Debian's: in a sanitizer build the preload carries the runtime, whose leak report
    // would be about their memory, not ours.
    for (std::string& e : envs)
        if (e.rfind("ASAN_OPTIONS=", 0) == 0) e += ":detect_leaks=0";
    envs.insert(envs.end(), env.begin(), env.end());
    std::vector<char*> args, envp;
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    for (std::string& e : envs) envp.push_back(e.data());
    envp.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
    pid_t pid = -1;
    Result r;
    const int e = posix_spawnp(&pid, args[0], &actions, &attr, args.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    if (e != 0) {
        r.output = std::string("cannot start: ") + std::strerror(e);
        return r;
    }
    const auto deadline = std::chrono::steady_clock::now() + limit;
    int status = 0;
    while (waitpid(pid, &status, WNOHANG) == 0) {
        if (std::chrono::steady_clock::now() > deadline) {
            kill(-pid, SIGKILL);
            waitpid(pid, &status, 0);
            status = -1;
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (status != -1) r.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    std::ifstream in(out);
    std::stringstream ss;
    ss << in.rdbuf();
    r.output = ss.str();
    fs::remove(out);
    return r;
}

inline std::string Slurp(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// A scratch folder for a test's files, removed at the end.
struct Scratch {
    fs::path dir;
    Scratch() {
        char pattern[] = "/tmp/vemora-clients-XXXXXX";
        dir = mkdtemp(pattern);
    }
    ~Scratch() {
        std::error_code ec;
        fs::remove_all(dir, ec);
    }
};

inline std::string Devices(const std::string& description) {
    return std::string(fakev4l2::kDevicesVariable) + "=" + description;
}

#define REQUIRE_PROGRAM(name, package) \
    if (!OnPath(name))                 \
    GTEST_SKIP() << name << " is not installed (Debian package " package "; scripts/install-deps.sh installs it)"

// The colour at (x, y) of packed RGB24 frames, the `frame`th of them.
struct Rgb {
    int r, g, b;
};
inline Rgb PixelAt(const std::string& frames, int w, int h, int frame, int x, int y) {
    const size_t at = (static_cast<size_t>(frame) * w * h + static_cast<size_t>(y) * w + x) * 3;
    return {static_cast<unsigned char>(frames[at]), static_cast<unsigned char>(frames[at + 1]),
            static_cast<unsigned char>(frames[at + 2])};
}
inline ::testing::AssertionResult Near(Rgb got, Rgb want, int tolerance = 40) {
    if (std::abs(got.r - want.r) <= tolerance && std::abs(got.g - want.g) <= tolerance &&
        std::abs(got.b - want.b) <= tolerance)
        return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "got " << got.r << "," << got.g << "," << got.b << " wanted " << want.r
                                         << "," << want.g << "," << want.b;
}

}  // namespace v4l2test
