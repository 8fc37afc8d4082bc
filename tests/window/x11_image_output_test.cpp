// Images put straight into native X11 windows on Qt's connection, read back from the server pixel by pixel.
#include "x11_test_support.h"

namespace {

using namespace x11_test;

TEST_F(X11ImageOutputTest, PutsEveryPixelWhereItBelongs) {
    const PlaceCase cases[] = {
        {"the preview's size at the origin", {161, 113}, {0, 0}},
        {"at an offset", {161, 113}, {37, 21}},
        {"partly left of and above the window", {90, 70}, {-30, -20}},
        {"wholly outside the window", {40, 30}, {-50, 10}},
        {"one pixel", {1, 1}, {5, 6}},
        {"one row", {300, 1}, {3, 50}},
        {"one column", {1, 300}, {250, 2}},
    };
    const QRect region(0, 0, 400, 400);
    for (const PlaceCase& t : cases) {
        SCOPED_TRACE(t.name);
        ASSERT_TRUE(output_->FillBlack(region));
        const QImage image = Pattern(t.size);
        ASSERT_TRUE(output_->Put(image, t.at));
        EXPECT_TRUE(SamePixels(ReadBack(output_->window(), region), Expected(region, image, t.at)));
    }
}

TEST_F(X11ImageOutputTest, TakesRowsWithPaddingAndPartsOfImages) {
    const QImage whole = Pattern({300, 200});
    // Rows longer than the pixels (a stride of 4 extra pixels), and a part of an image in place: its rows lie
    // apart in memory. Neither may show the bytes between the rows.
    std::vector<uint32_t> padded(size_t(64 + 4) * 50, 0xffff00ffu);
    for (int y = 0; y < 50; ++y)
        for (int x = 0; x < 64; ++x) padded[size_t(y) * 68 + x] = PatternPixel(x, y);
    const QImage strided(reinterpret_cast<const uchar*>(padded.data()), 64, 50, 68 * 4, QImage::Format_RGB32);
    const QImage part(whole.constScanLine(20) + 30 * 4, 120, 90, whole.bytesPerLine(), QImage::Format_RGB32);
    ASSERT_NE(part.bytesPerLine(), 120 * 4);
    const QRect region(0, 0, 320, 240);
    for (const auto& [name, image, at] :
         {std::tuple{"padded rows", strided, QPoint(11, 7)}, std::tuple{"part of an image", part, QPoint(40, 60)}}) {
        SCOPED_TRACE(name);
        ASSERT_TRUE(output_->FillBlack(region));
        ASSERT_TRUE(output_->Put(image, at));
        EXPECT_TRUE(SamePixels(ReadBack(output_->window(), region), Expected(region, image.copy(), at)));
    }
}

TEST_F(X11ImageOutputTest, AnImageLargerThanOneRequestArrivesWhole) {
    // This server takes requests of up to 4 MiB: each image here goes in several.
    const size_t max = MaxRequestBytes();
    const PlaceCase cases[] = {
        {"full HD", {1920, 1080}, {0, 0}},
        {"full HD at an offset, partly outside", {1920, 1080}, {300, 1500}},
        {"tall", {600, 2304}, {700, 0}},
        {"the whole window", kScreen, {0, 0}},
    };
    for (const PlaceCase& t : cases) {
        SCOPED_TRACE(t.name);
        const QImage image = Pattern(t.size);
        ASSERT_GT(size_t(image.sizeInBytes()), max) << "the image fits in one request: nothing is split";
        const QRect region = QRect(t.at, t.size).intersected(QRect(QPoint(0, 0), kScreen));
        ASSERT_TRUE(output_->FillBlack(region));
        ASSERT_TRUE(output_->Put(image, t.at));
        EXPECT_TRUE(SamePixels(ReadBack(output_->window(), region), Expected(region, image, t.at)));
    }
}

TEST_F(X11ImageOutputTest, FillBlackPaintsOnlyItsRectangleBlack) {
    const QRect region(0, 0, 200, 150);
    const QImage image = Pattern(region.size());
    ASSERT_TRUE(output_->Put(image));
    ASSERT_TRUE(output_->FillBlack(QRect(20, 30, 50, 40)));
    QImage want = image.copy();
    for (int y = 30; y < 70; ++y)
        for (int x = 20; x < 70; ++x) reinterpret_cast<uint32_t*>(want.scanLine(y))[x] = 0xff000000u;
    EXPECT_TRUE(SamePixels(ReadBack(output_->window(), region), want));
}

TEST_F(X11ImageOutputTest, RefusesImagesWhosePixelsAreNotItsOwn) {
    const QRect region(0, 0, 64, 48);
    ASSERT_TRUE(output_->FillBlack(region));
    const QImage pattern = Pattern(region.size());
    // Another layout of pixels (24-bit, alpha not premultiplied, 16-bit), or none: the caller paints another way,
    // and the window keeps what it had.
    for (const QImage& other :
         {pattern.convertToFormat(QImage::Format_RGB888), pattern.convertToFormat(QImage::Format_ARGB32),
          pattern.convertToFormat(QImage::Format_RGB16), QImage()}) {
        SCOPED_TRACE(other.format());
        EXPECT_FALSE(output_->Put(other));
    }
    EXPECT_TRUE(SamePixels(ReadBack(output_->window(), region), Expected(region, QImage(), {})));

    // Premultiplied alpha is taken: on this window without alpha its colours show as they are (over black).
    QImage translucent(region.size(), QImage::Format_ARGB32_Premultiplied);
    translucent.fill(qRgba(0x20, 0x40, 0x60, 0x80));
    QImage want(region.size(), QImage::Format_RGB32);
    want.fill(0xff000000u | (reinterpret_cast<const uint32_t*>(translucent.constScanLine(0))[0] & 0xffffffu));
    ASSERT_TRUE(output_->Put(translucent));
    EXPECT_TRUE(SamePixels(ReadBack(output_->window(), region), want));
}

TEST_F(X11ImageOutputTest, AWindowMadeAgainNeedsANewOutput) {
    const uintptr_t before = surface_->winId();
    surface_->Recreate();
    ASSERT_NE(surface_->winId(), before) << "the widget kept its native window";
    ASSERT_TRUE(WaitViewable(surface_->winId()));
    // The old output is for a window that is gone: it refuses instead of sending requests the server rejects.
    EXPECT_FALSE(output_->Put(Pattern({10, 10})));
    EXPECT_FALSE(output_->FillBlack(QRect(0, 0, 10, 10)));

    auto again = X11ImageOutput::ForWidget(surface_);
    ASSERT_NE(again, nullptr);
    const QRect region(0, 0, 100, 80);
    ASSERT_TRUE(again->FillBlack(region));
    const QImage image = Pattern({50, 40});
    ASSERT_TRUE(again->Put(image, {5, 5}));
    EXPECT_TRUE(SamePixels(ReadBack(again->window(), region), Expected(region, image, {5, 5})));

    // The widget gone: nothing is put, and the outputs still end cleanly.
    delete surface_;
    surface_ = nullptr;
    EXPECT_FALSE(again->Put(image));
    EXPECT_FALSE(again->FillBlack(region));
}

// A top-level with an alpha channel: a window of depth 32 on the server's ARGB visual, whose bits above the
// colours are alpha. Images of Format_RGB32 carry 0xff there: they show opaque, and so does the black.
TEST(X11ImageOutputArgb, PutsOpaquePixelsIntoAWindowWithAlpha) {
    NativeSurface surface;
    surface.setAttribute(Qt::WA_TranslucentBackground);
    surface.setGeometry(0, 0, 300, 200);
    surface.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&surface, 5000));
    ASSERT_TRUE(WaitViewable(surface.winId()));
    ASSERT_EQ(WindowDepth(surface.winId()), 32) << "Qt gave the translucent window no ARGB visual";
    auto output = X11ImageOutput::ForWidget(&surface);
    ASSERT_NE(output, nullptr);
    const QRect region(0, 0, 300, 200);
    ASSERT_TRUE(output->FillBlack(region));
    EXPECT_TRUE(SamePixels(ReadBack(output->window(), region), Expected(region, QImage(), {})));
    const QImage image = Pattern({161, 113});
    ASSERT_TRUE(output->Put(image, {70, 40}));
    EXPECT_TRUE(SamePixels(ReadBack(output->window(), region), Expected(region, image, {70, 40})));
}

}  // namespace
