// The frame grab on the fake platform: the bitmap built from the connected type, the picture handed to Image1,
// every failure with the grab message and Image1 unchanged, and what is left after a grab.
#include <QImage>
#include <QPixmap>
#include <cstring>
#include <ostream>

#include "harness.h"

namespace {

using fakes::Device;
using fakes::Format;
using fakes::Platform;

// The two colours differ in red, green and blue alike, so swapped channels or a picture shown
// upside down would change the pixels the tests read. None of their bytes is zero, which lets a
// test tell copied pixels from cleared memory.
constexpr uint32_t kTop = 0xd02010;     // red-ish upper half
constexpr uint32_t kBottom = 0x1040e0;  // blue-ish lower half

// The size the connection reports and the sample bytes agree here, so a grab succeeds. Tests that
// need a mismatch change one side afterwards.
Platform Camera(LONG width, LONG height) {
    Platform p = Devices({Device{"Cam A"}});
    p.grabber.width = width;
    p.grabber.height = height;
    p.grabber.sample = fakes::TwoColourFrame(width, height, kTop, kBottom);
    return p;
}

// qRgb sets the alpha byte to 0xff, so 0xd02010 becomes 0xffd02010. That is the form QImage::pixel
// returns for an opaque pixel; the bare constant would never compare equal.
QRgb Rgb(uint32_t rgb) {
    return qRgb((rgb >> 16) & 0xff, (rgb >> 8) & 0xff, rgb & 0xff);
}

class Grab : public FormFixture {
protected:
    // Null until a grab has succeeded in setting a picture, so the tests use it both for "nothing
    // shown" and, by comparing handles, for "picture replaced" or "picture kept".
    HBITMAP Shown() const { return form_->Image1->Picture().Handle(); }
    QImage Rendered() const { return Render(form_->Image1); }
};

TEST_F(Grab, ShowsTheFrameUprightAtTheFittedSizeTopLeft) {
    Start(Camera(640, 480));
    form_->Button2Click(nullptr);
    EXPECT_TRUE(Texts().empty());
    ASSERT_NE(Shown(), nullptr);
    DibDescription d;
    ASSERT_TRUE(GetDibDescription(Shown(), &d));
    EXPECT_EQ(d.width, 640);
    EXPECT_EQ(d.height, 480);
    EXPECT_EQ(d.bitCount, 24);
    const auto& sample = fakes::Config().grabber.sample;
    // Rows of 640 * 3 = 1920 bytes are already a multiple of 4, so the DIB has no padding and
    // holds 921600 bytes. The sizes are asserted first because the memcmp below reads that many
    // bytes from both sides.
    ASSERT_EQ(d.sizeImage, sample.size());
    EXPECT_EQ(std::memcmp(d.bits, sample.data(), sample.size()), 0);

    // The width limits the fit: 144 * 480 / 640 = 108, which leaves 3 of the control's 111 rows
    // empty below the picture.
    EXPECT_EQ(form_->Image1->PictureRect(), QRect(0, 0, 144, 108));
    const QImage img = Rendered();
    ASSERT_EQ(img.size(), QSize(144, 111));
    EXPECT_EQ(img.pixel(0, 0), Rgb(kTop));
    // The colours meet at half of 108, between rows 53 and 54, so rows 53 and 55 lie on either
    // side of the edge.
    EXPECT_EQ(img.pixel(143, 53), Rgb(kTop));
    EXPECT_EQ(img.pixel(0, 55), Rgb(kBottom));
    EXPECT_EQ(img.pixel(143, 107), Rgb(kBottom));
    EXPECT_NE(img.pixel(70, 109), Rgb(kBottom));  // below the picture: nothing drawn
}

TEST_F(Grab, ReturnsTheConnectedTypesSuccessCode) {
    Platform p = Camera(320, 240);
    // S_FALSE is a success code, so the grab must test for failure rather than for S_OK, and must
    // hand this code back instead of replacing it.
    p.grabber.connectedType = S_FALSE;
    Start(p);
    EXPECT_EQ(form_->CaptureBitmap(), S_FALSE);
    EXPECT_NE(Shown(), nullptr);
}

TEST_F(Grab, TwoGrabsFreeTheFirstPicture) {
    Start(Camera(320, 240));
    form_->Button2Click(nullptr);
    const HBITMAP first = Shown();
    ASSERT_NE(first, nullptr);
    // One more than the fixture's starting count: the DIB that Image1 now shows. The count must be
    // the same after the second grab, which proves that replacing the picture frees the old one.
    EXPECT_EQ(gdi_accounting::LiveDibs(), dibsBefore_ + 1);
    form_->Button2Click(nullptr);
    EXPECT_NE(Shown(), first);
    DibDescription d;
    EXPECT_FALSE(GetDibDescription(first, &d));
    EXPECT_EQ(gdi_accounting::LiveDibs(), dibsBefore_ + 1);
    EXPECT_TRUE(Texts().empty());
}

TEST_F(Grab, FormatChangedBetweenGrabsGivesTheNewSize) {
    Start(Camera(640, 480));
    form_->Button2Click(nullptr);
    // The fake's settings are changed in place without a new Start, so the second grab sees the
    // new format only if it asks for the connected type again.
    auto& g = fakes::Config().grabber;
    g.width = 1280;
    g.height = 720;
    g.sample = fakes::TwoColourFrame(1280, 720, kTop, kBottom);
    form_->Button2Click(nullptr);
    DibDescription d;
    ASSERT_TRUE(GetDibDescription(Shown(), &d));
    EXPECT_EQ(d.width, 1280);
    EXPECT_EQ(d.height, 720);
    // 144 * 720 / 1280 = 81.
    EXPECT_EQ(form_->Image1->PictureRect(), QRect(0, 0, 144, 81));
}

TEST_F(Grab, ReleasesTheConnectedTypeAndItsBlockEveryTime) {
    Platform p = Camera(64, 48);
    p.grabber.withUnk = true;
    Start(p);
    const long blocks = com_accounting::LiveTaskMemBlocks();
    EXPECT_EQ(form_->CaptureBitmap(), S_OK);
    EXPECT_EQ(fakes::LogWith("~ConnectedUnk").size(), 1u);
    EXPECT_EQ(com_accounting::LiveTaskMemBlocks(), blocks);
    // This grab fails after the connected type has been delivered, so the failure path has to
    // release it too. The log still holds the first release, hence a count of 2.
    fakes::Config().grabber.format = Format::Short;
    EXPECT_EQ(form_->CaptureBitmap(), E_FAIL);
    EXPECT_EQ(fakes::LogWith("~ConnectedUnk").size(), 2u);
    EXPECT_EQ(com_accounting::LiveTaskMemBlocks(), blocks);
}

TEST_F(Grab, EmptySampleReportedWithSuccessShowsNothing) {
    Platform p = Camera(64, 48);
    p.grabber.sample.clear();
    Start(p);
    form_->Button2Click(nullptr);
    EXPECT_TRUE(Texts().empty());
    EXPECT_EQ(Shown(), nullptr);
    // A size of zero ends the grab before the connected type is asked for, so there is nothing to
    // release and no message to show.
    EXPECT_TRUE(fakes::LogWith("Grabber.GetConnectedMediaType").empty());
}

TEST_F(Grab, CopiesNoMoreThanTheSmallestOfSampleSizeBufferAndDib) {
    // The sample is half a frame while the connection claims a much larger sample size: the copy stops
    // at the buffer, and the rest of the DIB stays zero.
    Platform p = Camera(64, 48);
    // A 64 x 48 frame at 24 bits is 192 * 48 = 9216 bytes. The sample is cut to 4608 while the
    // connection claims 36864, so bytes 4608 to 9215 of the DIB must be zero.
    const size_t frame = p.grabber.sample.size();
    p.grabber.sample.resize(frame / 2);
    p.grabber.sampleSize = static_cast<ULONG>(frame * 4);
    Start(p);
    EXPECT_EQ(form_->CaptureBitmap(), S_OK);
    DibDescription d;
    ASSERT_TRUE(GetDibDescription(Shown(), &d));
    const auto* bits = static_cast<const BYTE*>(d.bits);
    EXPECT_EQ(std::memcmp(bits, fakes::Config().grabber.sample.data(), frame / 2), 0);
    for (size_t i = frame / 2; i < frame; ++i) ASSERT_EQ(bits[i], 0) << i;

    // A sample larger than the DIB: the DIB takes the sample's first bytes and nothing past its pixel
    // memory is written (the guard bytes after it keep their pattern).
    gdi_testing::ScopedDibGuard guard(frame);
    auto& g = fakes::Config().grabber;
    // The sample doubles to 18432 bytes, but the reported width and height stay 64 x 48, so the
    // DIB keeps its 9216 bytes.
    g.sample = fakes::TwoColourFrame(64, 96, kTop, kBottom);
    g.sampleSize = static_cast<ULONG>(g.sample.size());
    EXPECT_EQ(form_->CaptureBitmap(), S_OK);
    ASSERT_TRUE(GetDibDescription(Shown(), &d));
    ASSERT_EQ(d.sizeImage, frame);
    EXPECT_EQ(std::memcmp(d.bits, g.sample.data(), frame), 0);
    EXPECT_TRUE(gdi_testing::DibGuardIntact(Shown())) << "the copy ran past the DIB";
}

TEST_F(Grab, CopiesOnlyWhatTheFetchDelivered) {
    Platform p = Camera(64, 48);
    Start(p);
    ASSERT_EQ(form_->CaptureBitmap(), S_OK);  // a whole frame first, so the heap holds its bytes
    auto& g = fakes::Config().grabber;
    const size_t frame = g.sample.size();
    // White makes every fetched byte 0xff. The earlier frame has no zero bytes, so leftovers from
    // it would show up in the part that must be zero.
    g.sample = fakes::TwoColourFrame(64, 48, 0xffffff, 0xffffff);
    // 3072 of 9216 bytes, the first 16 rows of pixel memory. The fetch still reports success, so
    // the buffer must be zeroed beforehand for the remainder to be predictable.
    g.fetchLimit = frame / 3;
    ASSERT_EQ(form_->CaptureBitmap(), S_OK);
    DibDescription d;
    ASSERT_TRUE(GetDibDescription(form_->Image1->Picture().Handle(), &d));
    const auto* bits = static_cast<const BYTE*>(d.bits);
    for (size_t i = 0; i < frame / 3; ++i) ASSERT_EQ(bits[i], 0xff) << i;
    for (size_t i = frame / 3; i < frame; ++i) ASSERT_EQ(bits[i], 0) << i;  // nothing that was not fetched
}

TEST_F(Grab, EmptyListShowsNoCameraAndGrabsNothing) {
    Platform p;
    p.classEnumerator = S_FALSE;
    Start(p);
    // Drops any message from start-up, so that the check below sees what the click alone produced.
    boxes_.Clear();
    form_->Button2Click(nullptr);
    EXPECT_EQ(Texts(), std::vector<std::string>{Msg(TMessage::NoCamera)});
    EXPECT_TRUE(fakes::LogWith("Grabber.").empty());
}

TEST_F(Grab, NoSampleGrabberFailsWithEFail) {
    Platform p = Camera(64, 48);
    p.queryGrabber = E_NOINTERFACE;  // the preview was never built
    Start(p);
    boxes_.Clear();
    // The direct call returns the code without a message box. Together with the click it leaves
    // exactly one message, so the reporting belongs to Button2Click.
    EXPECT_EQ(form_->CaptureBitmap(), E_FAIL);
    form_->Button2Click(nullptr);
    EXPECT_EQ(Texts(), std::vector<std::string>{Msg(TMessage::GrabFailed)});
    EXPECT_EQ(Shown(), nullptr);
}

struct FailureCase {
    const char* name;
    std::function<void(fakes::Grabber&)> setUp;
    HRESULT expected;
    // GoogleTest finds this by argument-dependent lookup and prints the case's name instead of the
    // raw bytes of the struct.
    friend void PrintTo(const FailureCase& c, std::ostream* os) { *os << c.name; }
};

// Error codes from the sample size query, the connected type and the fetch come back unchanged. An
// exception during the fetch, an unusable format block or a DIB that cannot be made becomes
// E_FAIL.
const FailureCase kFailures[] = {
    {"BeforeFirstSample", [](fakes::Grabber& g) { g.sizeQuery = VFW_E_WRONG_STATE; }, VFW_E_WRONG_STATE},
    {"ConnectedTypeUnavailable", [](fakes::Grabber& g) { g.connectedType = VFW_E_NOT_CONNECTED; }, VFW_E_NOT_CONNECTED},
    {"FetchFails", [](fakes::Grabber& g) { g.fetch = E_UNEXPECTED; }, E_UNEXPECTED},
    {"FetchRaises", [](fakes::Grabber& g) { g.fetchThrows = true; }, E_FAIL},
    {"DibNotCreated", [](fakes::Grabber& g) { g.bitCount = 16; }, E_FAIL},
    {"DibTooLarge", [](fakes::Grabber& g) { g.width = 2000000; }, E_FAIL},
    {"FormatBlockMissing", [](fakes::Grabber& g) { g.format = Format::Missing; }, E_FAIL},
    {"FormatBlockShort", [](fakes::Grabber& g) { g.format = Format::Short; }, E_FAIL},
    {"FormatNotVideoInfo", [](fakes::Grabber& g) { g.format = Format::NotVideoInfo; }, E_FAIL},
};

// WithParamInterface adds just the parameter, because Grab already brings the test base class that
// TestWithParam would bring a second time.
class GrabFailure : public Grab, public ::testing::WithParamInterface<FailureCase> {};

TEST_P(GrabFailure, ShowsTheGrabMessageAndKeepsThePicture) {
    Start(Camera(320, 240));
    form_->Button2Click(nullptr);  // a good picture first
    const HBITMAP before = Shown();
    ASSERT_NE(before, nullptr);
    // The baselines are taken with the good picture in place, so its DIB is counted and a failed
    // grab must neither free it nor leave another behind.
    const long dibs = gdi_accounting::LiveDibs();
    const long blocks = com_accounting::LiveTaskMemBlocks();
    const QImage shownBefore = Rendered();

    // The failure is set up only after the good grab; set earlier, there would be no picture to
    // keep.
    GetParam().setUp(fakes::Config().grabber);
    EXPECT_EQ(form_->CaptureBitmap(), GetParam().expected);
    form_->Button2Click(nullptr);
    EXPECT_EQ(Texts(), std::vector<std::string>{Msg(TMessage::GrabFailed)});
    EXPECT_EQ(Shown(), before);
    EXPECT_EQ(Rendered(), shownBefore);
    EXPECT_EQ(gdi_accounting::LiveDibs(), dibs);
    EXPECT_EQ(com_accounting::LiveTaskMemBlocks(), blocks);
}

// The case name becomes the test's suffix, so it must be unique and made of letters, digits or
// underscores.
INSTANTIATE_TEST_SUITE_P(Paths, GrabFailure, ::testing::ValuesIn(kFailures),
                         [](const auto& c) { return std::string(c.param.name); });

TEST_F(Grab, ExceptionOutsideTheProtectedBlockReachesDefaultHandlingAfterCleanUp) {
    Platform p = Camera(64, 48);
    Start(p);
    form_->Button2Click(nullptr);
    const HBITMAP before = Shown();
    const long blocks = com_accounting::LiveTaskMemBlocks();
    const long dibs = gdi_accounting::LiveDibs();
    // Unlike an exception from the fetch, which turns into E_FAIL, this one is not caught by the
    // grab and must still release what it had acquired on its way out.
    fakes::Config().grabber.connectedTypeThrows = true;
    fakes::Log().clear();
    // Through the button, as the user would: the exception leaves the handler for the application.
    form_->Button2->click();
    // Asserted rather than expected, since the next lines index the first box.
    ASSERT_EQ(boxes_.Boxes().size(), 1u);
    EXPECT_EQ(boxes_.Boxes()[0].text, "connected type raised");
    EXPECT_EQ(boxes_.Boxes()[0].caption, Application->Title().toStdString());
    EXPECT_EQ(fakes::LogWith("~ConnectedUnk").size(), 1u);  // the half-filled type was cleaned up
    EXPECT_EQ(com_accounting::LiveTaskMemBlocks(), blocks);
    EXPECT_EQ(gdi_accounting::LiveDibs(), dibs);
    EXPECT_EQ(Shown(), before);
    // The program goes on.
    fakes::Config().grabber.connectedTypeThrows = false;
    boxes_.Clear();
    form_->Button2->click();
    EXPECT_TRUE(Texts().empty());
    // A new handle shows that the exception left nothing behind that blocks the next grab.
    EXPECT_NE(Shown(), before);
}

}  // namespace
