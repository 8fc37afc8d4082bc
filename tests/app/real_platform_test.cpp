// The program on the real streaming platform with virtual cameras: the list, the live preview in Panel1,
// switching devices, failing devices, the grab's picture, the settings button's format change, and the
// program end with the graph running.
#include <QFontMetrics>
#include <QImage>
#include <QPixmap>
#include <QTimer>
#include <cstdlib>
#include <functional>
#include <optional>
#include <ostream>

#include "app/Project1.h"
#include "harness.h"
#include "platform/dshow/video_renderer_testing.h"
#include "vcam_pattern.h"

namespace {

// Each channel is compared on its own and the limit is inclusive: with the default of 12, a wanted
// red of 200 accepts 188 to 212. One channel outside its range fails the whole pixel.
bool Near(QRgb c, vcam::Rgb want, int tolerance = 12) {
    return std::abs(qRed(c) - want.r) <= tolerance && std::abs(qGreen(c) - want.g) <= tolerance &&
           std::abs(qBlue(c) - want.b) <= tolerance;
}

class RealPlatform : public FormFixture {
protected:
    // Waits, bounded, until Panel1 shows the halves of `colours`.
    bool WaitForPreview(vcam::Colours colours) {
        // Panel1 is rendered afresh on every poll, and both points are read from the same image,
        // one in the upper half and one in the lower. A frozen last frame satisfies this as well
        // as a moving one, so a true result proves which camera is shown, not that frames still
        // arrive.
        return WaitFor([&] {
            const QImage img = Render(form_->Panel1);
            return Near(img.pixel(80, 40), colours.top) && Near(img.pixel(80, 100), colours.bottom);
        });
    }
    // Renders the control rather than reading its bitmap, so coordinates in the result are
    // Image1's own pixels after fitting.
    QImage Picture() const { return Render(form_->Image1); }
};

TEST_F(RealPlatform, ListsPreviewsAndSwitchesDevices) {
    // The middle device has no name and gets no row, so rows and device numbers part ways here:
    // row 1 is "Cam Three", which is device 2 counted from zero. The colours expected after the
    // double-click therefore use index 2, not 1.
    StartReal("name=\"Cam One\" modes=640x480@30; modes=640x480@30; name=\"Cam Three\" modes=320x240@30");
    EXPECT_TRUE(Texts().empty());
    ASSERT_EQ(form_->ListBox1->count(), 2);
    EXPECT_EQ(form_->ListBox1->item(0)->text().toStdString(), "Cam One");
    EXPECT_EQ(form_->ListBox1->item(1)->text().toStdString(), "Cam Three");
    EXPECT_EQ(form_->ListBox1->ItemIndex(), 0);
    form_->show();
    EXPECT_TRUE(WaitForPreview(vcam::DefaultColours(0)));

    // visualItemRect gives viewport coordinates, so the double-click must go to the viewport and
    // not to the list itself.
    DoubleClick(form_->ListBox1->viewport(), form_->ListBox1->visualItemRect(form_->ListBox1->item(1)).center());
    EXPECT_TRUE(Texts().empty());
    EXPECT_TRUE(WaitForPreview(vcam::DefaultColours(2)));  // the third device of the description
}

TEST_F(RealPlatform, GrabShowsTheFrameUprightAtTheFittedSize) {
    StartReal("name=Cam formats=yuy2 modes=640x480@30");
    // A grab needs a buffered frame; pressed earlier, the button would only show the grab message
    // and leave no picture to examine.
    ASSERT_TRUE(WaitForSample());
    form_->Button2Click(nullptr);
    EXPECT_TRUE(Texts().empty());
    DibDescription d;
    ASSERT_TRUE(GetDibDescription(form_->Image1->Picture().Handle(), &d));
    EXPECT_EQ(d.width, 640);
    EXPECT_EQ(std::abs(d.height), 480);
    EXPECT_EQ(d.bitCount, 24);
    // The DIB holds the camera's picture as the grabber gave it: halves and counter where they belong.
    ASSERT_LT(d.height, 0);  // the grabber hands out top-down rows
    // A negative height marks top-down rows, so bits already points at the top row: the view takes
    // the height with its sign turned and a positive stride. An upside-down picture would swap the
    // two colours and fail the halves check below.
    const vcam::BgrView view{static_cast<const uint8_t*>(d.bits), d.width, -d.height, static_cast<ptrdiff_t>(d.stride)};
    const vcam::Colours colours = vcam::DefaultColours(0);
    const vcam::CheckResult halves = vcam::CheckHalves(view, colours.top, colours.bottom, 6);
    EXPECT_TRUE(halves.ok) << halves.firstBad;
    EXPECT_TRUE(vcam::DecodeCounter(view).has_value());

    // 640 × 480 is scaled by 144 / 640 = 0.225, which gives 144 × 108 at the top left corner. The
    // picture covers rows 0 to 107, so the probe at y = 100 lies inside it and the one at y = 109
    // must not show the bottom colour.
    EXPECT_EQ(form_->Image1->PictureRect(), QRect(0, 0, 144, 108));
    const QImage img = Picture();
    EXPECT_TRUE(Near(img.pixel(100, 20), colours.top));
    EXPECT_TRUE(Near(img.pixel(100, 100), colours.bottom));
    EXPECT_FALSE(Near(img.pixel(100, 109), colours.bottom));
}

TEST_F(RealPlatform, DefaultVirtualCamerasShowWholeDistinctNamesInTheList) {
    StartReal("default");
    form_->show();
    ASSERT_EQ(form_->ListBox1->count(), 2);
    const QFontMetrics metrics(form_->ListBox1->font());
    // A row's text is drawn inside a margin on either side and cut at the list's inner edge.
    const int margin =
        form_->ListBox1->style()->pixelMetric(QStyle::PM_FocusFrameHMargin, nullptr, form_->ListBox1) + 1;
    // The margin is taken off both sides, since the text has to fit between them.
    const int room = form_->ListBox1->viewport()->width() - 2 * margin;
    ASSERT_GT(room, 100);
    for (int row = 0; row < 2; ++row) {
        const QString text = form_->ListBox1->item(row)->text();
        // The full text is measured, not what is drawn: a name wider than the room would lose its
        // end, where similar names may differ.
        EXPECT_LE(metrics.horizontalAdvance(text), room) << text.toStdString() << " is cut off at the list's width";
    }
    EXPECT_NE(form_->ListBox1->item(0)->text(), form_->ListBox1->item(1)->text());
}

TEST_F(RealPlatform, StartBeforeTheFirstSampleShowsTheGrabMessage) {
    // A working camera slow to deliver its first frame: the preview is built and running, but nothing is
    // buffered yet when "Старт" is pressed.
    StartReal("name=Cam modes=640x480@30 first-frame-delay=1500");
    // The streamed front() is evaluated only when the assertion fails, that is when there is at
    // least one text, so an empty list is never indexed.
    ASSERT_TRUE(Texts().empty()) << Texts().front();
    // A media control shows that the graph was built, so the message after the click comes from
    // the missing sample and not from a failed preview.
    ASSERT_TRUE(CaptureState().MediaControl);
    form_->Button2->click();
    EXPECT_EQ(Texts(), std::vector<std::string>{Msg(TMessage::GrabFailed)});
    EXPECT_EQ(form_->Image1->Picture().Handle(), nullptr);

    // The same graph then delivers, and the next press takes its frame.
    boxes_.Clear();
    // With a null buffer, GetCurrentBuffer only reports the size it would need. Both success and a
    // size above zero are required before the next press counts on a frame.
    auto buffered = [] {
        LONG size = 0;
        return SUCCEEDED(CaptureState().Grabber->GetCurrentBuffer(&size, nullptr)) && size > 0;
    };
    ASSERT_TRUE(WaitFor(buffered, std::chrono::seconds(15)));
    form_->Button2->click();
    EXPECT_TRUE(Texts().empty());
    DibDescription d;
    ASSERT_TRUE(GetDibDescription(form_->Image1->Picture().Handle(), &d));
    EXPECT_EQ(d.width, 640);
}

// PrintTo makes GoogleTest show a case by its name in failure output instead of dumping the bytes
// of the struct.
struct FailingDevice {
    const char* name;
    const char* description;
    friend void PrintTo(const FailingDevice& c, std::ostream* os) { *os << c.name; }
};

class RealFailingDevice : public RealPlatform, public ::testing::WithParamInterface<FailingDevice> {};

TEST_P(RealFailingDevice, DoubleClickGivesTheGraphMessage) {
    StartReal(GetParam().description);
    ASSERT_EQ(form_->ListBox1->count(), 2);
    EXPECT_TRUE(Texts().empty());
    // Start-up has already previewed row 0 without a message, so the single text expected next can
    // only come from this double-click on the failing row.
    DoubleClick(form_->ListBox1->viewport(), form_->ListBox1->visualItemRect(form_->ListBox1->item(1)).center());
    EXPECT_EQ(Texts(), std::vector<std::string>{Msg(TMessage::GraphFailed)});
    // The failed switch does not fall back to the first camera: its graph had been built at
    // start-up, yet no media control is left now.
    EXPECT_FALSE(CaptureState().MediaControl);
}

// The working camera comes first in each description, because start-up previews row 0 and must
// stay silent; the failing device is then row 1.
const FailingDevice kFailingDevices[] = {
    {"CannotBeBound", "name=Good modes=320x240@30; name=Bad fail-bind"},
    {"NotConvertibleToRgb", "name=Good modes=320x240@30; name=Odd unsupported"},
};

// The case's name becomes the test's suffix, so it has to be unique within the table and made of
// letters, digits or underscores.
INSTANTIATE_TEST_SUITE_P(Kinds, RealFailingDevice, ::testing::ValuesIn(kFailingDevices),
                         [](const auto& c) { return std::string(c.param.name); });

struct RealStartup {
    const char* name;
    const char* description;
    std::vector<TMessage> messages;
    int rows;
    friend void PrintTo(const RealStartup& c, std::ostream* os) { *os << c.name; }
};

class RealStartupMessages : public RealPlatform, public ::testing::WithParamInterface<RealStartup> {};

TEST_P(RealStartupMessages, ShowsItsMessagesBeforeTheWindow) {
    StartReal(GetParam().description);
    std::vector<std::string> expected;
    for (TMessage m : GetParam().messages) expected.push_back(Msg(m));
    // Whole vectors are compared, so the order and number of the messages count too, and an empty
    // list means that no box may appear.
    EXPECT_EQ(Texts(), expected);
    for (const ShownBox& b : boxes_.Boxes()) EXPECT_FALSE(b.formVisible);
    EXPECT_EQ(form_->ListBox1->count(), GetParam().rows);
}

// Listing and previewing fail separately: a device that cannot be bound or converted still has its
// row beside the graph message, while nameless devices give no row and two messages, in the order
// written.
const RealStartup kRealStartups[] = {
    {"NoCamera", "none", {TMessage::NoCamera}, 0},
    {"OnlyNamelessDevices", "modes=320x240@30; modes=320x240@30", {TMessage::NoCameraListed, TMessage::InitFailed}, 0},
    {"DeviceCannotBeBound", "name=Bad fail-bind", {TMessage::GraphFailed}, 1},
    {"NotConvertibleToRgb", "name=Odd unsupported", {TMessage::GraphFailed}, 1},
    {"OneWorkingDevice", "name=Good modes=320x240@30", {}, 1},
};

INSTANTIATE_TEST_SUITE_P(Paths, RealStartupMessages, ::testing::ValuesIn(kRealStartups),
                         [](const auto& c) { return std::string(c.param.name); });

TEST_F(RealPlatform, DoubleClickOnEmptyListSaysCameraNotFound) {
    StartReal("none");
    // Start-up without a camera has already shown its own message; it is dropped here so that
    // Texts() holds only what the double-click causes.
    boxes_.Clear();
    DoubleClick(form_->ListBox1->viewport(), QPoint(20, 20));
    EXPECT_EQ(Texts(), std::vector<std::string>{Msg(TMessage::CameraNotFound)});
}

// Sets the first of the stream configuration's formats that `wanted` accepts, as a user picks one on the format page.
HRESULT PickFormat(ULONG count, IUnknown** objects, const std::function<bool(const VIDEOINFOHEADER&)>& wanted) {
    if (count != 1) return E_INVALIDARG;
    ComPtr<IAMStreamConfig> config;
    if (FAILED(objects[0]->QueryInterface(IID_IAMStreamConfig, config.put_void()))) return E_NOINTERFACE;
    int n = 0, size = 0;
    config->GetNumberOfCapabilities(&n, &size);
    // GetStreamCaps writes a capability structure into the caller's memory, so the buffer takes
    // the size that GetNumberOfCapabilities has just reported.
    std::vector<BYTE> caps(static_cast<size_t>(size));
    for (int i = 0; i < n; ++i) {
        AM_MEDIA_TYPE* type = nullptr;
        if (FAILED(config->GetStreamCaps(i, &type, caps.data()))) continue;
        VIDEOINFOHEADER vih{};
        // A missing or too short format block leaves vih zeroed, so the predicate sees a width of
        // 0 instead of reading past the block.
        if (type->pbFormat && type->cbFormat >= sizeof vih) std::memcpy(&vih, type->pbFormat, sizeof vih);
        const bool pick = wanted(vih);
        HRESULT hr = pick ? config->SetFormat(type) : E_FAIL;
        // GetStreamCaps hands over an allocated media type. It is freed after SetFormat has used
        // it and before the return, so both the picked and the rejected types are released.
        DeleteMediaType(type);
        // The first accepted format ends the search with SetFormat's own result, even a failure;
        // E_FAIL after the loop means that nothing matched.
        if (pick) return hr;
    }
    return E_FAIL;
}

// The property frame stand-in: picks 1280 × 720 in the stream configuration, as a user would.
HRESULT PickLargerFormat(HWND, UINT, UINT, LPCOLESTR caption, ULONG count, IUnknown** objects, ULONG pages,
                         const CLSID*, LCID, DWORD, void*) {
    EXPECT_STREQ(caption, "Cam");
    EXPECT_GE(pages, 1u);
    return PickFormat(count, objects, [](const VIDEOINFOHEADER& vih) {
        return vih.bmiHeader.biWidth == 1280 && std::abs(vih.bmiHeader.biHeight) == 720;
    });
}

TEST_F(RealPlatform, SettingsChangeTheFormatAndTheNextGrabReadsItAfresh) {
    StartReal("name=Cam formats=yuy2 modes=640x480@30,1280x720@15");  // starts in full motion, 640 × 480
    ASSERT_TRUE(WaitForSample());
    form_->Button2Click(nullptr);
    DibDescription d;
    ASSERT_TRUE(GetDibDescription(form_->Image1->Picture().Handle(), &d));
    EXPECT_EQ(d.width, 640);

    // The frame function is shared by the whole process, so the previous one is put back straight
    // after the click. No assertion that could return early stands between the two calls.
    const TPropertyFrameFn previous = SetPropertyFrameFunction(&PickLargerFormat);
    form_->Button1Click(nullptr);
    SetPropertyFrameFunction(previous);
    // The new format is recognised by its buffer size: 1280 × 3 × 720 = 2,764,800 bytes against
    // 921,600 for 640 × 480. Without this wait the next grab could run before a frame of the new
    // format is buffered.
    ASSERT_TRUE(WaitFor([] {
        LONG size = 0;
        return SUCCEEDED(CaptureState().Grabber->GetCurrentBuffer(&size, nullptr)) && size == 1280 * 3 * 720;
    }));
    form_->Button2Click(nullptr);
    EXPECT_TRUE(Texts().empty());
    ASSERT_TRUE(GetDibDescription(form_->Image1->Picture().Handle(), &d));
    EXPECT_EQ(d.width, 1280);
    EXPECT_EQ(std::abs(d.height), 720);
    // The width decides the scale again: 144 / 1280 = 0.1125, and 720 × 0.1125 = 81.
    EXPECT_EQ(form_->Image1->PictureRect(), QRect(0, 0, 144, 81));
}

// ---- a preview nobody can see -------------------------------------------------------------------

// The counter a grab shows: the frame the grabber held at the click.
std::optional<uint32_t> GrabbedCounter(TForm1* form) {
    // A failed grab leaves the earlier picture in Image1, so this would return the earlier counter
    // again; the caller's strict comparison of two counters catches that. No picture, or one with
    // bottom-up rows, gives nullopt.
    form->Button2Click(nullptr);
    DibDescription d;
    if (!GetDibDescription(form->Image1->Picture().Handle(), &d) || d.height >= 0) return std::nullopt;
    return vcam::DecodeCounter(
        vcam::BgrView{static_cast<const uint8_t*>(d.bits), d.width, -d.height, static_cast<ptrdiff_t>(d.stride)});
}

struct Concealment {
    const char* name;
    std::function<void(TForm1*)> hide, show;
    friend void PrintTo(const Concealment& c, std::ostream* os) { *os << c.name; }
};

class RealHiddenPreview : public RealPlatform, public ::testing::WithParamInterface<Concealment> {};

// While the window is minimised or Panel1 hidden, frames reach the grabber but are not rendered for
// the preview; shown again, the preview paints a frame newer than any it painted before.
TEST_P(RealHiddenPreview, RendersNothingWhileUnseenGrabsGoOnAndANewFrameFollows) {
    StartReal("name=Cam formats=yuy2 modes=320x240@60");
    form_->show();
    ASSERT_TRUE(WaitForPreview(vcam::DefaultColours(0)));
    ComPtr<IBaseFilter> renderer;
    ASSERT_EQ(CaptureState().Graph->FindFilterByName("Video Renderer", renderer.put()), S_OK);
    uint64_t lastPainted = 0;
    // The callback writes to the local lastPainted through a reference, which is why the test's
    // last line replaces it with an empty one.
    VideoRendererOnPaintForTesting(renderer.get(), [&](const PreviewPaint& p) { lastPainted = p.sequence; });
    ASSERT_TRUE(WaitFor([&] { return lastPainted > 0; }));

    GetParam().hide(form_);
    WaitFor([] { return false; }, std::chrono::milliseconds(100));  // a frame already being rendered lands
    // Both baselines are read after the settling wait; taken right after hiding, they could miss a
    // frame still on its way and the equality below would fail.
    const uint64_t rendered = VideoRendererRenderedFramesForTesting(renderer.get());
    const uint64_t painted = lastPainted;
    const std::optional<uint32_t> first = GrabbedCounter(form_);
    WaitFor([] { return false; }, std::chrono::milliseconds(300));  // 18 frame periods
    const std::optional<uint32_t> second = GrabbedCounter(form_);
    EXPECT_EQ(VideoRendererRenderedFramesForTesting(renderer.get()), rendered);
    // Both counters must exist before they are dereferenced in the comparison.
    ASSERT_TRUE(first && second);
    EXPECT_GT(*second, *first) << "the grabber kept the newest frame";
    EXPECT_TRUE(Texts().empty());

    GetParam().show(form_);
    // The sequence must exceed the baseline, so merely repainting the old frame when the panel
    // reappears does not pass.
    EXPECT_TRUE(WaitFor([&] { return lastPainted > painted; }, std::chrono::seconds(2)));
    EXPECT_GT(VideoRendererRenderedFramesForTesting(renderer.get()), rendered);
    VideoRendererOnPaintForTesting(renderer.get(), {});
}

const Concealment kConcealments[] = {
    {"WindowMinimised", [](TForm1* f) { f->showMinimized(); }, [](TForm1* f) { f->showNormal(); }},
    {"Panel1Hidden", [](TForm1* f) { f->Panel1->hide(); }, [](TForm1* f) { f->Panel1->show(); }},
};

INSTANTIATE_TEST_SUITE_P(Kinds, RealHiddenPreview, ::testing::ValuesIn(kConcealments),
                         [](const auto& c) { return std::string(c.param.name); });

// The property frame stand-in for the grab below: picks 320 × 240.
HRESULT PickSmallerFormat(HWND, UINT, UINT, LPCOLESTR, ULONG count, IUnknown** objects, ULONG, const CLSID*, LCID,
                          DWORD, void*) {
    return PickFormat(count, objects, [](const VIDEOINFOHEADER& vih) { return vih.bmiHeader.biWidth == 320; });
}

// The platform's grabber, with the settings dialog run between two of the grab's calls.
class SettingsBetweenCalls final : public ComObject<ISampleGrabber> {
public:
    // Names the call after which the format changes: the size query leaves the grab with an
    // outdated size, the connected type with an outdated format.
    enum class After { SizeQuery, ConnectedType };
    SettingsBetweenCalls(ComPtr<ISampleGrabber> real, TForm1* form, After after)
        : real_(std::move(real)), form_(form), after_(after) {}

