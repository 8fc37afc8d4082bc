// Frame conversion with libyuv and libjpeg-turbo: validation of the borrowed planes, whole-frame 24-bit rows, sampled
// previews.
#include "platform/media/frame_convert.h"

#include <libyuv.h>
// clang-format off
#include <cstdio>  // before jpeglib.h, which uses FILE
#include <jpeglib.h>
#include <jerror.h>
// clang-format on

#include <algorithm>
#include <csetjmp>
#include <cstring>

namespace media {
namespace {

// Largest side we accept; keeps every size product far from overflow.
constexpr int kMaxSide = 16384;

// ---- The JPEG rule -------------------------------------------------------------------------------
//
// libjpeg-turbo decodes through most damage and only warns (jerror.h's JWRN_* codes); a frame is shown
// and grabbed when it decoded whole, and refused when a warning says picture data was lost or guessed:
//
//   JWRN_EXTRANEOUS_DATA   bytes skipped before a marker. Harmless in the headers, at any count: they are
//                          not picture data (cameras pad there, "2 extraneous bytes before marker 0xda").
//                          After the scan began (before an RSTn or EOI) harmless only when fewer than
//                          kMaxPadding bytes: an encoder aligning each restart interval leaves up to a few,
//                          while a damaged scan that ends early leaves tens to thousands.
//   JWRN_JPEG_EOF          the data ended without EOI. Harmless when the frame is a single scan holding every
//                          component: missing picture data then also raises JWRN_HIT_MARKER. Refused for a
//                          frame of several scans (its later scans may be what is missing).
//   JWRN_JFIF_MAJOR        an unknown JFIF version: harmless.
//   anything else          refused: JWRN_HIT_MARKER (truncated or lost bytes), JWRN_HUFF_BAD_CODE and
//                          JWRN_ARITH_BAD_CODE (corrupt entropy data), JWRN_MUST_RESYNC (restart markers
//                          lost or out of order), JWRN_NOT_SEQUENTIAL, JWRN_BOGUS_PROGRESSION, JWRN_ADOBE_XFORM
//                          (the data's meaning is a guess), and codes this list does not know.
//   an error (error_exit)  refused.
//
// Decoding stops at the first refusing warning, which also bounds what a damaged frame costs. Good frames
// raise no warning and take no extra work: the rule runs only inside the warning callback. Damage that
// raises no warning at all (bytes changed into other valid codes) cannot be told from a picture.
constexpr unsigned kMaxPadding = 16;

// libjpeg reports errors and warnings through this manager; the rule above lives in OnMessage.
struct JpegErrors {
    jpeg_error_mgr pub;  // first: libjpeg casts between the two
    jmp_buf back;
    bool inScan = false;   // past jpeg_read_header: bytes skipped now follow picture data
    bool oneScan = false;  // the frame is one scan holding every component
    int refusedBy = 0;     // the code that refused the frame, 0 while none did
    int tolerated = 0;     // the first harmless warning decoded past
};

[[noreturn]] void OnError(j_common_ptr cinfo) {
    auto* e = reinterpret_cast<JpegErrors*>(cinfo->err);
    e->refusedBy = cinfo->err->msg_code;
    std::longjmp(e->back, 1);
}

bool Harmless(const JpegErrors& e, const jpeg_error_mgr& m) {
    switch (m.msg_code) {
        case JWRN_EXTRANEOUS_DATA:
            return !e.inScan || static_cast<unsigned>(m.msg_parm.i[0]) < kMaxPadding;
        case JWRN_JPEG_EOF:
            return e.inScan && e.oneScan;
        case JWRN_JFIF_MAJOR:
            return true;
        default:
            return false;
    }
}

// Level < 0 is a warning; the others are trace messages, which nobody reads.
void OnMessage(j_common_ptr cinfo, int level) {
    if (level >= 0) return;
    auto* e = reinterpret_cast<JpegErrors*>(cinfo->err);
    if (Harmless(*e, *cinfo->err)) {
        if (!e->tolerated) e->tolerated = cinfo->err->msg_code;
        return;
    }
    e->refusedBy = cinfo->err->msg_code;
    std::longjmp(e->back, 1);
}

void OnOutput(j_common_ptr) {}

// One decompressor per thread: setting one up costs far more than decoding a small preview, and one
// must not be used by two threads at once. Streaming threads live as long as the pipeline. Between the
// setjmp and the libjpeg calls of each step nothing needs destroying, so the error jump skips no
// destructor.
class JpegDecoder {
public:
    JpegDecoder() {
        cinfo_.err = jpeg_std_error(&errors_.pub);
        errors_.pub.error_exit = OnError;
        errors_.pub.emit_message = OnMessage;
        errors_.pub.output_message = OnOutput;
        if (setjmp(errors_.back) == 0) {
            jpeg_create_decompress(&cinfo_);
            created_ = true;
        }
    }
    ~JpegDecoder() {
        if (created_) jpeg_destroy_decompress(&cinfo_);
    }
    JpegDecoder(const JpegDecoder&) = delete;
    JpegDecoder& operator=(const JpegDecoder&) = delete;

