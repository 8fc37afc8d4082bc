// Frame conversion with libyuv and libjpeg-turbo: validation of the borrowed planes, whole-frame 24-bit rows, sampled
// previews.
#include "platform/media/frame_convert.h"

#include <libyuv.h>
#include <turbojpeg.h>

#include <algorithm>
#include <cstring>

namespace media {
namespace {

// Largest side we accept; keeps every size product far from overflow.
constexpr int kMaxSide = 16384;

// One decoder per thread: creating a handle costs far more than decoding a small preview, and a
// handle must not be used by two threads at once. Streaming threads live as long as the pipeline.
class ThreadDecoder {
public:
    ~ThreadDecoder() { Reset(); }
    tjhandle Get() {
        if (!handle_) handle_ = tjInitDecompress();
        return handle_;
    }
    // A handle whose header read failed is left mid-way by the library and refuses every later
    // frame; a failed frame therefore costs a new handle, so one damaged frame spoils only itself.
    void Reset() {
        if (handle_) tjDestroy(handle_);
        handle_ = nullptr;
    }

private:
    tjhandle handle_ = nullptr;
};

ThreadDecoder& Decoder() {
    thread_local ThreadDecoder decoder;
    return decoder;
}

const libyuv::YuvConstants* Constants(const FrameView& f) {
    if (f.matrix == ColorMatrix::BT709) return f.fullRange ? &libyuv::kYuvF709Constants : &libyuv::kYuvH709Constants;
    return f.fullRange ? &libyuv::kYuvJPEGConstants : &libyuv::kYuvI601Constants;
}

// True when plane i holds `rows` rows of `rowBytes` bytes at its stride, all inside the memory the
// view names: planes[0]'s `size` bytes, or the plane's own planeSizes[i] where it has one.
bool PlaneFits(const FrameView& f, int i, size_t rowBytes, size_t rows) {
    if (!f.planes[i] || f.strides[i] <= 0) return false;
    const size_t stride = static_cast<size_t>(f.strides[i]);
    if (stride < rowBytes) return false;
    const size_t need = stride * (rows - 1) + rowBytes;
    if (i > 0 && f.planeSizes[i] != 0) return need <= f.planeSizes[i];
    if (!f.planes[0]) return false;
    // Compared as addresses: the plane may be anywhere, and must lie inside planes[0]'s block.
    const uintptr_t base = reinterpret_cast<uintptr_t>(f.planes[0]);
    const uintptr_t at = reinterpret_cast<uintptr_t>(f.planes[i]);
    if (at < base || at - base > f.size) return false;
    return need <= f.size - (at - base);
}

size_t HalfUp(int n) {
    return (static_cast<size_t>(n) + 1) / 2;
}

// Checks sizes, strides and planes against what the format needs. MJPEG is checked by the decoder.
bool Valid(const FrameView& f) {
    if (f.width <= 0 || f.height <= 0 || f.width > kMaxSide || f.height > kMaxSide) return false;
    const size_t w = static_cast<size_t>(f.width);
    const size_t h = static_cast<size_t>(f.height);
    switch (f.format) {
        case PixelFormat::YUY2:
            return PlaneFits(f, 0, HalfUp(f.width) * 4, h);
        case PixelFormat::NV12:
            return PlaneFits(f, 0, w, h) && PlaneFits(f, 1, HalfUp(f.width) * 2, HalfUp(f.height));
        case PixelFormat::I420:
            return PlaneFits(f, 0, w, h) && PlaneFits(f, 1, HalfUp(f.width), HalfUp(f.height)) &&
                   PlaneFits(f, 2, HalfUp(f.width), HalfUp(f.height));
        case PixelFormat::BGR:
        case PixelFormat::RGB:
            return PlaneFits(f, 0, w * 3, h);
        case PixelFormat::BGRx:
            return PlaneFits(f, 0, w * 4, h);
        case PixelFormat::MJPEG:
            // At least SOI; the decoder reads no further than `size`.
            return f.planes[0] && f.size >= 2 && f.size <= static_cast<size_t>(INT32_MAX) && f.planes[0][0] == 0xFF &&
                   f.planes[0][1] == 0xD8;
    }
    return false;
}

// Reads the JPEG header of the view's bytes into the picture's own size. A handle whose header read
// failed is replaced (see ThreadDecoder).
bool ReadJpegSize(tjhandle tj, const FrameView& f, int* width, int* height) {
    int subsamp = 0, colorspace = 0;
    if (tjDecompressHeader3(tj, f.planes[0], static_cast<unsigned long>(f.size), width, height, &subsamp,
                            &colorspace) != 0) {
        Decoder().Reset();
        return false;
    }
    return *width > 0 && *height > 0 && *width <= kMaxSide && *height <= kMaxSide;
}

// Any warning fails the frame: a damaged frame (bytes lost or changed on the way) mostly decodes
// with a warning into a picture of smeared blocks, which is never worth showing. Stopping at the
// first warning also bounds the work a damaged frame costs.
constexpr int kStrictFlags = TJFLAG_STOPONWARNING;

bool DecodeOk(int result) {
    if (result == 0) return true;
    Decoder().Reset();
    return false;
}

bool DecodeJpeg(const FrameView& f, uint8_t* dst, size_t dstStride, int width, int height, int pixelFormat, int flags) {
    tjhandle tj = Decoder().Get();
    if (!tj) return false;
    if (dstStride > static_cast<size_t>(INT32_MAX)) return false;
    int result = tjDecompress2(tj, f.planes[0], static_cast<unsigned long>(f.size), dst, width,
                               static_cast<int>(dstStride), height, pixelFormat, flags | kStrictFlags);
    return DecodeOk(result);
}

// Scratch for whole-frame YUY2: the frame is split into bands of rows so the intermediate planes stay
// in cache between the two libyuv passes.
constexpr int kBandRows = 16;
struct BandScratch {
    std::vector<uint8_t> y, u, v;
};

bool Yuy2ToRgb24(const FrameView& f, uint8_t* dst, int dstStride) {
    thread_local BandScratch band;
    const int w = f.width;
    const int cw = static_cast<int>(HalfUp(w));
    band.y.resize(static_cast<size_t>(w) * kBandRows);
    band.u.resize(static_cast<size_t>(cw) * kBandRows);
    band.v.resize(static_cast<size_t>(cw) * kBandRows);
    const auto* yuv = Constants(f);
    for (int row = 0; row < f.height; row += kBandRows) {
        const int rows = std::min(kBandRows, f.height - row);
        const uint8_t* src = f.planes[0] + static_cast<size_t>(row) * f.strides[0];
        if (libyuv::YUY2ToI422(src, f.strides[0], band.y.data(), w, band.u.data(), cw, band.v.data(), cw, w, rows) != 0)
            return false;
        if (libyuv::I422ToRGB24Matrix(band.y.data(), w, band.u.data(), cw, band.v.data(), cw,
                                      dst + static_cast<size_t>(row) * dstStride, dstStride, yuv, w, rows) != 0)
            return false;
    }
    return true;
}

// Source row for output row `i` of `outCount`: the nearest to the centre of its slice.
int Pick(int i, int outCount, int inCount) {
    return static_cast<int>(((2 * static_cast<int64_t>(i) + 1) * inCount) / (2 * static_cast<int64_t>(outCount)));
}

// Grows a scratch vector to at least `bytes` (never shrinks: no allocation in steady state).
uint8_t* Reserve(std::vector<uint8_t>& v, size_t bytes) {
    if (v.size() < bytes) v.resize(bytes);
    return v.data();
}

bool PreviewYuy2(const FrameView& f, uint8_t* dst, int dstStride, int dw, int dh, PreviewScratch& s) {
    // Picked rows at full width, split into planes (cheap), then columns picked while going to 4:4:4
    // at the output size, then one colour conversion of only the pixels shown.
    const int sw = f.width;
    const int scw = static_cast<int>(HalfUp(sw));
    uint8_t* rowsY = Reserve(s.a, static_cast<size_t>(sw) * dh + static_cast<size_t>(scw) * dh * 2);
    uint8_t* rowsU = rowsY + static_cast<size_t>(sw) * dh;
    uint8_t* rowsV = rowsU + static_cast<size_t>(scw) * dh;
    for (int y = 0; y < dh; ++y) {
        const uint8_t* src = f.planes[0] + static_cast<size_t>(Pick(y, dh, f.height)) * f.strides[0];
        libyuv::YUY2ToI422(src, f.strides[0], rowsY + static_cast<size_t>(y) * sw, sw,
                           rowsU + static_cast<size_t>(y) * scw, scw, rowsV + static_cast<size_t>(y) * scw, scw, sw, 1);
    }
    const size_t plane = static_cast<size_t>(dw) * dh;
    uint8_t* outY = Reserve(s.b, plane * 3);
    uint8_t* outU = outY + plane;
    uint8_t* outV = outU + plane;
    libyuv::ScalePlane(rowsY, sw, sw, dh, outY, dw, dw, dh, libyuv::kFilterNone);
    libyuv::ScalePlane(rowsU, scw, scw, dh, outU, dw, dw, dh, libyuv::kFilterNone);
    libyuv::ScalePlane(rowsV, scw, scw, dh, outV, dw, dw, dh, libyuv::kFilterNone);
    return libyuv::I444ToARGBMatrix(outY, dw, outU, dw, outV, dw, dst, dstStride, Constants(f), dw, dh) == 0;
}

bool PreviewNv12(const FrameView& f, uint8_t* dst, int dstStride, int dw, int dh, PreviewScratch& s) {
    const int dcw = static_cast<int>(HalfUp(dw));
    const int dch = static_cast<int>(HalfUp(dh));
    uint8_t* y = Reserve(s.a, static_cast<size_t>(dw) * dh + static_cast<size_t>(dcw) * 2 * dch);
    uint8_t* uv = y + static_cast<size_t>(dw) * dh;
    if (libyuv::NV12Scale(f.planes[0], f.strides[0], f.planes[1], f.strides[1], f.width, f.height, y, dw, uv, dcw * 2,
                          dw, dh, libyuv::kFilterNone) != 0)
        return false;
    return libyuv::NV12ToARGBMatrix(y, dw, uv, dcw * 2, dst, dstStride, Constants(f), dw, dh) == 0;
}

bool PreviewI420(const FrameView& f, uint8_t* dst, int dstStride, int dw, int dh, PreviewScratch& s) {
    const int dcw = static_cast<int>(HalfUp(dw));
    const int dch = static_cast<int>(HalfUp(dh));
    const size_t chroma = static_cast<size_t>(dcw) * dch;
    uint8_t* y = Reserve(s.a, static_cast<size_t>(dw) * dh + chroma * 2);
    uint8_t* u = y + static_cast<size_t>(dw) * dh;
    uint8_t* v = u + chroma;
    if (libyuv::I420Scale(f.planes[0], f.strides[0], f.planes[1], f.strides[1], f.planes[2], f.strides[2], f.width,
                          f.height, y, dw, u, dcw, v, dcw, dw, dh, libyuv::kFilterNone) != 0)
        return false;
    return libyuv::I420ToARGBMatrix(y, dw, u, dcw, v, dcw, dst, dstStride, Constants(f), dw, dh) == 0;
}

bool PreviewPacked(const FrameView& f, uint8_t* dst, int dstStride, int dw, int dh, PreviewScratch& s) {
    // Picked rows to 32-bit at full width, then columns picked by the scaler.
    const int sw = f.width;
    const int rowStride = sw * 4;
    uint8_t* rows = Reserve(s.a, static_cast<size_t>(rowStride) * dh);
    for (int y = 0; y < dh; ++y) {
        const uint8_t* src = f.planes[0] + static_cast<size_t>(Pick(y, dh, f.height)) * f.strides[0];
        uint8_t* out = rows + static_cast<size_t>(y) * rowStride;
        switch (f.format) {
            case PixelFormat::BGR:
                libyuv::RGB24ToARGB(src, f.strides[0], out, rowStride, sw, 1);
                break;
            case PixelFormat::RGB:
                libyuv::RAWToARGB(src, f.strides[0], out, rowStride, sw, 1);
                break;
            default:
                std::memcpy(out, src, static_cast<size_t>(rowStride));
                break;
        }
    }
    if (libyuv::ARGBScale(rows, rowStride, sw, dh, dst, dstStride, dw, dh, libyuv::kFilterNone) != 0) return false;
    if (f.format == PixelFormat::BGRx) {
        // The fourth byte of BGRx is padding of any value; the output's is opaque. One row of 255
        // read with stride 0 serves every row.
        uint8_t* opaque = Reserve(s.c, static_cast<size_t>(dw));
        std::memset(opaque, 0xFF, static_cast<size_t>(dw));
        libyuv::ARGBCopyYToAlpha(opaque, 0, dst, dstStride, dw, dh);
    }
    return true;
}

bool PreviewJpeg(const FrameView& f, uint8_t* dst, int dstStride, int dw, int dh, PreviewScratch& s) {
    tjhandle tj = Decoder().Get();
    if (!tj) return false;
    // The picture's own size, whatever the caps said: it is scaled to the output like any other.
    int jw = 0, jh = 0;
    if (!ReadJpegSize(tj, f, &jw, &jh)) return false;
    // The decoder's own scaling: the smallest of 1/8, 1/4, 1/2, 1 that still covers the output.
    // These are the factors its fast reduced inverse transforms serve. A few pixels short count as
    // covered (640 wide at 1/4 serves 161): a duplicated column in 32 is invisible, and the next
    // factor up would cost another pass of twice the pixels.
    const JpegScale scale = PreviewJpegScale(jw, jh, dw, dh);
    const tjscalingfactor chosen = {scale.num, scale.denom};
    const int sw = TJSCALED(jw, chosen);
    const int sh = TJSCALED(jh, chosen);
    const int flags = TJFLAG_FASTDCT | TJFLAG_FASTUPSAMPLE;
    if (sw == dw && sh == dh) return DecodeJpeg(f, dst, static_cast<size_t>(dstStride), sw, sh, TJPF_BGRA, flags);
    uint8_t* decoded = Reserve(s.a, static_cast<size_t>(sw) * 4 * sh);
    if (!DecodeJpeg(f, decoded, static_cast<size_t>(sw) * 4, sw, sh, TJPF_BGRA, flags)) return false;
    // The decoded image is at most twice the output per side and the transform has already averaged
    // it: nearest sampling keeps edges crisp (this libyuv's bilinear filter also dims 255 to 253).
    return libyuv::ARGBScale(decoded, sw * 4, sw, sh, dst, dstStride, dw, dh, libyuv::kFilterNone) == 0;
}

}  // namespace

JpegScale PreviewJpegScale(int jw, int jh, int dw, int dh) {
    const tjscalingfactor factors[] = {{1, 8}, {1, 4}, {1, 2}, {1, 1}};
    const int needW = dw - dw / 32, needH = dh - dh / 32;
    for (const tjscalingfactor& sf : factors)
        if (TJSCALED(jw, sf) >= needW && TJSCALED(jh, sf) >= needH) return {sf.num, sf.denom};
    return {1, 1};
}

bool FrameFits(const FrameView& frame) {
    return Valid(frame);
}

bool JpegSize(const FrameView& frame, int* width, int* height) {
    if (!width || !height || frame.format != PixelFormat::MJPEG) return false;
    *width = *height = 0;
    FrameView f = frame;
    f.width = f.height = 1;  // Valid() checks the caps' size too; here only the bytes count
    if (!Valid(f)) return false;
    tjhandle tj = Decoder().Get();
    if (!tj) return false;
    int w = 0, h = 0;
    if (!ReadJpegSize(tj, f, &w, &h)) return false;
    *width = w;
    *height = h;
    return true;
}

bool ConvertToRgb24(const FrameView& frame, uint8_t* dst, size_t dstStride) {
    if (!dst || !Valid(frame)) return false;
    if (dstStride < static_cast<size_t>(frame.width) * 3 || dstStride > static_cast<size_t>(INT32_MAX)) return false;
    const int stride = static_cast<int>(dstStride);
    const FrameView& f = frame;
    const int w = f.width, h = f.height;
    switch (f.format) {
        case PixelFormat::YUY2:
            return Yuy2ToRgb24(f, dst, stride);
        case PixelFormat::NV12:
            return libyuv::NV12ToRGB24Matrix(f.planes[0], f.strides[0], f.planes[1], f.strides[1], dst, stride,
                                             Constants(f), w, h) == 0;
        case PixelFormat::I420:
            return libyuv::I420ToRGB24Matrix(f.planes[0], f.strides[0], f.planes[1], f.strides[1], f.planes[2],
                                             f.strides[2], dst, stride, Constants(f), w, h) == 0;
        case PixelFormat::BGR:
            libyuv::CopyPlane(f.planes[0], f.strides[0], dst, stride, w * 3, h);
            return true;
        case PixelFormat::RGB:
            return libyuv::RAWToRGB24(f.planes[0], f.strides[0], dst, stride, w, h) == 0;
        case PixelFormat::BGRx:
            return libyuv::ARGBToRGB24(f.planes[0], f.strides[0], dst, stride, w, h) == 0;
        case PixelFormat::MJPEG: {
            tjhandle tj = Decoder().Get();
            int jw = 0, jh = 0;
            // The rows are described by the caps: a picture of another size has no place in them.
            if (!tj || !ReadJpegSize(tj, f, &jw, &jh) || jw != w || jh != h) return false;
            return DecodeJpeg(f, dst, dstStride, w, h, TJPF_BGR, 0);
        }
    }
    return false;
}

bool RenderPreview(const FrameView& frame, uint8_t* dst, size_t dstStride, int dstWidth, int dstHeight,
                   PreviewScratch& scratch) {
    if (!dst || dstWidth <= 0 || dstHeight <= 0 || dstWidth > kMaxSide || dstHeight > kMaxSide) return false;
    if (dstStride < static_cast<size_t>(dstWidth) * 4 || dstStride > static_cast<size_t>(INT32_MAX)) return false;
    if (!Valid(frame)) return false;
    const int stride = static_cast<int>(dstStride);
    switch (frame.format) {
        case PixelFormat::YUY2:
            return PreviewYuy2(frame, dst, stride, dstWidth, dstHeight, scratch);
        case PixelFormat::NV12:
            return PreviewNv12(frame, dst, stride, dstWidth, dstHeight, scratch);
        case PixelFormat::I420:
            return PreviewI420(frame, dst, stride, dstWidth, dstHeight, scratch);
        case PixelFormat::BGR:
        case PixelFormat::RGB:
        case PixelFormat::BGRx:
            return PreviewPacked(frame, dst, stride, dstWidth, dstHeight, scratch);
        case PixelFormat::MJPEG:
            return PreviewJpeg(frame, dst, stride, dstWidth, dstHeight, scratch);
    }
    return false;
}

}  // namespace media
