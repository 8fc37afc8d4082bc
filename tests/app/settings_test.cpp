// The settings button on the fake platform: stop, the stream configuration's pages in the property frame
// captioned with the previewed camera, run again; and every way it ends early, silently.
#include <algorithm>
#include <ostream>
#include "harness.h"
#include "platform/window/window_handle.h"

namespace {

using fakes::Device;
using fakes::Platform;

// What one call of the property frame was given. The values are copied because the tests read them
// after the click, when the caller has already freed its page list.
struct FrameCall {
    HWND owner = 0;
    std::string caption;
    ULONG objects = 0;
    std::string object;
    ULONG pageCount = 0;
    // Kept apart from the pages because a null list and an empty one would both leave that vector
    // empty.
    bool pageIds = false;
    std::vector<CLSID> pages;
};
std::vector<FrameCall> gFrames;

HRESULT FakeFrame(HWND owner, UINT x, UINT y, LPCOLESTR caption, ULONG objectCount, IUnknown** objects, ULONG pageCount,
                  const CLSID* pageIds, LCID locale, DWORD, void*) {
    // The frame writes to the same log as the fake objects, so the tests can check what happens
    // before it opens and after it closes.
    fakes::Log().push_back("Frame");
    FrameCall c;
    c.owner = owner;
    c.caption = caption ? caption : "(null)";
    c.objects = objectCount;
    c.object = objectCount && objects ? fakes::TagOf(objects[0]) : "none";
    c.pageCount = pageCount;
    c.pageIds = pageIds != nullptr;
    // The pointer is tested as well as the count, so a null page list is recorded and not read.
    for (ULONG i = 0; pageIds && i < pageCount; ++i) c.pages.push_back(pageIds[i]);
    EXPECT_EQ(x, 0u);
    EXPECT_EQ(y, 0u);
    EXPECT_EQ(locale, 0u);
    gFrames.push_back(c);
    return S_OK;
}

class Settings : public FormFixture {
protected:
    void SetUp() override {
        gFrames.clear();
        previous_ = SetPropertyFrameFunction(&FakeFrame);
    }
    void TearDown() override {
        SetPropertyFrameFunction(previous_);
        FormFixture::TearDown();
    }
    // The log from the click on, without object starts.
    std::vector<std::string> PressButton1() {
        fakes::Log().clear();
        form_->Button1->click();
        std::vector<std::string> out;
        // Object starts begin with + and are left out. Entries with ~ mark an object's end and
        // stay, because the tests check when each interface is released relative to the frame.
        for (const auto& e : fakes::Log())
            if (e[0] != '+') out.push_back(e);
        return out;
    }
    TPropertyFrameFn previous_ = nullptr;
};

Platform TwoCameras() {
    return Devices({Device{"Cam A"}, Device{"Cam B"}});
}

TEST_F(Settings, StopsShowsTheCaptureOutputsPagesAndRunsAgain) {
    Start(TwoCameras());
    const auto log = PressButton1();
    // The order is the point here. The page interface is released before the frame opens, the
    // stream configuration lives until the frame has closed, and the graph runs again only after
    // both are gone.
    EXPECT_EQ(log,
              (std::vector<std::string>{"MediaControl.Stop", "Builder.FindInterface capture video CaptureFilter0",
                                        "Pages.GetPages", "~Pages", "Frame", "~StreamConfig", "MediaControl.Run"}));
    ASSERT_EQ(gFrames.size(), 1u);
    EXPECT_EQ(gFrames[0].owner, WindowHandle(form_));
    EXPECT_EQ(gFrames[0].caption, "Cam A");
    EXPECT_EQ(gFrames[0].objects, 1u);
    EXPECT_EQ(gFrames[0].object, "StreamConfig");
    EXPECT_EQ(gFrames[0].pageCount, 1u);
    ASSERT_EQ(gFrames[0].pages.size(), 1u);
    EXPECT_TRUE(gFrames[0].pages[0] == CLSID_StreamFormatPropertyPage);
    EXPECT_TRUE(Texts().empty());
}

// The dialog names the camera whose pages it shows: the previewed one, not a row a single click selected since.
TEST_F(Settings, CaptionNamesThePreviewedCameraWhosePagesItShows) {
    Start(TwoCameras());
    Click(form_->ListBox1->viewport(), form_->ListBox1->visualItemRect(form_->ListBox1->item(1)).center());
    ASSERT_EQ(form_->ListBox1->ItemIndex(), 1);
    auto log = PressButton1();
    ASSERT_EQ(gFrames.size(), 1u);
    EXPECT_EQ(gFrames[0].caption, "Cam A");
    EXPECT_EQ(log[1], "Builder.FindInterface capture video CaptureFilter0");

    // Once the selected row is previewed (a double-click), the dialog names it.
    DoubleClick(form_->ListBox1->viewport(), form_->ListBox1->visualItemRect(form_->ListBox1->item(1)).center());
    gFrames.clear();
    log = PressButton1();
    ASSERT_EQ(gFrames.size(), 1u);
    EXPECT_EQ(gFrames[0].caption, "Cam B");
}

TEST_F(Settings, NoDeviceOrNoPreviewTouchesNothing) {
    Platform empty;
    // S_FALSE is a success code: the category exists but has no devices in it. A test for failure
    // alone would not notice it.
    empty.classEnumerator = S_FALSE;
    Start(empty);
    EXPECT_TRUE(PressButton1().empty());
    Stop();

    Platform unbuilt = TwoCameras();
    unbuilt.setFiltergraph = E_UNEXPECTED;  // fails before the device is bound
    Start(unbuilt);
    EXPECT_TRUE(PressButton1().empty());
    Stop();

    Platform unbound = TwoCameras();
    unbound.devices[0].bindFails = true;
    Start(unbound);
    EXPECT_EQ(PressButton1(), std::vector<std::string>{});
    // The list of calls is cleared only in SetUp, so this one check covers all three starts above.
    EXPECT_TRUE(gFrames.empty());
}

struct EarlyEnd {
    const char* name;
    std::function<void(Platform&)> setUp;
    std::vector<std::string> log;
    friend void PrintTo(const EarlyEnd& c, std::ostream* os) { *os << c.name; }
};

// Both cases end before the frame but after the stop, so the graph must run again in each. Only
// the second got hold of a stream configuration, which is why only its log shows one being
// released.
const EarlyEnd kEarlyEnds[] = {
    {"NoStreamConfiguration",
     [](Platform& p) { p.findStreamConfig = E_NOINTERFACE; },
     {"MediaControl.Stop", "Builder.FindInterface capture video CaptureFilter0", "MediaControl.Run"}},
    {"NoPropertyPages",
     [](Platform& p) { p.queryPages = E_NOINTERFACE; },
     {"MediaControl.Stop", "Builder.FindInterface capture video CaptureFilter0", "~StreamConfig", "MediaControl.Run"}},
};

class SettingsEarlyEnd : public Settings, public ::testing::WithParamInterface<EarlyEnd> {};

TEST_P(SettingsEarlyEnd, StopsAndRunsAgainSilently) {
    Platform p = TwoCameras();
    GetParam().setUp(p);
    Start(p);
    EXPECT_EQ(PressButton1(), GetParam().log);
    EXPECT_TRUE(gFrames.empty());
    EXPECT_TRUE(Texts().empty());
}

INSTANTIATE_TEST_SUITE_P(Paths, SettingsEarlyEnd, ::testing::ValuesIn(kEarlyEnds),
                         [](const auto& c) { return std::string(c.param.name); });

TEST_F(Settings, EmptyPageListStillOpensTheFrameWithNothing) {
    Platform p = TwoCameras();
    p.pages.clear();
    Start(p);
    // Counted after the start, so that only blocks left behind by the button press can make a
    // difference.
    const long blocks = com_accounting::LiveTaskMemBlocks();
    PressButton1();
    ASSERT_EQ(gFrames.size(), 1u);
    EXPECT_EQ(gFrames[0].pageCount, 0u);
    // With no pages the frame still opens, given a count of 0 and a null list.
    EXPECT_FALSE(gFrames[0].pageIds);
    EXPECT_EQ(com_accounting::LiveTaskMemBlocks(), blocks);
    EXPECT_TRUE(Texts().empty());
}

TEST_F(Settings, PageListIsFreed) {
    Platform p = TwoCameras();
    p.pages = {CLSID_StreamFormatPropertyPage, CLSID_CameraControlPropertyPage};
    Start(p);
    const long blocks = com_accounting::LiveTaskMemBlocks();
    PressButton1();
    ASSERT_EQ(gFrames.size(), 1u);
    EXPECT_EQ(gFrames[0].pageCount, 2u);
    EXPECT_EQ(com_accounting::LiveTaskMemBlocks(), blocks);
}

TEST_F(Settings, CaptureFilterWithoutMediaControlSkipsStopAndRunButOffersThePages) {
    Platform p = TwoCameras();
    p.queryMediaControl = E_NOINTERFACE;  // the build bound the device, then failed at its last step
    Start(p);
    // The start has already given its message for the failed build. The capture filter is bound
    // all the same, so the button can offer its pages with nothing to stop or run.
    EXPECT_EQ(Texts(), std::vector<std::string>{Msg(TMessage::GraphFailed)});
    const auto log = PressButton1();
    EXPECT_EQ(log, (std::vector<std::string>{"Builder.FindInterface capture video CaptureFilter0", "Pages.GetPages",
                                             "~Pages", "Frame", "~StreamConfig"}));
}

TEST_F(Settings, ExceptionWhilePreparingRunsTheGraphAgainThenGoesToDefaultHandling) {
    Platform p = TwoCameras();
    p.findStreamConfigThrows = true;
    Start(p);
    const auto log = PressButton1();
    // The exception leaves from the search for the stream configuration, after the graph was
    // stopped. The last entry shows that the graph is run again even on this way out.
    EXPECT_EQ(log, (std::vector<std::string>{"MediaControl.Stop", "Builder.FindInterface capture video CaptureFilter0",
                                             "MediaControl.Run"}));
    EXPECT_TRUE(gFrames.empty());
    ASSERT_EQ(boxes_.Boxes().size(), 1u);
    EXPECT_EQ(boxes_.Boxes()[0].text, "stream configuration raised");
    // The application's title as caption, with the exception's own text, shows that the box comes
    // from the default handling and not from the button.
    EXPECT_EQ(boxes_.Boxes()[0].caption, Application->Title().toStdString());
}

// A preview whose run again is refused (its camera taken while the dialog was open) is built anew on the same row,
// as a double-click would, which reaches a shared camera however the platform can; one that still cannot run gives
// the graph message once, after the frame closed. While an exception goes by, the graph is run again without either
// and the exception has its own handling.
TEST_F(Settings, RunAgainThatFailsGivesTheGraphMessageOnceButNotWhileAnExceptionGoesBy) {
    Start(TwoCameras());
    fakes::Config().run = E_DEVICE_BUSY;
    EXPECT_EQ(PressButton1(),
              (std::vector<std::string>{"MediaControl.Stop",
                                        "Builder.FindInterface capture video CaptureFilter0",
                                        "Pages.GetPages",
                                        "~Pages",
                                        "Frame",
                                        "~StreamConfig",
                                        "MediaControl.Run",
                                        "~CaptureFilter0",
                                        "~VideoWindow",
                                        "~SampleGrabber",
                                        "~GrabberFilter",
                                        "~Builder",
                                        "~Graph",
                                        "Graph.AddFilter GRABBER",
                                        "Grabber.SetMediaType video/rgb24/videoinfo",
                                        "Grabber.SetBufferSamples 1",
                                        "Grabber.SetOneShot 0",
                                        "Builder.SetFiltergraph",
                                        "Moniker0.BindToObject",
                                        "Graph.AddFilter VideoCaptureFilter",
                                        "Builder.RenderStream preview source=CaptureFilter0 via grabber",
                                        "VideoWindow.put_WindowStyle 1140850688",
                                        "VideoWindow.put_Owner Panel1",
                                        "VideoWindow.SetWindowPosition 0,0,161,113",
                                        "VideoWindow.put_Visible -1",
                                        "MediaControl.Run",
                                        "~MediaControl"}));
    EXPECT_EQ(Texts(), std::vector<std::string>{Msg(TMessage::GraphFailed)});
    boxes_.Clear();

    // A graph that did not run when the dialog opened gave its message before: none again, and no rebuild.
    const auto again = PressButton1();
    EXPECT_EQ(std::count(again.begin(), again.end(), "MediaControl.Run"), 1);
    EXPECT_TRUE(Texts().empty());

    // With the second row selected meanwhile, the rebuild is of the previewed camera, not of the selected one.
    fakes::Config().run = S_OK;
    PressButton1();
    form_->ListBox1->SetItemIndex(1);
    fakes::Config().run = E_DEVICE_BUSY;
    const auto log = PressButton1();
    EXPECT_NE(std::find(log.begin(), log.end(), "Moniker0.BindToObject"), log.end());
    EXPECT_EQ(std::find(log.begin(), log.end(), "Moniker1.BindToObject"), log.end());
    EXPECT_EQ(CaptureState().PreviewRow, 0);
    EXPECT_EQ(Texts(), std::vector<std::string>{Msg(TMessage::GraphFailed)});
    boxes_.Clear();

    // Free again, the preview runs; then an exception goes by while its run again fails.
    fakes::Config().run = S_OK;
    PressButton1();
    EXPECT_TRUE(Texts().empty());
    fakes::Config().run = E_DEVICE_BUSY;
    fakes::Config().findStreamConfigThrows = true;
    EXPECT_EQ(PressButton1(),
              (std::vector<std::string>{"MediaControl.Stop", "Builder.FindInterface capture video CaptureFilter0",
                                        "MediaControl.Run"}));
    EXPECT_EQ(Texts(), std::vector<std::string>{"stream configuration raised"});
}

}  // namespace
