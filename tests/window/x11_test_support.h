// Shared by the X11 image output tests: a native surface, a test pattern, and the window's pixels read back.
#pragma once

#include <gtest/gtest.h>
#include <xcb/xcb.h>

#include <QApplication>
#include <QGuiApplication>
#include <QImage>
#include <QTest>
#include <QWidget>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>

#include "platform/window/x11_image_output.h"
#include "tests/window/native_surface.h"

namespace x11_test {

constexpr QSize kScreen(2048, 2304);  // the test's Xvfb screen (tests/window/CMakeLists.txt)

inline xcb_connection_t* Connection() {
    return qApp->nativeInterface<QNativeInterface::QX11Application>()->connection();
}

// Every pixel differs from its neighbours in row and in column, and red, green and blue carry different things
// (column, row, both high parts): a flipped, mirrored or shifted image, or red and blue swapped, reads back otherwise.
inline uint32_t PatternPixel(int x, int y) {
    return 0xff000000u | uint32_t(x & 0xff) << 16 | uint32_t(y & 0xff) << 8 |
           (uint32_t((x >> 8) << 4 | (y >> 8)) & 0xff);
}

inline QImage Pattern(QSize size, QImage::Format format = QImage::Format_RGB32) {
    QImage image(size, format);
    for (int y = 0; y < size.height(); ++y) {
        auto* row = reinterpret_cast<uint32_t*>(image.scanLine(y));
        for (int x = 0; x < size.width(); ++x) row[x] = PatternPixel(x, y);
    }
    return image;
}

// What `image` put at `at` into a black window shows in `region` (window pixels).
inline QImage Expected(QRect region, const QImage& image, QPoint at) {
    QImage out(region.size(), QImage::Format_RGB32);
    out.fill(0xff000000u);
    for (int y = 0; y < region.height(); ++y)
        for (int x = 0; x < region.width(); ++x) {
            const QPoint p = region.topLeft() + QPoint(x, y) - at;
            if (image.rect().contains(p))
                reinterpret_cast<uint32_t*>(out.scanLine(y))[x] =
                    reinterpret_cast<const uint32_t*>(image.constScanLine(p.y()))[p.x()];
        }
    return out;
}

// The window's pixels in `region` as the server holds them, 0xAARRGGBB; on a window without alpha (depth 24) the
// bits above the colours are set, as a Format_RGB32 image has them.
inline QImage ReadBack(uintptr_t window, QRect region) {
    xcb_connection_t* c = Connection();
    // On Qt's own connection: the answer comes after every request put before it has been carried out.
    xcb_generic_error_t* error = nullptr;
    std::unique_ptr<xcb_get_image_reply_t, decltype(&std::free)> reply(
        xcb_get_image_reply(
            c,
            xcb_get_image(c, XCB_IMAGE_FORMAT_Z_PIXMAP, static_cast<xcb_drawable_t>(window),
                          static_cast<int16_t>(region.x()), static_cast<int16_t>(region.y()),
                          static_cast<uint16_t>(region.width()), static_cast<uint16_t>(region.height()), ~0u),
            &error),
        &std::free);
    if (error) ADD_FAILURE() << "GetImage failed, X error " << int(error->error_code);
    std::free(error);
    if (!reply) return {};
    const int bytes = xcb_get_image_data_length(reply.get());
    if (bytes != region.width() * region.height() * 4) {
        ADD_FAILURE() << "GetImage gave " << bytes << " bytes for " << region.width() << "x" << region.height();
        return {};
    }
    QImage out(region.size(), QImage::Format_RGB32);
    const auto* data = reinterpret_cast<const uint32_t*>(xcb_get_image_data(reply.get()));
    const uint32_t alpha = reply->depth == 32 ? 0 : 0xff000000u;
    for (int y = 0; y < region.height(); ++y) {
        auto* row = reinterpret_cast<uint32_t*>(out.scanLine(y));
        for (int x = 0; x < region.width(); ++x) row[x] = data[y * region.width() + x] | alpha;
    }
    return out;
}

// Equal pixel for pixel; otherwise says where they first differ and how many do.
inline testing::AssertionResult SamePixels(const QImage& got, const QImage& want) {
    if (got.size() != want.size())
        return testing::AssertionFailure() << "sizes differ: " << got.width() << "x" << got.height() << " against "
                                           << want.width() << "x" << want.height();
    long differ = 0;
    std::string first;
    for (int y = 0; y < want.height(); ++y) {
        const auto* g = reinterpret_cast<const uint32_t*>(got.constScanLine(y));
        const auto* w = reinterpret_cast<const uint32_t*>(want.constScanLine(y));
        for (int x = 0; x < want.width(); ++x)
            if (g[x] != w[x] && differ++ == 0)
                first = "at (" + std::to_string(x) + "," + std::to_string(y) + ") " +
                        QString::number(g[x], 16).toStdString() + " instead of " +
                        QString::number(w[x], 16).toStdString();
    }
    if (differ == 0) return testing::AssertionSuccess();
    return testing::AssertionFailure() << differ << " pixels differ, the first " << first;
}

// Polls until the server shows `window` (mapped, and its parents), handling Qt's events meanwhile; 5 s at most.
inline bool WaitViewable(uintptr_t window) {
    xcb_connection_t* c = Connection();
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (std::chrono::steady_clock::now() < deadline) {
        std::unique_ptr<xcb_get_window_attributes_reply_t, decltype(&std::free)> a(
            xcb_get_window_attributes_reply(c, xcb_get_window_attributes(c, static_cast<xcb_window_t>(window)),
                                            nullptr),
            &std::free);
        if (a && a->map_state == XCB_MAP_STATE_VIEWABLE) return true;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

inline int WindowDepth(uintptr_t window) {
    xcb_connection_t* c = Connection();
    std::unique_ptr<xcb_get_geometry_reply_t, decltype(&std::free)> g(
        xcb_get_geometry_reply(c, xcb_get_geometry(c, static_cast<xcb_window_t>(window)), nullptr), &std::free);
    return g ? g->depth : 0;
}

inline size_t MaxRequestBytes() {
    return size_t{xcb_get_maximum_request_length(Connection())} * 4;
}

// A top-level covering the screen with a native child covering it, shown, and an output for the child. No window
// manager runs: the top-level sits at the screen's origin, so every pixel of the child can be read back.
class X11ImageOutputTest : public testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(QGuiApplication::platformName(), QLatin1String("xcb"));
        top_ = std::make_unique<QWidget>();
        top_->setGeometry(QRect(QPoint(0, 0), kScreen));
        surface_ = new NativeSurface(top_.get());
        surface_->setGeometry(QRect(QPoint(0, 0), kScreen));
        top_->show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(top_.get(), 5000));
        ASSERT_TRUE(WaitViewable(surface_->winId()));
        ASSERT_EQ(WindowDepth(surface_->winId()), 24);
        output_ = X11ImageOutput::ForWidget(surface_);
        ASSERT_NE(output_, nullptr);
        EXPECT_EQ(output_->window(), surface_->winId());
    }
    void TearDown() override {
        output_.reset();
        top_.reset();
    }

    std::unique_ptr<QWidget> top_;
    NativeSurface* surface_ = nullptr;  // owned by top_
    std::unique_ptr<X11ImageOutput> output_;
};

struct PlaceCase {
    const char* name;
    QSize size;
    QPoint at;
};

}  // namespace x11_test
