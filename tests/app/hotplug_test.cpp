// Cameras plugged in or out on the fake platform: when the watch starts and stops around the stated sequences,
// the cameras present at its start left as listed, rows appended with their monikers, the first camera of an empty
// list previewed, a camera that comes back taking its old row and, when it was previewed, its preview, and the
// devices that are not listed.
#include <ostream>

#include "harness.h"

namespace {

using fakes::Device;
using fakes::Platform;

Platform Watched(std::vector<Device> devices) {
    Platform p = Devices(std::move(devices));
    p.watch = true;
    return p;
}

Device Cam(const char* name, const char* path) {
    Device d{name};
    d.path = path;
    return d;
}

std::vector<std::string> Rows(TListBox* list) {
    std::vector<std::string> rows;
    for (int i = 0; i < list->count(); ++i) rows.push_back(list->item(i)->text().toStdString());
    return rows;
}

// The log without what only the watch does: its start and stop, and its announcements with their monikers.
std::vector<std::string> WithoutWatch(std::vector<std::string> log) {
    std::erase_if(log, [](const std::string& e) {
        return e.rfind("DevEnum.Advise", 0) == 0 || e == "DevEnum.Unadvise" || e.rfind("Watch.", 0) == 0 ||
               e.find("WatchMoniker") != std::string::npos;
    });
    return log;
}

class Hotplug : public FormFixture {
protected:
    // Starts, then lets the watch announce the cameras present at its start, as the platform's does a moment
    // after the window is up.
    void StartWatched(Platform p) {
        const size_t present = p.devices.size();
        Start(std::move(p));
        ASSERT_TRUE(fakes::WatchSink()) << "nothing is watched";
        ASSERT_TRUE(WaitFor([&] { return fakes::LogWith("Watch.DeviceArrived").size() == present; }))
            << fakes::LogWith("Watch.DeviceArrived").size() << " of " << present << " announced";
    }
    // A device the platform now has, announced by the watch as the platform does: a fresh moniker.
    void Arrive(Device d) {
        fakes::Config().devices.push_back(std::move(d));
        ASSERT_TRUE(fakes::WatchSink()) << "nothing is watched";
        fakes::WatchSink()->DeviceArrived(fakes::NewMoniker(fakes::Config().devices.size() - 1).get());
    }
    void Leave(const char* path) {
        ASSERT_TRUE(fakes::WatchSink()) << "nothing is watched";
        fakes::WatchSink()->DeviceRemoved(path);
    }
    std::vector<std::string> MonikerTags() const {
        std::vector<std::string> tags;
        for (const auto& m : CaptureState().MonikerList) tags.push_back(fakes::TagOf(m.get()));
        return tags;
    }
    std::vector<IMoniker*> Monikers() const {
        std::vector<IMoniker*> monikers;
        for (const auto& m : CaptureState().MonikerList) monikers.push_back(m.get());
        return monikers;
    }
    size_t Builds() const { return fakes::LogWith("+Graph").size(); }
};

// The watch is an addition around the stated sequences: the same calls in the same order with and without it,
// started once FormCreate is done and stopped before FormDestroy releases anything. Its first announcements, of
// the cameras already listed, leave the start-up monikers as they are, held until program end.
TEST_F(Hotplug, WatchesBetweenFormCreateAndFormDestroyAndChangesNoCallOrder) {
    std::vector<std::string> logs[2];
    for (bool watch : {false, true}) {
        Platform p = Devices({Cam("Cam A", "/dev/video0"), Cam("Cam B", "/dev/video2")});
        p.watch = watch;
        Start(p);
        EXPECT_EQ(static_cast<bool>(fakes::WatchSink()), watch);
        const std::vector<IMoniker*> listed = Monikers();
        const size_t builds = Builds();
        const size_t announced = watch ? 2 : 0;
        EXPECT_TRUE(WaitFor([&] { return fakes::LogWith("Watch.DeviceArrived").size() == announced; }));
        WaitFor([] { return false; }, std::chrono::milliseconds(50));  // nothing more may come
        EXPECT_EQ(Monikers(), listed);
        EXPECT_EQ(Rows(form_->ListBox1), (std::vector<std::string>{"Cam A", "Cam B"}));
        EXPECT_EQ(Builds(), builds);
        Stop();
        EXPECT_FALSE(fakes::WatchSink());
        logs[watch] = fakes::Log();
    }
    EXPECT_EQ(fakes::LogWith("Watch.DeviceArrived").size(), 2u);
    EXPECT_EQ(WithoutWatch(logs[1]), logs[0]);
    const std::vector<std::string>& log = logs[1];
    auto at = [&](const std::string& entry) { return std::find(log.begin(), log.end(), entry) - log.begin(); };
    ASSERT_LT(at("DevEnum.Advise video"), static_cast<long>(log.size()));
    EXPECT_GT(at("DevEnum.Advise video"), at("MediaControl.Run"));  // after FormCreate's last call
    EXPECT_LT(at("DevEnum.Unadvise"), at("~ClassEnum"));            // before FormDestroy's first release
    EXPECT_GT(at("DevEnum.Unadvise"), at("DevEnum.Advise video"));
    EXPECT_TRUE(Texts().empty());
}

// Announcements still queued when the window closes never reach it.
TEST_F(Hotplug, WhatTheWatchHasNotDeliveredAtTheEndIsDropped) {
    Start(Watched({Cam("Cam A", "/dev/video0"), Cam("Cam B", "/dev/video2")}));
    Stop();
    WaitFor([] { return false; }, std::chrono::milliseconds(50));
    EXPECT_TRUE(fakes::LogWith("Watch.DeviceArrived").empty());
}

TEST_F(Hotplug, NothingIsWatchedWithoutADeviceEnumerator) {
    Platform p = Watched({Cam("Cam A", "/dev/video0")});
    p.createDevEnum = REGDB_E_CLASSNOTREG;
    Start(p);
    EXPECT_EQ(Texts(), std::vector<std::string>{Msg(TMessage::InitFailed)});
    EXPECT_FALSE(fakes::WatchSink());
    EXPECT_TRUE(fakes::LogWith("DevEnum.Advise").empty());
}

TEST_F(Hotplug, ACameraThatAppearsIsAppendedAndTheRowsBeforeKeepTheirDevices) {
    StartWatched(Watched({Cam("Cam A", "/dev/video0"), Cam("Cam B", "/dev/video2")}));
    const std::vector<IMoniker*> before{CaptureState().MonikerList[0].get(), CaptureState().MonikerList[1].get()};
    const size_t builds = Builds();

    Arrive(Cam("Cam C", "/dev/video4"));
    EXPECT_EQ(Rows(form_->ListBox1), (std::vector<std::string>{"Cam A", "Cam B", "Cam C"}));
    ASSERT_EQ(CaptureState().MonikerList.size(), 3u);
    EXPECT_EQ(CaptureState().MonikerList[0].get(), before[0]);
    EXPECT_EQ(CaptureState().MonikerList[1].get(), before[1]);
    EXPECT_EQ(MonikerTags()[2], "Moniker2");
    EXPECT_EQ(form_->ListBox1->ItemIndex(), 0);  // the selection and the preview stay
    EXPECT_EQ(Builds(), builds);
    EXPECT_TRUE(Texts().empty());

    // The new row names its own device.
    form_->ListBox1->SetItemIndex(2);
    form_->ListBox1DblClick(nullptr);
    EXPECT_EQ(fakes::LogWith("Moniker2.BindToObject").size(), 1u);
    EXPECT_TRUE(Texts().empty());
}

struct FirstCamera {
    const char* name;
    HRESULT renderStream;
    std::vector<TMessage> messages;
    friend void PrintTo(const FirstCamera& c, std::ostream* os) { *os << c.name; }
};

class HotplugFirstCamera : public Hotplug, public ::testing::WithParamInterface<FirstCamera> {};

TEST_P(HotplugFirstCamera, IsSelectedAndPreviewedAsAtStartUp) {
    Platform p = Watched({});
    p.classEnumerator = S_FALSE;  // the category holds no device
    p.renderStream = GetParam().renderStream;
    Start(p);
    EXPECT_EQ(Texts(), std::vector<std::string>{Msg(TMessage::NoCamera)});
    boxes_.Clear();
    EXPECT_EQ(Builds(), 0u);

    Arrive(Cam("Cam A", "/dev/video0"));
    EXPECT_EQ(Rows(form_->ListBox1), std::vector<std::string>{"Cam A"});
    EXPECT_EQ(form_->ListBox1->ItemIndex(), 0);
    EXPECT_EQ(Builds(), 1u);
    EXPECT_EQ(fakes::LogWith("Moniker0.BindToObject").size(), 1u);
    std::vector<std::string> expected;
    for (TMessage m : GetParam().messages) expected.push_back(Msg(m));
    EXPECT_EQ(Texts(), expected);

    // The list is no longer empty: the next camera is only appended.
    boxes_.Clear();
    Arrive(Cam("Cam B", "/dev/video2"));
    EXPECT_EQ(Rows(form_->ListBox1), (std::vector<std::string>{"Cam A", "Cam B"}));
    EXPECT_EQ(form_->ListBox1->ItemIndex(), 0);
    EXPECT_EQ(Builds(), 1u);
    EXPECT_TRUE(Texts().empty());
}

const FirstCamera kFirstCameras[] = {
    {"Works", S_OK, {}},
    {"CannotBeConnected", VFW_E_CANNOT_CONNECT, {TMessage::GraphFailed}},
};

INSTANTIATE_TEST_SUITE_P(Outcomes, HotplugFirstCamera, ::testing::ValuesIn(kFirstCameras),
                         [](const auto& c) { return std::string(c.param.name); });

// Start-up listed only nameless devices: the first named camera that appears is the list's first.
TEST_F(Hotplug, AfterOnlyNamelessDevicesTheFirstNamedCameraIsPreviewed) {
    StartWatched(Watched({Device{}}));
    EXPECT_EQ(Texts(), (std::vector<std::string>{Msg(TMessage::NoCameraListed), Msg(TMessage::InitFailed)}));
    Arrive(Cam("Cam A", "/dev/video0"));
    EXPECT_EQ(Rows(form_->ListBox1), std::vector<std::string>{"Cam A"});
    EXPECT_EQ(MonikerTags(), std::vector<std::string>{"Moniker1"});
    EXPECT_EQ(Builds(), 1u);
}

TEST_F(Hotplug, ACameraThatLeavesKeepsItsRowAndComesBackIntoIt) {
    StartWatched(Watched({Cam("Cam A", "/dev/video0"), Cam("Cam B", "/dev/video2")}));
    form_->ListBox1->SetItemIndex(1);
    form_->ListBox1DblClick(nullptr);  // the preview shows Cam B
    IMoniker* first = CaptureState().MonikerList[0].get();
    IMoniker* second = CaptureState().MonikerList[1].get();
    const size_t builds = Builds();
    Leave("/dev/video0");
    EXPECT_EQ(Rows(form_->ListBox1), (std::vector<std::string>{"Cam A", "Cam B"}));
    EXPECT_EQ(CaptureState().MonikerList[0].get(), first);

    // Back under the same path: its old row, a fresh moniker, and the name it has now; not previewed.
    Arrive(Cam("Cam A (USB 3)", "/dev/video0"));
    EXPECT_EQ(Rows(form_->ListBox1), (std::vector<std::string>{"Cam A (USB 3)", "Cam B"}));
    EXPECT_EQ(MonikerTags(), (std::vector<std::string>{"Moniker2", "Moniker1"}));
    EXPECT_EQ(Builds(), builds);
    // A camera that never went, announced again: left as it is.
    Arrive(Cam("Cam B (renamed)", "/dev/video2"));
    EXPECT_EQ(CaptureState().MonikerList[1].get(), second);
    EXPECT_EQ(Rows(form_->ListBox1), (std::vector<std::string>{"Cam A (USB 3)", "Cam B"}));
    EXPECT_EQ(form_->ListBox1->ItemIndex(), 1);
    EXPECT_EQ(Builds(), builds);

    form_->ListBox1->SetItemIndex(0);
    form_->ListBox1DblClick(nullptr);
    EXPECT_EQ(fakes::LogWith("Moniker2.BindToObject").size(), 1u);
    EXPECT_TRUE(Texts().empty());
}

// A row the watch added takes the watch's newest way to reach its camera (another node of the same device, with
// the same path) even without having gone; it is not previewed anew for that.
TEST_F(Hotplug, ARowTheWatchAddedTakesTheNewestMonikerOfItsCamera) {
    StartWatched(Watched({Cam("Cam A", "/dev/video0")}));
    Arrive(Cam("Cam B (PipeWire)", "/dev/video2"));
    form_->ListBox1->SetItemIndex(1);
    form_->ListBox1DblClick(nullptr);
    const size_t builds = Builds();
    Arrive(Cam("Cam B", "/dev/video2"));
    EXPECT_EQ(MonikerTags(), (std::vector<std::string>{"Moniker0", "Moniker2"}));
    EXPECT_EQ(Rows(form_->ListBox1), (std::vector<std::string>{"Cam A", "Cam B"}));
    EXPECT_EQ(Builds(), builds);
}

// The camera being previewed, pulled out and plugged back in, previews again by itself (as a double-click on its
// row would), whichever row is selected; the list and the selection stay. Another camera coming back starts
// nothing, nor does the previewed one once the preview has moved to another camera.
struct ComingBack {
    const char* name;
    int previewed;         // the row double-clicked before the camera goes
    int selected;          // the row selected (single click) afterwards
    int goes;              // the row whose camera goes and comes back
    int previewedLater;    // the row double-clicked while it is gone (-1: none)
    HRESULT renderStream;  // the platform's answer from the camera's return on
    bool rebuilt;
    std::vector<TMessage> messages;
    friend void PrintTo(const ComingBack& c, std::ostream* os) { *os << c.name; }
};

class HotplugComingBack : public Hotplug, public ::testing::WithParamInterface<ComingBack> {};

TEST_P(HotplugComingBack, PreviewsAgainOnlyThePreviewedCamera) {
    const ComingBack& c = GetParam();
    const char* const paths[] = {"/dev/video0", "/dev/video2", "/dev/video4"};
    StartWatched(Watched({Cam("Cam A", paths[0]), Cam("Cam B", paths[1]), Cam("Cam C", paths[2])}));
    form_->ListBox1->SetItemIndex(c.previewed);
    form_->ListBox1DblClick(nullptr);
    form_->ListBox1->SetItemIndex(c.selected);
    Leave(paths[c.goes]);
    if (c.previewedLater >= 0) {
        form_->ListBox1->SetItemIndex(c.previewedLater);
        form_->ListBox1DblClick(nullptr);
        form_->ListBox1->SetItemIndex(c.selected);
    }
    fakes::Config().renderStream = c.renderStream;
    fakes::Log().clear();

    Arrive(Cam(c.goes == 0 ? "Cam A" : c.goes == 1 ? "Cam B" : "Cam C", paths[c.goes]));
    EXPECT_EQ(Rows(form_->ListBox1), (std::vector<std::string>{"Cam A", "Cam B", "Cam C"}));
    EXPECT_EQ(form_->ListBox1->ItemIndex(), c.selected);
    EXPECT_EQ(MonikerTags()[c.goes], "Moniker3");  // the fresh moniker in its old row
    EXPECT_EQ(Builds(), c.rebuilt ? 1u : 0u);
    if (c.rebuilt) {
        // Built from nothing for the camera that came back, through the fresh moniker.
        EXPECT_EQ(fakes::LogWith("Moniker3.BindToObject").size(), 1u);
        EXPECT_EQ(fakes::LogWith("Builder.RenderStream").size(), 1u);
        EXPECT_EQ(fakes::LogWith("Builder.RenderStream"),
                  std::vector<std::string>{"Builder.RenderStream preview source=CaptureFilter3 via grabber"});
        EXPECT_EQ(CaptureState().PreviewRow, c.goes);
    } else {
        EXPECT_TRUE(fakes::LogWith("Moniker").empty());
        EXPECT_TRUE(fakes::LogWith("Builder.").empty());
    }
    std::vector<std::string> expected;
    for (TMessage m : c.messages) expected.push_back(Msg(m));
    EXPECT_EQ(Texts(), expected);
}

const ComingBack kComingBack[] = {
    {"ThePreviewedCamera", 0, 0, 0, -1, S_OK, true, {}},
    {"ThePreviewedCameraWithAnotherRowSelected", 1, 2, 1, -1, S_OK, true, {}},
    {"ThePreviewedCameraThatNoLongerConnects", 0, 0, 0, -1, VFW_E_CANNOT_CONNECT, true, {TMessage::GraphFailed}},
    {"AnotherCamera", 0, 0, 1, -1, S_OK, false, {}},
    {"AnotherCameraThatIsSelected", 0, 1, 1, -1, S_OK, false, {}},
    {"ACameraNoLongerPreviewed", 0, 0, 0, 2, S_OK, false, {}},
};

INSTANTIATE_TEST_SUITE_P(Cases, HotplugComingBack, ::testing::ValuesIn(kComingBack),
                         [](const auto& c) { return std::string(c.param.name); });

// While the settings dialog has the preview stopped, its camera goes and comes back: the preview is built anew
// and runs; the old graph, no longer the preview, is not run again when the dialog closes.
std::function<void()> gDuringFrame;
HRESULT FrameThatWaits(HWND, UINT, UINT, LPCOLESTR, ULONG, IUnknown**, ULONG, const CLSID*, LCID, DWORD, void*) {
    fakes::Log().push_back("Frame");
    if (gDuringFrame) gDuringFrame();
    return S_OK;
}

TEST_F(Hotplug, ACameraComingBackWhileItsSettingsAreOpenIsPreviewedOnce) {
    StartWatched(Watched({Cam("Cam A", "/dev/video0")}));
    const TPropertyFrameFn previous = SetPropertyFrameFunction(&FrameThatWaits);
    gDuringFrame = [this] {
        Leave("/dev/video0");
        Arrive(Cam("Cam A", "/dev/video0"));
    };
    fakes::Log().clear();
    form_->Button1->click();
    gDuringFrame = nullptr;
    SetPropertyFrameFunction(previous);
    const std::vector<std::string> log = fakes::Log();
    const auto frame = std::find(log.begin(), log.end(), "Frame");
    ASSERT_NE(frame, log.end());
    EXPECT_EQ(std::count(log.begin(), frame, std::string("MediaControl.Stop")), 1);
    EXPECT_EQ(std::count(frame, log.end(), std::string("Moniker1.BindToObject")), 1);
    EXPECT_EQ(std::count(frame, log.end(), std::string("MediaControl.Run")), 1) << "the new graph only";
    EXPECT_EQ(CaptureState().PreviewRow, 0);
    EXPECT_TRUE(Texts().empty());
}

TEST_F(Hotplug, CamerasWithoutANameOrAPathAreHandledLikeAtStartUp) {
    StartWatched(Watched({Cam("Cam A", "/dev/video0")}));
    Arrive(Device{std::nullopt});  // nameless: not listed
    EXPECT_EQ(form_->ListBox1->count(), 1);
    // Without a path a camera cannot be recognised: each arrival is a row of its own.
    Arrive(Device{"No path"});
    Arrive(Device{"No path"});
    EXPECT_EQ(Rows(form_->ListBox1), (std::vector<std::string>{"Cam A", "No path", "No path"}));
    EXPECT_EQ(CaptureState().MonikerList.size(), 3u);
}

}  // namespace
