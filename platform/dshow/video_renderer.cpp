// The default video renderer: IBaseFilter + IVideoWindow over the preview sink and its surface widget.
#include "platform/dshow/video_renderer.h"

#include <QApplication>
#include <QPointer>
#include <QThread>
#include <QWidget>

#include <algorithm>
#include <cstring>
#include <string>

#include "platform/dshow/dshow_internal.h"
#include "platform/dshow/gst_filter.h"
#include "platform/dshow/video_frame_slot.h"
#include "platform/dshow/video_renderer_testing.h"
#include "platform/dshow/video_sink.h"
#include "platform/dshow/video_surface.h"
#include "platform/window/window_handle.h"

namespace {

struct ElementUnref {
    void operator()(GstElement* e) const { gst_object_unref(e); }
};
using ElementPtr = std::unique_ptr<GstElement, ElementUnref>;

// Every member is used on the UI thread only; the sink's streaming thread reaches nothing here
// but the frame slot, which it shares.
class VideoRenderer final : public ComObject<IBaseFilter, IVideoWindow, IGstFilter, dshow_internal::IFrameCounts> {
public:
    // The slot must exist before the sink, which gets its own share of it; frames can then still
    // be offered after this renderer is gone.
    VideoRenderer() : slot_(std::make_shared<preview::FrameSlot>()) {
        // A new element carries a floating reference; taking it over here gives ElementPtr a real
        // one to release, separate from the one a bin takes when the sink is added to it.
        sink_.reset(static_cast<GstElement*>(gst_object_ref_sink(preview::NewPreviewSink(slot_, nullptr))));
    }

    ~VideoRenderer() override {
        DeleteSurface();
        // The sink may outlive us inside a pipeline: with the surface gone it only drops frames.
    }

    bool Valid() const { return sink_ != nullptr; }

    // IBaseFilter
    HRESULT QueryFilterInfo(FILTER_INFO* info) override {
        if (!info) return E_POINTER;
        std::memset(info, 0, sizeof(*info));
        // One byte less than the array is copied, so the zero set by memset stays as terminator
        // and a longer name is cut.
        std::strncpy(info->achName, name_.c_str(), sizeof(info->achName) - 1);
        return S_OK;
    }

    // IGstFilter
    GstElement* Element() override { return sink_.get(); }
    void JoinedGraph(IGraphBuilder*, const char* name) override { name_ = name ? name : ""; }

    // IFrameCounts: the slot's counters, any thread.
    Counts FrameCounts() override {
        // The counters are read one after another without a lock, so they are no snapshot: a frame
        // that arrives and renders between the reads can leave shown above arrived.
        Counts c;
        c.arrived = slot_->Arrived();
        c.shown = slot_->Published();
        c.refused = slot_->Refused();
        c.fpsNum = slot_->RateNum();
        c.fpsDen = slot_->RateDen();
        return c;
    }

    // IVideoWindow
    HRESULT put_WindowStyle(LONG style) override {
        style_ = style;
        return S_OK;
    }

    // Moves the preview into another window by building a new surface, since a surface stays with
    // the parent it was made for. A handle that resolves to no widget fails before anything
    // changes, so the old surface keeps running.
    HRESULT put_Owner(OAHWND owner) override {
        if (owner == 0) {
            DeleteSurface();
            owner_ = 0;
            return S_OK;
        }
        QWidget* widget = WidgetFromHandle(owner);
        if (!widget) return E_INVALIDARG;
        if (surface_ && surface_->parentWidget() == widget) return S_OK;
        DeleteSurface();
        surface_ = new preview::PreviewSurface(widget, slot_);  // owned by its parent widget
        owner_ = owner;
        // Position and visibility may have been set while there was no surface; they are kept in
        // the members and take effect here, so callers may set them before or after the owner.
        ApplyGeometry();
        surface_->setVisible(visible_);
        return S_OK;
    }

    HRESULT SetWindowPosition(LONG left, LONG top, LONG width, LONG height) override {
        if (width < 0 || height < 0) return E_INVALIDARG;
        left_ = left;
        top_ = top;
        width_ = width;
        height_ = height;
        ApplyGeometry();
        return S_OK;
    }

    HRESULT GetWindowPosition(LONG* left, LONG* top, LONG* width, LONG* height) override {
        if (!left || !top || !width || !height) return E_POINTER;
        *left = left_;
        *top = top_;
        *width = width_;
        *height = height_;
        return S_OK;
    }

