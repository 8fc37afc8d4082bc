// Benchmark of the preview as users see it: CPU at 30 fps, minimised against shown, latency to the paint, MJPEG
// against the decoder's own floor; and `summary`, the figures tracked from run to run as `name value` lines.
#include "platform/com/com.h"  // before GLib, whose TRUE/FALSE macros would clash

#include <gst/app/gstappsink.h>
#include <gst/gst.h>
#include <time.h>
#include <turbojpeg.h>

#include <QCoreApplication>
#include <QEventLoop>
#include <QProcess>
#include <QTimer>
#include <algorithm>
#include <cmath>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "bench/bench.h"
#include "bench/streaming/default_mode_bench.h"
#include "bench/streaming/preview_graph.h"
#include "bench/vcam/vcam_cost.h"
#include "platform/dshow/video_renderer_testing.h"
#include "platform/media/frame_convert.h"
#include "vemora_vcam.h"

namespace {

using namespace std::chrono_literals;
using bench::Clock;
using bench::Description;
using bench::Preview;
using bench::ScopedDevices;

constexpr int kFps = 30;
constexpr double kWindowSeconds = 3.0;  // each CPU or latency window at 30 fps: 90 frames
// The preview's own cost against the decoder's floor: rounds of a shown and a minimised window (60 frames
// each), the median round reported; the spread of the rounds is what the ratio's noise on a shared machine is.
constexpr double kRoundSeconds = 2.0;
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
double CameraPerFrame(const char* format, int w, int h) {
    WarmCamera(format, w, h);
    return bench::VcamCpuPerFrame(format, w, h, static_cast<int>(kFps * kWindowSeconds), true, kFps);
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
    PacedFloor(const std::vector<std::vector<uint8_t>>& frames, int w, int h, int dw, int dh, int count)
        : thread_([this, &frames, w, h, dw, dh, count] { Run(frames, w, h, dw, dh, count); }) {}
    ~PacedFloor() {
        if (thread_.joinable()) thread_.join();
    }
    // CPU of the decoding thread per frame and in all (seconds); -1 if a frame did not decode.
    double Join() {
        thread_.join();
        return perFrame_;
    }
    double TotalCpu() const { return totalCpu_; }

private:
    void Run(const std::vector<std::vector<uint8_t>>& frames, int w, int h, int dw, int dh, int count) {
        if (frames.empty() || count <= 0) return;
        const media::JpegScale scale = media::PreviewJpegScale(w, h, dw, dh);
        const tjscalingfactor sf{scale.num, scale.denom};
        const int sw = TJSCALED(w, sf), sh = TJSCALED(h, sf);
        tjhandle tj = tjInitDecompress();
        std::vector<uint8_t> decoded(static_cast<size_t>(sw) * 4 * sh);
        double decoding = 0;
        bool ok = true;
        const double start = ThreadCpuSeconds();
        auto next = Clock::now();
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
        totalCpu_ = ThreadCpuSeconds() - start;
        if (ok) perFrame_ = decoding / count;
    }

    double perFrame_ = -1, totalCpu_ = 0;
    std::thread thread_;
};

struct GraphRound {
    double preview = -1;  // process CPU per frame rendered, shown less minimised
    double ui = -1;       // of it, the UI thread's (this thread: queued update, paint, its event loop)
    double floor = -1;    // the paced decoder's CPU per frame
    double Ratio() const { return preview > 0 && floor > 0 ? preview / floor : -1; }
};

struct GraphFloor {
    std::vector<GraphRound> rounds;
    // The median round by ratio: what the summary reports.
    GraphRound Median() const {
        std::vector<GraphRound> r = rounds;
        std::sort(r.begin(), r.end(), [](const GraphRound& a, const GraphRound& b) { return a.Ratio() < b.Ratio(); });
        return r.empty() ? GraphRound{} : r[r.size() / 2];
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

// The whole preview path per frame as it runs (the sink's hand-over, decode, scale, the queued update, the
// paint): the process's CPU while shown less its CPU while minimised (camera, tee, queues and grabber run on
// alike), per frame rendered. The floor is measured in the same rounds, while the graph runs minimised: the
// decoder then meets the machine as the preview's decoding did, and its own thread's CPU is left out of the
// minimised figure. Rounds alternate shown and minimised so a change in the machine's load falls on both.
GraphFloor MeasureGraphPerFrame(int w, int h, int rounds) {
    GraphFloor g;
    WarmCamera("MJPEG", w, h);
    const auto frames = PullJpegFrames(w, h, 32);
    LiveRun run("MJPEG", w, h);
    if (!run.ok || frames.empty()) return g;
    const qreal dpr = run.p.owner->devicePixelRatioF();
    const int dw = static_cast<int>(std::lround(161 * dpr)), dh = static_cast<int>(std::lround(113 * dpr));
    for (int i = 0; i < rounds; ++i) {
        run.p.owner->showNormal();
        RunEventLoop(0.2);
        const double ui0 = ThreadCpuSeconds();
        const LiveRun::Window shown = run.Measure(kRoundSeconds);
        const double uiShown = ThreadCpuSeconds() - ui0;
        run.p.owner->showMinimized();
        RunEventLoop(0.2);
        const double cpu0 = bench::ProcessCpuSeconds(), ui1 = ThreadCpuSeconds();
        const auto t0 = Clock::now();
        PacedFloor floor(frames, w, h, dw, dh, static_cast<int>(kFps * kRoundSeconds));
        RunEventLoop(kRoundSeconds);
        GraphRound r;
        r.floor = floor.Join();
        const double wall = bench::Seconds(Clock::now() - t0);
        const double minimised = (bench::ProcessCpuSeconds() - cpu0 - floor.TotalCpu()) / wall;
        const double uiMinimised = (ThreadCpuSeconds() - ui1) / wall;
        if (shown.rendered == 0 || r.floor <= 0) continue;
        const double framesPerSecond = static_cast<double>(shown.rendered) / shown.wall;
        r.preview = std::max(0.0, shown.cpu / shown.wall - minimised) / framesPerSecond;
        r.ui = std::max(0.0, uiShown / shown.wall - uiMinimised) / framesPerSecond;
        g.rounds.push_back(r);
    }
    run.p.owner->showNormal();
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

// One size's running preview against the floor, as the rounds measured it.
struct FloorLine {
    std::string size;
    double ratio = -1, preview = -1, ui = -1, floor = -1, min = -1, max = -1;
};

FloorLine ToLine(Size s, const GraphFloor& g) {
    const GraphRound m = g.Median();
    return {Label(s), m.Ratio(), m.preview, m.ui, m.floor, g.MinRatio(), g.MaxRatio()};
}

// The rounds at every size; at a device pixel ratio of 2 in a child process of this program (Qt reads its
// scale factor once, at start), which prints them as lines of numbers.
std::vector<FloorLine> FloorLines(int dpr) {
    std::vector<FloorLine> out;
    if (dpr == 1) {
        for (Size s : kSizes) out.push_back(ToLine(s, MeasureGraphPerFrame(s.w, s.h, kRounds)));
        return out;
    }
    QProcess child;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("QT_SCALE_FACTOR", QString::number(dpr));
    child.setProcessEnvironment(env);
    child.start(QCoreApplication::applicationFilePath(), {"floor-rounds"});
    if (!child.waitForFinished(5 * 60 * 1000)) {
        child.kill();
        child.waitForFinished(5000);
    }
    for (const QByteArray& row : child.readAllStandardOutput().split('\n')) {
        FloorLine l;
        char size[32] = {};
        if (std::sscanf(row.constData(), "floor %31s %lf %lf %lf %lf %lf %lf", size, &l.ratio, &l.preview, &l.ui,
                        &l.floor, &l.min, &l.max) == 7) {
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
            std::printf("floor %s %.4f %.6f %.6f %.6f %.4f %.4f\n", l.size.c_str(), l.ratio, l.preview, l.ui, l.floor,
                        l.min, l.max);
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

    std::printf("\nThe running preview per frame (sink hand-over, decode, scale, queued update, paint: the process's\n");
    std::printf("CPU shown less minimised, per frame; 'UI thread': its share on the UI thread) against the decoder\n");
    std::printf("alone on the same frames at the preview's scale, one every 1/30 s on its own thread while the graph\n");
    std::printf("runs minimised; %d rounds of 2 s shown and 2 s minimised, the median round and the spread of the ratio\n",
                kRounds);
    std::printf("%-10s %4s %11s %10s %9s %9s %15s\n", "size", "dpr", "preview ms", "UI thread", "floor ms", "ratio",
                "rounds min-max");
    for (const FloorLine& l : FloorLines(1))
        std::printf("%-10s %4d %11.3f %10.3f %9.3f %9.3f %7.3f-%-7.3f\n", l.size.c_str(), 1, l.preview * 1e3, l.ui * 1e3,
                    l.floor * 1e3, l.ratio, l.min, l.max);
    for (const FloorLine& l : FloorLines(2))
        std::printf("%-10s %4d %11.3f %10.3f %9.3f %9.3f %7.3f-%-7.3f\n", l.size.c_str(), 2, l.preview * 1e3, l.ui * 1e3,
                    l.floor * 1e3, l.ratio, l.min, l.max);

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
    // The running preview (hand-over and paint included) per frame over the decoder's floor on the same frames;
    // then the preview's rendering alone (RenderPreview), at the panel's size and at a device pixel ratio of 2.
    // Of the running preview, the UI thread's part per frame (queued update, paint, flush): the fixed cost of
    // showing a frame, whatever its decode costs.
    for (int dpr : {1, 2}) {
        const std::string tag = dpr == 2 ? "dpr2_" : "";
        for (const FloorLine& l : FloorLines(dpr)) {
            line(("mjpeg_preview_over_decoder_floor_" + tag + l.size).c_str(), l.ratio);
            line(("mjpeg_preview_ui_thread_ms_" + tag + l.size).c_str(), l.ui * 1e3);
        }
    }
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
