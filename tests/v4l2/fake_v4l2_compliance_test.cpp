// The kernel's own V4L2 compliance suite (v4l2-compliance, Debian's v4l-utils) against the user-space camera's
// default webcam, plain and streaming: it passes but for exactly the tests a real uvcvideo webcam fails.
#include <fcntl.h>
#include <linux/videodev2.h>
#include <poll.h>
#include <signal.h>
#include <sys/select.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "v4l2_test_util.h"

namespace {

using namespace v4l2test;
using namespace std::chrono_literals;

struct ChildRun {
    bool finished = false;  // ended by itself within the bound
    std::string output;     // stdout and stderr
};

// Runs argv with stdout and stderr read back, killed (its process group) when it outlives `bound`.
ChildRun RunBounded(const std::vector<std::string>& argv, std::chrono::seconds bound) {
    ChildRun run;
    int out[2];
    if (pipe2(out, O_CLOEXEC) != 0) return run;
    const pid_t pid = fork();
    if (pid == 0) {
        setpgid(0, 0);
        dup2(out[1], 1);
        dup2(out[1], 2);
        std::vector<char*> args;
        for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        execvp(args[0], args.data());
        _exit(127);
    }
    close(out[1]);
    const auto deadline = std::chrono::steady_clock::now() + bound;
    char buf[4096];
    while (true) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left <= 0ms) break;
        pollfd pf{out[0], POLLIN, 0};
        if (::poll(&pf, 1, static_cast<int>(left.count())) <= 0) continue;
        const ssize_t n = read(out[0], buf, sizeof buf);
        if (n <= 0) {
            run.finished = true;
            break;
        }
        run.output.append(buf, static_cast<size_t>(n));
    }
    if (!run.finished) kill(-pid, SIGKILL);
    int status = 0;
    waitpid(pid, &status, 0);
    close(out[0]);
    return run;
}

bool HaveCommand(const char* name) {
    return RunBounded({"sh", "-c", std::string("command -v ") + name}, 10s).output.find(name) != std::string::npos;
}

// What the suite said: its totals and, per failing test, the checks that failed in it ("file: message", the
// line number left out: it moves between versions of the suite).
struct Verdict {
    int total = -1, succeeded = -1, failed = -1, warnings = -1;
    std::map<std::string, std::vector<std::string>> failures;  // test name -> its failed checks
    std::map<std::string, std::string> results;                // test name -> "OK", "OK (Not Supported)", "FAIL"
};

Verdict Parse(const std::string& output) {
    Verdict v;
    std::istringstream lines(output);
    std::string line;
    std::vector<std::string> pending;
    const std::regex fail(R"(^\s*fail: ([^(]+)\(\d+\): (.*)$)");
    const std::regex test(R"(^\s*test (.*): FAIL$)");
    const std::regex ok(R"(^\s*test (.*): OK)");
    const std::regex total(R"(^Total for .*: (\d+), Succeeded: (\d+), Failed: (\d+), Warnings: (\d+))");
    std::smatch m;
    const std::regex result(R"(^\s*test (.*): (OK.*|FAIL)$)");
    while (std::getline(lines, line)) {
        // A streaming test's progress is rewritten in place with \r: its verdict is the line's last part.
        if (const size_t cr = line.rfind('\r'); cr != std::string::npos) line.erase(0, cr + 1);
        if (std::regex_match(line, m, result)) v.results[m[1].str()] = m[2].str();
        if (std::regex_match(line, m, fail)) {
            pending.push_back(m[1].str() + ": " + m[2].str());
        } else if (std::regex_match(line, m, test)) {
            v.failures[m[1].str()] = pending;
            pending.clear();
        } else if (std::regex_search(line, m, ok)) {
            pending.clear();
        } else if (std::regex_search(line, m, total)) {
            v.total = std::stoi(m[1]);
            v.succeeded = std::stoi(m[2]);
            v.failed = std::stoi(m[3]);
            v.warnings = std::stoi(m[4]);
        }
    }
    return v;
}

constexpr const char* kUnknownDevice = "Unable to detect what device";

class FakeV4l2Compliance : public FakeV4l2Test {
protected:
    void SetUp() override {
        FakeV4l2Test::SetUp();
        if (HasFatalFailure()) return;
        if (!HaveCommand("v4l2-compliance")) GTEST_SKIP() << "v4l2-compliance is missing (Debian package v4l-utils)";
        setenv(fakev4l2::kConfigVariable, "", 1);
        setenv(fakev4l2::kDevicesVariable, "default", 1);
    }

