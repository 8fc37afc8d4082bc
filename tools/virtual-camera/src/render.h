// Pictures of the virtual camera: pre-rendered raw frames with the counter stamped per frame, and JPEG encoding.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <vector>

#include "description.h"

namespace vcam {

// One raw frame (YUY2, NV12 or BGR) rendered once with plain colour halves; each produced frame is a copy
// of it (one memcpy per plane when strides agree) with the counter blocks stamped on top.
// Strides are GStreamer's default layout (rows padded to 4 bytes).
class RawPicture {
public:
    RawPicture(PixelFormat format, int width, int height);

    // Fills the two halves; conversion of the colours to YUV is libyuv's (BT.601, limited range).
    void Render(const Colours& colours);

    // Copies the picture into dst (plane pointers and strides of the caller's frame) and stamps `counter`.
    void Write(uint8_t* const dst[2], const int dstStride[2], uint32_t counter) const;

    // Converts a whole ARGB image of this picture's size into it (libyuv, as Render) instead of the halves.
    void RenderArgb(const uint8_t* argb, int argbStride);
    // Stamps only the counter blocks onto a frame of this picture's size.
    void Stamp(uint8_t* const dst[2], const int dstStride[2], uint32_t counter) const;

    int Planes() const { return format_ == PixelFormat::NV12 ? 2 : 1; }
    int Stride(int plane) const { return stride_[plane]; }
    int PlaneRows(int plane) const { return plane == 0 ? height_ : (height_ + 1) / 2; }
    const uint8_t* Plane(int plane) const { return data_.data() + offset_[plane]; }
    size_t Size() const { return data_.size(); }
    int Width() const { return width_; }
    int Height() const { return height_; }

private:
    void FillRows(uint32_t argb, int y0, int rows);
    int ByteX(int plane, int x) const;
    int RowY(int plane, int y) const { return plane == 0 ? y : y / 2; }

    PixelFormat format_;
    int width_, height_;
    std::array<int, 2> stride_{}, offset_{};
    std::vector<uint8_t> data_;
    int block_ = 0;                              // counter block edge; 0 = no counter
    std::unique_ptr<RawPicture> white_, black_;  // one block of each, in this format
};

// Encodes frames of the BGR picture with the counter to baseline JPEG (4:2:2, quality 90, full range JFIF).
class JpegEncoder {
public:
    JpegEncoder(int width, int height);
    ~JpegEncoder();
    JpegEncoder(const JpegEncoder&) = delete;
    JpegEncoder& operator=(const JpegEncoder&) = delete;

    void Render(const Colours& colours) { picture_.Render(colours); }
    // Returns the JPEG bytes of the picture with `counter`; empty on an encoder failure.
    std::vector<uint8_t> Encode(uint32_t counter);

private:
    RawPicture picture_;
    std::vector<uint8_t> scratch_;
    void* handle_ = nullptr;  // tjhandle
};

}  // namespace vcam
