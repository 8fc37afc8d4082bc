// Conversion of the virtual camera's frames to BGR for the pixel checks, with libyuv and libjpeg-turbo.
#include "vcam_test_util.h"

#include <libyuv/convert_argb.h>
#include <libyuv/convert_from_argb.h>
#include <turbojpeg.h>

#include <cstring>

namespace vcamtest {

// Returns a copy that owns its pixels, so the sample may be released afterwards. JPEG decodes
// straight to BGR, raw BGR is copied, and YUY2 and NV12 go through ARGB. The reason is written to
// why only on failure.
std::optional<BgrFrame> ToBgr(GstSample* sample, std::string* why) {
    auto fail = [&](const char* w) -> std::optional<BgrFrame> {
        if (why) *why = w;
        return std::nullopt;
    };
    // Caps and buffer are borrowed from the sample and are not unreferenced here.
    GstCaps* caps = gst_sample_get_caps(sample);
    GstBuffer* buffer = gst_sample_get_buffer(sample);
    if (!caps || !buffer) return fail("sample without caps or buffer");
    const GstStructure* st = gst_caps_get_structure(caps, 0);
    BgrFrame out;
    gst_structure_get_int(st, "width", &out.width);
    gst_structure_get_int(st, "height", &out.height);
    // Rounds rows up to 4 bytes: a width of 161 needs 483 bytes and gets 484.
    out.stride = (out.width * 3 + 3) & ~3;
    out.pixels.assign(static_cast<size_t>(out.stride) * out.height, 0);

    if (gst_structure_has_name(st, "image/jpeg")) {
        GstMapInfo map;
        if (!gst_buffer_map(buffer, &map, GST_MAP_READ)) return fail("cannot map");
        tjhandle h = tjInitDecompress();
        int w = 0, hh = 0, sub = 0, cs = 0;
        int r = tjDecompressHeader3(h, map.data, map.size, &w, &hh, &sub, &cs);
        // A size mismatch has to be caught before decoding, because libjpeg-turbo can scale an
        // image down to the requested size and would hide it. The value -2 keeps this case apart
        // from the library's own -1 when the message is chosen.
        if (r == 0 && (w != out.width || hh != out.height)) r = -2;
        if (r == 0)
            r = tjDecompress2(h, map.data, map.size, out.pixels.data(), out.width, out.stride, out.height, TJPF_BGR, 0);
        // Released before the result is looked at, so failures free the decoder and the mapping
        // too.
        tjDestroy(h);
        gst_buffer_unmap(buffer, &map);
        if (r != 0) return fail(r == -2 ? "JPEG size differs from caps" : "JPEG does not decode");
        return out;
    }
    GstVideoInfo info;
    if (!gst_video_info_from_caps(&info, caps)) return fail("caps are not raw video");
    GstVideoFrame f;
    // Plane pointers and strides are taken from the mapped frame, since a buffer's video metadata
    // may lay rows out differently from the caps' defaults.
    if (!gst_video_frame_map(&f, &info, buffer, GST_MAP_READ)) return fail("cannot map frame (buffer too small?)");
    std::vector<uint8_t> argb(static_cast<size_t>(out.width) * 4 * out.height);
    const int as = out.width * 4;
    int r = 0;
    switch (GST_VIDEO_INFO_FORMAT(&info)) {
        case GST_VIDEO_FORMAT_YUY2:
            r = libyuv::YUY2ToARGB(static_cast<const uint8_t*>(GST_VIDEO_FRAME_PLANE_DATA(&f, 0)),
                                   GST_VIDEO_FRAME_PLANE_STRIDE(&f, 0), argb.data(), as, out.width, out.height);
            break;
        case GST_VIDEO_FORMAT_NV12:
            // NV12 has a full-size luma plane and a second plane of interleaved U and V at half
            // the width and height, each with its own stride.
            r = libyuv::NV12ToARGB(static_cast<const uint8_t*>(GST_VIDEO_FRAME_PLANE_DATA(&f, 0)),
                                   GST_VIDEO_FRAME_PLANE_STRIDE(&f, 0),
                                   static_cast<const uint8_t*>(GST_VIDEO_FRAME_PLANE_DATA(&f, 1)),
                                   GST_VIDEO_FRAME_PLANE_STRIDE(&f, 1), argb.data(), as, out.width, out.height);
            break;
        case GST_VIDEO_FORMAT_BGR:
            // Copied row by row, as the source stride may differ from the output's. Only the
            // pixels are taken, so the output's padding stays zero.
            for (int y = 0; y < out.height; ++y)
                std::memcpy(out.pixels.data() + y * out.stride,
                            static_cast<const uint8_t*>(GST_VIDEO_FRAME_PLANE_DATA(&f, 0)) +
                                y * GST_VIDEO_FRAME_PLANE_STRIDE(&f, 0),
                            static_cast<size_t>(out.width) * 3);
            gst_video_frame_unmap(&f);
            return out;
        default:
            gst_video_frame_unmap(&f);
            return fail("unexpected raw format");
    }
    // The conversions above read the mapped planes, so the unmapping waits until here, yet comes
    // before the error return.
    gst_video_frame_unmap(&f);
    if (r != 0) return fail("libyuv conversion failed");
    // libyuv's RGB24 is B, G, R in memory, the order BgrView expects; alpha is dropped.
    libyuv::ARGBToRGB24(argb.data(), as, out.pixels.data(), out.stride, out.width, out.height);
    return out;
}

}  // namespace vcamtest