    HRESULT put_Visible(LONG visible) override {
        // OATRUE is -1 in DirectShow, so a plain 1 is refused as well.
        if (visible != OATRUE && visible != OAFALSE) return E_INVALIDARG;
        visible_ = visible == OATRUE;
        if (surface_) surface_->setVisible(visible_);
        return S_OK;
    }

    HRESULT get_Visible(LONG* visible) override {
        if (!visible) return E_POINTER;
        *visible = visible_ ? OATRUE : OAFALSE;
        return S_OK;
    }

    preview::PreviewSurface* Surface() const { return surface_.data(); }
    preview::FrameSlot& Slot() const { return *slot_; }

private:
    void ApplyGeometry() {
        if (surface_) surface_->setGeometry(left_, top_, width_, height_);
    }

    // Ends the surface on whichever thread the last release happens; a second call finds surface_
    // null and does nothing.
    void DeleteSurface() {
        // QPointer: null when the owner has already deleted the surface with itself.
        if (!surface_) return;
        if (QThread::currentThread() == surface_->thread()) {
            delete surface_.data();
        } else {
            // Released off the UI thread: stop the frames now, delete the widget where it lives.
            slot_->Attach(nullptr);
            // The widget lives on until its thread's event loop handles the deferred delete; the
            // empty target tells the slot that nobody shows frames meanwhile.
            slot_->SetTarget(QSize());
            surface_->deleteLater();
        }
        // Needed after deleteLater: the QPointer would go on pointing at the doomed widget until
        // it is really destroyed.
        surface_ = nullptr;
    }

    std::shared_ptr<preview::FrameSlot> slot_;
    ElementPtr sink_;
    // Not owning: the parent widget may delete the surface at any time, which sets this to null.
    QPointer<preview::PreviewSurface> surface_;
    std::string name_;
    OAHWND owner_ = 0;
    LONG style_ = 0;
    LONG left_ = 0, top_ = 0, width_ = 0, height_ = 0;
    bool visible_ = false;
};

// Null for any object that is not this renderer. The result carries no reference, as `filter`
// releases its own on return; the caller's `object` must stay alive while it is used.
VideoRenderer* FromUnknown(IUnknown* object) {
    if (!object) return nullptr;
    ComPtr<IGstFilter> filter;
    if (FAILED(object->QueryInterface(IID_IGstFilter, filter.put_void()))) return nullptr;
    return dynamic_cast<VideoRenderer*>(filter.get());
}

}  // namespace

HRESULT CreateVideoRenderer(REFIID iid, void** object) {
    if (!object) return E_POINTER;
    *object = nullptr;
    // gst_init_check reports a failure, where gst_init would end the process.
    if (!gst_is_initialized() && !gst_init_check(nullptr, nullptr, nullptr)) return E_FAIL;
    ComPtr<VideoRenderer> renderer = MakeCom<VideoRenderer>();
    if (!renderer->Valid()) return E_OUTOFMEMORY;
    return QueryNew(renderer, iid, object);
}

QWidget* VideoRendererSurfaceForTesting(IUnknown* renderer) {
    VideoRenderer* r = FromUnknown(renderer);
    return r ? r->Surface() : nullptr;
}

QImage VideoRendererShownImageForTesting(IUnknown* renderer) {
    VideoRenderer* r = FromUnknown(renderer);
    if (!r || !r->Surface() || !r->Surface()->Shown()) return QImage();
    // A deep copy, so later frames cannot change the image the caller holds.
    return r->Surface()->Shown()->copy();
}

uint64_t VideoRendererRenderedFramesForTesting(IUnknown* renderer) {
    VideoRenderer* r = FromUnknown(renderer);
    return r ? r->Slot().Published() : 0;
}

void VideoRendererOnPaintForTesting(IUnknown* renderer, std::function<void(const PreviewPaint&)> observer) {
    VideoRenderer* r = FromUnknown(renderer);
    if (!r) return;
    // An empty observer has to clear the slot's: wrapped in the lambda below it would look set,
    // and calling it at the next paint would throw.
    if (!observer) {
        r->Slot().SetPaintObserver({});
        return;
    }
    r->Slot().SetPaintObserver([observer = std::move(observer)](const preview::FrameStamp& shown, int64_t painted) {
        observer(PreviewPaint{shown.sequence, shown.arrivedNs, painted});
    });
}
