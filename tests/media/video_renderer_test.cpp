// The default video renderer: frames through a real pipeline into the surface widget, window calls, owner lifetime,
// stop, device pixel ratio.
#include <gtest/gtest.h>

// Our platform headers first: GLib's TRUE/FALSE macros must not precede the COM core's constants.
#include "platform/dshow/dshow.h"
#include "platform/dshow/gst_filter.h"
#include "platform/dshow/streaming_handover.h"
#include "platform/dshow/video_renderer.h"
#include "platform/dshow/video_renderer_testing.h"
#include "platform/dshow/video_surface.h"
#include "platform/window/window_handle.h"
#include "tests/media/frame_fixtures.h"

#include <gst/app/gstappsrc.h>
#include <gst/base/gstbasesink.h>
#include <gst/gst.h>
#include <gst/video/video.h>
#if VEMORA_QT_GUI_PRIVATE
#include <qpa/qwindowsysteminterface.h>
#endif
#if VEMORA_RENDERER_ON_X11
#include "tests/window/x11_test_support.h"
#endif

#include <QApplication>
#include <QElapsedTimer>
#include <QPixmap>
#include <QPointer>
#include <QProcess>
#include <QScreen>
#include <QWidget>
#include <QWindow>
#include <atomic>
#include <chrono>
#include <functional>
#include <list>
#include <string>
#include <thread>

