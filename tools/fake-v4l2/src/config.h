// The description of the user-space V4L2 cameras: their nodes, names, formats, sizes, rates and faults.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "description.h"  // vcam::Picture
#include "fake_v4l2.h"
#include "vcam_pattern.h"

namespace fakev4l2 {

enum class Pixel { YUYV, NV12, MJPG };

uint32_t FourCc(Pixel p);
std::string_view PixelName(Pixel p);  // "YUYV", "NV12", "MJPG": the fourcc as text

// A frame interval in seconds: num / den (V4L2's struct v4l2_fract).
struct Interval {
    uint32_t num = 1, den = 30;
    friend bool operator==(const Interval&, const Interval&) = default;
};

// The frame sizes of one format: a list of discrete sizes, or one stepwise range. Every size of the list,
// or every size of the range, offers the same frame intervals.
struct FrameSize {
    uint32_t width = 0, height = 0;                                       // discrete, or the smallest of a range
    uint32_t maxWidth = 0, maxHeight = 0, stepWidth = 0, stepHeight = 0;  // a range when stepWidth > 0
    std::vector<Interval> intervals;  // in the order offered (fastest first is usual)
    bool Stepwise() const { return stepWidth > 0; }
    bool Contains(uint32_t w, uint32_t h) const;
    friend bool operator==(const FrameSize&, const FrameSize&) = default;
};

struct Format {
    Pixel pixel = Pixel::YUYV;
    std::vector<FrameSize> sizes;  // discrete sizes; or exactly one stepwise entry
    friend bool operator==(const Format&, const Format&) = default;
};

struct Device {
    int index = 0;        // position among the described devices, from 0
    std::string node;     // "/dev/videoN" given by `node=`; empty: the lowest free numbers at each plug-in
    int minor = -1;       // N, or -1
    std::string card;     // QUERYCAP card, and the name udev gives the node
    std::string busInfo;  // QUERYCAP bus_info
    std::string driver = "uvcvideo";
    uint16_t vendorId = 0x1209, productId = 0x0001;
    std::vector<Format> formats;  // in the order ENUM_FMT offers them
    vcam::Picture picture = vcam::Picture::Scene;
    vcam::Colours colours;       // picture=halves
    long firstFrameDelayMs = 0;  // the first frame after each STREAMON comes this late
    long unplugAfter = -1;       // the device unplugs itself after this many frames; < 0: never
    bool unplugged = false;      // described (its node kept) but not plugged in
    bool busy = false;           // another program holds the stream: taking it gives EBUSY
    bool metadata = true;        // a uvcvideo camera's second node, for metadata (`no-meta`: none)
    int streamonError = 0;       // STREAMON fails with this errno value (ENOSPC, EIO, EPROTO); 0: it works
    int controlError = 0;        // S_CTRL / S_EXT_CTRLS fail with this errno value (EIO); 0: they work
    long errorEvery = 0;         // every Nth frame delivered is flagged V4L2_BUF_FLAG_ERROR; 0: none
    long stallAfter = -1;        // after this many frames no more come (no error) until unplugged; < 0: never
    // Whether the device has a metadata node: uvcvideo cameras do, unless described `no-meta`.
    bool HasMetadata() const { return metadata && driver == "uvcvideo"; }
    friend bool operator==(const Device&, const Device&);
};

struct Description {
    std::vector<Device> devices;
    std::vector<std::string> errors;  // "line N: ..." for each rejected device
};

// Parses the text form (README.md). Rejected devices are reported and left out; the others keep their order.
Description ParseDescription(std::string_view text);

// The description's text: VEMORA_FAKE_V4L2_DEVICES, else the file VEMORA_FAKE_V4L2_CONFIG names, else
// "default". `fromFile` tells whether it came from the file (which is then followed for hot-plug); false
// when the file cannot be read (the text is then empty).
bool ReadDescriptionText(std::string& text, bool& fromFile);

// The frame's layout as the driver reports it.
uint32_t BytesPerLine(Pixel p, uint32_t width);
uint32_t SizeImage(Pixel p, uint32_t width, uint32_t height);

}  // namespace fakev4l2
