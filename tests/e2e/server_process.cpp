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
// process ended, however). Then it asks what is left of each group to end, kills it after five seconds, and
// removes the folder.
constexpr char kGuardScript[] = R"(folder=$1
groups=
while read -r line; do
  case $line in
    *[!0-9]*|'') ;;
    *) groups="$groups $line" ;;
  esac
done
for g in $groups; do kill -TERM -- "-$g" 2>/dev/null; done
i=0
while [ "$i" -lt 50 ]; do
  alive=
  for g in $groups; do kill -0 -- "-$g" 2>/dev/null && alive=1; done
  [ -z "$alive" ] && break
  sleep 0.1
  i=$((i + 1))
done
for g in $groups; do kill -KILL -- "-$g" 2>/dev/null; done
rm -rf -- "$folder"
)";

}  // namespace

bool StartServer(QProcess& process, const QString& program, const QStringList& args, uid_t uid) {
    const pid_t parent = getpid();
    // Runs in the forked child before exec: only async-signal-safe calls.
    process.setChildProcessModifier([parent, uid] {
        setpgid(0, 0);
        prctl(PR_SET_PDEATHSIG, SIGTERM);
        if (getppid() != parent) _exit(127);  // the test died before the signal was armed
        if (uid != static_cast<uid_t>(-1)) {
            if (setgroups(0, nullptr) != 0 || setgid(uid) != 0 || setuid(uid) != 0) _exit(126);
            // A change of user clears the parent-death signal: armed again.
            prctl(PR_SET_PDEATHSIG, SIGTERM);
            if (getppid() != parent) _exit(127);
        }
    });
    process.start(program, args);
    return process.waitForStarted(5000);
}

void StopServer(QProcess& process, int graceMs) {
    const pid_t pgid = static_cast<pid_t>(process.processId());
    if (pgid > 0) ::kill(-pgid, SIGTERM);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(graceMs);
    // The server first (QProcess reaps it), then the rest of its group.
    if (process.state() != QProcess::NotRunning) process.waitForFinished(graceMs);
    while (GroupAlive(pgid) && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    if (pgid > 0) ::kill(-pgid, SIGKILL);
    if (process.state() != QProcess::NotRunning) process.waitForFinished(2000);
}

ServerGuard::ServerGuard(const QString& folder) {
    guard_.setStandardOutputFile(QProcess::nullDevice());
    guard_.setStandardErrorFile(QProcess::nullDevice());
    // A session of its own: a kill of this test's process group (ctest's time-out) leaves it to clean up.
    guard_.setChildProcessModifier([] { setsid(); });
    guard_.start(QStringLiteral("/bin/sh"), {QStringLiteral("-c"), QString::fromLatin1(kGuardScript),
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
