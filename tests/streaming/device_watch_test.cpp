// The device enumerator's watch: cameras present at the start, plugged in and out while it runs (virtual cameras
// following their description file), bursts of changes, PipeWire and V4L2 nodes of one camera announced once,
// every change on the watching thread, and nothing after Unadvise.
#include "platform/dshow/devices.h"  // first: our BOOL constants before GLib's macros
#include "platform/dshow/gst_ref.h"

#include <gst/gst.h>
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <map>
#include <random>
#include <set>
#include <thread>

#include "platform/com/variant.h"
#include "streaming_test_util.h"
#include "test_devices.h"
#include "vcam_description_file.h"

namespace streamtest {
namespace {

using dshow_internal::GstRef;
using namespace std::chrono_literals;

std::optional<std::string> ReadText(IMoniker* moniker, const char* property) {
    ComPtr<IPropertyBag> bag;
    if (FAILED(moniker->BindToStorage(nullptr, nullptr, IID_IPropertyBag, bag.put_void())) || !bag) return {};
    OleVariant v;
    std::string s;
    if (FAILED(bag->Read(property, v.put(), nullptr)) || FAILED(v.toString(s))) return {};
    return s;
}

struct Change {
    bool arrived = false;
    std::string path;
    std::optional<std::string> name;
    ComPtr<IMoniker> moniker;
};

// Records every change, and whether any came on another thread than the one that made it.
class RecordingSink final : public ComObject<IDeviceChangeSink> {
public:
    void DeviceArrived(IMoniker* moniker) override {
        if (std::this_thread::get_id() != thread_) offThread = true;
        changes.push_back({true, ReadText(moniker, "DevicePath").value_or("?"), ReadText(moniker, "FriendlyName"),
                           ComPtr<IMoniker>(moniker)});
    }
    void DeviceRemoved(LPCOLESTR path) override {
        if (std::this_thread::get_id() != thread_) offThread = true;
        changes.push_back({false, path ? path : "", std::nullopt, nullptr});
    }
    std::vector<Change> changes;
    bool offThread = false;

private:
    std::thread::id thread_ = std::this_thread::get_id();
};

// What the changes leave present, by path, in the order of first arrival.
std::vector<std::string> PresentPaths(const std::vector<Change>& changes) {
    std::vector<std::string> present;
    for (const Change& c : changes) {
        auto it = std::find(present.begin(), present.end(), c.path);
        if (c.arrived && it == present.end()) present.push_back(c.path);
        if (!c.arrived && it != present.end()) present.erase(it);
    }
    return present;
}

std::string Summary(const std::vector<Change>& changes) {
    std::string s;
    for (const Change& c : changes) s += (c.arrived ? "+" : "-") + c.path + (c.name ? "(" + *c.name + ")" : "") + " ";
    return s;
}

// Processes events for a while, so that late or stray changes would show.
void Settle(std::chrono::milliseconds d = 300ms) {
    const auto end = Clock::now() + d;
    while (Clock::now() < end) {
        QCoreApplication::processEvents();
        std::this_thread::sleep_for(2ms);
    }
}

class DeviceWatchTest : public DeviceWatchingTest<RecordingSink> {
protected:
    void Watch() {
        ASSERT_NO_FATAL_FAILURE(CreateWatch());
        ASSERT_EQ(watch_->Advise(CLSID_VideoInputDeviceCategory, sink_.get()), S_OK);
    }
    bool WaitForChanges(size_t n) {
        return WaitUntil([&] { return sink_->changes.size() >= n; });
    }
    std::vector<Change>& Changes() { return sink_->changes; }
};

TEST_F(DeviceWatchTest, AnnouncesWhatIsThereThenFollowsPlugsAndUnplugs) {
    vcam::ScopedDescriptionFile file("name=Alpha; name=Beta unplugged");
    ASSERT_TRUE(file.ok());
    // The class enumerator's monikers carry the same paths the watch announces.
    auto walk = Walk();
    ASSERT_EQ(walk.size(), 1u);
    EXPECT_EQ(ReadText(walk[0].get(), "DevicePath"), std::optional<std::string>("vcam://0"));

    Watch();
    ASSERT_TRUE(WaitForChanges(1));
    Settle();
    ASSERT_EQ(Changes().size(), 1u) << Summary(Changes());
    EXPECT_TRUE(Changes()[0].arrived);
    EXPECT_EQ(Changes()[0].path, "vcam://0");
    EXPECT_EQ(Changes()[0].name, std::optional<std::string>("Alpha"));

    // The listing's moniker and the watch's name the same camera, compared without binding or reading either.
    EXPECT_EQ(walk[0]->IsEqual(Changes()[0].moniker.get()), S_OK);
    EXPECT_EQ(Changes()[0].moniker->IsEqual(walk[0].get()), S_OK);

    ASSERT_TRUE(file.Write("name=Alpha; name=Beta"));
    ASSERT_TRUE(WaitForChanges(2));
    EXPECT_TRUE(Changes()[1].arrived);
    EXPECT_EQ(Changes()[1].path, "vcam://1");
    EXPECT_EQ(Changes()[1].name, std::optional<std::string>("Beta"));
    EXPECT_EQ(walk[0]->IsEqual(Changes()[1].moniker.get()), S_FALSE);
    EXPECT_EQ(walk[0]->IsEqual(nullptr), S_FALSE);

    ASSERT_TRUE(file.Write("name=Alpha unplugged; name=Beta"));
    ASSERT_TRUE(WaitForChanges(3));
    EXPECT_FALSE(Changes()[2].arrived);
    EXPECT_EQ(Changes()[2].path, "vcam://0");

    ASSERT_TRUE(file.Write("name=Alpha; name=Beta"));
    ASSERT_TRUE(WaitForChanges(4));
    EXPECT_TRUE(Changes()[3].arrived);
    EXPECT_EQ(Changes()[3].path, "vcam://0");
    EXPECT_NE(Changes()[3].moniker.get(), Changes()[0].moniker.get());  // a fresh moniker
    EXPECT_EQ(walk[0]->IsEqual(Changes()[3].moniker.get()), S_OK);      // of the same camera
    Settle();
    EXPECT_EQ(Changes().size(), 4u) << Summary(Changes());
    EXPECT_FALSE(sink_->offThread);
}

// A camera of the listing pulled out before the watch's start got to it: the watch never sees it, so it announces it
// gone at its start, and its return as any return.
TEST_F(DeviceWatchTest, ACameraListedThenPulledOutBeforeTheWatchStartedIsAnnouncedGone) {
    vcam::ScopedDescriptionFile file("name=Alpha; name=Beta");
    ASSERT_TRUE(file.ok());
    auto walk = Walk();
    ASSERT_EQ(walk.size(), 2u);
    ASSERT_TRUE(file.Write("name=Alpha unplugged; name=Beta"));
    Watch();
    ASSERT_TRUE(WaitForChanges(2)) << Summary(Changes());
    Settle();
    ASSERT_EQ(Changes().size(), 2u) << Summary(Changes());
    EXPECT_EQ(Summary(Changes()), "+vcam://1(Beta) -vcam://0 ");

    ASSERT_TRUE(file.Write("name=Alpha; name=Beta"));
    ASSERT_TRUE(WaitForChanges(3)) << Summary(Changes());
    EXPECT_TRUE(Changes()[2].arrived);
    EXPECT_EQ(walk[0]->IsEqual(Changes()[2].moniker.get()), S_OK);
    Settle();
    EXPECT_EQ(Changes().size(), 3u) << Summary(Changes());
    EXPECT_FALSE(sink_->offThread);
}

// A class enumerator made while the watch runs lists what is there, and the watch goes on hearing changes.
TEST_F(DeviceWatchTest, AWalkWhileWatchingListsTheDevicesAndTheWatchGoesOn) {
    vcam::ScopedDescriptionFile file("name=Alpha; name=Beta unplugged");
    Watch();
    ASSERT_TRUE(WaitForChanges(1));
    for (int i = 0; i < 2; ++i) {
        auto walk = Walk();
        ASSERT_EQ(walk.size(), 1u);
        EXPECT_EQ(FriendlyName(walk[0].get()), std::optional<std::string>("Alpha"));
    }
    ASSERT_TRUE(file.Write("name=Alpha; name=Beta"));
    ASSERT_TRUE(WaitForChanges(2)) << Summary(Changes());
    EXPECT_EQ(Changes()[1].path, "vcam://1");
    auto walk = Walk();
    ASSERT_EQ(walk.size(), 2u);
    EXPECT_EQ(FriendlyName(walk[1].get()), std::optional<std::string>("Beta"));
}

TEST_F(DeviceWatchTest, ManyCamerasAtOnceArriveInTheirOrder) {
    std::string none, all;
    for (int i = 0; i < 8; ++i) {
        none += "name=Cam" + std::to_string(i) + " unplugged; ";
        all += "name=Cam" + std::to_string(i) + "; ";
    }
    vcam::ScopedDescriptionFile file(none);
    Watch();
    Settle();
    EXPECT_TRUE(Changes().empty()) << Summary(Changes());
    ASSERT_TRUE(file.Write(all));
    ASSERT_TRUE(WaitForChanges(8));
    for (int i = 0; i < 8; ++i) {
        EXPECT_TRUE(Changes()[i].arrived);
        EXPECT_EQ(Changes()[i].path, "vcam://" + std::to_string(i));
    }
    ASSERT_TRUE(file.Write(none));
    ASSERT_TRUE(WaitForChanges(16));
    Settle();
    EXPECT_TRUE(PresentPaths(Changes()).empty()) << Summary(Changes());
    EXPECT_EQ(Changes().size(), 16u);
}

// Cameras plugged in and out faster than anyone reads: whatever was seen in between, each path alternates between
// arrival and removal, and what is left present is what the description says last.
TEST_F(DeviceWatchTest, BurstsOfChangesEndWithWhatIsPluggedIn) {
    std::mt19937 random(7);
    auto describe = [](unsigned mask) {
        std::string text;
        for (int i = 0; i < 6; ++i) text += "name=Cam" + std::to_string(i) + ((mask >> i) & 1 ? "; " : " unplugged; ");
        return text;
    };
    vcam::ScopedDescriptionFile file(describe(0));
    Watch();
    unsigned mask = 0;
    for (int round = 0; round < 40; ++round) {
        mask = random() & 0x3f;
        ASSERT_TRUE(file.Write(describe(mask)));
        std::this_thread::sleep_for(std::chrono::milliseconds(random() % 40));
        if (round % 4 == 0) QCoreApplication::processEvents();
    }
    std::vector<std::string> expected;
    for (int i = 0; i < 6; ++i)
        if ((mask >> i) & 1) expected.push_back("vcam://" + std::to_string(i));
    ASSERT_TRUE(WaitUntil([&] {
        std::vector<std::string> present = PresentPaths(Changes());
        std::sort(present.begin(), present.end());
        return present == expected;
    })) << Summary(Changes());
    Settle();
    std::vector<std::string> present = PresentPaths(Changes());
    std::sort(present.begin(), present.end());
    EXPECT_EQ(present, expected);
    std::map<std::string, bool> in;
    for (const Change& c : Changes()) {
        EXPECT_NE(in[c.path], c.arrived) << "twice " << (c.arrived ? "in: " : "out: ") << c.path;
        in[c.path] = c.arrived;
    }
}

TEST_F(DeviceWatchTest, NothingArrivesAfterUnadviseAndTheSinkIsReleased) {
    vcam::ScopedDescriptionFile file("name=Alpha unplugged");
    Watch();
    Settle(100ms);
    // Queued but not yet delivered when the watch stops: dropped.
    ASSERT_TRUE(file.Write("name=Alpha"));
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(watch_->Unadvise(), S_OK);
    ASSERT_TRUE(file.Write("name=Alpha unplugged"));
    Settle();
    EXPECT_TRUE(Changes().empty()) << Summary(Changes());
    sink_->AddRef();
    EXPECT_EQ(sink_->Release(), 1u);  // the test's own reference is the only one left
    EXPECT_EQ(watch_->Unadvise(), S_FALSE);
}

TEST_F(DeviceWatchTest, AdviseChecksItsArguments) {
    ScopedDevices devices("none");
    ASSERT_EQ(CoCreateInstance(CLSID_SystemDeviceEnum, devEnum_), S_OK);
    ASSERT_EQ(devEnum_.As(watch_), S_OK);
    auto sink = MakeCom<RecordingSink>();
    EXPECT_EQ(watch_->Unadvise(), S_FALSE);
    EXPECT_EQ(watch_->Advise(CLSID_VideoInputDeviceCategory, nullptr), E_POINTER);
    EXPECT_EQ(watch_->Advise(CLSID_FilterGraph, sink.get()), S_FALSE);
    EXPECT_EQ(watch_->Advise(CLSID_VideoInputDeviceCategory, sink.get()), S_OK);
    EXPECT_EQ(watch_->Advise(CLSID_VideoInputDeviceCategory, sink.get()), E_UNEXPECTED);
    EXPECT_EQ(watch_->Unadvise(), S_OK);
}

// ---- One camera reached both as a V4L2 node and as a PipeWire node in front of it ------------------------------

// A provider that lists what the test plugs into it.
struct TestWatchProvider {
    GstDeviceProvider parent;
};
struct TestWatchProviderClass {
    GstDeviceProviderClass parent;
};
G_DEFINE_TYPE(TestWatchProvider, test_watch_provider, GST_TYPE_DEVICE_PROVIDER)
gboolean TestProviderStart(GstDeviceProvider*) {
    return TRUE;
}
void test_watch_provider_class_init(TestWatchProviderClass* klass) {
    GstDeviceProviderClass* dp = GST_DEVICE_PROVIDER_CLASS(klass);
    dp->start = TestProviderStart;
    gst_device_provider_class_set_static_metadata(dp, "Test cameras", "Video/Source", "Cameras a test plugs in", "t");
}
void test_watch_provider_init(TestWatchProvider*) {}

gboolean RegisterTestProvider(GstPlugin* plugin) {
    return gst_device_provider_register(plugin, "vemoratestwatchcams", GST_RANK_PRIMARY,
                                        test_watch_provider_get_type());
}

class DeviceWatchNodes : public DeviceWatchTest {
protected:
    void SetUp() override {
        DeviceWatchTest::SetUp();
        ASSERT_TRUE(dshow_internal::EnsureGstreamer());
        static const bool registered = gst_plugin_register_static(
            GST_VERSION_MAJOR, GST_VERSION_MINOR, "vemoratestwatch", "Cameras a test plugs in", RegisterTestProvider,
            "1.0", "LGPL", "vemora", "vemora", "vemora");
        ASSERT_TRUE(registered);
        provider_ = GstRef<GstDeviceProvider>::Adopt(gst_device_provider_factory_get_by_name("vemoratestwatchcams"));
        ASSERT_TRUE(provider_);
        Watch();
        // The watch starts its monitor on a thread of its own, one provider after another (a slow one first
        // delays ours); a device plugged into a provider not started yet is never announced.
        ASSERT_TRUE(WaitUntil([&] { return gst_device_provider_is_started(provider_.get()) != FALSE; }));
        Settle(100ms);
    }
    void TearDown() override {
        DeviceWatchTest::TearDown();
        provider_.reset();
    }
    // From a thread of its own, as a provider's monitoring thread posts.
    void Plug(const GstRef<GstDevice>& device) {
        std::thread([&] { gst_device_provider_device_add(provider_.get(), device.get()); }).join();
    }
    void Unplug(const GstRef<GstDevice>& device) {
        std::thread([&] { gst_device_provider_device_remove(provider_.get(), device.get()); }).join();
    }

