// Runs Qt's events until a condition holds: how the widget tests wait on windows, bounded, without sleeping.
#pragma once

#include <QApplication>
#include <QElapsedTimer>
#include <functional>

// Whether `done` came true within `limitMs`, handling events between the looks.
inline bool ProcessUntil(const std::function<bool()>& done, int limitMs) {
    QElapsedTimer t;
    t.start();
    while (!done()) {
        if (t.elapsed() > limitMs) return false;
        QApplication::processEvents(QEventLoop::AllEvents, 20);
    }
    return true;
}
