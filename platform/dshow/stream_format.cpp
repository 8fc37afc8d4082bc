// Stream formats of a capture device: GStreamer caps expanded into the list the stream configuration offers.
#include "platform/dshow/stream_format.h"

#include <gst/video/video.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <string>

namespace dshow_internal {
namespace {

// Expands GStreamer caps into single stream formats and turns those into media types with a
// VIDEOINFOHEADER. FormatsFromCaps takes the product of formats, sizes and rates in each caps
// structure, while FormatFromStructure reads one fixed structure. Both then run Describe, which
// derives subtype, bit count and compression from the names, and BuildCaps, which writes caps for
// exactly that entry. FillMediaType and FillRgb24MediaType share FillVideoInfo for the final
// record. The tables are read in both directions, so SubtypeName can name the subtypes that
// Describe hands out.
struct RawFormatInfo {
    // Spelled as in the caps' format field; Describe compares it exactly.
    const char* name;
    media::PixelFormat pixel;
    GUID subtype;
    WORD bits;
    DWORD compression;
};

// Apart from MJPEG, only these formats get a pixelFormat in Describe. ConvertibleCaps spells out
// the same six names by hand, so a change here has to be made there too.
const std::array<RawFormatInfo, 6> kRawFormats = {{
    {"YUY2", media::PixelFormat::YUY2, MEDIASUBTYPE_YUY2, 16, MakeFourCC('Y', 'U', 'Y', '2')},
    {"NV12", media::PixelFormat::NV12, MEDIASUBTYPE_NV12, 12, MakeFourCC('N', 'V', '1', '2')},
    {"I420", media::PixelFormat::I420, MEDIASUBTYPE_I420, 12, MakeFourCC('I', '4', '2', '0')},
    {"BGR", media::PixelFormat::BGR, MEDIASUBTYPE_RGB24, 24, BI_RGB},
    // R,G,B byte order has no subtype of its own on this platform; it is named by its V4L2 FourCC.
    {"RGB", media::PixelFormat::RGB, FourCCSubtype(MakeFourCC('R', 'G', 'B', '3')), 24, MakeFourCC('R', 'G', 'B', '3')},
    {"BGRx", media::PixelFormat::BGRx, MEDIASUBTYPE_RGB32, 32, BI_RGB},
}};

// A raw format without a FourCC that names it alone gets a subtype of our own family, numbered by
// GStreamer's format number (fixed by its ABI), so that every format the device offers stays apart.
constexpr uint32_t kRawSubtypeBase = 0x00041000;
// The number is recovered in SubtypeName by subtracting the base from Data1: format 13 becomes
// 0x0004100D and reads back as 13. Changing the base therefore has to keep both sides in step.
GUID RawFormatSubtype(GstVideoFormat format) {
    return VemoraGuid(kRawSubtypeBase + static_cast<uint32_t>(format));
}

// Bayer mosaics (video/x-bayer, 8 bits a sample) by their V4L2 FourCCs.
struct BayerInfo {
    const char* format;
    uint32_t fourcc;
    const char* name;
};
// The first column is the caps spelling matched by Describe, the last the text SubtypeName
// returns. None of these has a pixelFormat.
constexpr std::array<BayerInfo, 4> kBayerFormats = {{
    {"bggr", MakeFourCC('B', 'A', '8', '1'), "Bayer BGGR 8-bit"},
    {"gbrg", MakeFourCC('G', 'B', 'R', 'G'), "Bayer GBRG 8-bit"},
    {"grbg", MakeFourCC('G', 'R', 'B', 'G'), "Bayer GRBG 8-bit"},
    {"rggb", MakeFourCC('R', 'G', 'G', 'B'), "Bayer RGGB 8-bit"},
}};

// Sizes and rates tried inside a range a device gives instead of a list.
constexpr std::array<std::pair<int, int>, 9> kCommonSizes = {
    {{160, 120}, {320, 240}, {352, 288}, {640, 360}, {640, 480}, {800, 600}, {1024, 768}, {1280, 720}, {1920, 1080}}};
// Highest first; Rates keeps this order in its result.
constexpr std::array<int, 8> kCommonRates = {60, 30, 25, 24, 20, 15, 10, 5};

// Needs mediaName and format to be set. Every derived field is cleared first, so a media name or
// format that matches nothing ends with an unknown subtype and no pixelFormat rather than
// leftovers.
void Describe(StreamFormat& f) {
    f.pixelFormat.reset();
    f.subtype = MEDIASUBTYPE_Unknown;
    f.bitCount = 0;
    f.compression = 0;
    if (f.mediaName == "image/jpeg") {
        f.pixelFormat = media::PixelFormat::MJPEG;
        f.subtype = MEDIASUBTYPE_MJPG;
        f.bitCount = 24;
        f.compression = MakeFourCC('M', 'J', 'P', 'G');
        return;
    }
    if (f.mediaName == "video/x-bayer") {
        for (const BayerInfo& b : kBayerFormats) {
            if (f.format != b.format) continue;
            f.subtype = FourCCSubtype(b.fourcc);
            f.bitCount = 8;
            f.compression = b.fourcc;
        }
        // A mosaic not in the table keeps the unknown subtype but is still listed as a format.
        return;
    }
    if (f.mediaName != "video/x-raw") return;
    for (const RawFormatInfo& r : kRawFormats) {
        if (f.format == r.name) {
            f.pixelFormat = r.pixel;
            f.subtype = r.subtype;
            f.bitCount = r.bits;
            f.compression = r.compression;
            return;
        }
    }
    // A provisional value from the letters of the name. It is replaced below when GStreamer has an
    // unambiguous FourCC, and stays when the subtype comes from our own family or GStreamer does
    // not know the name.
    if (f.format.size() == 4) f.compression = MakeFourCC(f.format[0], f.format[1], f.format[2], f.format[3]);
    GstVideoFormat vf = gst_video_format_from_string(f.format.c_str());
    if (vf != GST_VIDEO_FORMAT_UNKNOWN) {
        // The FourCC where GStreamer has one that means this format alone, else one of our own.
        const uint32_t fourcc = gst_video_format_to_fourcc(vf);
        // The round trip proves the FourCC unambiguous: if two formats share one, the reverse
        // lookup can return only one of them, and the other would otherwise take the same subtype.
        if (fourcc != 0 && gst_video_format_from_fourcc(fourcc) == vf) {
            f.subtype = FourCCSubtype(fourcc);
            f.compression = fourcc;
        } else {
            f.subtype = RawFormatSubtype(vf);
        }
        const GstVideoFormatInfo* info = gst_video_format_get_info(vf);
        // Bits per pixel averaged over the chroma subsampling.
        unsigned bits = 0;
        // The shifts are log2 of the subsampling, so adding them divides by the number of pixels
        // that share a sample. UYVY gives 8 + (8 >> 1) + (8 >> 1) = 16, NV21 gives 8 + (8 >> 2) +
        // (8 >> 2) = 12.
        for (unsigned c = 0; c < GST_VIDEO_FORMAT_INFO_N_COMPONENTS(info); ++c)
            bits += GST_VIDEO_FORMAT_INFO_DEPTH(info, c) >>
                    (GST_VIDEO_FORMAT_INFO_W_SUB(info, c) + GST_VIDEO_FORMAT_INFO_H_SUB(info, c));
        f.bitCount = static_cast<WORD>(bits);
    }
}

// Expects the names, size and rate to be final, since later changes to them would not reach the
// caps. The structure is borrowed from the new caps and may be edited because nobody else holds a
// reference yet.
void BuildCaps(StreamFormat& f) {
    GstCaps* caps = gst_caps_new_empty_simple(f.mediaName.c_str());
    GstStructure* s = gst_caps_get_structure(caps, 0);
    // Compressed streams such as JPEG have no format field, so an empty name is left out instead
    // of being written as an empty string.
    if (!f.format.empty()) gst_structure_set(s, "format", G_TYPE_STRING, f.format.c_str(), nullptr);
    gst_structure_set(s, "width", G_TYPE_INT, f.width, "height", G_TYPE_INT, f.height, nullptr);
    // A numerator of 0 marks an unknown rate; leaving the field out puts no constraint on the
    // rate.
    if (f.fpsNum > 0) gst_structure_set(s, "framerate", GST_TYPE_FRACTION, f.fpsNum, f.fpsDen, nullptr);
    f.caps = GstRef<GstCaps>::Adopt(caps);
}

// Accepts one string or a list of them. A missing field or another type gives an empty result, and
// list entries that are not strings are skipped.
std::vector<std::string> Strings(const GValue* v) {
    std::vector<std::string> out;
    if (!v) return out;
    if (G_VALUE_HOLDS_STRING(v)) {
        out.emplace_back(g_value_get_string(v));
    } else if (GST_VALUE_HOLDS_LIST(v)) {
        for (guint i = 0; i < gst_value_list_get_size(v); ++i) {
            const GValue* e = gst_value_list_get_value(v, i);
            if (G_VALUE_HOLDS_STRING(e)) out.emplace_back(g_value_get_string(e));
        }
    }
    return out;
}

// The values a caps field permits, either listed or as a stepped range. Default constructed it
// permits nothing, which is also what Ints returns for a missing field.
struct IntChoice {
    std::vector<int> values;  // fixed values or a list
    bool range = false;
    int min = 0, max = 0, step = 1;
    bool Allows(int v) const {
        // Steps count from min. With min 16, max 1920 and step 16, 640 passes because 624 is a
        // multiple of 16, while 360 fails because 344 leaves 8.
        return range ? (v >= min && v <= max && (step <= 1 || (v - min) % step == 0))
                     : std::find(values.begin(), values.end(), v) != values.end();
    }
};

// Reads a fixed integer, a range or a list. Only plain integers inside a list are taken, so a
// range nested in a list adds nothing.
IntChoice Ints(const GValue* v) {
    IntChoice c;
    if (!v) return c;
    if (G_VALUE_HOLDS_INT(v)) {
        c.values.push_back(g_value_get_int(v));
    } else if (GST_VALUE_HOLDS_INT_RANGE(v)) {
        c.range = true;
        c.min = gst_value_get_int_range_min(v);
        c.max = gst_value_get_int_range_max(v);
        c.step = gst_value_get_int_range_step(v);
    } else if (GST_VALUE_HOLDS_LIST(v)) {
        for (guint i = 0; i < gst_value_list_get_size(v); ++i) {
            const GValue* e = gst_value_list_get_value(v, i);
            if (G_VALUE_HOLDS_INT(e)) c.values.push_back(g_value_get_int(e));
        }
    }
    return c;
}

// Without ranges the result is every width with every height: widths 640 and 1280 with heights 480
// and 720 give four sizes. As soon as one side is a range, only common sizes that both sides allow
// are offered. A missing width or height yields no size, and so no formats for that structure.
std::vector<std::pair<int, int>> Sizes(const GstStructure* s) {
    IntChoice w = Ints(gst_structure_get_value(s, "width"));
    IntChoice h = Ints(gst_structure_get_value(s, "height"));
    std::vector<std::pair<int, int>> out;
    if (!w.range && !h.range) {
        for (int x : w.values)
            for (int y : h.values) out.emplace_back(x, y);
        return out;
    }
    for (auto [x, y] : kCommonSizes)
        if (w.Allows(x) && h.Allows(y)) out.emplace_back(x, y);
    if (out.empty()) {
        // Nothing common fits: offer the largest size the device allows.
        int x = w.range ? w.max : (w.values.empty() ? 0 : w.values.front());
        int y = h.range ? h.max : (h.values.empty() ? 0 : h.values.front());
        if (x > 0 && y > 0) out.emplace_back(x, y);
    }
    return out;
}

// The result is never empty: 0/1 stands for an unknown rate, so the loop in FormatsFromCaps still
// produces an entry for each size.
std::vector<std::pair<int, int>> Rates(const GstStructure* s) {
    const GValue* v = gst_structure_get_value(s, "framerate");
    std::vector<std::pair<int, int>> out;
    auto add = [&out](int n, int d) {
        // Drops 0/1, which GStreamer uses for a variable rate; if nothing else is found, the
        // unknown rate at the end takes its place.
        if (n > 0 && d > 0) out.emplace_back(n, d);
    };
    if (!v) {
        out.emplace_back(0, 1);
    } else if (GST_VALUE_HOLDS_FRACTION(v)) {
        add(gst_value_get_fraction_numerator(v), gst_value_get_fraction_denominator(v));
    } else if (GST_VALUE_HOLDS_LIST(v)) {
        for (guint i = 0; i < gst_value_list_get_size(v); ++i) {
            const GValue* e = gst_value_list_get_value(v, i);
            if (GST_VALUE_HOLDS_FRACTION(e))
                add(gst_value_get_fraction_numerator(e), gst_value_get_fraction_denominator(e));
        }
    } else if (GST_VALUE_HOLDS_FRACTION_RANGE(v)) {
        const GValue* lo = gst_value_get_fraction_range_min(v);
        const GValue* hi = gst_value_get_fraction_range_max(v);
        int ln = gst_value_get_fraction_numerator(lo), ld = gst_value_get_fraction_denominator(lo);
        int hn = gst_value_get_fraction_numerator(hi), hd = gst_value_get_fraction_denominator(hi);
        for (int r : kCommonRates) {
            // ln/ld <= r <= hn/hd, in integers.
            if (static_cast<int64_t>(r) * ld >= ln && static_cast<int64_t>(r) * hd <= hn) add(r, 1);
        }
        if (out.empty()) {
            // A range of 0/1 to 4/1 contains none of the common rates, so its maximum, 4/1, is
            // offered. The denominator is tested before it is divided by.
            if (hd > 0 && hn > 0 && hn / hd < 1000)
                add(hn, hd);
            else
                add(30, 1);
        }
    }
    if (out.empty()) out.emplace_back(0, 1);
    return out;
}

// Readable names of the raw formats cameras offer (V4L2 and PipeWire map theirs onto these); any other
// is described from GStreamer's own account of its layout.
struct RawFormatName {
    GstVideoFormat format;
    const char* name;
};
// RawName searches here before asking GStreamer, so an entry overrides the text DescribeLayout
// would build. It affects only the displayed name, never the subtype.
constexpr RawFormatName kRawFormatNames[] = {
    {GST_VIDEO_FORMAT_YUY2, "YUYV 4:2:2"},
    {GST_VIDEO_FORMAT_UYVY, "UYVY 4:2:2"},
    {GST_VIDEO_FORMAT_YVYU, "YVYU 4:2:2"},
    {GST_VIDEO_FORMAT_VYUY, "VYUY 4:2:2"},
    {GST_VIDEO_FORMAT_NV12, "NV12"},
    {GST_VIDEO_FORMAT_NV21, "NV21 (YVU 4:2:0)"},
    {GST_VIDEO_FORMAT_NV16, "NV16 (YUV 4:2:2)"},
    {GST_VIDEO_FORMAT_NV61, "NV61 (YVU 4:2:2)"},
    {GST_VIDEO_FORMAT_NV24, "NV24 (YUV 4:4:4)"},
    {GST_VIDEO_FORMAT_NV12_64Z32, "NV12, 64×32 tiles"},
    {GST_VIDEO_FORMAT_NV12_16L32S, "NV12, 16×32 tiles"},
    {GST_VIDEO_FORMAT_I420, "I420"},
    {GST_VIDEO_FORMAT_YV12, "YV12 (YVU 4:2:0)"},
    {GST_VIDEO_FORMAT_Y41B, "YUV 4:1:1 planar"},
    {GST_VIDEO_FORMAT_Y42B, "YUV 4:2:2 planar"},
    {GST_VIDEO_FORMAT_Y444, "YUV 4:4:4 planar"},
    {GST_VIDEO_FORMAT_YUV9, "YUV 4:1:0 planar"},
    {GST_VIDEO_FORMAT_YVU9, "YVU 4:1:0 planar"},
    {GST_VIDEO_FORMAT_A420, "YUV 4:2:0 planar with alpha"},
    {GST_VIDEO_FORMAT_IYU1, "YUV 4:1:1 packed"},
    {GST_VIDEO_FORMAT_IYU2, "YUV 4:4:4 packed 24-bit"},
    {GST_VIDEO_FORMAT_v308, "YUV 4:4:4 packed 24-bit, v308"},
    {GST_VIDEO_FORMAT_AYUV, "AYUV 4:4:4 32-bit"},
    {GST_VIDEO_FORMAT_VUYA, "VUYA 4:4:4 32-bit"},
    {GST_VIDEO_FORMAT_UYVP, "UYVY 4:2:2 10-bit packed"},
    {GST_VIDEO_FORMAT_v210, "YUV 4:2:2 10-bit packed"},
    {GST_VIDEO_FORMAT_v216, "YUV 4:2:2 16-bit"},
    {GST_VIDEO_FORMAT_P010_10LE, "P010 (YUV 4:2:0 10-bit)"},
    {GST_VIDEO_FORMAT_RGB, "RGB 24-bit"},
    {GST_VIDEO_FORMAT_BGR, "BGR 24-bit"},
    {GST_VIDEO_FORMAT_RGBx, "RGBx 32-bit"},
    {GST_VIDEO_FORMAT_BGRx, "BGRx 32-bit"},
    {GST_VIDEO_FORMAT_xRGB, "xRGB 32-bit"},
    {GST_VIDEO_FORMAT_xBGR, "xBGR 32-bit"},
    {GST_VIDEO_FORMAT_RGBA, "RGBA 32-bit"},
    {GST_VIDEO_FORMAT_BGRA, "BGRA 32-bit"},
    {GST_VIDEO_FORMAT_ARGB, "ARGB 32-bit"},
    {GST_VIDEO_FORMAT_ABGR, "ABGR 32-bit"},
    {GST_VIDEO_FORMAT_RGB16, "RGB 5:6:5 16-bit"},
    {GST_VIDEO_FORMAT_BGR16, "BGR 5:6:5 16-bit"},
    {GST_VIDEO_FORMAT_RGB15, "RGB 5:5:5 15-bit"},
    {GST_VIDEO_FORMAT_BGR15, "BGR 5:5:5 15-bit"},
    {GST_VIDEO_FORMAT_RGB8P, "8-bit palette"},
    {GST_VIDEO_FORMAT_GBR, "RGB planar 24-bit"},
    {GST_VIDEO_FORMAT_r210, "RGB 10-bit packed"},
    {GST_VIDEO_FORMAT_GRAY8, "Grey 8-bit"},
    {GST_VIDEO_FORMAT_GRAY16_LE, "Grey 16-bit little-endian"},
    {GST_VIDEO_FORMAT_GRAY16_BE, "Grey 16-bit big-endian"},
    {GST_VIDEO_FORMAT_GRAY10_LE32, "Grey 10-bit packed"},
};

// A description from the format's layout, with GStreamer's name to tell apart formats that differ
// only in byte order or packing: "YUV 4:2:0, 10-bit (I420_10LE)".
std::string DescribeLayout(const GstVideoFormatInfo* info) {
    std::string family = GST_VIDEO_FORMAT_INFO_IS_YUV(info)    ? "YUV"
                         : GST_VIDEO_FORMAT_INFO_IS_RGB(info)  ? "RGB"
                         : GST_VIDEO_FORMAT_INFO_IS_GRAY(info) ? "Grey"
                                                               : "Video";
    // Subsampling is read from component 1, which is chroma only when there are at least three
    // components.
    if (GST_VIDEO_FORMAT_INFO_IS_YUV(info) && GST_VIDEO_FORMAT_INFO_N_COMPONENTS(info) >= 3) {
        // These are shifts, not divisors: 1 means halved and 2 quartered. I420_10LE has 1 and 1,
        // hence 4:2:0. A pair outside the list adds no sampling text.
        const unsigned w = GST_VIDEO_FORMAT_INFO_W_SUB(info, 1), h = GST_VIDEO_FORMAT_INFO_H_SUB(info, 1);
        const char* sampling = w == 0 && h == 0   ? " 4:4:4"
                               : w == 1 && h == 0 ? " 4:2:2"
                               : w == 1 && h == 1 ? " 4:2:0"
                               : w == 2 && h == 0 ? " 4:1:1"
                               : w == 2 && h == 2 ? " 4:1:0"
                                                  : "";
        family += sampling;
    }
    if (GST_VIDEO_FORMAT_INFO_HAS_ALPHA(info)) family += " with alpha";
    // The depth of the first component stands for the whole format.
    family += ", " + std::to_string(GST_VIDEO_FORMAT_INFO_DEPTH(info, 0)) + "-bit";
    return family + " (" + GST_VIDEO_FORMAT_INFO_NAME(info) + ")";
}

// The name of the raw format GStreamer numbers `number`; empty for a number it gives no raw format.
std::string RawName(uint32_t number) {
    // The table needs no initialised GStreamer, so these names are found even when initialisation
    // fails.
    for (const RawFormatName& n : kRawFormatNames)
        if (static_cast<uint32_t>(n.format) == number) return n.name;
    // Only formats GStreamer lists (its info lookup is an assertion for anything else), compared as
    // numbers: a number outside the enumeration is no GstVideoFormat at all.
    if (!EnsureGstreamer()) return {};
    guint count = 0;
    // The array belongs to GStreamer and must not be freed.
    const GstVideoFormat* all = gst_video_formats_raw(&count);
    for (guint i = 0; i < count; ++i)
        if (static_cast<uint32_t>(all[i]) == number) return DescribeLayout(gst_video_format_get_info(all[i]));
    return {};
}

}  // namespace

// The reverse of Describe, going from specific to general: fixed subtypes, the two tables, any
// other FourCC, then our own numbered family. An empty string means the subtype has no known name.
std::string SubtypeName(const GUID& subtype) {
    if (subtype == MEDIASUBTYPE_MJPG) return "MJPEG";
    if (subtype == MEDIASUBTYPE_RGB24) return "BGR 24-bit";
    if (subtype == MEDIASUBTYPE_RGB32) return "BGRx 32-bit";
    for (const RawFormatInfo& r : kRawFormats)
        if (r.subtype == subtype) return RawName(static_cast<uint32_t>(gst_video_format_from_string(r.name)));
    for (const BayerInfo& b : kBayerFormats)
        if (FourCCSubtype(b.fourcc) == subtype) return b.name;
    GUID fourccFamily = FourCCSubtype(0);
    // With Data1 copied over, equality tests just the remaining GUID fields, that is, whether the
    // subtype belongs to the FourCC family at all. The same trick is used for our own family
    // below.
    fourccFamily.Data1 = subtype.Data1;
    if (fourccFamily == subtype) {
        GstVideoFormat format = gst_video_format_from_fourcc(subtype.Data1);
        return format == GST_VIDEO_FORMAT_UNKNOWN ? std::string() : RawName(static_cast<uint32_t>(format));
    }
    GUID ownFamily = VemoraGuid(0);
    ownFamily.Data1 = subtype.Data1;
    // The lower bound is exclusive because number 0 is GStreamer's unknown format. The upper one
    // leaves room for 0xFFF format numbers.
    if (ownFamily == subtype && subtype.Data1 > kRawSubtypeBase && subtype.Data1 < kRawSubtypeBase + 0x1000)
        return RawName(subtype.Data1 - kRawSubtypeBase);
    return {};
}

// In units of 100 ns, with half the divisor added to round to nearest: 30000/1001 gives
// 10,010,015,000 / 30000 = 333667. An unknown rate gives 0, which FillVideoInfo takes as having no
// bit rate.
REFERENCE_TIME FrameInterval(int fpsNum, int fpsDen) {
    if (fpsNum <= 0 || fpsDen <= 0) return 0;
    return static_cast<REFERENCE_TIME>((10'000'000LL * fpsDen + fpsNum / 2) / fpsNum);
}

REFERENCE_TIME StreamFormat::AvgTimePerFrame() const {
    return FrameInterval(fpsNum, fpsDen);
}

// Rates are compared by cross-multiplying, so 30/1 and 60/2 are the same. The derived fields are
// left out, which lets FormatsFromCaps compare an entry before Describe has run.
bool StreamFormat::SameAs(const StreamFormat& o) const {
    return mediaName == o.mediaName && format == o.format && width == o.width && height == o.height &&
           static_cast<int64_t>(fpsNum) * o.fpsDen == static_cast<int64_t>(o.fpsNum) * fpsDen;
}

// Null and ANY caps give an empty list, as neither has structures to expand. The nesting order of
// the loops fixes the indices, and DefaultFormatIndex prefers the earlier of two equal entries.
std::vector<StreamFormat> FormatsFromCaps(const GstCaps* caps) {
    std::vector<StreamFormat> out;
    if (!caps || gst_caps_is_any(caps)) return out;
    for (guint i = 0; i < gst_caps_get_size(caps); ++i) {
        const GstStructure* s = gst_caps_get_structure(caps, i);
        std::string name = gst_structure_get_name(s);
        std::vector<std::string> formats = Strings(gst_structure_get_value(s, "format"));
        // One empty name keeps the loop below running once for streams without a format field,
        // such as image/jpeg.
        if (formats.empty()) formats.emplace_back();
        auto sizes = Sizes(s);
        auto rates = Rates(s);
        for (const std::string& fmt : formats) {
            for (auto [w, h] : sizes) {
                for (auto [n, d] : rates) {
                    StreamFormat f;
                    f.mediaName = name;
                    f.format = fmt;
                    f.width = w;
                    f.height = h;
                    f.fpsNum = n;
                    f.fpsDen = n > 0 ? d : 1;
                    bool dup = false;
                    // Structures of the same caps can overlap, for instance when they differ only
                    // in fields not read here. The first occurrence stays, and duplicates are
                    // dropped before any caps are built for them.
                    for (const StreamFormat& e : out) dup = dup || e.SameAs(f);
                    if (dup || w <= 0 || h <= 0) continue;
                    Describe(f);
                    BuildCaps(f);
                    out.push_back(std::move(f));
                }
            }
        }
    }
    return out;
}

namespace {

// What the default choice compares, best first in each field; see DefaultFormatIndex.
struct DefaultRank {
    int64_t motion = 0;  // the rate to the nearest whole frame, at most 30 (0: rate unknown)
    int64_t area = 0;
    int showCost = 0;      // 0 for raw formats, + bits a pixel; compressed ones after every raw one
    int64_t overshoot = 0;  // above 30 fps, in 1/1000 fps: the nearer 30 the better

