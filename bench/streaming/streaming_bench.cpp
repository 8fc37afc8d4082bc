// Benchmark of the streaming objects on the virtual camera: preview graph CPU per frame against a converting pipeline,
// grabs, enumeration, first frame.
#include "platform/com/com.h"  // before GLib, whose TRUE/FALSE macros would clash

#include <gst/app/gstappsink.h>
#include <gst/gst.h>
#include <gst/video/video.h>

#include <QCoreApplication>
#include <QImage>
#include <QWidget>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "bench/bench.h"
#include "bench/bench_util.h"
#include "bench/streaming/preview_graph.h"
#include "bench/vcam/vcam_cost.h"
#include "platform/com/variant.h"
#include "platform/dshow/dshow.h"
#include "platform/dshow/gst_filter.h"
#include "platform/dshow/video_renderer_testing.h"
#include "platform/media/frame_convert.h"
#include "vemora_vcam.h"

namespace {

using bench::Clock;
using bench::Description;
using bench::Preview;
using bench::ScopedDevices;
using bench::WaitUntil;

// Called on the pipeline's streaming thread while the benchmark thread polls the count, hence the
// atomic. Relaxed order is enough, as no other data is read on the strength of the number.
// Returning OK lets the buffer go on unchanged.
GstPadProbeReturn CountBuffer(GstPad*, GstPadProbeInfo*, gpointer data) {
    static_cast<std::atomic<int>*>(data)->fetch_add(1, std::memory_order_relaxed);
    return GST_PAD_PROBE_OK;
}

// CPU seconds per rendered frame of the running preview graph (the renderer painting on this thread), the
// camera's own cost (`vcam` per camera frame) subtracted. The camera runs at 1000 fps: the renderer shows what
// it keeps up with and the slot lets the rest go unrendered, so the graph's CPU is set against the frames rendered,
// not those the camera sent (the grabber's share of the dropped ones is counted in, never flattering).
double PreviewCpuPerFrame(const char* format, int w, int h, int frames, double vcam) {
    // Set before Build(), which opens the first device it enumerates. Declared ahead of the
    // preview, it is also destroyed after it, so the old setting returns once the graph is gone.
    ScopedDevices devices(Description(format, w, h, 1000));
    Preview p;
    if (!p.Build()) return -1;
    // Build() passes RenderStream no renderer of its own, so the one that joined the graph has to
    // be found by name.
    ComPtr<IBaseFilter> renderer;
    if (FAILED(p.graph->FindFilterByName("Video Renderer", renderer.put()))) return -1;
    std::atomic<int> seen{0};
    // Counted where frames leave the camera, so frames the renderer never shows are included;
    // their camera cost has to be subtracted too. The pad reference is dropped below, but the
    // probe stays on the pad.
    GstPad* pad = gst_element_get_static_pad(p.CaptureElement(), "src");
    gst_pad_add_probe(pad, GST_PAD_PROBE_TYPE_BUFFER, CountBuffer, &seen, nullptr);
    gst_object_unref(pad);
    const auto rendered = [&] { return VideoRendererRenderedFramesForTesting(renderer.get()); };
    p.control->Run();
    // Past the scene's cycle of 32 JPEG frames, which the camera encodes the first time it needs them.
    if (!WaitUntil([&] { return seen.load() >= 40 && rendered() > 0; }, std::chrono::seconds(10))) return -1;
    // Baselines taken after the warm-up, so graph start and the first JPEG encodes stay out of the
    // figure.
    const int start = seen.load();
    const uint64_t renderedStart = rendered();
    const double cpu0 = bench::ProcessCpuSeconds();
    // The wait does part of the measured work: WaitUntil pumps Qt events on this thread, and the
    // renderer paints there.
    if (!WaitUntil([&] { return rendered() >= renderedStart + static_cast<uint64_t>(frames); },
                   std::chrono::seconds(60)))
        return -1;
    // Read before Stop(), so that tearing the stream down is not charged to the frames.
    const double cpu = bench::ProcessCpuSeconds() - cpu0;
    const int sent = seen.load() - start;
    // The real count, not `frames`: more frames may have been rendered by the time the wait
    // notices.
    const double n = static_cast<double>(rendered() - renderedStart);
    p.control->Stop();
    // With 0.5 s of CPU, 1000 frames sent at 0.1 ms each and 400 rendered, this gives (0.5 - 0.1)
    // / 400 = 1 ms per rendered frame.
    return (cpu - vcam * sent) / n;
}

// The same camera through a bare pipeline that converts every frame to 24-bit RGB.
double BareCpuPerFrame(const char* format, int w, int h, int frames) {
    ScopedDevices devices(Description(format, w, h, 1000));
    // BGR is the byte order DirectShow's RGB24 has in memory, so both sides produce the same
    // layout. With sync=false the sink does not hold frames back to their timestamps. The camera's
    // own cost stays in the result; callers subtract it.
    std::string launch = std::string("vemoravcamsrc name=src ! ") +
                         (std::strcmp(format, "MJPEG") == 0 ? "jpegdec ! " : "") +
                         "videoconvert ! video/x-raw,format=BGR ! fakesink name=sink sync=false";
    // gst_parse_launch can set an error and still return a pipeline, so the error is freed on its
    // own and only a null pipeline counts as failure.
    GError* error = nullptr;
    GstElement* pipeline = gst_parse_launch(launch.c_str(), &error);
    if (error) g_error_free(error);
    if (!pipeline) return -1;
    GstElement* sink = gst_bin_get_by_name(GST_BIN(pipeline), "sink");
    std::atomic<int> seen{0};
    // Counted at the sink's input, so a frame counts only after it has been decoded and converted.
    GstPad* pad = gst_element_get_static_pad(sink, "sink");
    gst_pad_add_probe(pad, GST_PAD_PROBE_TYPE_BUFFER, CountBuffer, &seen, nullptr);
    gst_object_unref(pad);
    gst_object_unref(sink);
    // Stays -1 if the start, the warm-up or the measured run fails; each of these paths still
    // reaches the cleanup below.
    double result = -1;
    if (gst_element_set_state(pipeline, GST_STATE_PLAYING) != GST_STATE_CHANGE_FAILURE &&
        WaitUntil([&] { return seen.load() >= 40; }, std::chrono::seconds(10))) {
        int start = seen.load();
        double cpu0 = bench::ProcessCpuSeconds();
        if (WaitUntil([&] { return seen.load() >= start + frames; }, std::chrono::seconds(60)))
            result = (bench::ProcessCpuSeconds() - cpu0) / (seen.load() - start);
    }
    // Going to NULL ends the streaming threads, so the probe can no longer touch `seen`. GStreamer
    // also requires this state before an element's last reference is dropped.
    gst_element_set_state(pipeline, GST_STATE_NULL);
    gst_object_unref(pipeline);
    return result;
}

using bench::PerCall;
// GrabCost makes up to three such timings, so about 0.9 s of timed calls for one format and size.
constexpr double kCallBudget = 0.3;  // seconds each timed call runs for

// One frame of the camera as it delivers it, for timing the conversion alone.
struct CameraFrame {
    std::vector<uint8_t> bytes;
    // Its plane pointer points into `bytes`, so a copied CameraFrame would still refer to the
    // source's vector until the pointer is set again.
    media::FrameView view;
};

// Takes the first frame the camera delivers and copies it out, so the result does not depend on
// the pipeline. Gives nullopt if the pipeline can't be made, no frame arrives within 5 seconds or
// the buffer can't be mapped.
std::optional<CameraFrame> PullFrame(const char* format, int w, int h) {
    ScopedDevices devices(Description(format, w, h, 30));
    GError* error = nullptr;
    GstElement* pipeline = gst_parse_launch("vemoravcamsrc ! appsink name=sink sync=false", &error);
    if (error) g_error_free(error);
    if (!pipeline) return std::nullopt;
    GstElement* sink = gst_bin_get_by_name(GST_BIN(pipeline), "sink");
    gst_element_set_state(pipeline, GST_STATE_PLAYING);
    GstSample* sample = gst_app_sink_try_pull_sample(GST_APP_SINK(sink), 5 * GST_SECOND);
    std::optional<CameraFrame> out;
    if (sample) {
        GstBuffer* buffer = gst_sample_get_buffer(sample);
        GstMapInfo map;
        if (gst_buffer_map(buffer, &map, GST_MAP_READ)) {
            CameraFrame f;
            // The mapped pointer is valid only until the unmap, so the bytes are copied first.
            f.bytes.assign(map.data, map.data + map.size);
            gst_buffer_unmap(buffer, &map);
            f.view.width = w;
            f.view.height = h;
            f.view.planes[0] = f.bytes.data();
            f.view.size = f.bytes.size();
            if (std::strcmp(format, "MJPEG") == 0) {
                f.view.format = media::PixelFormat::MJPEG;
                // JPEG's usual YCbCr spans the full 0 to 255, not video's narrower range.
                f.view.fullRange = true;
            } else {
                f.view.format = media::PixelFormat::YUY2;
                // YUY2 packs two pixels into four bytes: a 640-pixel row takes 1280.
                f.view.strides[0] = w * 2;
            }
            out = std::move(f);
        }
        gst_sample_unref(sample);
    }
    gst_element_set_state(pipeline, GST_STATE_NULL);
    gst_object_unref(sink);
    gst_object_unref(pipeline);
    // Points the view at the vector where it now lives, after the move into `out`.
    if (out) out->view.planes[0] = out->bytes.data();
    return out;
}

// Seconds per call, with -1 for a figure not measured. The grab can be valid while the conversion
// is not, so callers check both.
struct GrabFigures {
    double grab = -1, memcpy = -1, convert = -1;
};

// Times the grab on a running preview, then the conversion on a single pulled frame. The inner
// block ends the preview first, so its threads don't compete with the conversion timing.
GrabFigures GrabCost(const char* format, int w, int h) {
    GrabFigures f;
    {
        ScopedDevices devices(Description(format, w, h, 30));
        Preview p;
        if (!p.Build()) return f;
        p.control->Run();
        LONG size = 0;
        // A null buffer asks only for the size; a size above zero means a frame has been sampled
        // and the timed calls have something to copy.
        if (!WaitUntil([&] { return SUCCEEDED(p.grabber->GetCurrentBuffer(&size, nullptr)) && size > 0; },
                       std::chrono::seconds(10)))
            return f;
        std::vector<uint8_t> out(static_cast<size_t>(size));
        // As the viewer grabs: the size, then the bytes.
        f.grab = PerCall(
            [&] {
                LONG s = 0;
                p.grabber->GetCurrentBuffer(&s, nullptr);
                // `s` goes in as the room available, as the first call reported it.
                p.grabber->GetCurrentBuffer(&s, reinterpret_cast<LONG*>(out.data()));
            },
            kCallBudget);
        std::vector<uint8_t> copy(out.size());
        // Copies as many bytes as a grab returns, as the floor for any grab that hands out a copy.
        f.memcpy = PerCall([&] { std::memcpy(copy.data(), out.data(), out.size()); }, kCallBudget);
        p.control->Stop();
    }
    auto frame = PullFrame(format, w, h);
    if (frame) {
        size_t stride = media::Rgb24Stride(w);
        std::vector<uint8_t> rgb(stride * static_cast<size_t>(h));
        // The same frame is converted again and again, so no camera or pipeline work is timed. For
        // MJPEG the input is still compressed, so decoding is included.
        f.convert = PerCall([&] { media::ConvertToRgb24(frame->view, rgb.data(), stride); }, kCallBudget);
    }
    return f;
}

// Seconds per listing: false walks the DirectShow enumerator, true runs a GstDeviceMonitor through
// a whole start and stop each time.
double EnumerationTime(bool started) {
    return PerCall(
        [&] {
            if (!started) {
                ComPtr<ICreateDevEnum> devEnum;
                CoCreateInstance(CLSID_SystemDeviceEnum, devEnum);
                ComPtr<IEnumMoniker> e;
                // Compared with S_OK because an empty category gives S_FALSE, a success code that
                // comes with no enumerator.
                if (devEnum->CreateClassEnumerator(CLSID_VideoInputDeviceCategory, e.put(), 0) != S_OK) return;
                ComPtr<IMoniker> m;
                while (e->Next(1, m.put(), nullptr) == S_OK) {
                    ComPtr<IPropertyBag> bag;
                    m->BindToStorage(nullptr, nullptr, IID_IPropertyBag, bag.put_void());
                    OleVariant v;
                    bag->Read("FriendlyName", v.put(), nullptr);
                }
                // Ends this one timed call, not the measurement.
                return;
            }
            // The alternative probe: start the monitor, list, stop.
            GstDeviceMonitor* monitor = gst_device_monitor_new();
            gst_device_monitor_add_filter(monitor, "Video/Source", nullptr);
            gst_device_monitor_set_show_all_devices(monitor, TRUE);
            gst_device_monitor_start(monitor);
            GList* list = gst_device_monitor_get_devices(monitor);
            // The list and the device references in it belong to the caller, so both are freed on
            // each call.
            g_list_free_full(list, gst_object_unref);
            gst_device_monitor_stop(monitor);
            gst_object_unref(monitor);
        },
        0.5);
}

double FirstFramePainted(const char* format, int w, int h) {
    // The plain picture: the scene's raw texture is rendered when a stream starts, a cost of the camera alone.
    ScopedDevices devices(Description(format, w, h, 30, false));
    Preview p;
    if (!p.Build()) return -1;
    ComPtr<IBaseFilter> renderer;
    if (FAILED(p.graph->FindFilterByName("Video Renderer", renderer.put()))) return -1;
    // Started after Build(), so making the graph is not counted. WaitUntil sleeps 200 us between
    // checks, so the result is no finer than that.
    auto t0 = Clock::now();
    p.control->Run();
    if (!WaitUntil([&] { return !VideoRendererShownImageForTesting(renderer.get()).isNull(); },
                   std::chrono::seconds(10)))
        return -1;
    return bench::Seconds(Clock::now() - t0);
}

const bench::Register kStreaming("streaming", [] {
    // GStreamer has to be initialized before the camera element is registered, and that before any
    // pipeline names vemoravcamsrc.
    if (!gst_is_initialized()) gst_init(nullptr, nullptr);
    vemora_vcam_register_static();
    CoInitialize(nullptr);
    struct Size {
        int w, h;
    } sizes[] = {{640, 480}, {1280, 720}, {1920, 1080}};
    const char* formats[] = {"YUY2", "MJPEG"};

    std::printf(
        "Preview graph CPU per rendered frame (virtual camera's own cost subtracted) vs a converting pipeline; the\n"
        "camera shows its camera-like scene at 1000 fps, the preview renders what it keeps up with\n");
    std::printf("%-6s %-10s %12s %12s %12s %8s %8s\n", "format", "size", "vcam us", "graph us", "convert us", "ratio",
                "target");
    for (const char* fmt : formats) {
        for (const Size& s : sizes) {
            int frames = s.w >= 1920 ? 200 : 400;
            // Measured first because PreviewCpuPerFrame subtracts it itself, while BareCpuPerFrame
            // leaves it in and it comes off below.
            double vcam = bench::VcamCpuPerFrame(fmt, s.w, s.h, frames, true);
            double graph = PreviewCpuPerFrame(fmt, s.w, s.h, frames, vcam);
            double bare = BareCpuPerFrame(fmt, s.w, s.h, frames);
            char size[24];
            std::snprintf(size, sizeof size, "%dx%d", s.w, s.h);
            if (vcam < 0 || graph < 0 || bare < 0) {
                std::printf("%-6s %-10s %12s\n", fmt, size, "failed");
                continue;
            }
            // The floor of 1 ns keeps the division defined when noise makes the camera look as
            // costly as the whole pipeline. A graph at 0.1 ms, bare at 1.5 ms and camera at 0.5 ms
            // give 0.1 / 1.0 = 0.1.
            double g = std::max(0.0, graph), b = std::max(1e-9, bare - vcam);
            // The targets are only printed beside the ratio; nothing here compares the two.
            std::printf("%-6s %-10s %12.1f %12.1f %12.1f %8.3f %8s\n", fmt, size, vcam * 1e6, g * 1e6, b * 1e6, g / b,
                        std::strcmp(fmt, "YUY2") == 0 ? "<= 0.1" : "<= 0.5");
        }
    }

    std::printf("\nGetCurrentBuffer (size query + fill) vs memcpy of the 24-bit frame and the conversion alone\n");
    std::printf("%-6s %-10s %10s %10s %10s %10s %14s\n", "format", "size", "grab us", "memcpy us", "conv us",
                "grab/conv", "grab/(conv+cp)");
    for (const char* fmt : formats) {
        for (const Size& s : sizes) {
            GrabFigures f = GrabCost(fmt, s.w, s.h);
            char size[24];
            std::snprintf(size, sizeof size, "%dx%d", s.w, s.h);
            if (f.grab < 0 || f.convert < 0) {
                std::printf("%-6s %-10s %10s\n", fmt, size, "failed");
                continue;
            }
            // A grab of 1.2 ms with a 1.0 ms conversion and a 0.2 ms copy prints 1.20 and 1.00:
            // the last column is near 1 when a grab costs one conversion plus one copy.
            std::printf("%-6s %-10s %10.1f %10.1f %10.1f %10.2f %14.2f\n", fmt, size, f.grab * 1e6, f.memcpy * 1e6,
                        f.convert * 1e6, f.grab / f.convert, f.grab / (f.convert + f.memcpy));
        }
    }

    {
        // Must stay in force through the printf, as both measurements run as its arguments.
        ScopedDevices devices("default");
        std::printf(
            "\nDevice enumeration (2 virtual cameras, walk with names): %.2f ms; monitor started+stopped instead: %.2f "
            "ms\n",
            EnumerationTime(false) * 1e3, EnumerationTime(true) * 1e3);
    }
    std::printf("\nRun to first frame painted\n");
    for (const char* fmt : formats) {
        for (const Size& s : sizes) {
            double t = FirstFramePainted(fmt, s.w, s.h);
            std::printf("%-6s %dx%d: %s%.1f ms\n", fmt, s.w, s.h, t < 0 ? "failed " : "", t * 1e3);
        }
    }
    // Comes last, when the COM pointers held inside the helpers have been released.
    CoUninitialize();
});

}  // namespace

namespace bench {

// The table's ratio for a single format and size. It does not itself initialize GStreamer,
// register the camera or call CoInitialize, as the benchmark's body does.
double PreviewOverConvert(const char* format, int w, int h, int frames) {
    const double vcam = VcamCpuPerFrame(format, w, h, frames, true);
    const double graph = PreviewCpuPerFrame(format, w, h, frames, vcam);
    const double bare = BareCpuPerFrame(format, w, h, frames);
    if (vcam < 0 || bare < 0) return -1;
    return std::max(0.0, graph) / std::max(1e-9, bare - vcam);
}

}  // namespace bench
