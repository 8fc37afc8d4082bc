// A Wayland end-to-end test killed in the middle of its run leaves nothing behind: its compositor, X servers and
// session bus end, and its private folder and the X servers' lock files are removed.
#include <signal.h>
#include <sys/types.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QTemporaryDir>
#include <chrono>
#include <map>
#include <string>
#include <vector>

#include "server_process.h"
#include "x_session.h"

namespace {

using namespace std::chrono_literals;

struct ProcessInfo {
    pid_t parent = 0;
    std::string name;  // the kernel's short name (comm)
    char state = 0;
};

// Every process of the machine by its id, read from /proc.
std::map<pid_t, ProcessInfo> Processes() {
    std::map<pid_t, ProcessInfo> out;
    for (const QString& entry : QDir(QStringLiteral("/proc")).entryList(QDir::Dirs)) {
        bool number = false;
        const pid_t pid = entry.toInt(&number);
        if (!number) continue;
        QFile stat(QStringLiteral("/proc/%1/stat").arg(pid));
        if (!stat.open(QIODevice::ReadOnly)) continue;
        const QByteArray text = stat.readAll();
        // "pid (comm) state ppid ...": the name may hold spaces and parentheses, the last ')' ends it.
        const qsizetype open = text.indexOf('('), close = text.lastIndexOf(')');
        if (open < 0 || close < open) continue;
        const QList<QByteArray> rest = text.mid(close + 2).split(' ');
        if (rest.size() < 2) continue;
        ProcessInfo info;
        info.name = text.mid(open + 1, close - open - 1).toStdString();
        info.state = rest[0].isEmpty() ? 0 : rest[0][0];
        info.parent = rest[1].toInt();
        out[pid] = info;
    }
    return out;
}

// `root` and all processes below it, with their names.
std::map<pid_t, std::string> Tree(pid_t root) {
    const std::map<pid_t, ProcessInfo> all = Processes();
    std::map<pid_t, std::string> out;
    std::vector<pid_t> todo{root};
    while (!todo.empty()) {
        const pid_t pid = todo.back();
        todo.pop_back();
        const auto it = all.find(pid);
        if (it == all.end()) continue;
        out[pid] = it->second.name;
        for (const auto& [child, info] : all)
            if (info.parent == pid) todo.push_back(child);
    }
    return out;
}

// Ended: gone, or a zombie that only waits for a parent to reap it (a container's first process may never do).
bool Ended(pid_t pid) {
    const std::map<pid_t, ProcessInfo> all = Processes();
    const auto it = all.find(pid);
    return it == all.end() || it->second.state == 'Z' || it->second.state == 'X';
}

// Whether the X lock file `path` is there and names a server among `pids` (/tmp/.X<n>-lock holds its server's
// process id).
bool LockHeldBy(const QString& path, const std::map<pid_t, std::string>& pids) {
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly)) return false;
    return pids.count(static_cast<pid_t>(f.readAll().trimmed().toInt())) > 0;
}

// The lock files of X servers among `pids`.
std::vector<QString> XLocks(const std::map<pid_t, std::string>& pids) {
    std::vector<QString> out;
    for (const QString& name :
         QDir(QStringLiteral("/tmp")).entryList({QStringLiteral(".X*-lock")}, QDir::Files | QDir::Hidden)) {
        const QString path = QStringLiteral("/tmp/") + name;
        if (LockHeldBy(path, pids)) out.push_back(path);
    }
    return out;
}

struct KilledRun {
    const char* name;
    const char* binary;
    const char* filter;
    std::vector<std::string> servers;  // names that must show up before the kill (comm: 15 characters at most)
    friend void PrintTo(const KilledRun& r, std::ostream* os) { *os << r.name; }
};

class KilledTest : public ::testing::TestWithParam<KilledRun> {};

TEST_P(KilledTest, LeavesNoServerNoFolderAndNoLockBehind) {
    const KilledRun& run = GetParam();
    if (!QFile::exists(QString::fromLatin1(run.binary))) GTEST_SKIP() << run.binary << " is not built";
    QTemporaryDir temp;     // the killed test's temporary folder, to look into afterwards
    QTemporaryDir runtime;  // its own runtime folder, which its Qt would otherwise make in the temporary one
    ASSERT_TRUE(temp.isValid() && runtime.isValid());
    QFile::setPermissions(runtime.path(), QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    QProcess test;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("TMPDIR"), temp.path());
    env.insert(QStringLiteral("XDG_RUNTIME_DIR"), runtime.path());
    test.setProcessEnvironment(env);
    test.setStandardOutputFile(QProcess::nullDevice());
    test.setStandardErrorFile(QProcess::nullDevice());
    test.start(QString::fromLatin1(run.binary), {QStringLiteral("--gtest_filter=") + QLatin1String(run.filter)});
    ASSERT_TRUE(test.waitForStarted(5000));
    const pid_t pid = static_cast<pid_t>(test.processId());

    // Mid-run: its servers are up and the viewer runs on them.
    std::map<pid_t, std::string> tree;
    std::string missing;
    const bool up = PollUntil(
        [&] {
            tree = Tree(pid);
            for (const std::string& name : run.servers) {
                bool found = false;
                for (const auto& [p, n] : tree) found = found || n == name;
                if (!found) {
                    missing = name;
                    return false;
                }
            }
            return true;
        },
        40s);
    if (!up) {
        test.kill();
        test.waitForFinished(5000);
        // A machine without the compositor: the test skipped (and ended) before starting one.
        if (test.exitStatus() == QProcess::NormalExit && test.exitCode() == 0) GTEST_SKIP() << "nothing to kill";
        FAIL() << missing << " did not come up";
    }
    const std::vector<QString> locks = XLocks(tree);
    ASSERT_FALSE(QDir(temp.path()).isEmpty()) << "no private folder was made";

    ASSERT_EQ(::kill(pid, SIGKILL), 0);
    ASSERT_TRUE(test.waitForFinished(5000));

    // Everything it started ends, and what they left is removed.
    std::vector<std::string> alive;
    EXPECT_TRUE(PollUntil(
        [&] {
            alive.clear();
            for (const auto& [p, name] : tree)
                if (p != pid && !Ended(p)) alive.push_back(name + " (" + std::to_string(p) + ")");
            return alive.empty();
        },
        20s))
        << "still running after the test was killed: " << ::testing::PrintToString(alive);
    QStringList left;
    EXPECT_TRUE(PollUntil(
        [&] {
            left = QDir(temp.path()).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot);
            return left.isEmpty();
        },
        10s))
        << "left in the temporary folder: " << left.join(u' ').toStdString();
    // A display number is taken again at once by the next X server that starts (another test's, on a shared
    // machine): a lock at the same path is left behind only while it still names one of the killed servers.
    for (const QString& lock : locks) EXPECT_FALSE(LockHeldBy(lock, tree)) << lock.toStdString() << " left behind";
}

