// The camera-like picture of the virtual camera: a detailed, noisy scene panned frame by frame, raw or as JPEG.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "description.h"
#include "render.h"

namespace vcam {

// Frames of the scene picture (`picture=scene` in the description). A texture somewhat larger than
// the frame is rendered once per control change; frame n shows the window at offset ScenePan(n) of
// it, so the content moves by a few pixels every frame, as a hand-held camera's does. Raw frames are
// one copy of that window; JPEG frames (4:2:2, quality 85, full-range JFIF, about 150 KB at
// 1280x720) are encoded once per window and shared process-wide between elements of the same size.
// The frame counter is stamped as in the plain picture.
class ScenePicture {
public:
    ScenePicture(PixelFormat format, int width, int height);
    ~ScenePicture();
    ScenePicture(const ScenePicture&) = delete;
    ScenePicture& operator=(const ScenePicture&) = delete;

    // Applies the controls (brightness, contrast) to the whole scene.
    void Render(int brightness, int contrast);

    // Raw formats: copies frame `frame` into dst (the caller's planes and strides).
    void Write(uint8_t* const dst[2], const int dstStride[2], uint64_t frame) const;

    // MJPEG: the JPEG bytes of frame `frame` (its window, counter frame % kSceneCycle); null on an
    // encoder failure. The bytes stay valid as long as the returned reference.
    std::shared_ptr<const std::vector<uint8_t>> Jpeg(uint64_t frame);

    bool IsRaw() const { return format_ != PixelFormat::MJPEG; }

private:
    struct Texture;
    void EnsureRawTexture();

    PixelFormat format_;
    int width_, height_;
    int brightness_ = kBrightnessDefault, contrast_ = kContrastDefault;
    std::unique_ptr<Texture> argb_;      // the adjusted scene, ARGB; kept while frames may still be encoded
    std::unique_ptr<RawPicture> raw_;    // the adjusted scene in the raw format, texture-sized
    std::unique_ptr<RawPicture> stamp_;  // frame-sized, for its counter stamp only
};

// Distinct windows of the scene before it repeats: more than a few frames' worth of compressed data
// (32 x 150 KB at 1280x720, far beyond a core's cache), so decoders do not see the same frame over
// and over.
inline constexpr int kSceneCycle = 32;

struct Pan {
    int dx, dy;
};
// The window offset of frame `frame` (even, so chroma stays aligned in YUY2 and NV12).
inline Pan ScenePan(uint64_t frame) {
    const int k = static_cast<int>(frame % kSceneCycle);
    return {4 * k, 2 * k};
}

}  // namespace vcam
