// Cameras that lie, under the program on the real platform: raw frames shorter than their caps, JPEGs of another
// size, damaged and random JPEGs, and a format change between the grab's calls. The window's own handlers; the
// tests abort on any GLib critical (G_DEBUG=fatal-criticals).
#include <QImage>
#include <QListWidget>
#include <ostream>

#include "platform/dshow/video_renderer_testing.h"
#include "soak_util.h"

namespace {

using namespace soak;

constexpr vcam::Rgb kTop{200, 60, 40};
constexpr vcam::Rgb kBottom{40, 90, 210};
const std::string kColours = " top=c83c28 bottom=285ad2";

size_t Count(const std::string& text, const std::string& what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
}

class LyingCamera : public RealForm {
protected:
    // The picture the preview panel shows now (null before the first one).
    static QImage Preview() {
        auto& s = CaptureState();
        ComPtr<IBaseFilter> renderer;
        if (!s.Graph || FAILED(s.Graph->FindFilterByName("Video Renderer", renderer.put()))) return {};
        return VideoRendererShownImageForTesting(renderer.get());
    }
    static vcam::BgrView ViewOf(const QImage& image) {
        return {image.constBits(), image.width(), image.height(), image.bytesPerLine(), 4};
    }
    // Presses "Старт": true when the grab gave a picture, false when it showed the grab message (and
    // nothing else). Image1 keeps its picture on a failure.
    bool Press() {
        boxes_.Clear();
        const HBITMAP before = form_->Image1->Picture().Handle();
        form_->Button2->click();
        const std::vector<std::string> texts = Texts();
        boxes_.Clear();
        if (texts.empty()) return true;
        EXPECT_EQ(texts, std::vector<std::string>{Msg(TMessage::GrabFailed)});
        EXPECT_EQ(form_->Image1->Picture().Handle(), before) << "a failed grab replaced the picture";
        return false;
    }
};

class ShortRawFrames : public LyingCamera, public ::testing::WithParamInterface<const char*> {};

// The preview stays black and every grab shows the grab message; no critical, one line on stderr for the
// graph; the good camera in the next row previews and grabs as ever.
TEST_P(ShortRawFrames, AreRefusedWithTheGrabMessageAndTheNextCameraWorks) {
    const std::string format = GetParam();
    const std::string devices = "name=Short formats=" + format + " modes=320x240@60 frame-size=smaller" + kColours +
                                "; name=Good formats=" + format + " modes=320x240@60" + kColours;
    testing::internal::CaptureStderr();
    Open(devices.c_str());
    ASSERT_EQ(form_->ListBox1->count(), 2);
    EXPECT_TRUE(Texts().empty());
    IdleFor(300ms);
    for (int i = 0; i < 3; ++i) EXPECT_FALSE(Press()) << "grab " << i;
    EXPECT_FALSE(Current().present);
    EXPECT_TRUE(Preview().isNull());

    DoubleClickRow(1);
    ASSERT_TRUE(WaitForSample());
    EXPECT_TRUE(Until([&] { return !Preview().isNull(); }));
    ASSERT_TRUE(Press());
    auto check = vcam::CheckHalves(Current().view(), kTop, kBottom, 6);
    EXPECT_TRUE(check.ok) << check.firstBad;
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(Count(err, "frame refused"), 1u) << err;
    EXPECT_EQ(Count(err, "CRITICAL"), 0u) << err;
}

INSTANTIATE_TEST_SUITE_P(Formats, ShortRawFrames, ::testing::Values("yuy2", "nv12", "bgr"),
                         [](const auto& c) { return std::string(c.param); });

struct JpegSizeCase {
    const char* name;
    const char* lie;
    int width, height;  // of the picture the JPEG holds
    friend void PrintTo(const JpegSizeCase& c, std::ostream* os) { *os << c.name; }
};

class JpegOfAnotherSize : public LyingCamera, public ::testing::WithParamInterface<JpegSizeCase> {};

// The preview shows the picture, filling the panel; the grab, described by the connected type, shows the grab
// message rather than a black picture.
TEST_P(JpegOfAnotherSize, PreviewsThePictureAndTheGrabFails) {
    const JpegSizeCase& c = GetParam();
    const std::string devices = std::string("name=Odd formats=mjpeg modes=320x240@60 frame-size=") + c.lie + kColours;
    Open(devices.c_str());
    QImage shown;
    ASSERT_TRUE(Until([&] {
        shown = Preview();
        return !shown.isNull();
    }));
    auto check = vcam::CheckHalves(ViewOf(shown), kTop, kBottom, 14, 3, c.width, c.height);
    EXPECT_TRUE(check.ok) << check.firstBad;
    for (int i = 0; i < 3; ++i) EXPECT_FALSE(Press()) << "grab " << i;
    EXPECT_FALSE(Current().present);
}

INSTANTIATE_TEST_SUITE_P(Sizes, JpegOfAnotherSize,
                         ::testing::Values(JpegSizeCase{"Smaller", "smaller", 160, 120},
                                           JpegSizeCase{"Larger", "larger", 640, 480},
                                           JpegSizeCase{"OtherShape", "320x180", 320, 180}),
                         [](const auto& c) { return std::string(c.param.name); });

class DamagedJpeg : public LyingCamera, public ::testing::WithParamInterface<const char*> {};

// Damaged or random frames among good ones: the preview shows only whole pictures, and each grab takes the newest
// frame that decodes: a whole picture every time.
TEST_P(DamagedJpeg, ShowsAndGrabsOnlyWholePictures) {
    const std::string devices =
        std::string("name=Noisy formats=mjpeg modes=320x240@60 seed=5 ") + GetParam() + kColours;
    Open(devices.c_str());
    ASSERT_TRUE(Until([&] { return !Preview().isNull(); }));
    int grabbed = 0, failed = 0, previews = 0;
    for (int i = 0; i < 40; ++i) {
        IdleFor(20ms);
        const QImage shown = Preview();
        if (!shown.isNull()) {
            ++previews;
            auto check = vcam::CheckHalves(ViewOf(shown), kTop, kBottom, 14, 3, 320, 240);
            EXPECT_TRUE(check.ok) << "preview " << i << ": " << check.firstBad;
        }
        if (!Press()) {
            ++failed;
            continue;
        }
        ++grabbed;
        auto check = vcam::CheckHalves(Current().view(), kTop, kBottom, 6, 8);
        EXPECT_TRUE(check.ok) << "grab " << i << ": " << check.firstBad;
    }
    EXPECT_GT(previews, 0);
    EXPECT_GT(grabbed, 0);
    EXPECT_EQ(failed, 0) << "grabs that found no whole frame";
    std::printf("[lying] %s: %d grabs whole, %d failed with the grab message\n", GetParam(), grabbed, failed);
}

INSTANTIATE_TEST_SUITE_P(Kinds, DamagedJpeg, ::testing::Values("damage=0.5", "garbage=0.5"),
                         [](const auto& c) { return std::string(c.param).substr(0, std::string(c.param).find('=')); });

}  // namespace
