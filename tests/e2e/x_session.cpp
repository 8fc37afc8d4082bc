// The private Xvfb session of an end-to-end test.
#include "x_session.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <thread>

// Runs a private Xvfb and reaches it in two ways: Xlib requests on one connection for screenshots,
// the window list and the close request, and short-lived xdotool processes for input. The
// constructor has to learn the display number from the server's output before it can connect.
// display_ stays null when either step fails, and the Xlib methods then do nothing or return empty
// results. Waiting goes through PollUntil, which tries the condition before it looks at the clock,
// so a condition that already holds succeeds even with a limit of zero; a slow condition can
// overrun the limit.
bool PollUntil(const std::function<bool()>& done, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return true;
}

XSession::XSession(QSize screen) {
    // The server picks a free display number itself and writes it to its standard output (-displayfd): its
    // lock file is taken atomically, so tests starting servers at once never share one. Checking for a free
    // lock file before starting the server would race with another test doing the same.
    server_.setStandardErrorFile(QProcess::nullDevice());
    server_.start(QStringLiteral(XVFB_EXECUTABLE),
                  {QStringLiteral("-displayfd"), QStringLiteral("1"), QStringLiteral("-screen"), QStringLiteral("0"),
                   QStringLiteral("%1x%2x24").arg(screen.width()).arg(screen.height()), QStringLiteral("-nolisten"),
                   QStringLiteral("tcp"), QStringLiteral("-noreset")});
    // Each early return from here on leaves display_ null, which is what ok() reports as failure.
    if (!server_.waitForStarted(5000)) return;
    QByteArray number;
    // The number may arrive in pieces, so output is gathered until the newline; without that check
    // a half-read "12" could pass as display 1. A server that has exited ends the wait early.
    PollUntil(
        [&] {
            server_.waitForReadyRead(50);
            number += server_.readAllStandardOutput();
            return number.contains('\n') || server_.state() == QProcess::NotRunning;
        },
        std::chrono::seconds(10));
    bool isNumber = false;
    const int n = number.trimmed().toInt(&isNumber);
    if (!number.contains('\n') || !isNumber) return;
    name_ = QStringLiteral(":%1").arg(n);
    const QByteArray name = name_.toLocal8Bit();
    PollUntil(
        [&] {
            display_ = XOpenDisplay(name.constData());
            return display_ != nullptr;
        },
        std::chrono::seconds(10));
    // The viewer's windows come and go while the test looks at them: a window destroyed or unmapped
    // between two requests (BadWindow, BadMatch) makes that request fail, never ends the test process.
    if (display_) XSetErrorHandler([](Display*, XErrorEvent*) { return 0; });
}

XSession::~XSession() {
    // The connection is closed while the server still runs: closing it talks to the server, and
    // Xlib ends the process when a connection turns out to be broken.
    if (display_) XCloseDisplay(display_);
    if (server_.state() != QProcess::NotRunning) {
        server_.terminate();
        if (!server_.waitForFinished(5000)) server_.kill();
        server_.waitForFinished(2000);
    }
}

// A null image means there is no connection, the window is not viewable or went away, or the
// pixels are not 32 bits wide.
QImage XSession::Screenshot(unsigned long window) const {
    if (!display_) return {};
    const Window target = window ? window : DefaultRootWindow(display_);
    XWindowAttributes a;
    if (!XGetWindowAttributes(display_, target, &a) || a.map_state != IsViewable) return {};
    XImage* image = XGetImage(display_, target, 0, 0, a.width, a.height, AllPlanes, ZPixmap);
    if (!image) return {};
    QImage out;
    // This QImage constructor only wraps the XImage's memory, so copy() has to take the pixels
    // before XDestroyImage frees them.
    if (image->bits_per_pixel == 32)
        out = QImage(reinterpret_cast<const uchar*>(image->data), a.width, a.height, image->bytes_per_line,
                     QImage::Format_RGB32)
                  .copy();
    XDestroyImage(image);
    return out;
}

