// Benchmark of the frame conversion library: whole frames to 24-bit rows and previews, next to a memcpy and GStreamer's
// own conversion.
#include <gst/app/gstappsrc.h>
#include <gst/gst.h>
#include <gst/video/video.h>
#include <libyuv.h>
#include <turbojpeg.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <vector>

#include "bench/bench.h"
#include "bench/bench_util.h"
#include "platform/media/frame_convert.h"

namespace {

using Clock = std::chrono::steady_clock;

using bench::PerCall;
constexpr double kCallBudget = 0.25;  // seconds each timed call runs for

// A camera-like picture: smooth gradients with fine noise, so JPEG has detail to decode.
std::vector<uint8_t> Picture(int w, int h) {
    std::vector<uint8_t> argb(static_cast<size_t>(w) * h * 4);
    // A fixed seed, so every run and both formats get the same picture for a given size.
    uint32_t seed = 12345;
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            // Unsigned arithmetic, so the overflow wraps by definition.
            seed = seed * 1103515245u + 12345u;
            // Four bits of the generator, shifted to the range -8 to 7.
            const int noise = static_cast<int>((seed >> 16) & 15) - 8;
            uint8_t* p = &argb[(static_cast<size_t>(y) * w + x) * 4];
            // Bytes go in B, G, R, A order, which both libyuv's ARGB and TJPF_BGRA mean. At x =
            // 320 of 640 the gradient is 127, so noise gives 119 to 134. The clamp matters at the
            // edges: without it, 0 - 8 would wrap to 248.
            p[0] = static_cast<uint8_t>(std::clamp(x * 255 / w + noise, 0, 255));
            p[1] = static_cast<uint8_t>(std::clamp(y * 255 / h + noise, 0, 255));
            p[2] = static_cast<uint8_t>(std::clamp((x + y) * 255 / (w + h) + noise, 0, 255));
            p[3] = 255;
        }
    return argb;
}

// `view` points into `bytes`, so the two must stay together. Moving a Frame keeps the vector's
// storage and the pointer with it; a copy's view would still point at the original's bytes.
struct Frame {
    std::vector<uint8_t> bytes;
    media::FrameView view;
};

Frame Yuy2Frame(int w, int h) {
    const std::vector<uint8_t> argb = Picture(w, h);
    Frame f;
    // YUY2 packs two pixels into four bytes: 640x480 takes rows of 1280 bytes, 614400 in all.
    f.bytes.resize(static_cast<size_t>(w) * 2 * h);
    libyuv::ARGBToYUY2(argb.data(), w * 4, f.bytes.data(), w * 2, w, h);
    f.view.format = media::PixelFormat::YUY2;
    f.view.width = w;
    f.view.height = h;
    f.view.planes[0] = f.bytes.data();
    f.view.strides[0] = w * 2;
    f.view.size = f.bytes.size();
    return f;
}

Frame JpegFrame(int w, int h) {
    const std::vector<uint8_t> argb = Picture(w, h);
    tjhandle tj = tjInitCompress();
    unsigned char* jpeg = nullptr;
    unsigned long size = 0;
    // With a null pointer and no flags the library allocates the output itself, which is why it is
    // released with tjFree after being copied into the frame.
    tjCompress2(tj, argb.data(), w, w * 4, h, TJPF_BGRA, &jpeg, &size, TJSAMP_422, 85, 0);
    Frame f;
    f.bytes.assign(jpeg, jpeg + size);
    tjFree(jpeg);
    tjDestroy(tj);
    f.view.format = media::PixelFormat::MJPEG;
    f.view.width = w;
    f.view.height = h;
    f.view.planes[0] = f.bytes.data();
    f.view.size = f.bytes.size();
    // JPEG's YCbCr uses the full 0 to 255 range, unlike ordinary video. Strides stay unset, as
    // compressed data has no rows.
    f.view.fullRange = true;
    return f;
}

