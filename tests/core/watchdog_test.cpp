// The shared test main's watchdog: a test that hangs prints the stack of every thread before its timeout, and ends.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <QProcess>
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

TEST(Watchdog, AHungTestPrintsEveryThreadsStackAndEnds) {
    QProcess hung;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("VEMORA_WATCHDOG_HANG"), QStringLiteral("1"));
    env.insert(QStringLiteral("VEMORA_TEST_TIMEOUT"), QStringLiteral("20"));  // fires 10 s in
    hung.setProcessEnvironment(env);
    hung.setProcessChannelMode(QProcess::MergedChannels);
    const auto start = std::chrono::steady_clock::now();
    hung.start(QStringLiteral("/proc/self/exe"), {QStringLiteral("--gtest_filter=Watchdog.HangingHelper")});
    ASSERT_TRUE(hung.waitForStarted(5000));
    const bool ended = hung.waitForFinished(40000);
    if (!ended) {
        hung.kill();
        hung.waitForFinished(5000);
    }
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    const QString out = QString::fromLocal8Bit(hung.readAll());
    ASSERT_TRUE(ended) << "the hung test was not ended by its watchdog";
    EXPECT_EQ(hung.exitStatus(), QProcess::CrashExit) << out.toStdString();  // aborted, as a failure
    EXPECT_LT(seconds, 20.0) << "ended only after its timeout";
    EXPECT_TRUE(out.contains(QStringLiteral("watchdog: threads of process"))) << out.toStdString();
    EXPECT_TRUE(out.contains(QStringLiteral("VemoraTestHangsInThisFunction"))) << out.toStdString();
    EXPECT_TRUE(out.contains(QStringLiteral("VemoraTestSecondThreadWaitsHere"))) << out.toStdString();
}

}  // namespace
