// Benchmark of the preview as users see it: CPU at 30 fps, minimised against shown, latency to the paint, MJPEG
// against the decoder's own floor; and `summary`, the figures tracked from run to run as `name value` lines.
#include "platform/com/com.h"  // before GLib, whose TRUE/FALSE macros would clash

#include <gst/app/gstappsink.h>
#include <gst/gst.h>
#include <dirent.h>
#include <time.h>
#include <unistd.h>
#include <turbojpeg.h>

#include <QCoreApplication>
#include <QEventLoop>
#include <QGuiApplication>
#include <QProcess>
#include <QTemporaryDir>
#include <QTimer>
#include <algorithm>
#include <atomic>
#include <cmath>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bench/bench.h"
#include "bench/bench_util.h"
#include "bench/streaming/default_mode_bench.h"
#include "bench/streaming/preview_graph.h"
#include "bench/vcam/vcam_cost.h"
#include "platform/dshow/gst_filter.h"
#include "platform/dshow/video_renderer_testing.h"
#include "platform/media/frame_convert.h"
#include "vemora_vcam.h"

#ifdef VEMORA_BENCH_WITH_X
#include "tests/e2e/x_session.h"
#endif

namespace {

using namespace std::chrono_literals;
using bench::Clock;
using bench::Description;
using bench::Preview;
using bench::ScopedDevices;

constexpr int kFps = 30;
constexpr double kWindowSeconds = 3.0;  // each CPU or latency window at 30 fps: 90 frames
// The preview's own cost against the decoder's floor: rounds of a shown and a hidden window (45 frames
// each), the median round reported; the spread of the rounds is what the ratio's noise on a shared machine is.
constexpr double kRoundSeconds = 1.5;
constexpr int kRounds = 5;

// The UI thread idles in its event loop as the viewer's does (no polling that would add CPU of its own).
void RunEventLoop(double seconds) {
    QEventLoop loop;
    QTimer::singleShot(static_cast<int>(seconds * 1000), &loop, &QEventLoop::quit);
    loop.exec();
}

double Percentile(std::vector<double> v, double p) {
    if (v.empty()) return -1;
    std::sort(v.begin(), v.end());
    const size_t i = std::min(v.size() - 1, static_cast<size_t>(p * static_cast<double>(v.size() - 1) + 0.5));
    return v[i];
}

// Runs the camera briefly at full speed: that encodes the scene's JPEG cycle for this size, which the camera
// shares with the preview graph that follows.
void WarmCamera(const char* format, int w, int h) {
    bench::VcamCpuPerFrame(format, w, h, 40, true);
}

// The camera's own CPU per frame at 30 fps with the scene picture (at 30 fps its frame copies find colder
// caches than at full speed, so it is measured at the rate of the preview it is set against).
double CameraPerFrame(const char* format, int w, int h, double seconds = kWindowSeconds) {
    WarmCamera(format, w, h);
    return bench::VcamCpuPerFrame(format, w, h, static_cast<int>(kFps * seconds), true, kFps);
}

// The preview graph on a camera at 30 fps, painted into a 161x113 top-level widget on this thread.
struct LiveRun {
    ScopedDevices devices;
    Preview p;
    ComPtr<IBaseFilter> renderer;
    std::vector<double> latencyMs;  // paint done minus arrival at the sink, while `recording`
    bool recording = false;
    uint64_t lastPainted = 0;
    int64_t lastPaintNs = 0, lastArrivedNs = 0;
    bool ok = false;

    LiveRun(const char* format, int w, int h) : devices(Description(format, w, h, kFps)) {
        if (!p.Build() || FAILED(p.graph->FindFilterByName("Video Renderer", renderer.put()))) return;
        VideoRendererOnPaintForTesting(renderer.get(), [this](const PreviewPaint& paint) {
            if (recording && paint.sequence != lastPainted)
                latencyMs.push_back(static_cast<double>(paint.paintedNs - paint.arrivedNs) / 1e6);
            lastPainted = paint.sequence;
            lastPaintNs = paint.paintedNs;
            lastArrivedNs = paint.arrivedNs;
        });
        p.control->Run();
        ok = bench::WaitUntil([&] { return lastPainted > 0; }, 10s);
        RunEventLoop(0.5);
    }
    ~LiveRun() {
        if (renderer) VideoRendererOnPaintForTesting(renderer.get(), {});
        if (p.control) p.control->Stop();
    }

