// Cameras whose frames are unlike their caps, on the real platform: short raw buffers, JPEGs of another size,
// damaged and random frames, and a format change in the middle of a grab. Runs under G_DEBUG=fatal-criticals.
#include "platform/com/com.h"  // before GLib

#include <gtest/gtest.h>

#include <QImage>
#include <QWidget>
#include <cstring>
#include <optional>
#include <ostream>
#include <set>
#include <string>
#include <thread>

#include "platform/dshow/dshow.h"
#include "platform/dshow/video_frame.h"
#include "platform/dshow/video_renderer_testing.h"
#include "platform/window/window_handle.h"
#include "streaming_test_util.h"

namespace streamtest {
namespace {

constexpr vcam::Rgb kTop{200, 60, 40};
constexpr vcam::Rgb kBottom{40, 90, 210};
constexpr const char* kColours = " top=c83c28 bottom=285ad2";

size_t Count(const std::string& text, const std::string& what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
}

vcam::BgrView ViewOf(const QImage& image) {
    vcam::BgrView v;
    v.data = image.constBits();
    v.width = image.width();
    v.height = image.height();
    v.stride = image.bytesPerLine();
    v.pixelBytes = 4;
    return v;
}

// The preview graph with the real renderer in a widget of the usual panel size.
class LyingCameraTest : public StreamingTest {
protected:
    void TearDown() override {
        g_.Release();
        renderer_ = nullptr;
        StreamingTest::TearDown();
    }

    void Start(const std::string& description) {
        devices_.emplace(description);
        owner_.resize(161, 113);
        owner_.show();
        ASSERT_EQ(g_.Build(0, false), S_OK);
        g_.window->put_Owner(WindowHandle(&owner_));
        g_.window->put_Visible(OATRUE);
        ASSERT_EQ(g_.graph->FindFilterByName("Video Renderer", renderer_.put()), S_OK);
        ASSERT_TRUE(SUCCEEDED(g_.control->Run()));
    }
    QImage Shown() { return VideoRendererShownImageForTesting(renderer_.get()); }

