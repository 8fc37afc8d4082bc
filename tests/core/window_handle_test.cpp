// Window handles: they name their widget, make no native window, and die with the widget.
#include <gtest/gtest.h>

#include <QWidget>
#include <memory>

#include "platform/window/window_handle.h"

namespace {

TEST(WindowHandle, NamesItsWidgetWithoutMakingANativeWindow) {
    auto top = std::make_unique<QWidget>();
    auto* panel = new QWidget(top.get());
    auto* sibling = new QWidget(top.get());
    top->show();

    const HWND handle = WindowHandle(panel);
    ASSERT_NE(handle, 0u);
    EXPECT_EQ(WindowHandle(panel), handle);  // stable
    EXPECT_EQ(WidgetFromHandle(handle), panel);
    // The parents get theirs first, as a window's parents exist before it.
    const HWND parent = WindowHandle(top.get());
    EXPECT_LT(parent, handle);
    EXPECT_EQ(WidgetFromHandle(parent), top.get());
    EXPECT_NE(WindowHandle(sibling), handle);

    // A native window would be a subsurface of its own on Wayland: neither the widget nor its sibling has one.
    for (const QWidget* w : {panel, sibling}) {
        EXPECT_FALSE(w->testAttribute(Qt::WA_NativeWindow));
        EXPECT_EQ(w->internalWinId(), 0u);
    }
}

TEST(WindowHandle, DiesWithItsWidgetAndIsNeverGivenOutAgain) {
    auto* first = new QWidget;
    const HWND handle = WindowHandle(first);
    delete first;
    EXPECT_EQ(WidgetFromHandle(handle), nullptr);

    auto parent = std::make_unique<QWidget>();
    auto* child = new QWidget(parent.get());
    const HWND childHandle = WindowHandle(child);
    EXPECT_NE(childHandle, handle);
    parent.reset();  // the child goes with its parent
    EXPECT_EQ(WidgetFromHandle(childHandle), nullptr);
}

TEST(WindowHandle, NamesNothingForNoWidgetAndForNumbersNotGivenOut) {
    EXPECT_EQ(WindowHandle(nullptr), 0u);
    EXPECT_EQ(WidgetFromHandle(0), nullptr);
    EXPECT_EQ(WidgetFromHandle(HWND{0x7fff1234}), nullptr);
    // The window system's id is another namespace: it names no widget here.
    auto top = std::make_unique<QWidget>();
    top->show();
    WindowHandle(top.get());
    EXPECT_EQ(WidgetFromHandle(static_cast<HWND>(top->winId())), nullptr);
}

}  // namespace
