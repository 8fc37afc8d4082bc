// Test frames for the conversion tests: known colour quadrants in every camera format, in memory that ends at an
// unreadable page.
#pragma once

#include <sys/mman.h>
#include <turbojpeg.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <vector>

#include "platform/media/frame_convert.h"

namespace fixtures {

// Bytes whose end touches a PROT_NONE page: any read past the last byte faults at once, also inside
// libraries that the sanitizer does not instrument.
class GuardedBytes {
public:
    // Rounds n up to whole pages and adds one guard page. With 4096-byte pages and n = 5000,
    // total_ is 8192 + 4096 = 12288 and data_ starts at offset 3192, so byte 5000 would be the
    // first of the guard page. data_ therefore has whatever alignment n leaves it.
    explicit GuardedBytes(size_t n) : n_(n) {
        const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
        total_ = (n + page - 1) / page * page + page;
        void* p = mmap(nullptr, total_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (p == MAP_FAILED) throw std::runtime_error("mmap");
        base_ = static_cast<uint8_t*>(p);
        mprotect(base_ + total_ - page, page, PROT_NONE);
        data_ = base_ + (total_ - page - n);
    }
    ~GuardedBytes() { munmap(base_, total_); }
    // A copy would unmap the same range twice. Declaring these also suppresses the implicit moves,
    // which is why TestFrame holds this class through a unique_ptr.
    GuardedBytes(const GuardedBytes&) = delete;
    GuardedBytes& operator=(const GuardedBytes&) = delete;
    uint8_t* data() { return data_; }
    size_t size() const { return n_; }

private:
    // Start of the mapping, needed by munmap; data_ points somewhere inside it.
    uint8_t* base_ = nullptr;
    uint8_t* data_ = nullptr;
    size_t total_ = 0;
    size_t n_ = 0;
};

struct Rgb {
    int r, g, b;
    friend bool operator==(const Rgb&, const Rgb&) = default;
};

// Four quadrants. The splits fall on even rows and columns so that subsampled chroma never mixes
// two colours; a side of 1 is all right/bottom, a side of 2 all left/top.
struct Pattern {
    Rgb tl, tr, bl, br;
};
// Rounds half of n up to an even number: 240 gives 120, 6 gives 4, 3 gives 2, 2 gives 2 and 1
// gives 0.
inline int Split(int n) {
    return std::min(n, ((n / 2) + 1) & ~1);
}
inline Rgb ColourAt(const Pattern& p, int x, int y, int w, int h) {
    const bool left = x < Split(w);
    const bool top = y < Split(h);
    return top ? (left ? p.tl : p.tr) : (left ? p.bl : p.br);
}
// Distance of (x, y) to the nearest split line (how far the colour is from a neighbour's).
inline int EdgeDistance(int x, int y, int w, int h) {
    // Stays this large when neither axis has a split inside the frame, so such a frame counts as
    // far from any edge.
    int d = 1 << 20;
    // A split at 0 or at w leaves one colour along the axis and so no edge. With w = 320 the split
    // is 160: x = 160 gives 0 and x = 159 gives 1.
    if (Split(w) > 0 && Split(w) < w) d = std::min(d, std::abs(x - Split(w)));
    if (Split(h) > 0 && Split(h) < h) d = std::min(d, std::abs(y - Split(h)));
    return d;
}

struct Yuv {
    uint8_t y, u, v;
};
// The reference encoding, computed in floating point from the standard's coefficients.
inline Yuv ToYuv(Rgb c, media::ColorMatrix m, bool full) {
    // Any matrix other than BT709 gets the BT.601 weights.
    const double kr = m == media::ColorMatrix::BT709 ? 0.2126 : 0.299;
    const double kb = m == media::ColorMatrix::BT709 ? 0.0722 : 0.114;
    const double r = c.r / 255.0, g = c.g / 255.0, b = c.b / 255.0;
    const double ey = kr * r + (1 - kr - kb) * g + kb * b;
    // The divisor scales the difference to -0.5..0.5: for pure blue, b - ey is 1 - kb, which gives
    // exactly 0.5.
    const double pb = (b - ey) / (2 * (1 - kb));
    const double pr = (r - ey) / (2 * (1 - kr));
    auto clamp = [](double v) { return static_cast<uint8_t>(std::clamp(std::lround(v), 0L, 255L)); };
    // The clamp matters here: pure blue gives 128 + 127.5 = 255.5, which rounds to 256 and would
    // wrap to 0 in a byte.
    if (full) return {clamp(255 * ey), clamp(128 + 255 * pb), clamp(128 + 255 * pr)};
    // Luma spans 16..235 and chroma 16..240. Pure red in BT.601 becomes y 81, u 90, v 240.
    return {clamp(16 + 219 * ey), clamp(128 + 224 * pb), clamp(128 + 224 * pr)};
}

// A frame with its own guarded memory and the view describing it.
struct TestFrame {
    // Owns the memory that the view's raw pointers refer to, so a copied view must not outlive it.
    // Moving the frame keeps those pointers valid, since the mapping stays where it is.
    std::unique_ptr<GuardedBytes> bytes;
    media::FrameView view;
};

// Rounds up so that an odd last column or row still gets its chroma sample: 5 gives 3.
inline size_t HalfUp(int n) {
    return (static_cast<size_t>(n) + 1) / 2;
}

// Pads each row but the last, like a driver's aligned stride.
constexpr int kPad = 12;

// Each case allocates the bytes, fills them and sets the strides it needs; plane 0 and the size
// are set after the switch. Both w and h must be at least 1, as planeBytes subtracts one from the
// row count. Only MJPEG uses quality.
inline TestFrame MakeFrame(media::PixelFormat format, int w, int h, const Pattern& p,
                           media::ColorMatrix matrix = media::ColorMatrix::BT601, bool full = false, int quality = 95) {
    using media::PixelFormat;
    TestFrame f;
    f.view.format = format;
    f.view.width = w;
    f.view.height = h;
    f.view.matrix = matrix;
    f.view.fullRange = full;
    auto yuvAt = [&](int x, int y) { return ToYuv(ColourAt(p, x, y, w, h), matrix, full); };
    // Leaves out the padding after the last row, so that the last pixel byte touches the guard
    // page. YUY2 at 5x3 has 12-byte rows and a stride of 24, hence 24 * 2 + 12 = 60 bytes.
    auto planeBytes = [](size_t stride, size_t rowBytes, size_t rows) { return stride * (rows - 1) + rowBytes; };
    switch (format) {
        case PixelFormat::YUY2: {
            const size_t row = HalfUp(w) * 4, stride = row + kPad;
            f.bytes = std::make_unique<GuardedBytes>(planeBytes(stride, row, h));
            for (int y = 0; y < h; ++y) {
                uint8_t* d = f.bytes->data() + y * stride;
                for (int x = 0; x < w; x += 2) {
                    // With an odd width the last pair has no second pixel, so the last column is
                    // repeated. Chroma comes from the left pixel alone, which is exact because a
                    // pair never straddles a split.
                    const Yuv a = yuvAt(x, y), b = yuvAt(std::min(x + 1, w - 1), y);
                    d[x * 2 + 0] = a.y;
                    d[x * 2 + 1] = a.u;
                    d[x * 2 + 2] = b.y;
                    d[x * 2 + 3] = a.v;
                }
            }
            f.view.strides[0] = static_cast<int>(stride);
            break;
        }
        case PixelFormat::NV12:
        case PixelFormat::I420: {
            const bool nv12 = format == PixelFormat::NV12;
            const size_t ys = w + kPad, cw = HalfUp(w), ch = HalfUp(h);
            const size_t cs = (nv12 ? cw * 2 : cw) + kPad;
            const size_t ySize = ys * h;  // full last row: the chroma plane follows
            const size_t cSize = planeBytes(cs, nv12 ? cw * 2 : cw, ch);
            // Only the final plane may drop its last padding; in I420 the U plane keeps its own
            // because V follows it. At 4x4, NV12 takes 64 + 20 = 84 bytes and I420 takes 64 + 28 +
            // 16 = 108.
            const size_t total = nv12 ? ySize + cSize : ySize + cs * ch + cSize;
            f.bytes = std::make_unique<GuardedBytes>(total);
            uint8_t* y0 = f.bytes->data();
            uint8_t* c1 = y0 + ySize;
            uint8_t* c2 = c1 + cs * ch;
            for (int y = 0; y < h; ++y)
                for (int x = 0; x < w; ++x) y0[y * ys + x] = yuvAt(x, y).y;
            for (size_t cy = 0; cy < ch; ++cy)
                for (size_t cx = 0; cx < cw; ++cx) {
                    // The top-left pixel stands for its 2x2 block without averaging, and it lies
                    // inside the frame for odd sizes too: at width 5 the last cx is 2, which reads
                    // column 4.
                    const Yuv c = yuvAt(static_cast<int>(cx * 2), static_cast<int>(cy * 2));
                    if (nv12) {
                        c1[cy * cs + cx * 2] = c.u;
                        c1[cy * cs + cx * 2 + 1] = c.v;
                    } else {
                        c1[cy * cs + cx] = c.u;
                        c2[cy * cs + cx] = c.v;
                    }
                }
            f.view.planes[1] = c1;
            f.view.strides[0] = static_cast<int>(ys);
            f.view.strides[1] = static_cast<int>(cs);
            if (!nv12) {
                f.view.planes[2] = c2;
                f.view.strides[2] = static_cast<int>(cs);
            }
            break;
        }
        case PixelFormat::BGR:
        case PixelFormat::RGB:
        case PixelFormat::BGRx: {
            const size_t bpp = format == PixelFormat::BGRx ? 4 : 3;
            const size_t row = w * bpp, stride = row + kPad;
            f.bytes = std::make_unique<GuardedBytes>(planeBytes(stride, row, h));
            for (int y = 0; y < h; ++y)
                for (int x = 0; x < w; ++x) {
                    const Rgb c = ColourAt(p, x, y, w, h);
                    uint8_t* d = f.bytes->data() + y * stride + x * bpp;
                    const bool rgb = format == PixelFormat::RGB;
                    d[0] = static_cast<uint8_t>(rgb ? c.r : c.b);
                    d[1] = static_cast<uint8_t>(c.g);
                    d[2] = static_cast<uint8_t>(rgb ? c.b : c.r);
                    if (bpp == 4) d[3] = 0;  // padding byte as many drivers leave it
                }
            f.view.strides[0] = static_cast<int>(stride);
            break;
        }
        case PixelFormat::MJPEG: {
            // Packed without padding, to match the pitch of w * 3 given to the compressor.
            std::vector<uint8_t> bgr(static_cast<size_t>(w) * h * 3);
            for (int y = 0; y < h; ++y)
                for (int x = 0; x < w; ++x) {
                    const Rgb c = ColourAt(p, x, y, w, h);
                    uint8_t* d = &bgr[(static_cast<size_t>(y) * w + x) * 3];
                    d[0] = static_cast<uint8_t>(c.b);
                    d[1] = static_cast<uint8_t>(c.g);
                    d[2] = static_cast<uint8_t>(c.r);
                }
            tjhandle tj = tjInitCompress();
            // A null buffer makes TurboJPEG allocate the output itself, which is why tjFree
            // releases it below.
            unsigned char* jpeg = nullptr;
            unsigned long size = 0;
            // 4:2:2 as webcams send it.
            if (tjCompress2(tj, bgr.data(), w, w * 3, h, TJPF_BGR, &jpeg, &size, TJSAMP_422, quality, 0) != 0)
                throw std::runtime_error(tjGetErrorStr2(tj));
            // Copied so that the compressed data, too, ends at the guard page.
            f.bytes = std::make_unique<GuardedBytes>(size);
            std::memcpy(f.bytes->data(), jpeg, size);
            tjFree(jpeg);
            tjDestroy(tj);
            // Overrides the caller's choice, because JFIF samples use the full range. No stride is
            // set, as compressed data has no rows.
            f.view.fullRange = true;
            break;
        }
    }
    // Has to follow the switch, since bytes is null until a case has allocated it.
    f.view.planes[0] = f.bytes->data();
    f.view.size = f.bytes->size();
    return f;
}

inline const char* Name(media::PixelFormat f) {
    switch (f) {
        case media::PixelFormat::YUY2:
            return "YUY2";
        case media::PixelFormat::NV12:
            return "NV12";
        case media::PixelFormat::I420:
            return "I420";
        case media::PixelFormat::BGR:
            return "BGR";
        case media::PixelFormat::RGB:
            return "RGB";
        case media::PixelFormat::BGRx:
            return "BGRx";
        case media::PixelFormat::MJPEG:
            return "MJPEG";
    }
    // Reached only by a value outside the cases above; without a default label, compilers can warn
    // about an enumerator that has no name here.
    return "?";
}

}  // namespace fixtures
