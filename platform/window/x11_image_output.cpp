// Putting 32-bit images into a native X11 window with xcb requests on Qt's own connection.
#include "platform/window/x11_image_output.h"

#include <QGuiApplication>
#include <QImage>
#include <QWidget>
#include <algorithm>
#include <bit>
#include <cstdlib>

#if QT_CONFIG(xcb)
#include <xcb/xcb.h>
#endif

#if QT_CONFIG(xcb)

struct X11ImageOutput::Server {
    xcb_connection_t* connection = nullptr;
    xcb_gcontext_t gc = 0;  // foreground: opaque black
    uint8_t depth = 0;
    size_t maxRequestBytes = 0;
};

namespace {

template <typename T>
struct FreeReply {
    void operator()(T* p) const { std::free(p); }
};
template <typename T>
using Reply = std::unique_ptr<T, FreeReply<T>>;

// Qt's connection to the X server, where the application runs on the xcb platform.
xcb_connection_t* QtConnection() {
    auto* app = qGuiApp;
    if (!app || QGuiApplication::platformName() != QLatin1String("xcb")) return nullptr;
    auto* x11 = app->nativeInterface<QNativeInterface::QX11Application>();
    return x11 ? x11->connection() : nullptr;
}

const xcb_visualtype_t* FindVisual(const xcb_setup_t* setup, xcb_visualid_t id, uint8_t* depth) {
    for (auto s = xcb_setup_roots_iterator(setup); s.rem; xcb_screen_next(&s))
        for (auto d = xcb_screen_allowed_depths_iterator(s.data); d.rem; xcb_depth_next(&d))
            for (auto v = xcb_depth_visuals_iterator(d.data); v.rem; xcb_visualtype_next(&v))
                if (v.data->visual_id == id) {
                    *depth = d.data->depth;
                    return v.data;
                }
    return nullptr;
}

// Whether the server takes a QImage's 32-bit pixels (0xAARRGGBB in this machine's byte order, rows of width * 4
// bytes) as they are for windows of `depth` and `visual`.
bool TakesQImagePixels(const xcb_setup_t* setup, uint8_t depth, const xcb_visualtype_t& visual) {
    const uint8_t ours =
        std::endian::native == std::endian::little ? XCB_IMAGE_ORDER_LSB_FIRST : XCB_IMAGE_ORDER_MSB_FIRST;
    if (setup->image_byte_order != ours) return false;
    if (depth != 24 && depth != 32) return false;
    if (visual._class != XCB_VISUAL_CLASS_TRUE_COLOR || visual.red_mask != 0xff0000u || visual.green_mask != 0xff00u ||
        visual.blue_mask != 0xffu)
        return false;
    for (auto f = xcb_setup_pixmap_formats_iterator(setup); f.rem; xcb_format_next(&f))
        if (f.data->depth == depth)
            return f.data->bits_per_pixel == 32 && f.data->scanline_pad && 32 % f.data->scanline_pad == 0;
    return false;
}

// A PutImage request's fixed part, and room for the extra length word of a big request: what a request's pixels
// leave of the server's maximum request length.
constexpr size_t kPutImageHeader = sizeof(xcb_put_image_request_t) + 4;

}  // namespace

std::unique_ptr<X11ImageOutput> X11ImageOutput::ForWidget(QWidget* widget) {
    xcb_connection_t* c = widget ? QtConnection() : nullptr;
    if (!c || xcb_connection_has_error(c)) return nullptr;
    const WId id = widget->winId();
    if (!id) return nullptr;
    const auto window = static_cast<xcb_window_t>(id);

    // Both questions go out together: one round trip. Their errors come back here, not to Qt's event thread.
    const auto geometryCookie = xcb_get_geometry(c, window);
    const auto attributesCookie = xcb_get_window_attributes(c, window);
    xcb_generic_error_t* error = nullptr;
    Reply<xcb_get_geometry_reply_t> geometry(xcb_get_geometry_reply(c, geometryCookie, &error));
    std::free(error);
    error = nullptr;
    Reply<xcb_get_window_attributes_reply_t> attributes(xcb_get_window_attributes_reply(c, attributesCookie, &error));
    std::free(error);
    if (!geometry || !attributes) return nullptr;

    const xcb_setup_t* setup = xcb_get_setup(c);
    uint8_t visualDepth = 0;
    const xcb_visualtype_t* visual = FindVisual(setup, attributes->visual, &visualDepth);
    if (!visual || visualDepth != geometry->depth || !TakesQImagePixels(setup, geometry->depth, *visual))
        return nullptr;

    auto server = std::make_unique<Server>();
    server->connection = c;
    server->depth = geometry->depth;
    // In 4-byte units, with BIG-REQUESTS where the server has it (asked once per connection, Qt has asked already).
    server->maxRequestBytes = size_t{xcb_get_maximum_request_length(c)} * 4;
    if (server->maxRequestBytes <= kPutImageHeader + 4) return nullptr;
    // Black with the alpha bits set: on a window with alpha (depth 32) the bits outside the colour masks are alpha.
    const uint32_t black = geometry->depth == 32 ? ~(visual->red_mask | visual->green_mask | visual->blue_mask) : 0;
    const uint32_t values[] = {black, 0};
    const xcb_gcontext_t gc = xcb_generate_id(c);
    if (xcb_generic_error_t* failed = xcb_request_check(
            c, xcb_create_gc_checked(c, gc, window, XCB_GC_FOREGROUND | XCB_GC_GRAPHICS_EXPOSURES, values))) {
        std::free(failed);
        return nullptr;
    }
    server->gc = gc;
    return std::unique_ptr<X11ImageOutput>(new X11ImageOutput(widget, id, std::move(server)));
}

