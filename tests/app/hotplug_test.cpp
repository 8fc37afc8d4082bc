// Cameras plugged in or out on the fake platform: when the watch starts and stops around the stated sequences,
// rows appended with their monikers, the first camera of an empty list previewed, a camera that comes back taking
// its old row, and the devices that are not listed.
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

std::vector<std::string> WithoutWatch(std::vector<std::string> log) {
    std::erase_if(log,
                  [](const std::string& e) { return e.rfind("DevEnum.Advise", 0) == 0 || e == "DevEnum.Unadvise"; });
    return log;
}

class Hotplug : public FormFixture {
protected:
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
    size_t Builds() const { return fakes::LogWith("+Graph").size(); }
};

// The watch is an addition around the stated sequences: the same calls in the same order with and without it,
// started once FormCreate is done and stopped before FormDestroy releases anything.
TEST_F(Hotplug, WatchesBetweenFormCreateAndFormDestroyAndChangesNoCallOrder) {
    std::vector<std::string> logs[2];
    for (bool watch : {false, true}) {
        Platform p = Devices({Cam("Cam A", "/dev/video0"), Cam("Cam B", "/dev/video2")});
        p.watch = watch;
        Start(p);
        EXPECT_EQ(static_cast<bool>(fakes::WatchSink()), watch);
        Stop();
        EXPECT_FALSE(fakes::WatchSink());
        logs[watch] = fakes::Log();
    }
    EXPECT_EQ(WithoutWatch(logs[1]), logs[0]);
    const std::vector<std::string>& log = logs[1];
    auto at = [&](const std::string& entry) { return std::find(log.begin(), log.end(), entry) - log.begin(); };
    ASSERT_LT(at("DevEnum.Advise video"), static_cast<long>(log.size()));
    EXPECT_GT(at("DevEnum.Advise video"), at("MediaControl.Run"));  // after FormCreate's last call
    EXPECT_LT(at("DevEnum.Unadvise"), at("~ClassEnum"));            // before FormDestroy's first release
    EXPECT_GT(at("DevEnum.Unadvise"), at("DevEnum.Advise video"));
    EXPECT_TRUE(Texts().empty());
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
    Start(Watched({Cam("Cam A", "/dev/video0"), Cam("Cam B", "/dev/video2")}));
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
    Start(Watched({Device{}}));
    EXPECT_EQ(Texts(), (std::vector<std::string>{Msg(TMessage::NoCameraListed), Msg(TMessage::InitFailed)}));
    Arrive(Cam("Cam A", "/dev/video0"));
    EXPECT_EQ(Rows(form_->ListBox1), std::vector<std::string>{"Cam A"});
    EXPECT_EQ(MonikerTags(), std::vector<std::string>{"Moniker1"});
    EXPECT_EQ(Builds(), 1u);
}

TEST_F(Hotplug, ACameraThatLeavesKeepsItsRowAndComesBackIntoIt) {
    Start(Watched({Cam("Cam A", "/dev/video0"), Cam("Cam B", "/dev/video2")}));
    IMoniker* first = CaptureState().MonikerList[0].get();
    Leave("/dev/video0");
    EXPECT_EQ(Rows(form_->ListBox1), (std::vector<std::string>{"Cam A", "Cam B"}));
    EXPECT_EQ(CaptureState().MonikerList[0].get(), first);

    // Back under the same path: its old row, a fresh moniker, and the name it has now.
    Arrive(Cam("Cam A (USB 3)", "/dev/video0"));
    EXPECT_EQ(Rows(form_->ListBox1), (std::vector<std::string>{"Cam A (USB 3)", "Cam B"}));
    EXPECT_EQ(MonikerTags(), (std::vector<std::string>{"Moniker2", "Moniker1"}));
    Arrive(Cam("Cam B", "/dev/video2"));  // also what the watch says of a camera present when it starts
    EXPECT_EQ(MonikerTags(), (std::vector<std::string>{"Moniker2", "Moniker3"}));
    EXPECT_EQ(form_->ListBox1->count(), 2);
    EXPECT_EQ(form_->ListBox1->ItemIndex(), 0);

    form_->ListBox1DblClick(nullptr);
    EXPECT_EQ(fakes::LogWith("Moniker2.BindToObject").size(), 1u);
    EXPECT_TRUE(Texts().empty());
}

TEST_F(Hotplug, CamerasWithoutANameOrAPathAreHandledLikeAtStartUp) {
    Start(Watched({Cam("Cam A", "/dev/video0")}));
    Arrive(Device{std::nullopt});  // nameless: not listed
    EXPECT_EQ(form_->ListBox1->count(), 1);
    // Without a path a camera cannot be recognised: each arrival is a row of its own.
    Arrive(Device{"No path"});
    Arrive(Device{"No path"});
    EXPECT_EQ(Rows(form_->ListBox1), (std::vector<std::string>{"Cam A", "No path", "No path"}));
    EXPECT_EQ(CaptureState().MonikerList.size(), 3u);
}

}  // namespace