// GStreamer's converter (the engine of videoconvert), one thread as the element defaults to.
double GstConvertYuy2(const Frame& f) {
    GstVideoInfo in, out;
    gst_video_info_set_format(&in, GST_VIDEO_FORMAT_YUY2, f.view.width, f.view.height);
    gst_video_info_set_format(&out, GST_VIDEO_FORMAT_BGR, f.view.width, f.view.height);
    GstVideoConverter* conv = gst_video_converter_new(&in, &out, nullptr);
    // A copy of the frame's bytes, so the buffer does not depend on the life of `f`.
    GstBuffer* src = gst_buffer_new_memdup(f.bytes.data(), f.bytes.size());
    GstBuffer* dst = gst_buffer_new_allocate(nullptr, GST_VIDEO_INFO_SIZE(&out), nullptr);
    GstVideoFrame inFrame, outFrame;
    // Both frames are mapped once, outside the timed call, so the figure holds the conversion
    // alone.
    gst_video_frame_map(&inFrame, &in, src, GST_MAP_READ);
    gst_video_frame_map(&outFrame, &out, dst, GST_MAP_WRITE);
    const double t = PerCall([&] { gst_video_converter_frame(conv, &inFrame, &outFrame); }, kCallBudget);
    // A mapped frame refers to its buffer's memory, so unmapping comes before the buffers are
    // released.
    gst_video_frame_unmap(&outFrame);
    gst_video_frame_unmap(&inFrame);
    gst_buffer_unref(dst);
    gst_buffer_unref(src);
    gst_video_converter_free(conv);
    return t;
}

// appsrc ! jpegdec ! videoconvert ! BGR ! fakesink over `frames` frames, per frame.
double GstDecodeJpeg(const Frame& f, int frames) {
    GError* error = nullptr;
    // With sync=false the sink takes frames as fast as they come. Synchronised to the clock, 120
    // frames at 30 a second would need about four seconds, and the figure would show the frame
    // rate instead of the decoding cost.
    GstElement* pipeline = gst_parse_launch(
        "appsrc name=src format=time ! jpegdec ! videoconvert ! video/x-raw,format=BGR ! fakesink sync=false", &error);
    if (!pipeline) {
        std::printf("  (jpeg pipeline: %s)\n", error ? error->message : "?");
        if (error) g_error_free(error);
        // Zero tells Run that there is no figure; it then prints 0 for the ratios instead of
        // dividing by it.
        return 0;
    }
    GstElement* src = gst_bin_get_by_name(GST_BIN(pipeline), "src");
    GstCaps* caps = gst_caps_new_simple("image/jpeg", "width", G_TYPE_INT, f.view.width, "height", G_TYPE_INT,
                                        f.view.height, "framerate", GST_TYPE_FRACTION, 30, 1, nullptr);
    // A max-bytes of 0 lifts appsrc's limit on queued bytes. The cast is needed because a variadic
    // call does not convert a plain 0 to the 64-bit value the property reads.
    g_object_set(src, "caps", caps, "max-bytes", static_cast<guint64>(0), nullptr);
    gst_caps_unref(caps);
    GstBuffer* jpeg = gst_buffer_new_memdup(f.bytes.data(), f.bytes.size());
    gst_element_set_state(pipeline, GST_STATE_PLAYING);
    // Starts right after the state change is requested, so whatever start-up of the pipeline
    // remains is spread over the frames.
    const auto start = Clock::now();
    for (int i = 0; i < frames; ++i) {
        GstBuffer* b = gst_buffer_copy(jpeg);  // shares the memory
        // Frame i is stamped i/30 of a second, so frame 30 falls at exactly one second.
        GST_BUFFER_PTS(b) = i * GST_SECOND / 30;
        GST_BUFFER_DURATION(b) = GST_SECOND / 30;
        // Takes over the reference to `b`, so it is not released here; `jpeg` remains ours until
        // the end.
        gst_app_src_push_buffer(GST_APP_SRC(src), b);
    }
    // Lets the queued frames drain; the end-of-stream message is posted after the sink has had the
    // last of them.
    gst_app_src_end_of_stream(GST_APP_SRC(src));
    GstBus* bus = gst_element_get_bus(pipeline);
    // Blocks for at most 60 seconds, and the clock is read when it returns, so the time covers
    // decoding and not just the pushing above.
    GstMessage* msg = gst_bus_timed_pop_filtered(bus, 60 * GST_SECOND,
                                                 static_cast<GstMessageType>(GST_MESSAGE_EOS | GST_MESSAGE_ERROR));
    const double t = bench::Seconds(Clock::now() - start) / frames;
    if (msg) gst_message_unref(msg);
    gst_object_unref(bus);
    // An element must be back in the NULL state before its last reference goes.
    gst_element_set_state(pipeline, GST_STATE_NULL);
    gst_buffer_unref(jpeg);
    gst_object_unref(src);
    gst_object_unref(pipeline);
    return t;
}

