// Frames of a user-space V4L2 camera, made by the virtual camera's own picture code.
#include "picture.h"

#include <cstring>

namespace fakev4l2 {

namespace {

// Turns a device's configured picture into the bytes of numbered frames. The constructor builds
// one producer, a scene, a JPEG encoder or a raw picture, and renders it with brightness and
// contrast applied, so other control values need a new object. Fill repeats the same choice from
// the pixel format and scene_, so both branchings must change together; a producer that was not
// built is a null pointer.
vcam::PixelFormat VcamFormat(Pixel p) {
    switch (p) {
        case Pixel::YUYV:
            return vcam::PixelFormat::YUY2;
        case Pixel::NV12:
            return vcam::PixelFormat::NV12;
        case Pixel::MJPG:
            return vcam::PixelFormat::MJPEG;
    }
    return vcam::PixelFormat::YUY2;
}

}  // namespace

Picture::Picture(const Device& dev, Pixel pixel, uint32_t width, uint32_t height, int brightness, int contrast)
    : pixel_(pixel), width_(width), height_(height) {
    const int w = static_cast<int>(width), h = static_cast<int>(height);
    if (dev.picture == vcam::Picture::Scene) {
        scene_ = std::make_unique<vcam::ScenePicture>(VcamFormat(pixel), w, h);
        scene_->Render(brightness, contrast);
        return;
    }
    const vcam::Colours c{vcam::Adjust(dev.colours.top, brightness, contrast),
                          vcam::Adjust(dev.colours.bottom, brightness, contrast)};
    if (pixel == Pixel::MJPG) {
        jpeg_ = std::make_unique<vcam::JpegEncoder>(w, h);
        jpeg_->Render(c);
    } else {
        raw_ = std::make_unique<vcam::RawPicture>(VcamFormat(pixel), w, h);
        raw_->Render(c);
    }
}

Picture::~Picture() = default;

size_t Picture::Fill(uint8_t* dst, size_t capacity, uint64_t frame) {
    if (pixel_ == Pixel::MJPG) {
        const std::vector<uint8_t>* bytes = nullptr;
        // Holds a reference to the scene's JPEG until the copy below is done, since bytes is only
        // a plain pointer into it.
        std::shared_ptr<const std::vector<uint8_t>> shared;
        if (scene_) {
            shared = scene_->Jpeg(frame);
            bytes = shared.get();
        } else {
            // Frame 18 uses slot 2 of the 16: it is encoded on first use and copied from then on,
            // and an empty result is tried again when the slot comes round.
            std::vector<uint8_t>& slot = jpegCycle_[frame % jpegCycle_.size()];
            if (slot.empty()) slot = jpeg_->Encode(static_cast<uint32_t>(frame % jpegCycle_.size()));
            bytes = &slot;
        }
        if (!bytes || bytes->empty() || bytes->size() > capacity) return 0;
        std::memcpy(dst, bytes->data(), bytes->size());
        return bytes->size();
    }
    const size_t size = SizeImage(pixel_, width_, height_);
    if (size > capacity) return 0;
    const int stride0 = static_cast<int>(BytesPerLine(pixel_, width_));
    // With a stride of 640 and 480 rows, NV12's interleaved chroma starts 307200 bytes in and
    // keeps the luma stride.
    uint8_t* planes[2] = {dst, pixel_ == Pixel::NV12 ? dst + static_cast<size_t>(stride0) * height_ : nullptr};
    const int strides[2] = {stride0, pixel_ == Pixel::NV12 ? stride0 : 0};
    if (scene_)
        scene_->Write(planes, strides, frame);
    else
        raw_->Write(planes, strides, static_cast<uint32_t>(frame & 0xffffu));
    return size;
}

}  // namespace fakev4l2
