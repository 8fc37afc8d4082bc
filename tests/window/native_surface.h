// A native window Qt leaves alone, as the widgets that put images with X11ImageOutput make theirs: for its tests and
// its benchmark.
#pragma once

#include <QWidget>

namespace x11_test {

class NativeSurface : public QWidget {
public:
    explicit NativeSurface(QWidget* parent = nullptr) : QWidget(parent) {
        setAttribute(Qt::WA_NativeWindow);
        setAttribute(Qt::WA_PaintOnScreen);
        setAttribute(Qt::WA_NoSystemBackground);
    }
    QPaintEngine* paintEngine() const override { return nullptr; }
    // Destroys the native window and makes another, as Qt does when a widget moves to another top-level.
    void Recreate() {
        destroy();
        create();
        show();
    }

protected:
    void paintEvent(QPaintEvent*) override {}
};

}  // namespace x11_test
