// Camera buffers as media::FrameView: caps parsed once per format, buffers mapped for reading for one call. Platform
// sources only.
#pragma once

#include <gst/gst.h>
#include <gst/video/video.h>

#include <atomic>
#include <cstdint>
#include <string>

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

// Answers an allocation query for an element that may keep `frames` frames past their passage: a
// pool of at least that many buffers, so the camera's pool never runs dry while they are held; any
// pool and any strides will do (video meta).
void AnswerAllocationKeepingFrames(GstQuery* query, guint frames);

// A buffer mapped for reading and described for conversion, for the length of one call. Uses the
// buffer's video meta (strides, offsets, one memory per plane) where it has one. A buffer whose
// size, video meta or plane layout does not match its caps is refused before anything maps it, so
// GStreamer's own checks never fire. Holds no reference beyond its own lifetime. The preview sink
// and the sample grabber both map their frames with it.
class MappedFrame {
public:
    MappedFrame(const FrameFormat& format, GstBuffer* buffer);
    ~MappedFrame();
    MappedFrame(const MappedFrame&) = delete;
    MappedFrame& operator=(const MappedFrame&) = delete;

    bool ok() const { return ok_; }
    // Why the frame is unlike its caps, when it was refused for that; empty otherwise (also when
    // there was no format or buffer at all).
    const std::string& refusal() const { return refusal_; }
    const media::FrameView& view() const { return view_; }

private:
    void Refuse(std::string why);

    bool ok_ = false;
    std::string refusal_;
    bool videoMapped_ = false;
    bool bufferMapped_ = false;
    GstBuffer* buffer_ = nullptr;
    GstVideoFrame frame_{};
    GstMapInfo map_{};
    media::FrameView view_;
};

// Frames an element refused for being unlike their caps: counted, and the first of each run is
// told to the graph as a bus element message named kFrameRefusedMessage (field "reason", a
// string), which the filter graph writes out once. Any thread.
inline constexpr const char* kFrameRefusedMessage = "vemora-frame-refused";
class FrameRefusals {
public:
    void Refused(GstElement* element, const std::string& reason);
    // A new run: its first refusal is told again (the graph decides whether to print it).
    void Rearm() { told_.store(false); }

private:
    std::atomic<bool> told_{false};
};

// Frames refused in this process so far, by every element (tests).
uint64_t RefusedFrameCount();

}  // namespace preview