    HRESULT SetOneShot(BOOL v) override { return real_->SetOneShot(v); }
    HRESULT SetMediaType(const AM_MEDIA_TYPE* t) override { return real_->SetMediaType(t); }
    HRESULT SetBufferSamples(BOOL v) override { return real_->SetBufferSamples(v); }
    // The real call comes first, so the caller receives the old format's type and the change
    // happens behind its back.
    HRESULT GetConnectedMediaType(AM_MEDIA_TYPE* t) override {
        const HRESULT hr = real_->GetConnectedMediaType(t);
        if (after_ == After::ConnectedType) ChangeFormat();
        return hr;
    }
    HRESULT GetCurrentBuffer(LONG* size, LONG* buffer) override {
        const HRESULT hr = real_->GetCurrentBuffer(size, buffer);
        // Only the size query, which passes no buffer, triggers the change. The caller then holds
        // 640 × 3 × 480 = 921,600 bytes as the size while new frames have 320 × 3 × 240 = 230,400.
        if (!buffer && after_ == After::SizeQuery) ChangeFormat();
        return hr;
    }

private:
    void ChangeFormat() {
        // The change happens once per object. The flag is set before the dialog runs, so calls
        // that come in during it or later are simply forwarded.
        if (changed_) return;
        changed_ = true;
        const TPropertyFrameFn previous = SetPropertyFrameFunction(&PickSmallerFormat);
        form_->Button1Click(nullptr);
        SetPropertyFrameFunction(previous);
        // Frames of the new format reach the grabber within a few periods at 60 per second; asking the
        // grabber would start a new grab.
        WaitFor([] { return false; }, std::chrono::milliseconds(300));
    }
    // Holds a reference to the real grabber, whereas form_ is a plain pointer and the form must
    // outlive this object.
    ComPtr<ISampleGrabber> real_;
    TForm1* form_;
    After after_;
    bool changed_ = false;
};

class RealGrabAcrossSettings : public RealPlatform,
                               public ::testing::WithParamInterface<SettingsBetweenCalls::After> {};

// A grab whose format changes between its calls: the grab message, Image1 keeps its picture, and the next
// click grabs the new format whole.
TEST_P(RealGrabAcrossSettings, FailsWithTheGrabMessageAndTheNextClickWorks) {
    StartReal("name=Cam formats=yuy2 modes=640x480@60,320x240@60");
    ASSERT_TRUE(WaitForSample());
    form_->Button2Click(nullptr);
    ASSERT_TRUE(Texts().empty());
    const HBITMAP first = form_->Image1->Picture().Handle();
    DibDescription d;
    ASSERT_TRUE(GetDibDescription(first, &d));
    EXPECT_EQ(d.width, 640);

    // The real grabber is kept aside, the wrapper stands in for a single click, and the real one
    // is restored before anything is checked, so the last grab runs undisturbed.
    ComPtr<ISampleGrabber> real = CaptureState().Grabber;
    CaptureState().Grabber = ComPtr<ISampleGrabber>(MakeCom<SettingsBetweenCalls>(real, form_, GetParam()).get());
    form_->Button2Click(nullptr);
    CaptureState().Grabber = real;
    EXPECT_EQ(Texts(), std::vector<std::string>{Msg(TMessage::GrabFailed)});
    // The same handle as before shows that the failed grab did not replace the picture.
    EXPECT_EQ(form_->Image1->Picture().Handle(), first);
    boxes_.Clear();

    form_->Button2Click(nullptr);
    EXPECT_TRUE(Texts().empty());
    ASSERT_TRUE(GetDibDescription(form_->Image1->Picture().Handle(), &d));
    EXPECT_EQ(d.width, 320);
    // Accepts either row order. For bottom-up rows the view starts at the last row in memory and
    // steps backwards: with 240 rows of 960 bytes it begins at byte 229,440 with a stride of -960.
    // Top-down rows start at byte 0 with a positive stride.
    const vcam::BgrView v{static_cast<const uint8_t*>(d.bits) + (d.height > 0 ? (d.height - 1) * d.stride : 0), d.width,
                          std::abs(d.height),
                          d.height > 0 ? -static_cast<ptrdiff_t>(d.stride) : static_cast<ptrdiff_t>(d.stride)};
    auto check = vcam::CheckHalves(v, vcam::DefaultColours(0).top, vcam::DefaultColours(0).bottom, 6);
    EXPECT_TRUE(check.ok) << check.firstBad;
}

INSTANTIATE_TEST_SUITE_P(
    Moments, RealGrabAcrossSettings,
    ::testing::Values(SettingsBetweenCalls::After::SizeQuery, SettingsBetweenCalls::After::ConnectedType),
    [](const auto& c) {
        return std::string(c.param == SettingsBetweenCalls::After::SizeQuery ? "AfterSizeQuery" : "AfterConnectedType");
    });

TEST(RealProgram, EndsWithTheGraphRunningAndNothingLeftOrReleasedLate) {
    // Set before RunProject1, so that the cameras are described by the time the program looks for
    // them.
    setenv("VEMORA_VCAM_DEVICES", "name=Cam modes=640x480@30", 1);
    // The counts are taken before the run and compared for equality after it, so objects left by
    // earlier tests do not matter.
    const long live = com_accounting::LiveObjects();
    const long dibs = gdi_accounting::LiveDibs();
    com_accounting::ResetViolations();
    BoxCloser boxes;
    bool grabbed = false;
    QTimer driver;
    driver.setInterval(10);
    // The timer ticks only once the program runs an event loop. Each tick returns until the window
    // is up, no modal box is open and the grabber holds a sample.
    QObject::connect(&driver, &QTimer::timeout, [&] {
        if (!Form1 || !Form1->isVisible() || QApplication::activeModalWidget()) return;
        LONG size = 0;
        auto& s = CaptureState();
        if (!s.Grabber || FAILED(s.Grabber->GetCurrentBuffer(&size, nullptr))) return;
        // Stopped before the click, so that no further tick can grab or close a second time.
        driver.stop();
        Form1->Button2->click();
        // Noted here because the window no longer exists once RunProject1 has returned.
        grabbed = Form1->Image1->Picture().Handle() != nullptr;
        Form1->close();
    });
    driver.start();
    QTimer watchdog;
    watchdog.setSingleShot(true);
    // If no sample ever comes, the driver never closes the window; this records the failure and
    // closes it so that RunProject1 can return.
    QObject::connect(&watchdog, &QTimer::timeout, [] {
        ADD_FAILURE() << "no sample within the deadline";
        if (Form1) Form1->close();
    });
    watchdog.start(15000);
    RunProject1();
    EXPECT_TRUE(grabbed);
    EXPECT_TRUE(boxes.Boxes().empty());
    EXPECT_FALSE(CoIsInitialized());
    EXPECT_EQ(com_accounting::ReleasesAfterUninitialize(), 0);
    EXPECT_EQ(com_accounting::LiveObjects(), live);
    EXPECT_EQ(gdi_accounting::LiveDibs(), dibs);
}

}  // namespace