    // Reads the header of `size` bytes at `data` into the picture's own size. Starts a frame: Decode or
    // Abandon follows.
    bool ReadHeader(const uint8_t* data, size_t size, int* width, int* height) {
        if (!created_) return false;
        errors_.inScan = errors_.oneScan = false;
        errors_.refusedBy = errors_.tolerated = 0;
        if (setjmp(errors_.back) != 0) return Fail();
        jpeg_mem_src(&cinfo_, data, static_cast<unsigned long>(size));
        jpeg_read_header(&cinfo_, TRUE);
        *width = static_cast<int>(cinfo_.image_width);
        *height = static_cast<int>(cinfo_.image_height);
        return true;
    }

    // Decodes the frame whose header was read, at num/denom of its size, into `rows` (one pointer per
    // output row, `rowCount` of them, which must be the scaled height). False, with the rows partly
    // written, when the rule refuses the frame.
    bool Decode(J_COLOR_SPACE space, int num, int denom, bool fast, JSAMPARRAY rows, int rowWidth, int rowCount) {
        if (setjmp(errors_.back) != 0) return Fail();
        cinfo_.out_color_space = space;
        cinfo_.scale_num = static_cast<unsigned>(num);
        cinfo_.scale_denom = static_cast<unsigned>(denom);
        cinfo_.dct_method = fast ? JDCT_IFAST : JDCT_ISLOW;
        cinfo_.do_fancy_upsampling = fast ? FALSE : TRUE;
        errors_.oneScan = !jpeg_has_multiple_scans(&cinfo_);
        errors_.inScan = true;
        jpeg_calc_output_dimensions(&cinfo_);
        if (static_cast<int>(cinfo_.output_width) != rowWidth || static_cast<int>(cinfo_.output_height) != rowCount) {
            jpeg_abort_decompress(&cinfo_);
            return false;
        }
        jpeg_start_decompress(&cinfo_);
        while (cinfo_.output_scanline < cinfo_.output_height) {
            const JDIMENSION at = cinfo_.output_scanline;
            jpeg_read_scanlines(&cinfo_, rows + at, cinfo_.output_height - at);
        }
        jpeg_finish_decompress(&cinfo_);
        return true;
    }

    // Ends a frame that is not decoded after its header.
    void Abandon() {
        if (created_) jpeg_abort_decompress(&cinfo_);
    }

    JpegOutcome Outcome() const { return {errors_.refusedBy, errors_.tolerated}; }

private:
    bool Fail() {
        jpeg_abort_decompress(&cinfo_);  // back to idle: the next frame starts afresh
        return false;
    }

