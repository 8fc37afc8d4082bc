// Caps to frame formats and buffers to frame views for the conversion library.
#include "platform/dshow/video_frame.h"

#include <cstring>
#include <string>

namespace preview {

namespace {

bool PixelFormatOf(GstVideoFormat f, media::PixelFormat* out) {
    switch (f) {
        case GST_VIDEO_FORMAT_YUY2:
            *out = media::PixelFormat::YUY2;
            return true;
        case GST_VIDEO_FORMAT_NV12:
            *out = media::PixelFormat::NV12;
            return true;
        case GST_VIDEO_FORMAT_I420:
            *out = media::PixelFormat::I420;
            return true;
        case GST_VIDEO_FORMAT_BGR:
            *out = media::PixelFormat::BGR;
            return true;
        case GST_VIDEO_FORMAT_RGB:
            *out = media::PixelFormat::RGB;
            return true;
        case GST_VIDEO_FORMAT_BGRx:
            *out = media::PixelFormat::BGRx;
            return true;
        default:
            return false;
    }
}

// Bytes from `p` to the end of the mapped block `m`.
size_t BytesBehind(const GstMapInfo& m, const guint8* p) {
    if (!p || p < m.data || p > m.data + m.size) return 0;
    return m.size - static_cast<size_t>(p - m.data);
}

std::atomic<uint64_t> gRefused{0};

std::string Size(guint w, guint h) {
    return std::to_string(w) + "x" + std::to_string(h);
}

// What is wrong with a buffer's video meta against the caps, or empty: the conditions under which
// gst_video_frame_map() would fail a check of its own (a GLib critical) or miss a plane's memory.
std::string MetaMismatch(const GstVideoInfo& info, const GstVideoMeta& meta, gsize bufferSize) {
    const guint w = static_cast<guint>(GST_VIDEO_INFO_WIDTH(&info));
    const guint h = static_cast<guint>(GST_VIDEO_INFO_HEIGHT(&info));
    if (meta.format != GST_VIDEO_INFO_FORMAT(&info))
        return std::string("its video meta is ") + gst_video_format_to_string(meta.format) + ", the caps say " +
               gst_video_format_to_string(GST_VIDEO_INFO_FORMAT(&info));
    if (meta.width < w || meta.height < h)
        return "its video meta is " + Size(meta.width, meta.height) + ", the caps say " + Size(w, h);
    if (meta.n_planes != GST_VIDEO_INFO_N_PLANES(&info)) return "its video meta has another number of planes";
    for (guint i = 0; i < meta.n_planes; ++i)
        if (meta.offset[i] >= bufferSize) return "plane " + std::to_string(i) + " starts past the end of the buffer";
    return {};
}

}  // namespace

void FrameRefusals::Refused(GstElement* element, const std::string& reason) {
    gRefused.fetch_add(1, std::memory_order_relaxed);
    if (!element || told_.exchange(true)) return;
    GstStructure* s = gst_structure_new(kFrameRefusedMessage, "reason", G_TYPE_STRING, reason.c_str(), nullptr);
    gst_element_post_message(element, gst_message_new_element(GST_OBJECT(element), s));
}

uint64_t RefusedFrameCount() {
    return gRefused.load(std::memory_order_relaxed);
}

FrameFormat ParseFrameFormat(const GstCaps* caps) {
    FrameFormat f;
    if (!caps || gst_caps_get_size(caps) != 1 || !gst_caps_is_fixed(caps)) return f;
    const GstCapsFeatures* features = gst_caps_get_features(caps, 0);
    if (features && !gst_caps_features_is_any(features) &&
        !gst_caps_features_contains(features, GST_CAPS_FEATURE_MEMORY_SYSTEM_MEMORY))
        return f;
    const GstStructure* s = gst_caps_get_structure(caps, 0);
    if (gst_structure_has_name(s, "image/jpeg")) {
        if (!gst_structure_get_int(s, "width", &f.width) || !gst_structure_get_int(s, "height", &f.height)) return f;
        if (f.width <= 0 || f.height <= 0) return f;
        f.jpeg = true;
        f.format = media::PixelFormat::MJPEG;
        f.fullRange = true;  // JFIF
        f.valid = true;
        return f;
    }
    if (!gst_structure_has_name(s, "video/x-raw")) return f;
    if (!gst_video_info_from_caps(&f.info, caps)) return f;
    if (!PixelFormatOf(GST_VIDEO_INFO_FORMAT(&f.info), &f.format)) return f;
    f.width = GST_VIDEO_INFO_WIDTH(&f.info);
    f.height = GST_VIDEO_INFO_HEIGHT(&f.info);
    // Webcams whose caps name no colorimetry send BT.601 limited range, whatever their size
    // (GStreamer's own default would call HD sizes BT.709); the sample grabber reads them alike.
    if (gst_structure_has_field(s, "colorimetry")) {
        f.matrix = f.info.colorimetry.matrix == GST_VIDEO_COLOR_MATRIX_BT709 ? media::ColorMatrix::BT709
                                                                             : media::ColorMatrix::BT601;
        f.fullRange = f.info.colorimetry.range == GST_VIDEO_COLOR_RANGE_0_255;
    }
    f.valid = f.width > 0 && f.height > 0;
    return f;
}

void AnswerAllocationKeepingFrames(GstQuery* query, guint frames) {
    GstCaps* caps = nullptr;
    gboolean needPool = FALSE;
    gst_query_parse_allocation(query, &caps, &needPool);
    guint size = 0;
    GstVideoInfo vinfo;
    if (caps && gst_video_info_from_caps(&vinfo, caps)) {
        size = static_cast<guint>(GST_VIDEO_INFO_SIZE(&vinfo));
    } else if (caps) {
        // Compressed frames: a bound, never used as is; a tee passes on no pool of size 0, and
        // with it our count would be lost.
        int w = 0, h = 0;
        const GstStructure* s = gst_caps_get_structure(caps, 0);
        if (gst_structure_get_int(s, "width", &w) && gst_structure_get_int(s, "height", &h) && w > 0 && h > 0)
            size = static_cast<guint>(w) * static_cast<guint>(h) * 2;
    }
    gst_query_add_allocation_pool(query, nullptr, size ? size : 4096, frames, 0);
    gst_query_add_allocation_meta(query, GST_VIDEO_META_API_TYPE, nullptr);
}

GstCaps* ConvertibleFrameCaps() {
    return gst_caps_from_string(
        "video/x-raw, format=(string){ YUY2, NV12, I420, BGR, RGB, BGRx }, "
        "width=(int)[1,16384], height=(int)[1,16384], framerate=(fraction)[0/1,2147483647/1]; "
        "image/jpeg, width=(int)[1,16384], height=(int)[1,16384], framerate=(fraction)[0/1,2147483647/1]");
}

MappedFrame::MappedFrame(const FrameFormat& format, GstBuffer* buffer) : buffer_(buffer) {
    if (!format.valid || !buffer) return;
    view_.format = format.format;
    view_.matrix = format.matrix;
    view_.fullRange = format.fullRange;
    if (format.jpeg) {
        if (!gst_buffer_map(buffer, &map_, GST_MAP_READ)) return;
        bufferMapped_ = true;
        view_.width = format.width;
        view_.height = format.height;
        view_.planes[0] = map_.data;
        view_.size = map_.size;
        // Only the bytes' start is checked here; the header's size and the data are the decoder's.
        if (!media::FrameFits(view_)) {
            Refuse("it does not start as a JPEG");
            return;
        }
        ok_ = true;
        return;
    }
    // Checked before mapping: mapping a buffer unlike its caps would be a critical, or an error.
    const gsize bufferSize = gst_buffer_get_size(buffer);
    if (GstVideoMeta* meta = gst_buffer_get_video_meta(buffer)) {
        std::string why = MetaMismatch(format.info, *meta, bufferSize);
        if (!why.empty()) {
            Refuse(std::move(why));
            return;
        }
    } else if (bufferSize < GST_VIDEO_INFO_SIZE(&format.info)) {
        Refuse("its buffer holds " + std::to_string(bufferSize) + " bytes, the caps need " +
               std::to_string(GST_VIDEO_INFO_SIZE(&format.info)));
        return;
    }
    if (!gst_video_frame_map(&frame_, &format.info, buffer, GST_MAP_READ)) return;
    videoMapped_ = true;
    view_.width = GST_VIDEO_INFO_WIDTH(&format.info);
    view_.height = GST_VIDEO_INFO_HEIGHT(&format.info);
    const int planes = GST_VIDEO_FRAME_N_PLANES(&frame_);
    for (int i = 0; i < planes && i < 3; ++i) {
        view_.planes[i] = static_cast<const uint8_t*>(GST_VIDEO_FRAME_PLANE_DATA(&frame_, i));
        view_.strides[i] = GST_VIDEO_FRAME_PLANE_STRIDE(&frame_, i);
    }
    if (frame_.meta) {
        // Each plane was mapped from the memory that holds it.
        view_.size = BytesBehind(frame_.map[0], view_.planes[0]);
        for (int i = 1; i < planes && i < 3; ++i) view_.planeSizes[i] = BytesBehind(frame_.map[i], view_.planes[i]);
    } else {
        view_.size = BytesBehind(frame_.map[0], view_.planes[0]);
    }
    // Strides and offsets of the meta: every row of every plane must lie in the memory mapped.
    if (!media::FrameFits(view_)) {
        Refuse("its planes do not fit in its buffer at the caps' size");
        return;
    }
    ok_ = true;
}

void MappedFrame::Refuse(std::string why) {
    refusal_ = std::move(why);
}

MappedFrame::~MappedFrame() {
    if (videoMapped_) gst_video_frame_unmap(&frame_);
    if (bufferMapped_) gst_buffer_unmap(buffer_, &map_);
}

}  // namespace preview