    std::optional<ScopedDevices> devices_;
    QWidget owner_;
    PreviewGraph g_;
    ComPtr<IBaseFilter> renderer_;
};

// ---- Raw frames of another size than the caps (a video meta of the real size) ------------------

struct RawCase {
    const char* format;
    const char* size;  // the frame-size lie
};

class RawUnlikeCaps : public LyingCameraTest, public testing::WithParamInterface<RawCase> {};

// Smaller: the buffer is short of the caps' frame. Refused by the preview and the grab alike, without a
// critical (this test aborts on one), and told once on stderr however many frames and grabs there are.
TEST_P(RawUnlikeCaps, SmallerFramesAreRefusedQuietlyAndToldOnce) {
    const RawCase c = GetParam();
    testing::internal::CaptureStderr();
    const uint64_t refusedBefore = preview::RefusedFrameCount();
    Start(std::string("name=Short formats=") + c.format + " modes=320x240@60 frame-size=" + c.size + kColours);
    EXPECT_TRUE(WaitUntil([&] { return preview::RefusedFrameCount() > refusedBefore + 10; }));
    for (int i = 0; i < 5; ++i) {
        LONG size = 0;
        EXPECT_EQ(g_.grabber->GetCurrentBuffer(&size, nullptr), E_FAIL);
        Grab grab = GrabFrame(g_.grabber.get());
        EXPECT_TRUE(FAILED(grab.hr));
    }
    EXPECT_TRUE(Shown().isNull()) << "no frame was ever good";
    g_.Release();
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(Count(err, "vemora: "), 1u) << err;
    EXPECT_EQ(Count(err, "frame refused"), 1u) << err;
    EXPECT_EQ(err.find("CRITICAL"), std::string::npos) << err;
    EXPECT_EQ(err.find("WARNING"), std::string::npos) << err;
}

INSTANTIATE_TEST_SUITE_P(Formats, RawUnlikeCaps,
                         testing::Values(RawCase{"yuy2", "smaller"}, RawCase{"nv12", "smaller"},
                                         RawCase{"bgr", "smaller"}, RawCase{"yuy2", "160x240"},
                                         RawCase{"nv12", "320x120"}),
                         [](const auto& param_info) {
                             std::string s = std::string(param_info.param.format) + "_" + param_info.param.size;
                             for (char& ch : s)
                                 if (ch == 'x') ch = 'X';
                             return s;
                         });

// Larger: the caps' frame is the top left of the picture, which GStreamer maps as any padded frame. Preview and
// grab show that part, described by the connected type.
TEST_F(LyingCameraTest, LargerRawFramesShowTheCapsPartOfThePicture) {
    Start(std::string("name=Wide formats=nv12 modes=320x240@60 frame-size=larger") + kColours);
    ASSERT_TRUE(WaitUntil([&] { return !Shown().isNull(); }));
    ASSERT_GT(WaitForSample(g_.grabber.get()), 0);
    Grab grab = GrabFrame(g_.grabber.get());
    ASSERT_EQ(grab.hr, S_OK);
    EXPECT_EQ(grab.header.bmiHeader.biWidth, 320);
    EXPECT_EQ(grab.header.bmiHeader.biHeight, -240);
    // The top left quarter of a 640x480 picture: its upper colour only.
    auto check = vcam::CheckHalves(grab.view(), kTop, kTop, 4);
    EXPECT_TRUE(check.ok) << check.firstBad;
}

// ---- MJPEG of another size than the caps ---------------------------------------------------------

class JpegUnlikeCaps : public LyingCameraTest, public testing::WithParamInterface<const char*> {};

// The preview shows the picture the JPEG holds, filling the panel; the grab, described by the caps, fails.
TEST_P(JpegUnlikeCaps, PreviewShowsThePictureAndTheGrabFails) {
    testing::internal::CaptureStderr();
    Start(std::string("name=Odd formats=mjpeg modes=320x240@60 frame-size=") + GetParam() + kColours);
    QImage shown;
    ASSERT_TRUE(WaitUntil([&] {
        shown = Shown();
        return !shown.isNull();
    }));
    const bool smaller = std::string(GetParam()) == "smaller";
    const int w = smaller ? 160 : 640, h = smaller ? 120 : 480;
    auto check = vcam::CheckHalves(ViewOf(shown), kTop, kBottom, 14, 3, w, h);
    EXPECT_TRUE(check.ok) << check.firstBad;
    ASSERT_TRUE(WaitUntil([&] {
        LONG size = 0;
        return g_.grabber->GetCurrentBuffer(&size, nullptr) != VFW_E_WRONG_STATE;
    }));
    for (int i = 0; i < 5; ++i) EXPECT_EQ(GrabFrame(g_.grabber.get()).hr, E_FAIL);
    g_.Release();
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(Count(err, "frame refused"), 1u) << err;
}

INSTANTIATE_TEST_SUITE_P(Sizes, JpegUnlikeCaps, testing::Values("smaller", "larger"),
                         [](const auto& param_info) { return std::string(param_info.param); });

// ---- Damaged and random MJPEG frames -------------------------------------------------------------

struct DamageCase {
    const char* name;
    const char* lie;
};

class DamagedJpeg : public LyingCameraTest, public testing::WithParamInterface<DamageCase> {};

// Half the frames lose bytes on the way (or are random bytes). Every picture the preview shows is whole,
// and every grab either fails or is whole: never a smeared picture.
TEST_P(DamagedJpeg, PreviewAndGrabShowOnlyWholePictures) {
    Start(std::string("name=Noisy formats=mjpeg modes=320x240@60 seed=3 ") + GetParam().lie + kColours);
    int shownCount = 0, grabbed = 0, failed = 0;
    const QImage* last = nullptr;
    QImage shown;
    const auto end = Clock::now() + std::chrono::milliseconds(1500);
    while (Clock::now() < end) {
        WaitUntil([] { return false; }, std::chrono::milliseconds(20));  // lets the surface take new images
        QImage now = Shown();
        if (!now.isNull() && (!last || now != shown)) {
            shown = now;
            last = &shown;
            ++shownCount;
            auto check = vcam::CheckHalves(ViewOf(shown), kTop, kBottom, 14, 3, 320, 240);
            EXPECT_TRUE(check.ok) << "shown picture " << shownCount << ": " << check.firstBad;
        }
        Grab grab = GrabFrame(g_.grabber.get());
        if (grab.hr == VFW_E_WRONG_STATE) continue;  // nothing buffered yet
        if (FAILED(grab.hr)) {
            ++failed;
            continue;
        }
        ++grabbed;
        auto check = vcam::CheckHalves(grab.view(), kTop, kBottom, 6, 8);
        EXPECT_TRUE(check.ok) << "grab " << grabbed << ": " << check.firstBad;
    }
    EXPECT_GE(shownCount, 5);
    EXPECT_GT(grabbed, 0);
    // A grab takes the newest frame that decodes: with half the frames whole, hardly one fails.
    EXPECT_GT(grabbed, failed * 4) << failed << " of " << grabbed + failed << " grabs failed";
}

// "Старт" on a stream of which half the frames are damaged: the grab takes the newest frame that decodes, every
// time, while the stream goes on.
TEST_F(LyingCameraTest, EveryGrabOfAHalfDamagedStreamTakesAWholeFrame) {
    Start(std::string("name=Noisy formats=mjpeg modes=320x240@30 seed=5 damage=0.5") + kColours);
    ASSERT_TRUE(WaitUntil([&] {
        LONG size = 0;
        return g_.grabber->GetCurrentBuffer(&size, nullptr) != VFW_E_WRONG_STATE;
    }));
    std::set<uint32_t> counters;
    int shownChanges = 0;
    QImage shown;
    for (int i = 0; i < 20; ++i) {
        Grab grab = GrabFrame(g_.grabber.get());
        ASSERT_EQ(grab.hr, S_OK) << "grab " << i;
        auto check = vcam::CheckHalves(grab.view(), kTop, kBottom, 6, 8);
        EXPECT_TRUE(check.ok) << "grab " << i << ": " << check.firstBad;
        const std::optional<uint32_t> counter = CounterOf(grab);
        ASSERT_TRUE(counter) << "grab " << i;
        counters.insert(*counter);
        WaitUntil([] { return false; }, std::chrono::milliseconds(50));
        QImage now = Shown();
        if (!now.isNull() && now != shown) {
            shown = now;
            ++shownChanges;
        }
    }
    EXPECT_GE(counters.size(), 5u) << "the grabs did not follow the stream";
    EXPECT_GE(shownChanges, 5) << "the preview did not move";
}

// A stream of which no frame decodes: every grab fails at its size query, as with nothing to take.
TEST_F(LyingCameraTest, AGrabOfAStreamWithNoWholeFrameFails) {
    testing::internal::CaptureStderr();
    Start(std::string("name=Noise formats=mjpeg modes=320x240@30 garbage=1") + kColours);
    ASSERT_TRUE(WaitUntil([&] {
        LONG size = 0;
        return g_.grabber->GetCurrentBuffer(&size, nullptr) != VFW_E_WRONG_STATE;
    }));
    for (int i = 0; i < 3; ++i) {
        LONG size = 0;
        EXPECT_EQ(g_.grabber->GetCurrentBuffer(&size, nullptr), E_FAIL);
        EXPECT_TRUE(FAILED(GrabFrame(g_.grabber.get()).hr));
    }
    EXPECT_TRUE(Shown().isNull());
    g_.Release();
    testing::internal::GetCapturedStderr();
}

INSTANTIATE_TEST_SUITE_P(Kinds, DamagedJpeg,
                         testing::Values(DamageCase{"Damaged", "damage=0.5"}, DamageCase{"Random", "garbage=0.5"},
                                         DamageCase{"Both", "damage=0.3 garbage=0.3"}),
                         [](const auto& param_info) { return std::string(param_info.param.name); });

// ---- Padded MJPEG frames --------------------------------------------------------------------------

// A camera that pads every JPEG (zeros before the scan and before the end marker, as many do): a few bytes decode
// whole and are shown and grabbed in their colours; more than an encoder's alignment after the picture data is
// what a damaged frame leaves, and every frame is refused.
struct PaddingCase {
    const char* name;
    int bytes;
    bool whole;
};

void PrintTo(const PaddingCase& c, std::ostream* os) {
    *os << c.name;
}

class PaddedJpeg : public LyingCameraTest, public testing::WithParamInterface<PaddingCase> {};

TEST_P(PaddedJpeg, PreviewAndGrabTakeWhatDecodesWhole) {
    const PaddingCase c = GetParam();
    testing::internal::CaptureStderr();
    Start(std::string("name=Padded formats=mjpeg modes=320x240@60 jpeg-padding=") + std::to_string(c.bytes) + kColours);
    ASSERT_TRUE(WaitUntil([&] {
        LONG size = 0;
        return g_.grabber->GetCurrentBuffer(&size, nullptr) != VFW_E_WRONG_STATE;
    }));
    if (!c.whole) {
        // Frames keep coming and none is taken: nothing shown, every grab fails at its size query.
        const auto end = Clock::now() + std::chrono::milliseconds(300);
        while (Clock::now() < end) {
            LONG size = 0;
            EXPECT_EQ(g_.grabber->GetCurrentBuffer(&size, nullptr), E_FAIL);
            WaitUntil([] { return false; }, std::chrono::milliseconds(20));
        }
        EXPECT_TRUE(Shown().isNull());
        g_.Release();
        testing::internal::GetCapturedStderr();
        return;
    }
    QImage shown;
    ASSERT_TRUE(WaitUntil([&] {
        shown = Shown();
        return !shown.isNull();
    }));
    auto check = vcam::CheckHalves(ViewOf(shown), kTop, kBottom, 14, 3, 320, 240);
    EXPECT_TRUE(check.ok) << check.firstBad;
    for (int i = 0; i < 5; ++i) {
        Grab grab = GrabFrame(g_.grabber.get());
        ASSERT_EQ(grab.hr, S_OK) << "grab " << i;
        EXPECT_EQ(grab.header.bmiHeader.biWidth, 320);
        auto grabbed = vcam::CheckHalves(grab.view(), kTop, kBottom, 6, 8);
        EXPECT_TRUE(grabbed.ok) << "grab " << i << ": " << grabbed.firstBad;
        WaitUntil([] { return false; }, std::chrono::milliseconds(40));
    }
    g_.Release();
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(err.find("vemora: "), std::string::npos) << err;
}

INSTANTIATE_TEST_SUITE_P(Amounts, PaddedJpeg,
                         testing::Values(PaddingCase{"TwoBytes", 2, true}, PaddingCase{"FifteenBytes", 15, true},
                                         PaddingCase{"FortyBytes", 40, false}),
                         [](const auto& param_info) { return std::string(param_info.param.name); });

// ---- A format change in the middle of a grab -----------------------------------------------------

// The settings dialog's path (Stop, SetFormat, Run) to the device's entry of this size; waits until frames of
// the new format reach the renderer, without asking the grabber anything.
void ChangeFormat(PreviewGraph& g, RendererLog& log, int width) {
    ASSERT_EQ(g.control->Stop(), S_OK);
    ComPtr<IAMStreamConfig> config = ConfigOf(g);
    ASSERT_TRUE(config);
    int count = 0, size = 0;
    ASSERT_EQ(config->GetNumberOfCapabilities(&count, &size), S_OK);
    bool set = false;
    for (int i = 0; i < count && !set; ++i) {
        AM_MEDIA_TYPE* type = nullptr;
        VIDEO_STREAM_CONFIG_CAPS caps{};
        ASSERT_EQ(config->GetStreamCaps(i, &type, reinterpret_cast<BYTE*>(&caps)), S_OK);
        VIDEOINFOHEADER vih{};
        std::memcpy(&vih, type->pbFormat, sizeof vih);
        if (vih.bmiHeader.biWidth == width) set = config->SetFormat(type) == S_OK;
        DeleteMediaType(type);
    }
    ASSERT_TRUE(set);
    const int before = log.frames.load();
    ASSERT_TRUE(SUCCEEDED(g.control->Run()));
    ASSERT_TRUE(WaitUntil([&] { return log.frames.load() > before + 3; }));
}

enum class ChangeAt { AfterSizeQuery, AfterConnectedType };

class GrabAcrossFormatChange : public StreamingTest, public testing::WithParamInterface<ChangeAt> {};

// A grab's three calls with the format changed between them, either way (smaller and larger). The fetch fails
// rather than hand one format's bytes under the other's header; the next grab is whole, in the new format.
TEST_P(GrabAcrossFormatChange, TheFetchFailsAndTheNextGrabWorks) {
    // Starts in 320x240: full motion, larger than 160x120.
    ScopedDevices devices(std::string("name=Cam formats=yuy2 modes=320x240@60,160x120@60,640x480@25") + kColours);
    ScopedStandInRenderer renderer;
    PreviewGraph g;
    ASSERT_EQ(g.Build(0), S_OK);
    ASSERT_EQ(WaitForSample(g.grabber.get()), 320L * 3 * 240);
    for (int next : {160, 640, 320}) {
        SCOPED_TRACE(next);
        LONG size = 0;
        ASSERT_EQ(g.grabber->GetCurrentBuffer(&size, nullptr), S_OK);
        AM_MEDIA_TYPE type{};
        if (GetParam() == ChangeAt::AfterSizeQuery) {
            ASSERT_NO_FATAL_FAILURE(ChangeFormat(g, renderer.log(), next));
        }
        ASSERT_EQ(g.grabber->GetConnectedMediaType(&type), S_OK);
        FreeMediaType(type);
        if (GetParam() == ChangeAt::AfterConnectedType) {
            ASSERT_NO_FATAL_FAILURE(ChangeFormat(g, renderer.log(), next));
        }
        std::vector<uint8_t> bytes(static_cast<size_t>(size));
        LONG fetched = size;
        EXPECT_TRUE(FAILED(g.grabber->GetCurrentBuffer(&fetched, reinterpret_cast<LONG*>(bytes.data()))));
        Grab grab = GrabFrame(g.grabber.get());
        ASSERT_EQ(grab.hr, S_OK);
        EXPECT_EQ(grab.header.bmiHeader.biWidth, next);
        EXPECT_EQ(grab.bytes.size(), grab.sampleSize);
        auto check = vcam::CheckHalves(grab.view(), kTop, kBottom, 5);
        EXPECT_TRUE(check.ok) << check.firstBad;
    }
}

INSTANTIATE_TEST_SUITE_P(Moments, GrabAcrossFormatChange,
                         testing::Values(ChangeAt::AfterSizeQuery, ChangeAt::AfterConnectedType),
                         [](const auto& param_info) {
                             return param_info.param == ChangeAt::AfterSizeQuery ? std::string("AfterSizeQuery")
                                                                                 : std::string("AfterConnectedType");
                         });

}  // namespace
}  // namespace streamtest
