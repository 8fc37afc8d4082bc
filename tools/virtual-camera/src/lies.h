// Frames unlike their caps, on request: a picture of another size, bytes damaged in transit, random bytes.
#pragma once

#include <gst/gst.h>
#include <gst/video/video.h>

#include <cstdint>
#include <random>

#include "description.h"
#include "render.h"

namespace vcam {

// Draws which frames lie and how, from the device's seed; one per element run, streaming thread only.
class FrameLiar {
public:
    explicit FrameLiar(const FrameLies& lies) : lies_(lies), rng_(lies.seed) {}

    // A raw frame of `picture` (its real size) in a buffer of its own with a video meta of that size,
    // whatever the caps say: shorter than the caps' frame for a smaller picture, longer for a larger one.
    static GstBuffer* RawFrame(const RawPicture& picture, const GstVideoInfo& real, uint32_t counter);

    // Applies this frame's lies to `buffer` (ours, writable, or shared: a new one is returned then).
    // A JPEG is padded first, as some cameras send every frame; then random bytes replace the whole
    // frame, or damage loses a run of compressed bytes (a dropped bus packet) or overwrites a run of
    // raw ones, as drawn. Returns the buffer to send.
    GstBuffer* Apply(GstBuffer* buffer, bool compressed);

private:
    bool Draw(double p) { return p > 0 && std::uniform_real_distribution<double>(0, 1)(rng_) < p; }
    size_t Below(size_t n) { return n ? std::uniform_int_distribution<size_t>(0, n - 1)(rng_) : 0; }
    void Fill(uint8_t* data, size_t n);
    // A new buffer of the JPEG in `buffer` with jpegPadding zero bytes before its scan marker and before
    // its end marker; `buffer` itself when it holds no such markers.
    GstBuffer* Pad(GstBuffer* buffer) const;

    FrameLies lies_;
    std::mt19937_64 rng_;
};

}  // namespace vcam