X11ImageOutput::~X11ImageOutput() {
    // The connection is Qt's: once the application has closed it (a late owner at program end) nothing is left to free.
    if (server_->connection != QtConnection()) return;
    xcb_free_gc(server_->connection, server_->gc);
    xcb_flush(server_->connection);
}

bool X11ImageOutput::Put(const QImage& image, QPoint at) {
    if (image.isNull() ||
        (image.format() != QImage::Format_RGB32 && image.format() != QImage::Format_ARGB32_Premultiplied))
        return false;
    if (!StillTheWidgets()) return false;
    xcb_connection_t* c = server_->connection;
    // Window coordinates are 16-bit and what lands left of or above the window never shows: only the part of
    // the image at 0..32767 is sent.
    const QRect target = QRect(at, image.size()).intersected(QRect(0, 0, 32768, 32768));
    if (target.isEmpty()) return true;
    const QPoint from = target.topLeft() - at;
    const size_t stride = static_cast<size_t>(image.bytesPerLine());
    const size_t rowBytes = static_cast<size_t>(target.width()) * 4;
    const size_t room = server_->maxRequestBytes - kPutImageHeader;
    // Rows follow one another in memory when whole rows without padding are sent: many rows go in one request.
    // Otherwise each row goes alone, and a row too long for one request goes in pieces (never for a window
    // of a real server's size, whose rows fit in the smallest maximum request the protocol allows).
    const int rowsPerRequest =
        rowBytes == stride ? static_cast<int>(std::min<size_t>(room / rowBytes, target.height())) : 1;
    const int piece = static_cast<int>(std::min<size_t>(room / 4, target.width()));
    auto put = [&](int x, int y, int w, int h) {
        const uint8_t* data = image.constScanLine(from.y() + y) + (from.x() + x) * 4;
        xcb_put_image(c, XCB_IMAGE_FORMAT_Z_PIXMAP, static_cast<xcb_drawable_t>(window_), server_->gc,
                      static_cast<uint16_t>(w), static_cast<uint16_t>(h), static_cast<int16_t>(target.x() + x),
                      static_cast<int16_t>(target.y() + y), 0, server_->depth, static_cast<uint32_t>(size_t(w) * h * 4),
                      data);
    };
    if (rowsPerRequest >= 1) {
        for (int y = 0; y < target.height(); y += rowsPerRequest)
            put(0, y, target.width(), std::min(rowsPerRequest, target.height() - y));
    } else {
        for (int y = 0; y < target.height(); ++y)
            for (int x = 0; x < target.width(); x += piece) put(x, y, std::min(piece, target.width() - x), 1);
    }
    xcb_flush(c);
    return true;
}

bool X11ImageOutput::FillBlack(const QRect& rect) {
    if (!StillTheWidgets()) return false;
    const QRect r = rect.intersected(QRect(0, 0, 32768, 32768));
    if (r.isEmpty()) return true;
    const xcb_rectangle_t box = {static_cast<int16_t>(r.x()), static_cast<int16_t>(r.y()),
                                 static_cast<uint16_t>(r.width()), static_cast<uint16_t>(r.height())};
    xcb_poly_fill_rectangle(server_->connection, static_cast<xcb_drawable_t>(window_), server_->gc, 1, &box);
    xcb_flush(server_->connection);
    return true;
}

#else  // Qt without its xcb platform: no output, callers paint another way.

struct X11ImageOutput::Server {};

std::unique_ptr<X11ImageOutput> X11ImageOutput::ForWidget(QWidget*) {
    return nullptr;
}
X11ImageOutput::~X11ImageOutput() = default;
bool X11ImageOutput::Put(const QImage&, QPoint) {
    return false;
}
bool X11ImageOutput::FillBlack(const QRect&) {
    return false;
}

#endif

X11ImageOutput::X11ImageOutput(QWidget* widget, uintptr_t window, std::unique_ptr<Server> server)
    : widget_(widget), window_(window), server_(std::move(server)) {}

// The widget still there and its native window the one this output was made for (Qt has not made a new one).
bool X11ImageOutput::StillTheWidgets() const {
    return widget_ && widget_->internalWinId() == window_;
}