namespace {

using fixtures::Pattern;
using fixtures::Rgb;
using media::PixelFormat;

constexpr Pattern kQuadrants{{255, 0, 0}, {0, 0, 255}, {30, 160, 90}, {240, 200, 20}};
constexpr Pattern kOther{{250, 250, 250}, {10, 10, 10}, {10, 10, 10}, {250, 250, 250}};

struct GstDeleter {
    void operator()(GstElement* e) const {
        gst_element_set_state(e, GST_STATE_NULL);
        gst_object_unref(e);
    }
};

GstVideoFormat GstFormat(PixelFormat f) {
    switch (f) {
        case PixelFormat::YUY2:
            return GST_VIDEO_FORMAT_YUY2;
        case PixelFormat::NV12:
            return GST_VIDEO_FORMAT_NV12;
        case PixelFormat::I420:
            return GST_VIDEO_FORMAT_I420;
        case PixelFormat::BGR:
            return GST_VIDEO_FORMAT_BGR;
        case PixelFormat::RGB:
            return GST_VIDEO_FORMAT_RGB;
        case PixelFormat::BGRx:
            return GST_VIDEO_FORMAT_BGRx;
        default:
            return GST_VIDEO_FORMAT_UNKNOWN;
    }
}

GstCaps* CapsFor(PixelFormat f, int w, int h, media::ColorMatrix matrix = media::ColorMatrix::BT601) {
    if (f == PixelFormat::MJPEG)
        return gst_caps_new_simple("image/jpeg", "width", G_TYPE_INT, w, "height", G_TYPE_INT, h, "framerate",
                                   GST_TYPE_FRACTION, 30, 1, nullptr);
    GstVideoInfo info;
    gst_video_info_set_format(&info, GstFormat(f), w, h);
    info.fps_n = 30;
    info.fps_d = 1;
    if (GST_VIDEO_INFO_IS_YUV(&info)) {
        info.colorimetry.matrix =
            matrix == media::ColorMatrix::BT709 ? GST_VIDEO_COLOR_MATRIX_BT709 : GST_VIDEO_COLOR_MATRIX_BT601;
        info.colorimetry.range = GST_VIDEO_COLOR_RANGE_16_235;
    }
    return gst_video_info_to_caps(&info);
}

// A buffer holding a copy of `n` bytes. With `alive`, its memory counts itself there while it
// exists, as a camera's pool sees its buffers come back.
GstBuffer* NewBytes(const void* data, size_t n, std::atomic<int>* alive) {
    if (!alive) return gst_buffer_new_memdup(data, n);
    struct Block {
        void* bytes;
        std::atomic<int>* alive;
    };
    auto* block = g_new(Block, 1);
    block->bytes = g_memdup2(data, n);
    block->alive = alive;
    ++*alive;
    return gst_buffer_new_wrapped_full(GST_MEMORY_FLAG_READONLY, block->bytes, n, 0, n, block, [](gpointer p) {
        auto* b = static_cast<Block*>(p);
        --*b->alive;
        g_free(b->bytes);
        g_free(b);
    });
}

// Copies a test frame into a GstBuffer: as laid out by the fixture and described by a video meta, or
// repacked into GStreamer's default layout without one.
GstBuffer* BufferFor(const fixtures::TestFrame& frame, bool withMeta, std::atomic<int>* alive = nullptr) {
    const media::FrameView& v = frame.view;
    if (v.format == PixelFormat::MJPEG) return NewBytes(v.planes[0], v.size, alive);
    GstVideoInfo info;
    gst_video_info_set_format(&info, GstFormat(v.format), v.width, v.height);
    const int planes = GST_VIDEO_INFO_N_PLANES(&info);
    if (withMeta) {
        GstBuffer* buffer = NewBytes(v.planes[0], v.size, alive);
        gsize offsets[GST_VIDEO_MAX_PLANES] = {};
        gint strides[GST_VIDEO_MAX_PLANES] = {};
        for (int i = 0; i < planes; ++i) {
            offsets[i] = static_cast<gsize>(v.planes[i] - v.planes[0]);
            strides[i] = v.strides[i];
        }
        gst_buffer_add_video_meta_full(buffer, GST_VIDEO_FRAME_FLAG_NONE, GstFormat(v.format), v.width, v.height,
                                       planes, offsets, strides);
        return buffer;
    }
    GstBuffer* buffer = gst_buffer_new_allocate(nullptr, GST_VIDEO_INFO_SIZE(&info), nullptr);
    GstVideoFrame out;
    gst_video_frame_map(&out, &info, buffer, GST_MAP_WRITE);
    for (int i = 0; i < planes; ++i) {
        const int rows = GST_VIDEO_FRAME_COMP_HEIGHT(&out, i == 0 ? 0 : i);
        int rowBytes =
            GST_VIDEO_FRAME_COMP_WIDTH(&out, i == 0 ? 0 : i) * GST_VIDEO_FRAME_COMP_PSTRIDE(&out, i == 0 ? 0 : i);
        if (v.format == PixelFormat::YUY2) rowBytes = static_cast<int>(fixtures::HalfUp(v.width) * 4);
        if (v.format == PixelFormat::NV12 && i == 1) rowBytes = static_cast<int>(fixtures::HalfUp(v.width) * 2);
        auto* dst = static_cast<uint8_t*>(GST_VIDEO_FRAME_PLANE_DATA(&out, i));
        for (int r = 0; r < rows; ++r)
            std::memcpy(dst + r * GST_VIDEO_FRAME_PLANE_STRIDE(&out, i), v.planes[i] + r * v.strides[i], rowBytes);
    }
    gst_video_frame_unmap(&out);
    return buffer;
}

bool Near(QRgb px, Rgb want, int tol) {
    return std::abs(qRed(px) - want.r) <= tol && std::abs(qGreen(px) - want.g) <= tol &&
           std::abs(qBlue(px) - want.b) <= tol;
}

std::string Describe(QRgb px) {
    return "R=" + std::to_string(qRed(px)) + " G=" + std::to_string(qGreen(px)) + " B=" + std::to_string(qBlue(px));
}

// Runs the UI thread's events until `done` or the deadline.
bool WaitFor(const std::function<bool()>& done, int ms = 5000, const std::function<void()>& tick = {}) {
    QElapsedTimer timer;
    timer.start();
    while (timer.elapsed() < ms) {
        if (tick) tick();
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
        if (done()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    QCoreApplication::processEvents();
    return done();
}

// An owner widget, a renderer and a pipeline appsrc → renderer.
class RendererTest : public testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(gst_init_check(nullptr, nullptr, nullptr));
        owner_ = new QWidget;
        owner_->resize(300, 200);
        owner_->show();
        ASSERT_EQ(CreateVideoRenderer(IID_IVideoWindow, window_.put_void()), S_OK);
        ASSERT_TRUE(SUCCEEDED(window_.As(filter_)));
    }

    void TearDown() override {
        StopFeed();
        pipeline_.reset();
        filter_.reset();
        window_.reset();
        delete owner_.data();
        QCoreApplication::processEvents();
    }

    // The renderer placed in the owner as the program places it.
    void Place(int x, int y, int w, int h) {
        ASSERT_EQ(window_->put_WindowStyle(WS_CHILD | WS_CLIPSIBLINGS), S_OK);
        ASSERT_EQ(window_->put_Owner(WindowHandle(owner_.data())), S_OK);
        ASSERT_EQ(window_->SetWindowPosition(x, y, w, h), S_OK);
        ASSERT_EQ(window_->put_Visible(OATRUE), S_OK);
    }

    // Frames are made on the source's own streaming thread when it asks for data, as a camera
    // makes them: the renderer sees buffers born on the thread that renders them.
    struct Feed {
        std::atomic<const fixtures::TestFrame*> frame{nullptr};
        std::atomic<bool> withMeta{true};
        std::atomic<bool> stopping{false};
        std::atomic<int> remaining{-1};  // frames left before end of stream; -1: endless
        std::atomic<bool> counted{false};
    };
    static inline std::atomic<int> alive_{0};  // counted buffers not yet freed

    static void NeedData(GstAppSrc* src, guint, gpointer user) {
        auto* feed = static_cast<Feed*>(user);
        if (feed->stopping) return;
        std::this_thread::sleep_for(std::chrono::milliseconds(4));  // a fast camera
        if (feed->remaining == 0) {
            gst_app_src_end_of_stream(src);
            return;
        }
        if (feed->remaining > 0) --feed->remaining;
        gst_app_src_push_buffer(src, BufferFor(*feed->frame.load(), feed->withMeta, feed->counted ? &alive_ : nullptr));
    }

    // Frames live as long as the fixture, past the pipeline that reads them.
    const fixtures::TestFrame& Make(PixelFormat format, int w, int h, const Pattern& p,
                                    media::ColorMatrix matrix = media::ColorMatrix::BT601) {
        frames_.push_back(fixtures::MakeFrame(format, w, h, p, matrix));
        return frames_.back();
    }

    void Start(GstCaps* caps, const fixtures::TestFrame& first, bool withMeta = true) {
        feed_.frame = &first;
        feed_.withMeta = withMeta;
        pipeline_.reset(gst_pipeline_new("test"));
        // As the program's graph does: the source's thread starts and ends where the race checker sees it.
        GstBus* bus = gst_element_get_bus(pipeline_.get());
        gst_bus_set_sync_handler(
            bus,
            [](GstBus*, GstMessage* message, gpointer channel) {
                dshow_internal::NoteStreamStatus(message, channel);
                return GST_BUS_PASS;
            },
            &feed_, nullptr);
        gst_object_unref(bus);
        src_ = gst_element_factory_make("appsrc", "src");
        ASSERT_NE(src_, nullptr);
        g_object_set(src_, "caps", caps, "format", GST_FORMAT_TIME, "is-live", TRUE, "do-timestamp", TRUE, nullptr);
        gst_caps_unref(caps);
        GstAppSrcCallbacks callbacks{};
        callbacks.need_data = NeedData;
        gst_app_src_set_callbacks(GST_APP_SRC(src_), &callbacks, &feed_, nullptr);
        gst_bin_add_many(GST_BIN(pipeline_.get()), src_, filter_->Element(), nullptr);
        ASSERT_TRUE(gst_element_link(src_, filter_->Element()));
        ASSERT_NE(SetState(GST_STATE_PLAYING), GST_STATE_CHANGE_FAILURE);
    }

    // Two pictures of one format, the first streaming.
    struct TwoFrames {
        const fixtures::TestFrame& first;
        const fixtures::TestFrame& second;
    };
    TwoFrames StartFirstOfTwo(PixelFormat format, int w, int h) {
        TwoFrames frames{Make(format, w, h, kQuadrants), Make(format, w, h, kOther)};
        Start(CapsFor(format, w, h), frames.first);
        return frames;
    }

    void StopFeed() {
        feed_.stopping = true;
        if (pipeline_) SetState(GST_STATE_NULL);
    }

    GstStateChangeReturn SetState(GstState state) {
        return dshow_internal::SetStateHandingOver(pipeline_.get(), state, &feed_);
    }

    QImage Shown() { return VideoRendererShownImageForTesting(window_.get()); }
    QWidget* Surface() { return VideoRendererSurfaceForTesting(window_.get()); }

    // Feeds `frame` until the surface shows an image of `size` whose top-left pixel has `probe`.
    bool ShowFrame(const fixtures::TestFrame& frame, QSize size, Rgb probe, int tol = 12) {
        feed_.frame = &frame;
        return WaitFor([&] {
            QImage img = Shown();
            return img.size() == size && Near(img.pixel(0, 0), probe, tol);
        });
    }

    void ExpectNoBusError() {
        GstBus* bus = gst_element_get_bus(pipeline_.get());
        GstMessage* msg = gst_bus_pop_filtered(bus, GST_MESSAGE_ERROR);
        if (msg) {
            GError* err = nullptr;
            gst_message_parse_error(msg, &err, nullptr);
            ADD_FAILURE() << "pipeline error: " << (err ? err->message : "?");
            if (err) g_error_free(err);
            gst_message_unref(msg);
        }
        gst_object_unref(bus);
    }

    // Checks the four corners and the quadrant centres of a picture of `p` filling `img`.
    static void ExpectQuadrants(const QImage& img, const Pattern& p, int tol) {
        const int w = img.width(), h = img.height();
        const struct {
            int x, y;
            Rgb want;
        } probes[] = {
            {0, 0, p.tl},         {w - 1, 0, p.tr},         {0, h - 1, p.bl},         {w - 1, h - 1, p.br},
            {w / 4, h / 4, p.tl}, {3 * w / 4, h / 4, p.tr}, {w / 4, 3 * h / 4, p.bl}, {3 * w / 4, 3 * h / 4, p.br}};
        for (const auto& pr : probes)
            EXPECT_TRUE(Near(img.pixel(pr.x, pr.y), pr.want, tol))
                << "at " << pr.x << "," << pr.y << ": " << Describe(img.pixel(pr.x, pr.y));
    }

    QPointer<QWidget> owner_;
    ComPtr<IVideoWindow> window_;
    ComPtr<IGstFilter> filter_;
    std::list<fixtures::TestFrame> frames_;
    Feed feed_;  // outlives the pipeline: TearDown ends the pipeline first
    std::unique_ptr<GstElement, GstDeleter> pipeline_;
    GstElement* src_ = nullptr;  // owned by the pipeline
};

// ---- Formats straight from the camera --------------------------------------------------------

struct FormatCase {
    PixelFormat format;
    int w, h;
    bool withMeta;
    media::ColorMatrix matrix;
};

class RendererFormats : public RendererTest, public testing::WithParamInterface<FormatCase> {};

TEST_P(RendererFormats, PaintsTheFrameUprightScaledToFillTheRectangle) {
    const FormatCase c = GetParam();
    Place(7, 9, 161, 113);
    QWidget* surface = Surface();
    ASSERT_NE(surface, nullptr);
    EXPECT_EQ(surface->parentWidget(), owner_.data());
    EXPECT_EQ(surface->geometry(), QRect(7, 9, 161, 113));
    const auto& frame = Make(c.format, c.w, c.h, kQuadrants, c.matrix);
    Start(CapsFor(c.format, c.w, c.h, c.matrix), frame, c.withMeta);
    const int tol = c.format == PixelFormat::MJPEG ? 12 : (c.matrix == media::ColorMatrix::BT709 ? 12 : 4);
    ASSERT_TRUE(ShowFrame(frame, QSize(161, 113), kQuadrants.tl, tol)) << "no frame shown";
    ExpectQuadrants(Shown(), kQuadrants, tol);
    // What the widget paints on screen is that picture, over its whole area.
    QImage painted = surface->grab().toImage();
    ASSERT_EQ(painted.size(), QSize(161, 113));
    ExpectQuadrants(painted, kQuadrants, tol);
    ExpectNoBusError();
}

INSTANTIATE_TEST_SUITE_P(Camera, RendererFormats,
                         testing::Values(FormatCase{PixelFormat::YUY2, 640, 480, true, media::ColorMatrix::BT601},
                                         FormatCase{PixelFormat::YUY2, 640, 480, false, media::ColorMatrix::BT601},
                                         FormatCase{PixelFormat::YUY2, 1280, 720, false, media::ColorMatrix::BT709},
                                         FormatCase{PixelFormat::NV12, 642, 482, true, media::ColorMatrix::BT601},
                                         FormatCase{PixelFormat::NV12, 640, 480, false, media::ColorMatrix::BT601},
                                         FormatCase{PixelFormat::I420, 641, 481, false, media::ColorMatrix::BT601},
                                         FormatCase{PixelFormat::BGR, 641, 3, false, media::ColorMatrix::BT601},
                                         FormatCase{PixelFormat::RGB, 320, 240, true, media::ColorMatrix::BT601},
                                         FormatCase{PixelFormat::BGRx, 320, 240, false, media::ColorMatrix::BT601},
                                         FormatCase{PixelFormat::MJPEG, 1280, 720, false, media::ColorMatrix::BT601}),
                         [](const auto& param_info) {
                             const FormatCase& c = param_info.param;
                             return std::string(fixtures::Name(c.format)) + "_" + std::to_string(c.w) + "x" +
                                    std::to_string(c.h) + (c.withMeta ? "_meta" : "") +
                                    (c.matrix == media::ColorMatrix::BT709 ? "_bt709" : "");
                         });

TEST_F(RendererTest, HdCapsWithoutColorimetryAreReadAsBt601) {
    // Cameras that name no colorimetry send BT.601 at every size; only caps that say BT.709 get it.
    Place(0, 0, 64, 36);
    const auto& frame = Make(PixelFormat::YUY2, 1280, 720, kQuadrants, media::ColorMatrix::BT601);
    Start(gst_caps_from_string("video/x-raw,format=YUY2,width=1280,height=720,framerate=30/1"), frame, false);
    ASSERT_TRUE(ShowFrame(frame, QSize(64, 36), kQuadrants.tl, 4)) << "read with another matrix";
    ExpectQuadrants(Shown(), kQuadrants, 4);
}

TEST_F(RendererTest, SinkTakesTheCameraFormatsAndNothingElse) {
    GstPad* pad = gst_element_get_static_pad(filter_->Element(), "sink");
    ASSERT_NE(pad, nullptr);
    GstCaps* accepted = gst_pad_query_caps(pad, nullptr);
    for (const char* ok : {"video/x-raw,format=YUY2,width=640,height=480",
                           "video/x-raw,format=NV12,width=1920,height=1080", "video/x-raw,format=I420,width=3,height=3",
                           "video/x-raw,format=BGR,width=64,height=48", "video/x-raw,format=RGB,width=64,height=48",
                           "video/x-raw,format=BGRx,width=64,height=48", "image/jpeg,width=1280,height=720"}) {
        GstCaps* caps = gst_caps_from_string(ok);
        EXPECT_TRUE(gst_caps_can_intersect(accepted, caps)) << ok;
        gst_caps_unref(caps);
    }
    for (const char* no :
         {"video/x-raw,format=UYVY,width=640,height=480", "video/x-raw,format=GRAY8,width=64,height=48",
          "video/x-raw(memory:DMABuf),format=NV12,width=64,height=48", "video/x-h264"}) {
        GstCaps* caps = gst_caps_from_string(no);
        EXPECT_FALSE(gst_caps_can_intersect(accepted, caps)) << no;
        gst_caps_unref(caps);
    }
    gst_caps_unref(accepted);
    gst_object_unref(pad);
}

// ---- Window calls -------------------------------------------------------------------------------

TEST_F(RendererTest, WindowCallsPlaceShowAndHideTheSurface) {
    LONG l = 1, t = 1, w = 1, h = 1, visible = 1;
    // Before an owner: stored and applied when one comes.
    ASSERT_EQ(window_->SetWindowPosition(3, 4, 50, 40), S_OK);
    ASSERT_EQ(window_->GetWindowPosition(&l, &t, &w, &h), S_OK);
    EXPECT_EQ(QRect(l, t, w, h), QRect(3, 4, 50, 40));
    ASSERT_EQ(window_->get_Visible(&visible), S_OK);
    EXPECT_EQ(visible, OAFALSE);
    EXPECT_EQ(Surface(), nullptr);
    ASSERT_EQ(window_->put_Owner(WindowHandle(owner_.data())), S_OK);
    QWidget* surface = Surface();
    ASSERT_NE(surface, nullptr);
    EXPECT_EQ(surface->geometry(), QRect(3, 4, 50, 40));
    EXPECT_FALSE(surface->isVisible());
    ASSERT_EQ(window_->put_Visible(OATRUE), S_OK);
    EXPECT_TRUE(surface->isVisible());
    ASSERT_EQ(window_->get_Visible(&visible), S_OK);
    EXPECT_EQ(visible, OATRUE);
    ASSERT_EQ(window_->SetWindowPosition(0, 0, 161, 113), S_OK);
    EXPECT_EQ(surface->geometry(), QRect(0, 0, 161, 113));
    ASSERT_EQ(window_->put_Visible(OAFALSE), S_OK);
    EXPECT_FALSE(surface->isVisible());
    // The panel keeps its behaviour: the surface takes neither focus nor the mouse.
    EXPECT_EQ(surface->focusPolicy(), Qt::NoFocus);
    EXPECT_TRUE(surface->testAttribute(Qt::WA_TransparentForMouseEvents));
    // Refused arguments change nothing.
    EXPECT_EQ(window_->put_Visible(1), E_INVALIDARG);
    EXPECT_EQ(window_->SetWindowPosition(0, 0, -1, 10), E_INVALIDARG);
    EXPECT_EQ(window_->GetWindowPosition(&l, &t, &w, nullptr), E_POINTER);
    EXPECT_EQ(window_->get_Visible(nullptr), E_POINTER);
    EXPECT_EQ(surface->geometry(), QRect(0, 0, 161, 113));
}

TEST_F(RendererTest, OwnerHandleThatNamesNoWidgetIsRefused) {
    EXPECT_EQ(window_->put_Owner(static_cast<OAHWND>(0x7fff0001)), E_INVALIDARG);
    EXPECT_EQ(Surface(), nullptr);
}

TEST_F(RendererTest, OneObjectAnswersFilterWindowAndElement) {
    ComPtr<IBaseFilter> base;
    ASSERT_TRUE(SUCCEEDED(window_.As(base)));
    ComPtr<IUnknown> a, b;
    ASSERT_TRUE(SUCCEEDED(base.As(a)));
    ASSERT_TRUE(SUCCEEDED(filter_.As(b)));
    EXPECT_EQ(a.get(), b.get());
    filter_->JoinedGraph(nullptr, "Video Renderer");
    FILTER_INFO info;
    ASSERT_EQ(base->QueryFilterInfo(&info), S_OK);
    EXPECT_STREQ(info.achName, "Video Renderer");
    ASSERT_NE(filter_->Element(), nullptr);
    EXPECT_TRUE(GST_IS_BASE_SINK(filter_->Element()));
}

TEST(RendererClass, IsRegisteredAsTheDefaultVideoRenderer) {
    ASSERT_TRUE(SUCCEEDED(CoInitialize(nullptr)));
    {
        ComPtr<IBaseFilter> filter;
        ASSERT_EQ(CoCreateInstance(CLSID_VideoRenderer, filter), S_OK);
        ComPtr<IVideoWindow> window;
        ComPtr<IGstFilter> element;
        EXPECT_EQ(filter.As(window), S_OK);
        EXPECT_EQ(filter.As(element), S_OK);
    }
    CoUninitialize();
}

// ---- Lifetime -----------------------------------------------------------------------------------

TEST_F(RendererTest, StoppedGraphKeepsTheLastFrameOnScreen) {
    Place(0, 0, 161, 113);
    const auto& frame = Make(PixelFormat::YUY2, 640, 480, kQuadrants);
    Start(CapsFor(PixelFormat::YUY2, 640, 480), frame);
    ASSERT_TRUE(ShowFrame(frame, QSize(161, 113), kQuadrants.tl));
    feed_.stopping = true;
    ASSERT_EQ(SetState(GST_STATE_NULL), GST_STATE_CHANGE_SUCCESS);
    WaitFor([] { return false; }, 100);
    ExpectQuadrants(Surface()->grab().toImage(), kQuadrants, 4);
    // Hiding and showing again repaints the same frame.
    window_->put_Visible(OAFALSE);
    window_->put_Visible(OATRUE);
    ExpectQuadrants(Surface()->grab().toImage(), kQuadrants, 4);
}

TEST_F(RendererTest, NewerFramesReplaceOlderOnes) {
    Place(0, 0, 80, 60);
    const auto [first, second] = StartFirstOfTwo(PixelFormat::NV12, 320, 240);
    ASSERT_TRUE(ShowFrame(first, QSize(80, 60), kQuadrants.tl));
    ASSERT_TRUE(ShowFrame(second, QSize(80, 60), kOther.tl));
    ExpectQuadrants(Shown(), kOther, 4);
    // A resized surface gets frames of its new size.
    window_->SetWindowPosition(0, 0, 120, 90);
    ASSERT_TRUE(ShowFrame(first, QSize(120, 90), kQuadrants.tl));
}

TEST_F(RendererTest, OwnerDeletedWhileStreamingDropsFramesWithoutHarm) {
    Place(0, 0, 161, 113);
    const auto& frame = Make(PixelFormat::YUY2, 640, 480, kQuadrants);
    Start(CapsFor(PixelFormat::YUY2, 640, 480), frame);
    ASSERT_TRUE(ShowFrame(frame, QSize(161, 113), kQuadrants.tl));
    // Frames keep arriving on the streaming thread while the owner and its children go away.
    WaitFor([] { return false; }, 50);
    delete owner_.data();
    EXPECT_EQ(Surface(), nullptr);
    WaitFor([] { return false; }, 200);
    // The window calls still answer; the renderer goes away cleanly later.
    EXPECT_EQ(window_->SetWindowPosition(0, 0, 10, 10), S_OK);
    EXPECT_EQ(window_->put_Visible(OATRUE), S_OK);
    EXPECT_TRUE(Shown().isNull());
    EXPECT_EQ(GST_STATE(pipeline_.get()), GST_STATE_PLAYING);
    ExpectNoBusError();
}

TEST_F(RendererTest, ReleasingTheRendererDeletesItsSurface) {
    Place(0, 0, 161, 113);
    QPointer<QWidget> surface = Surface();
    ASSERT_FALSE(surface.isNull());
    const auto& frame = Make(PixelFormat::BGR, 64, 48, kQuadrants);
    Start(CapsFor(PixelFormat::BGR, 64, 48), frame, false);
    ASSERT_TRUE(ShowFrame(frame, QSize(161, 113), kQuadrants.tl));
    // The graph's pipeline may outlive the filter's last reference: it keeps streaming, frames dropped.
    filter_.reset();
    window_.reset();
    EXPECT_TRUE(surface.isNull());
    EXPECT_TRUE(owner_->findChildren<QWidget*>().isEmpty());
    WaitFor([] { return false; }, 100);
    ExpectNoBusError();
}

TEST_F(RendererTest, NoBufferIsHeldAfterItWasRendered) {
    Place(0, 0, 161, 113);
    const auto& frame = Make(PixelFormat::YUY2, 320, 240, kQuadrants);
    feed_.counted = true;
    alive_ = 0;
    feed_.remaining = 8;  // then end of stream: no buffer may stay behind in the sink
    Start(CapsFor(PixelFormat::YUY2, 320, 240), frame);
    ASSERT_TRUE(ShowFrame(frame, QSize(161, 113), kQuadrants.tl));
    EXPECT_TRUE(WaitFor([&] { return feed_.remaining == 0 && alive_ == 0; }, 3000))
        << alive_.load() << " buffers still held";
    EXPECT_EQ(GST_STATE(pipeline_.get()), GST_STATE_PLAYING);
}

// Ways the surface stops being seen, and is seen again.
struct Concealment {
    const char* name;
    std::function<void(IVideoWindow*, QWidget*owner)> hide, show;
    friend void PrintTo(const Concealment& c, std::ostream* os) { *os << c.name; }
};

class RendererConcealed : public RendererTest, public testing::WithParamInterface<Concealment> {};

// Shown again, the surface shows the newest frame that came while it was hidden at once: the camera
// may send nothing more for a whole frame period (here: nothing at all).
TEST_P(RendererConcealed, ShownAgainShowsTheNewestFrameThatCameWhileHiddenWithoutWaitingForAnother) {
    Place(0, 0, 100, 80);
    const auto [first, second] = StartFirstOfTwo(PixelFormat::MJPEG, 320, 240);
    ASSERT_TRUE(ShowFrame(first, QSize(100, 80), kQuadrants.tl));
    GetParam().hide(window_.get(), owner_.data());
    WaitFor([] { return false; }, 50);  // a frame already being rendered lands
    const uint64_t rendered = VideoRendererRenderedFramesForTesting(window_.get());
    feed_.frame = &second;
    WaitFor([] { return false; }, 150);
    feed_.stopping = true;              // the camera sends nothing more
    WaitFor([] { return false; }, 50);  // a frame on its way arrives
    EXPECT_EQ(VideoRendererRenderedFramesForTesting(window_.get()), rendered) << "nothing is rendered while hidden";
    ExpectQuadrants(Shown(), kQuadrants, 12);

    GetParam().show(window_.get(), owner_.data());
    QCoreApplication::processEvents();
    ExpectQuadrants(Shown(), kOther, 12);
    ExpectQuadrants(Surface()->grab().toImage(), kOther, 12);
}

const Concealment kConcealments[] = {
    {"SurfaceHidden", [](IVideoWindow* w, QWidget*) { w->put_Visible(OAFALSE); },
     [](IVideoWindow* w, QWidget*) { w->put_Visible(OATRUE); }},
    {"OwnerMinimised", [](IVideoWindow*, QWidget* owner) { owner->showMinimized(); },
     [](IVideoWindow*, QWidget* owner) { owner->showNormal(); }},
#if VEMORA_QT_GUI_PRIVATE
    // The order of an X11 window manager that unmaps a minimised window (KWin for Xwayland clients): shown
    // again, the window is exposed while its state still says minimised, and only then restored.
    {"OwnerExposedWhileStillMinimisedThenRestored", [](IVideoWindow*, QWidget* owner) { owner->showMinimized(); },
     [](IVideoWindow*, QWidget* owner) {
         QWindow* window = owner->windowHandle();
         QWindowSystemInterface::handleExposeEvent<QWindowSystemInterface::SynchronousDelivery>(
             window, QRect(QPoint(), window->size()));
         QWindowSystemInterface::handleWindowStateChanged<QWindowSystemInterface::SynchronousDelivery>(
             window, Qt::WindowNoState);
     }},
#endif
};
INSTANTIATE_TEST_SUITE_P(Kinds, RendererConcealed, testing::ValuesIn(kConcealments),
                         [](const auto& c) { return std::string(c.param.name); });

// The slot keeps only the newest frame for the surface and posts one update for however many frames
// come before the UI thread gets to it; frames it replaced are let go unrendered, a hidden surface
// gets no update and renders nothing, and a buffer offered twice is shown once.
TEST(FrameSlotHandOver, OnlyTheNewestFrameIsRenderedAndOneUpdateIsPosted) {
    QWidget owner;
    auto slot = std::make_shared<preview::FrameSlot>();
    new preview::PreviewSurface(&owner, slot);  // owned by `owner`; attaches itself
    std::vector<uint64_t> rendered, released;
    struct Kept final : preview::PendingFrame {
        Kept(uint64_t arrival, std::vector<uint64_t>& r, std::vector<uint64_t>& x)
            : PendingFrame(arrival, 0), renders(r), releases(x) {}
        ~Kept() override { releases.push_back(arrival()); }
        bool Render(QImage& image, media::PreviewScratch&) override {
            renders.push_back(arrival());
            image.fill(qRgb(0, 0, static_cast<int>(arrival())));
            return true;
        }
        std::vector<uint64_t>& renders;
        std::vector<uint64_t>& releases;
    };
    const auto offer = [&](uint64_t arrival) { slot->Offer(std::make_unique<Kept>(arrival, rendered, released)); };
    const auto runEvents = [] {
        for (int i = 0; i < 3; ++i) QCoreApplication::processEvents();
    };

    slot->SetTarget(QSize(4, 4));
    offer(1);
    offer(2);  // before the UI thread took the first: the first is stale
    EXPECT_EQ(released, std::vector<uint64_t>{1});
    runEvents();
    EXPECT_EQ(rendered, std::vector<uint64_t>{2});
    EXPECT_EQ(released, (std::vector<uint64_t>{1, 2}));  // rendered, then its buffer let go
    EXPECT_EQ(slot->Published(), 1u);

    offer(2);  // the same buffer again (preroll, then render): not shown twice
    runEvents();
    EXPECT_EQ(rendered, std::vector<uint64_t>{2});
    offer(3);  // a posted update was consumed above: the next frame posts again
    runEvents();
    EXPECT_EQ(rendered, (std::vector<uint64_t>{2, 3}));

    slot->SetTarget(QSize());  // hidden: kept, not rendered
    offer(4);
    offer(5);
    runEvents();
    EXPECT_EQ(rendered, (std::vector<uint64_t>{2, 3}));
    EXPECT_EQ(released.back(), 4u);
    EXPECT_FALSE(slot->TakePending(QSize())) << "an empty target takes nothing";
    std::unique_ptr<preview::PendingFrame> kept = slot->TakePending(QSize(4, 4));
    ASSERT_TRUE(kept);
    EXPECT_EQ(kept->arrival(), 5u);

    slot->Attach(nullptr);  // detached: frames are dropped at once
    slot->SetTarget(QSize(4, 4));
    offer(6);
    EXPECT_EQ(released.back(), 6u);
    EXPECT_FALSE(slot->TakePending(QSize(4, 4)));
}

// The frame kept for a hidden surface is the camera's own buffer: stopping the graph gives it back.
TEST_F(RendererTest, StoppingWhileHiddenGivesTheKeptBufferBack) {
    Place(0, 0, 161, 113);
    const auto& frame = Make(PixelFormat::YUY2, 320, 240, kQuadrants);
    Start(CapsFor(PixelFormat::YUY2, 320, 240), frame);
    ASSERT_TRUE(ShowFrame(frame, QSize(161, 113), kQuadrants.tl));
    window_->put_Visible(OAFALSE);
    alive_ = 0;
    feed_.counted = true;
    WaitFor([] { return false; }, 150);
    feed_.stopping = true;
    ASSERT_EQ(SetState(GST_STATE_READY), GST_STATE_CHANGE_SUCCESS);
    EXPECT_TRUE(WaitFor([] { return alive_ == 0; }, 3000)) << alive_.load() << " buffers still held";
}

TEST_F(RendererTest, FramesArePaintedInTheOrderTheyArrivedNeverAnOlderAfterANewer) {
    Place(0, 0, 161, 113);
    const auto& frame = Make(PixelFormat::MJPEG, 640, 480, kQuadrants);
    struct Paint {
        uint64_t sequence;
        int64_t arrived, painted;
    };
    std::vector<Paint> paints;
    VideoRendererOnPaintForTesting(window_.get(), [&](const PreviewPaint& p) {
        paints.push_back({p.sequence, p.arrivedNs, p.paintedNs});
    });
    Start(CapsFor(PixelFormat::MJPEG, 640, 480), frame);
    // Repaints of the same frame come in between (a hide and show, an expose), as on a desktop.
    ASSERT_TRUE(WaitFor([&] { return paints.size() >= 30; }, 10000,
                        [&] {
                            if (paints.size() % 7 == 3) Surface()->repaint();
                        }));
    VideoRendererOnPaintForTesting(window_.get(), {});
    for (size_t i = 0; i < paints.size(); ++i) {
        SCOPED_TRACE("paint " + std::to_string(i));
        EXPECT_GT(paints[i].sequence, 0u);
        EXPECT_LE(paints[i].arrived, paints[i].painted);
        if (i == 0) continue;
        EXPECT_GE(paints[i].sequence, paints[i - 1].sequence);
        if (paints[i].sequence == paints[i - 1].sequence)
            EXPECT_EQ(paints[i].arrived, paints[i - 1].arrived);
        else  // equal only for one buffer prerolled and then rendered again
            EXPECT_GE(paints[i].arrived, paints[i - 1].arrived);
    }
    EXPECT_GT(paints.back().sequence, paints.front().sequence);
    EXPECT_LE(paints.back().sequence, VideoRendererRenderedFramesForTesting(window_.get()));
}

#if VEMORA_RENDERER_ON_X11
// ---- On an X server ----------------------------------------------------------------------------

// Counts the paint events a widget gets.
class PaintCounter : public QObject {
public:
    int paints = 0;

protected:
    bool eventFilter(QObject*, QEvent* event) override {
        if (event->type() == QEvent::Paint) ++paints;
        return false;
    }
};

// On X11 the surface is a window of its own and each frame goes straight into it, one request per
// frame: no repaint through Qt's backing store, whose every repaint of the same region waits for the
// server's answer. The window's pixels, read back from the server, show each new frame upright. On a
// screen whose windows do not take 32-bit pixels as they are (16 bits), frames are painted through Qt.
TEST_F(RendererTest, OnX11FramesGoStraightIntoTheSurfacesWindowWhereItsPixelsFitElseThroughQt) {
    ASSERT_EQ(QGuiApplication::platformName(), QLatin1String("xcb"));
    const int depth = QGuiApplication::primaryScreen()->depth();
    ASSERT_TRUE(depth == 24 || depth == 16) << depth;
    const bool direct = depth == 24;
    Place(0, 0, 161, 113);
    ASSERT_TRUE(QTest::qWaitForWindowExposed(owner_.data(), 5000));
    const auto [first, second] = StartFirstOfTwo(PixelFormat::YUY2, 640, 480);
    ASSERT_TRUE(ShowFrame(first, QSize(161, 113), kQuadrants.tl));
    QWidget* surface = Surface();
    ASSERT_NE(surface->internalWinId(), 0u) << "the surface has a native window";
    ASSERT_NE(surface->internalWinId(), owner_->internalWinId());
    ASSERT_TRUE(x11_test::WaitViewable(surface->internalWinId()));

    PaintCounter counter;
    surface->installEventFilter(&counter);
    const uint64_t before = VideoRendererRenderedFramesForTesting(window_.get());
    ASSERT_TRUE(ShowFrame(second, QSize(161, 113), kOther.tl));
    ASSERT_TRUE(WaitFor([&] { return VideoRendererRenderedFramesForTesting(window_.get()) >= before + 10; }));
    surface->removeEventFilter(&counter);
    // An expose or a grab paints through Qt, with the same picture.
    ExpectQuadrants(Surface()->grab().toImage(), kOther, 12);
    if (!direct) {
        EXPECT_GE(counter.paints, 10) << "frames on a 16-bit screen are painted through Qt";
        return;
    }
    EXPECT_LE(counter.paints, 1) << "frames were painted through the backing store";
    const QImage window = x11_test::ReadBack(surface->internalWinId(), QRect(0, 0, 161, 113));
    ASSERT_EQ(window.size(), QSize(161, 113));
    ExpectQuadrants(window, kOther, 12);
    feed_.frame = &first;
    ASSERT_TRUE(WaitFor([&] {
        const QImage w = x11_test::ReadBack(surface->internalWinId(), QRect(0, 0, 161, 113));
        return !w.isNull() && Near(w.pixel(0, 0), kQuadrants.tl, 12);
    }));
    ExpectQuadrants(x11_test::ReadBack(surface->internalWinId(), QRect(0, 0, 161, 113)), kQuadrants, 12);
}
#endif

// ---- Device pixel ratio -------------------------------------------------------------------------

// Runs in a child process started with QT_SCALE_FACTOR=2 by the test below (the scale factor is
// read once, when the application starts).
TEST_F(RendererTest, DprChildRendersAtDevicePixels) {
    if (qEnvironmentVariableIsEmpty("VEMORA_DPR_CHILD")) GTEST_SKIP() << "runs in the child process only";
    ASSERT_DOUBLE_EQ(owner_->devicePixelRatioF(), 2.0);
    Place(0, 0, 161, 113);
    const auto& frame = Make(PixelFormat::MJPEG, 1280, 720, kQuadrants);
    Start(CapsFor(PixelFormat::MJPEG, 1280, 720), frame);
    ASSERT_TRUE(ShowFrame(frame, QSize(322, 226), kQuadrants.tl));
    QImage shown = Shown();
    EXPECT_DOUBLE_EQ(shown.devicePixelRatio(), 2.0);
    ExpectQuadrants(shown, kQuadrants, 12);
    QImage painted = Surface()->grab().toImage();
    EXPECT_EQ(painted.size(), QSize(322, 226));
    ExpectQuadrants(painted, kQuadrants, 12);
}

TEST(RendererDpr, SurfaceAtScaleTwoIsRenderedAtTwiceThePixels) {
    if (!qEnvironmentVariableIsEmpty("VEMORA_DPR_CHILD")) GTEST_SKIP();
#if defined(__SANITIZE_THREAD__)
    // ThreadSanitizer stops a process that starts threads after forking one; nothing here is about threads.
    GTEST_SKIP() << "child process not started under ThreadSanitizer";
#endif
    QProcess child;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("QT_SCALE_FACTOR", "2");
    env.insert("VEMORA_DPR_CHILD", "1");
    child.setProcessEnvironment(env);
    child.setProcessChannelMode(QProcess::MergedChannels);
    child.start(QCoreApplication::applicationFilePath(), {"--gtest_filter=RendererTest.DprChildRendersAtDevicePixels"});
    ASSERT_TRUE(child.waitForFinished(60000)) << "child did not finish";
    const QString out = QString::fromLocal8Bit(child.readAll());
    EXPECT_EQ(child.exitCode(), 0) << out.toStdString();
    EXPECT_TRUE(out.contains("[  PASSED  ] 1 test")) << out.toStdString();
}

}  // namespace
