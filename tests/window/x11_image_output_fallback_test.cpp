// Where the X11 image output cannot serve (Qt's offscreen platform, a 16-bit X screen): no output, so callers paint
// another way.
#include <gtest/gtest.h>

#include <QApplication>
#include <QScreen>
#include <QWidget>

#include "platform/window/x11_image_output.h"
#include "tests/window/native_surface.h"

namespace {

using x11_test::NativeSurface;

TEST(X11ImageOutputFallback, NoOutputWherePixelsCannotGoAsTheyAre) {
    // The test runs where it means to: the platform and, on X, the screen's depth its build names.
    ASSERT_EQ(QGuiApplication::platformName(), QLatin1String(EXPECTED_PLATFORM));
    if (EXPECTED_DEPTH) {
        ASSERT_EQ(QGuiApplication::primaryScreen()->depth(), EXPECTED_DEPTH);
    }

    QWidget top;
    top.resize(200, 150);
    auto* surface = new NativeSurface(&top);
    surface->setGeometry(10, 10, 161, 113);
    top.show();
    ASSERT_NE(surface->winId(), 0u);
    EXPECT_EQ(X11ImageOutput::ForWidget(surface), nullptr);
    EXPECT_EQ(X11ImageOutput::ForWidget(&top), nullptr);
    EXPECT_EQ(X11ImageOutput::ForWidget(nullptr), nullptr);
}

}  // namespace
