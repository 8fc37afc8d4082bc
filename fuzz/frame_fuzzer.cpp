// Fuzzes the frame path: a camera buffer (format, size, video meta, strides, plane offsets, length, bytes from the
// input) mapped as the preview sink and the sample grabber map it, rendered as previews and converted to 24 bits.
//
// Input: u8 format (YUY2, NV12, I420, BGR, BGRx, MJPEG), u16 width, u16 height (each taken 1..4096), u8 flags
// (1: the buffer carries a video meta, 2: the meta gives the input's strides and offsets rather than the
// default layout's), i16 meta width and height change, i32 strides[3], u32 offsets[3], u32 buffer length,
// then the buffer's bytes (repeated to the length; for MJPEG the rest of the input is the buffer).
//
// Checks: no GLib critical or warning (fatal here); nothing read outside the buffer (it ends at an unreadable
// page, starts after one; ASan for our own code); every output byte a successful conversion claims is written
// (each conversion runs into two outputs filled with different bytes, which must come out equal), and the row
// padding and the bytes around the output are left alone; a JPEG is taken or refused alike by the previews of both
// sizes and, where its header's size is the caps', by the 24-bit conversion.
#include <gst/gst.h>
#include <gst/video/video.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <utility>
#include <vector>

#include "fuzz/fuzz_input.h"
#include "platform/dshow/video_frame.h"
#include "platform/media/frame_convert.h"