// Looks at the root's direct children only. XQueryTree lists them from bottom to top, so the
// topmost window comes last in the result.
std::vector<TopLevel> XSession::ViewableTopLevels() const {
    std::vector<TopLevel> out;
    if (!display_) return out;
    XSync(display_, False);
    Window root = DefaultRootWindow(display_), parent = 0, *children = nullptr;
    unsigned int count = 0;
    if (!XQueryTree(display_, root, &root, &parent, &children, &count)) return out;
    for (unsigned int i = 0; i < count; ++i) {
        XWindowAttributes a;
        if (!XGetWindowAttributes(display_, children[i], &a) || a.map_state != IsViewable) continue;
        TopLevel t;
        t.id = children[i];
        // The UTF-8 title Qt sets next to the legacy one.
        Atom type = None;
        int format = 0;
        unsigned long items = 0, after = 0;
        unsigned char* utf8 = nullptr;
        // The length counts 32-bit units, so up to 4096 × 4 = 16384 bytes of title are read.
        if (XGetWindowProperty(display_, children[i], XInternAtom(display_, "_NET_WM_NAME", False), 0, 4096, False,
                               XInternAtom(display_, "UTF8_STRING", False), &type, &format, &items, &after,
                               &utf8) == Success &&
            utf8) {
            if (format == 8) t.title.assign(reinterpret_cast<const char*>(utf8), items);
            XFree(utf8);
        }
        char* title = nullptr;
        // XFetchName accepts only a WM_NAME of type STRING; XGetWMName below also returns other
        // encodings, whose bytes are taken as they are.
        if (t.title.empty() && XFetchName(display_, children[i], &title) && title) {
            t.title = title;
            XFree(title);
        }
        XTextProperty prop;
        if (t.title.empty() && XGetWMName(display_, children[i], &prop) && prop.value) {
            t.title = reinterpret_cast<const char*>(prop.value);
            XFree(prop.value);
        }
        unsigned char* pid = nullptr;
        if (XGetWindowProperty(display_, children[i], XInternAtom(display_, "_NET_WM_PID", False), 0, 1, False,
                               XA_CARDINAL, &type, &format, &items, &after, &pid) == Success &&
            pid) {
            // Xlib hands out format 32 items as longs, even where a long has 64 bits.
            if (format == 32 && items == 1) t.pid = *reinterpret_cast<const long*>(pid);
            XFree(pid);
        }
        t.popup = a.override_redirect;
        t.geometry = QRect(a.x, a.y, a.width, a.height);
        out.push_back(t);
    }
    if (children) XFree(children);
    return out;
}

// The client is asked to close and decides itself what to do; nothing is destroyed here. The flush
// is needed because Xlib would otherwise keep the event in its buffer.
void XSession::RequestClose(unsigned long window) const {
    if (!display_) return;
    XEvent e{};
    e.xclient.type = ClientMessage;
    e.xclient.window = window;
    e.xclient.message_type = XInternAtom(display_, "WM_PROTOCOLS", False);
    e.xclient.format = 32;
    e.xclient.data.l[0] = static_cast<long>(XInternAtom(display_, "WM_DELETE_WINDOW", False));
    e.xclient.data.l[1] = CurrentTime;
    XSendEvent(display_, window, False, NoEventMask, &e);
    XFlush(display_);
}

// DISPLAY is replaced so that the input goes to this session and not to the desktop the test was
// started from. A failed start, a timeout and a non-zero exit code all give false.
bool XSession::Xdotool(const QStringList& args) const {
    QProcess p;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("DISPLAY"), name_);
    p.setProcessEnvironment(env);
    p.start(QStringLiteral(XDOTOOL_EXECUTABLE), args);
    return p.waitForFinished(5000) && p.exitStatus() == QProcess::NormalExit && p.exitCode() == 0;
}

// Moving and clicking share one xdotool run, so the pointer is in place before the button goes
// down.
void XSession::Click(QPoint at) const {
    Xdotool({QStringLiteral("mousemove"), QString::number(at.x()), QString::number(at.y()), QStringLiteral("click"),
             QStringLiteral("1")});
}

// The clicks are 60 ms apart, well within Qt's default double-click interval of 400 ms.
void XSession::DoubleClick(QPoint at) const {
    Xdotool({QStringLiteral("mousemove"), QString::number(at.x()), QString::number(at.y()), QStringLiteral("click"),
             QStringLiteral("--repeat"), QStringLiteral("2"), QStringLiteral("--delay"), QStringLiteral("60"),
             QStringLiteral("1")});
}

// The key command names no window and so reaches whichever has the focus; --sync makes the first
// run wait until the focus has moved.
void XSession::PressKey(unsigned long window, const char* key) const {
    Xdotool({QStringLiteral("windowfocus"), QStringLiteral("--sync"), QString::number(window)});
    Xdotool({QStringLiteral("key"), QString::fromLatin1(key)});
}
