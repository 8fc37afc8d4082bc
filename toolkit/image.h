// The image view: holds a picture that shares the handed DIB and draws it top-left, scaled down to fit.
#pragma once

#include <QImage>
#include <QSize>
#include <QWidget>

#include "toolkit/bitmap.h"

// The size a picture is drawn at in a client area: its own size when it fits, otherwise scaled down
// with its aspect kept, truncated toward zero. Integer arithmetic, so exact quotients stay exact
// (1920 × 1080 in 144 × 111 gives 144 × 81).
QSize FitPictureSize(int pictureWidth, int pictureHeight, int clientWidth, int clientHeight);

// The bitmap's picture upright at its full size, with its exact pixels, as a 24-bit image of its own (the DIB's
// rows are copied, bottom-up ones reversed). A null image when there is no picture or its pixels are neither
// 24- nor 32-bit.
QImage PictureToImage(const TBitmap& bitmap);
// Whether PictureToImage gives an image for the bitmap (without copying anything).
bool PictureIsImage(const TBitmap& bitmap);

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

signals:
    // The picture was replaced or cleared.
    void PictureChanged();

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    TBitmap picture_;
};