    ScopedDevices noVirtualCameras_{"none"};
    GstRef<GstDeviceProvider> provider_;
};

TEST_F(DeviceWatchNodes, APipeWireNodeInFrontOfAnAnnouncedV4l2NodeIsNotAnnounced) {
    GstRef<GstDevice> v4l2 = V4l2("Webcam", "/dev/video7"), pw = PipeWire("Webcam (PipeWire)", "/dev/video7");
    Plug(v4l2);
    ASSERT_TRUE(WaitForChanges(1));
    Plug(pw);
    Settle();
    ASSERT_EQ(Changes().size(), 1u) << Summary(Changes());
    EXPECT_EQ(Changes()[0].path, "/dev/video7");
    EXPECT_EQ(Changes()[0].name, std::optional<std::string>("Webcam"));

    Unplug(pw);  // the camera is still there through V4L2
    Settle();
    EXPECT_EQ(Changes().size(), 1u) << Summary(Changes());
    Unplug(v4l2);
    ASSERT_TRUE(WaitForChanges(2));
    EXPECT_FALSE(Changes()[1].arrived);
    EXPECT_EQ(Changes()[1].path, "/dev/video7");
}

// Plugged in again while its old node is still held, a camera comes back on another node: announced gone and back
// under the same path. Its metadata node is never announced, nor PipeWire's node of it.
TEST_F(DeviceWatchNodes, ACameraBackOnAnotherNodeKeepsItsPathAndItsMetadataNodeIsNeverAnnounced) {
    const char* port = "usb-0000:00:14.0-3";
    GstRef<GstDevice> first = V4l2Usb({"/dev/video0", port, "Desk Cam"});
    GstRef<GstDevice> meta = V4l2Usb({"/dev/video1", port, "Desk Cam", nullptr, kMetadataNodeCaps});
    Plug(first);
    Plug(meta);
    ASSERT_TRUE(WaitForChanges(1));
    Unplug(meta);
    Unplug(first);
    ASSERT_TRUE(WaitForChanges(2));
    GstRef<GstDevice> back = V4l2Usb({"/dev/video2", port, "Desk Cam"});
    GstRef<GstDevice> backMeta = V4l2Usb({"/dev/video3", port, "Desk Cam", nullptr, kMetadataNodeCaps});
    GstRef<GstDevice> pw = PipeWireUsb("Desk Cam (V4L2)", {"/dev/video2", port, "Desk Cam"});
    Plug(back);
    Plug(backMeta);
    Plug(pw);
    ASSERT_TRUE(WaitForChanges(3));
    Settle();
    const auto changes = Changes();
    ASSERT_EQ(changes.size(), 3u) << Summary(changes);
    EXPECT_TRUE(changes[0].arrived);
    EXPECT_FALSE(changes[1].arrived);
    EXPECT_TRUE(changes[2].arrived);
    EXPECT_EQ(changes[1].path, changes[0].path);
    EXPECT_EQ(changes[2].path, changes[0].path);
    EXPECT_EQ(changes[2].name, std::optional<std::string>("Desk Cam"));
    Unplug(pw);
    Unplug(backMeta);
    Unplug(back);
}

TEST_F(DeviceWatchNodes, AV4l2NodeAfterItsPipeWireNodeTakesItsPlace) {
    GstRef<GstDevice> v4l2 = V4l2("Webcam", "/dev/video7"), pw = PipeWire("Webcam (PipeWire)", "/dev/video7");
    GstRef<GstDevice> only = PipeWire("Phone camera", nullptr);
    Plug(pw);
    Plug(only);
    ASSERT_TRUE(WaitForChanges(2));
    Plug(v4l2);
    ASSERT_TRUE(WaitForChanges(3));
    Settle();
    ASSERT_EQ(Changes().size(), 3u) << Summary(Changes());
    EXPECT_EQ(Changes()[0].path, "/dev/video7");
    EXPECT_EQ(Changes()[1].path, "Phone camera");  // a PipeWire-only camera: its node name
    EXPECT_TRUE(Changes()[2].arrived);
    EXPECT_EQ(Changes()[2].path, "/dev/video7");  // the same camera, now through V4L2
    EXPECT_EQ(Changes()[2].name, std::optional<std::string>("Webcam"));

    Unplug(v4l2);
    Unplug(pw);
    Unplug(only);
    ASSERT_TRUE(WaitUntil([&] { return PresentPaths(Changes()).empty(); })) << Summary(Changes());
}

// Two PipeWire-only cameras whose programs left the node name at its default: two cameras, each announced, each
// gone on its own, and the listing's moniker of one unequal to the other's.
TEST_F(DeviceWatchNodes, PipeWireCamerasSharingANodeNameAreTwoCameras) {
    GstRef<GstDevice> desk = PipeWire("Desk camera", nullptr, "gst-launch-1.0");
    GstRef<GstDevice> door = PipeWire("Door camera", nullptr, "gst-launch-1.0");
    Plug(desk);
    Plug(door);
    ASSERT_TRUE(WaitForChanges(2)) << Summary(Changes());
    Settle();
    ASSERT_EQ(Changes().size(), 2u) << Summary(Changes());
    EXPECT_EQ(Changes()[0].name, std::optional<std::string>("Desk camera"));
    EXPECT_EQ(Changes()[1].name, std::optional<std::string>("Door camera"));
    EXPECT_NE(Changes()[0].path, Changes()[1].path);
    EXPECT_EQ(Changes()[0].moniker->IsEqual(Changes()[1].moniker.get()), S_FALSE);

    Unplug(door);
    ASSERT_TRUE(WaitForChanges(3));
    EXPECT_FALSE(Changes()[2].arrived);
    EXPECT_EQ(Changes()[2].path, Changes()[1].path);
    Unplug(desk);
    ASSERT_TRUE(WaitUntil([&] { return PresentPaths(Changes()).empty(); })) << Summary(Changes());
}

}  // namespace
}  // namespace streamtest
