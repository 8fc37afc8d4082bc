// The shared test main's watchdog: a test that hangs prints the stack of every thread before its timeout, and ends.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <chrono>
#include <cstdlib>
#include <thread>

// What the hung test is blocked in, on its main thread and on a second one: the names the stacks must show.
// Bounded, so that a watchdog that never fires leaves no process behind either.
extern "C" __attribute__((noinline)) void VemoraTestHangsInThisFunction() {
    for (int i = 0; i < 600; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(100));
}
extern "C" __attribute__((noinline)) void VemoraTestSecondThreadWaitsHere() {
    VemoraTestHangsInThisFunction();
}

namespace {

// Run by the test below in a process of its own, where it is meant to hang.
TEST(Watchdog, HangingHelper) {
    if (!std::getenv("VEMORA_WATCHDOG_HANG")) GTEST_SKIP() << "only run, hanging, by the watchdog's test";
    std::thread second(VemoraTestSecondThreadWaitsHere);
    VemoraTestHangsInThisFunction();
    second.join();
}

// The hung helper run with the test timeout `timeoutSeconds` and `path` ahead of the PATH (empty: none); its output
// and the seconds it took. False where it was not ended within 40 s.
struct HungRun {
    bool ended = false;
    QProcess::ExitStatus status = QProcess::NormalExit;
    double seconds = 0;
    QString out;
};
HungRun RunHung(const QString& path) {
    QProcess hung;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("VEMORA_WATCHDOG_HANG"), QStringLiteral("1"));
    env.insert(QStringLiteral("VEMORA_TEST_TIMEOUT"), QStringLiteral("20"));  // fires 10 s in
    if (!path.isEmpty()) env.insert(QStringLiteral("PATH"), path + u':' + env.value(QStringLiteral("PATH")));
    hung.setProcessEnvironment(env);
    hung.setProcessChannelMode(QProcess::MergedChannels);
    const auto start = std::chrono::steady_clock::now();
    hung.start(QStringLiteral("/proc/self/exe"), {QStringLiteral("--gtest_filter=Watchdog.HangingHelper")});
    HungRun run;
    if (!hung.waitForStarted(5000)) return run;
    run.ended = hung.waitForFinished(40000);
    if (!run.ended) {
        // Continued first: a process stopped by a tracer takes no SIGKILL until it runs.
        ::kill(static_cast<pid_t>(hung.processId()), SIGCONT);
        hung.kill();
        hung.waitForFinished(5000);
    }
    run.status = hung.exitStatus();
    run.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    run.out = QString::fromLocal8Bit(hung.readAll());
    return run;
}

TEST(Watchdog, AHungTestPrintsEveryThreadsStackAndEnds) {
    const HungRun run = RunHung({});
    const std::string out = run.out.toStdString();
    ASSERT_TRUE(run.ended) << "the hung test was not ended by its watchdog";
    EXPECT_EQ(run.status, QProcess::CrashExit) << out;  // aborted, as a failure
    EXPECT_LT(run.seconds, 20.0) << "ended only after its timeout";
    EXPECT_TRUE(run.out.contains(QStringLiteral("watchdog: threads of process"))) << out;
    EXPECT_TRUE(run.out.contains(QStringLiteral("VemoraTestHangsInThisFunction"))) << out;
    EXPECT_TRUE(run.out.contains(QStringLiteral("VemoraTestSecondThreadWaitsHere"))) << out;
}

// gdb stops every thread of the process it attaches to, the watchdog's own included: a gdb that stops the hung
// test and never ends must not take the watchdog's bound with it.
TEST(Watchdog, AGdbThatNeverEndsStillLeavesTheTestEndedBeforeItsTimeout) {
    QTemporaryDir bin;
    ASSERT_TRUE(bin.isValid());
    QFile gdb(bin.filePath(QStringLiteral("gdb")));
    ASSERT_TRUE(gdb.open(QIODevice::WriteOnly));
    gdb.write(
        "#!/bin/sh\n"
        "# Stops the process named by -p, as an attached gdb does, and hangs.\n"
        "prev=\n"
        "for a; do [ \"$prev\" = -p ] && kill -STOP \"$a\"; prev=$a; done\n"
        "exec sleep 600\n");
    gdb.close();
    ASSERT_TRUE(gdb.setPermissions(QFile::ReadOwner | QFile::ExeOwner));
    const HungRun run = RunHung(bin.path());
    const std::string out = run.out.toStdString();
    ASSERT_TRUE(run.ended) << "the hung test stayed stopped: " << out;
    EXPECT_EQ(run.status, QProcess::CrashExit) << out;
    EXPECT_LT(run.seconds, 20.0) << "ended only after its timeout";
    EXPECT_TRUE(run.out.contains(QStringLiteral("watchdog: gdb took too long, stopped"))) << out;
    EXPECT_TRUE(run.out.contains(QStringLiteral("watchdog: aborting the hung test"))) << out;
}

}  // namespace
