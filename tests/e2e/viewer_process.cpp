// Starting the built viewer for an end-to-end test and checking how it ended.
#include "viewer_process.h"

#include <gtest/gtest.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <algorithm>

QProcessEnvironment ViewerEnvironment(const QString& devices) {
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    // No session bus, as on a headless machine: Qt's accessibility bridge otherwise starts a D-Bus connection whose
    // thread now and then leaves its buffers behind at exit (reported as a leak in Qt).
    env.insert(QStringLiteral("DBUS_SESSION_BUS_ADDRESS"), QStringLiteral("disabled:"));
    // Whole allocation stacks under the address sanitizer, so that a leak Qt's D-Bus thread leaves at exit is
    // matched by its module (the fast unwinder stops inside Qt, where no frame of ours would show).
    env.insert(QStringLiteral("ASAN_OPTIONS"),
               env.value(QStringLiteral("ASAN_OPTIONS")) + QStringLiteral(":fast_unwind_on_malloc=0"));
    // Under the leak checker a clean exit still lists the suppressions it used; a real leak still prints.
    if (env.contains(QStringLiteral("LSAN_OPTIONS")))
        env.insert(QStringLiteral("LSAN_OPTIONS"),
                   env.value(QStringLiteral("LSAN_OPTIONS")) + QStringLiteral(":print_suppressions=0"));
    env.insert(QStringLiteral("VEMORA_VCAM_DEVICES"), devices);
    return env;
}

QProcessEnvironment X11ViewerEnvironment(const QString& devices, const QString& display, const QString& runtimeDir) {
    QProcessEnvironment env = ViewerEnvironment(devices);
    env.insert(QStringLiteral("DISPLAY"), display);
    env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("xcb"));
    env.insert(QStringLiteral("XDG_RUNTIME_DIR"), runtimeDir);
    return env;
}

std::unique_ptr<QProcess> StartViewer(const QProcessEnvironment& env) {
    auto viewer = std::make_unique<QProcess>();
    viewer->setProcessEnvironment(env);
    viewer->setStandardOutputFile(QProcess::nullDevice());
    // The test and what it starts (its watchdog's gdb) may trace the viewer, also where the kernel lets only a
    // process's ancestors trace it (Yama's ptrace_scope 1); without Yama the call fails and nothing is needed.
    const pid_t test = getpid();
    viewer->setChildProcessModifier([test] { prctl(PR_SET_PTRACER, static_cast<unsigned long>(test), 0, 0, 0); });
    viewer->start(QStringLiteral(VEMORA_BINARY), {});
    if (!viewer->waitForStarted(5000)) return nullptr;
    return viewer;
}

void KillViewer(QProcess* viewer) {
    if (viewer && viewer->state() != QProcess::NotRunning) {
        viewer->kill();
        viewer->waitForFinished(5000);
    }
}

void WaitForExitZero(QProcess& viewer, QStringList* errorLines) {
    ASSERT_TRUE(viewer.waitForFinished(10000)) << "the viewer did not exit";
    EXPECT_EQ(viewer.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(viewer.exitCode(), 0);
    *errorLines = QString::fromUtf8(viewer.readAllStandardError()).split(u'\n', Qt::SkipEmptyParts);
}

void ExpectCleanExit(QProcess& viewer, const std::vector<QString>& allowed) {
    QStringList lines;
    ASSERT_NO_FATAL_FAILURE(WaitForExitZero(viewer, &lines));
    lines.removeIf([&](const QString& l) {
        return std::any_of(allowed.begin(), allowed.end(), [&](const QString& a) { return l.contains(a); });
    });
    EXPECT_TRUE(lines.isEmpty()) << lines.join(u'\n').toStdString();
}
