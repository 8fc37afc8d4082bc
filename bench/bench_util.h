// Timing helpers the benchmark sections share.
#pragma once

#include <QByteArray>
#include <QCoreApplication>
#include <QProcess>
#include <QProcessEnvironment>
#include <QStringList>
#include <chrono>
#include <functional>

#include "bench/bench.h"

namespace bench {

// Mean seconds per call of `fn`, run for about `budget` seconds (and at least five times) after a warm-up.
inline double PerCall(const std::function<void()>& fn, double budget) {
    for (int i = 0; i < 3; ++i) fn();
    int n = 0;
    const auto start = std::chrono::steady_clock::now();
    double elapsed = 0;
    do {
        fn();
        ++n;
        elapsed = Seconds(std::chrono::steady_clock::now() - start);
    } while (elapsed < budget || n < 5);
    return elapsed / n;
}

// Runs the helper section `section` of this program in a child process with `env` (another display, another
// scale factor: what Qt reads once at start) and returns what it printed; its errors go to ours. Five minutes at most.
inline QByteArray RunSectionInChild(const QProcessEnvironment& env, const char* section) {
    QProcess child;
    child.setProcessEnvironment(env);
    child.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    child.start(QCoreApplication::applicationFilePath(), {QString::fromLatin1(section)});
    if (!child.waitForFinished(5 * 60 * 1000)) {
        child.kill();
        child.waitForFinished(5000);
    }
    return child.readAllStandardOutput();
}

}  // namespace bench
