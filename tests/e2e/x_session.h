// A private Xvfb server for one test, with screenshots, the viewable top-level windows, real input through
// xdotool, and the window manager's close request.
#pragma once

#include <QImage>
#include <QPoint>
#include <QProcess>
#include <QRect>
#include <QSize>
#include <QString>
#include <chrono>
#include <functional>
#include <string>
#include <vector>

struct TopLevel {
    unsigned long id = 0;
    std::string title;   // _NET_WM_NAME, or WM_NAME where there is none
    QRect geometry;      // in root coordinates
    long pid = 0;        // _NET_WM_PID: the process that made it, 0 where it does not say
    bool popup = false;  // override-redirect: a menu, tooltip or drag window, never a top-level of its own
};

class XSession {
public:
    // Starts Xvfb with a screen of `screen` pixels; ok() says whether it came up in time.
    explicit XSession(QSize screen = QSize(1024, 768));
    ~XSession();
    XSession(const XSession&) = delete;
    XSession& operator=(const XSession&) = delete;

    bool ok() const { return display_ != nullptr; }
    QString displayName() const { return name_; }

    // The whole screen, or one window's own contents (also where the server keeps them off screen).
    QImage Screenshot(unsigned long window = 0) const;
    std::vector<TopLevel> ViewableTopLevels() const;
    // Sends WM_DELETE_WINDOW, as a window manager's close button does.
    void RequestClose(unsigned long window) const;

    // Real input through the XTEST extension (xdotool).
    bool Xdotool(const QStringList& args) const;
    void Click(QPoint at) const;
    void DoubleClick(QPoint at) const;
    void PressKey(unsigned long window, const char* key) const;

private:
    QProcess server_;
    QString name_;
    struct _XDisplay* display_ = nullptr;
};

// Polls `done` every 50 ms until it holds or `limit` passes.
bool PollUntil(const std::function<bool()>& done, std::chrono::milliseconds limit);
