// The hand-over of preview images from the streaming thread to the UI thread: the newest image only, one queued update
// at most.
#pragma once

#include <QImage>
#include <QSize>

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

namespace preview {

class PreviewSurface;

// Shared by the renderer's sink (streaming thread) and its surface widget (UI thread); each holds a
// reference, so either may go first. Images rotate between the streaming thread (being rendered),
// the slot (newest, not yet taken) and the surface (shown): a steady stream allocates nothing.
class FrameSlot {
public:
    // Any thread. The size in device pixels the surface wants; an empty size means nobody shows
    // frames now (hidden, no owner, owner gone): the sink then drops them without converting.
    void SetTarget(QSize devicePixels);
    QSize Target() const;

    // Streaming thread. An image of `size` to render into (recycled where one is free).
    std::unique_ptr<QImage> TakeBuffer(QSize size);
    // Streaming thread. Gives back an image that was not published (a frame that did not render).
    void GiveBack(std::unique_ptr<QImage> image);
    // Streaming thread. Makes `image` the newest; a newest one not yet taken is stale and becomes
    // free again. Posts one queued update to the surface unless one is already pending. Cheap: a
    // lock, a pointer swap and at most one posted event; nothing here touches a widget.
    void Publish(std::unique_ptr<QImage> image);

    // UI thread. Takes the newest image (null if none since the last take) and recycles `done`,
    // the image the caller showed until now.
    std::unique_ptr<QImage> TakeNewest(std::unique_ptr<QImage> done);
    // UI thread. The widget that gets the queued updates; nullptr detaches. After Attach(nullptr)
    // returns, no new update is posted to the old one.
    void Attach(PreviewSurface* surface);

private:
    void Recycle(std::unique_ptr<QImage> image);  // with mutex_ held

    std::atomic<uint64_t> target_{0};
    std::mutex mutex_;
    std::unique_ptr<QImage> newest_;             // guarded by mutex_
    std::vector<std::unique_ptr<QImage>> free_;  // guarded by mutex_
    PreviewSurface* surface_ = nullptr;          // guarded by mutex_; lives on the UI thread
    bool posted_ = false;                        // guarded by mutex_: an update is queued
};

}  // namespace preview
