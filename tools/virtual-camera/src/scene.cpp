// The camera-like scene picture: procedural detail and noise, libyuv conversion, libjpeg-turbo encoding, shared frames.
#include "scene.h"

#include <libyuv/convert_from_argb.h>
#include <libyuv/planar_functions.h>
#include <turbojpeg.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <deque>
#include <mutex>

namespace vcam {

namespace {

// Builds one procedural ARGB texture, larger than the frame, and cuts a moving window out of it
// for each frame number. `Render` stores the controls and drops the old texture; raw formats
// rebuild at once, so `Write` has just rows to copy and a counter to stamp. For MJPEG the texture
// waits until `Jpeg` misses in the cycle of encoded frames, which a process-wide list shares
// between pictures of equal size and controls. Sharing works because the texture depends on
// nothing but its size and the controls.
constexpr int kJpegQuality = 85;  // what webcams' MJPEG modes send, give or take

// Deterministic mixing with unsigned wraparound and fixed seeds: the same size gives the same
// texture in each element, which the shared encoded frames rely on.
uint32_t Hash(uint32_t x, uint32_t y, uint32_t seed) {
    uint32_t h = x * 374761393u + y * 668265263u + seed * 2246822519u;
    h = (h ^ (h >> 13)) * 1274126177u;
    return h ^ (h >> 16);
}

// Smooth noise in -1..1 on a grid of `cell` pixels (bilinear between hashed corners).
float ValueNoise(int x, int y, int cell, uint32_t seed) {
    // Coordinates must not be negative, or the remainder would be negative too. With x = 30 and
    // cell = 12 the left corner is 2 and fx is 0.5, halfway to corner 3.
    const int cx = x / cell, cy = y / cell;
    const float fx = static_cast<float>(x % cell) / cell, fy = static_cast<float>(y % cell) / cell;
    auto corner = [&](int i, int j) {
        return static_cast<float>(Hash(static_cast<uint32_t>(cx + i), static_cast<uint32_t>(cy + j), seed) & 0xffff) /
                   32767.5f -
               1.0f;
    };
    const float top = corner(0, 0) + (corner(1, 0) - corner(0, 0)) * fx;
    const float bottom = corner(0, 1) + (corner(1, 1) - corner(0, 1)) * fx;
    return top + (bottom - top) * fy;
}

struct Shape {
    float x0, y0, x1, y1;  // bounds as fractions of the texture
    bool ellipse;
    float r, g, b;
};

// A room-like scene: a bright window band, walls and furniture as flat shapes with hard edges,
// textures of several scales on everything, and sensor noise. Written once per size; the
// controls are applied afterwards.
std::vector<uint8_t> Generate(int tw, int th) {
    std::vector<Shape> shapes;
    for (uint32_t i = 0; i < 24; ++i) {
        const auto u = [&](uint32_t k) { return static_cast<float>(Hash(i, k, 7) & 0xffff) / 65535.0f; };
        // Width is 0.05..0.30 and height 0.05..0.35, and the positions are scaled by the space
        // left over, so no shape crosses the right or bottom edge: with h = 0.35, y ends at 0.65
        // at most. Starting y at 0.25 keeps shapes below the window band.
        const float w = 0.05f + 0.25f * u(1), h = 0.05f + 0.3f * u(2);
        const float x = u(3) * (1 - w), y = 0.25f + u(4) * (0.75f - h);
        shapes.push_back({x, y, x + w, y + h, (i % 3) == 0, 40 + 180 * u(5), 40 + 160 * u(6), 30 + 150 * u(7)});
    }
    std::vector<uint8_t> argb(static_cast<size_t>(tw) * th * 4);
    for (int y = 0; y < th; ++y) {
        const float fy = static_cast<float>(y) / th;
        for (int x = 0; x < tw; ++x) {
            const float fx = static_cast<float>(x) / tw;
            float r, g, b;
            if (fy < 0.22f) {  // the window: bright sky with clouds
                const float c = 0.5f + 0.5f * ValueNoise(x, y, 48, 1);
                r = 150 + 70 * c;
                g = 180 + 50 * c;
                b = 225 + 25 * c;
            } else {  // the wall, lit from the left
                const float light = 1.1f - 0.5f * fx;
                r = 170 * light;
                g = 150 * light;
                b = 120 * light;
            }
            for (const Shape& s : shapes) {
                bool in = fx >= s.x0 && fx < s.x1 && fy >= s.y0 && fy < s.y1;
                if (in && s.ellipse) {
                    const float ex = (fx - (s.x0 + s.x1) / 2) / ((s.x1 - s.x0) / 2);
                    const float ey = (fy - (s.y0 + s.y1) / 2) / ((s.y1 - s.y0) / 2);
                    in = ex * ex + ey * ey < 1;
                }
                if (in) {
                    r = s.r;
                    g = s.g;
                    b = s.b;
                }
            }
            // Textures (fabric, wood grain) and the shading of a lens: luma mostly, a little chroma.
            const float tex = 22 * ValueNoise(x, y, 12, 2) + 12 * ValueNoise(x, y, 4, 3) + 5 * ValueNoise(x, y, 2, 4);
            // Full brightness in the centre; in a corner the squares sum to 0.5, which leaves 1 -
            // 0.35 * 0.5 = 0.825.
            const float vignette = 1.0f - 0.35f * ((fx - 0.5f) * (fx - 0.5f) + (fy - 0.5f) * (fy - 0.5f));
            const uint32_t n = Hash(static_cast<uint32_t>(x), static_cast<uint32_t>(y), 5);
            const float grain = static_cast<float>(n % 11) - 5.0f;  // sensor noise
            const float chroma = static_cast<float>((n >> 8) & 7) - 3.5f;
            uint8_t* p = &argb[(static_cast<size_t>(y) * tw + x) * 4];
            // libyuv's ARGB is B, G, R, A in memory. Clamping comes before the cast because
            // converting an out-of-range float to uint8_t is undefined. Chroma noise pushes red
            // and blue in opposite directions and leaves green alone.
            p[0] = static_cast<uint8_t>(std::clamp((b + tex) * vignette + grain - chroma, 0.0f, 255.0f));
            p[1] = static_cast<uint8_t>(std::clamp((g + tex) * vignette + grain, 0.0f, 255.0f));
            p[2] = static_cast<uint8_t>(std::clamp((r + tex) * vignette + grain + chroma, 0.0f, 255.0f));
            p[3] = 255;
        }
    }
    return argb;
}

// Encoded frames shared by every element streaming the same size with the same controls: encoding
// a cycle costs far more than decoding it, and tests and benchmarks open many pipelines.
struct EncodedCycle {
    int width, height, brightness, contrast;
    std::mutex lock;
    std::array<std::shared_ptr<const std::vector<uint8_t>>, kSceneCycle> frames;  // guarded by lock
};

std::shared_ptr<EncodedCycle> SharedCycle(int w, int h, int brightness, int contrast) {
    static std::mutex lock;
    static std::deque<std::shared_ptr<EncodedCycle>> cycles;  // most recent first; a few sizes only
    std::lock_guard g(lock);
    for (auto it = cycles.begin(); it != cycles.end(); ++it) {
        const EncodedCycle& c = **it;
        if (c.width == w && c.height == h && c.brightness == brightness && c.contrast == contrast) {
            std::shared_ptr<EncodedCycle> found = *it;
            cycles.erase(it);
            cycles.push_front(found);
            return found;
        }
    }
    auto made = std::make_shared<EncodedCycle>();
    made->width = w;
    made->height = h;
    made->brightness = brightness;
    made->contrast = contrast;
    cycles.push_front(made);
    // Eviction drops just the list's reference; a picture still holding the cycle goes on using
    // it, while a later request for that key starts an empty one.
    if (cycles.size() > 4) cycles.pop_back();
    return made;
}

}  // namespace

// For raw formats this ends up as little more than a marker: `argb` is emptied after conversion,
// and a non-null `argb_` says that the texture is built.
struct ScenePicture::Texture {
    int width = 0, height = 0;
    std::vector<uint8_t> argb;
    std::shared_ptr<EncodedCycle> cycle;  // MJPEG only
    std::vector<uint8_t> window;          // one frame's ARGB, for encoding
    tjhandle encoder = nullptr;
    ~Texture() {
        if (encoder) tjDestroy(encoder);
    }
    int Stride() const { return width * 4; }
};

ScenePicture::ScenePicture(PixelFormat format, int width, int height)
    : format_(format), width_(width), height_(height) {
    if (IsRaw()) stamp_ = std::make_unique<RawPicture>(format, width, height);
}

ScenePicture::~ScenePicture() = default;

void ScenePicture::Render(int brightness, int contrast) {
    brightness_ = brightness;
    contrast_ = contrast;
    argb_.reset();
    raw_.reset();
    if (IsRaw()) EnsureRawTexture();
}

void ScenePicture::EnsureRawTexture() {
    if (argb_) return;
    // The last window has the largest offset, 4 * 31 = 124 across and 2 * 31 = 62 down, so a
    // 1280x720 frame needs a 1404x782 texture for each window to fit.
    const Pan last = ScenePan(kSceneCycle - 1);
    auto t = std::make_unique<Texture>();
    t->width = width_ + last.dx;
    t->height = height_ + last.dy;
    t->argb = Generate(t->width, t->height);
    if (brightness_ != kBrightnessDefault || contrast_ != kContrastDefault) {
        std::array<uint8_t, 256 * 4> table{};
        for (int v = 0; v < 256; ++v) {
            const uint8_t a = AdjustChannel(v, brightness_, contrast_);
            table[v * 4 + 0] = table[v * 4 + 1] = table[v * 4 + 2] = a;
            table[v * 4 + 3] = 255;
        }
        libyuv::ARGBColorTable(t->argb.data(), t->Stride(), table.data(), 0, 0, t->width, t->height);
    }
    if (IsRaw()) {
        raw_ = std::make_unique<RawPicture>(format_, t->width, t->height);
        raw_->RenderArgb(t->argb.data(), t->Stride());
        t->argb = {};  // the raw texture is all that frames need now
    } else {
        t->cycle = SharedCycle(width_, height_, brightness_, contrast_);
        t->window.resize(static_cast<size_t>(width_) * height_ * 4);
        t->encoder = tjInitCompress();
    }
    argb_ = std::move(t);
}

void ScenePicture::Write(uint8_t* const dst[2], const int dstStride[2], uint64_t frame) const {
    // Nothing is written before the first `Render`, or for MJPEG, which has no `raw_`.
    if (!raw_) return;
    const Pan pan = ScenePan(frame);
    const int planes = format_ == PixelFormat::NV12 ? 2 : 1;
    for (int p = 0; p < planes; ++p) {
        int x = pan.dx, y = pan.dy, rows = height_, bytes = 0;
        switch (format_) {
            // Two pixels share four bytes, so an odd width is rounded up to a whole pair: 5 pixels
            // copy 12 bytes. The even pan keeps the copy starting on a pair.
            case PixelFormat::YUY2:
                x *= 2;
                bytes = ((width_ + 1) / 2) * 4;
                break;
            case PixelFormat::BGR:
                x *= 3;
                bytes = width_ * 3;
                break;
            default:  // NV12: the chroma plane has half the rows, pairs of bytes
                // U and V bytes are interleaved at half resolution, so the byte offset x is the
                // same in both planes while y is halved: frame 3 pans by 12 and 6, which is byte
                // 12 of chroma row 3.
                bytes = p == 0 ? width_ : ((width_ + 1) / 2) * 2;
                if (p == 1) {
                    y /= 2;
                    rows = (height_ + 1) / 2;
                }
                break;
        }
        bytes = std::min(bytes, dstStride[p]);
        const uint8_t* src = raw_->Plane(p) + static_cast<ptrdiff_t>(y) * raw_->Stride(p) + x;
        for (int r = 0; r < rows; ++r)
            std::memcpy(dst[p] + static_cast<ptrdiff_t>(r) * dstStride[p],
                        src + static_cast<ptrdiff_t>(r) * raw_->Stride(p), static_cast<size_t>(bytes));
    }
    stamp_->Stamp(dst, dstStride, static_cast<uint32_t>(frame & 0xffffu));
}

std::shared_ptr<const std::vector<uint8_t>> ScenePicture::Jpeg(uint64_t frame) {
    const int k = static_cast<int>(frame % kSceneCycle);
    // With no texture yet, look in the shared cycle first: if another element has encoded this
    // frame, no scene is generated here.
    std::shared_ptr<EncodedCycle> cycle = argb_ ? argb_->cycle : SharedCycle(width_, height_, brightness_, contrast_);
    {
        // Released before encoding, so other windows of the cycle stay available meanwhile. Two
        // elements may then encode the same frame; the check at the end keeps the first result.
        std::lock_guard g(cycle->lock);
        if (cycle->frames[k]) return cycle->frames[k];
    }
    EnsureRawTexture();
    Texture& t = *argb_;
    const Pan pan = ScenePan(frame);
    // Works on a copy of the window, since the stamp below would otherwise mark the texture that
    // the other frames use.
    libyuv::ARGBCopy(t.argb.data() + static_cast<size_t>(pan.dy) * t.Stride() + static_cast<size_t>(pan.dx) * 4,
                     t.Stride(), t.window.data(), width_ * 4, width_, height_);
    const CounterLayout layout = CounterGeometry(width_, height_);
    // A zero `block` means that the frame has no counter. Bits go from the highest to the lowest,
    // white for 1, so k = 5 shows as black blocks ending in white, black, white.
    for (int bit = 0; layout.block > 0 && bit < kCounterBits; ++bit) {
        const bool one = (static_cast<uint32_t>(k) >> (kCounterBits - 1 - bit)) & 1u;
        libyuv::ARGBRect(t.window.data(), width_ * 4, layout.BlockX(bit), layout.BlockY(), layout.block, layout.block,
                         one ? 0xffffffffu : 0xff000000u);
    }
    if (!t.encoder) return nullptr;
    unsigned char* jpeg = nullptr;
    unsigned long size = 0;
    if (tjCompress2(t.encoder, t.window.data(), width_, width_ * 4, height_, TJPF_BGRA, &jpeg, &size, TJSAMP_422,
                    kJpegQuality, 0) != 0) {
        tjFree(jpeg);
        return nullptr;
    }
    auto bytes = std::make_shared<const std::vector<uint8_t>>(jpeg, jpeg + size);
    tjFree(jpeg);
    std::lock_guard g(cycle->lock);
    if (!cycle->frames[k]) cycle->frames[k] = bytes;
    return cycle->frames[k];
}

}  // namespace vcam
