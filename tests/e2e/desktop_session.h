// A private session of one of the desktops' compositors (mutter, KWin or sway) for one test: the compositor nested
// in a private Xvfb (its X11 backend), for real pointer and keyboard input (xdotool) and screenshots of its output,
// with a private runtime folder and session bus, and, where asked, its Xwayland for X11 clients.
#pragma once

#include <QImage>
#include <QPoint>
#include <QProcess>
#include <QProcessEnvironment>
#include <QSize>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>
#include <memory>
#include <optional>

#include "server_process.h"
#include "x_session.h"

enum class Desktop { Mutter, KWin, Sway };

class DesktopSession {
public:
    // What keeps this machine from running `desktop` (its compositor or Qt's Wayland plugin is not installed),
    // empty when it can.
    static QString Unavailable(Desktop desktop, bool xwayland);
    static const char* Name(Desktop desktop);

    // Starts Xvfb, a session bus where the compositor wants one, and the compositor; with `xwayland`, also its
    // Xwayland. ok() says whether all came up in time.
    DesktopSession(Desktop desktop, bool xwayland);
    ~DesktopSession();
    DesktopSession(const DesktopSession&) = delete;
    DesktopSession& operator=(const DesktopSession&) = delete;

    bool ok() const { return ok_; }
    QString failure() const { return failure_; }
    Desktop desktop() const { return desktop_; }
    bool xwayland() const { return xwayland_; }

    // The environment for the viewer as this compositor's client: native Wayland, or X11 through its Xwayland.
    QProcessEnvironment ClientEnvironment(const QProcessEnvironment& base) const;

    // The compositor's output (its window on the Xvfb), in its pixels.
    QImage Screenshot() const;
    // Real input at output coordinates.
    void Click(QPoint at) const;
    void Key(const char* key) const;
    // Moves the pointer off the output, where the compositor neither draws it nor sends it to a window.
    void ParkPointer() const;
    // xdotool on the Xwayland display: what an X11 pager or task bar sends to the window manager.
    bool XwaylandXdotool(const QStringList& args, QString* output = nullptr) const;
    // The compositor's own command channel: a sway command (swaymsg), or a KWin script run through KWin's D-Bus
    // scripting interface. False when it could not be run.
    bool Command(const QString& command) const;
    // What the last failed command or xdotool call printed.
    QString lastError() const { return lastError_; }

private:
    bool StartBus();
    bool StartCompositor();
    bool WaitForReady();
    QProcessEnvironment CompositorEnvironment() const;
    bool Run(const QString& program, const QStringList& args, const QProcessEnvironment& env,
             QString* output = nullptr) const;

    Desktop desktop_;
    bool xwayland_;
    QTemporaryDir folder_;
    ServerGuard guard_{folder_.path()};  // ends the servers and removes the folder should this process be killed
    XSession x_;                         // destroyed before the guard: it ends its Xvfb itself on a normal end
    QString runtime_;                    // the compositor's XDG_RUNTIME_DIR
    QString clientRuntime_;              // the viewer's
    QProcess bus_;
    QProcess compositor_;
    QString waylandSocket_;  // absolute path
    QString xDisplay_, xAuthority_;
    mutable unsigned long output_ = 0;
    mutable int scripts_ = 0;
    mutable QString lastError_;
    bool ok_ = false;
    QString failure_;
};