namespace {

void Check(bool ok) {
    if (!ok) std::abort();
}

// Bytes between two unreadable pages, the block's end touching the second one.
class Guarded {
public:
    explicit Guarded(size_t n) : n_(n) {
        page_ = static_cast<size_t>(sysconf(_SC_PAGESIZE));
        const size_t inner = (n + page_ - 1) / page_ * page_;
        total_ = inner + 2 * page_;
        void* p = mmap(nullptr, total_, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        Check(p != MAP_FAILED);
        base_ = static_cast<uint8_t*>(p);
        if (inner) Check(mprotect(base_ + page_, inner, PROT_READ | PROT_WRITE) == 0);
        data_ = base_ + page_ + (inner - n);
    }
    ~Guarded() { munmap(base_, total_); }
    Guarded(const Guarded&) = delete;
    Guarded& operator=(const Guarded&) = delete;
    uint8_t* data() { return data_; }
    size_t size() const { return n_; }

private:
    size_t n_, page_ = 0, total_ = 0;
    uint8_t* base_ = nullptr;
    uint8_t* data_ = nullptr;
};

constexpr size_t kMaxBuffer = size_t{1} << 21;
constexpr uint8_t kFillA = 0x00, kFillB = 0xFF;

const char* const kRawNames[] = {"YUY2", "NV12", "I420", "BGR", "BGRx"};

GstCaps* CapsFor(int format, int w, int h) {
    if (format == 5)
        return gst_caps_new_simple("image/jpeg", "width", G_TYPE_INT, w, "height", G_TYPE_INT, h, "framerate",
                                   GST_TYPE_FRACTION, 30, 1, nullptr);
    return gst_caps_new_simple("video/x-raw", "format", G_TYPE_STRING, kRawNames[format], "width", G_TYPE_INT, w,
                               "height", G_TYPE_INT, h, "framerate", GST_TYPE_FRACTION, 30, 1, nullptr);
}

void FatalLog(const gchar*, GLogLevelFlags, const gchar* message, gpointer) {
    std::fprintf(stderr, "GLib: %s\n", message ? message : "?");
    std::abort();
}

// Runs `convert` into two outputs prefilled differently; on success every claimed byte must agree, and every
// byte not claimed (row padding, the margins) must still hold its fill.
template <class F>
bool CheckWritten(size_t rows, size_t rowBytes, size_t stride, F convert) {
    const size_t margin = 64;
    const size_t size = stride * rows + 2 * margin;
    Guarded a(size), b(size);
    std::memset(a.data(), kFillA, size);
    std::memset(b.data(), kFillB, size);
    const bool okA = convert(a.data() + margin);
    const bool okB = convert(b.data() + margin);
    Check(okA == okB);
    if (!okA) return false;
    for (size_t y = 0; y < rows; ++y) {
        const uint8_t* ra = a.data() + margin + y * stride;
        const uint8_t* rb = b.data() + margin + y * stride;
        Check(std::memcmp(ra, rb, rowBytes) == 0);
        for (size_t i = rowBytes; i < stride; ++i) Check(ra[i] == kFillA && rb[i] == kFillB);
    }
    for (size_t i = 0; i < margin; ++i) {
        Check(a.data()[i] == kFillA && b.data()[i] == kFillB);
        Check(a.data()[size - 1 - i] == kFillA && b.data()[size - 1 - i] == kFillB);
    }
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    gst_init(nullptr, nullptr);
    g_log_set_default_handler(FatalLog, nullptr);
    for (const char* domain : {"GStreamer", "GStreamer-Video", "GLib", "GLib-GObject"})
        g_log_set_handler(domain, static_cast<GLogLevelFlags>(G_LOG_LEVEL_CRITICAL | G_LOG_LEVEL_WARNING), FatalLog,
                          nullptr);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz::Input in(data, size);
    const int format = in.Take<uint8_t>() % 6;
    const int w = in.Take<uint16_t>() % 4096 + 1;
    const int h = in.Take<uint16_t>() % 4096 + 1;
    const auto flags = in.Take<uint8_t>();
    const auto metaDw = in.Take<int16_t>();
    const auto metaDh = in.Take<int16_t>();
    int strides[3];
    uint32_t offsets[3];
    for (int& s : strides) s = in.Take<int32_t>();
    for (uint32_t& o : offsets) o = in.Take<uint32_t>();
    const bool jpeg = format == 5;
    size_t length = jpeg ? in.Left() : in.Take<uint32_t>() % (kMaxBuffer + 1);
    length = std::min(length, kMaxBuffer);

    // The buffer: the input's bytes, repeated to its length.
    Guarded bytes(length);
    std::vector<uint8_t> rest(in.Left());
    in.Bytes(rest.data(), rest.size());
    for (size_t at = 0; at < length && !rest.empty(); at += rest.size())
        std::memcpy(bytes.data() + at, rest.data(), std::min(rest.size(), length - at));
    if (rest.empty() && length) std::memset(bytes.data(), 0x80, length);

    GstCaps* caps = CapsFor(format, w, h);
    const preview::FrameFormat frameFormat = preview::ParseFrameFormat(caps);
    Check(frameFormat.valid);
    GstBuffer* buffer = length ? gst_buffer_new_wrapped_full(GST_MEMORY_FLAG_READONLY, bytes.data(), length, 0, length,
                                                             nullptr, nullptr)
                               : gst_buffer_new();
    if (!jpeg && (flags & 1)) {
        GstVideoInfo info = frameFormat.info;
        gsize metaOffsets[GST_VIDEO_MAX_PLANES] = {};
        gint metaStrides[GST_VIDEO_MAX_PLANES] = {};
        for (guint p = 0; p < GST_VIDEO_INFO_N_PLANES(&info); ++p) {
            metaOffsets[p] = (flags & 2) ? offsets[p] : GST_VIDEO_INFO_PLANE_OFFSET(&info, p);
            metaStrides[p] = (flags & 2) ? strides[p] : GST_VIDEO_INFO_PLANE_STRIDE(&info, p);
        }
        const guint mw = static_cast<guint>(std::clamp(w + metaDw, 1, 8192));
        const guint mh = static_cast<guint>(std::clamp(h + metaDh, 1, 8192));
        gst_buffer_add_video_meta_full(buffer, GST_VIDEO_FRAME_FLAG_NONE, GST_VIDEO_INFO_FORMAT(&info), mw, mh,
                                       GST_VIDEO_INFO_N_PLANES(&info), metaOffsets, metaStrides);
    }

    {
        preview::MappedFrame frame(frameFormat, buffer);
        // Refused exactly when it cannot be read: a mapped frame always fits the converters' checks.
        Check(frame.ok() == (frame.refusal().empty() && media::FrameFits(frame.view())));
        if (frame.ok()) {
            const media::FrameView& view = frame.view();
            static media::PreviewScratch scratch;  // kept between inputs, as a sink keeps it between frames
            bool shown[2] = {false, false};
            int n = 0;
            for (const std::pair<int, int>& out : {std::pair{161, 113}, std::pair{322, 226}}) {
                const int dw = out.first, dh = out.second;
                const size_t stride = static_cast<size_t>(dw) * 4 + 12;
                shown[n++] = CheckWritten(
                    static_cast<size_t>(dh), static_cast<size_t>(dw) * 4, stride,
                    [&](uint8_t* dst) { return media::RenderPreview(view, dst, stride, dw, dh, scratch); });
            }
            // Whatever the scale, a JPEG is taken or refused by one rule.
            Check(shown[0] == shown[1] || !jpeg);
            // The grabber's conversion, with its check of a JPEG's own size against the caps.
            int jw = 0, jh = 0;
            const bool convertible = !jpeg || (media::JpegSize(view, &jw, &jh) && jw == w && jh == h);
            if (convertible) {
                const size_t stride = media::Rgb24Stride(w);
                const bool whole = CheckWritten(static_cast<size_t>(h), static_cast<size_t>(w) * 3, stride,
                                                [&](uint8_t* out) { return media::ConvertToRgb24(view, out, stride); });
                // The preview and the grab follow the same JPEG rule.
                Check(whole == shown[0] || !jpeg);
            }
        }
    }
    gst_buffer_unref(buffer);
    gst_caps_unref(caps);
    return 0;
}
