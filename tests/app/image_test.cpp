// The image view: the fitting rule, sharing and freeing of the picture, and drawing without smoothing.
#include <gtest/gtest.h>
#include <ostream>

#include <QImage>
#include <QPixmap>
#include <cstring>
#include <vector>

#include "toolkit/bitmap.h"
#include "toolkit/image.h"

namespace {

// The box stays 144 by 111 here. A picture that fits keeps its size; a larger one is scaled by the
// side that overflows more, and the other side is an integer quotient with its fraction dropped.
// 145x20 becomes 144 wide and 20 * 144 / 145 = 19 high.
TEST(FitPictureSize, FollowsTheRuleWithExactIntegerQuotients) {
    struct Row {
        QSize picture, fitted;
    };
    // 144x112 overflows by a single row, so the height decides: 144 * 111 / 112 = 142. A long thin
    // picture can lose a side altogether, as 1000x1 does with 1 * 144 / 1000 = 0. 0x10 would fit
    // the box as it is, yet a zero width is expected to bring the height to zero too.
    const Row rows[] = {
        {{640, 480}, {144, 108}}, {{1920, 1080}, {144, 81}}, {{480, 640}, {83, 111}},  {{200, 200}, {111, 111}},
        {{144, 111}, {144, 111}}, {{100, 50}, {100, 50}},    {{145, 20}, {144, 19}},   {{20, 400}, {5, 111}},
        {{150, 112}, {144, 107}}, {{1000, 1}, {144, 0}},     {{1280, 720}, {144, 81}}, {{1, 1000}, {0, 111}},
        {{144, 112}, {142, 111}}, {{0, 10}, {0, 0}},
    };
    for (const Row& r : rows)
        EXPECT_EQ(FitPictureSize(r.picture.width(), r.picture.height(), 144, 111), r.fitted)
            << r.picture.width() << "x" << r.picture.height();
}

// A 24-bit DIB whose picture rows are filled by `colour(x, y)` (y counted from the top).
template <class F>
HBITMAP MakeDib(LONG width, LONG height, F colour) {
    // Zeroing the header leaves biCompression at BI_RGB, the plain uncompressed layout that the
    // byte writes below rely on.
    BITMAPINFO info{};
    info.bmiHeader.biSize = sizeof(BITMAPINFOHEADER);
    info.bmiHeader.biWidth = width;
    info.bmiHeader.biHeight = height;
    info.bmiHeader.biPlanes = 1;
    info.bmiHeader.biBitCount = 24;
    void* bits = nullptr;
    HBITMAP h = CreateDIBSection(nullptr, &info, DIB_RGB_COLORS, &bits, nullptr, 0);
    // A negative height marks a top-down DIB, so the row count is its absolute value.
    const LONG rows = height < 0 ? -height : height;
    // DIB rows are padded to four bytes: 10 pixels take 30 bytes but advance 32, so width * 3
    // would slant the picture.
    const size_t stride = DibStride(width, 24);
    for (LONG y = 0; y < rows; ++y) {
        // Turns the picture row into a memory row. With height 222 the top row, y = 0, goes to
        // memory row 221; with -222 it goes to row 0.
        BYTE* row = static_cast<BYTE*>(bits) + stride * static_cast<size_t>(height > 0 ? rows - 1 - y : y);
        for (LONG x = 0; x < width; ++x) {
            const QRgb c = colour(x, y);
            // 24-bit DIB pixels are stored blue, green, red.
            row[3 * x] = static_cast<BYTE>(qBlue(c));
            row[3 * x + 1] = static_cast<BYTE>(qGreen(c));
            row[3 * x + 2] = static_cast<BYTE>(qRed(c));
        }
    }
    return h;
}

// What the view paints, into an image of our own.
QImage Render(TImage& view) {
    // A new QImage has uninitialised pixels, so it is filled before rendering; otherwise comparing
    // two renders could differ where the view paints nothing.
    QImage image(view.size(), QImage::Format_RGB32);
    image.fill(Qt::white);
    view.render(&image);
    return image;
}

TEST(ImageView, SharesTheDibAndFreesThePictureItHeldBefore) {
    // Counts are compared with this baseline, so DIBs that are already alive do not disturb the
    // test.
    const long before = gdi_accounting::LiveDibs();
    TImage view;
    view.resize(144, 111);
    HBITMAP first = MakeDib(10, 10, [](int, int) { return qRgb(1, 2, 3); });
    {
        // The inner scope destroys this holder before the next check, which leaves the view to
        // keep the DIB alive.
        TBitmap handed;
        handed.SetHandle(first);
        view.SetPicture(handed);
        EXPECT_EQ(view.Picture().Handle(), first);  // the same DIB, not a copy
        EXPECT_EQ(gdi_accounting::LiveDibs(), before + 1);
    }
    DibDescription d;
    EXPECT_TRUE(GetDibDescription(first, &d));  // the view is now its only holder
    {
        TBitmap second;
        // Made while the view still holds the first DIB, so the new handle cannot reuse the first
        // one's value and the lookup of `first` below stays meaningful.
        second.SetHandle(MakeDib(20, 20, [](int, int) { return qRgb(4, 5, 6); }));
        view.SetPicture(second);
    }
    EXPECT_FALSE(GetDibDescription(first, &d));
    EXPECT_EQ(gdi_accounting::LiveDibs(), before + 1);
    // An empty bitmap must release the picture at once; the view is still alive here, so its
    // destructor cannot be what brings the count down.
    view.SetPicture(TBitmap{});
    EXPECT_EQ(gdi_accounting::LiveDibs(), before);
}

struct Orientation {
    const char* name;
    LONG height;  // positive bottom-up, negative top-down
    friend void PrintTo(const Orientation& c, std::ostream* os) { *os << c.name; }
};

class ImageViewOrientation : public ::testing::TestWithParam<Orientation> {};

// 288x222 fits as exactly 144x111, half size. Averaging neighbouring columns would turn black and
// white into grey, while picking single pixels yields one of the two.
TEST_P(ImageViewOrientation, DrawsUprightTopLeftWithoutSmoothing) {
    // Alternating one-pixel black and white columns, red upper half marker row band.
    const LONG h = GetParam().height;
    TBitmap bitmap;
    bitmap.SetHandle(MakeDib(288, h, [](int x, int y) {
        if (y < 20) return qRgb(255, 0, 0);
        return x % 2 ? qRgb(255, 255, 255) : qRgb(0, 0, 0);
    }));
    TImage view;
    view.resize(144, 111);
    view.SetPicture(bitmap);
    const int rows = h < 0 ? -h : h;
    const QSize fitted = FitPictureSize(288, rows, 144, 111);
    EXPECT_EQ(view.PictureRect(), QRect(QPoint(0, 0), fitted));
    const QImage img = Render(view);
    EXPECT_EQ(img.pixel(0, 0), qRgb(255, 0, 0));  // the top of the picture is on top
    // Row 2 of the drawing comes from about row 4 of the picture, well within the 20 red rows.
    EXPECT_EQ(img.pixel(fitted.width() - 1, 2), qRgb(255, 0, 0));
    // Starts at row 55, roughly picture row 110, to stay clear of the red band. Either colour
    // passes, because halving may pick columns of one parity throughout.
    for (int y = fitted.height() / 2; y < fitted.height(); ++y)
        for (int x = 0; x < fitted.width(); ++x) {
            const QRgb c = img.pixel(x, y);
            ASSERT_TRUE(c == qRgb(0, 0, 0) || c == qRgb(255, 255, 255)) << x << "," << y;  // no blended grey
        }
}

INSTANTIATE_TEST_SUITE_P(Rows, ImageViewOrientation,
                         ::testing::Values(Orientation{"BottomUp", 222}, Orientation{"TopDown", -222}),
                         [](const auto& c) { return std::string(c.param.name); });

TEST(ImageView, SmallPictureIsNeitherEnlargedNorCentred) {
    TBitmap bitmap;
    bitmap.SetHandle(MakeDib(40, 30, [](int, int) { return qRgb(0, 200, 0); }));
    TImage view;
    view.resize(144, 111);
    // Rendered before a picture is set, as the reference for what the view shows outside the
    // picture.
    QImage empty = Render(view);
    view.SetPicture(bitmap);
    EXPECT_EQ(view.PictureRect(), QRect(0, 0, 40, 30));
    const QImage img = Render(view);
    EXPECT_EQ(img.pixel(0, 0), qRgb(0, 200, 0));
    EXPECT_EQ(img.pixel(39, 29), qRgb(0, 200, 0));
    // (39, 29) is the picture's last pixel; the pixels just right of it and just below it must
    // still match the empty view.
    EXPECT_EQ(img.pixel(40, 29), empty.pixel(40, 29));
    EXPECT_EQ(img.pixel(39, 30), empty.pixel(39, 30));
}

// 1000x1 fits as 144x0, so a picture is set but has no area, and the whole render must equal that
// of the empty view.
TEST(ImageView, ZeroSidedFitDrawsNothing) {
    TBitmap bitmap;
    bitmap.SetHandle(MakeDib(1000, 1, [](int, int) { return qRgb(0, 0, 255); }));
    TImage view;
    view.resize(144, 111);
    const QImage empty = Render(view);
    view.SetPicture(bitmap);
    EXPECT_TRUE(view.PictureRect().isEmpty());
    EXPECT_EQ(Render(view), empty);
}

}  // namespace
