// The description of the virtual cameras: what each device is called, offers and does wrong.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vcam_pattern.h"

namespace vcam {

enum class PixelFormat { YUY2, NV12, BGR, MJPEG, Opaque };

std::string_view FormatName(PixelFormat f);

// Largest frame a mode may have, in pixels (4096x4096): the element holds a rendered picture and pool
// buffers of this size, so a 16384x16384 mode would take gigabytes. Either edge may still be up to 16384.
inline constexpr uint64_t kMaxFramePixels = uint64_t{4096} * 4096;

// What the frames show: the two plain halves with the counter (for colour checks), or a camera-like
// scene with detail, noise and motion (for measuring decoders and converters on realistic frames).
enum class Picture { Halves, Scene };

struct Mode {
    Mode() = default;
    Mode(int w, int h, int num = 30, int den = 1, std::optional<PixelFormat> format = std::nullopt)
        : width(w), height(h), fpsNum(num), fpsDen(den), only(format) {}
    int width = 0, height = 0;
    int fpsNum = 30, fpsDen = 1;
    std::optional<PixelFormat> only;  // offered in this format alone; empty: in every format
    bool OfferedIn(PixelFormat f) const { return !only || *only == f || f == PixelFormat::Opaque; }
    friend bool operator==(const Mode&, const Mode&) = default;
};

// Frames that do not keep the caps' promise, as some real cameras send them. Produced by the element
// (lies.cpp), drawn from a generator seeded with `seed` at each start, so a run is reproducible.
struct FrameLies {
    enum class Size { Caps, Smaller, Larger, Fixed };
    Size size = Size::Caps;     // the picture's real size: the caps', half, double, or width x height
    int width = 0, height = 0;  // Size::Fixed only
    double damage = 0;          // probability that a frame's bytes are damaged in transit
    double garbage = 0;         // probability that a frame is random bytes
    int jpegPadding = 0;        // zero bytes before a JPEG's scan marker and before its end marker
    uint64_t seed = 1;
    bool Any() const { return size != Size::Caps || damage > 0 || garbage > 0 || jpegPadding > 0; }
    // The real size of a frame whose caps say capsW x capsH.
    void RealSize(int capsW, int capsH, int* w, int* h) const;
    std::string Describe() const;  // "frame-size=smaller,jpeg-padding=2,damage=0.25,seed=7", empty for none
};

struct DeviceConfig {
    int index = 0;                    // position among the described devices, from 0
    std::string id;                   // stable id, "vcam://<index>"
    std::optional<std::string> name;  // display name; empty optional = the device has no name
    Colours colours;
    std::vector<PixelFormat> formats;  // in the order offered
    std::vector<Mode> modes;           // each format is offered in each mode meant for it, in this order
    bool failBind = false;             // the device cannot create its element
    bool failOpen = false;             // NULL -> READY fails
    bool failStart = false;            // READY -> PAUSED fails
    bool shared = false;               // more than one element may have the device open
    long unplugAfter = -1;             // frames delivered before the device "disappears"; < 0: never
    long firstFrameDelayMs = 0;        // the first frame of each start comes this much after the start
    bool unsupported = false;          // offers only video/x-vemora-opaque
    FrameLies lies;                    // frames unlike the caps
    bool unplugged = false;            // described but not plugged in: not listed, cannot be opened
    std::string Faults() const;        // comma-separated list of the faults above, for display

    Picture picture = Picture::Halves;  // what the frames show
};

struct Description {
    std::vector<DeviceConfig> devices;
    std::vector<std::string> errors;  // "line N: ..." for every entry that was rejected
};

// Parses the text form (see README.md). Rejected entries are reported and left out; the others keep
// their order and are numbered from 0.
Description ParseDescription(std::string_view text);

// The two working cameras used when nothing is configured.
inline constexpr std::string_view kDefaultDescription = "default";

// Reads VEMORA_VCAM_DEVICES (the text) or else VEMORA_VCAM_CONFIG (a file holding it); the default
// description when both are unset or empty. Read anew on every call.
Description LoadDescription();

}  // namespace vcam