    struct Window {
        double cpu = 0, wall = 0;
        uint64_t rendered = 0;
        double Percent() const { return wall > 0 ? 100 * cpu / wall : -1; }
    };
    Window Measure(double seconds) {
        const uint64_t r0 = VideoRendererRenderedFramesForTesting(renderer.get());
        const double cpu0 = bench::ProcessCpuSeconds();
        const auto t0 = Clock::now();
        RunEventLoop(seconds);
        Window w;
        w.cpu = bench::ProcessCpuSeconds() - cpu0;
        w.wall = bench::Seconds(Clock::now() - t0);
        w.rendered = VideoRendererRenderedFramesForTesting(renderer.get()) - r0;
        return w;
    }
};

// ---- MJPEG against the decoder alone ------------------------------------------------------------

// `count` consecutive JPEG frames of the camera's scene, as it sends them.
std::vector<std::vector<uint8_t>> PullJpegFrames(int w, int h, int count) {
    ScopedDevices devices(Description("MJPEG", w, h, 1000));
    std::vector<std::vector<uint8_t>> out;
    GError* error = nullptr;
    GstElement* pipeline = gst_parse_launch("vemoravcamsrc ! appsink name=sink sync=false max-buffers=64", &error);
    if (error) g_error_free(error);
    if (!pipeline) return out;
    GstElement* sink = gst_bin_get_by_name(GST_BIN(pipeline), "sink");
    gst_element_set_state(pipeline, GST_STATE_PLAYING);
    while (static_cast<int>(out.size()) < count) {
        GstSample* sample = gst_app_sink_try_pull_sample(GST_APP_SINK(sink), 5 * GST_SECOND);
        if (!sample) break;
        GstBuffer* buffer = gst_sample_get_buffer(sample);
        GstMapInfo map;
        if (gst_buffer_map(buffer, &map, GST_MAP_READ)) {
            out.emplace_back(map.data, map.data + map.size);
            gst_buffer_unmap(buffer, &map);
        }
        gst_sample_unref(sample);
    }
    gst_element_set_state(pipeline, GST_STATE_NULL);
    gst_object_unref(sink);
    gst_object_unref(pipeline);
    return out;
}

struct FloorFigures {
    double preview = -1;   // RenderPreview per frame, seconds
    double floor = -1;     // tjDecompress2 at the preview's scale, same flags, per frame
    double accurate = -1;  // the same decode with the library's default (accurate) transform and upsampling
    double Ratio() const { return floor > 0 ? preview / floor : -1; }
};

// The preview of every frame against the decoder's own decode of it at the scale the preview picks, into a
// buffer of that size in 32-bit pixels. Interleaved frame by frame, so both see the same machine.
FloorFigures MeasureFloor(const std::vector<std::vector<uint8_t>>& frames, int w, int h, int dw, int dh, int rounds) {
    FloorFigures f;
    if (frames.empty()) return f;
    const media::JpegScale scale = media::PreviewJpegScale(w, h, dw, dh);
    const tjscalingfactor sf{scale.num, scale.denom};
    const int sw = TJSCALED(w, sf), sh = TJSCALED(h, sf);
    tjhandle tj = tjInitDecompress();
    std::vector<uint8_t> decoded(static_cast<size_t>(sw) * 4 * sh), preview(static_cast<size_t>(dw) * 4 * dh);
    media::PreviewScratch scratch;
    double tPreview = 0, tFloor = 0, tAccurate = 0;
    int n = 0;
    bool ok = true;
    for (int round = 0; round < rounds + 1; ++round) {
        for (const std::vector<uint8_t>& jpeg : frames) {
            media::FrameView v;
            v.format = media::PixelFormat::MJPEG;
            v.width = w;
            v.height = h;
            v.planes[0] = jpeg.data();
            v.size = jpeg.size();
            v.fullRange = true;
            const auto t0 = Clock::now();
            ok &= media::RenderPreview(v, preview.data(), static_cast<size_t>(dw) * 4, dw, dh, scratch);
            const auto t1 = Clock::now();
            ok &= tjDecompress2(tj, jpeg.data(), jpeg.size(), decoded.data(), sw, sw * 4, sh, TJPF_BGRX,
                                TJFLAG_FASTDCT | TJFLAG_FASTUPSAMPLE) == 0;
            const auto t2 = Clock::now();
            ok &= tjDecompress2(tj, jpeg.data(), jpeg.size(), decoded.data(), sw, sw * 4, sh, TJPF_BGRX, 0) == 0;
            const auto t3 = Clock::now();
            if (round == 0) continue;  // warm-up
            tPreview += bench::Seconds(t1 - t0);
            tFloor += bench::Seconds(t2 - t1);
            tAccurate += bench::Seconds(t3 - t2);
            ++n;
        }
    }
    tjDestroy(tj);
    if (!ok || n == 0) return f;
    f.preview = tPreview / n;
    f.floor = tFloor / n;
    f.accurate = tAccurate / n;
    return f;
}

double ThreadCpuSeconds() {
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

// The decoder's floor as the running preview meets it: the same decode of the same frames at the preview's
// scale, one frame every 1/30 s on a thread of its own (caches and branch predictors as cold as between camera
// frames). Started, it runs for `count` frames; Join() gives that thread's CPU per frame.
class PacedFloor {
public:
    // `first`: when to decode the first frame (steady clock); later ones follow every 1/30 s.
    PacedFloor(const std::vector<std::vector<uint8_t>>& frames, int w, int h, int dw, int dh, int count,
               Clock::time_point first = Clock::now())
        : thread_([this, &frames, w, h, dw, dh, count, first] { Run(frames, w, h, dw, dh, count, first); }) {}
    ~PacedFloor() {
        if (thread_.joinable()) thread_.join();
    }
    // CPU of the decoding per frame (seconds); -1 if a frame did not decode.
    double Join() {
        thread_.join();
        return perFrame_;
    }
    long Tid() const { return tid_.load(); }  // the decoding thread's id, once it runs

private:
    void Run(const std::vector<std::vector<uint8_t>>& frames, int w, int h, int dw, int dh, int count,
             Clock::time_point first) {
        tid_.store(static_cast<long>(gettid()));
        if (frames.empty() || count <= 0) return;
        const media::JpegScale scale = media::PreviewJpegScale(w, h, dw, dh);
        const tjscalingfactor sf{scale.num, scale.denom};
        const int sw = TJSCALED(w, sf), sh = TJSCALED(h, sf);
        tjhandle tj = tjInitDecompress();
        std::vector<uint8_t> decoded(static_cast<size_t>(sw) * 4 * sh);
        double decoding = 0;
        bool ok = true;
        auto next = first;
        for (int i = 0; i < count; ++i) {
            std::this_thread::sleep_until(next);
            next += std::chrono::microseconds(1000000 / kFps);
            const std::vector<uint8_t>& jpeg = frames[static_cast<size_t>(i) % frames.size()];
            const double c0 = ThreadCpuSeconds();
            ok &= tjDecompress2(tj, jpeg.data(), jpeg.size(), decoded.data(), sw, sw * 4, sh, TJPF_BGRX,
                                TJFLAG_FASTDCT | TJFLAG_FASTUPSAMPLE) == 0;
            decoding += ThreadCpuSeconds() - c0;
        }
        tjDestroy(tj);
        if (ok) perFrame_ = decoding / count;
    }

    double perFrame_ = -1;
    std::atomic<long> tid_{0};
    std::thread thread_;  // last: starts once the members above exist
};

// ---- CPU of each thread ---------------------------------------------------------------------------

// The threads of this process with their names and CPU so far (the scheduler's nanosecond run time), to say
// where a window's CPU went. GStreamer names a pad's streaming thread "<element>:<pad>" (cut to 15 bytes).
struct ThreadCpu {
    long tid = 0;
    std::string name;
    double cpu = 0;  // seconds
};

std::vector<ThreadCpu> SampleThreads() {
    std::vector<ThreadCpu> out;
    DIR* dir = opendir("/proc/self/task");
    if (!dir) return out;
    while (dirent* e = readdir(dir)) {
        if (e->d_name[0] < '0' || e->d_name[0] > '9') continue;
        ThreadCpu t;
        t.tid = std::atol(e->d_name);
        const std::string base = std::string("/proc/self/task/") + e->d_name;
        if (FILE* f = std::fopen((base + "/comm").c_str(), "r")) {
            char name[64] = {};
            if (std::fgets(name, sizeof name, f)) t.name = name;
            std::fclose(f);
            while (!t.name.empty() && t.name.back() == '\n') t.name.pop_back();
        }
        if (FILE* f = std::fopen((base + "/schedstat").c_str(), "r")) {
            unsigned long long ns = 0;
            if (std::fscanf(f, "%llu", &ns) == 1) t.cpu = static_cast<double>(ns) / 1e9;
            std::fclose(f);
        }
        out.push_back(t);
    }
    closedir(dir);
    return out;
}

// Where the running preview's CPU goes, per frame (seconds), by thread.
struct ThreadShares {
    double ui = 0;      // the UI thread: the queued update, decode and scale, the paint, the flush, its event loop
    double source = 0;  // the camera's streaming thread: the camera, the tee, the sink's hand-over, the grabber
    double others = 0;  // everything else (the X connection's reader thread, GLib's and GStreamer's own)
};

// Per frame between two samples: each thread's CPU in the window, grouped.
ThreadShares Shares(const std::vector<ThreadCpu>& before, const std::vector<ThreadCpu>& after, long skip,
                    double frames) {
    ThreadShares s;
    if (frames <= 0) return s;
    const long self = static_cast<long>(getpid());
    for (const ThreadCpu& t : after) {
        double d = t.cpu;
        for (const ThreadCpu& b : before)
            if (b.tid == t.tid) d -= b.cpu;
        d /= frames;
        if (t.tid == skip) continue;
        if (t.tid == self)
            s.ui += d;
        else if (t.name.rfind("vemoravcamsrc", 0) == 0)
            s.source += d;
        else
            s.others += d;
    }
    return s;
}

// The CPU all threads but `skip` used between two samples (seconds).
double Sum(const std::vector<ThreadCpu>& before, const std::vector<ThreadCpu>& after, long skip) {
    double sum = 0;
    for (const ThreadCpu& t : after) {
        if (t.tid == skip) continue;
        sum += t.cpu;
        for (const ThreadCpu& b : before)
            if (b.tid == t.tid) sum -= b.cpu;
    }
    return sum;
}

struct GraphRound {
    double process = -1;          // the whole process's CPU per frame rendered while shown, the camera's own less
    double shownLessHidden = -1;  // the process's CPU per frame shown less its CPU while hidden
    double floor = -1;            // the paced decoder's CPU per frame
    ThreadShares threads;         // of the shown window, per frame
    double Ratio() const { return process > 0 && floor > 0 ? process / floor : -1; }
    double ShownLessHiddenRatio() const { return shownLessHidden > 0 && floor > 0 ? shownLessHidden / floor : -1; }
};

struct GraphFloor {
    std::vector<GraphRound> rounds;
    double camera = -1;  // the camera's own CPU per frame, subtracted from `process`
    // The median round by the tracked ratio: what the summary reports.
    GraphRound Median() const {
        std::vector<GraphRound> r = rounds;
        std::sort(r.begin(), r.end(), [](const GraphRound& a, const GraphRound& b) { return a.Ratio() < b.Ratio(); });
        return r.empty() ? GraphRound{} : r[r.size() / 2];
    }
    double MedianShownLessHidden() const {
        std::vector<double> v;
        for (const GraphRound& r : rounds) v.push_back(r.ShownLessHiddenRatio());
        return Percentile(v, 0.5);
    }
    double MinRatio() const { return rounds.empty() ? -1 : Sorted().front(); }
    double MaxRatio() const { return rounds.empty() ? -1 : Sorted().back(); }

private:
    std::vector<double> Sorted() const {
        std::vector<double> v;
        for (const GraphRound& r : rounds) v.push_back(r.Ratio());
        std::sort(v.begin(), v.end());
        return v;
    }
};

// The next moment, at least a frame period from now, half a frame period after a frame that arrived at
// `arrivedNs` (the steady clock in nanoseconds, as the renderer stamps its frames) or after one a whole
// number of periods later.
Clock::time_point BetweenFrames(int64_t arrivedNs) {
    const auto period = std::chrono::nanoseconds(1000000000 / kFps);
    auto at = Clock::time_point(std::chrono::nanoseconds(arrivedNs)) + period / 2;
    const auto soon = Clock::now() + period;
    if (at < soon) at += ((soon - at) / period + 1) * period;
    return at;
}

// The running preview per frame as users pay for it: the whole process's CPU while it previews (the sink's
// hand-over, decode, scale, the queued update, the paint and flush to the window system, the pipeline's threads,
// the grabber), less the virtual camera's own (measured alone at the same rate), per frame rendered; against the
// decoder's floor on the same frames, decoded on a thread of its own beside the shown preview (so both meet the
// machine's load of the same moment), that thread left out of the process's CPU. Each round then hides the
// preview for the older figure, shown less hidden, which leaves out all that runs on while hidden (the camera's
// thread, the tee, the sink's hand-over, the grabber). Offscreen the window is minimised; on X11 (no window manager to
// iconify it) it is withdrawn, which hides the surface alike.
GraphFloor MeasureGraphPerFrame(int w, int h, int rounds) {
    GraphFloor g;
    g.camera = CameraPerFrame("MJPEG", w, h, kRoundSeconds);
    const auto frames = PullJpegFrames(w, h, 32);
    LiveRun run("MJPEG", w, h);
    if (!run.ok || frames.empty() || g.camera < 0) return g;
    const bool x11 = QGuiApplication::platformName() == QLatin1String("xcb");
    const qreal dpr = run.p.owner->devicePixelRatioF();
    const int dw = static_cast<int>(std::lround(161 * dpr)), dh = static_cast<int>(std::lround(113 * dpr));
    const auto show = [&] {
        if (x11)
            run.p.owner->show();
        else
            run.p.owner->showNormal();
    };
    for (int i = 0; i < rounds; ++i) {
        show();
        RunEventLoop(0.2);
        // The floor decodes beside the shown preview, half a frame period after each camera frame
        // reached the sink (both keep the same period), so the two decodes do not meet on one core;
        // its thread is left out of the process's CPU.
        PacedFloor floor(frames, w, h, dw, dh, static_cast<int>(kFps * kRoundSeconds), BetweenFrames(run.lastArrivedNs));
        const uint64_t r0 = VideoRendererRenderedFramesForTesting(run.renderer.get());
        const std::vector<ThreadCpu> t0 = SampleThreads();
        const auto start = Clock::now();
        RunEventLoop(kRoundSeconds);
        const std::vector<ThreadCpu> t1 = SampleThreads();
        LiveRun::Window shown;
        shown.wall = bench::Seconds(Clock::now() - start);
        shown.rendered = VideoRendererRenderedFramesForTesting(run.renderer.get()) - r0;
        GraphRound r;
        r.floor = floor.Join();
        shown.cpu = Sum(t0, t1, floor.Tid());
        if (x11)
            run.p.owner->hide();
        else
            run.p.owner->showMinimized();
        RunEventLoop(0.2);
        const LiveRun::Window hidden = run.Measure(kRoundSeconds);
        if (shown.rendered == 0 || r.floor <= 0) continue;
        const double rendered = static_cast<double>(shown.rendered);
        r.process = std::max(0.0, shown.cpu / rendered - g.camera);
        r.shownLessHidden = std::max(0.0, shown.cpu / shown.wall - hidden.cpu / hidden.wall) / (rendered / shown.wall);
        r.threads = Shares(t0, t1, floor.Tid(), rendered);
        g.rounds.push_back(r);
    }
    show();
    return g;
}

struct Size {
    int w, h;
};
constexpr Size kSizes[] = {{640, 480}, {1280, 720}, {1920, 1080}};

std::string Label(Size s) {
    return std::to_string(s.w) + "x" + std::to_string(s.h);
}

// ---- CPU in percent of one core ------------------------------------------------------------------

struct CpuFigures {
    double process = -1;  // the whole process while previewing
    double camera = -1;   // the virtual camera's own share of it
    double Preview() const { return process >= 0 && camera >= 0 ? std::max(0.0, process - camera) : -1; }
};

CpuFigures CpuPercent(const char* format, Size s) {
    CpuFigures f;
    const double camera = CameraPerFrame(format, s.w, s.h);
    LiveRun run(format, s.w, s.h);
    if (!run.ok || camera < 0) return f;
    const LiveRun::Window win = run.Measure(kWindowSeconds);
    f.process = win.Percent();
    f.camera = 100 * camera * kFps;
    return f;
}

struct HiddenFigures {
    double shown = -1, hidden = -1;  // process CPU, percent of one core
    uint64_t renderedHidden = 0;
    double firstPaintAfterShowMs = -1;
    double firstFrameAgeMs = -1;  // of the frame that paint showed: its paint less its arrival at the sink
};

HiddenFigures MinimisedAgainstShown(const char* format, Size s) {
    HiddenFigures f;
    WarmCamera(format, s.w, s.h);
    LiveRun run(format, s.w, s.h);
    if (!run.ok) return f;
    f.shown = run.Measure(kWindowSeconds).Percent();
    run.p.owner->showMinimized();
    RunEventLoop(0.2);
    const LiveRun::Window hidden = run.Measure(kWindowSeconds);
    f.hidden = hidden.Percent();
    f.renderedHidden = hidden.rendered;
    const uint64_t before = run.lastPainted;
    const auto t0 = Clock::now();
    run.p.owner->showNormal();
    if (bench::WaitUntil([&] { return run.lastPainted > before; }, 5s)) {
        f.firstPaintAfterShowMs = bench::Seconds(Clock::now() - t0) * 1e3;
        f.firstFrameAgeMs = static_cast<double>(run.lastPaintNs - run.lastArrivedNs) / 1e6;
    }
    return f;
}

struct LatencyFigures {
    double median = -1, p99 = -1, max = -1;
    size_t frames = 0;
};

LatencyFigures Latency(const char* format, Size s) {
    LatencyFigures f;
    WarmCamera(format, s.w, s.h);
    LiveRun run(format, s.w, s.h);
    if (!run.ok) return f;
    run.recording = true;
    run.Measure(kWindowSeconds);
    run.recording = false;
    f.frames = run.latencyMs.size();
    f.median = Percentile(run.latencyMs, 0.5);
    f.p99 = Percentile(run.latencyMs, 0.99);
    f.max = Percentile(run.latencyMs, 1.0);
    return f;
}

// The preview's own render time per frame of a raw format (what the latency may add to 1 ms): YUY2 from the
// camera, rendered for the panel.
double RawRenderPerFrame(Size s) {
    std::vector<uint8_t> yuy2(static_cast<size_t>(s.w) * 2 * s.h, 128), out(161 * 4 * 113);
    media::FrameView v;
    v.format = media::PixelFormat::YUY2;
    v.width = s.w;
    v.height = s.h;
    v.planes[0] = yuy2.data();
    v.strides[0] = s.w * 2;
    v.size = yuy2.size();
    media::PreviewScratch scratch;
    const auto t0 = Clock::now();
    for (int i = 0; i < 200; ++i) media::RenderPreview(v, out.data(), 161 * 4, 161, 113, scratch);
    return bench::Seconds(Clock::now() - t0) / 200;
}

void Init() {
    if (!gst_is_initialized()) gst_init(nullptr, nullptr);
    vemora_vcam_register_static();
}

// One size's running preview against the floor, as the rounds measured it (per frame: seconds).
struct FloorLine {
    std::string size;
    double ratio = -1, min = -1, max = -1;  // the tracked ratio, its median round and the rounds' spread
    double process = -1, floor = -1, camera = -1;
    double shownLessHidden = -1;  // the older ratio: shown less hidden over the floor, median round
    ThreadShares threads;
};

FloorLine ToLine(Size s, const GraphFloor& g) {
    const GraphRound m = g.Median();
    FloorLine l;
    l.size = Label(s);
    l.ratio = m.Ratio();
    l.min = g.MinRatio();
    l.max = g.MaxRatio();
    l.process = m.process;
    l.floor = m.floor;
    l.camera = g.camera;
    l.shownLessHidden = g.MedianShownLessHidden();
    l.threads = m.threads;
    return l;
}

constexpr const char* kFloorRow = "floor %s %.4f %.4f %.4f %.6f %.6f %.6f %.4f %.6f %.6f %.6f\n";
constexpr const char* kFloorScan = "floor %31s %lf %lf %lf %lf %lf %lf %lf %lf %lf %lf";

// Where the rounds run: Qt's offscreen platform in this process, or in a child process of this program that
// prints them as lines of numbers: at another device pixel ratio (Qt reads its scale factor once, at start),
// or as a client of a real X server, the end-to-end tests' Xvfb, started here for it.
enum class Display { Offscreen, X11 };

std::vector<FloorLine> FloorLines(Display display, int dpr) {
    std::vector<FloorLine> out;
    if (display == Display::Offscreen && dpr == 1) {
        for (Size s : kSizes) out.push_back(ToLine(s, MeasureGraphPerFrame(s.w, s.h, kRounds)));
        return out;
    }
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("QT_SCALE_FACTOR", QString::number(dpr));
#ifdef VEMORA_BENCH_WITH_X
    std::unique_ptr<XSession> x;
    QTemporaryDir runtime;
    if (display == Display::X11) {
        x = std::make_unique<XSession>();
        if (!x->ok() || !runtime.isValid()) return out;
        env.insert("QT_QPA_PLATFORM", "xcb");
        env.insert("DISPLAY", x->displayName());
        env.insert("XDG_RUNTIME_DIR", runtime.path());
    }
#else
    if (display == Display::X11) return out;  // no Xvfb here: the X11 lines are left out
#endif
    for (const QByteArray& row : bench::RunSectionInChild(env, "floor-rounds").split('\n')) {
        FloorLine l;
        ThreadShares& t = l.threads;
        char size[32] = {};
        if (std::sscanf(row.constData(), kFloorScan, size, &l.ratio, &l.min, &l.max, &l.process, &l.floor, &l.camera,
                        &l.shownLessHidden, &t.ui, &t.source, &t.others) == 11) {
            l.size = size;
            out.push_back(l);
        }
    }
    return out;
}

const bench::Register kFloorRounds(
    "floor-rounds",
    [] {
        Init();
        CoInitialize(nullptr);
        for (Size s : kSizes) {
            const FloorLine l = ToLine(s, MeasureGraphPerFrame(s.w, s.h, kRounds));
            const ThreadShares& t = l.threads;
            std::printf(kFloorRow, l.size.c_str(), l.ratio, l.min, l.max, l.process, l.floor, l.camera,
                        l.shownLessHidden, t.ui, t.source, t.others);
            std::fflush(stdout);
        }
        CoUninitialize();
    },
    true);

// ---- sections ------------------------------------------------------------------------------------

const bench::Register kPreview("preview", [] {
    Init();
    CoInitialize(nullptr);
    std::printf("The preview as users see it, 30 fps, the camera's camera-like scene, panel 161x113, %ld cores\n",
                static_cast<long>(std::thread::hardware_concurrency()));

    std::printf("\nMJPEG preview against libjpeg-turbo's decode of the same 32 frames at the preview's scale factor\n");
    std::printf("(same flags: fast transform and upsampling; 'accurate' = the library's defaults), ms per frame\n");
    std::printf("%-10s %-8s %7s %9s %9s %9s %9s\n", "size", "panel", "scale", "preview", "floor", "accurate", "ratio");
    for (Size s : kSizes) {
        const auto frames = PullJpegFrames(s.w, s.h, 32);
        for (Size panel : {Size{161, 113}, Size{322, 226}}) {
            const FloorFigures f = MeasureFloor(frames, s.w, s.h, panel.w, panel.h, 5);
            const media::JpegScale sc = media::PreviewJpegScale(s.w, s.h, panel.w, panel.h);
            std::printf("%-10s %-8s %5d/%d %9.3f %9.3f %9.3f %9.3f\n", Label(s).c_str(), Label(panel).c_str(), sc.num,
                        sc.denom, f.preview * 1e3, f.floor * 1e3, f.accurate * 1e3, f.Ratio());
        }
    }

    std::printf("\nThe running preview per frame: the whole process's CPU while it previews (hand-over, queued update,\n");
    std::printf("decode, scale, paint and flush, the pipeline's threads, the grabber), less the virtual camera's own\n");
    std::printf("(alone, 30 fps), per frame rendered; 'ratio' = that over the floor: libjpeg-turbo alone on the same 32\n");
    std::printf("frames at the preview's scale, one every 1/30 s on its own thread beside the shown preview.\n");
    std::printf("'shown-hidden' is the older ratio: CPU shown less CPU hidden, over the floor (what runs on while hidden\n");
    std::printf("left out). %d rounds of %.1f s shown and %.1f s hidden, the median round, the rounds' spread of the\n",
                kRounds, kRoundSeconds, kRoundSeconds);
    std::printf("ratio; then that round's CPU by thread, ms per frame: UI (update, decode and scale, paint, flush),\n");
    std::printf("cam-th: the camera's thread (camera, tee, the sink's hand-over, the grabber), others (the X connection's\n");
    std::printf("reader, GLib's, GStreamer's)\n");
    std::printf("%-9s %-10s %3s %8s %8s %7s %6s %13s %6s | %6s %6s %6s\n", "display", "size", "dpr", "process",
                "floor", "camera", "ratio", "rounds", "sh-hid", "UI", "cam-th", "other");
    const auto rows = [](const char* name, Display display, int dpr) {
        for (const FloorLine& l : FloorLines(display, dpr)) {
            const ThreadShares& t = l.threads;
            std::printf("%-9s %-10s %3d %8.3f %8.3f %7.3f %6.3f %6.3f-%-6.3f %6.3f | %6.3f %6.3f %6.3f\n", name,
                        l.size.c_str(), dpr, l.process * 1e3, l.floor * 1e3, l.camera * 1e3, l.ratio, l.min, l.max,
                        l.shownLessHidden, t.ui * 1e3, t.source * 1e3, t.others * 1e3);
            std::fflush(stdout);
        }
    };
    rows("X11", Display::X11, 1);
    rows("offscreen", Display::Offscreen, 1);
    rows("X11", Display::X11, 2);
    rows("offscreen", Display::Offscreen, 2);

    std::printf("\nCPU while previewing at 30 fps, percent of one core: the process, the virtual camera's own\n");
    std::printf("share of it, and the preview (the process less the camera)\n");
    std::printf("%-6s %-10s %9s %9s %9s\n", "format", "size", "process", "camera", "preview");
    for (const char* format : {"YUY2", "NV12", "MJPEG"})
        for (Size s : kSizes) {
            const CpuFigures c = CpuPercent(format, s);
            std::printf("%-6s %-10s %9.2f %9.2f %9.2f\n", format, Label(s).c_str(), c.process, c.camera, c.Preview());
        }

    std::printf("\nMinimised against shown, 30 fps, process CPU in percent of one core\n");
    std::printf("('1st paint': from showing the window again to the first paint of a new frame; 'its age': that\n");
    std::printf("frame's paint less its arrival at the sink; one frame period is %.1f ms)\n", 1000.0 / kFps);
    std::printf("%-6s %-10s %9s %9s %9s %12s %13s %10s\n", "format", "size", "shown", "minimised", "ratio",
                "rendered min", "1st paint ms", "its age ms");
    for (const char* format : {"YUY2", "MJPEG"}) {
        const HiddenFigures h = MinimisedAgainstShown(format, {1280, 720});
        std::printf("%-6s %-10s %9.2f %9.2f %9.3f %12llu %13.1f %10.1f\n", format, "1280x720", h.shown, h.hidden,
                    h.shown > 0 ? h.hidden / h.shown : -1, static_cast<unsigned long long>(h.renderedHidden),
                    h.firstPaintAfterShowMs, h.firstFrameAgeMs);
    }

    std::printf("\nLatency from a frame's arrival at the preview sink to its paint done, 30 fps, ms\n");
    std::printf("%-6s %-10s %8s %9s %9s %9s %14s\n", "format", "size", "frames", "median", "p99", "max",
                "render/frame");
    for (const char* format : {"YUY2", "MJPEG"}) {
        const Size s{1280, 720};
        const LatencyFigures l = Latency(format, s);
        const double render = std::strcmp(format, "MJPEG") == 0
                                  ? MeasureFloor(PullJpegFrames(s.w, s.h, 32), s.w, s.h, 161, 113, 1).preview
                                  : RawRenderPerFrame(s);
        std::printf("%-6s %-10s %8zu %9.2f %9.2f %9.2f %14.2f\n", format, Label(s).c_str(), l.frames, l.median, l.p99,
                    l.max, render * 1e3);
    }
    CoUninitialize();
});

const bench::Register kSummary("summary", [] {
    Init();
    CoInitialize(nullptr);
    const auto line = [](const char* name, double value) {
        std::printf("%s %.3f\n", name, value);
        std::fflush(stdout);
    };
    // The tracked ratio: the whole process's CPU while previewing, the virtual camera's own less, per frame over
    // the decoder's floor on the same frames, on a real X server (Xvfb) and on Qt's offscreen platform, at a
    // device pixel ratio of 1 and (offscreen) 2. Beside it, the UI thread's part per frame (queued update, paint,
    // flush: the fixed cost of showing a frame, whatever its decode costs), and the older figure, CPU shown less
    // CPU hidden over the floor, which leaves out what runs on while hidden. Then the preview's rendering alone
    // (RenderPreview) over the floor, at the panel's size and at a device pixel ratio of 2.
    const auto floorLines = [&](const std::string& tag, Display display, int dpr) {
        for (const FloorLine& l : FloorLines(display, dpr)) {
            line(("mjpeg_preview_over_decoder_floor_" + tag + l.size).c_str(), l.ratio);
            line(("mjpeg_preview_ui_thread_ms_" + tag + l.size).c_str(), l.threads.ui * 1e3);
            line(("mjpeg_shown_less_hidden_over_decoder_floor_" + tag + l.size).c_str(), l.shownLessHidden);
        }
    };
    floorLines("x11_", Display::X11, 1);
    floorLines("offscreen_", Display::Offscreen, 1);
    floorLines("offscreen_dpr2_", Display::Offscreen, 2);
    for (Size s : kSizes) {
        const auto frames = PullJpegFrames(s.w, s.h, 32);
        line(("mjpeg_render_over_decoder_floor_" + Label(s)).c_str(),
             MeasureFloor(frames, s.w, s.h, 161, 113, 3).Ratio());
        line(("mjpeg_render_over_decoder_floor_dpr2_" + Label(s)).c_str(),
             MeasureFloor(frames, s.w, s.h, 322, 226, 3).Ratio());
    }
    line("yuy2_preview_over_videoconvert_1280x720", bench::PreviewOverConvert("YUY2", 1280, 720, 400));
    {
        const HiddenFigures h = MinimisedAgainstShown("MJPEG", {1280, 720});
        line("hidden_cpu_over_shown_mjpeg_1280x720", h.shown > 0 ? h.hidden / h.shown : -1);
        line("first_paint_after_shown_ms_mjpeg_1280x720", h.firstPaintAfterShowMs);
        line("first_frame_age_after_shown_ms_mjpeg_1280x720", h.firstFrameAgeMs);
    }
    for (const char* format : {"MJPEG", "YUY2"}) {
        const CpuFigures c = CpuPercent(format, {1280, 720});
        const std::string f = std::strcmp(format, "MJPEG") == 0 ? "mjpeg" : "yuy2";
        line(("cpu_percent_preview_" + f + "_1280x720").c_str(), c.Preview());
        line(("cpu_percent_process_" + f + "_1280x720").c_str(), c.process);
        line(("cpu_percent_camera_" + f + "_1280x720").c_str(), c.camera);
    }
    for (const char* format : {"MJPEG", "YUY2"}) {
        const LatencyFigures l = Latency(format, {1280, 720});
        const std::string f = std::strcmp(format, "MJPEG") == 0 ? "mjpeg" : "yuy2";
        line(("preview_latency_ms_median_" + f + "_1280x720").c_str(), l.median);
        line(("preview_latency_ms_p99_" + f + "_1280x720").c_str(), l.p99);
    }
    bench::DefaultModeSummary(line);
    CoUninitialize();
});

}  // namespace
