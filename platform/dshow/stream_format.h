// Stream formats of a capture device: GStreamer caps to media types and back, and what can become 24-bit RGB.
#pragma once

#include "platform/com/com.h"  // before GLib, whose TRUE/FALSE macros would clash

#include <gst/gst.h>

#include <optional>
#include <string>
#include <vector>

#include "platform/dshow/dshow.h"
#include "platform/dshow/gst_ref.h"
#include "platform/media/frame_convert.h"

namespace dshow_internal {

// One entry of a device's list: one format at one size and one frame rate.
struct StreamFormat {
    std::string mediaName;  // caps structure name: "video/x-raw", "image/jpeg", ...
    std::string format;     // raw format name ("YUY2", "NV12", ...); empty for compressed ones
    int width = 0;
    int height = 0;
    int fpsNum = 0;  // 0/1 when the device gives no rate
    int fpsDen = 1;
    GUID subtype = MEDIASUBTYPE_Unknown;
    WORD bitCount = 0;
    DWORD compression = 0;                          // FourCC, or BI_RGB
    std::optional<media::PixelFormat> pixelFormat;  // set when the grabber and the renderer take it
    GstRef<GstCaps> caps;                           // fixed caps the capture filter's output is held to

    bool Convertible() const { return pixelFormat.has_value(); }
    REFERENCE_TIME AvgTimePerFrame() const;
    bool SameAs(const StreamFormat& o) const;
};

// Expands a device's caps into entries: one per format × size × frame rate, ranges sampled at
// common sizes and rates. Duplicates are dropped; the device's order is kept.
std::vector<StreamFormat> FormatsFromCaps(const GstCaps* caps);

// The entry a capture output starts in before anything is chosen: full motion first (the highest rate up to
// 30 fps, rates counted to the nearest whole frame), then the largest frame at that rate, then the format
// cheapest to show (raw before compressed, fewer bytes a pixel first), then the rate nearest 30 of those
// above it; the device's order breaks what is left. Only entries that can become 24-bit RGB count; with
// none, the first entry (-1 for an empty list).
int DefaultFormatIndex(const std::vector<StreamFormat>& formats);

// The entry a fixed caps structure describes (used for what actually got negotiated).
std::optional<StreamFormat> FormatFromStructure(const GstStructure* s);

// Media type of an entry as the stream configuration lists it (format block CoTaskMem-allocated).
HRESULT FillMediaType(const StreamFormat& f, AM_MEDIA_TYPE* type);
AM_MEDIA_TYPE* NewMediaType(const StreamFormat& f);

// The 24-bit RGB type the grabber hands out for frames of this size: top-down rows padded to 4.
HRESULT FillRgb24MediaType(int width, int height, int fpsNum, int fpsDen, AM_MEDIA_TYPE* type);

// The readable name of a subtype FormatsFromCaps gives (VideoSubtypeName); empty for one it never gives.
std::string SubtypeName(const GUID& subtype);

// Caps of everything the grabber and the renderer take as the camera delivers it.
GstRef<GstCaps> ConvertibleCaps();

// 100 ns frame interval of a rate; 0 when the rate is unknown.
REFERENCE_TIME FrameInterval(int fpsNum, int fpsDen);

}  // namespace dshow_internal
