// The image view and its fitting rule.
#include "toolkit/image.h"

#include <QImage>
#include <QPainter>
#include <cstdint>
#include <cstring>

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

namespace {
// The DIB behind a picture that can become an image: 24- or 32-bit pixels, at least one of them.
bool ImageDib(const TBitmap& bitmap, DibDescription& d) {
    return !bitmap.Empty() && GetDibDescription(bitmap.Handle(), &d) && d.bits && d.width > 0 && d.height != 0 &&
           (d.bitCount == 24 || d.bitCount == 32);
}
}  // namespace

bool PictureIsImage(const TBitmap& bitmap) {
    DibDescription d;
    return ImageDib(bitmap, d);
}

QImage PictureToImage(const TBitmap& bitmap) {
    DibDescription d;
    if (!ImageDib(bitmap, d)) return {};
    const int rows = d.height < 0 ? -d.height : d.height;
    // B,G,R bytes (and an unused fourth in 32-bit pixels) are Qt's BGR888 and RGB32 layouts; the view over the
    // DIB's memory is only read, and every result below is a deep copy.
    const QImage view(static_cast<const uchar*>(d.bits), d.width, rows, static_cast<qsizetype>(d.stride),
                      d.bitCount == 24 ? QImage::Format_BGR888 : QImage::Format_RGB32);
    const QImage upright = d.height > 0 ? view.mirrored(false, true) : view.copy();
    return upright.convertToFormat(QImage::Format_BGR888);
}

TImage::TImage(QWidget* parent) : QWidget(parent) {}

void TImage::SetPicture(const TBitmap& bitmap) {
    picture_.ShareFrom(bitmap);
    update();
    emit PictureChanged();
}

QRect TImage::PictureRect() const {
    DibDescription d;
    if (picture_.Empty() || !GetDibDescription(picture_.Handle(), &d)) return {};
    const int rows = d.height < 0 ? -d.height : d.height;
    const QSize s = FitPictureSize(d.width, rows, width(), height());
    if (s.isEmpty()) return {};
    return {QPoint(0, 0), s};
}

namespace {

// Plain row and column dropping: output pixel (x, y) is the picture's pixel (x * w / fw, y * h / fh),
// picture rows counted from the top whatever the DIB's row order. Pixels are moved, never converted;
// only the sampled ones are read.
QImage SampleRows(const DibDescription& d, QSize fitted) {
    const int bytes = d.bitCount / 8;
    const int rows = d.height < 0 ? -d.height : d.height;
    QImage out(fitted, bytes == 4 ? QImage::Format_RGB32 : QImage::Format_BGR888);
    const auto* bits = static_cast<const uchar*>(d.bits);
    for (int y = 0; y < fitted.height(); ++y) {
        const int64_t pictureRow = int64_t{y} * rows / fitted.height();
        const int64_t memoryRow = d.height > 0 ? rows - 1 - pictureRow : pictureRow;  // bottom-up: last row first
        const uchar* src = bits + memoryRow * static_cast<int64_t>(d.stride);
        uchar* dst = out.scanLine(y);
        for (int x = 0; x < fitted.width(); ++x)
            std::memcpy(dst + x * bytes, src + int64_t{x} * d.width / fitted.width() * bytes, bytes);
    }
    return out;
}

}  // namespace

void TImage::paintEvent(QPaintEvent*) {
    const QRect target = PictureRect();
    if (target.isEmpty()) return;
    DibDescription d;
    if (!GetDibDescription(picture_.Handle(), &d) || !d.bits || (d.bitCount != 24 && d.bitCount != 32)) return;
    QPainter painter(this);
    painter.drawImage(target.topLeft(), SampleRows(d, target.size()).convertToFormat(QImage::Format_RGB32));
}
