// Servers of an end-to-end test: own process groups, an end with the test, and the guard that cleans up after a kill.
#include "server_process.h"

#include <grp.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>

namespace {

// Whether any process of group `pgid` is still there (a zombie not yet reaped counts).
bool GroupAlive(pid_t pgid) {
    return pgid > 0 && ::kill(-pgid, 0) == 0;
}

// The guard's script. It reads process groups from its standard input, one a line, until the input closes (this
// process ended, however). Then it ends each server as StopServer does, and removes the folder.
constexpr char kGuardScript[] = R"(folder=$1
groups=
while read -r line; do
  case $line in
    *[!0-9]*|'') ;;
    *) groups="$line $groups" ;;
  esac
done
# Waits up to five seconds for the process (or, with a leading minus, the group) $1 to end.
wait_for() {
  i=0
  while [ "$i" -lt 50 ] && kill -0 -- "$1" 2>/dev/null; do
    sleep 0.1
    i=$((i + 1))
  done
}
# The latest first (a compositor before its bus), each server alone before the rest of its group.
for g in $groups; do
  kill -TERM -- "$g" 2>/dev/null && wait_for "$g"
  kill -TERM -- "-$g" 2>/dev/null && wait_for "-$g"
  kill -KILL -- "-$g" 2>/dev/null
done
rm -rf -- "$folder"
)";

}  // namespace

bool StartServer(QProcess& process, const QString& program, const QStringList& args, uid_t uid, bool endWithTest) {
    const pid_t parent = getpid();
    // Runs in the forked child before exec: only async-signal-safe calls.
    process.setChildProcessModifier([parent, uid, endWithTest] {
        setpgid(0, 0);
        if (uid != static_cast<uid_t>(-1) && (setgroups(0, nullptr) != 0 || setgid(uid) != 0 || setuid(uid) != 0))
            _exit(126);
        // After the change of user, which would clear it.
        if (endWithTest) prctl(PR_SET_PDEATHSIG, SIGTERM);
        if (getppid() != parent) _exit(127);  // the test died before the signal was armed
    });
    process.start(program, args);
    return process.waitForStarted(5000);
}

void StopServer(QProcess& process, int graceMs) {
    const pid_t pgid = static_cast<pid_t>(process.processId());
    if (pgid <= 0) return;
    // The server alone first: it ends what it started in its own order (mutter takes its Xwayland down and removes
    // the X lock files; ended together, Xwayland first, mutter exits at once and leaves them).
    if (process.state() != QProcess::NotRunning) {
        ::kill(pgid, SIGTERM);
        process.waitForFinished(graceMs);
    }
    // Then whatever is left of its group.
    if (GroupAlive(pgid)) {
        ::kill(-pgid, SIGTERM);
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(graceMs);
        while (GroupAlive(pgid) && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        ::kill(-pgid, SIGKILL);
    }
    if (process.state() != QProcess::NotRunning) process.waitForFinished(2000);
}

ServerGuard::ServerGuard(const QString& folder) {
    guard_.setStandardOutputFile(QProcess::nullDevice());
    guard_.setStandardErrorFile(QProcess::nullDevice());
    // A session of its own: a kill of this test's process group (ctest's time-out) leaves it to clean up.
    guard_.setChildProcessModifier([] { setsid(); });
    // bash, not sh: dash's kill takes neither "--" nor a negative process group.
    guard_.start(QStringLiteral("/bin/bash"), {QStringLiteral("-c"), QString::fromLatin1(kGuardScript),
                                               QStringLiteral("vemora-server-guard"), folder});
    ok_ = guard_.waitForStarted(5000);
}

ServerGuard::~ServerGuard() {
    if (!ok_) return;
    guard_.closeWriteChannel();
    if (!guard_.waitForFinished(10000)) {
        guard_.kill();
        guard_.waitForFinished(2000);
    }
}

void ServerGuard::Watch(const QProcess& server) {
    if (!ok_ || server.processId() <= 0) return;
    guard_.write(QByteArray::number(static_cast<qint64>(server.processId())) + '\n');
    guard_.waitForBytesWritten(2000);
}
