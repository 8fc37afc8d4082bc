// Rendering of the virtual camera's picture with libyuv fills and libjpeg-turbo encoding.
#include "render.h"

#include <libyuv/convert_from_argb.h>
#include <turbojpeg.h>

#include <algorithm>
#include <cstring>

namespace vcam {

namespace {
// Converts a picture to its pixel format once and then makes each frame by copying it and stamping
// a counter on the copy. The RawPicture constructor fixes strides and offsets, rounding strides up
// to a multiple of 4 (5 becomes 8), and prepares white and black tiles; Render or RenderArgb fills
// the pixels; Write copies the planes and has Stamp lay the tiles on top. Until it is filled, a
// picture holds only zero bytes. JpegEncoder sends a BGR picture through the same Write into a
// scratch buffer and compresses that.
int RoundUp4(int v) {
    return (v + 3) & ~3;
}
// On a little-endian machine this word lies in memory as B, G, R, A, the order libyuv calls ARGB.
uint32_t Argb(Rgb c) {
    return 0xff000000u | (uint32_t{c.r} << 16) | (uint32_t{c.g} << 8) | c.b;
}
}  // namespace

RawPicture::RawPicture(PixelFormat format, int width, int height) : format_(format), width_(width), height_(height) {
    switch (format_) {
        case PixelFormat::YUY2:
            // Two pixels share four bytes, so an odd width still needs a whole pair: width 5 gives
            // 2 * 3 * 2 = 12 bytes.
            stride_[0] = RoundUp4(2 * ((width + 1) / 2) * 2);
            break;
        case PixelFormat::BGR:
            stride_[0] = RoundUp4(width * 3);
            break;
        case PixelFormat::NV12:
            stride_[0] = stride_[1] = RoundUp4(width);
            // The chroma plane starts after an even number of luma rows: width 6 and height 5 give
            // stride 8 and offset 8 * 6 = 48.
            offset_[1] = stride_[0] * ((height + 1) & ~1);
            break;
        default:
            break;
    }
    size_t size =
        static_cast<size_t>(offset_[1]) + static_cast<size_t>(stride_[Planes() - 1]) * PlaneRows(Planes() - 1);
    if (format_ != PixelFormat::NV12) size = static_cast<size_t>(stride_[0]) * height_;
    data_.assign(size, 0);
    const CounterLayout layout = CounterGeometry(width, height);
    block_ = layout.block;
    // The tiles are RawPictures and run this constructor too, so the recursion relies on
    // CounterGeometry giving block 0 for a square as small as one block.
    if (block_ > 0) {
        white_ = std::make_unique<RawPicture>(format_, block_, block_);
        black_ = std::make_unique<RawPicture>(format_, block_, block_);
        white_->Render({{255, 255, 255}, {255, 255, 255}});
        black_->Render({{0, 0, 0}, {0, 0, 0}});
    }
}

// Converts one ARGB row, repeated (source stride 0), into `rows` rows starting at y0 (y0 even for NV12).
void RawPicture::FillRows(uint32_t argb, int y0, int rows) {
    if (rows <= 0) return;
    std::vector<uint32_t> row(static_cast<size_t>(width_), argb);
    const uint8_t* src = reinterpret_cast<const uint8_t*>(row.data());
    uint8_t* p0 = data_.data() + offset_[0] + static_cast<size_t>(y0) * stride_[0];
    switch (format_) {
        case PixelFormat::YUY2:
            libyuv::ARGBToYUY2(src, 0, p0, stride_[0], width_, rows);
            break;
        case PixelFormat::BGR:
            // libyuv's RGB24 is stored as B, G, R, which matches GStreamer's BGR.
            libyuv::ARGBToRGB24(src, 0, p0, stride_[0], width_, rows);
            break;
        case PixelFormat::NV12:
            // Luma rows y0 and y0 + 1 share chroma row y0 / 2, so an odd y0 would overwrite chroma
            // belonging to the band above.
            libyuv::ARGBToNV12(src, 0, p0, stride_[0],
                               data_.data() + offset_[1] + static_cast<size_t>(y0 / 2) * stride_[1], stride_[1], width_,
                               rows);
            break;
        default:
            break;
    }
}

void RawPicture::Render(const Colours& colours) {
    const int split = SplitRow(height_);
    FillRows(Argb(colours.top), 0, split);
    FillRows(Argb(colours.bottom), split, height_ - split);
}

// Replaces the whole picture; `argb` must hold height_ rows of width_ pixels, argbStride bytes
// apart.
void RawPicture::RenderArgb(const uint8_t* argb, int argbStride) {
    uint8_t* p0 = data_.data() + offset_[0];
    switch (format_) {
        case PixelFormat::YUY2:
            libyuv::ARGBToYUY2(argb, argbStride, p0, stride_[0], width_, height_);
            break;
        case PixelFormat::BGR:
            libyuv::ARGBToRGB24(argb, argbStride, p0, stride_[0], width_, height_);
            break;
        case PixelFormat::NV12:
            libyuv::ARGBToNV12(argb, argbStride, p0, stride_[0], data_.data() + offset_[1], stride_[1], width_,
                               height_);
            break;
        default:
            break;
    }
}

// Serves both as the byte offset of column x and as the byte length of x columns. NV12 chroma has
// one two-byte pair per two columns, so x = 10 and x = 11 both give 10.
int RawPicture::ByteX(int plane, int x) const {
    switch (format_) {
        case PixelFormat::YUY2:
            return x * 2;
        case PixelFormat::BGR:
            return x * 3;
        default:
            return plane == 0 ? x : (x / 2) * 2;
    }
}

void RawPicture::Write(uint8_t* const dst[2], const int dstStride[2], uint32_t counter) const {
    for (int p = 0; p < Planes(); ++p) {
        const int rows = PlaneRows(p);
        if (dstStride[p] == stride_[p]) {
            std::memcpy(dst[p], Plane(p), static_cast<size_t>(stride_[p]) * rows);
        } else {
            // The shorter stride bounds each copy so that neither side is overrun; spare bytes in
            // a wider destination row keep their old content.
            const size_t n = static_cast<size_t>(std::min(stride_[p], dstStride[p]));
            for (int y = 0; y < rows; ++y)
                std::memcpy(dst[p] + static_cast<ptrdiff_t>(y) * dstStride[p],
                            Plane(p) + static_cast<ptrdiff_t>(y) * stride_[p], n);
        }
    }
    // Stamping the copy, after the planes are written, leaves the stored picture free of any
    // counter.
    Stamp(dst, dstStride, counter);
}

// Block k shows bit (15 - k) of the counter; blocks are copies of pre-converted white or black tiles.
void RawPicture::Stamp(uint8_t* const dst[2], const int dstStride[2], uint32_t counter) const {
    if (block_ == 0) return;
    const CounterLayout layout = CounterGeometry(width_, height_);
    for (int k = 0; k < kCounterBits; ++k) {
        // The highest bit comes first, so counter 5 (binary 101) ends in white, black, white; bits
        // from kCounterBits up are not shown.
        const RawPicture& tile = ((counter >> (kCounterBits - 1 - k)) & 1u) ? *white_ : *black_;
        const int x0 = layout.BlockX(k), y0 = layout.BlockY();
        for (int p = 0; p < Planes(); ++p) {
            // Copies the block's own width, not the tile's stride, whose padding would spill onto
            // neighbouring pixels: a BGR block of 10 has 30 bytes in a stride of 32.
            const int bytes = ByteX(p, block_);
            const int rows = tile.PlaneRows(p);
            for (int r = 0; r < rows; ++r)
                std::memcpy(dst[p] + static_cast<ptrdiff_t>(RowY(p, y0) + r) * dstStride[p] + ByteX(p, x0),
                            tile.Plane(p) + static_cast<ptrdiff_t>(r) * tile.Stride(p), static_cast<size_t>(bytes));
        }
    }
}

// scratch_ is sized from picture_, so picture_ must be declared before it in the class.
JpegEncoder::JpegEncoder(int width, int height)
    : picture_(PixelFormat::BGR, width, height), scratch_(picture_.Size()), handle_(tjInitCompress()) {}

JpegEncoder::~JpegEncoder() {
    if (handle_) tjDestroy(static_cast<tjhandle>(handle_));
}

// Gives an empty vector when there is no compressor or compression fails. The scratch buffer is
// reused by each call, so calls on one encoder must not overlap.
std::vector<uint8_t> JpegEncoder::Encode(uint32_t counter) {
    if (!handle_) return {};
    uint8_t* dst[2] = {scratch_.data(), nullptr};
    const int stride[2] = {picture_.Stride(0), 0};
    picture_.Write(dst, stride, counter);
    // A null pointer makes TurboJPEG allocate the output itself, hence tjFree on both the failing
    // and the normal path.
    unsigned char* jpeg = nullptr;
    unsigned long size = 0;
    if (tjCompress2(static_cast<tjhandle>(handle_), scratch_.data(), picture_.Width(), picture_.Stride(0),
                    picture_.Height(), TJPF_BGR, &jpeg, &size, TJSAMP_422, 90, 0) != 0) {
        tjFree(jpeg);
        return {};
    }
    std::vector<uint8_t> out(jpeg, jpeg + size);
    tjFree(jpeg);
    return out;
}

}  // namespace vcam
