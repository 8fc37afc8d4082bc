// A private weston compositor for one test: weston's X11 backend inside a private Xvfb, so that the test
// gets real pointer and keyboard input (xdotool) and screenshots of the compositor's output.
#pragma once

#include <QImage>
#include <QPoint>
#include <QProcess>
#include <QRect>
#include <QString>
#include <QTemporaryDir>
#include <memory>
#include <optional>

#include "server_process.h"
#include "x_session.h"

class WestonSession {
public:
    // The output's size in logical pixels; `scale` is its scale factor (physical = logical × scale).
    static constexpr QSize kOutput{640, 480};
    static constexpr QRgb kBackground = 0xff204060;

    // What keeps this machine from running weston at all (its binary or Qt's Wayland plugin missing),
    // empty when it can.
    static QString Unavailable();

    explicit WestonSession(int scale);  // starts Xvfb and weston; ok() says whether both came up in time
    ~WestonSession();
    WestonSession(const WestonSession&) = delete;
    WestonSession& operator=(const WestonSession&) = delete;

    bool ok() const { return ok_; }
    QString failure() const { return failure_; }  // why it did not come up
    int scale() const { return scale_; }
    QString runtimeDir() const { return runtime_.path(); }  // XDG_RUNTIME_DIR, mode 0700
    QString socketName() const { return QStringLiteral("wayland-vemora"); }

    // The compositor's output in physical pixels.
    QImage Screenshot() const;
    // The frame (title bar and borders) of the one client window on the output, in physical pixels: the
    // bounding box of what is not background. The pointer is moved to the output's corner first, so that
    // its sprite is not taken for a window.
    std::optional<QRect> Frame() const;

    // Real input at physical output coordinates.
    void Click(QPoint at) const { x_.Click(at); }
    void DoubleClick(QPoint at) const { x_.DoubleClick(at); }
    void Key(const char* key) const;
    bool Xdotool(const QStringList& args) const { return x_.Xdotool(args); }
    void ParkPointer() const;

private:
    XSession x_;
    QTemporaryDir runtime_;
    ServerGuard guard_{runtime_.path()};  // ends weston and removes the folder should this process be killed
    QProcess weston_;
    mutable unsigned long output_ = 0;  // weston's X window, found by the first screenshot
    int scale_;
    bool ok_ = false;
    QString failure_;
};
