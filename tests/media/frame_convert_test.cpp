// Frame conversion: colours, orientation and byte order per format and size, colour matrix and range, malformed input,
// preview sampling.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "tests/media/frame_fixtures.h"

namespace {

using fixtures::MakeFrame;
using fixtures::Pattern;
using fixtures::Rgb;
using media::ColorMatrix;
using media::PixelFormat;

// Sends synthetic frames of known colours through ConvertToRgb24 and RenderPreview and compares
// the output bytes with the pattern each frame was made from. MakeFrame encodes a pattern of four
// quadrant colours in the wanted format and returns a view with the bytes behind it. The tests for
// bad input then alter the view, or put damaged bytes behind it, and expect a refusal. Tables of
// cases drive the parameterised suites and supply their test names. Where a test reuses one
// PreviewScratch or the thread's JPEG decoder, it also checks that an earlier call does not
// disturb a later one.
constexpr Pattern kQuadrants{{255, 0, 0}, {0, 0, 255}, {30, 160, 90}, {240, 200, 20}};
// With the same colour in all four corners there is no edge for JPEG or chroma subsampling to
// blur, so each pixel can be checked, even in a frame of one pixel.
constexpr Pattern kUniform{{200, 60, 140}, {200, 60, 140}, {200, 60, 140}, {200, 60, 140}};

const PixelFormat kAllFormats[] = {PixelFormat::YUY2, PixelFormat::NV12, PixelFormat::I420, PixelFormat::BGR,
                                   PixelFormat::RGB,  PixelFormat::BGRx, PixelFormat::MJPEG};

// Within the fixed-point rounding of the converters; lossy JPEG gets more.
int Tolerance(PixelFormat f) {
    switch (f) {
        case PixelFormat::BGR:
        case PixelFormat::RGB:
        case PixelFormat::BGRx:
            // These formats already hold RGB samples; converting them only moves bytes, so the
            // result has to be exact.
            return 0;
        case PixelFormat::MJPEG:
            return 10;
        default:
            return 4;
    }
}

// Reads only the first three bytes, so it serves both the 3-byte pixels of whole frames and the
// 4-byte pixels of the preview. Each channel must fit by itself: with a tolerance of 4, a wanted
// 90 accepts 86 to 94.
bool Near(const uint8_t* bgr, Rgb want, int tol) {
    return std::abs(bgr[0] - want.b) <= tol && std::abs(bgr[1] - want.g) <= tol && std::abs(bgr[2] - want.r) <= tol;
}

std::string Describe(const uint8_t* bgr) {
    return "B=" + std::to_string(bgr[0]) + " G=" + std::to_string(bgr[1]) + " R=" + std::to_string(bgr[2]);
}

struct SizeCase {
    int w, h;
};
// Odd sizes end in a column or row that has only part of a chroma sample's block, and 642 = 40 ×
// 16 + 2 is even but no multiple of the usual SIMD and JPEG block widths. 1x1 is the smallest
// frame there is.
const SizeCase kSizes[] = {{640, 480}, {642, 482}, {641, 3}, {17, 9}, {1, 1}, {2, 2}, {3, 641}};

// ---- Whole frames ------------------------------------------------------------------------------

class WholeFrame : public testing::TestWithParam<std::tuple<PixelFormat, SizeCase>> {};

TEST_P(WholeFrame, EveryPixelHasItsColourUprightInBgrOrder) {
    const auto [format, size] = GetParam();
    for (const Pattern& pattern : {kQuadrants, kUniform}) {
        auto frame = MakeFrame(format, size.w, size.h, pattern);
        const size_t stride = media::Rgb24Stride(size.w);
        // The 16 bytes after the last row are a marker: they must still hold 0xA5 once the
        // conversion is done.
        std::vector<uint8_t> out(stride * size.h + 16, 0xA5);
        ASSERT_TRUE(media::ConvertToRgb24(frame.view, out.data(), stride));
        // JPEG rings near an edge between two colours; check where the block is uniform.
        const bool uniform = pattern.tl == pattern.br;
        // Only MJPEG with differing quadrants skips pixels, those closer than 9 to a colour edge.
        // The uniform pattern has no such edge, so there even JPEG is checked at each pixel.
        const int margin = format == PixelFormat::MJPEG && !uniform ? 9 : 0;
        int checked = 0;
        for (int y = 0; y < size.h; ++y)
            for (int x = 0; x < size.w; ++x) {
                if (fixtures::EdgeDistance(x, y, size.w, size.h) < margin) continue;
                const uint8_t* px = &out[y * stride + x * 3];
                const Rgb want = fixtures::ColourAt(pattern, x, y, size.w, size.h);
                ASSERT_TRUE(Near(px, want, Tolerance(format)))
                    << "at " << x << "," << y << ": " << Describe(px) << " want R=" << want.r << " G=" << want.g
                    << " B=" << want.b;
                ++checked;
            }
        // In a small frame the margin can rule out all pixels, so a quadrant JPEG may end with
        // nothing checked. In the other cases a count of zero would mean that the loop tested
        // nothing.
        if (format != PixelFormat::MJPEG || uniform) {
            EXPECT_GT(checked, 0);
        }
        // Nothing past the frame's rows.
        for (size_t i = stride * size.h; i < out.size(); ++i) ASSERT_EQ(out[i], 0xA5);
    }
}

// Each format meets each size, which makes 7 × 7 = 49 tests, and each of them runs both patterns.
INSTANTIATE_TEST_SUITE_P(Formats, WholeFrame,
                         testing::Combine(testing::ValuesIn(kAllFormats), testing::ValuesIn(kSizes)),
                         [](const auto& param_info) {
                             const SizeCase s = std::get<1>(param_info.param);
                             return std::string(fixtures::Name(std::get<0>(param_info.param))) + "_" +
                                    std::to_string(s.w) + "x" + std::to_string(s.h);
                         });

// ---- Colour matrix and range -------------------------------------------------------------------

class ColourSpace : public testing::TestWithParam<PixelFormat> {};

// For each of the four pairs of matrix and range, the frame is encoded once and converted three
// times: as described, with the wrong matrix, and with the wrong range. Only the view's fields
// change in between, so a different colour can come only from the converter obeying them.
TEST_P(ColourSpace, MatrixAndRangeFromTheViewAreApplied) {
    const PixelFormat format = GetParam();
    const Pattern green{{20, 200, 40}, {20, 200, 40}, {20, 200, 40}, {20, 200, 40}};
    const int w = 32, h = 8;
    const size_t stride = media::Rgb24Stride(w);
    std::vector<uint8_t> out(stride * h);
    for (ColorMatrix matrix : {ColorMatrix::BT601, ColorMatrix::BT709})
        for (bool full : {false, true}) {
            auto frame = MakeFrame(format, w, h, green, matrix, full);
            ASSERT_TRUE(media::ConvertToRgb24(frame.view, out.data(), stride));
            // libyuv's limited-range BT.709 blue coefficient is clamped to fit its SIMD, which costs
            // up to about 12 levels of blue in saturated colours.
            const int tol = matrix == ColorMatrix::BT709 && !full ? 12 : 4;
            EXPECT_TRUE(Near(&out[0], green.tl, tol))
                << "matrix " << int(matrix) << " full " << full << ": " << Describe(&out[0]);
            // The same bytes read with the other matrix or the other range give another colour.
            frame.view.matrix = matrix == ColorMatrix::BT601 ? ColorMatrix::BT709 : ColorMatrix::BT601;
            ASSERT_TRUE(media::ConvertToRgb24(frame.view, out.data(), stride));
            // Near needs all three channels to fit, so a single channel more than 8 levels off is
            // enough to show that the matrix had an effect.
            EXPECT_FALSE(Near(&out[0], green.tl, 8)) << "matrix ignored: " << Describe(&out[0]);
            // The right matrix is put back first, so that the range is the only thing wrong in the
            // next conversion.
            frame.view.matrix = matrix;
            frame.view.fullRange = !full;
            ASSERT_TRUE(media::ConvertToRgb24(frame.view, out.data(), stride));
            EXPECT_FALSE(Near(&out[0], green.tl, 8)) << "range ignored: " << Describe(&out[0]);
        }
}

// Limited range stretches luma 16..235 to 0..255, so Y=16 becomes (16 − 16) × 255 / 219 = 0, while
// full range takes the 16 as it is. The frame is encoded once; only the flag in the view changes.
TEST_P(ColourSpace, VideoBlackIsBlackInLimitedRangeAndGreyInFull) {
    // Y=16 is black in limited range; read as full range it is a dark grey of 16.
    const PixelFormat format = GetParam();
    auto frame = MakeFrame(format, 4, 4, Pattern{{0, 0, 0}, {0, 0, 0}, {0, 0, 0}, {0, 0, 0}});
    std::vector<uint8_t> out(media::Rgb24Stride(4) * 4);
    ASSERT_TRUE(media::ConvertToRgb24(frame.view, out.data(), media::Rgb24Stride(4)));
    EXPECT_TRUE(Near(&out[0], {0, 0, 0}, 1)) << Describe(&out[0]);
    frame.view.fullRange = true;
    ASSERT_TRUE(media::ConvertToRgb24(frame.view, out.data(), media::Rgb24Stride(4)));
    EXPECT_TRUE(Near(&out[0], {16, 16, 16}, 2)) << Describe(&out[0]);
    // The preview honours the range the same way.
    media::PreviewScratch scratch;
    // Room for a 2x2 preview of 4 bytes a pixel, so its stride is 8.
    std::vector<uint8_t> preview(4 * 2 * 2);
    // The flag still says full range from the conversion above and has to be set back before the
    // preview is tried with limited range.
    frame.view.fullRange = false;
    ASSERT_TRUE(media::RenderPreview(frame.view, preview.data(), 8, 2, 2, scratch));
    EXPECT_TRUE(Near(&preview[0], {0, 0, 0}, 1)) << Describe(&preview[0]);
    frame.view.fullRange = true;
    ASSERT_TRUE(media::RenderPreview(frame.view, preview.data(), 8, 2, 2, scratch));
    EXPECT_TRUE(Near(&preview[0], {16, 16, 16}, 2)) << Describe(&preview[0]);
}

INSTANTIATE_TEST_SUITE_P(Yuv, ColourSpace, testing::Values(PixelFormat::YUY2, PixelFormat::NV12, PixelFormat::I420),
                         [](const auto& param_info) { return std::string(fixtures::Name(param_info.param)); });

// ---- Malformed input ---------------------------------------------------------------------------

struct BadCase {
    // Becomes part of the gtest name, so it may hold only letters, digits and underscores.
    const char* name;
    PixelFormat format;
    // Changes the description of the frame, not its pixels. The table's lambdas capture nothing,
    // which is what lets them convert to a plain function pointer.
    void (*spoil)(media::FrameView&);
};

// Each entry spoils a good 64x48 view. YUY2_StrideBelowRow, for example, leaves 64 × 2 − 4 = 124
// bytes for rows that need 128, and NV12_OwnChromaBlockTooSmall declares a chroma block of 23 rows
// where 48 / 2 = 24 are needed.
const BadCase kBadCases[] = {
    {"YUY2_OneByteShort", PixelFormat::YUY2, [](media::FrameView& v) { v.size -= 1; }},
    {"YUY2_NoPlane", PixelFormat::YUY2, [](media::FrameView& v) { v.planes[0] = nullptr; }},
    {"YUY2_ZeroWidth", PixelFormat::YUY2, [](media::FrameView& v) { v.width = 0; }},
    {"YUY2_NegativeHeight", PixelFormat::YUY2, [](media::FrameView& v) { v.height = -480; }},
    {"YUY2_StrideBelowRow", PixelFormat::YUY2, [](media::FrameView& v) { v.strides[0] = v.width * 2 - 4; }},
    {"YUY2_NegativeStride", PixelFormat::YUY2, [](media::FrameView& v) { v.strides[0] = -v.strides[0]; }},
    {"YUY2_TallerThanBuffer", PixelFormat::YUY2, [](media::FrameView& v) { v.height += 1; }},
    {"YUY2_Huge", PixelFormat::YUY2,
     [](media::FrameView& v) {
         // A YUY2 row of 2^30 pixels takes 2^31 bytes, one more than the stride set here and one
         // more than a 32-bit int can hold. The size check therefore only works in a wider type.
         v.width = 1 << 30;
         v.strides[0] = INT32_MAX;
     }},
    {"NV12_NoChroma", PixelFormat::NV12, [](media::FrameView& v) { v.planes[1] = nullptr; }},
    {"NV12_ChromaOutsideBlock", PixelFormat::NV12, [](media::FrameView& v) { v.planes[1] = v.planes[0] + v.size; }},
    {"NV12_ChromaBeforeBlock", PixelFormat::NV12, [](media::FrameView& v) { v.planes[1] = v.planes[0] - 64; }},
    {"NV12_ChromaStrideTooSmall", PixelFormat::NV12, [](media::FrameView& v) { v.strides[1] = v.width - 2; }},
    {"NV12_ShortBlock", PixelFormat::NV12, [](media::FrameView& v) { v.size -= 1; }},
    {"NV12_OwnChromaBlockTooSmall", PixelFormat::NV12,
     [](media::FrameView& v) { v.planeSizes[1] = static_cast<size_t>(v.strides[1]) * (v.height / 2 - 1); }},
    {"I420_NoV", PixelFormat::I420, [](media::FrameView& v) { v.planes[2] = nullptr; }},
    {"I420_ShortBlock", PixelFormat::I420, [](media::FrameView& v) { v.size -= 1; }},
    {"I420_VStrideZero", PixelFormat::I420, [](media::FrameView& v) { v.strides[2] = 0; }},
    {"BGR_OneByteShort", PixelFormat::BGR, [](media::FrameView& v) { v.size -= 1; }},
    {"BGR_StrideBelowRow", PixelFormat::BGR, [](media::FrameView& v) { v.strides[0] = v.width * 3 - 1; }},
    {"BGRx_OneByteShort", PixelFormat::BGRx, [](media::FrameView& v) { v.size -= 1; }},
    {"RGB_ZeroHeight", PixelFormat::RGB, [](media::FrameView& v) { v.height = 0; }},
    {"MJPEG_Truncated", PixelFormat::MJPEG, [](media::FrameView& v) { v.size /= 2; }},
    {"MJPEG_HeaderOnly", PixelFormat::MJPEG, [](media::FrameView& v) { v.size = 40; }},
    {"MJPEG_Empty", PixelFormat::MJPEG, [](media::FrameView& v) { v.size = 0; }},
    {"MJPEG_NoPlane", PixelFormat::MJPEG, [](media::FrameView& v) { v.planes[0] = nullptr; }},
};

class Malformed : public testing::TestWithParam<BadCase> {};

TEST_P(Malformed, IsRefusedWithoutReadingPastTheInput) {
    const BadCase c = GetParam();
    auto frame = MakeFrame(c.format, 64, 48, kQuadrants);
    c.spoil(frame.view);
    // A view that claims fewer bytes must also have fewer bytes: move them to the guard page's edge.
    std::unique_ptr<fixtures::GuardedBytes> shortened;
    // Applies only to views that still start at their own buffer and claim less than it holds.
    // Cases with a null first plane or an unchanged size keep the original bytes.
    if (frame.view.planes[0] == frame.bytes->data() && frame.view.size < frame.bytes->size()) {
        shortened = std::make_unique<fixtures::GuardedBytes>(frame.view.size);
        std::memcpy(shortened->data(), frame.bytes->data(), frame.view.size);
        // The other planes move by the same distance, so their offsets within the block stay as
        // they were; a plane set to null stays null.
        const ptrdiff_t shift = shortened->data() - frame.bytes->data();
        frame.view.planes[0] = shortened->data();
        for (int i = 1; i < 3; ++i)
            if (frame.view.planes[i]) frame.view.planes[i] = frame.view.planes[i] + shift;
    }
    // The output is sized from clamped dimensions, because the spoilt ones may be zero, negative
    // or enormous: a width of 2^30 gives 128 and a height of −480 gives 48. The result is at least
    // as large as the real 64x48 frame.
    const int w = std::clamp(frame.view.width, 64, 128), h = std::clamp(frame.view.height, 48, 96);
    const size_t stride = media::Rgb24Stride(w);
    std::vector<uint8_t> out(stride * h);
    EXPECT_FALSE(media::ConvertToRgb24(frame.view, out.data(), stride));
    media::PreviewScratch scratch;
    std::vector<uint8_t> preview(161 * 4 * 113);
    EXPECT_FALSE(media::RenderPreview(frame.view, preview.data(), 161 * 4, 161, 113, scratch));
}

INSTANTIATE_TEST_SUITE_P(Cases, Malformed, testing::ValuesIn(kBadCases),
                         [](const auto& param_info) { return param_info.param.name; });

TEST(MalformedJpeg, GarbageAfterTheStartMarkerIsRefused) {
    // A fixed seed repeats the same sequence on each run with the same C library, so a failing
    // round can be reproduced.
    srand(7);
    for (int round = 0; round < 20; ++round) {
        // Lengths run from 64 to 4063 bytes.
        const size_t n = 64 + rand() % 4000;
        fixtures::GuardedBytes bytes(n);
        for (size_t i = 0; i < n; ++i) bytes.data()[i] = static_cast<uint8_t>(rand());
        // FF D8 is JPEG's start-of-image marker. It gets the bytes past a simple check of the
        // first two, so that the header parser has to turn the rest down.
        bytes.data()[0] = 0xFF;
        bytes.data()[1] = 0xD8;
        media::FrameView v;
        v.format = PixelFormat::MJPEG;
        v.width = 64;
        v.height = 48;
        v.planes[0] = bytes.data();
        v.size = n;
        std::vector<uint8_t> out(media::Rgb24Stride(64) * 48);
        EXPECT_FALSE(media::ConvertToRgb24(v, out.data(), media::Rgb24Stride(64)));
        media::PreviewScratch scratch;
        std::vector<uint8_t> preview(32 * 4 * 24);
        EXPECT_FALSE(media::RenderPreview(v, preview.data(), 32 * 4, 32, 24, scratch));
    }
}

TEST(MalformedJpeg, ADamagedFrameSpoilsOnlyItself) {
    // The decoder is kept per thread; after any refused frame the next good one still decodes.
    auto good = MakeFrame(PixelFormat::MJPEG, 64, 48, kUniform);
    const size_t stride = media::Rgb24Stride(64);
    std::vector<uint8_t> out(stride * 48);
    std::vector<uint8_t> preview(32 * 4 * 24);
    media::PreviewScratch scratch;
    // A start marker followed by a constant byte: it looks like a JPEG at first and has no header
    // behind it.
    std::vector<uint8_t> junk(300, 0x5A);
    junk[0] = 0xFF;
    junk[1] = 0xD8;
    // 300 is not a cut but selects the junk buffer; the other two values shorten the good frame to
    // half its bytes and to 24 bytes.
    for (size_t cut : {size_t{300}, good.view.size / 2, size_t{24}}) {
        media::FrameView bad = good.view;
        if (cut == 300) {
            bad.planes[0] = junk.data();
            bad.size = junk.size();
        } else {
            bad.size = cut;
        }
        EXPECT_FALSE(media::ConvertToRgb24(bad, out.data(), stride)) << cut;
        // The good frame follows the bad one directly, on the same thread. State left in the
        // decoder by the refusal would show up here, and the preview pair below does the same with
        // a shared scratch.
        ASSERT_TRUE(media::ConvertToRgb24(good.view, out.data(), stride)) << "after a frame cut at " << cut;
        EXPECT_TRUE(Near(&out[0], kUniform.tl, Tolerance(PixelFormat::MJPEG)));
        EXPECT_FALSE(media::RenderPreview(bad, preview.data(), 32 * 4, 32, 24, scratch)) << cut;
        ASSERT_TRUE(media::RenderPreview(good.view, preview.data(), 32 * 4, 32, 24, scratch)) << cut;
    }
}

TEST(MalformedJpeg, EveryTruncationFailsAndNeverReadsPastTheEnd) {
    auto frame = MakeFrame(PixelFormat::MJPEG, 48, 32, kQuadrants);
    std::vector<uint8_t> out(media::Rgb24Stride(48) * 32);
    // Tries the lengths 0, 7, 14 and so on. The loop stops before a cut that would lose only the
    // last two bytes, the end-of-image marker, since such a frame still holds all of its picture
    // data.
    for (size_t n = 0; n + 2 < frame.view.size; n += 7) {
        // A fresh buffer of exactly n bytes for each cut, so that reading past the cut leaves the
        // buffer instead of finding the rest of the picture.
        fixtures::GuardedBytes cut(n);
        std::memcpy(cut.data(), frame.view.planes[0], n);
        media::FrameView v = frame.view;
        v.planes[0] = cut.data();
        v.size = n;
        EXPECT_FALSE(media::ConvertToRgb24(v, out.data(), media::Rgb24Stride(48))) << "cut at " << n;
    }
}

// ---- JPEGs unlike their caps, and damaged ones ------------------------------------------------

struct CapsCase {
    const char* name;
    // The size the view claims, as opposed to the one in the JPEG's own header.
    int capsW, capsH;
};
// Larger and Smaller describe the 64x48 picture against its caps, while Wider describes the caps
// against the picture.
const CapsCase kOtherCaps[] = {{"Larger", 32, 24}, {"Smaller", 128, 96}, {"OtherShape", 64, 64}, {"Wider", 200, 48}};

class JpegOfAnotherSize : public testing::TestWithParam<CapsCase> {};

// The header is the truth for the preview: the 64x48 picture fills the output whatever the caps say.
// Whole-frame rows are described by the caps, so there the frame is refused.
TEST_P(JpegOfAnotherSize, PreviewShowsThePictureAndTheWholeFrameIsRefused) {
    const CapsCase c = GetParam();
    auto frame = MakeFrame(PixelFormat::MJPEG, 64, 48, kQuadrants);
    // Only the claimed size changes; the JPEG bytes still hold a 64x48 picture.
    frame.view.width = c.capsW;
    frame.view.height = c.capsH;
    int w = 0, h = 0;
    ASSERT_TRUE(media::JpegSize(frame.view, &w, &h));
    EXPECT_EQ(w, 64);
    EXPECT_EQ(h, 48);
    // The first two outputs are larger than the picture and the last is smaller, so both
    // directions of scaling are covered.
    for (SizeCase out : {SizeCase{161, 113}, SizeCase{322, 226}, SizeCase{31, 17}}) {
        std::vector<uint8_t> preview(static_cast<size_t>(out.w) * 4 * out.h, 0x5A);
        media::PreviewScratch scratch;
        ASSERT_TRUE(media::RenderPreview(frame.view, preview.data(), out.w * 4, out.w, out.h, scratch)) << out.w;
        auto at = [&](int x, int y) { return &preview[(static_cast<size_t>(y) * out.w + x) * 4]; };
        // The probes sit one pixel in from each corner. If the caps decided which part is shown, a
        // corner would be missing or filled with another quadrant's colour.
        EXPECT_TRUE(Near(at(1, 1), kQuadrants.tl, 12)) << Describe(at(1, 1));
        EXPECT_TRUE(Near(at(out.w - 2, 1), kQuadrants.tr, 12)) << Describe(at(out.w - 2, 1));
        EXPECT_TRUE(Near(at(1, out.h - 2), kQuadrants.bl, 12)) << Describe(at(1, out.h - 2));
        EXPECT_TRUE(Near(at(out.w - 2, out.h - 2), kQuadrants.br, 12)) << Describe(at(out.w - 2, out.h - 2));
    }
    // The destination matches the caps, so the refusal below cannot be blamed on an output that is
    // too small.
    const size_t stride = media::Rgb24Stride(c.capsW);
    std::vector<uint8_t> out(stride * c.capsH);
    EXPECT_FALSE(media::ConvertToRgb24(frame.view, out.data(), stride));
}

INSTANTIATE_TEST_SUITE_P(Caps, JpegOfAnotherSize, testing::ValuesIn(kOtherCaps),
                         [](const auto& param_info) { return std::string(param_info.param.name); });

TEST(JpegSize, NoHeaderNoSize) {
    std::vector<uint8_t> junk(300, 0x5A);
    junk[0] = 0xFF;
    junk[1] = 0xD8;
    media::FrameView v;
    v.format = PixelFormat::MJPEG;
    v.planes[0] = junk.data();
    v.size = junk.size();
    // Starting from 7 shows that a failed call writes zeros instead of leaving the caller's values
    // in place.
    int w = 7, h = 7;
    EXPECT_FALSE(media::JpegSize(v, &w, &h));
    EXPECT_EQ(w, 0);
    EXPECT_EQ(h, 0);
    auto frame = MakeFrame(PixelFormat::MJPEG, 64, 48, kQuadrants);
    // The bytes are still a good JPEG here; the size is refused because of the stated format
    // alone.
    frame.view.format = PixelFormat::YUY2;
    EXPECT_FALSE(media::JpegSize(frame.view, &w, &h));
}

// Damage as a busy bus does it: a packet's worth of bytes lost, or arrived as zeros, in the middle
// of the compressed data. The picture decodes with a warning into smeared blocks: neither the
// preview nor the whole frame may take it, and both agree. Lost bytes always leave the decoder short;
// zeros are valid codes now and then (in this flat picture, one place in 34), and what decodes
// without a warning cannot be told from a good picture.
struct Damage {
    const char* name;
    // May change the vector's length, so the frame's size has to be taken afterwards. The range
    // from at to at + n must lie within the vector.
    void (*apply)(std::vector<uint8_t>& jpeg, size_t at, size_t n);
    int mayPass;  // damaged places that decode cleanly
};
// Lost makes the data 64 or 128 bytes shorter and moves up what follows; Zeroed keeps the length
// and the position of all other bytes.
const Damage kDamages[] = {
    {"Lost", [](std::vector<uint8_t>& j, size_t at, size_t n) { j.erase(j.begin() + at, j.begin() + at + n); }, 0},
    {"Zeroed", [](std::vector<uint8_t>& j, size_t at, size_t n) { std::fill_n(j.begin() + at, n, 0); }, 1},
};

class DamagedJpeg : public testing::TestWithParam<Damage> {};

TEST_P(DamagedJpeg, IsRefusedByThePreviewAndTheWholeFrameAlike) {
    const Damage d = GetParam();
    auto good = MakeFrame(PixelFormat::MJPEG, 320, 240, kQuadrants, ColorMatrix::BT601, true, 90);
    const std::vector<uint8_t> original(good.view.planes[0], good.view.planes[0] + good.view.size);
    const size_t stride = media::Rgb24Stride(320);
    std::vector<uint8_t> out(stride * 240);
    std::vector<uint8_t> preview(161 * 4 * 113);
    media::PreviewScratch scratch;
    int refused = 0, cases = 0;
    // Damage anywhere past the headers (the first fifth) and before the last bytes.
    for (size_t at = original.size() / 5; at + 200 < original.size(); at += original.size() / 23) {
        // The outer loop keeps at more than 200 bytes before the end, so even the longer damage of
        // 128 bytes leaves over 72 bytes behind it untouched.
        for (size_t n : {size_t{64}, size_t{128}}) {
            std::vector<uint8_t> bytes = original;
            d.apply(bytes, at, n);
            // Allocated after the damage, because Lost has made the data shorter and the guarded
            // buffer must end exactly where the data does.
            fixtures::GuardedBytes guarded(bytes.size());
            std::memcpy(guarded.data(), bytes.data(), bytes.size());
            media::FrameView v = good.view;
            v.planes[0] = guarded.data();
            v.size = bytes.size();
            const bool whole = media::ConvertToRgb24(v, out.data(), stride);
            const bool shown = media::RenderPreview(v, preview.data(), 161 * 4, 161, 113, scratch);
            // Checked also when the damage goes unnoticed: a frame that one path accepts and the
            // other refuses is a failure whatever mayPass allows.
            EXPECT_EQ(whole, shown) << "at " << at << ", " << n << " bytes";
            refused += !shown;
            ++cases;
            // The next good frame decodes as ever.
            ASSERT_TRUE(media::RenderPreview(good.view, preview.data(), 161 * 4, 161, 113, scratch));
        }
    }
    // Steps of 1/23 of the data over its last four fifths give about 18 places, or 36 cases with
    // two lengths each, less those lost to the 200 bytes kept free at the end. The limit catches a
    // JPEG so small that the loop hardly runs.
    EXPECT_GT(cases, 20);
    EXPECT_GE(refused, cases - d.mayPass);
}

INSTANTIATE_TEST_SUITE_P(Kinds, DamagedJpeg, testing::ValuesIn(kDamages),
                         [](const auto& param_info) { return std::string(param_info.param.name); });

// The frame itself is good throughout, so each refusal is due to the destination: a stride one
// byte short of a row (191 for 64 × 3 = 192, 63 for 16 × 4 = 64), a null pointer, or an output
// size that is zero or negative.
TEST(Destination, TooNarrowOrMissingIsRefused) {
    auto frame = MakeFrame(PixelFormat::YUY2, 64, 48, kQuadrants);
    std::vector<uint8_t> out(media::Rgb24Stride(64) * 48);
    EXPECT_FALSE(media::ConvertToRgb24(frame.view, out.data(), 64 * 3 - 1));
    EXPECT_FALSE(media::ConvertToRgb24(frame.view, nullptr, media::Rgb24Stride(64)));
    media::PreviewScratch scratch;
    std::vector<uint8_t> preview(16 * 4 * 16);
    EXPECT_FALSE(media::RenderPreview(frame.view, preview.data(), 16 * 4 - 1, 16, 16, scratch));
    EXPECT_FALSE(media::RenderPreview(frame.view, preview.data(), 16 * 4, 0, 16, scratch));
    EXPECT_FALSE(media::RenderPreview(frame.view, preview.data(), 16 * 4, 16, -1, scratch));
    EXPECT_FALSE(media::RenderPreview(frame.view, nullptr, 16 * 4, 16, 16, scratch));
}

TEST(PlaneBlocks, ChromaInItsOwnBlockIsReadWithinItsOwnSize) {
    // Multi-memory buffers: the chroma plane lives apart from the luma block, with its own size.
    auto frame = MakeFrame(PixelFormat::NV12, 66, 50, kQuadrants);
    // Chroma is the last plane of NV12, so it takes up what is left of the block after its offset.
    const size_t chromaBytes = frame.view.size - (frame.view.planes[1] - frame.view.planes[0]);
    fixtures::GuardedBytes apart(chromaBytes);
    std::memcpy(apart.data(), frame.view.planes[1], chromaBytes);
    frame.view.planes[1] = apart.data();
    // A size of its own marks the plane as a separate block. Without it, a chroma pointer outside
    // the luma block is refused, as the NV12_ChromaOutsideBlock case expects.
    frame.view.planeSizes[1] = chromaBytes;
    std::vector<uint8_t> out(media::Rgb24Stride(66) * 50);
    ASSERT_TRUE(media::ConvertToRgb24(frame.view, out.data(), media::Rgb24Stride(66)));
    // The bottom right pixel, x = 65 and y = 49, depends on the last chroma pair of the last
    // chroma row, so its colour shows that the separate block was read to its end.
    EXPECT_TRUE(Near(&out[(49 * media::Rgb24Stride(66)) + 65 * 3], kQuadrants.br, 4));
}

// ---- Preview -----------------------------------------------------------------------------------

struct PreviewCase {
    PixelFormat format;
    SizeCase source;
    SizeCase out;
};

// Gives 7 × 3 × 3 = 63 cases from the first loop and 7 × 2 = 14 from the second, 77 in all; each
// runs both Preview tests.
std::vector<PreviewCase> PreviewCases() {
    std::vector<PreviewCase> cases;
    for (PixelFormat f : kAllFormats)
        for (SizeCase src : {SizeCase{640, 480}, SizeCase{1920, 1080}, SizeCase{642, 482}})
            for (SizeCase out : {SizeCase{161, 113}, SizeCase{322, 226}, SizeCase{7, 3}})
                cases.push_back({f, src, out});
    // Upscaling a small frame, and a frame of one pixel.
    for (PixelFormat f : kAllFormats) {
        cases.push_back({f, {160, 120}, {483, 339}});
        cases.push_back({f, {1, 1}, {5, 4}});
    }
    return cases;
}

class Preview : public testing::TestWithParam<PreviewCase> {};

TEST_P(Preview, FillsExactlyTheAskedRectangleUprightAndOpaque) {
    const PreviewCase c = GetParam();
    // A single pixel can hold only one colour, so the quadrants could not be told apart in that
    // source.
    const bool one = c.source.w == 1;
    const Pattern pattern = one ? kUniform : kQuadrants;
    auto frame = MakeFrame(c.format, c.source.w, c.source.h, pattern);
    const size_t stride = c.out.w * 4 + 20;  // padding that must stay untouched
    // The 64 bytes behind the last row and the padding within each row share the marker 0x5A, so a
    // write outside the rectangle shows up in either place.
    std::vector<uint8_t> out(stride * c.out.h + 64, 0x5A);
    media::PreviewScratch scratch;
    ASSERT_TRUE(media::RenderPreview(frame.view, out.data(), stride, c.out.w, c.out.h, scratch));
    for (int y = 0; y < c.out.h; ++y) {
        // The fourth byte of each pixel is alpha, and 255 makes it opaque. Checking it everywhere
        // also proves that no pixel was left out, since the marker is 0x5A.
        for (int x = 0; x < c.out.w; ++x) ASSERT_EQ(out[y * stride + x * 4 + 3], 255) << x << "," << y;
        for (size_t i = c.out.w * 4; i < stride; ++i) ASSERT_EQ(out[y * stride + i], 0x5A) << "row padding " << y;
    }
    for (size_t i = stride * c.out.h; i < out.size(); ++i) ASSERT_EQ(out[i], 0x5A);
    // Corners keep their quadrant's colour: nothing flipped or mirrored, the whole frame shown.
    const int tol = c.format == PixelFormat::MJPEG ? 12 : 4;
    // Four corners and two inner points. Integer division keeps the inner ones in their quadrants
    // even for the 7x3 output: 7 / 4 and 3 / 4 give (1, 0), 21 / 4 and 9 / 4 give (5, 2).
    const struct {
        int x, y;
        Rgb want;
    } probes[] = {{0, 0, pattern.tl},
                  {c.out.w - 1, 0, pattern.tr},
                  {0, c.out.h - 1, pattern.bl},
                  {c.out.w - 1, c.out.h - 1, pattern.br},
                  {c.out.w / 4, c.out.h / 4, pattern.tl},
                  {c.out.w * 3 / 4, c.out.h * 3 / 4, pattern.br}};
    for (const auto& p : probes) {
        const uint8_t* px = &out[p.y * stride + p.x * 4];
        EXPECT_TRUE(Near(px, p.want, tol)) << "at " << p.x << "," << p.y << ": " << Describe(px)
                                           << " want R=" << p.want.r << " G=" << p.want.g << " B=" << p.want.b;
    }
}

TEST_P(Preview, SteadyStreamReusesTheScratchBuffers) {
    const PreviewCase c = GetParam();
    auto frame = MakeFrame(c.format, c.source.w, c.source.h, kQuadrants);
    std::vector<uint8_t> out(c.out.w * 4 * c.out.h);
    media::PreviewScratch scratch;
    // The first call may allocate; the addresses taken after it are the ones that must last.
    ASSERT_TRUE(media::RenderPreview(frame.view, out.data(), c.out.w * 4, c.out.w, c.out.h, scratch));
    const uint8_t* a = scratch.a.data();
    const uint8_t* b = scratch.b.data();
    const uint8_t* cc = scratch.c.data();
    for (int i = 0; i < 3; ++i)
        ASSERT_TRUE(media::RenderPreview(frame.view, out.data(), c.out.w * 4, c.out.w, c.out.h, scratch));
    // Unchanged addresses mean that three more frames of the same format and sizes did not make
    // the buffers move to new memory.
    EXPECT_EQ(a, scratch.a.data());
    EXPECT_EQ(b, scratch.b.data());
    EXPECT_EQ(cc, scratch.c.data());
}

// The name carries the format and both sizes because gtest requires it to be unique within the
// suite.
INSTANTIATE_TEST_SUITE_P(Cases, Preview, testing::ValuesIn(PreviewCases()), [](const auto& param_info) {
    const PreviewCase& c = param_info.param;
    return std::string(fixtures::Name(c.format)) + "_" + std::to_string(c.source.w) + "x" + std::to_string(c.source.h) +
           "_to_" + std::to_string(c.out.w) + "x" + std::to_string(c.out.h);
});

TEST(PreviewSampling, FineHorizontalStripesStayDistinctAtHalfSize) {
    // A picture of 2-pixel vertical stripes shown at half size: nearest sampling picks whole
    // stripes, so the output alternates too (no blur into one grey).
    const int w = 64, h = 8;
    fixtures::GuardedBytes bytes(static_cast<size_t>(w) * 3 * h);
    // Columns 0 and 1 are black, 2 and 3 white, and so on, the same in each row.
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) std::memset(bytes.data() + (y * w + x) * 3, (x / 2) % 2 ? 255 : 0, 3);
    media::FrameView v;
    v.format = PixelFormat::BGR;
    v.width = w;
    v.height = h;
    v.planes[0] = bytes.data();
    v.strides[0] = w * 3;
    v.size = bytes.size();
    std::vector<uint8_t> out(32 * 4 * 4);
    media::PreviewScratch scratch;
    ASSERT_TRUE(media::RenderPreview(v, out.data(), 32 * 4, 32, 4, scratch));
    // Output column x covers source columns 2x and 2x + 1, which belong to the same stripe, so
    // either may be picked: column 5 comes from 10 or 11, and 10 / 2 = 5 is odd, hence 255.
    for (int x = 0; x < 32; ++x) EXPECT_EQ(out[x * 4], x % 2 ? 255 : 0) << x;
}

}  // namespace
