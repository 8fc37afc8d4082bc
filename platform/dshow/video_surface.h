// The preview surface: a child widget of the owner that paints the newest preview image over its whole area.
#pragma once

#include <QImage>
#include <QPointer>
#include <QWidget>
#include <QWindow>

#include <memory>

#include "platform/dshow/video_frame_slot.h"

namespace preview {

// Lives on the UI thread, as a child of the owner widget, which may delete it at any time. Images
// come from the streaming thread through the frame slot; this widget only takes the newest and
// paints it. It takes no focus and no input: the owner behaves as if it were not there.
class PreviewSurface : public QWidget {
    Q_OBJECT
public:
    PreviewSurface(QWidget* owner, std::shared_ptr<FrameSlot> slot);
    ~PreviewSurface() override;

    // Queued from the streaming thread by the slot: takes the newest image and repaints.
    void Deliver();
    // The image shown now (null before the first frame). Kept when streaming stops.
    const QImage* Shown() const { return shown_.get(); }

protected:
    void paintEvent(QPaintEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;
    void showEvent(QShowEvent* event) override;
    void hideEvent(QHideEvent* event) override;
    bool event(QEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    // Whether the window shows this widget now: visible, its window neither minimised nor unexposed.
    bool Seen() const;
    // Watches the top-level widget and its window, whose state and exposure tell when the window
    // manager hides or shows the window; again after a move to another top-level.
    void WatchWindow();
    // Tells the slot the device-pixel size to render at (nothing while hidden); on being shown,
    // shows the frame that came while hidden.
    void UpdateTarget();
    void ShowPending(QSize target);
    // Makes the slot's newest image the shown one; false if there was none.
    bool TakeNewest();

    std::shared_ptr<FrameSlot> slot_;
    std::unique_ptr<QImage> shown_;
    FrameStamp shownStamp_;  // of shown_
    QPointer<QWidget> watchedForm_;
    QPointer<QWindow> watchedWindow_;
};

}  // namespace preview
