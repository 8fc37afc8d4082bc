// Test entry point: a headless QApplication for the widgets (or one on a private X server), GoogleTest, and a
// watchdog that prints every thread's stack when a test hangs.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <dirent.h>
#include <QApplication>
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;

// Waits for `pid`; kills it when it has not ended by `deadline`.
void WaitBounded(pid_t pid, const char* what, Clock::time_point deadline) {
    for (;;) {
        int status = 0;
        if (waitpid(pid, &status, WNOHANG) == pid) return;
        if (Clock::now() > deadline) {
            std::fprintf(stderr, "watchdog: %s took too long, stopped\n", what);
            kill(pid, SIGKILL);
            waitpid(pid, &status, 0);
            return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
}

// Runs gdb on `pid` and bounds it from a helper process: gdb stops every thread of the process it attaches to,
// this watchdog's own included, so a bound kept here would stop with them. The helper (a shell, with coreutils'
// timeout) kills a gdb that overruns `seconds`, then continues the process, which a killed gdb may leave stopped.
// The helper waits until this process has named it its ptracer: where the kernel lets a process be traced only by
// its ancestors (Yama's ptrace_scope 1, Ubuntu's default), gdb, a descendant, may attach only so. A process the
// test started names the test its ptracer itself where it is to be dumped (the end-to-end tests' viewer and servers).
constexpr char kDumpScript[] = R"(read -r go
timeout -s KILL "$1" gdb -nx -batch -p "$2" -iex "set debuginfod enabled off" -ex "set pagination off" \
  -ex "thread apply all bt"
[ $? -eq 137 ] && echo "watchdog: gdb took too long, stopped" >&2
kill -CONT "$2" 2>/dev/null
exit 0
)";

void DumpStacks(pid_t pid, Clock::time_point deadline) {
    std::fprintf(stderr, "watchdog: threads of process %d (%s):\n", static_cast<int>(pid),
                 pid == getpid() ? "the test" : "started by the test");
    std::fflush(stderr);
    const auto left = std::chrono::duration_cast<std::chrono::seconds>(deadline - Clock::now()).count();
    std::string seconds = std::to_string(std::max<long long>(left, 1)), target = std::to_string(pid);
    std::string sh = "/bin/sh", dashC = "-c", script = kDumpScript, name = "vemora-watchdog-dump";
    char* args[] = {sh.data(), dashC.data(), script.data(), name.data(), seconds.data(), target.data(), nullptr};
    int go[2];
    if (pipe2(go, O_CLOEXEC) != 0) return;
    posix_spawn_file_actions_t files;
    posix_spawn_file_actions_init(&files);
    posix_spawn_file_actions_adddup2(&files, go[0], STDIN_FILENO);
    posix_spawn_file_actions_adddup2(&files, STDERR_FILENO, STDOUT_FILENO);
    pid_t helper = -1;
    const int failed = posix_spawn(&helper, args[0], &files, nullptr, args, environ);
    posix_spawn_file_actions_destroy(&files);
    close(go[0]);
    if (failed) {
        close(go[1]);
        std::fprintf(stderr, "watchdog: cannot run %s: %s\n", args[0], std::strerror(failed));
        return;
    }
    // The helper and its descendants (gdb) may trace this process; EINVAL without Yama, where nothing is needed.
    const bool ptracer = pid == getpid() && prctl(PR_SET_PTRACER, static_cast<unsigned long>(helper), 0, 0, 0) == 0;
    close(go[1]);  // the helper's go
    // The helper ends gdb by `deadline`; this bound only backs it up.
    WaitBounded(helper, "the stack dump", deadline + std::chrono::seconds(3));
    if (ptracer) prctl(PR_SET_PTRACER, 0UL, 0, 0, 0);
}

// The processes this one started that still run (a viewer under test, its servers).
std::vector<pid_t> Children() {
    std::vector<pid_t> out;
    DIR* proc = opendir("/proc");
    if (!proc) return out;
    while (dirent* e = readdir(proc)) {
        const pid_t pid = static_cast<pid_t>(std::atoi(e->d_name));
        if (pid <= 0) continue;
        std::ifstream stat("/proc/" + std::string(e->d_name) + "/stat");
        std::string line;
        std::getline(stat, line);
        // pid (comm) state ppid ...: the name may hold spaces and parentheses, the last ')' ends it.
        const size_t close = line.rfind(')');
        if (close == std::string::npos) continue;
        char state = 0;
        int ppid = 0;
        if (std::sscanf(line.c_str() + close + 1, " %c %d", &state, &ppid) == 2 && ppid == getpid()) out.push_back(pid);
    }
    closedir(proc);
    return out;
}

// Started when the test's timeout is known (VEMORA_TEST_TIMEOUT, seconds, the CTest timeout the build gave it):
// shortly before that timeout it prints the stacks of every thread of this process and of the processes it
// started, each dump bounded, and aborts, so that a hang says where it hung instead of being cut off mute.
class Watchdog {
public:
    explicit Watchdog(int timeoutSeconds) {
        const auto start = Clock::now();
        const auto timeout = std::chrono::seconds(timeoutSeconds);
        // A quarter of the time, at most 30 s, is left for the dumps; at least 10 s where the timeout allows it.
        const auto margin = std::max(std::min<std::chrono::seconds>(timeout / 4, std::chrono::seconds(30)),
                                     std::min<std::chrono::seconds>(timeout / 2, std::chrono::seconds(10)));
        fire_ = start + timeout - margin;
        end_ = start + timeout - margin / 6;
        thread_ = std::thread([this] { Watch(); });
    }
    ~Watchdog() {
        {
            std::lock_guard lock(mutex_);
            done_ = true;
        }
        wake_.notify_all();
        thread_.join();
    }

private:
    void Watch() {
        std::unique_lock lock(mutex_);
        if (wake_.wait_until(lock, fire_, [this] { return done_; })) return;
        lock.unlock();
        std::fprintf(stderr, "watchdog: the test still runs shortly before its timeout; every thread's stack:\n");
        const auto span = end_ - Clock::now();
        DumpStacks(getpid(), Clock::now() + span / 2);
        for (pid_t child : Children()) DumpStacks(child, std::min(end_, Clock::now() + span / 4));
        std::fprintf(stderr, "watchdog: aborting the hung test\n");
        std::fflush(stderr);
        std::abort();
    }

    Clock::time_point fire_, end_;
    std::mutex mutex_;
    std::condition_variable wake_;
    bool done_ = false;
    std::thread thread_;
};

// A private X server for a test program whose widgets run on Qt's xcb platform, in-process: VEMORA_TEST_X_SERVER
// holds the server's command line (Xvfb and its screen, words split at spaces). The server picks a free display
// itself (-displayfd), runs in a process group of its own and is told to end (SIGTERM) the moment this process
// dies; a normal end ends it here.
class PrivateXServer {
public:
    explicit PrivateXServer(const char* commandLine) {
        std::vector<std::string> words;
        for (const char* p = commandLine; *p;) {
            const char* end = std::strchr(p, ' ');
            if (!end) end = p + std::strlen(p);
            if (end > p) words.emplace_back(p, end);
            p = *end ? end + 1 : end;
        }
        int fds[2];
        if (words.empty() || pipe2(fds, O_CLOEXEC) != 0) return;
        for (std::string extra : {std::string("-displayfd"), std::to_string(fds[1]), std::string("-nolisten"),
                                  std::string("tcp"), std::string("-noreset")})
            words.push_back(extra);
        std::vector<char*> args;
        for (std::string& w : words) args.push_back(w.data());
        args.push_back(nullptr);
        const pid_t parent = getpid();
        pid_ = fork();  // before any thread of this process: only async-signal-safe calls in the child
        if (pid_ == 0) {
            setpgid(0, 0);
            prctl(PR_SET_PDEATHSIG, SIGTERM);
            if (getppid() != parent) _exit(127);
            fcntl(fds[1], F_SETFD, 0);  // the one descriptor the server keeps
            const int null = open("/dev/null", O_WRONLY);
            if (null >= 0) dup2(null, STDERR_FILENO);  // its start-up chatter
            if (null > STDERR_FILENO) close(null);
            execvp(args[0], args.data());
            _exit(127);
        }
        close(fds[1]);
        if (pid_ < 0) {
            close(fds[0]);
            return;
        }
        // The display number, a line, once the server listens; 10 s at most.
        std::string number;
        const auto deadline = Clock::now() + std::chrono::seconds(10);
        while (number.find('\n') == std::string::npos && Clock::now() < deadline) {
            pollfd p{fds[0], POLLIN, 0};
            if (poll(&p, 1, 100) <= 0) continue;
            char buffer[16];
            const ssize_t n = read(fds[0], buffer, sizeof buffer);
            if (n <= 0) break;
            number.append(buffer, static_cast<size_t>(n));
        }
        close(fds[0]);
        if (number.find('\n') == std::string::npos) {
            std::fprintf(stderr, "test main: the X server (%s) did not come up\n", commandLine);
            return;
        }
        display_ = ":" + number.substr(0, number.find('\n'));
    }
    ~PrivateXServer() {
        if (pid_ <= 0) return;
        kill(pid_, SIGTERM);
        const auto deadline = Clock::now() + std::chrono::seconds(5);
        int status = 0;
        while (waitpid(pid_, &status, WNOHANG) == 0) {
            if (Clock::now() > deadline) {
                kill(pid_, SIGKILL);
                waitpid(pid_, &status, 0);
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    }
    PrivateXServer(const PrivateXServer&) = delete;
    PrivateXServer& operator=(const PrivateXServer&) = delete;

    const std::string& display() const { return display_; }

private:
    pid_t pid_ = -1;
    std::string display_;  // empty until the server listens
};

}  // namespace

int main(int argc, char** argv) {
    setenv("QT_QPA_PLATFORM", "offscreen", 0);  // discovery runs without the test environment
    bool listing = false;
    for (int i = 1; i < argc; ++i)
        if (std::strcmp(argv[i], "--gtest_list_tests") == 0) listing = true;
    testing::InitGoogleTest(&argc, argv);
    std::unique_ptr<PrivateXServer> xServer;
    const char* xServerCommand = std::getenv("VEMORA_TEST_X_SERVER");
    if (!listing && xServerCommand && *xServerCommand) {
        xServer = std::make_unique<PrivateXServer>(xServerCommand);
        if (xServer->display().empty()) return 1;
        setenv("DISPLAY", xServer->display().c_str(), 1);
        setenv("QT_QPA_PLATFORM", "xcb", 1);
        // No session bus, as on a headless machine: Qt's accessibility bridge would otherwise run a D-Bus thread.
        setenv("DBUS_SESSION_BUS_ADDRESS", "disabled:", 1);
    }
    std::unique_ptr<Watchdog> watchdog;
    const char* timeout = std::getenv("VEMORA_TEST_TIMEOUT");
    if (!listing && timeout && std::atoi(timeout) > 0) watchdog = std::make_unique<Watchdog>(std::atoi(timeout));
    std::unique_ptr<QApplication> app;
    if (!listing) app = std::make_unique<QApplication>(argc, argv);
    const int result = RUN_ALL_TESTS();
    app.reset();
    watchdog.reset();
    xServer.reset();
    return result;
}
