// Servers of an end-to-end test: own process groups, an end with the test, and the guard that cleans up after a kill.
#include "server_process.h"

#include <grp.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QFile>
#include <chrono>
#include <thread>

namespace {

// Whether any process of group `pgid` is still there (a zombie not yet reaped counts).
bool GroupAlive(pid_t pgid) {
    return pgid > 0 && ::kill(-pgid, 0) == 0;
}

// The guard's script. It reads the servers from its standard input, one a line ("group start session": the group's
// id, which is its leader's process id, the leader's start time and its session, as /proc/PID/stat gives them),
// until the input closes (this process ended, however). Then it ends each server as StopServer does, and removes the
// folder. A process id is taken again by another process once its own has gone (a server the test ended long ago):
// the guard signals only processes that are still the server's, checked by their start time before each signal.
constexpr char kGuardScript[] = R"guard(folder=$1
servers=
while read -r group start session; do
  case "$group$start$session" in
    *[!0-9]*|'') ;;
    *) [ -n "$session" ] && servers="$group:$start:$session $servers" ;;
  esac
done
# Sets pgrp, sid and started from /proc/$1/stat; fails for a process that is gone. The fields after the name,
# which may hold spaces and parentheses, start at the third: state ppid pgrp session ..., start time the 22nd.
stat_of() {
  local line
  read -r line 2>/dev/null <"/proc/$1/stat" || return 1
  line=${line##*) }
  set -f
  set -- $line
  set +f
  state=$1 pgrp=$3 sid=$4 started=${20}
}
# Whether process $1 is still the leader started at $2 (ended or not).
is_leader() {
  stat_of "$1" && [ "$started" = "$2" ]
}
# Whether that leader still runs: a zombie waits only for a parent to reap it.
leader_runs() {
  is_leader "$1" "$2" && [ "$state" != Z ] && [ "$state" != X ]
}
# The server's processes: those of group $1, in session $3, started at $2 or later (not those of a group another
# process made under the same number after the server's had gone).
members() {
  local d
  for d in /proc/[0-9]*; do
    stat_of "${d#/proc/}" && [ "$pgrp" = "$1" ] && [ "$sid" = "$3" ] && [ "$started" -ge "$2" ] &&
      [ "$state" != Z ] && [ "$state" != X ] && printf '%s\n' "${d#/proc/}"
  done
}
# The latest first (a compositor before its bus), each server alone before the rest of its group; each wait five
# seconds at most.
for server in $servers; do
  IFS=: read -r group start session <<<"$server"
  # A process of another start time holds the leader's number: the server and its group are long gone.
  if [ -e "/proc/$group" ] && ! is_leader "$group" "$start"; then continue; fi
  if leader_runs "$group" "$start" && kill -TERM "$group" 2>/dev/null; then
    i=0
    while [ "$i" -lt 50 ] && leader_runs "$group" "$start"; do sleep 0.1; i=$((i + 1)); done
  fi
  for signal in TERM KILL; do
    left=$(members "$group" "$start" "$session")
    [ -n "$left" ] || break
    kill "-$signal" $left 2>/dev/null
    i=0
    while [ "$signal" = TERM ] && [ "$i" -lt 50 ] && [ -n "$(members "$group" "$start" "$session")" ];
do
      sleep 0.1
      i=$((i + 1))
    done
  done
done
rm -rf -- "$folder"
)guard";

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
        // The test's watchdog (its gdb) may trace the server where only ancestors may (as for the viewer).
        prctl(PR_SET_PTRACER, static_cast<unsigned long>(parent), 0, 0, 0);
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
        // Only to a group still there: once it has gone, its number may be another's.
        if (GroupAlive(pgid)) ::kill(-pgid, SIGKILL);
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

unsigned long long ProcessStartTime(pid_t pid) {
    QFile f(QStringLiteral("/proc/%1/stat").arg(pid));
    if (!f.open(QIODevice::ReadOnly)) return 0;
    const QByteArray text = f.readAll();
    // "pid (comm) state ...": the name may hold spaces and parentheses, the last ')' ends it; the start time is the
    // 22nd field, the 20th after the name.
    const qsizetype close = text.lastIndexOf(')');
    if (close < 0) return 0;
    const QList<QByteArray> fields = text.mid(close + 2).split(' ');
    return fields.size() > 19 ? fields[19].toULongLong() : 0;
}

void ServerGuard::Watch(const QProcess& server) {
    const pid_t pid = static_cast<pid_t>(server.processId());
    // Read while the server is this process's unreaped child: its id cannot be another's yet.
    if (pid > 0) Watch(pid, ProcessStartTime(pid));
}

void ServerGuard::Watch(pid_t group, unsigned long long startTime) {
    // Session 0 is a real answer: a tree started by init without a session of its own (as CI's is), or one whose
    // session leader lies outside this process's PID namespace.
    const pid_t session = getsid(group);
    if (!ok_ || group <= 0 || startTime == 0 || session < 0) return;
    guard_.write(QByteArray::number(static_cast<qint64>(group)) + ' ' + QByteArray::number(startTime) + ' ' +
                 QByteArray::number(static_cast<qint64>(session)) + '\n');
    guard_.waitForBytesWritten(2000);
}
