// Benchmark of the virtual camera: CPU per frame of the camera alone, per format and size.
#include <gst/gst.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <optional>
#include <vector>

#include "bench/bench.h"
#include "bench/vcam/vcam_cost.h"
#include "vemora_vcam.h"

namespace bench {

namespace {

// Measures the camera by running its source into a fakesink and dividing the growth of the process
// CPU clock by the number of buffers. VcamCpuPerFrame describes the camera through an environment
// variable, starts the pipeline and waits; OnHandoff, on the streaming thread, takes both clock
// readings into a shared Run and wakes it. The "vcam" section calls this for each row of its table
// and ends with a plain memcpy for scale.
constexpr int kWarmup = 40;  // frames before the measurement: MJPEG encodes its cycle (up to 32) lazily

// Lives on the caller's stack, so the pipeline has to be stopped before it goes out of scope.
// `frames` is set before the start; the mutex guards the rest.
struct Run {
    std::mutex m;
    std::condition_variable done;
    int seen = 0;
    int frames = 0;
    double cpuStart = 0, cpuEnd = 0;
    bool finished = false;
};

// Streaming thread: only counts and reads the process CPU clock.
void OnHandoff(GstElement*, GstBuffer*, GstPad*, gpointer data) {
    Run* run = static_cast<Run*>(data);
    std::lock_guard g(run->m);
    ++run->seen;
    // Reading after buffer 40 and again after buffer 40 + frames spans exactly `frames` buffers:
    // 40 to 640 for 600.
    if (run->seen == kWarmup) run->cpuStart = ProcessCpuSeconds();
    if (run->seen == kWarmup + run->frames && !run->finished) {
        run->cpuEnd = ProcessCpuSeconds();
        run->finished = true;
        run->done.notify_all();
    }
}

}  // namespace

double VcamCpuPerFrame(const std::string& format, int width, int height, int frames, bool scene, int fps) {
    if (!gst_is_initialized()) gst_init(nullptr, nullptr);
    if (!vemora_vcam_register_static()) return -1;

    // Copied, since setenv may invalidate getenv's pointer. An empty optional means the variable
    // was unset, which differs from set but empty.
    std::optional<std::string> old;
    if (const char* v = std::getenv("VEMORA_VCAM_DEVICES")) old = v;
    const std::string desc = std::string("name=Bench shared") + (scene ? " picture=scene" : "") + " formats=" + format +
                             " modes=" + std::to_string(width) + "x" + std::to_string(height) + "@" +
                             std::to_string(fps);
    setenv("VEMORA_VCAM_DEVICES", desc.c_str(), 1);

    GstElement* pipeline = gst_pipeline_new(nullptr);
    GstElement* src = gst_element_factory_make("vemoravcamsrc", nullptr);
    GstElement* sink = gst_element_factory_make("fakesink", nullptr);
    double result = -1;
    if (src && sink) {
        // Without signal-handoffs fakesink emits no "handoff", and the wait below would run to its
        // limit.
        g_object_set(sink, "sync", FALSE, "signal-handoffs", TRUE, nullptr);
        gst_bin_add_many(GST_BIN(pipeline), src, sink, nullptr);
        Run run;
        run.frames = frames;
        g_signal_connect(sink, "handoff", G_CALLBACK(OnHandoff), &run);
        if (gst_element_link(src, sink) &&
            gst_element_set_state(pipeline, GST_STATE_PLAYING) != GST_STATE_CHANGE_FAILURE) {
            std::unique_lock g(run.m);
            // Rates above 50 fps are given the time of 50: 600 frames at 1000 fps get 10 + 640/50
            // = 22 s, at 30 fps 10 + 640/30 = 31 s.
            const auto limit = std::chrono::seconds(10 + (frames + kWarmup) / std::min(fps, 50));
            if (run.done.wait_for(g, limit, [&] { return run.finished; }))
                result = (run.cpuEnd - run.cpuStart) / frames;
        }
        // Stops the streaming thread while `run` still exists. The lock was released with the
        // block above; holding it here could deadlock with OnHandoff.
        gst_element_set_state(pipeline, GST_STATE_NULL);
    } else {
        // No bin took these elements, so their floating reference is sunk and then dropped.
        if (src) gst_object_unref(gst_object_ref_sink(src));
        if (sink) gst_object_unref(gst_object_ref_sink(sink));
    }
    gst_object_unref(pipeline);

    if (old)
        setenv("VEMORA_VCAM_DEVICES", old->c_str(), 1);
    else
        unsetenv("VEMORA_VCAM_DEVICES");
    return result;
}

namespace {

double MemcpyPerFrame(size_t bytes) {
    std::vector<uint8_t> a(bytes, 1), b(bytes);
    const int n = 200;
    const auto t0 = std::chrono::steady_clock::now();
    for (int i = 0; i < n; ++i) {
        // A changed source byte keeps the copies from being identical; the volatile read after the
        // loop keeps their result in use. `bytes` must not be zero.
        a[static_cast<size_t>(i) % bytes] = static_cast<uint8_t>(i);
        std::memcpy(b.data(), a.data(), bytes);
    }
    const double s = Seconds(std::chrono::steady_clock::now() - t0);
    volatile uint8_t sink = b[bytes / 2];
    (void)sink;
    return s / n;
}

const Register kVcam("vcam", [] {
    struct Row {
        const char* format;
        int w, h;
        bool scene;
    } rows[] = {{"YUY2", 1280, 720, false}, {"MJPEG", 1280, 720, false}, {"NV12", 1280, 720, false},
                {"BGR", 1280, 720, false},  {"YUY2", 1920, 1080, false}, {"MJPEG", 1920, 1080, false},
                {"YUY2", 640, 480, false},  {"MJPEG", 640, 480, false},  {"YUY2", 1280, 720, true},
                {"MJPEG", 1280, 720, true}, {"MJPEG", 1920, 1080, true}, {"MJPEG", 640, 480, true}};
    std::printf("%-6s %-10s %-8s %8s %16s\n", "format", "size", "picture", "frames", "CPU us/frame");
    const int frames = 600;
    for (const Row& r : rows) {
        const double cpu = VcamCpuPerFrame(r.format, r.w, r.h, frames, r.scene);
        char size[32];
        std::snprintf(size, sizeof size, "%dx%d", r.w, r.h);
        const char* picture = r.scene ? "scene" : "halves";
        if (cpu < 0)
            std::printf("%-6s %-10s %-8s %8d %16s\n", r.format, size, picture, frames, "failed");
        else
            std::printf("%-6s %-10s %-8s %8d %16.1f\n", r.format, size, picture, frames, cpu * 1e6);
    }
    // 1280 * 720 * 2 is 1,843,200 bytes. This is wall time, unlike the CPU time in the rows.
    std::printf("reference: memcpy of a 1280x720 YUY2 frame (warm): %.1f us\n", MemcpyPerFrame(1280 * 720 * 2) * 1e6);
});

}  // namespace
}  // namespace bench
