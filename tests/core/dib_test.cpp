// DIB sections: row layout for padded widths and both row orders, refused headers, shared handles.
#include <gtest/gtest.h>

#include <cctype>
#include <limits>
#include <ostream>
#include <string>

#include "platform/gdi/dib.h"

namespace {

// Makes DIB sections from hand-built headers and checks the handle, the pixel memory and the live
// count that result. Info gives an uncompressed header, 24-bit unless told otherwise. One table
// lists accepted sizes with their expected row length; a second holds input to be refused, mostly
// a good header edited through With. The last test follows one handle through its holders until it
// goes stale.
BITMAPINFO Info(LONG w, LONG h, WORD bits = 24) {
    BITMAPINFO bi{};
    bi.bmiHeader.biSize = sizeof(BITMAPINFOHEADER);
    bi.bmiHeader.biWidth = w;
    bi.bmiHeader.biHeight = h;
    bi.bmiHeader.biPlanes = 1;
    bi.bmiHeader.biBitCount = bits;
    bi.bmiHeader.biCompression = BI_RGB;
    return bi;
}

// The stride is a literal, so the test shares no formula with the code it checks. A negative
// height means rows stored top-down.
struct LayoutCase {
    LONG width;
    LONG height;
    WORD bits;
    size_t stride;
};

// GoogleTest finds this overload by argument type and prints a failing case as, for example,
// 642x-482@24.
void PrintTo(const LayoutCase& c, std::ostream* os) {
    *os << c.width << "x" << c.height << "@" << c.bits;
}

class DibLayout : public testing::TestWithParam<LayoutCase> {};

TEST_P(DibLayout, RowsArePaddedToFourBytesAndMemoryIsZeroed) {
    const LayoutCase c = GetParam();
    const BITMAPINFO bi = Info(c.width, c.height, c.bits);
    void* bits = nullptr;
    HBITMAP h = CreateDIBSection(nullptr, &bi, DIB_RGB_COLORS, &bits, nullptr, 0);
    ASSERT_NE(h, nullptr);
    ASSERT_NE(bits, nullptr);
    DibDescription d;
    ASSERT_TRUE(GetDibDescription(h, &d));
    // Rows are counted by the height's magnitude: -482 gives 482 rows, so 1928 * 482 = 929296
    // bytes.
    const size_t rows = static_cast<size_t>(c.height < 0 ? -c.height : c.height);
    EXPECT_EQ(d.stride, c.stride);
    EXPECT_EQ(d.sizeImage, c.stride * rows);
    EXPECT_EQ(d.height, c.height);  // the row order is kept as the header gives it
    EXPECT_EQ(d.bits, bits);
    const auto* p = static_cast<const unsigned char*>(bits);
    size_t nonZero = 0;
    for (size_t i = 0; i < d.sizeImage; ++i) nonZero += p[i] != 0;
    EXPECT_EQ(nonZero, 0u);
    // The whole memory is writable (ASan reports an overrun here).
    static_cast<unsigned char*>(bits)[d.sizeImage - 1] = 0xff;
    EXPECT_TRUE(DeleteObject(h));
}

// At 24 bits a row takes 3 bytes per pixel, rounded up to a multiple of 4: width 641 gives 1923
// and so 1924, width 642 gives 1926 and so 1928. At 32 bits, 641 * 4 = 2564 needs no padding.
INSTANTIATE_TEST_SUITE_P(Widths, DibLayout,
                         testing::Values(LayoutCase{1, 1, 24, 4}, LayoutCase{2, 3, 24, 8}, LayoutCase{3, 2, 24, 12},
                                         LayoutCase{641, 4, 24, 1924}, LayoutCase{642, 4, 24, 1928},
                                         LayoutCase{642, -482, 24, 1928}, LayoutCase{1, -1, 24, 4},
                                         LayoutCase{641, -3, 32, 2564}),
                         [](const testing::TestParamInfo<LayoutCase>& param) {
                             // Test names can't hold a minus sign, so 642 by -482 becomes
                             // 642xminus482_24bit.
                             const LayoutCase& c = param.param;
                             return std::to_string(c.width) + "x" + (c.height < 0 ? "minus" : "") +
                                    std::to_string(c.height < 0 ? -c.height : c.height) + "_" + std::to_string(c.bits) +
                                    "bit";
                         });

struct BadCase {
    const char* what;
    BITMAPINFO info;
    // When set, the call gets a null header pointer and info goes unused.
    bool nullInfo = false;
};

void PrintTo(const BadCase& c, std::ostream* os) {
    *os << c.what;
}

// bi is a copy, so the edits don't reach kGood. The lambdas passed in must capture nothing, or
// they would not convert to this function pointer.
BITMAPINFO With(BITMAPINFO bi, void (*edit)(BITMAPINFOHEADER&)) {
    edit(bi.bmiHeader);
    return bi;
}

class DibRefused : public testing::TestWithParam<BadCase> {};

std::string CaseName(const testing::TestParamInfo<BadCase>& info) {
    std::string name = info.param.what;
    // Test names allow no spaces, so "8 bits" becomes 8_bits; two texts that differ only in such
    // characters would clash.
    for (char& ch : name)
        if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
    return name;
}

TEST_P(DibRefused, GivesNoHandleAndNoPointer) {
    const BadCase& c = GetParam();
    void* bits = reinterpret_cast<void*>(0x1);
    const long before = gdi_accounting::LiveDibs();
    HBITMAP h = CreateDIBSection(nullptr, c.nullInfo ? nullptr : &c.info, DIB_RGB_COLORS, &bits, nullptr, 0);
    EXPECT_EQ(h, nullptr) << c.what;
    EXPECT_EQ(bits, nullptr) << c.what;
    EXPECT_EQ(gdi_accounting::LiveDibs(), before);
}

const BITMAPINFO kGood = Info(640, 480);

// The lowest height is a case of its own because -2147483648 has no positive counterpart in a
// LONG, so its magnitude can't be taken in that type.
INSTANTIATE_TEST_SUITE_P(
    Headers, DibRefused,
    testing::Values(BadCase{"no info", kGood, true},
                    BadCase{"header too small", With(kGood, [](BITMAPINFOHEADER& h) { h.biSize = 12; })},
                    BadCase{"zero width", With(kGood, [](BITMAPINFOHEADER& h) { h.biWidth = 0; })},
                    BadCase{"negative width", With(kGood, [](BITMAPINFOHEADER& h) { h.biWidth = -5; })},
                    BadCase{"zero height", With(kGood, [](BITMAPINFOHEADER& h) { h.biHeight = 0; })},
                    BadCase{"lowest height",
                            With(kGood, [](BITMAPINFOHEADER& h) { h.biHeight = std::numeric_limits<LONG>::min(); })},
                    BadCase{"8 bits", With(kGood, [](BITMAPINFOHEADER& h) { h.biBitCount = 8; })},
                    BadCase{"16 bits", With(kGood, [](BITMAPINFOHEADER& h) { h.biBitCount = 16; })},
                    BadCase{"0 bits", With(kGood, [](BITMAPINFOHEADER& h) { h.biBitCount = 0; })},
                    BadCase{"compressed", With(kGood, [](BITMAPINFOHEADER& h) { h.biCompression = 3; })},
                    BadCase{"two planes", With(kGood, [](BITMAPINFOHEADER& h) { h.biPlanes = 2; })},
                    BadCase{"byte count overflows", With(kGood,
                                                         [](BITMAPINFOHEADER& h) {
                                                             // A padded row is 6442450944 bytes, already past 32
                                                             // bits; times 2147483647 rows, the total passes the
                                                             // signed 64-bit range.
                                                             h.biWidth = std::numeric_limits<LONG>::max();
                                                             h.biHeight = std::numeric_limits<LONG>::max();
                                                         })},
                    BadCase{"over the cap", With(kGood,
                                                 [](BITMAPINFOHEADER& h) {
                                                     // 16384 * 3 = 49152 bytes a row, times 8192 rows =
                                                     // 402653184. With a negative height the cap has to
                                                     // be applied to the magnitude.
                                                     h.biWidth = 16384;
                                                     h.biHeight = -8192;  // 384 MiB at 24 bits
                                                 })}),
    CaseName);

TEST(DibHandles, SharedDibLivesUntilItsLastHolderAndStaleHandlesFail) {
    const BITMAPINFO bi = Info(4, 4);
    void* bits = nullptr;
    const long before = gdi_accounting::LiveDibs();
    HBITMAP h = CreateDIBSection(nullptr, &bi, DIB_RGB_COLORS, &bits, nullptr, 0);
    ASSERT_NE(h, nullptr);
    // Holders go from 1 to 2 here, then to 1 and 0 with the two deletions; only the second may
    // free the memory.
    EXPECT_TRUE(DibRetain(h));
    EXPECT_TRUE(DeleteObject(h));  // the first holder goes
    DibDescription d;
    ASSERT_TRUE(GetDibDescription(h, &d));  // still alive for the second
    EXPECT_EQ(d.bits, bits);
    EXPECT_TRUE(DeleteObject(h));
    EXPECT_EQ(gdi_accounting::LiveDibs(), before);
    // From here the handle names nothing: deleting, retaining and describing must each report
    // failure.
    EXPECT_FALSE(DeleteObject(h));  // stale
    EXPECT_FALSE(DibRetain(h));
    EXPECT_FALSE(GetDibDescription(h, &d));
    EXPECT_FALSE(DeleteObject(reinterpret_cast<HBITMAP>(0x1234567)));  // foreign
    EXPECT_FALSE(DeleteObject(nullptr));
}

}  // namespace
