// The preview surface widget and the frame slot that feeds it.
#include "platform/dshow/video_surface.h"

#include <QHideEvent>
#include <QPainter>
#include <QPointer>
#include <QShowEvent>
#include <chrono>
#include <cmath>

#include "platform/dshow/thread_handover.h"
#include "platform/dshow/video_frame_slot.h"

namespace preview {

// ---- FrameSlot ----------------------------------------------------------------------------------

int64_t SteadyNowNs() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

namespace {
constexpr size_t kMaxFree = 2;
uint64_t Pack(QSize s) {
    if (s.width() <= 0 || s.height() <= 0) return 0;
    return (static_cast<uint64_t>(s.width()) << 32) | static_cast<uint32_t>(s.height());
}
}  // namespace

void FrameSlot::SetTarget(QSize devicePixels) {
    target_.store(Pack(devicePixels), std::memory_order_relaxed);
}

QSize FrameSlot::Target() const {
    const uint64_t v = target_.load(std::memory_order_relaxed);
    return QSize(static_cast<int>(v >> 32), static_cast<int>(v & 0xffffffffu));
}

std::unique_ptr<QImage> FrameSlot::TakeBuffer(QSize size) {
    {
        std::lock_guard lock(mutex_);
        while (!free_.empty()) {
            std::unique_ptr<QImage> image = std::move(free_.back());
            free_.pop_back();
            if (image->size() == size) return image;
            // A buffer of an older size: dropped (only after a resize).
        }
    }
    auto image = std::make_unique<QImage>(size, QImage::Format_RGB32);
    if (image->isNull()) return nullptr;
    return image;
}

void FrameSlot::Recycle(std::unique_ptr<QImage> image) {
    if (image && free_.size() < kMaxFree) free_.push_back(std::move(image));
}

void FrameSlot::GiveBack(std::unique_ptr<QImage> image) {
    std::lock_guard lock(mutex_);
    Recycle(std::move(image));
}

void FrameSlot::Publish(std::unique_ptr<QImage> image, int64_t arrivedNs, uint64_t arrival) {
    std::unique_ptr<PendingFrame> stale;  // released after the lock: it may hand a buffer back to its pool
    std::lock_guard lock(mutex_);
    if (arrival != 0) {
        if (arrival <= newestArrival_) {
            Recycle(std::move(image));  // a newer frame was published meanwhile
            return;
        }
        newestArrival_ = arrival;
        if (pending_ && pending_->arrival() <= arrival) stale = std::move(pending_);
    }
    Recycle(std::exchange(newest_, std::move(image)));  // an untaken newest is stale now
    newestStamp_ = {published_.load(std::memory_order_relaxed) + 1, arrivedNs};
    published_.store(newestStamp_.sequence, std::memory_order_relaxed);
    if (surface_ && !posted_) {
        posted_ = true;
        // Posted while the lock is held: Attach(nullptr) cannot slip between the check and the
        // post, and a surface deleted later takes its pending events with it.
        QueueCall(surface_, [surface = surface_] { surface->Deliver(); });
    }
}

std::unique_ptr<PendingFrame> FrameSlot::Park(std::unique_ptr<PendingFrame> frame) {
    std::lock_guard lock(mutex_);
    // Checked under the lock the surface takes the pending frame with: a target set just before
    // that take is seen here, so a frame is never left pending behind a shown surface.
    if (!surface_ || !Target().isEmpty()) return frame;
    return std::exchange(pending_, std::move(frame));
}

std::unique_ptr<PendingFrame> FrameSlot::TakePending() {
    std::lock_guard lock(mutex_);
    return std::move(pending_);
}

void FrameSlot::DropPending() {
    std::unique_ptr<PendingFrame> dropped;  // released after the lock: it may hand a buffer back to its pool
    std::lock_guard lock(mutex_);
    dropped = std::move(pending_);
}

std::unique_ptr<QImage> FrameSlot::TakeNewest(std::unique_ptr<QImage> done, FrameStamp* stamp) {
    std::lock_guard lock(mutex_);
    posted_ = false;
    Recycle(std::move(done));
    if (stamp && newest_) *stamp = newestStamp_;
    return std::move(newest_);
}

void FrameSlot::Attach(PreviewSurface* surface) {
    std::unique_ptr<PendingFrame> dropped;  // released after the lock
    std::lock_guard lock(mutex_);
    surface_ = surface;
    posted_ = false;
    if (!surface_) dropped = std::move(pending_);
    if (surface_ && newest_) {
        posted_ = true;
        QueueCall(surface_, [surface = surface_] { surface->Deliver(); });
    }
}

// ---- PreviewSurface -----------------------------------------------------------------------------

PreviewSurface::PreviewSurface(QWidget* owner, std::shared_ptr<FrameSlot> slot)
    : QWidget(owner), slot_(std::move(slot)) {
    setObjectName(QStringLiteral("previewSurface"));
    setAttribute(Qt::WA_TransparentForMouseEvents);
    setAttribute(Qt::WA_OpaquePaintEvent);  // every pixel is painted: the image or black
    setAttribute(Qt::WA_NoSystemBackground);
    setFocusPolicy(Qt::NoFocus);
    slot_->Attach(this);
}

PreviewSurface::~PreviewSurface() {
    // Whoever deletes us (the renderer, or the owner with its children): frames are dropped from now on.
    slot_->Attach(nullptr);
    slot_->SetTarget(QSize());
}

bool PreviewSurface::TakeNewest() {
    FrameStamp stamp;
    std::unique_ptr<QImage> newest = slot_->TakeNewest(nullptr, &stamp);
    if (!newest) return false;
    newest->setDevicePixelRatio(devicePixelRatioF());
    // The image shown until now goes back to the streaming thread for reuse.
    std::unique_ptr<QImage> old = std::exchange(shown_, std::move(newest));
    shownStamp_ = stamp;
    slot_->GiveBack(std::move(old));
    return true;
}

void PreviewSurface::Deliver() {
    if (!TakeNewest()) return;
    // Painted now, not at a later update request: this call is already the one queued update per
    // frame (the slot coalesces them), and painting at once saves a second pass through the event
    // loop per frame and its latency. Hidden or minimised, this paints nothing.
    repaint();
}

void PreviewSurface::UpdateTarget() {
    // A minimised window leaves its widgets visible in isVisible()'s sense; Qt tells them with a
    // spontaneous hide event instead, and a spontaneous show event when the window comes back.
    if (!isVisible() || hiddenByWindow_ || window()->isMinimized()) {
        slot_->SetTarget(QSize());
        return;
    }
    const qreal dpr = devicePixelRatioF();
    const QSize target(static_cast<int>(std::lround(width() * dpr)), static_cast<int>(std::lround(height() * dpr)));
    const bool wasHidden = slot_->Target().isEmpty();
    slot_->SetTarget(target);
    if (wasHidden && !target.isEmpty()) ShowPending(target);
}

void PreviewSurface::ShowPending(QSize target) {
    // The newest frame that came while hidden, rendered here and now: shown with the first paint
    // instead of after the camera's next frame (up to a frame period later).
    std::unique_ptr<PendingFrame> pending = slot_->TakePending();
    if (!pending) return;
    std::unique_ptr<QImage> image = slot_->TakeBuffer(target);
    if (!image) return;
    if (!pending->Render(*image)) {
        slot_->GiveBack(std::move(image));
        return;
    }
    slot_->Publish(std::move(image), pending->arrivedNs(), pending->arrival());
    pending.reset();  // the buffer goes back before the paint
    if (TakeNewest()) update();
}

void PreviewSurface::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    const bool painted = shown_ != nullptr;
    const FrameStamp stamp = shownStamp_;
    if (painted) {
        // Rendered at this widget's device-pixel size: drawn 1:1, scaled only for the one frame
        // after a resize or a move to a screen of another density.
        painter.drawImage(QRectF(rect()), *shown_);
    } else {
        painter.fillRect(rect(), Qt::black);
    }
    painter.end();
    if (painted && slot_->paintObserver()) slot_->paintObserver()(stamp, SteadyNowNs());
    UpdateTarget();  // catches a change of device pixel ratio
}

void PreviewSurface::resizeEvent(QResizeEvent*) {
    UpdateTarget();
}
void PreviewSurface::showEvent(QShowEvent* event) {
    if (event->spontaneous()) hiddenByWindow_ = false;
    UpdateTarget();
}
void PreviewSurface::hideEvent(QHideEvent* event) {
    // Spontaneous: the window system hid the window (minimised); the widget stays "visible".
    if (event->spontaneous()) hiddenByWindow_ = true;
    UpdateTarget();
}

}  // namespace preview
