// Camera buffers as media::FrameView: caps parsed once per format, buffers mapped for reading for one call. Platform
// sources only.
#pragma once

#include <gst/gst.h>
#include <gst/video/video.h>

#include "platform/media/frame_convert.h"

namespace preview {

// What a stream's caps say about its frames, parsed once when the caps arrive.
struct FrameFormat {
    bool valid = false;
    bool jpeg = false;
    GstVideoInfo info{};  // raw formats only
    int width = 0;
    int height = 0;
    media::PixelFormat format = media::PixelFormat::YUY2;
    media::ColorMatrix matrix = media::ColorMatrix::BT601;
    bool fullRange = false;
};

// Parses fixed caps of a raw format media::PixelFormat covers or of image/jpeg; valid is false
// otherwise (other formats, missing sizes).
FrameFormat ParseFrameFormat(const GstCaps* caps);

// Caps of everything ParseFrameFormat accepts (raw formats in system memory, and JPEG). Caller owns.
GstCaps* ConvertibleFrameCaps();

// A buffer mapped for reading and described for conversion, for the length of one call. Uses the
// buffer's video meta (strides, offsets, one memory per plane) where it has one. Holds no reference
// beyond its own lifetime.
class MappedFrame {
public:
    MappedFrame(const FrameFormat& format, GstBuffer* buffer);
    ~MappedFrame();
    MappedFrame(const MappedFrame&) = delete;
    MappedFrame& operator=(const MappedFrame&) = delete;

    bool ok() const { return ok_; }
    const media::FrameView& view() const { return view_; }

private:
    bool ok_ = false;
    bool videoMapped_ = false;
    bool bufferMapped_ = false;
    GstBuffer* buffer_ = nullptr;
    GstVideoFrame frame_{};
    GstMapInfo map_{};
    media::FrameView view_;
};

}  // namespace preview
