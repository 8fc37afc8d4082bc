// The virtual camera's picture, shared by the camera and by tests: default colours, the colour controls, the counter
// layout and checks on 24-bit BGR images.
#pragma once

// Header-only and free of GStreamer so that any test (streaming, app, end-to-end) can check what it received.
//
// The picture of a W x H frame:
//   - rows [0, SplitRow(H)) are the top colour, rows [SplitRow(H), H) the bottom colour;
//     SplitRow is H/2 rounded down to even, so 4:2:0 chroma never straddles the split.
//   - a frame counter of kCounterBits blocks, most significant bit first, drawn over the top colour:
//     block k (0..15) covers x in [B*(1+k), B*(2+k)), y in [B, 2B), white (255,255,255) for a 1 bit,
//     black (0,0,0) for a 0 bit, where B = CounterGeometry(W, H).block (8 for frames >= 144x48).
//     The rectangle [0, 18B) x [0, 3B) is the counter area; everything outside it is plain colour.
//     Frames narrower than 36 px or lower than 12 px carry no counter (B = 0).
//   - raw formats count frames since the stream started modulo 2^16; MJPEG reuses a cycle of
//     kJpegCycle pre-encoded frames, so its counter is the frame number modulo kJpegCycle.
//   - brightness and contrast change the two colours (see Adjust), never the counter blocks.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>