INSTANTIATE_TEST_SUITE_P(
    Runs, KilledTest,
    ::testing::Values(
        KilledRun{"Weston", E2E_WAYLAND_TEST_BINARY, "Scale/WaylandViewer.*/x1", {"weston", "Xvfb", "vemora"}},
        KilledRun{"MutterWithXwayland",
                  E2E_DESKTOP_TEST_BINARY,
                  "Desktops/DesktopViewer.TheSettingsDialogKeepsItsWindowOpenAndTheKeyboard/mutter_XWayland",
                  {"mutter", "Xwayland", "dbus-daemon", "Xvfb", "vemora"}}),
    [](const auto& run) { return std::string(run.param.name); });

// The guard that ends a killed test's servers signals only what is still theirs: a process id is taken again by
// another process once its own has gone. A reused id cannot be forced, so the guard is told of a live process
// under a start time that is not its own, as a reused id would look, and must leave it alone.
struct GuardCase {
    const char* name;
    bool leaderEnds;      // the server's leader ends by itself, leaving a process of its group behind
    bool wrongStartTime;  // the guard is told a start time that is not the leader's
    bool ended;           // whether the guard must end what runs
    friend void PrintTo(const GuardCase& c, std::ostream* os) { *os << c.name; }
};

class GuardTest : public ::testing::TestWithParam<GuardCase> {};

TEST_P(GuardTest, EndsOnlyTheServersOwnProcesses) {
    const GuardCase& c = GetParam();
    QTemporaryDir folder;
    ASSERT_TRUE(folder.isValid());
    QProcess server;
    server.setStandardErrorFile(QProcess::nullDevice());
    // A server that runs a process of its own group (as mutter runs Xwayland): its id on the first line.
    const QString script =
        c.leaderEnds ? QStringLiteral("sleep 60 & echo $!") : QStringLiteral("echo $$; exec sleep 60");
    ASSERT_TRUE(StartServer(server, QStringLiteral("/bin/sh"), {QStringLiteral("-c"), script}));
    ASSERT_TRUE(server.waitForReadyRead(5000));
    const pid_t running = static_cast<pid_t>(server.readLine().trimmed().toInt());
    const pid_t group = static_cast<pid_t>(server.processId());
    const unsigned long long start = ProcessStartTime(group);
    ASSERT_GT(running, 0);
    ASSERT_GT(start, 0u);
    {
        ServerGuard guard(folder.path());
        ASSERT_TRUE(guard.ok());
        guard.Watch(group, c.wrongStartTime ? start + 1 : start);
        // This test's own process told under a wrong start time: a guard that took it for a server would end the test.
        guard.Watch(getpid(), ProcessStartTime(getpid()) + 1);
        if (c.leaderEnds) {
            ASSERT_TRUE(server.waitForFinished(5000));  // reaped: its group alone holds the number
        }
    }  // the guard ends its servers now, as when the test is killed
    if (c.ended) {
        EXPECT_TRUE(PollUntil([&] { return Ended(running); }, 5s)) << "the server's process was left running";
    } else {
        EXPECT_FALSE(Ended(running)) << "a process not (or no longer) the server's was ended";
    }
    EXPECT_FALSE(QFileInfo::exists(folder.path())) << "the guard left the test's folder";
    // Only a process still running is still ours: one the guard ended may have been reaped, its id another's now.
    if (!Ended(running)) ::kill(running, SIGKILL);
    server.kill();
    server.waitForFinished(5000);
}

INSTANTIATE_TEST_SUITE_P(Guard, GuardTest,
                         ::testing::Values(GuardCase{"TheServer", false, false, true},
                                           GuardCase{"WhatIsLeftOfAServerThatEnded", true, false, true},
                                           GuardCase{"AnotherProcessUnderTheServersId", false, true, false}),
                         [](const auto& c) { return std::string(c.param.name); });

}  // namespace
