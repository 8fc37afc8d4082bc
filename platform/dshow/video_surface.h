// The preview surface: a child widget of the owner that paints the newest preview image over its whole area.
#pragma once

#include <QImage>
#include <QPointer>
#include <QWidget>
#include <QWindow>

#include <memory>

#include "platform/dshow/video_frame_slot.h"
#include "platform/media/frame_convert.h"

class X11ImageOutput;

namespace preview {

// Lives on the UI thread, as a child of the owner widget, which may delete it at any time. Frames
// come from the streaming thread through the frame slot as the camera delivered them; this widget
// renders the newest at its device-pixel size (only what it shows: media::RenderPreview) and paints it. It takes no focus and no input: the owner behaves as if it were not there.
class PreviewSurface : public QWidget {
    Q_OBJECT
public:
    PreviewSurface(QWidget* owner, std::shared_ptr<FrameSlot> slot);
    ~PreviewSurface() override;

    // Queued from the streaming thread by the slot: renders the newest frame and repaints.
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
    // Renders the slot's newest frame at `target` and makes it the shown image; false if there was
    // none (or an empty target, or a frame already shown, or one that did not render).
    bool RenderNewest(QSize target);
    // On X11: puts the shown image straight into this widget's own native window (X11ImageOutput);
    // false where that cannot be done (another platform, a display of another pixel format), and the
    // caller repaints through Qt's backing store instead.
    bool PutToWindow();
    // Calls the slot's paint observer for the image shown now.
    void Painted();

    std::shared_ptr<FrameSlot> slot_;
    std::unique_ptr<QImage> shown_;
    std::unique_ptr<QImage> spare_;  // the next frame is rendered into it, then the two swap
    media::PreviewScratch scratch_;  // the renderer's working memory, kept from frame to frame
    FrameStamp shownStamp_;          // of shown_
    uint64_t shownArrival_ = 0;      // the arrival number of the frame shown_ holds
    bool putToWindow_ = false;       // X11: frames go straight into the native window
    std::unique_ptr<X11ImageOutput> x11_;  // made for the native window when the first frame is put
    QPointer<QWidget> watchedForm_;
    QPointer<QWindow> watchedWindow_;
};

}  // namespace preview