    jpeg_decompress_struct cinfo_{};
    JpegErrors errors_{};
    bool created_ = false;
};

JpegDecoder& Decoder() {
    thread_local JpegDecoder decoder;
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

// Reads the JPEG header of the view's bytes into the picture's own size, starting a frame on this
// thread's decoder (DecodeJpeg or Abandon follows).
bool ReadJpegSize(const FrameView& f, int* width, int* height) {
    if (!Decoder().ReadHeader(f.planes[0], f.size, width, height)) return false;
    if (*width > 0 && *height > 0 && *width <= kMaxSide && *height <= kMaxSide) return true;
    Decoder().Abandon();
    return false;
}

// The scaled size of a side, as the decoder rounds it.
int Scaled(int side, JpegScale s) {
    return static_cast<int>((static_cast<int64_t>(side) * s.num + s.denom - 1) / s.denom);
}

// Row pointers into a destination, per thread: they only grow.
JSAMPARRAY RowPointers(uint8_t* dst, size_t stride, int rows) {
    thread_local std::vector<JSAMPROW> pointers;
    if (pointers.size() < static_cast<size_t>(rows)) pointers.resize(static_cast<size_t>(rows));
    for (int y = 0; y < rows; ++y) pointers[static_cast<size_t>(y)] = dst + static_cast<size_t>(y) * stride;
    return pointers.data();
}

// Decodes the frame whose header ReadJpegSize read, at `scale`, into width x height rows of `dstStride`.
bool DecodeJpeg(uint8_t* dst, size_t dstStride, int width, int height, J_COLOR_SPACE space, JpegScale scale,
                bool fast) {
    return Decoder().Decode(space, scale.num, scale.denom, fast, RowPointers(dst, dstStride, height), width, height);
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
    // The picture's own size, whatever the caps said: it is scaled to the output like any other.
    int jw = 0, jh = 0;
    if (!ReadJpegSize(f, &jw, &jh)) return false;
    // The decoder's own scaling: the smallest of 1/8, 1/4, 1/2, 1 that still covers the output.
    // These are the factors its fast reduced inverse transforms serve. A few pixels short count as
    // covered (640 wide at 1/4 serves 161): a duplicated column in 32 is invisible, and the next
    // factor up would cost another pass of twice the pixels.
    const JpegScale scale = PreviewJpegScale(jw, jh, dw, dh);
    const int sw = Scaled(jw, scale);
    const int sh = Scaled(jh, scale);
    if (sw == dw && sh == dh) return DecodeJpeg(dst, static_cast<size_t>(dstStride), sw, sh, JCS_EXT_BGRA, scale, true);
    uint8_t* decoded = Reserve(s.a, static_cast<size_t>(sw) * 4 * sh);
    if (!DecodeJpeg(decoded, static_cast<size_t>(sw) * 4, sw, sh, JCS_EXT_BGRA, scale, true)) return false;
    // The decoded image is at most twice the output per side and the transform has already averaged
    // it: nearest sampling keeps edges crisp (this libyuv's bilinear filter also dims 255 to 253).
    return libyuv::ARGBScale(decoded, sw * 4, sw, sh, dst, dstStride, dw, dh, libyuv::kFilterNone) == 0;
}

}  // namespace

JpegScale PreviewJpegScale(int jw, int jh, int dw, int dh) {
    const JpegScale factors[] = {{1, 8}, {1, 4}, {1, 2}, {1, 1}};
    const int needW = dw - dw / 32, needH = dh - dh / 32;
    for (const JpegScale& sf : factors)
        if (Scaled(jw, sf) >= needW && Scaled(jh, sf) >= needH) return sf;
    return {1, 1};
}

JpegOutcome LastJpegOutcome() {
    return Decoder().Outcome();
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
    int w = 0, h = 0;
    if (!ReadJpegSize(f, &w, &h)) return false;
    Decoder().Abandon();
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
            int jw = 0, jh = 0;
            if (!ReadJpegSize(f, &jw, &jh)) return false;
            // The rows are described by the caps: a picture of another size has no place in them.
            if (jw != w || jh != h) {
                Decoder().Abandon();
                return false;
            }
            return DecodeJpeg(dst, dstStride, w, h, JCS_EXT_BGR, {1, 1}, false);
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
