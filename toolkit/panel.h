// The panel: a raised frame that holds other controls, or shows a picture of its own (the live preview).
#pragma once

#include <QFrame>

class TPanel : public QFrame {
    Q_OBJECT
public:
    explicit TPanel(QWidget* parent = nullptr) : QFrame(parent) {}

    // A panel that shows a picture is one image to a screen reader, named by its accessible name, whatever
    // child widgets draw the picture; otherwise it is a plain grouping of its controls.
    void SetShowsPicture(bool on) { showsPicture_ = on; }
    bool ShowsPicture() const { return showsPicture_; }

private:
    bool showsPicture_ = false;
};
