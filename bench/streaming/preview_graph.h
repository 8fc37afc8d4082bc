// The viewer's preview graph for the benchmarks, built as the program builds it, on a virtual camera of one mode.
#pragma once

#include "platform/com/com.h"  // before GLib, whose TRUE/FALSE macros would clash

#include <QCoreApplication>
#include <QWidget>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <optional>
#include <string>
#include <thread>

#include "platform/dshow/dshow.h"
#include "platform/dshow/gst_filter.h"
#include "platform/window/window_handle.h"

namespace bench {

using Clock = std::chrono::steady_clock;

class ScopedDevices {
public:
    explicit ScopedDevices(const std::string& text) {
        if (const char* v = std::getenv("VEMORA_VCAM_DEVICES")) old_ = v;
        setenv("VEMORA_VCAM_DEVICES", text.c_str(), 1);
    }
    ~ScopedDevices() {
        if (old_)
            setenv("VEMORA_VCAM_DEVICES", old_->c_str(), 1);
        else
            unsetenv("VEMORA_VCAM_DEVICES");
    }

private:
    std::optional<std::string> old_;
};

// The benchmarks' camera: one format and mode, the camera-like scene (its MJPEG frames are the size a
// webcam sends, and decoding them costs what a real camera's do).
// `scene` false gives the plain two halves.
inline std::string Description(const char* format, int w, int h, int fps, bool scene = true) {
    return std::string("name=Bench shared") + (scene ? " picture=scene" : "") + " formats=" + format +
           " modes=" + std::to_string(w) + "x" + std::to_string(h) + "@" + std::to_string(fps);
}

inline bool WaitUntil(const std::function<bool()>& done, std::chrono::milliseconds bound) {
    auto deadline = Clock::now() + bound;
    while (!done()) {
        if (Clock::now() > deadline) return false;
        QCoreApplication::processEvents();
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    return true;
}

// The viewer's preview graph on the first device, painted into a widget of its own.
struct Preview {
    ComPtr<IGraphBuilder> graph;
    ComPtr<IBaseFilter> grabberFilter, capture;
    ComPtr<ISampleGrabber> grabber;
    ComPtr<ICaptureGraphBuilder2> builder;
    ComPtr<IMediaControl> control;
    ComPtr<IVideoWindow> window;
    QWidget* owner = nullptr;

    ~Preview() {
        capture = nullptr;
        window = nullptr;
        control = nullptr;
        grabber = nullptr;
        grabberFilter = nullptr;
        builder = nullptr;
        graph = nullptr;
        delete owner;
    }

    bool Build() {
        if (FAILED(CoCreateInstance(CLSID_FilterGraph, graph)) ||
            FAILED(CoCreateInstance(CLSID_SampleGrabber, grabberFilter)) ||
            FAILED(CoCreateInstance(CLSID_CaptureGraphBuilder2, builder)))
            return false;
        graph->AddFilter(grabberFilter.get(), "GRABBER");
        grabberFilter.As(grabber);
        AM_MEDIA_TYPE type{};
        type.majortype = MEDIATYPE_Video;
        type.subtype = MEDIASUBTYPE_RGB24;
        type.formattype = FORMAT_VideoInfo;
        grabber->SetMediaType(&type);
        grabber->SetBufferSamples(TRUE);
        grabber->SetOneShot(FALSE);
        builder->SetFiltergraph(graph.get());
        ComPtr<ICreateDevEnum> devEnum;
        ComPtr<IEnumMoniker> e;
        ComPtr<IMoniker> m;
        if (FAILED(CoCreateInstance(CLSID_SystemDeviceEnum, devEnum)) ||
            devEnum->CreateClassEnumerator(CLSID_VideoInputDeviceCategory, e.put(), 0) != S_OK ||
            e->Next(1, m.put(), nullptr) != S_OK)
            return false;
        m->BindToObject(nullptr, nullptr, IID_IBaseFilter, capture.put_void());
        graph->AddFilter(capture.get(), "VideoCaptureFilter");
        if (FAILED(builder->RenderStream(&PIN_CATEGORY_PREVIEW, nullptr, capture.get(), grabberFilter.get(), nullptr)))
            return false;
        graph.As(window);
        owner = new QWidget;
        owner->resize(161, 113);
        owner->show();
        window->put_WindowStyle(WS_CHILD | WS_CLIPSIBLINGS);
        window->put_Owner(WindowHandle(owner));
        window->SetWindowPosition(0, 0, 161, 113);
        window->put_Visible(OATRUE);
        return SUCCEEDED(graph.As(control));
    }

    GstElement* CaptureElement() { return ElementOf(capture.get()); }
    GstElement* GrabberElement() { return ElementOf(grabberFilter.get()); }

    // The GStreamer element behind one of our filters (not counted), or nullptr.
    static GstElement* ElementOf(IUnknown* filter) {
        ComPtr<IGstFilter> f;
        return filter && SUCCEEDED(filter->QueryInterface(IID_IGstFilter, f.put_void())) ? f->Element() : nullptr;
    }
};

// The preview graph's CPU per frame, the camera's own cost subtracted, over that of a pipeline converting every
// frame to 24-bit RGB with videoconvert (jpegdec first for MJPEG); both at 1000 fps over `frames` frames.
double PreviewOverConvert(const char* format, int w, int h, int frames);

}  // namespace bench
