// The servers an end-to-end test starts (X servers, compositors, a session bus): each in a process group of its
// own that ends with the test however the test ends, and a guard that removes the test's private folder and ends
// what is left even when the test process is killed.
#pragma once

#include <sys/types.h>

#include <QProcess>
#include <QString>
#include <QStringList>

// Starts `program` in `process` as a server of this test: in a process group of its own (so that the group takes
// what the server starts itself, Xwayland or a helper), as the user `uid` where that is not -1, and, with
// `endWithTest`, told to end (SIGTERM) the moment this process dies. A server that others need until they have
// ended (a session bus) is left to a ServerGuard instead, which ends the servers in turn. False when it has not
// started within 5 s.
bool StartServer(QProcess& process, const QString& program, const QStringList& args, uid_t uid = static_cast<uid_t>(-1),
                 bool endWithTest = true);

// Ends a server started so and everything in its process group: SIGTERM to the server, then to what is left of
// its group, then SIGKILL for what is left after `graceMs`. Returns once the server itself has been reaped.
void StopServer(QProcess& process, int graceMs = 5000);

// The start time of process `pid` (clock ticks after boot, /proc/PID/stat's 22nd field): with the id, which
// process it is, as ids are taken again; 0 where there is no such process.
unsigned long long ProcessStartTime(pid_t pid);

// Watches this test process from outside: a small process in a session of its own that, once this process is
// gone (its end of a pipe closes: a normal end, a crash, a kill or ctest's time-out alike), ends the servers it
// was told of as StopServer does, the latest first, and removes `folder`. The destructor does the same at once,
// for a normal end. A server is known by its leader's id and start time: a server that has ended (StopServer, or
// by itself) and whose id another process took since is left alone, and so is a group made under that id later.
class ServerGuard {
public:
    explicit ServerGuard(const QString& folder);
    ~ServerGuard();
    ServerGuard(const ServerGuard&) = delete;
    ServerGuard& operator=(const ServerGuard&) = delete;

    bool ok() const { return ok_; }
    // Adds a server's process group to those ended with this process.
    void Watch(const QProcess& server);
    // The same for the group led by the process `group` started at `startTime` (ProcessStartTime).
    void Watch(pid_t group, unsigned long long startTime);

private:
    QProcess guard_;
    bool ok_ = false;
};
