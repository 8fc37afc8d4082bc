// Benchmark of the mode a webcam starts in: the running preview's CPU in that mode beside the camera's small raw mode.
#include "bench/streaming/default_mode_bench.h"

#include "platform/com/com.h"  // before GLib, whose TRUE/FALSE macros would clash

#include <gst/gst.h>

#include <QEventLoop>
#include <QTimer>
#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdlib>
#include <cstdio>
#include <cstring>
#include <string>

#include "bench/bench.h"
#include "bench/streaming/preview_graph.h"
#include "bench/vcam/vcam_cost.h"
#include "platform/dshow/video_renderer_testing.h"
#include "vemora_vcam.h"

namespace bench {
namespace {

using namespace std::chrono_literals;

constexpr double kWindowSeconds = 3.0;

// A USB webcam as V4L2 lists it: raw first, larger first; its raw modes slow down as they grow, MJPEG keeps 30.
// The scene picture, so that its JPEG frames are the size and cost of a real camera's.
constexpr const char* kUsbWebcam =
    "name=Webcam shared picture=scene formats=YUY2,MJPEG modes=YUY2:1920x1080@5,YUY2:1280x720@10,YUY2:640x480@30,"
    "MJPEG:1920x1080@30,MJPEG:1280x720@30,MJPEG:640x480@30";

void RunEventLoop(double seconds) {
    QEventLoop loop;
    QTimer::singleShot(static_cast<int>(seconds * 1000), &loop, &QEventLoop::quit);
    loop.exec();
}

struct Mode {
    std::string format;  // as the virtual camera names it: "YUY2", "MJPEG"
    int width = 0, height = 0, fps = 0;
    std::string Tag() const {
        std::string f = format;
        std::transform(f.begin(), f.end(), f.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
        return f + "_" + std::to_string(width) + "x" + std::to_string(height) + "_" + std::to_string(fps);
    }
};

ComPtr<IAMStreamConfig> ConfigOf(Preview& p) {
    ComPtr<IAMStreamConfig> config;
    p.builder->FindInterface(&PIN_CATEGORY_CAPTURE, &MEDIATYPE_Video, p.capture.get(), IID_IAMStreamConfig,
                             config.put_void());
    return config;
}

// The output's current mode, as the format page shows it.
Mode CurrentMode(IAMStreamConfig* config) {
    Mode m;
    AM_MEDIA_TYPE* type = nullptr;
    if (!config || FAILED(config->GetFormat(&type)) || !type) return m;
    VIDEOINFOHEADER vih{};
    if (type->pbFormat && type->cbFormat >= sizeof vih) std::memcpy(&vih, type->pbFormat, sizeof vih);
    m.format = type->subtype == MEDIASUBTYPE_MJPG ? "MJPEG" : type->subtype == MEDIASUBTYPE_YUY2 ? "YUY2" : "other";
    m.width = vih.bmiHeader.biWidth;
    m.height = std::abs(vih.bmiHeader.biHeight);
    m.fps = vih.AvgTimePerFrame > 0 ? static_cast<int>((10'000'000 + vih.AvgTimePerFrame / 2) / vih.AvgTimePerFrame)
                                    : 0;
    DeleteMediaType(type);
    return m;
}

// Picks the listed entry of this subtype and size, as the format page does.
bool PickMode(IAMStreamConfig* config, const GUID& subtype, int width, int height) {
    int count = 0, size = 0;
    if (FAILED(config->GetNumberOfCapabilities(&count, &size))) return false;
    for (int i = 0; i < count; ++i) {
        AM_MEDIA_TYPE* type = nullptr;
        VIDEO_STREAM_CONFIG_CAPS caps{};
        if (config->GetStreamCaps(i, &type, reinterpret_cast<BYTE*>(&caps)) != S_OK) continue;
        const bool match = type->subtype == subtype && caps.width == width && caps.height == height;
        const HRESULT hr = match ? config->SetFormat(type) : E_FAIL;
        DeleteMediaType(type);
        if (match) return SUCCEEDED(hr);
    }
    return false;
}

struct Figures {
    Mode mode;
    double process = -1;  // the whole process while previewing, percent of one core
    double camera = -1;   // the virtual camera's own share of it (measured alone at the same rate)
    double fps = -1;      // frames the renderer rendered a second
    double Preview() const { return process >= 0 && camera >= 0 ? std::max(0.0, process - camera) : -1; }
};

// The running preview (shown, painted into a 161x113 window on this thread) in the output's current mode.
Figures MeasureRunning(Preview& p, IAMStreamConfig* config) {
    Figures f;
    f.mode = CurrentMode(config);
    ComPtr<IBaseFilter> renderer;
    if (FAILED(p.graph->FindFilterByName("Video Renderer", renderer.put()))) return f;
    if (f.mode.fps <= 0) return f;
    // The camera alone first, while the graph is stopped (the figure is the whole process's CPU): a run at full
    // speed encodes the scene's JPEG cycle of this size, which the preview's camera then shares, then one at the
    // preview's rate.
    VcamCpuPerFrame(f.mode.format, f.mode.width, f.mode.height, 40, true);
    const double cameraPerFrame = VcamCpuPerFrame(f.mode.format, f.mode.width, f.mode.height,
                                                  static_cast<int>(f.mode.fps * kWindowSeconds), true, f.mode.fps);
    const uint64_t before = VideoRendererRenderedFramesForTesting(renderer.get());
    if (FAILED(p.control->Run()) ||
        !WaitUntil([&] { return VideoRendererRenderedFramesForTesting(renderer.get()) > before + 2; }, 10s))
        return f;
    RunEventLoop(0.5);
    const uint64_t r0 = VideoRendererRenderedFramesForTesting(renderer.get());
    const double cpu0 = ProcessCpuSeconds();
    const auto t0 = Clock::now();
    RunEventLoop(kWindowSeconds);
    const double cpu = ProcessCpuSeconds() - cpu0;
    const double wall = Seconds(Clock::now() - t0);
    const uint64_t rendered = VideoRendererRenderedFramesForTesting(renderer.get()) - r0;
    p.control->Stop();
    if (cameraPerFrame < 0 || wall <= 0) return f;
    f.process = 100 * cpu / wall;
    f.camera = 100 * cameraPerFrame * f.mode.fps;
    f.fps = static_cast<double>(rendered) / wall;
    return f;
}

}  // namespace

void DefaultModeSummary(const std::function<void(const char*, double)>& line) {
    if (!gst_is_initialized()) gst_init(nullptr, nullptr);
    vemora_vcam_register_static();
    ScopedDevices devices(kUsbWebcam);
    Preview p;
    if (!p.Build()) return;
    ComPtr<IAMStreamConfig> config = ConfigOf(p);
    if (!config) return;
    // The figures name the mode the camera started in, so a change of the default shows in the names.
    const Figures chosen = MeasureRunning(p, config.get());
    Figures raw;
    if (PickMode(config.get(), MEDIASUBTYPE_YUY2, 640, 480)) raw = MeasureRunning(p, config.get());
    const std::pair<const Figures*, const char*> runs[] = {{&chosen, "default"}, {&raw, "picked"}};
    for (const auto& [f, what] : runs) {
        const std::string tag = std::string("usb_webcam_") + what + "_" + f->mode.Tag();
        line(("cpu_percent_preview_" + tag).c_str(), f->Preview());
        line(("cpu_percent_process_" + tag).c_str(), f->process);
        line(("cpu_percent_camera_" + tag).c_str(), f->camera);
        line(("preview_fps_" + tag).c_str(), f->fps);
    }
}

}  // namespace bench

namespace {
// The same figures alone, without the rest of the summary: `vemora-bench usb-webcam`.
const bench::Register kUsbWebcam(
    "usb-webcam",
    [] {
        CoInitialize(nullptr);
        bench::DefaultModeSummary([](const char* name, double value) { std::printf("%s %.3f\n", name, value); });
        CoUninitialize();
    },
    true);
}  // namespace
