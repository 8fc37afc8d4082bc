// Tests of the picture helpers other tests rely on: exact checks, flipped and scaled copies, the control formula.
#include <gtest/gtest.h>
#include <libyuv/convert_argb.h>
#include <libyuv/scale_argb.h>

#include <vector>

#include "render.h"
#include "vcam_pattern.h"

namespace vcam {
namespace {

// A BGR frame as the camera renders it, rows padded to 4 bytes.
struct Frame {
    std::vector<uint8_t> bytes;
    int width, height, stride;
    // The view points into bytes without owning them, so it must not outlive the frame or a
    // reallocation of the vector. Edits made in place to bytes show through it.
    BgrView View() const { return {bytes.data(), width, height, stride}; }
};

// Fills both halves with their colours first, then writes the picture with the given counter into
// a buffer laid out with the picture's own size and stride, so the pixel checks walk the rows as
// they were written.
Frame Render(int w, int h, const Colours& c, uint32_t counter) {
    RawPicture pic(PixelFormat::BGR, w, h);
    pic.Render(c);
    Frame f{std::vector<uint8_t>(pic.Size()), w, h, pic.Stride(0)};
    // BGR is packed into one plane, so the second plane has no memory and a stride of 0.
    uint8_t* planes[2] = {f.bytes.data(), nullptr};
    const int strides[2] = {pic.Stride(0), 0};
    pic.Write(planes, strides, counter);
    return f;
}

const Colours kColours = DefaultColours(1);

TEST(VcamPattern, ExactFrameChecksAndDecodes) {
    // 642 is the width whose rows carry padding: 642 * 3 = 1926 bytes, rounded up to 1928. The
    // other widths give multiples of 4 already.
    for (auto [w, h] : {std::pair{640, 480}, {642, 482}, {160, 120}, {36, 12}, {1920, 1080}}) {
        SCOPED_TRACE(std::to_string(w) + "x" + std::to_string(h));
        Frame f = Render(w, h, kColours, 0xa5c3);
        CheckResult r = CheckHalves(f.View(), kColours.top, kColours.bottom, 0);
        EXPECT_TRUE(r.ok) << r.firstBad;
        // The decoder returns an optional, so a counter it cannot read compares unequal and fails
        // here too.
        EXPECT_EQ(DecodeCounter(f.View()), 0xa5c3u);
        // The counter area is inside the top half and small: from 144x48 up, the centre of each half is plain.
        if (w >= 144 && h >= 48) {
            EXPECT_EQ(f.View().At(w / 2, h / 4), kColours.top);
        }
        // Checked at every size, since the counter area never reaches the bottom half: at 36x12
        // this is column 18, row 9.
        EXPECT_EQ(f.View().At(w / 2, h * 3 / 4), kColours.bottom);
    }
}

TEST(VcamPattern, WrongPixelsAreFoundAndTheCounterAreaIsLeftOut) {
    Frame f = Render(640, 480, kColours, 7);
    const CounterLayout l = CounterGeometry(640, 480);
    ASSERT_EQ(l.block, 8);
    // Inverts the blue byte of the area's last pixel, its bottom right corner, so an excluded area
    // even one row or column too small would fail the next check.
    f.bytes[static_cast<size_t>(l.areaHeight - 1) * f.stride + (l.areaWidth - 1) * 3] ^= 0xff;  // inside the area
    EXPECT_TRUE(CheckHalves(f.View(), kColours.top, kColours.bottom, 0).ok);
    // Row 300 is in the bottom half (rows 240 to 479). The byte would wrap above 255, so the
    // bottom colour's green has to stay at 246 or less for the difference to be 9.
    f.bytes[static_cast<size_t>(300) * f.stride + 5 * 3 + 1] += 9;  // row 300, column 5, green
    // The tolerance is inclusive: a difference of 9 is one bad pixel at 8 and passes at 9.
    CheckResult r = CheckHalves(f.View(), kColours.top, kColours.bottom, 8);
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.badPixels, 1);
    EXPECT_EQ(r.firstBad.rfind("row 300 col 5:", 0), 0u) << r.firstBad;
    EXPECT_TRUE(CheckHalves(f.View(), kColours.top, kColours.bottom, 9).ok);
    // Swapped halves (another device, or a wrong split) fail everywhere.
    EXPECT_FALSE(CheckHalves(f.View(), kColours.bottom, kColours.top, 8).ok);
}

TEST(VcamPattern, UpsideDownImageIsNotTakenForTheFrame) {
    Frame f = Render(640, 480, kColours, 0x1234);
    // Starts at the last stored row and steps backwards, so the view's row 0 is stored row 479 and
    // the image reads upside down without a copy.
    BgrView flipped{f.bytes.data() + static_cast<size_t>(479) * f.stride, 640, 480, -f.stride};
    EXPECT_FALSE(DecodeCounter(flipped).has_value());
    EXPECT_FALSE(CheckHalves(flipped, kColours.top, kColours.bottom, 8).ok);
    // Viewing a bottom-up copy with the negative stride restores it.
    std::vector<uint8_t> bottomUp(f.bytes.size());
    // Stored row 479 - y receives row y. The negative stride below reverses that again, so the two
    // flips cancel and the counter is back at the top.
    for (int y = 0; y < 480; ++y)
        std::copy_n(f.bytes.data() + static_cast<size_t>(y) * f.stride, f.stride,
                    bottomUp.data() + static_cast<size_t>(479 - y) * f.stride);
    BgrView dib{bottomUp.data() + static_cast<size_t>(479) * f.stride, 640, 480, -f.stride};
    EXPECT_EQ(DecodeCounter(dib), 0x1234u);
    EXPECT_TRUE(CheckHalves(dib, kColours.top, kColours.bottom, 0).ok);
}

// Previews are 32-bit and scaled: the checks take the camera's frame size.
TEST(VcamPattern, ScaledThirtyTwoBitCopiesCheckAndDecode) {
    Frame f = Render(640, 480, kColours, 0xbeef);
    std::vector<uint8_t> argb(640 * 480 * 4);
    // libyuv names formats by word order: its RGB24 is B, G, R in memory and its ARGB is B, G, R,
    // A. The frame therefore goes in as it is, and a view with 4 bytes per pixel finds the colours
    // at the same offsets.
    libyuv::RGB24ToARGB(f.bytes.data(), f.stride, argb.data(), 640 * 4, 640, 480);
    struct Case {
        int w, h;
        libyuv::FilterMode filter;
        // False only skips the counter check; it does not demand that decoding fails. The 8-pixel
        // blocks shrink to 3 pixels at 240x180, but to about 2 by 1.9 at 161x113.
        bool decodes;
    } cases[] = {{320, 240, libyuv::kFilterBox, true},
                 {240, 180, libyuv::kFilterBilinear, true},
                 {161, 113, libyuv::kFilterNone, false},
                 {161, 113, libyuv::kFilterBox, false},
                 {1280, 960, libyuv::kFilterBilinear, true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.w) + "x" + std::to_string(c.h) + " filter " + std::to_string(c.filter));
        std::vector<uint8_t> small(static_cast<size_t>(c.w) * c.h * 4);
        libyuv::ARGBScale(argb.data(), 640 * 4, 640, 480, small.data(), c.w * 4, c.w, c.h, c.filter);
        BgrView v{small.data(), c.w, c.h, c.w * 4, 4};
        CheckResult r = CheckHalves(v, kColours.top, kColours.bottom, 2, 0, 640, 480);
        EXPECT_TRUE(r.ok) << r.firstBad;
        if (c.decodes) {
            EXPECT_EQ(DecodeCounter(v, 640, 480), 0xbeefu);
        }
    }
}

