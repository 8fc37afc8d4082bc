// The hand-over of preview frames from the streaming thread to the UI thread: the newest frame only, one queued update
// at most.
#pragma once

#include <QImage>
#include <QSize>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>

namespace media {
struct PreviewScratch;
}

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

// A frame as the camera delivered it, kept by reference (not rendered) until the surface renders it:
// at its next update, or the moment it is shown again when it came while nobody showed frames. Made
// on the streaming thread, rendered and released on the UI thread (or released wherever a newer one
// replaces it).
class PendingFrame {
public:
    PendingFrame(uint64_t arrival, int64_t arrivedNs) : arrival_(arrival), arrivedNs_(arrivedNs) {}
    virtual ~PendingFrame() = default;
    PendingFrame(const PendingFrame&) = delete;
    PendingFrame& operator=(const PendingFrame&) = delete;

    // Renders the frame into `image`, filling it, with the caller's scratch memory (kept from frame to
    // frame, so a steady stream allocates nothing); false if the frame cannot be rendered.
    virtual bool Render(QImage& image, media::PreviewScratch& scratch) = 0;
    uint64_t arrival() const { return arrival_; }
    int64_t arrivedNs() const { return arrivedNs_; }

private:
    uint64_t arrival_;
    int64_t arrivedNs_;
};

// Shared by the renderer's sink (streaming thread) and its surface widget (UI thread); each holds a
// reference, so either may go first. The sink hands over each frame as the camera delivered it, by
// reference; the surface renders the newest one on the UI thread when it gets to it, and older ones
// not yet taken are let go unseen. Nothing expensive runs on the camera's thread, and a frame costs
// one thread switch: the UI thread's wake-up, which the paint needs anyway.
class FrameSlot {
public:
    // Any thread. The size in device pixels the surface wants; an empty size means nobody shows
    // frames now (hidden, no owner, owner gone): the newest frame is then only kept.
    void SetTarget(QSize devicePixels);
    QSize Target() const;

    // Streaming thread. Makes `frame` the newest; one not yet taken is stale and is released (after
    // the lock: it hands a buffer back to its pool). Posts one queued update to the surface while it
    // has a target, unless one is already pending. Cheap: a lock, a pointer swap and at most one
    // posted event; nothing here touches a widget or a pixel. Without a surface the frame is dropped.
    void Offer(std::unique_ptr<PendingFrame> frame);
    // UI thread. Takes the newest frame if `target` (the size it will be rendered at) is not empty;
    // with an empty one it stays, to be shown once the surface is. Either way the next Offer may post.
    std::unique_ptr<PendingFrame> TakePending(QSize target);
    // Any thread. Drops the newest frame (the stream stopped).
    void DropPending();

    // UI thread. Counts a frame rendered for the surface; its number (1 for the first).
    uint64_t CountRendered() { return published_.fetch_add(1, std::memory_order_relaxed) + 1; }
    // Any thread. Frames rendered for the surface so far.
    uint64_t Published() const { return published_.load(std::memory_order_relaxed); }

    // What reached the sink and what could not be shown, for the graph's health: the sink's streaming thread
    // counts arrivals (`arrival` is the number of the newest) and frames unlike their caps, the surface frames
    // that do not render. Counters only; any thread reads them.
    void NoteArrival(uint64_t arrival) { arrived_.store(arrival, std::memory_order_relaxed); }
    void CountRefused() { refused_.fetch_add(1, std::memory_order_relaxed); }
    void SetRate(int num, int den) {
        rateNum_.store(num, std::memory_order_relaxed);
        rateDen_.store(den > 0 ? den : 1, std::memory_order_relaxed);
    }
    uint64_t Arrived() const { return arrived_.load(std::memory_order_relaxed); }
    uint64_t Refused() const { return refused_.load(std::memory_order_relaxed); }
    int RateNum() const { return rateNum_.load(std::memory_order_relaxed); }
    int RateDen() const { return rateDen_.load(std::memory_order_relaxed); }

    // UI thread. The widget that gets the queued updates; nullptr detaches and drops the newest
    // frame. After Attach(nullptr) returns, no new update is posted to the old one.
    void Attach(PreviewSurface* surface);

    // UI thread. Called after each paint of an image with its stamp and the time the paint was
    // done; for measurements and tests. Empty by default (nothing is timed then).
    using PaintObserver = std::function<void(const FrameStamp& shown, int64_t paintedNs)>;
    void SetPaintObserver(PaintObserver observer) { paintObserver_ = std::move(observer); }
    const PaintObserver& paintObserver() const { return paintObserver_; }

private:
    void PostUpdate();  // with mutex_ held

    std::atomic<uint64_t> target_{0};
    std::atomic<uint64_t> published_{0};
    std::atomic<uint64_t> arrived_{0};
    std::atomic<uint64_t> refused_{0};
    std::atomic<int> rateNum_{0};
    std::atomic<int> rateDen_{1};
    std::mutex mutex_;
    std::unique_ptr<PendingFrame> pending_;  // guarded by mutex_
    PreviewSurface* surface_ = nullptr;      // guarded by mutex_; lives on the UI thread
    bool posted_ = false;                    // guarded by mutex_: an update is queued
    PaintObserver paintObserver_;            // UI thread only
};

}  // namespace preview
