// Interfaces our streaming objects use among themselves (never seen by the program). Platform sources only.
#pragma once

#include "platform/com/com.h"  // before GLib, whose TRUE/FALSE macros would clash

#include <gst/gst.h>

#include "platform/dshow/dshow.h"
#include "platform/dshow/gst_filter.h"
#include "platform/dshow/stream_format.h"

namespace dshow_internal {

// The graph as its helpers see it.
class IGraphInternal : public IUnknown {
public:
    static constexpr IID kIid = VemoraGuid(0x00080002);
    virtual GstElement* Pipeline() = 0;  // borrowed; lives as long as the graph
    virtual bool Contains(IBaseFilter* filter) = 0;
    virtual bool Streaming() = 0;  // paused or running
};

// A capture filter's output, for the capture graph builder.
class ICaptureSource : public IUnknown {
public:
    static constexpr IID kIid = VemoraGuid(0x00080003);
    // The format the output streams at the next run: the one set through the stream configuration,
    // else the one the output starts in (DefaultFormatIndex); nullptr when the device lists nothing.
    virtual const StreamFormat* CurrentFormat() = 0;
    // S_OK when the device can stream now; E_DEVICE_BUSY when another program holds it (a V4L2 node whose
    // stream another open file owns). Asked when the output is connected and before a stopped graph runs, so
    // that a camera in use fails the building or the run of the graph rather than leave a black preview.
    virtual HRESULT Available() = 0;
    virtual bool OutputConnected() = 0;
    virtual void SetOutputConnected(bool connected) = 0;
    // A new stream configuration object of the output (IAMStreamConfig, ISpecifyPropertyPages, ICameraControls).
    virtual HRESULT StreamConfig(REFIID iid, void** object) = 0;
};

// The sample grabber's side of a connection.
class IGrabberConnection : public IUnknown {
public:
    static constexpr IID kIid = VemoraGuid(0x00080004);
    // True when the type handed to SetMediaType admits a 24-bit RGB connection.
    virtual bool AcceptsRgb24() = 0;
    // The connection is made: frames of this format will arrive.
    virtual void Connected(const StreamFormat& format) = 0;
};

// The video renderer's counts of the frames it met, for the graph's health.
class IFrameCounts : public IUnknown {
public:
    static constexpr IID kIid = VemoraGuid(0x00080006);
    struct Counts {
        uint64_t arrived = 0, shown = 0, refused = 0;
        int fpsNum = 0, fpsDen = 1;
    };
    virtual Counts FrameCounts() = 0;  // any thread
};

// Filters that want to hear of the graph's state changes (called on the UI thread).
class IGraphStateListener : public IUnknown {
public:
    static constexpr IID kIid = VemoraGuid(0x00080005);
    virtual void BeforeRun() = 0;  // before the graph leaves the stopped state
    virtual void AfterStop() = 0;  // after streaming has ended (threads joined)
};

}  // namespace dshow_internal
