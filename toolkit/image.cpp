// The image view and its fitting rule.
#include "toolkit/image.h"

#include <QImage>
#include <QPainter>
#include <cstdint>

QSize FitPictureSize(int pictureWidth, int pictureHeight, int clientWidth, int clientHeight) {
    if (pictureWidth <= 0 || pictureHeight <= 0) return {0, 0};
    if (pictureWidth <= clientWidth && pictureHeight <= clientHeight) return {pictureWidth, pictureHeight};
    const int64_t pw = pictureWidth, ph = pictureHeight, cw = clientWidth, ch = clientHeight;
    // width = height × aspect = height × pw / ph, height = width / aspect = width × ph / pw.
    int64_t w, h;
    if (pw > ph) {
        w = cw;
        h = cw * ph / pw;
        if (h > ch) {
            h = ch;
            w = ch * pw / ph;
        }
    } else {
        h = ch;
        w = ch * pw / ph;
        if (w > cw) {
            w = cw;
            h = cw * ph / pw;
        }
    }
    return {static_cast<int>(w), static_cast<int>(h)};
}

TImage::TImage(QWidget* parent) : QWidget(parent) {}

void TImage::SetPicture(const TBitmap& bitmap) {
    picture_.ShareFrom(bitmap);
    update();
}

QRect TImage::PictureRect() const {
    DibDescription d;
    if (picture_.Empty() || !GetDibDescription(picture_.Handle(), &d)) return {};
    const int rows = d.height < 0 ? -d.height : d.height;
    const QSize s = FitPictureSize(d.width, rows, width(), height());
    if (s.isEmpty()) return {};
    return {QPoint(0, 0), s};
}

void TImage::paintEvent(QPaintEvent*) {
    const QRect target = PictureRect();
    if (target.isEmpty()) return;
    DibDescription d;
    if (!GetDibDescription(picture_.Handle(), &d) || !d.bits) return;
    const QImage::Format format = d.bitCount == 32 ? QImage::Format_RGB32 : QImage::Format_BGR888;
    if (d.bitCount != 24 && d.bitCount != 32) return;
    const int rows = d.height < 0 ? -d.height : d.height;
    // Wraps the DIB's rows in place; only the sampled pixels are read.
    const QImage wrapped(static_cast<const uchar*>(d.bits), d.width, rows, static_cast<qsizetype>(d.stride), format);
    // Plain row and column dropping; a bottom-up DIB is turned upright after sampling.
    QImage shown = wrapped.scaled(target.size(), Qt::IgnoreAspectRatio, Qt::FastTransformation);
    if (d.height > 0) shown.mirror(false, true);
    QPainter painter(this);
    painter.drawImage(target.topLeft(), shown);
}
