// Benchmark of what PipeWire cameras cost for copying each frame into memory of its own (pipewiresrc's
// always-copy) instead of lending PipeWire's: the copy alone, and CPU per frame from a real daemon.
#include <gst/gst.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "bench/bench.h"
#include "bench/bench_util.h"
#include "tests/app/pipewire_session.h"

namespace {

struct Size {
    int w, h;
};
constexpr Size kSizes[] = {{640, 480}, {1280, 720}, {1920, 1080}};
constexpr int kPoolBuffers = 8;  // pipewiresrc's default minimum: each frame's memory was last read 8 frames ago

// What pipewiresrc does for each frame it hands on: a new buffer with the PipeWire buffer's memory,
// shared (a view of PipeWire's mapping) or copied; the buffer then released downstream.
double PerFrame(size_t bytes, bool copy) {
    // Filling with 0x80 writes every page up front, so the timed calls don't pay for first touches
    // of the source. The memories wrapped below point into these vectors and have no free
    // function, so the vectors must outlive them.
    std::vector<std::vector<uint8_t>> frames(kPoolBuffers, std::vector<uint8_t>(bytes, 0x80));
    std::vector<GstMemory*> wrapped;
    for (auto& f : frames)
        wrapped.push_back(
            gst_memory_new_wrapped(GST_MEMORY_FLAG_READONLY, f.data(), bytes, 0, bytes, nullptr, nullptr));
    int next = 0;
    const double t = bench::PerCall(
        [&] {
            // Steps through the pool in order, 0 to 7 and then 0 again, so a copy reads the frame
            // that was used longest ago rather than one still warm in the cache.
            GstMemory* source = wrapped[static_cast<size_t>(next++ % kPoolBuffers)];
            GstBuffer* buffer = gst_buffer_new();
            // A size of -1 means everything from offset 0 to the end. The buffer takes ownership
            // of the new memory, so dropping the buffer below also frees the copy or the view,
            // while the pool's own reference in `wrapped` stays.
            gst_buffer_insert_memory(buffer, 0,
                                     copy ? gst_memory_copy(source, 0, -1) : gst_memory_share(source, 0, -1));
            gst_buffer_unref(buffer);
        },
        0.3);
    for (GstMemory* m : wrapped) gst_memory_unref(m);
    return t;
}

// Runs on the pipeline's streaming thread while the caller polls the same counter. Relaxed order
// is enough because no other data is published through the count.
GstPadProbeReturn CountBuffer(GstPad*, GstPadProbeInfo*, gpointer data) {
    static_cast<std::atomic<int>*>(data)->fetch_add(1, std::memory_order_relaxed);
    return GST_PAD_PROBE_OK;
}

// CPU seconds of this process per frame received from a PipeWire camera (its publisher runs in a
// process of its own), through pipewiresrc ! fakesink; -1 when it does not stream.
double DaemonCpuPerFrame(const std::string& camera, const Size& s, bool copy, int frames) {
    GstDeviceProvider* provider = gst_device_provider_factory_get_by_name("pipewiredeviceprovider");
    if (!provider) return -1;
    GstElement* source = nullptr;
    GList* devices = gst_device_provider_get_devices(provider);
    // Stops at the first device whose display name equals `camera` exactly. The name is a copy to
    // be freed on each pass, and the created element outlives the device list released below.
    for (GList* l = devices; l && !source; l = l->next) {
        gchar* name = gst_device_get_display_name(GST_DEVICE(l->data));
        if (name && camera == name) source = gst_device_create_element(GST_DEVICE(l->data), nullptr);
        g_free(name);
    }
    g_list_free_full(devices, gst_object_unref);
    gst_object_unref(provider);
    if (!source) return -1;
    g_object_set(source, "always-copy", copy ? TRUE : FALSE, nullptr);
    GstElement* pipeline = gst_pipeline_new(nullptr);
    GstElement* filter = gst_element_factory_make("capsfilter", nullptr);
    GstElement* sink = gst_element_factory_make("fakesink", nullptr);
    // Pins the stream to YUY2 at this exact size, so the lent and the copied runs move the same
    // number of bytes per frame.
    GstCaps* caps = gst_caps_new_simple("video/x-raw", "format", G_TYPE_STRING, "YUY2", "width", G_TYPE_INT, s.w,
                                        "height", G_TYPE_INT, s.h, nullptr);
    g_object_set(filter, "caps", caps, nullptr);
    gst_caps_unref(caps);
    g_object_set(sink, "sync", FALSE, nullptr);
    // The bin takes over the three elements, so the single unref of the pipeline at the end frees
    // them all.
    gst_bin_add_many(GST_BIN(pipeline), source, filter, sink, nullptr);
    gst_element_link_many(source, filter, sink, nullptr);
    // The probe holds this local's address, so the pipeline has to reach NULL, which stops its
    // streaming thread, before the function returns.
    std::atomic<int> seen{0};
    GstPad* pad = gst_element_get_static_pad(sink, "sink");
    gst_pad_add_probe(pad, GST_PAD_PROBE_TYPE_BUFFER, CountBuffer, &seen, nullptr);
    gst_object_unref(pad);
    // Polls every 5 ms until `n` frames in total have been seen or the time runs out. The count is
    // read once more at the end, so a frame landing right at the deadline still counts.
    auto wait = [&](int n, std::chrono::seconds bound) {
        const auto deadline = std::chrono::steady_clock::now() + bound;
        while (seen.load() < n && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        return seen.load() >= n;
    };
    double result = -1;
    // The first ten frames are left out of the figure, which keeps start-up and caps negotiation
    // out of the CPU per frame.
    if (gst_element_set_state(pipeline, GST_STATE_PLAYING) != GST_STATE_CHANGE_FAILURE &&
        wait(10, std::chrono::seconds(10))) {
        const int start = seen.load();
        const double cpu0 = bench::ProcessCpuSeconds();
        // Divides by the frames really seen, since polling can overshoot: from a start of 10 with
        // 240 asked for, stopping at 252 divides by 242. A timeout leaves the result at -1.
        if (wait(start + frames, std::chrono::seconds(30)))
            result = (bench::ProcessCpuSeconds() - cpu0) / (seen.load() - start);
    }
    gst_element_set_state(pipeline, GST_STATE_NULL);
    gst_object_unref(pipeline);
    return result;
}

// Prints two tables. The first needs no daemon, so the early returns further down skip just the
// second.
const bench::Register kPipeWire("pipewire", [] {
    if (!gst_is_initialized()) gst_init(nullptr, nullptr);
    std::printf("PipeWire frames: a copy of each into memory of its own (always-copy) vs a view of PipeWire's\n");
    std::printf("%-6s %-10s %10s %10s %10s %14s\n", "format", "size", "share us", "copy us", "extra us",
                "core at 30fps %");
    for (const Size& s : kSizes) {
        // YUY2 takes two bytes a pixel, so 640x480 gives 614400 bytes.
        const size_t bytes = static_cast<size_t>(s.w) * s.h * 2;
        const double share = PerFrame(bytes, false), copy = PerFrame(bytes, true);
        char size[24];
        std::snprintf(size, sizeof size, "%dx%d", s.w, s.h);
        // Times are in seconds per frame, so the last column is extra seconds x 30 frames x 100: a
        // copy costing 200 us more than a view comes to 0.6 percent of a core.
        std::printf("%-6s %-10s %10.1f %10.1f %10.1f %14.2f\n", "YUY2", size, share * 1e6, copy * 1e6,
                    (copy - share) * 1e6, (copy - share) * 30 * 100);
    }

    std::printf("\nCPU per frame received from a real PipeWire daemon (pipewiresrc ! fakesink, this process only)\n");
    const std::string unavailable = pwtest::Session::Unavailable();
    if (!unavailable.empty()) {
        std::printf("skipped: %s\n", unavailable.c_str());
        return;
    }
    pwtest::Session session;
    if (!session.Started()) {
        std::printf("skipped: the PipeWire daemon did not start\n");
        return;
    }
    std::printf("%-6s %-10s %12s %12s %10s\n", "format", "size", "lent us", "copied us", "extra us");
    for (const Size& s : kSizes) {
        // The size is part of the name, such as "Bench 640x480", because DaemonCpuPerFrame finds
        // its camera by display name alone.
        const std::string camera = "Bench " + std::to_string(s.w) + "x" + std::to_string(s.h);
        pid_t publisher = session.Publish(camera, {"YUY2", s.w, s.h, 0x808080, 120});
        char size[24];
        std::snprintf(size, sizeof size, "%dx%d", s.w, s.h);
        if (publisher < 0 || !session.WaitForSource(camera, true)) {
            std::printf("%-6s %-10s %12s\n", "YUY2", size, "failed");
            continue;
        }
        // Both ways of receiving run one after the other against the same publisher, each with a
        // fresh pipeline, so the setting of always-copy is what differs between them.
        const double lent = DaemonCpuPerFrame(camera, s, false, 240);
        const double copied = DaemonCpuPerFrame(camera, s, true, 240);
        session.Kill(publisher);
        // A -1 from either run would turn the difference into a meaningless number, so the whole
        // row is reported as failed and the next size goes on.
        if (lent < 0 || copied < 0) {
            std::printf("%-6s %-10s %12s\n", "YUY2", size, "failed");
            continue;
        }
        std::printf("%-6s %-10s %12.1f %12.1f %10.1f\n", "YUY2", size, lent * 1e6, copied * 1e6, (copied - lent) * 1e6);
    }
});

}  // namespace
