// Pixel conversion of camera frames: whole frames to 24-bit DIB rows, and sampled previews to 32-bit pixels.
// No GStreamer here: callers describe a frame by its planes. Conversions come from libyuv and libjpeg-turbo.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

namespace media {

enum class PixelFormat { YUY2, NV12, I420, BGR, RGB, BGRx, MJPEG };

enum class ColorMatrix { BT601, BT709 };

// A borrowed view of one frame as the camera delivered it.
struct FrameView {
    PixelFormat format = PixelFormat::YUY2;
    int width = 0;
    int height = 0;
    const uint8_t* planes[3] = {nullptr, nullptr, nullptr};
    int strides[3] = {0, 0, 0};
    size_t size = 0;  // total bytes behind planes[0] (for MJPEG: the compressed size)
    // Bytes behind planes[1] and planes[2] where a plane lies in a memory block of its own; 0 means
    // the plane lies inside the `size` bytes from planes[0] (one block, the usual case).
    size_t planeSizes[3] = {0, 0, 0};
    ColorMatrix matrix = ColorMatrix::BT601;
    bool fullRange = false;  // MJPEG is full range
};

// Bytes per row of a 24-bit DIB row: padded to 4.
constexpr size_t Rgb24Stride(int width) {
    return ((static_cast<size_t>(width) * 24 + 31) / 32) * 4;
}

// True when the view's planes, strides and sizes hold a whole frame of its format and size, within
// the memory it names (for MJPEG: bytes that start as a JPEG). What the converters check first.
bool FrameFits(const FrameView& frame);

// The size an MJPEG frame's own header gives (its caps may say another); false, with both set to 0,
// when the bytes hold no readable JPEG header or a side beyond the converters' limit. Reads only
// the header. Any thread.
bool JpegSize(const FrameView& frame, int* width, int* height);

// What the last MJPEG frame read on this thread met, by libjpeg-turbo's message codes (jerror.h's
// JWRN_* and JERR_*): the warning or error that refused it, and the first harmless warning decoded
// past; 0 for none. The rule that tells them apart is in frame_convert.cpp and platform/media/README.md.
struct JpegOutcome {
    int refusedBy = 0;
    int tolerated = 0;
};
JpegOutcome LastJpegOutcome();

// Converts the whole frame into top-down B,G,R rows of `dstStride` bytes (height rows). Returns
// false, leaving `dst` unspecified, when the frame is malformed (sizes, planes) or does not decode.
// Never reads outside the planes the view describes; an MJPEG frame must decode to exactly
// width × height, and one the JPEG rule refuses (truncated, damaged) fails. Safe to call from any thread (a decoder
// per thread).
bool ConvertToRgb24(const FrameView& frame, uint8_t* dst, size_t dstStride);

// Reusable buffers for preview rendering (one per renderer, used by one thread at a time). They
// only grow: a steady stream renders without allocating.
struct PreviewScratch {
    std::vector<uint8_t> a;
    std::vector<uint8_t> b;
    std::vector<uint8_t> c;
};

// Renders the frame scaled to fill dstWidth × dstHeight as 32-bit pixels (B,G,R,255 in memory, as
// QImage::Format_RGB32), top-down rows of `dstStride` bytes. Samples rows and columns before
// converting, so the cost follows the output size, not the frame's; MJPEG uses the decoder's own
// scaling and shows the picture at the size its header gives, whatever the view's width and height
// say. Returns false for a malformed frame, and for a JPEG the rule refuses (as ConvertToRgb24 does).
bool RenderPreview(const FrameView& frame, uint8_t* dst, size_t dstStride, int dstWidth, int dstHeight,
                   PreviewScratch& scratch);

// The scale factor num/denom RenderPreview decodes a jpegWidth x jpegHeight JPEG at for a preview of
// dstWidth x dstHeight (one of 1/8, 1/4, 1/2, 1/1), for measuring it against the decoder alone.
struct JpegScale {
    int num = 1, denom = 1;
};
JpegScale PreviewJpegScale(int jpegWidth, int jpegHeight, int dstWidth, int dstHeight);

}  // namespace media
