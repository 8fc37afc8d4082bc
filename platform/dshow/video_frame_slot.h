// The hand-over of preview images from the streaming thread to the UI thread: the newest image only, one queued update
// at most.
#pragma once

#include <QImage>
#include <QSize>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

namespace preview {

class PreviewSurface;

// Which frame an image shows and when its buffer reached the sink (steady clock, nanoseconds):
// what the latency figures and the check that frames are shown in order are made of.
struct FrameStamp {
    uint64_t sequence = 0;  // 1 for the first image published, then one more for each
    int64_t arrivedNs = 0;
};

// Nanoseconds of the steady clock, the clock of FrameStamp::arrivedNs.
int64_t SteadyNowNs();

// The newest frame that arrived while nobody showed frames, kept as it came (by reference, not
// rendered) so the surface can show it the moment it is shown again instead of waiting for the
// camera's next frame. Made on the streaming thread, rendered on the UI thread.
class PendingFrame {
public:
    PendingFrame(uint64_t arrival, int64_t arrivedNs) : arrival_(arrival), arrivedNs_(arrivedNs) {}
    virtual ~PendingFrame() = default;
    PendingFrame(const PendingFrame&) = delete;
    PendingFrame& operator=(const PendingFrame&) = delete;

    // Renders the frame into `image`, filling it; false if the frame cannot be rendered.
    virtual bool Render(QImage& image) = 0;
    uint64_t arrival() const { return arrival_; }
    int64_t arrivedNs() const { return arrivedNs_; }

private:
    uint64_t arrival_;
    int64_t arrivedNs_;
};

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
    // Streaming thread (or the UI thread, for a pending frame). Makes `image` the newest; a newest
    // one not yet taken is stale and becomes free again. Posts one queued update to the surface
    // unless one is already pending. Cheap: a lock, a pointer swap and at most one posted event;
    // nothing here touches a widget. `arrival` numbers the frames in the order they reached the
    // sink: an image of a frame no newer than the last one published is dropped, so the two
    // threads that render never put an older frame over a newer one. 0: unnumbered, always taken.
    void Publish(std::unique_ptr<QImage> image, int64_t arrivedNs = 0, uint64_t arrival = 0);
    // Streaming thread. Keeps `frame` as the pending one while there is a surface but no target,
    // and hands back the one it replaces (to be released outside the lock). With a target (the
    // surface was shown meanwhile) or no surface, nothing is kept and `frame` itself comes back:
    // the caller renders it now or drops it.
    std::unique_ptr<PendingFrame> Park(std::unique_ptr<PendingFrame> frame);
    // UI thread. Takes the pending frame, if any.
    std::unique_ptr<PendingFrame> TakePending();
    // Any thread. Drops the pending frame (the stream stopped, or a newer frame was rendered).
    void DropPending();

    // Any thread. Images published so far (frames rendered for the surface).
    uint64_t Published() const { return published_.load(std::memory_order_relaxed); }

    // UI thread. Takes the newest image (null if none since the last take) and recycles `done`,
    // the image the caller showed until now.
    std::unique_ptr<QImage> TakeNewest(std::unique_ptr<QImage> done, FrameStamp* stamp = nullptr);
    // UI thread. The widget that gets the queued updates; nullptr detaches. After Attach(nullptr)
    // returns, no new update is posted to the old one.
    void Attach(PreviewSurface* surface);

    // UI thread. Called after each paint of an image with its stamp and the time the paint was
    // done; for measurements and tests. Empty by default (nothing is timed then).
    using PaintObserver = std::function<void(const FrameStamp& shown, int64_t paintedNs)>;
    void SetPaintObserver(PaintObserver observer) { paintObserver_ = std::move(observer); }
    const PaintObserver& paintObserver() const { return paintObserver_; }

private:
    void Recycle(std::unique_ptr<QImage> image);  // with mutex_ held

    std::atomic<uint64_t> target_{0};
    std::mutex mutex_;
    std::unique_ptr<QImage> newest_;             // guarded by mutex_
    std::unique_ptr<PendingFrame> pending_;      // guarded by mutex_
    uint64_t newestArrival_ = 0;                 // guarded by mutex_: arrival of the last numbered image published
    FrameStamp newestStamp_;                     // guarded by mutex_
    std::atomic<uint64_t> published_{0};         // written under mutex_
    std::vector<std::unique_ptr<QImage>> free_;  // guarded by mutex_
    PreviewSurface* surface_ = nullptr;          // guarded by mutex_; lives on the UI thread
    bool posted_ = false;                        // guarded by mutex_: an update is queued
    PaintObserver paintObserver_;                // UI thread only
};

}  // namespace preview
