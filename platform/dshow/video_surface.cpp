// The preview surface widget and the frame slot that feeds it.
#include "platform/dshow/video_surface.h"

#include <QGuiApplication>
#include <QHideEvent>
#include <QPainter>
#include <QPointer>
#include <QShowEvent>
#include <chrono>
#include <cmath>

#include "platform/dshow/thread_handover.h"
#include "platform/dshow/video_frame_slot.h"
#include "platform/window/x11_image_output.h"

namespace preview {

// ---- FrameSlot ----------------------------------------------------------------------------------

int64_t SteadyNowNs() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

namespace {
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

void FrameSlot::PostUpdate() {
    if (!surface_ || posted_ || !pending_ || Target().isEmpty()) return;
    posted_ = true;
    // Posted while the lock is held: Attach(nullptr) cannot slip between the check and the post,
    // and a surface deleted later takes its pending events with it.
    QueueCall(surface_, [surface = surface_] { surface->Deliver(); });
}

void FrameSlot::Offer(std::unique_ptr<PendingFrame> frame) {
    std::unique_ptr<PendingFrame> stale;  // released after the lock: it may hand a buffer back to its pool
    std::lock_guard lock(mutex_);
    if (!surface_) {
        stale = std::move(frame);
        return;
    }
    stale = std::exchange(pending_, std::move(frame));
    PostUpdate();
}

std::unique_ptr<PendingFrame> FrameSlot::TakePending(QSize target) {
    std::lock_guard lock(mutex_);
    posted_ = false;
    if (target.isEmpty()) return nullptr;
    return std::move(pending_);
}

void FrameSlot::DropPending() {
    std::unique_ptr<PendingFrame> dropped;  // released after the lock: it may hand a buffer back to its pool
    std::lock_guard lock(mutex_);
    dropped = std::move(pending_);
}

void FrameSlot::Attach(PreviewSurface* surface) {
    std::unique_ptr<PendingFrame> dropped;  // released after the lock
    std::lock_guard lock(mutex_);
    surface_ = surface;
    posted_ = false;
    if (!surface_) dropped = std::move(pending_);
    PostUpdate();
}

// ---- PreviewSurface -----------------------------------------------------------------------------

PreviewSurface::PreviewSurface(QWidget* owner, std::shared_ptr<FrameSlot> slot)
    : QWidget(owner), slot_(std::move(slot)) {
    setObjectName(QStringLiteral("previewSurface"));
    setAttribute(Qt::WA_TransparentForMouseEvents);
    setAttribute(Qt::WA_OpaquePaintEvent);  // every pixel is painted: the image or black
    setAttribute(Qt::WA_NoSystemBackground);
    setFocusPolicy(Qt::NoFocus);
    if (QGuiApplication::platformName() == QLatin1String("xcb")) {
        // A window of its own on X11, which each frame is put into with one request (PutToWindow). Qt's
        // backing store waits for the X server's answer before each repaint of a region it showed
        // before, and the wait costs two threads a wake-up each: per camera frame, more than the
        // decode of a small frame. The form and Panel1 stay without windows of their own; exposes and
        // grabs still paint through the backing store (paintEvent), with the same image.
        setAttribute(Qt::WA_NativeWindow);
        setAttribute(Qt::WA_DontCreateNativeAncestors);
        putToWindow_ = true;
    }
    WatchWindow();
    slot_->Attach(this);
}

PreviewSurface::~PreviewSurface() {
    // Whoever deletes us (the renderer, or the owner with its children): frames are dropped from now on.
    if (watchedForm_ && watchedForm_ != this) watchedForm_->removeEventFilter(this);
    if (watchedWindow_) watchedWindow_->removeEventFilter(this);
    slot_->Attach(nullptr);
    slot_->SetTarget(QSize());
}

bool PreviewSurface::RenderNewest(QSize target) {
    std::unique_ptr<PendingFrame> frame = slot_->TakePending(target);
    if (!frame) return false;
    // A buffer offered twice (a paused graph's first frame, rendered again when it plays) is shown once.
    if (frame->arrival() != 0 && frame->arrival() <= shownArrival_) return false;
    if (!spare_ || spare_->size() != target) {
        spare_ = std::make_unique<QImage>(target, QImage::Format_RGB32);
        if (spare_->isNull()) {
            spare_.reset();
            return false;
        }
    }
    // Rendered into the spare image: a frame that does not render (a damaged JPEG) leaves the last
    // good one on screen.
    if (!frame->Render(*spare_, scratch_)) {
        slot_->CountRefused();
        return false;
    }
    spare_->setDevicePixelRatio(devicePixelRatioF());
    std::swap(shown_, spare_);
    shownStamp_ = {slot_->CountRendered(), frame->arrivedNs()};
    shownArrival_ = frame->arrival();
    return true;  // the frame's buffer goes back to the camera here, before the paint
}

void PreviewSurface::Deliver() {
    if (!RenderNewest(slot_->Target())) return;
    if (PutToWindow()) {
        Painted();
        return;
    }
    // Painted now, not at a later update request: this call is already the one queued update per
    // frame (the slot coalesces them), and painting at once saves a second pass through the event
    // loop per frame and its latency. Hidden or minimised, nothing was rendered above.
    repaint();
}

bool PreviewSurface::PutToWindow() {
    if (!putToWindow_ || !shown_ || !testAttribute(Qt::WA_WState_Created)) return false;
    // A new output for a new native window (the widget moved to another top-level, or its window
    // was made again); made once otherwise.
    if (!x11_ || x11_->window() != static_cast<uintptr_t>(internalWinId())) x11_ = X11ImageOutput::ForWidget(this);
    if (!x11_) {
        putToWindow_ = false;  // a display that takes these pixels only through Qt: asked once
        return false;
    }
    const qreal dpr = devicePixelRatioF();
    const QSize device(static_cast<int>(std::lround(width() * dpr)), static_cast<int>(std::lround(height() * dpr)));
    if (shown_->size() == device) return x11_->Put(*shown_);
    // The one frame after a resize, or after a move to a screen of another density: scaled as the
    // painter would scale it.
    return x11_->Put(shown_->scaled(device, Qt::IgnoreAspectRatio, Qt::SmoothTransformation));
}

void PreviewSurface::Painted() {
    if (shown_ && slot_->paintObserver()) slot_->paintObserver()(shownStamp_, SteadyNowNs());
}

bool PreviewSurface::Seen() const {
    if (!isVisible()) return false;
    // Minimised, the window's widgets stay visible in isVisible()'s sense; unmapped (or, on Wayland,
    // no longer given frames), its window is not exposed. Both are asked afresh each time instead of
    // following Qt's spontaneous show and hide events: window managers hide and show windows in
    // different orders (an X11 window mapped and exposed before its state says it is no longer
    // minimised, or restored by its state alone while it stayed mapped), and after some orders no
    // such event follows the last change.
    const QWidget* form = window();
    if (form->isMinimized()) return false;
    const QWindow* handle = form->windowHandle();
    return !handle || handle->isExposed();
}

void PreviewSurface::WatchWindow() {
    QWidget* form = window();
    if (form != watchedForm_) {
        if (watchedForm_) watchedForm_->removeEventFilter(this);
        watchedForm_ = form;
        if (form != this) form->installEventFilter(this);
    }
    QWindow* handle = form->windowHandle();
    if (handle != watchedWindow_) {
        if (watchedWindow_) watchedWindow_->removeEventFilter(this);
        watchedWindow_ = handle;
        if (handle) handle->installEventFilter(this);
    }
}

bool PreviewSurface::eventFilter(QObject* watched, QEvent* event) {
    switch (event->type()) {
        case QEvent::WindowStateChange:  // on the form: minimised or restored
        case QEvent::Show:
        case QEvent::Hide:
        case QEvent::WinIdChange:  // the form got (or changed) its window
        case QEvent::PlatformSurface:
        case QEvent::ParentChange:
            WatchWindow();
            UpdateTarget();
            break;
        case QEvent::Expose:  // on the window: mapped or unmapped, frames given or withheld
            if (watched == watchedWindow_) UpdateTarget();
            break;
        default:
            break;
    }
    return false;
}

bool PreviewSurface::event(QEvent* event) {
    if (event->type() == QEvent::ParentChange) {
        WatchWindow();
        UpdateTarget();
    }
    return QWidget::event(event);
}

void PreviewSurface::UpdateTarget() {
    if (!Seen()) {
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
    if (RenderNewest(target)) update();
}

void PreviewSurface::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    const bool painted = shown_ != nullptr;
    if (painted) {
        // Rendered at this widget's device-pixel size: drawn 1:1, scaled only for the one frame
        // after a resize or a move to a screen of another density.
        painter.drawImage(QRectF(rect()), *shown_);
    } else {
        painter.fillRect(rect(), Qt::black);
    }
    painter.end();
    if (painted) Painted();
    UpdateTarget();  // catches a change of device pixel ratio
}

void PreviewSurface::resizeEvent(QResizeEvent*) {
    UpdateTarget();
}
void PreviewSurface::showEvent(QShowEvent*) {
    WatchWindow();
    UpdateTarget();
}
void PreviewSurface::hideEvent(QHideEvent*) {
    UpdateTarget();
}

}  // namespace preview
