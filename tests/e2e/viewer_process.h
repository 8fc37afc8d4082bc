// The built viewer run by an end-to-end test: the environment it starts in, its start, its exit and what it
// printed, and the colour comparison the tests make on screenshots of it.
#pragma once

#include <QProcess>
#include <QRgb>
#include <QString>
#include <QStringList>
#include <cstdlib>
#include <memory>
#include <vector>

#include "vcam_pattern.h"

// This process's environment made ready for the viewer with the virtual cameras of `devices`; the caller adds its
// display and runtime folder.
QProcessEnvironment ViewerEnvironment(const QString& devices);
// The same for the viewer as an X11 client of `display`, with `runtimeDir` as its runtime folder.
QProcessEnvironment X11ViewerEnvironment(const QString& devices, const QString& display, const QString& runtimeDir);

// Starts the viewer in `env`, its standard output discarded; null when it has not started within 5 s.
std::unique_ptr<QProcess> StartViewer(const QProcessEnvironment& env);

// Kills the viewer when it is still running (a test's tear-down after a failed step).
void KillViewer(QProcess* viewer);

// Waits for the viewer's exit (after a close request) and expects a normal exit with code 0; `errorLines` gets the
// lines it printed on standard error. Call under ASSERT_NO_FATAL_FAILURE.
void WaitForExitZero(QProcess& viewer, QStringList* errorLines);
// The same, and nothing printed besides lines containing one of `allowed`.
void ExpectCleanExit(QProcess& viewer, const std::vector<QString>& allowed = {});

// Whether a screenshot's pixel shows the colour `want`, within `tolerance` on each channel.
inline bool Near(QRgb c, vcam::Rgb want, int tolerance = 16) {
    return std::abs(qRed(c) - want.r) <= tolerance && std::abs(qGreen(c) - want.g) <= tolerance &&
           std::abs(qBlue(c) - want.b) <= tolerance;
}
