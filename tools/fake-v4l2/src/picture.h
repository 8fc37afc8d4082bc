// Frames of a user-space V4L2 camera: the virtual camera's scene or halves, written into a driver buffer.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "config.h"
#include "render.h"
#include "scene.h"

namespace fakev4l2 {

// One stream's pictures at one format and size. Rendered once per format or control change (the scene's
// texture, the halves' frame); each frame is a copy into the buffer, or the bytes of its JPEG.
class Picture {
public:
    Picture(const Device& dev, Pixel pixel, uint32_t width, uint32_t height, int brightness, int contrast);
    ~Picture();
    Picture(const Picture&) = delete;
    Picture& operator=(const Picture&) = delete;

    // Writes frame `frame` into `dst` (`capacity` bytes, V4L2's layout for the format); returns the bytes used,
    // 0 when the frame cannot be made (an encoder failure, or a JPEG larger than the buffer).
    size_t Fill(uint8_t* dst, size_t capacity, uint64_t frame);

private:
    Pixel pixel_;
    uint32_t width_, height_;
    std::unique_ptr<vcam::ScenePicture> scene_;
    std::unique_ptr<vcam::RawPicture> raw_;
    std::unique_ptr<vcam::JpegEncoder> jpeg_;
    std::array<std::vector<uint8_t>, 16> jpegCycle_;  // halves as JPEG: the counter's 16 frames, encoded once
};

}  // namespace fakev4l2