    static DefaultRank Of(const StreamFormat& f) {
        constexpr int64_t kFullMotion = 30;
        DefaultRank r;
        if (f.fpsNum > 0 && f.fpsDen > 0) {
            // Thousandths of a frame keep rates like 30000/1001 distinct: 29970 rounds to a motion
            // of 30 with no overshoot. 60/1 is capped to the same motion but has an overshoot of
            // 30000, and 15/2 rounds up to 8.
            const int64_t milli = static_cast<int64_t>(f.fpsNum) * 1000 / f.fpsDen;
            r.motion = std::min<int64_t>((milli + 500) / 1000, kFullMotion);
            r.overshoot = std::max<int64_t>(0, milli - kFullMotion * 1000);
        }
        r.area = static_cast<int64_t>(f.width) * f.height;
        // 1000 lies far above the bit count of the raw formats, so size and rate being equal, raw
        // comes before compressed.
        r.showCost = f.mediaName == "video/x-raw" ? f.bitCount : 1000;
        return r;
    }
    // True when this entry is to be preferred to `o`.
    bool Before(const DefaultRank& o) const {
        // The fields decide strictly in turn. 640x480 at 30 fps beats 1920x1080 at 5 because
        // motion comes first, and 1920x1080 JPEG at 30 beats 640x480 YUY2 at 30 because area comes
        // before display cost.
        if (motion != o.motion) return motion > o.motion;
        if (area != o.area) return area > o.area;
        if (showCost != o.showCost) return showCost < o.showCost;
        return overshoot < o.overshoot;
    }
};

}  // namespace

// Returns -1 only for an empty list.
int DefaultFormatIndex(const std::vector<StreamFormat>& formats) {
    int best = -1;
    DefaultRank bestRank;
    for (size_t i = 0; i < formats.size(); ++i) {
        if (!formats[i].Convertible()) continue;
        const DefaultRank r = DefaultRank::Of(formats[i]);
        // bestRank means nothing until best is set, hence the first test. Before is strict, so a
        // tie keeps the earlier entry.
        if (best < 0 || r.Before(bestRank)) {
            best = static_cast<int>(i);
            bestRank = r;
        }
    }
    // With no convertible format the first entry is still returned, so a valid index does not
    // promise that the format can be converted.
    if (best < 0 && !formats.empty()) best = 0;
    return best;
}

// Meant for negotiated caps: width and height must be plain integers, and a range or a missing
// field gives nullopt. The caps stored in the result are rebuilt from the fields read here, so
// anything else in the structure is not carried over.
std::optional<StreamFormat> FormatFromStructure(const GstStructure* s) {
    if (!s) return std::nullopt;
    StreamFormat f;
    f.mediaName = gst_structure_get_name(s);
    if (const char* fmt = gst_structure_get_string(s, "format")) f.format = fmt;
    if (!gst_structure_get_int(s, "width", &f.width) || !gst_structure_get_int(s, "height", &f.height))
        return std::nullopt;
    // A missing, variable or invalid rate becomes 0/1, the same mark for unknown that
    // FormatsFromCaps uses.
    if (!gst_structure_get_fraction(s, "framerate", &f.fpsNum, &f.fpsDen) || f.fpsNum <= 0 || f.fpsDen <= 0) {
        f.fpsNum = 0;
        f.fpsDen = 1;
    }
    Describe(f);
    BuildCaps(f);
    return f;
}

namespace {
// Overwrites the record without freeing what it held, so callers pass an empty or already freed
// one. On success the caller owns the format block and gives it back through FreeMediaType.
HRESULT FillVideoInfo(AM_MEDIA_TYPE* type, const GUID& subtype, int width, LONG biHeight, WORD bits, DWORD compression,
                      ULONG imageSize, REFERENCE_TIME interval, bool fixedSize) {
    if (!type) return E_POINTER;
    std::memset(type, 0, sizeof *type);
    auto* vih = static_cast<VIDEOINFOHEADER*>(CoTaskMemAlloc(sizeof(VIDEOINFOHEADER)));
    // The record is already zeroed here, so after a failure there is nothing in it to free.
    if (!vih) return E_OUTOFMEMORY;
    std::memset(vih, 0, sizeof *vih);
    // The sign of biHeight only tells the row order; the rectangles need the plain height.
    LONG height = biHeight < 0 ? -biHeight : biHeight;
    vih->rcSource = RECT{0, 0, width, height};
    vih->rcTarget = vih->rcSource;
    vih->AvgTimePerFrame = interval;
    // Bytes per frame times 8, divided by the interval in seconds: 640x480 YUY2 at 30 fps has
    // 614400 bytes and comes to about 147 Mbit/s. Without an interval the field stays 0, which
    // also avoids dividing by zero.
    if (interval > 0) vih->dwBitRate = static_cast<DWORD>(static_cast<double>(imageSize) * 8.0 * 1e7 / interval);
    vih->bmiHeader.biSize = sizeof(BITMAPINFOHEADER);
    vih->bmiHeader.biWidth = width;
    vih->bmiHeader.biHeight = biHeight;
    vih->bmiHeader.biPlanes = 1;
    vih->bmiHeader.biBitCount = bits;
    vih->bmiHeader.biCompression = compression;
    vih->bmiHeader.biSizeImage = imageSize;
    type->majortype = MEDIATYPE_Video;
    type->subtype = subtype;
    type->bFixedSizeSamples = fixedSize ? TRUE : FALSE;
    type->bTemporalCompression = FALSE;
    // Compressed frames vary in length, and 0 says so.
    type->lSampleSize = fixedSize ? imageSize : 0;
    type->formattype = FORMAT_VideoInfo;
    type->cbFormat = sizeof(VIDEOINFOHEADER);
    type->pbFormat = reinterpret_cast<BYTE*>(vih);
    return S_OK;
}
}  // namespace

// Only video/x-raw gets an image size and fixed-size samples; JPEG and Bayer keep a size of 0.
HRESULT FillMediaType(const StreamFormat& f, AM_MEDIA_TYPE* type) {
    ULONG imageSize = 0;
    bool rgb =
        f.subtype == MEDIASUBTYPE_RGB24 || f.subtype == MEDIASUBTYPE_RGB32 || f.pixelFormat == media::PixelFormat::RGB;
    if (f.mediaName == "video/x-raw") {
        GstVideoInfo info;
        gst_video_info_init(&info);
        // If GStreamer cannot parse the caps, the size stays 0 and the call still succeeds.
        if (f.caps && gst_video_info_from_caps(&info, f.caps.get())) imageSize = static_cast<ULONG>(info.size);
        // For RGB the DIB row length decides, replacing GStreamer's figure.
        if (rgb) imageSize = static_cast<ULONG>(DibStride(f.width, f.bitCount) * static_cast<size_t>(f.height));
    }
    // The camera's RGB rows come top-down, which a negative height says; YUV and JPEG are top-down by definition.
    LONG biHeight = rgb ? -f.height : f.height;
    return FillVideoInfo(type, f.subtype, f.width, biHeight, f.bitCount, f.compression, imageSize, f.AvgTimePerFrame(),
                         f.mediaName == "video/x-raw");
}

// The caller releases the result with DeleteMediaType; null means out of memory.
AM_MEDIA_TYPE* NewMediaType(const StreamFormat& f) {
    auto* type = static_cast<AM_MEDIA_TYPE*>(CoTaskMemAlloc(sizeof(AM_MEDIA_TYPE)));
    if (!type) return nullptr;
    if (FAILED(FillMediaType(f, type))) {
        // A failed fill leaves no format block behind, so freeing the record alone is enough.
        CoTaskMemFree(type);
        return nullptr;
    }
    return type;
}

// Describes what the sample grabber's GetCurrentBuffer writes. Both use Rgb24Stride times the
// height, so biSizeImage equals the byte count that call reports. The negated height marks the
// rows as top-down.
HRESULT FillRgb24MediaType(int width, int height, int fpsNum, int fpsDen, AM_MEDIA_TYPE* type) {
    size_t size = media::Rgb24Stride(width) * static_cast<size_t>(height);
    return FillVideoInfo(type, MEDIASUBTYPE_RGB24, width, -height, 24, BI_RGB, static_cast<ULONG>(size),
                         FrameInterval(fpsNum, fpsDen), true);
}

// The sample grabber sets these on its appsink, so negotiation can settle only on a format that
// has a pixelFormat here. The caller owns the returned reference.
GstRef<GstCaps> ConvertibleCaps() {
    return GstRef<GstCaps>::Adopt(
        gst_caps_from_string("video/x-raw, format=(string){ YUY2, NV12, I420, BGR, RGB, BGRx }; image/jpeg"));
}

}  // namespace dshow_internal

// The entry point outside the internal namespace; callers must expect an empty string for a
// subtype without a name.
std::string VideoSubtypeName(const GUID& subtype) {
    return dshow_internal::SubtypeName(subtype);
}