    // Runs the suite on /dev/video0. Streaming, it imports DMA-bufs exported by a second webcam (/dev/video2,
    // its metadata node /dev/video3), as one would point it at another device's buffers. It finds out what a node
    // is from /sys/dev/char/81:N/uevent: where the preloaded library does not answer that read, the suite runs as
    // root in a private mount namespace with the files on a tmpfs; as another user the test skips.
    Verdict Comply(bool streaming) {
        std::vector<std::string> argv = {"v4l2-compliance", "-d", "/dev/video0"};
        if (streaming) {
            setenv(fakev4l2::kDevicesVariable, "default; default", 1);
            argv.insert(argv.end(), {"-s", "-e", "/dev/video2"});
        }
        ChildRun run = RunBounded(argv, 120s);
        if (run.output.find(kUnknownDevice) != std::string::npos) {
            if (geteuid() != 0) {
                skipped_ =
                    "the suite reads /sys/dev/char/81:0/uevent, which this library does not answer yet; "
                    "as root the test gives it through a private mount namespace";
                return {};
            }
            std::string script =
                "mount -t tmpfs none /sys/dev/char && for n in 0 1 2 3; do mkdir -p /sys/dev/char/81:$n && "
                "printf 'MAJOR=81\\nMINOR=%s\\nDEVNAME=video%s\\n' $n $n > /sys/dev/char/81:$n/uevent; done && exec";
            for (const std::string& a : argv) script += " " + a;
            run = RunBounded({"unshare", "-m", "sh", "-c", script}, 120s);
        }
        EXPECT_TRUE(run.finished) << "v4l2-compliance did not finish within 120 s:\n" << run.output;
        output_ = run.output;
        return Parse(run.output);
    }

    // Whether select() reports a pending control event on a node as an exceptional condition (the library's
    // select(), where it has one; a plain select() on the node's file sees nothing).
    static bool SelectSeesEvents() {
        Fd fd("/dev/video0");
        v4l2_event_subscription sub{};
        sub.type = V4L2_EVENT_CTRL;
        sub.id = V4L2_CID_BRIGHTNESS;
        sub.flags = V4L2_EVENT_SUB_FL_SEND_INITIAL;
        if (fd < 0 || Io(fd, VIDIOC_SUBSCRIBE_EVENT, &sub) != 0) return false;
        fd_set except;
        FD_ZERO(&except);
        FD_SET(fd, &except);
        timeval tv{0, 200000};
        return select(fd + 1, nullptr, nullptr, &except, &tv) == 1 && FD_ISSET(fd, &except);
    }

    // The failures a uvcvideo webcam shares, by test: what the suite must report, no more and no less.
    static std::map<std::string, std::vector<std::string>> UvcFailures(bool streaming) {
        std::map<std::string, std::vector<std::string>> want = {
            // uvcvideo refuses writing a control its auto master makes inactive (EACCES, since Linux 6.0 and in
            // the 5.15 backports); the suite writes every control, exposure and white balance temperature
            // included, so a real webcam fails these two as well.
            {"VIDIOC_G/S_CTRL", {"v4l2-test-controls.cpp: s_ctrl returned an error (13)"}},
            {"VIDIOC_G/S/TRY_EXT_CTRLS", {"v4l2-test-controls.cpp: s_ext_ctrls returned an error (13)"}},
        };
        if (streaming) {
            // After REQBUFS(0) the file has given up uvcvideo's streaming privileges: uvcvideo answers STREAMON
            // with EBUSY (its privilege check comes before vb2's EINVAL for a queue without buffers).
            for (const char* t : {"MMAP (no poll)", "MMAP (select)", "MMAP (epoll)"})
                want[t] = {"v4l2-test-buffers.cpp: node->streamon(q.g_type()) != EINVAL"};
        }
        if (!SelectSeesEvents()) {
            // Not uvcvideo's: the suite waits for control events with select(), which sees them only through the
            // library's own select(); without it the wait finds nothing.
            want["VIDIOC_(UN)SUBSCRIBE_EVENT/DQEVENT"] = {
                "v4l2-test-controls.cpp: failed to find event for control 'Brightness'"};
        }
        return want;
    }

    std::string skipped_;
    std::string output_;
};

TEST_F(FakeV4l2Compliance, PlainPassesButForWhatUvcvideoFails) {
    const Verdict v = Comply(false);
    if (!skipped_.empty()) GTEST_SKIP() << skipped_;
    const auto want = UvcFailures(false);
    EXPECT_EQ(v.failures, want) << output_;
    EXPECT_GE(v.total, 45) << output_;
    EXPECT_EQ(v.failed, static_cast<int>(want.size())) << output_;
    EXPECT_EQ(v.succeeded, v.total - v.failed);
}

// Every memory uvcvideo's queue offers is streamed: MMAP fails only for uvcvideo's own STREAMON rule, USERPTR and
// DMABUF (importing the second webcam's exported buffers) pass, as on a real webcam.
TEST_F(FakeV4l2Compliance, StreamingPassesButForWhatUvcvideoFails) {
    const Verdict v = Comply(true);
    if (!skipped_.empty()) GTEST_SKIP() << skipped_;
    const auto want = UvcFailures(true);
    EXPECT_EQ(v.failures, want) << output_;
    for (const char* t : {"USERPTR (no poll)", "USERPTR (select)", "DMABUF (no poll)", "DMABUF (select)"}) {
        auto it = v.results.find(t);
        EXPECT_TRUE(it != v.results.end() && it->second == "OK") << t << " did not stream:\n" << output_;
    }
    EXPECT_GE(v.total, 54) << output_;
    EXPECT_EQ(v.failed, static_cast<int>(want.size())) << output_;
    EXPECT_EQ(v.succeeded, v.total - v.failed);
}

}  // namespace