// Each case moves brightness or contrast alone. Contrast scales the distance from 128, brightness
// is added, and the result is clamped: 200 + 80 = 280 gives 255, and 48 - 100 = -52 gives 0.
TEST(VcamPattern, AdjustFollowsTheDocumentedFormula) {
    EXPECT_EQ(AdjustChannel(200, 0, 100), 200);
    EXPECT_EQ(AdjustChannel(200, 40, 100), 240);
    EXPECT_EQ(AdjustChannel(200, 80, 100), 255);
    EXPECT_EQ(AdjustChannel(48, -100, 100), 0);
    EXPECT_EQ(AdjustChannel(200, 0, 150), 236);  // 128 + 72 * 1.5
    EXPECT_EQ(AdjustChannel(48, 0, 150), 8);     // 128 - 80 * 1.5
    EXPECT_EQ(AdjustChannel(48, 0, 0), 128);
    // The exact product is -40.5, so rounding down instead would give 87.
    EXPECT_EQ(AdjustChannel(47, 0, 50), 88);  // 128 + (-81 * 50) / 100, truncated toward zero: 128 - 40
}

TEST(VcamPattern, DefaultColoursAreDistinctAndNeverReadAsBlocks) {
    for (int i = 0; i < 8; ++i) {
        const Colours c = DefaultColours(i);
        EXPECT_FALSE(c.top == c.bottom);
        for (Rgb x : {c.top, c.bottom}) {
            // All three channels must be on the same side to count as white or black; a colour
            // such as 200, 40, 40 is neither.
            const bool white = x.r >= 192 && x.g >= 192 && x.b >= 192, black = x.r <= 64 && x.g <= 64 && x.b <= 64;
            EXPECT_FALSE(white || black) << i;
        }
        // Compares each set with the earlier ones. Two sets may share one colour, but not both.
        for (int j = 0; j < i; ++j)
            EXPECT_FALSE(DefaultColours(j).top == c.top && DefaultColours(j).bottom == c.bottom);
    }
    EXPECT_EQ(DefaultColours(8).top, DefaultColours(0).top);
}

}  // namespace
}  // namespace vcam
