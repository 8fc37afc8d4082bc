// Which JPEG frames the preview shows and a grab takes: real encoded frames spoilt as cameras and buses spoil them,
// each with the decoder's warning that takes or refuses it.
#include <gtest/gtest.h>

// clang-format off
#include <cstdio>  // before jpeglib.h, which uses FILE
#include <jpeglib.h>
#include <jerror.h>
// clang-format on

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <ostream>
#include <stdexcept>
#include <string>
#include <vector>

#include "tests/media/frame_fixtures.h"

namespace {

using Bytes = std::vector<uint8_t>;
using fixtures::Pattern;
using fixtures::Rgb;

constexpr Pattern kQuadrants{{255, 0, 0}, {0, 0, 255}, {30, 160, 90}, {240, 200, 20}};
constexpr int kW = 320, kH = 240;

struct Encoding {
    int restartRows = 0;  // MCU rows per restart interval; 0: none
    bool progressive = false;
};

// A 4:2:2 baseline (or progressive) JFIF of the quadrants, as camera encoders write them, with libjpeg's own
// encoder so that restart intervals can be asked for.
Bytes Encode(const Encoding& e) {
    std::vector<uint8_t> bgr(static_cast<size_t>(kW) * kH * 3);
    for (int y = 0; y < kH; ++y)
        for (int x = 0; x < kW; ++x) {
            const Rgb c = fixtures::ColourAt(kQuadrants, x, y, kW, kH);
            uint8_t* d = &bgr[(static_cast<size_t>(y) * kW + x) * 3];
            d[0] = static_cast<uint8_t>(c.b);
            d[1] = static_cast<uint8_t>(c.g);
            d[2] = static_cast<uint8_t>(c.r);
        }
    jpeg_compress_struct c{};
    jpeg_error_mgr err{};
    c.err = jpeg_std_error(&err);
    jpeg_create_compress(&c);
    unsigned char* out = nullptr;
    unsigned long size = 0;
    jpeg_mem_dest(&c, &out, &size);
    c.image_width = kW;
    c.image_height = kH;
    c.input_components = 3;
    c.in_color_space = JCS_EXT_BGR;
    jpeg_set_defaults(&c);
    jpeg_set_quality(&c, 90, TRUE);
    c.comp_info[0].h_samp_factor = 2;
    c.comp_info[0].v_samp_factor = 1;
    c.restart_in_rows = e.restartRows;
    if (e.progressive) jpeg_simple_progression(&c);
    jpeg_start_compress(&c, TRUE);
    while (c.next_scanline < c.image_height) {
        JSAMPROW row = &bgr[static_cast<size_t>(c.next_scanline) * kW * 3];
        jpeg_write_scanlines(&c, &row, 1);
    }
    jpeg_finish_compress(&c);
    Bytes bytes(out, out + size);
    free(out);
    jpeg_destroy_compress(&c);
    return bytes;
}

// ---- Places in a JPEG ---------------------------------------------------------------------------

bool IsRestart(uint8_t m) {
    return m >= 0xD0 && m <= 0xD7;
}

// Where the first segment-level marker 0xFF `marker` starts, walking the headers from SOI.
size_t HeaderMarker(const Bytes& j, uint8_t marker) {
    size_t at = 2;
    while (at + 4 <= j.size() && j[at] == 0xFF) {
        if (j[at + 1] == marker) return at;
        at += 2 + (static_cast<size_t>(j[at + 2]) << 8 | j[at + 3]);
    }
    throw std::runtime_error("no such marker");
}

// Where the entropy-coded data of the first scan starts.
size_t ScanData(const Bytes& j) {
    const size_t sos = HeaderMarker(j, 0xDA);
    return sos + 2 + (static_cast<size_t>(j[sos + 2]) << 8 | j[sos + 3]);
}

// Where every restart marker of the first scan starts.
std::vector<size_t> Restarts(const Bytes& j) {
    std::vector<size_t> at;
    for (size_t i = ScanData(j); i + 1 < j.size(); ++i)
        if (j[i] == 0xFF && IsRestart(j[i + 1])) at.push_back(i);
    return at;
}

Bytes InsertAt(Bytes j, size_t at, const Bytes& what) {
    j.insert(j.begin() + static_cast<ptrdiff_t>(at), what.begin(), what.end());
    return j;
}

Bytes Zeros(size_t n) {
    return Bytes(n, 0x00);
}

// Camera padding: bytes before every restart marker, back to front so that the places stay right.
Bytes PadRestarts(Bytes j, size_t n) {
    const std::vector<size_t> at = Restarts(j);
    for (auto it = at.rbegin(); it != at.rend(); ++it) j = InsertAt(std::move(j), *it, Zeros(n));
    return j;
}

// ---- The table ----------------------------------------------------------------------------------

struct RuleCase {
    const char* name;
    Encoding encoding;
    std::function<Bytes(Bytes)> spoil;
    bool shown;    // the preview takes it
    bool grabbed;  // a grab takes it
    int code;      // the warning that refused it, or the harmless one decoded past; 0: none
    int capsW = kW, capsH = kH;
};

const Encoding kPlain{};
const Encoding kRestarts{1, false};  // a restart marker after every MCU row, as many webcams send
const Encoding kProgressive{0, true};

// The case's frame as the camera's caps describe it (MJPEG is full range).
media::FrameView MjpegView(const RuleCase& c, const uint8_t* data, size_t size) {
    media::FrameView v;
    v.format = media::PixelFormat::MJPEG;
    v.width = c.capsW;
    v.height = c.capsH;
    v.planes[0] = data;
    v.size = size;
    v.fullRange = true;
    return v;
}

const RuleCase kRuleCases[] = {
    {"Whole", kPlain, [](Bytes j) { return j; }, true, true, 0},
    {"WholeWithRestarts", kRestarts, [](Bytes j) { return j; }, true, true, 0},
    // Padding outside the coded picture: any amount in the headers, a few bytes after coded data.
    {"TwoBytesBeforeTheScan", kPlain, [](Bytes j) { return InsertAt(j, HeaderMarker(j, 0xDA), Zeros(2)); }, true, true,
     JWRN_EXTRANEOUS_DATA},
    {"OneByteBeforeTheTables", kPlain, [](Bytes j) { return InsertAt(j, HeaderMarker(j, 0xDB), {0x7F}); }, true, true,
     JWRN_EXTRANEOUS_DATA},
    {"ManyBytesBeforeTheScan", kPlain, [](Bytes j) { return InsertAt(j, HeaderMarker(j, 0xDA), Bytes(600, 0x41)); },
     true, true, JWRN_EXTRANEOUS_DATA},
    {"TwoBytesBeforeTheEnd", kPlain, [](Bytes j) { return InsertAt(j, j.size() - 2, Zeros(2)); }, true, true,
     JWRN_EXTRANEOUS_DATA},
    {"BytesBeforeEveryRestart", kRestarts, [](Bytes j) { return PadRestarts(j, 3); }, true, true, JWRN_EXTRANEOUS_DATA},
    {"FifteenBytesBeforeEveryRestart", kRestarts, [](Bytes j) { return PadRestarts(j, 15); }, true, true,
     JWRN_EXTRANEOUS_DATA},
    // Anything after the end marker is never read.
    {"GarbageAfterTheEnd", kPlain,
     [](Bytes j) {
         Bytes tail(300);
         for (size_t i = 0; i < tail.size(); ++i) tail[i] = static_cast<uint8_t>(i * 37 + 5);
         return InsertAt(j, j.size(), tail);
     },
     true, true, 0},
    {"ZerosAfterTheEnd", kPlain, [](Bytes j) { return InsertAt(j, j.size(), Zeros(4096)); }, true, true, 0},
    // The end marker missing after a whole scan: every byte of the picture is there.
    {"NoEndMarker", kPlain, [](Bytes j) { return Bytes(j.begin(), j.end() - 2); }, true, true, JWRN_JPEG_EOF},
    {"NoEndMarkerWithRestarts", kRestarts, [](Bytes j) { return Bytes(j.begin(), j.end() - 2); }, true, true,
     JWRN_JPEG_EOF},
    // Of several scans, the missing end may be missing scans: refused.
    {"NoEndMarkerOfSeveralScans", kProgressive, [](Bytes j) { return Bytes(j.begin(), j.end() - 2); }, false, false,
     JWRN_JPEG_EOF},
    {"ProgressiveCutAfterAScan", kProgressive,
     [](Bytes j) {
         // Everything up to the second scan's header: a whole first scan, then nothing.
         size_t second = ScanData(j);
         while (!(j[second] == 0xFF && j[second + 1] != 0x00 && !IsRestart(j[second + 1]))) ++second;
         return Bytes(j.begin(), j.begin() + static_cast<ptrdiff_t>(second));
     },
     false, false, JWRN_JPEG_EOF},
    // Truncated: bytes of the picture are missing.
    {"CutInTheScan", kPlain,
     [](Bytes j) { return Bytes(j.begin(), j.begin() + static_cast<ptrdiff_t>(j.size() * 2 / 3)); }, false, false,
     JWRN_HIT_MARKER},
    {"CutOneByteIntoTheEnd", kPlain, [](Bytes j) { return Bytes(j.begin(), j.end() - 3); }, false, false,
     JWRN_HIT_MARKER},
    {"CutInTheScanWithRestarts", kRestarts,
     [](Bytes j) { return Bytes(j.begin(), j.begin() + static_cast<ptrdiff_t>(j.size() * 2 / 3)); }, false, false,
     JWRN_HIT_MARKER},
    {"CutInTheHeaders", kPlain,
     [](Bytes j) { return Bytes(j.begin(), j.begin() + static_cast<ptrdiff_t>(ScanData(j) - 4)); }, false, false,
     JWRN_JPEG_EOF},
    {"PacketLost", kPlain,
     [](Bytes j) {
         const size_t at = ScanData(j) + 400;
         j.erase(j.begin() + static_cast<ptrdiff_t>(at), j.begin() + static_cast<ptrdiff_t>(at + 128));
         return j;
     },
     false, false, JWRN_HIT_MARKER},
    // Too much after coded data: what a damaged scan that ended early leaves.
    {"SixteenBytesBeforeARestart", kRestarts, [](Bytes j) { return InsertAt(j, Restarts(j)[5], Zeros(16)); }, false,
     false, JWRN_EXTRANEOUS_DATA},
    {"ManyBytesBeforeTheEnd", kPlain, [](Bytes j) { return InsertAt(j, j.size() - 2, Zeros(40)); }, false, false,
     JWRN_EXTRANEOUS_DATA},
    // Restart markers damaged: lost (the decoder then skips the next interval looking for it), or out of order.
    {"RestartMarkerLost", kRestarts,
     [](Bytes j) {
         const size_t at = Restarts(j)[7];
         j.erase(j.begin() + static_cast<ptrdiff_t>(at), j.begin() + static_cast<ptrdiff_t>(at + 2));
         return j;
     },
     false, false, JWRN_EXTRANEOUS_DATA},
    {"RestartMarkerOutOfOrder", kRestarts,
     [](Bytes j) {
         const size_t at = Restarts(j)[7];
         j[at + 1] = static_cast<uint8_t>(0xD0 + (j[at + 1] - 0xD0 + 3) % 8);
         return j;
     },
     false, false, JWRN_MUST_RESYNC},
    // Corrupt entropy data: a run of one-bits holds no valid code.
    {"CorruptHuffmanData", kPlain,
     [](Bytes j) {
         const size_t at = j.size() - 200;
         for (size_t i = 0; i < 32; i += 2) {
             j[at + i] = 0xFF;
             j[at + i + 1] = 0x00;
         }
         return j;
     },
     false, false, JWRN_HUFF_BAD_CODE},
    // The header's size is not the caps': the preview shows the picture, a grab has no rows for it.
    {"OtherSizeThanTheCaps", kPlain, [](Bytes j) { return j; }, true, false, 0, 640, 480},
};

void PrintTo(const RuleCase& c, std::ostream* os) {
    *os << c.name;
}

class JpegRule : public testing::TestWithParam<RuleCase> {};

bool Near(const uint8_t* p, Rgb want, int tol = 12) {
    return std::abs(p[0] - want.b) <= tol && std::abs(p[1] - want.g) <= tol && std::abs(p[2] - want.r) <= tol;
}

TEST_P(JpegRule, ShownAndGrabbedAsTheDecoderWarned) {
    const RuleCase c = GetParam();
    const Bytes good = Encode(c.encoding);
    const Bytes spoilt = c.spoil(good);
    fixtures::GuardedBytes bytes(spoilt.size());
    std::memcpy(bytes.data(), spoilt.data(), spoilt.size());
    const media::FrameView v = MjpegView(c, bytes.data(), bytes.size());

    constexpr int pw = 161, ph = 113;
    std::vector<uint8_t> preview(static_cast<size_t>(pw) * 4 * ph);
    media::PreviewScratch scratch;
    const bool shown = media::RenderPreview(v, preview.data(), pw * 4, pw, ph, scratch);
    const media::JpegOutcome previewed = media::LastJpegOutcome();
    EXPECT_EQ(shown, c.shown);
    if (c.capsW == kW) {
        EXPECT_EQ(c.shown ? previewed.tolerated : previewed.refusedBy, c.code);
    }
    if (shown) {
        auto at = [&](int x, int y) { return &preview[(static_cast<size_t>(y) * pw + x) * 4]; };
        EXPECT_TRUE(Near(at(pw / 4, ph / 4), kQuadrants.tl));
        EXPECT_TRUE(Near(at(pw * 3 / 4, ph / 4), kQuadrants.tr));
        EXPECT_TRUE(Near(at(pw / 4, ph * 3 / 4), kQuadrants.bl));
        EXPECT_TRUE(Near(at(pw * 3 / 4, ph * 3 / 4), kQuadrants.br));
    }

    const size_t stride = media::Rgb24Stride(c.capsW);
    std::vector<uint8_t> whole(stride * c.capsH);
    const bool grabbed = media::ConvertToRgb24(v, whole.data(), stride);
    EXPECT_EQ(grabbed, c.grabbed);
    if (c.capsW == kW) {
        const media::JpegOutcome converted = media::LastJpegOutcome();
        EXPECT_EQ(c.grabbed ? converted.tolerated : converted.refusedBy, c.code);
    }
    if (grabbed) {
        // Every row down to the last: a frame taken is decoded whole.
        for (int y : {0, kH / 4, kH / 2 + 8, kH - 1})
            for (int x : {0, kW / 4, kW / 2 + 8, kW - 1}) {
                const Rgb want = fixtures::ColourAt(kQuadrants, x, y, kW, kH);
                if (fixtures::EdgeDistance(x, y, kW, kH) < 9) continue;
                EXPECT_TRUE(Near(&whole[static_cast<size_t>(y) * stride + static_cast<size_t>(x) * 3], want))
                    << x << "," << y;
            }
    }

    // Whatever this frame did to the decoder, the next whole one decodes.
    media::FrameView next = v;
    next.planes[0] = good.data();
    next.size = good.size();
    next.width = kW;
    next.height = kH;
    ASSERT_TRUE(media::RenderPreview(next, preview.data(), pw * 4, pw, ph, scratch));
    ASSERT_TRUE(media::ConvertToRgb24(next, whole.data(), media::Rgb24Stride(kW)));
    EXPECT_EQ(media::LastJpegOutcome().tolerated, 0);
}

// A panel of exactly 1/2, 1/4 or 1/8 of the picture is decoded straight into the output at the decoder's own scale:
// the same rule there, nothing written past the output, and the decoder whole again for the next frame.
TEST_P(JpegRule, AtTheDecodersOwnScaleTheSameFramesAreShown) {
    const RuleCase c = GetParam();
    const Bytes good = Encode(c.encoding);
    const Bytes spoilt = c.spoil(good);
    const media::FrameView v = MjpegView(c, spoilt.data(), spoilt.size());
    for (int denom : {2, 4, 8}) {
        SCOPED_TRACE("1/" + std::to_string(denom));
        const int pw = kW / denom, ph = kH / denom;
        const media::JpegScale scale = media::PreviewJpegScale(kW, kH, pw, ph);
        ASSERT_EQ(scale.num * denom, scale.denom) << "not the decoder's own scale";
        // The output ends at a page that cannot be written.
        fixtures::GuardedBytes out(static_cast<size_t>(pw) * 4 * ph);
        std::memset(out.data(), 0x5A, out.size());
        media::PreviewScratch scratch;
        const bool shown = media::RenderPreview(v, out.data(), static_cast<size_t>(pw) * 4, pw, ph, scratch);
        EXPECT_EQ(shown, c.shown);
        if (c.capsW == kW) {
            const media::JpegOutcome o = media::LastJpegOutcome();
            EXPECT_EQ(c.shown ? o.tolerated : o.refusedBy, c.code);
        }
        auto at = [&](const uint8_t* img, int x, int y) { return &img[(static_cast<size_t>(y) * pw + x) * 4]; };
        if (shown) {
            EXPECT_TRUE(Near(at(out.data(), pw / 4, ph / 4), kQuadrants.tl));
            EXPECT_TRUE(Near(at(out.data(), pw * 3 / 4, ph * 3 / 4), kQuadrants.br));
        }
        media::FrameView next = v;
        next.planes[0] = good.data();
        next.size = good.size();
        next.width = kW;
        next.height = kH;
        ASSERT_TRUE(media::RenderPreview(next, out.data(), static_cast<size_t>(pw) * 4, pw, ph, scratch));
        EXPECT_EQ(media::LastJpegOutcome().tolerated, 0);
        EXPECT_TRUE(Near(at(out.data(), pw * 3 / 4, ph / 4), kQuadrants.tr));
        EXPECT_TRUE(Near(at(out.data(), pw / 4, ph * 3 / 4), kQuadrants.bl));
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, JpegRule, testing::ValuesIn(kRuleCases),
                         [](const auto& param_info) { return std::string(param_info.param.name); });

}  // namespace
