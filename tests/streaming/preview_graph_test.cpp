// The preview graph as the viewer builds it, on the virtual camera: samples, exact pictures per format, faults,
// rebuilds, release.
#include "platform/com/com.h"  // before GLib

#include <gst/video/video.h>
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <QImage>
#include <QWidget>
#include <algorithm>
#include <cstdio>
#include <thread>

#include "platform/dshow/dshow.h"
#include "platform/dshow/gst_filter.h"
#include "platform/dshow/gst_ref.h"
#include "platform/dshow/video_renderer_testing.h"
#include "platform/window/window_handle.h"
#include "streaming_test_util.h"

namespace streamtest {
namespace {

using PreviewGraphTest = StreamingTest;

constexpr vcam::Rgb kTop{200, 60, 40};
constexpr vcam::Rgb kBottom{40, 90, 210};

struct PictureCase {
    const char* format;
    int width;
    int height;
    int tolerance;     // per channel, the conversion's rounding (limited-range YUV: up to 4 in blue)
    int boundaryBand;  // rows skipped at the colour split (JPEG rings there)
};

class GrabPicture : public StreamingTest, public testing::WithParamInterface<PictureCase> {};

// A grab's bytes are the camera's picture upright, every row, in the size the connected type gives.
TEST_P(GrabPicture, BytesAreTheCamerasPictureUpright) {
    const PictureCase& c = GetParam();
    char text[200];
    std::snprintf(text, sizeof text, "name=Cam formats=%s modes=%dx%d@30 top=c83c28 bottom=285ad2", c.format, c.width,
                  c.height);
    ScopedDevices devices(text);
    ScopedStandInRenderer renderer;
    testing::internal::CaptureStderr();
    PreviewGraph g;
    ASSERT_EQ(g.Build(0), S_OK);
    size_t stride = DibStride(c.width, 24);
    ASSERT_EQ(WaitForSample(g.grabber.get()), static_cast<long>(stride * c.height));
    Grab grab = GrabFrame(g.grabber.get());
    ASSERT_EQ(grab.hr, S_OK);
    EXPECT_EQ(grab.header.bmiHeader.biSize, 40u);
    EXPECT_EQ(grab.header.bmiHeader.biWidth, c.width);
    EXPECT_EQ(grab.header.bmiHeader.biHeight, -c.height);  // top-down rows, as the bytes are
    EXPECT_EQ(grab.header.bmiHeader.biPlanes, 1);
    EXPECT_EQ(grab.header.bmiHeader.biBitCount, 24);
    EXPECT_EQ(grab.header.bmiHeader.biCompression, BI_RGB);
    EXPECT_EQ(grab.header.bmiHeader.biSizeImage, stride * c.height);
    EXPECT_EQ(grab.sampleSize, stride * c.height);
    EXPECT_EQ(grab.header.AvgTimePerFrame, 333333);
    vcam::CheckResult check = vcam::CheckHalves(grab.view(), kTop, kBottom, c.tolerance, c.boundaryBand);
    EXPECT_TRUE(check.ok) << check.badPixels << " bad pixels, first " << check.firstBad;
    auto first = CounterOf(grab);
    ASSERT_TRUE(first.has_value()) << "counter unreadable: picture flipped or mirrored";
    // Frames advance: a later grab shows a later counter.
    std::optional<uint32_t> later;
    EXPECT_TRUE(WaitUntil([&] {
        later = CounterOf(GrabFrame(g.grabber.get()));
        return later && *later != *first;
    }));
    EXPECT_GT(renderer.log().frames.load(), 0);
    // A buffer one byte short is refused and left as it was.
    std::vector<uint8_t> small(stride * c.height - 1, 0xAB);
    LONG smallSize = static_cast<LONG>(small.size());
    EXPECT_EQ(g.grabber->GetCurrentBuffer(&smallSize, reinterpret_cast<LONG*>(small.data())), E_INVALIDARG);
    EXPECT_EQ(std::count(small.begin(), small.end(), 0xAB), static_cast<long>(small.size()));
    g.Release();
    // A normal run says nothing: no stream error, no GLib or GStreamer warning.
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(err.find("vemora: "), std::string::npos) << err;
    EXPECT_EQ(err.find("WARNING"), std::string::npos) << err;
    EXPECT_EQ(err.find("CRITICAL"), std::string::npos) << err;
}

INSTANTIATE_TEST_SUITE_P(Formats, GrabPicture,
                         testing::Values(PictureCase{"bgr", 640, 480, 0, 0}, PictureCase{"bgr", 321, 241, 0, 0},
                                         PictureCase{"yuy2", 640, 480, 5, 0}, PictureCase{"yuy2", 321, 241, 5, 0},
                                         PictureCase{"nv12", 640, 480, 5, 0}, PictureCase{"nv12", 321, 241, 5, 0},
                                         PictureCase{"mjpeg", 640, 480, 6, 8}, PictureCase{"mjpeg", 321, 241, 6, 8}),
                         [](const testing::TestParamInfo<PictureCase>& i) {
                             return std::string(i.param.format) + "_" + std::to_string(i.param.width) + "x" +
                                    std::to_string(i.param.height);
                         });

TEST_F(PreviewGraphTest, GraphIsOneObjectBehindItsInterfaces) {
    ComPtr<IGraphBuilder> graph;
    ASSERT_EQ(CoCreateInstance(CLSID_FilterGraph, graph), S_OK);
    ComPtr<IMediaControl> control;
    ComPtr<IVideoWindow> window;
    ASSERT_EQ(graph.As(control), S_OK);
    ASSERT_EQ(graph.As(window), S_OK);
    ComPtr<IUnknown> a, b, c;
    graph.As(a);
    control.As(b);
    window.As(c);
    EXPECT_EQ(a.get(), b.get());
    EXPECT_EQ(a.get(), c.get());
    ComPtr<IGraphBuilder> back;
    ASSERT_EQ(window.As(back), S_OK);
    EXPECT_EQ(back.get(), graph.get());
    EXPECT_EQ(graph->AddFilter(nullptr, "x"), E_POINTER);
    EXPECT_EQ(window->put_Visible(OATRUE), E_NOINTERFACE);  // no renderer in the graph yet
    OAFilterState state = State_Running;
    EXPECT_EQ(control->GetState(0, &state), S_OK);
    EXPECT_EQ(state, State_Stopped);
}

TEST_F(PreviewGraphTest, VideoWindowCallsReachTheRendererAndTheGrabberIsConnectedAsRgb24) {
    ScopedDevices devices("name=Cam formats=yuy2 modes=640x480");
    ScopedStandInRenderer renderer;
    PreviewGraph g;
    ASSERT_EQ(g.Build(0), S_OK);
    EXPECT_EQ(renderer.log().style, WS_CHILD | WS_CLIPSIBLINGS);
    EXPECT_EQ(renderer.log().visible, OATRUE);
    EXPECT_EQ(renderer.log().position.right, 161);
    EXPECT_EQ(renderer.log().position.bottom, 113);
    AM_MEDIA_TYPE type{};
    ASSERT_EQ(g.grabber->GetConnectedMediaType(&type), S_OK);  // connected at build time, before any frame
    EXPECT_EQ(type.majortype, MEDIATYPE_Video);
    EXPECT_EQ(type.subtype, MEDIASUBTYPE_RGB24);
    EXPECT_EQ(type.formattype, FORMAT_VideoInfo);
    EXPECT_EQ(type.cbFormat, sizeof(VIDEOINFOHEADER));
    FreeMediaType(type);
    ComPtr<IBaseFilter> found;
    EXPECT_EQ(g.graph->FindFilterByName("GRABBER", found.put()), S_OK);
    EXPECT_EQ(found.get(), g.grabberFilter.get());
    EXPECT_TRUE(WaitUntil([&] { return renderer.log().frames.load() > 2; }));
}

TEST_F(PreviewGraphTest, GrabberBeforeAnySampleFailsAndUnconnectedHasNoType) {
    ComPtr<IBaseFilter> filter;
    ASSERT_EQ(CoCreateInstance(CLSID_SampleGrabber, filter), S_OK);
    ComPtr<ISampleGrabber> grabber;
    ASSERT_EQ(filter.As(grabber), S_OK);
    grabber->SetBufferSamples(TRUE);
    LONG size = 123;
    EXPECT_TRUE(FAILED(grabber->GetCurrentBuffer(&size, nullptr)));
    AM_MEDIA_TYPE type{};
    EXPECT_EQ(grabber->GetConnectedMediaType(&type), VFW_E_NOT_CONNECTED);
    EXPECT_EQ(type.pbFormat, nullptr);
}

TEST_F(PreviewGraphTest, RenderStreamFailsAtOnceWithoutAnRgbPathOrASource) {
    ScopedDevices devices("name=Odd unsupported; name=Fine formats=nv12 modes=320x240");
    ScopedStandInRenderer renderer;
    {
        PreviewGraph g;
        EXPECT_EQ(g.Build(0), VFW_E_CANNOT_CONNECT);
        EXPECT_EQ(renderer.log().instances.load(), 0);  // nothing was added for a path that cannot exist
    }
    {
        PreviewGraph g;
        EXPECT_EQ(g.Build(-1), E_POINTER);  // no device selected: no source
    }
    {
        // A grabber demanding something other than 24-bit RGB refuses the connection.
        PreviewGraph g;
        ASSERT_NO_FATAL_FAILURE(CreateGraphWithGrabber(g));
        AM_MEDIA_TYPE type{};
        type.majortype = MEDIATYPE_Video;
        type.subtype = MEDIASUBTYPE_RGB32;
        type.formattype = FORMAT_VideoInfo;
        g.grabber->SetMediaType(&type);
        ASSERT_EQ(g.builder->SetFiltergraph(g.graph.get()), S_OK);
        auto monikers = Walk();
        ASSERT_EQ(monikers.size(), 2u);
        ASSERT_EQ(monikers[1]->BindToObject(nullptr, nullptr, IID_IBaseFilter, g.capture.put_void()), S_OK);
        ASSERT_EQ(g.graph->AddFilter(g.capture.get(), "VideoCaptureFilter"), S_OK);
        EXPECT_EQ(
            g.builder->RenderStream(&PIN_CATEGORY_PREVIEW, nullptr, g.capture.get(), g.grabberFilter.get(), nullptr),
            VFW_E_CANNOT_CONNECT);
        AM_MEDIA_TYPE connected{};
        EXPECT_EQ(g.grabber->GetConnectedMediaType(&connected), VFW_E_NOT_CONNECTED);
    }
}

// Each build opens the device anew; a device that takes one opener shows whether the last graph let go.
TEST_F(PreviewGraphTest, FiftyRebuildsOfAOneOpenerDeviceAllStream) {
    ScopedDevices devices("name=Solo formats=yuy2 modes=320x240@60");
    ScopedStandInRenderer renderer;
    PreviewGraph g;
    for (int i = 0; i < 50; ++i) {
        g.Release();  // as the viewer does: the running graph is released, never stopped first
        ASSERT_EQ(g.Build(0), S_OK) << "build " << i;
        ASSERT_GT(WaitForSample(g.grabber.get()), 0) << "build " << i << " did not stream";
    }
    g.Release();
    EXPECT_EQ(renderer.log().instances.load(), 0);
}

TEST_F(PreviewGraphTest, ReleasingAPlayingGraphFreesTheDeviceAtOnce) {
    ScopedDevices devices("name=Solo formats=mjpeg modes=640x480");
    ScopedStandInRenderer renderer;
    PreviewGraph g;
    ASSERT_EQ(g.Build(0), S_OK);
    ASSERT_GT(WaitForSample(g.grabber.get()), 0);
    OAFilterState state = State_Stopped;
    EXPECT_EQ(g.control->GetState(1000, &state), S_OK);
    EXPECT_EQ(state, State_Running);
    // Holding only the graph itself: its last release must end everything before it returns.
    ComPtr<IGraphBuilder> graph = g.graph;
    g.Release();
    graph = nullptr;
    // A bare pipeline on the same device now opens it (one opener only), without any wait.
    auto monikers = Walk();
    ASSERT_EQ(monikers.size(), 1u);
    PreviewGraph again;
    ASSERT_EQ(again.Build(0), S_OK);
    OAFilterState againState = State_Stopped;
    EXPECT_EQ(again.control->GetState(2000, &againState), S_OK);
    EXPECT_EQ(againState, State_Running);
    EXPECT_GT(WaitForSample(again.grabber.get()), 0);
}

TEST_F(PreviewGraphTest, StopKeepsTheLastSampleAndRunStreamsAgain) {
    ScopedDevices devices("name=Cam formats=bgr modes=320x240@60");
    ScopedStandInRenderer renderer;
    PreviewGraph g;
    ASSERT_EQ(g.Build(0), S_OK);
    ASSERT_GT(WaitForSample(g.grabber.get()), 0);
    ASSERT_EQ(g.control->Stop(), S_OK);
    auto stopped = CounterOf(GrabFrame(g.grabber.get()));
    ASSERT_TRUE(stopped.has_value());
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(CounterOf(GrabFrame(g.grabber.get())), stopped);  // nothing arrives while stopped
    ASSERT_TRUE(SUCCEEDED(g.control->Run()));
    EXPECT_TRUE(WaitUntil([&] {
        auto now = CounterOf(GrabFrame(g.grabber.get()));
        return now && now != stopped;
    }));
}

double CpuSeconds() {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return u.ru_utime.tv_sec + u.ru_stime.tv_sec + (u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

TEST_F(PreviewGraphTest, UnplugMidStreamPrintsOnceKeepsTheLastSampleAndGoesIdle) {
    ScopedDevices devices("name=Loose formats=yuy2 modes=320x240@60 unplug-after=20");
    ScopedStandInRenderer renderer;
    testing::internal::CaptureStderr();
    PreviewGraph g;
    ASSERT_EQ(g.Build(0), S_OK);
    ASSERT_GT(WaitForSample(g.grabber.get()), 0);
    // The counter stops once the camera is gone.
    std::optional<uint32_t> last;
    EXPECT_TRUE(WaitUntil([&] {
        auto a = CounterOf(GrabFrame(g.grabber.get()));
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        auto b = CounterOf(GrabFrame(g.grabber.get()));
        last = b;
        return a && a == b;
    }));
    double cpu0 = CpuSeconds();
    auto wall0 = Clock::now();
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    double cpu = CpuSeconds() - cpu0;
    double wall = std::chrono::duration<double>(Clock::now() - wall0).count();
    EXPECT_LT(cpu, wall * 0.5) << "streaming threads spin after the error";
    Grab kept = GrabFrame(g.grabber.get());
    EXPECT_EQ(kept.hr, S_OK);
    EXPECT_EQ(CounterOf(kept), last);
    g.Release();
    std::string err = testing::internal::GetCapturedStderr();
    size_t lines = 0;
    for (size_t at = err.find("vemora: "); at != std::string::npos; at = err.find("vemora: ", at + 1)) ++lines;
    EXPECT_EQ(lines, 1u) << err;
}

TEST_F(PreviewGraphTest, DeviceFailingToStartFailsRunWithoutCrashing) {
    ScopedDevices devices("name=Dead formats=yuy2 modes=320x240 fail-start; name=Closed formats=yuy2 fail-open");
    ScopedStandInRenderer renderer;
    for (int index : {0, 1}) {
        testing::internal::CaptureStderr();
        PreviewGraph g;
        ASSERT_EQ(g.Build(0 + index, false), S_OK);
        EXPECT_TRUE(FAILED(g.control->Run()));
        LONG size = 0;
        EXPECT_TRUE(FAILED(g.grabber->GetCurrentBuffer(&size, nullptr)));
        EXPECT_EQ(g.control->Stop(), S_OK) << "device " << index;
        g.Release();
        std::string err = testing::internal::GetCapturedStderr();
        EXPECT_NE(err.find("vemora: "), std::string::npos) << "device " << index;
    }
}

// The real renderer in a widget that goes away while the graph streams.
TEST_F(PreviewGraphTest, OwnerWidgetDeletedWhileStreaming) {
    ScopedDevices devices("name=Cam formats=yuy2 modes=640x480@60");
    auto* owner = new QWidget;
    owner->resize(161, 113);
    owner->show();
    PreviewGraph g;
    ASSERT_EQ(g.Build(0, false), S_OK);
    g.window->put_Owner(WindowHandle(owner));
    g.window->put_Visible(OATRUE);
    ASSERT_TRUE(SUCCEEDED(g.control->Run()));
    ASSERT_GT(WaitForSample(g.grabber.get()), 0);
    WaitUntil([] { return false; }, std::chrono::milliseconds(100));
    delete owner;
    // Frames keep coming and are dropped; nothing touches the dead widget.
    auto before = CounterOf(GrabFrame(g.grabber.get()));
    EXPECT_TRUE(WaitUntil([&] {
        auto now = CounterOf(GrabFrame(g.grabber.get()));
        return now && now != before;
    }));
    g.Release();
}

// The camera's pool must not run dry while the grabber keeps a frame: the allocation query that
// reaches the camera asks for a buffer more than the branches hold.
TEST_F(PreviewGraphTest, AllocationQueryAsksTheCameraForTheKeptFrame) {
    ScopedDevices devices("name=Cam formats=yuy2 modes=640x480");
    ScopedStandInRenderer renderer;  // keeps nothing: asks for no buffer itself
    PreviewGraph g;
    ASSERT_EQ(g.Build(0, false), S_OK);
    ASSERT_TRUE(SUCCEEDED(g.control->Pause()));
    ComPtr<IGstFilter> capture;
    ASSERT_EQ(g.capture.As(capture), S_OK);
    auto pad = dshow_internal::GstRef<GstPad>::Adopt(gst_element_get_static_pad(capture->Element(), "src"));
    auto caps = dshow_internal::GstRef<GstCaps>::Adopt(
        gst_caps_from_string("video/x-raw,format=YUY2,width=640,height=480,framerate=30/1"));
    auto query = dshow_internal::GstRef<GstQuery>::Adopt(gst_query_new_allocation(caps.get(), TRUE));
    ASSERT_TRUE(gst_pad_peer_query(pad.get(), query.get()));
    ASSERT_GE(gst_query_get_n_allocation_pools(query.get()), 1u);
    guint size = 0, min = 0, max = 0;
    gst_query_parse_nth_allocation_pool(query.get(), 0, nullptr, &size, &min, &max);
    EXPECT_GE(min, 2u);  // the grabber's kept frame, and the tee's one for its two branches
    EXPECT_TRUE(gst_query_find_allocation_meta(query.get(), GST_VIDEO_META_API_TYPE, nullptr));
    EXPECT_EQ(g.control->Stop(), S_OK);
}

// The real renderer paints what the grabber holds: the same picture, upright, filling the widget.
TEST_F(PreviewGraphTest, PreviewWidgetShowsTheSamePictureAsTheGrab) {
    ScopedDevices devices("name=Cam formats=yuy2 modes=640x480@30 top=c83c28 bottom=285ad2");
    QWidget owner;
    owner.resize(161, 113);
    owner.show();
    PreviewGraph g;
    ASSERT_EQ(g.Build(0, false), S_OK);
    g.window->put_Owner(WindowHandle(&owner));
    g.window->put_Visible(OATRUE);
    ComPtr<IBaseFilter> renderer;
    ASSERT_EQ(g.graph->FindFilterByName("Video Renderer", renderer.put()), S_OK);
    ASSERT_TRUE(SUCCEEDED(g.control->Run()));
    QImage shown;
    ASSERT_TRUE(WaitUntil([&] {
        shown = VideoRendererShownImageForTesting(renderer.get());
        return !shown.isNull();
    }));
    ASSERT_GT(WaitForSample(g.grabber.get()), 0);
    Grab grab = GrabFrame(g.grabber.get());
    ASSERT_EQ(grab.hr, S_OK);
    auto near = [](QRgb a, vcam::Rgb b) {
        return std::abs(qRed(a) - b.r) <= 8 && std::abs(qGreen(a) - b.g) <= 8 && std::abs(qBlue(a) - b.b) <= 8;
    };
    // Away from the counter (top left) and the split: the upper and the lower colour, as in the grab.
    vcam::BgrView v = grab.view();
    vcam::Rgb top = v.At(v.width * 3 / 4, v.height / 4), bottom = v.At(v.width / 2, v.height * 3 / 4);
    EXPECT_TRUE(near(shown.pixel(shown.width() * 3 / 4, shown.height() / 4), top));
    EXPECT_TRUE(near(shown.pixel(shown.width() / 2, shown.height() * 3 / 4), bottom));
    EXPECT_TRUE(near(shown.pixel(shown.width() - 1, 0), top));
    EXPECT_TRUE(near(shown.pixel(shown.width() - 1, shown.height() - 1), bottom));
    g.Release();
}

}  // namespace
}  // namespace streamtest