void Run() {
    // The checking form returns a failure instead of ending the program, so other sections can
    // still run.
    if (!gst_init_check(nullptr, nullptr, nullptr)) {
        std::printf("GStreamer unavailable\n");
        return;
    }
    std::printf(
        "Per frame, ms. memcpy: the 24-bit frame's bytes; gst: GstVideoConverter YUY2->BGR, or\n"
        "appsrc ! jpegdec ! videoconvert ! BGR ! fakesink for MJPEG; preview: RenderPreview at 161x113\n"
        "(and 322x226, a device pixel ratio of 2).\n\n");
    std::printf("%-6s %-10s %8s %8s %8s %8s %8s  %9s %9s %9s\n", "format", "size", "memcpy", "convert", "gst",
                "prev161", "prev322", "conv/mcpy", "conv/gst", "prev/gst");
    const int sizes[][2] = {{640, 480}, {1280, 720}, {1920, 1080}};
    for (const bool jpeg : {false, true})
        for (const auto& s : sizes) {
            const int w = s[0], h = s[1];
            const Frame f = jpeg ? JpegFrame(w, h) : Yuy2Frame(w, h);
            const size_t stride = media::Rgb24Stride(w);
            // Both buffers have the size of the converted frame, stride included, so memcpy moves
            // as many bytes as the conversion's output holds.
            std::vector<uint8_t> rgb(stride * h), copySrc(stride * h, 7);
            const double memcpyT = PerCall([&] { std::memcpy(rgb.data(), copySrc.data(), rgb.size()); }, kCallBudget);
            // The &= below keeps a failure from any single call, warm-up included, and marks the
            // whole row as FAILED.
            bool ok = true;
            const double convertT =
                PerCall([&] { ok &= media::ConvertToRgb24(f.view, rgb.data(), stride); }, kCallBudget);
            // The JPEG figure is a mean over 120 frames through a whole pipeline; the YUY2 one
            // times the converter by itself for the usual budget.
            const double gstT = jpeg ? GstDecodeJpeg(f, 120) : GstConvertYuy2(f);
            // One scratch per row, passed to both previews, so whatever it holds is carried from
            // call to call.
            media::PreviewScratch scratch;
            // Sized for the larger preview, 322 x 226 pixels of four bytes or 291088 in all; the
            // smaller one needs 72772 and uses the same buffer.
            std::vector<uint8_t> small(322 * 4 * 226);
            const double prev161 = PerCall(
                [&] { ok &= media::RenderPreview(f.view, small.data(), 161 * 4, 161, 113, scratch); }, kCallBudget);
            const double prev322 = PerCall(
                [&] { ok &= media::RenderPreview(f.view, small.data(), 322 * 4, 322, 226, scratch); }, kCallBudget);
            char size[16];
            std::snprintf(size, sizeof size, "%dx%d", w, h);
            // Times are scaled from seconds to milliseconds; the ratios need no scaling.
            std::printf("%-6s %-10s %8.3f %8.3f %8.3f %8.3f %8.3f  %9.2f %9.2f %9.3f%s\n", jpeg ? "MJPEG" : "YUY2",
                        size, memcpyT * 1e3, convertT * 1e3, gstT * 1e3, prev161 * 1e3, prev322 * 1e3,
                        convertT / memcpyT, gstT > 0 ? convertT / gstT : 0.0, gstT > 0 ? prev161 / gstT : 0.0,
                        ok ? "" : "  (FAILED)");
        }
}

bench::Register reg("media", Run);

}  // namespace
