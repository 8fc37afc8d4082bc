// Test entry point: a headless QApplication for the widgets, GoogleTest, and a watchdog that prints every thread's
// stack when a test hangs.
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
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

// Runs `argv` with its output on our standard error; killed when it has not ended by `deadline`.
void RunBounded(std::vector<std::string> argv, Clock::time_point deadline) {
    std::vector<char*> args;
    for (std::string& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    posix_spawn_file_actions_t files;
    posix_spawn_file_actions_init(&files);
    posix_spawn_file_actions_adddup2(&files, STDERR_FILENO, STDOUT_FILENO);
    pid_t pid = -1;
    const int failed = posix_spawnp(&pid, args[0], &files, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&files);
    if (failed) {
        std::fprintf(stderr, "watchdog: cannot run %s: %s\n", args[0], std::strerror(failed));
        return;
    }
    for (;;) {
        int status = 0;
        if (waitpid(pid, &status, WNOHANG) == pid) return;
        if (Clock::now() > deadline) {
            std::fprintf(stderr, "watchdog: %s took too long, stopped\n", args[0]);
            kill(pid, SIGKILL);
            waitpid(pid, &status, 0);
            return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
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

void DumpStacks(pid_t pid, Clock::time_point deadline) {
    std::fprintf(stderr, "watchdog: threads of process %d (%s):\n", static_cast<int>(pid),
                 pid == getpid() ? "the test" : "started by the test");
    std::fflush(stderr);
    RunBounded({"gdb", "-nx", "-batch", "-p", std::to_string(pid), "-iex", "set debuginfod enabled off", "-ex",
                "set pagination off", "-ex", "thread apply all bt"},
               deadline);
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

}  // namespace

int main(int argc, char** argv) {
    setenv("QT_QPA_PLATFORM", "offscreen", 0);  // discovery runs without the test environment
    bool listing = false;
    for (int i = 1; i < argc; ++i)
        if (std::strcmp(argv[i], "--gtest_list_tests") == 0) listing = true;
    testing::InitGoogleTest(&argc, argv);
    std::unique_ptr<Watchdog> watchdog;
    const char* timeout = std::getenv("VEMORA_TEST_TIMEOUT");
    if (!listing && timeout && std::atoi(timeout) > 0) watchdog = std::make_unique<Watchdog>(std::atoi(timeout));
    std::unique_ptr<QApplication> app;
    if (!listing) app = std::make_unique<QApplication>(argc, argv);
    const int result = RUN_ALL_TESTS();
    app.reset();
    watchdog.reset();
    return result;
}