namespace vcam {

struct Rgb {
    uint8_t r = 0, g = 0, b = 0;
    friend bool operator==(const Rgb&, const Rgb&) = default;
};

struct Colours {
    Rgb top, bottom;
};

inline constexpr int kCounterBits = 16;
inline constexpr int kJpegCycle = 16;

inline constexpr int kBrightnessMin = -100, kBrightnessMax = 100, kBrightnessDefault = 0;
inline constexpr int kContrastMin = 0, kContrastMax = 200, kContrastDefault = 100;

// Colours of the device at position `index` in the description when it gives none of its own.
// Eight pairs, then they repeat. None is close to white or black, so no colour reads as a counter block.
inline Colours DefaultColours(int index) {
    static constexpr Colours kTable[8] = {
        {{224, 48, 48}, {48, 48, 224}},    // red over blue
        {{48, 192, 48}, {224, 192, 48}},   // green over amber
        {{192, 48, 192}, {48, 192, 192}},  // magenta over cyan
        {{160, 96, 32}, {96, 160, 224}},   // brown over sky
        {{48, 48, 224}, {224, 48, 48}},    // blue over red
        {{224, 192, 48}, {48, 192, 48}},   // amber over green
        {{48, 192, 192}, {192, 48, 192}},  // cyan over magenta
        {{96, 160, 224}, {160, 96, 32}},   // sky over brown
    };
    return kTable[((index % 8) + 8) % 8];
}

// One channel after the controls: 128 + (c - 128) * contrast / 100 + brightness, with C++ integer
// division (truncating toward zero), clamped to 0..255. Brightness -100..100 (0 = unchanged) is an
// additive offset on R, G and B; contrast 0..200 (100 = unchanged) is a percentage around 128.
inline uint8_t AdjustChannel(int c, int brightness, int contrast) {
    int v = 128 + (c - 128) * contrast / 100 + brightness;
    return static_cast<uint8_t>(std::clamp(v, 0, 255));
}

inline Rgb Adjust(Rgb c, int brightness, int contrast) {
    return {AdjustChannel(c.r, brightness, contrast), AdjustChannel(c.g, brightness, contrast),
            AdjustChannel(c.b, brightness, contrast)};
}

// Rows [0, SplitRow(h)) are the top half.
inline int SplitRow(int height) {
    return (height / 2) & ~1;
}

struct CounterLayout {
    int block = 0;                      // block edge in pixels; 0 means the frame has no counter
    int areaWidth = 0, areaHeight = 0;  // the counter area [0, areaWidth) x [0, areaHeight)
    int BlockX(int k) const { return block * (1 + k); }
    int BlockY() const { return block; }
};

inline CounterLayout CounterGeometry(int width, int height) {
    int b = std::min({8, width / 18, height / 6}) & ~1;
    if (b < 2) return {};
    return {b, 18 * b, 3 * b};
}

// A view of B, G, R pixels: 24-bit rows (pixelBytes 3) or 32-bit little-endian xRGB rows such as
// QImage::Format_RGB32 (pixelBytes 4). Rows run top-down with `stride` bytes between them; a bottom-up DIB
// is viewed with data at its last row and a negative stride.
struct BgrView {
    const uint8_t* data = nullptr;
    int width = 0, height = 0;
    ptrdiff_t stride = 0;
    int pixelBytes = 3;
    Rgb At(int x, int y) const {
        const uint8_t* p = data + y * stride + static_cast<ptrdiff_t>(x) * pixelBytes;
        return {p[2], p[1], p[0]};
    }
};

struct CheckResult {
    bool ok = true;
    long badPixels = 0;
    std::string firstBad;  // "row Y col X: got (r,g,b) expected (r,g,b)"
    explicit operator bool() const { return ok; }
};

// Checks every pixel of every row outside the counter area against the expected halves, each channel
// within `tolerance`. `boundaryBand` rows on each side of the split are skipped (lossy formats ring there).
// `sourceWidth` x `sourceHeight` is the camera's frame size when `img` is a scaled copy of it (a preview):
// the split and the counter area are then scaled, and one more row around the split is skipped for the
// filter. 0 means the image is the frame itself.
inline CheckResult CheckHalves(const BgrView& img, Rgb top, Rgb bottom, int tolerance, int boundaryBand = 0,
                               int sourceWidth = 0, int sourceHeight = 0) {
    CheckResult res;
    const bool scaled = sourceWidth > 0 && sourceHeight > 0 && (sourceWidth != img.width || sourceHeight != img.height);
    const int sw = scaled ? sourceWidth : img.width, sh = scaled ? sourceHeight : img.height;
    const CounterLayout layout = CounterGeometry(sw, sh);
    // Scaled: everything the counter or the split touches in the source, rounded outwards.
    auto sx = [&](int x) {
        return scaled ? static_cast<int>((static_cast<long long>(x) * img.width + sw - 1) / sw) : x;
    };
    auto sy = [&](int y) {
        return scaled ? static_cast<int>((static_cast<long long>(y) * img.height + sh - 1) / sh) : y;
    };
    const int split = scaled ? static_cast<int>(static_cast<long long>(SplitRow(sh)) * img.height / sh) : SplitRow(sh);
    const int band = boundaryBand + (scaled ? 1 : 0);
    const int areaW = layout.areaWidth ? sx(layout.areaWidth) + (scaled ? 1 : 0) : 0;
    const int areaH = layout.areaHeight ? sy(layout.areaHeight) + (scaled ? 1 : 0) : 0;
    for (int y = 0; y < img.height; ++y) {
        if (y >= split - band && y < split + band) continue;
        const Rgb want = y < split ? top : bottom;
        for (int x = 0; x < img.width; ++x) {
            if (x < areaW && y < areaH) continue;
            const Rgb got = img.At(x, y);
            if (std::abs(got.r - want.r) <= tolerance && std::abs(got.g - want.g) <= tolerance &&
                std::abs(got.b - want.b) <= tolerance)
                continue;
            if (res.ok) {
                char buf[128];
                std::snprintf(buf, sizeof buf, "row %d col %d: got (%d,%d,%d) expected (%d,%d,%d)", y, x, got.r, got.g,
                              got.b, want.r, want.g, want.b);
                res.firstBad = buf;
            }
            res.ok = false;
            ++res.badPixels;
        }
    }
    return res;
}

// Reads the frame counter. Empty when the frame has no counter or a block is neither near white nor near
// black in all three channels (a flipped or mirrored image, or a picture that is not the virtual camera's).
// For a scaled copy give the camera's frame size: the block centres are scaled, which reads reliably while a
// block is 3 or more pixels wide in the image (a 640x480 frame down to 240x180, for example).
inline std::optional<uint32_t> DecodeCounter(const BgrView& img, int sourceWidth = 0, int sourceHeight = 0) {
    const bool scaled = sourceWidth > 0 && sourceHeight > 0;
    const int sw = scaled ? sourceWidth : img.width, sh = scaled ? sourceHeight : img.height;
    const CounterLayout layout = CounterGeometry(sw, sh);
    if (layout.block == 0) return std::nullopt;
    uint32_t value = 0;
    for (int k = 0; k < kCounterBits; ++k) {
        // Centre of the block in source pixels (x2 to keep the half pixel), mapped to the image.
        const long long cx2 = 2LL * layout.BlockX(k) + layout.block, cy2 = 2LL * layout.BlockY() + layout.block;
        const int cx = static_cast<int>(cx2 * img.width / (2LL * sw)),
                  cy = static_cast<int>(cy2 * img.height / (2LL * sh));
        if (cx >= img.width || cy >= img.height) return std::nullopt;
        const Rgb p = img.At(cx, cy);
        const bool white = p.r >= 192 && p.g >= 192 && p.b >= 192;
        const bool black = p.r <= 64 && p.g <= 64 && p.b <= 64;
        if (!white && !black) return std::nullopt;
        value = (value << 1) | (white ? 1u : 0u);
    }
    return value;
}

}  // namespace vcam
