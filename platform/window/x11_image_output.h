// Putting 32-bit images straight into a widget's native X11 window, past Qt's backing store.
#pragma once

#include <QPoint>
#include <QPointer>
#include <QRect>
#include <cstdint>
#include <memory>

class QImage;
class QWidget;

// Puts 32-bit images straight into a widget's native X11 window on Qt's own connection to the server: one
// request per image (more for an image larger than the server takes in one), no round trip, no backing store.
// Qt's backing store waits for the server's answer before every repaint (its shared-memory image must be free
// again) and then copies the region; a widget that shows a new image many times a second pays for that wait,
// and for the wakes of two threads, each time. Here nothing waits: the requests go out and the call returns.
//
// The widget paints nothing itself then: it is a native window (Qt::WA_NativeWindow) that Qt leaves alone
// (Qt::WA_PaintOnScreen with paintEngine() returning nullptr), and on an expose it puts its latest image again.
//
// An output is made for the native window the widget has at that moment. Qt makes a new one when the widget
// is re-parented into another top-level or its window is destroyed and made again, and sends the widget
// QEvent::WinIdChange: the owner makes a new output then. Until it does, Put and FillBlack refuse (false),
// as they do once the widget is gone.
//
// UI thread only, like the widget; the connection is Qt's, shared with its event thread, which libxcb allows.
class X11ImageOutput {
public:
    // The output for `widget`'s native window (made native here if it is not yet: winId()). Null unless the
    // application runs on Qt's xcb platform and the window takes QImage's 32-bit pixels as they are: a TrueColor
    // visual of depth 24 (or 32, ARGB) with red, green and blue in the low three bytes of a 32-bit pixel, the
    // server's image byte order this machine's, a scanline pad that rows of 32-bit pixels always meet. The
    // caller paints another way then. Asks the server once (the window's depth and visual, the graphics
    // context made): one round trip here, none later.
    static std::unique_ptr<X11ImageOutput> ForWidget(QWidget* widget);
    ~X11ImageOutput();  // frees the graphics context it made on the server
    X11ImageOutput(const X11ImageOutput&) = delete;
    X11ImageOutput& operator=(const X11ImageOutput&) = delete;

    // Puts `image` with its top-left pixel at `at` (window pixels; the server clips what falls outside the
    // window), in requests of whole rows within the server's maximum request length (BIG-REQUESTS counted),
    // and flushes them to the server. Takes Format_RGB32, and Format_ARGB32_Premultiplied (shown over black on
    // a window without alpha); false for another format, a null image, or a window no longer the widget's:
    // the caller paints another way. An X error (the window destroyed by another client) reaches Qt's event
    // thread later and is logged there; nothing here waits for it.
    bool Put(const QImage& image, QPoint at = {});
    // Fills `rect` (window pixels) with opaque black, what shows before the first image. False as Put.
    bool FillBlack(const QRect& rect);

    // The native window it puts into (the widget's winId() when it was made).
    uintptr_t window() const { return window_; }

private:
    struct Server;
    X11ImageOutput(QWidget* widget, uintptr_t window, std::unique_ptr<Server> server);
    bool StillTheWidgets() const;

    QPointer<QWidget> widget_;
    uintptr_t window_ = 0;
    std::unique_ptr<Server> server_;  // the connection and what was made on it; xcb types stay in the source
};
