// The image view: holds a picture that shares the handed DIB and draws it top-left, scaled down to fit.
#pragma once

#include <QSize>
#include <QWidget>

#include "toolkit/bitmap.h"

// The size a picture is drawn at in a client area: its own size when it fits, otherwise scaled down
// with its aspect kept, truncated toward zero. Integer arithmetic, so exact quotients stay exact
// (1920 × 1080 in 144 × 111 gives 144 × 81).
QSize FitPictureSize(int pictureWidth, int pictureHeight, int clientWidth, int clientHeight);

class TImage : public QWidget {
    Q_OBJECT
public:
    explicit TImage(QWidget* parent = nullptr);

    // Takes `bitmap` as the picture: keeps a bitmap of its own sharing the DIB (no pixels copied),
    // frees the picture held before and repaints. An empty bitmap clears the picture.
    void SetPicture(const TBitmap& bitmap);
    const TBitmap& Picture() const { return picture_; }

    // Where the picture is drawn in the client area (empty when nothing is drawn).
    QRect PictureRect() const;

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    TBitmap picture_;
};
