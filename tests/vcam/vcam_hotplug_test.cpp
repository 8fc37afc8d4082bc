// The virtual camera plugged in and out: devices marked unplugged, and a started provider following its
// description file with device-added and device-removed messages, the elements of a pulled-out camera stopping.
#include <thread>

#include "vcam_description_file.h"
#include "vcam_test_util.h"

namespace vcamtest {
namespace {

using namespace std::chrono_literals;

class GstEnvironment : public ::testing::Environment {
public:
    void SetUp() override { gst_init(nullptr, nullptr); }
};
const auto* const kEnv = ::testing::AddGlobalTestEnvironment(new GstEnvironment);

std::string PathOf(GstDevice* d) {
    StructurePtr props(gst_device_get_properties(d));
    const char* path = props ? gst_structure_get_string(props.get(), "device.path") : nullptr;
    return path ? path : "";
}

std::string NameOf(GstDevice* d) {
    GCharPtr n(gst_device_get_display_name(d));
    return n ? n.get() : "(null)";
}

struct DeviceMessage {
    bool added = false;
    DevicePtr device;
};

class VcamHotplug : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(HasPlugin()) << "vemoravcam not on GST_PLUGIN_PATH"; }
    void TearDown() override {
        if (started_) gst_device_monitor_stop(monitor_.get());
    }
    void StartMonitor() {
        monitor_.reset(gst_device_monitor_new());
        gst_device_monitor_add_filter(monitor_.get(), "Video/Source", nullptr);
        bus_.reset(gst_device_monitor_get_bus(monitor_.get()));
        ASSERT_TRUE(started_ = gst_device_monitor_start(monitor_.get()));
    }
    // The next device message of a virtual camera within the bound, if any.
    std::optional<DeviceMessage> Next(GstClockTime timeout = kWait) {
        const auto types = static_cast<GstMessageType>(GST_MESSAGE_DEVICE_ADDED | GST_MESSAGE_DEVICE_REMOVED);
        for (;;) {
            MessagePtr m(gst_bus_timed_pop_filtered(bus_.get(), timeout, types));
            if (!m) return std::nullopt;
            DeviceMessage d;
            GstDevice* device = nullptr;
            d.added = GST_MESSAGE_TYPE(m.get()) == GST_MESSAGE_DEVICE_ADDED;
            if (d.added)
                gst_message_parse_device_added(m.get(), &device);
            else
                gst_message_parse_device_removed(m.get(), &device);
            d.device.reset(device);
            if (PathOf(device).rfind("vcam://", 0) == 0) return d;
        }
    }

    DeviceMonitorPtr monitor_;
    BusPtr bus_;
    bool started_ = false;
};

// Whether frames have stopped: the error of a pulled-out camera on the bus, then nothing more (what was on its way
// drained first).
::testing::AssertionResult FramesStopped(Capture& capture) {
    MessagePtr error = WaitError(capture.pipeline.get());
    if (!ErrorIs(error.get(), GST_RESOURCE_ERROR, GST_RESOURCE_ERROR_READ) ||
        ErrorText(error.get()).find("disconnected") == std::string::npos)
        return ::testing::AssertionFailure() << "no disconnect error: " << ErrorText(error.get());
    while (capture.TryPull()) {
    }
    if (capture.frames->Pop(400ms)) return ::testing::AssertionFailure() << "frames go on after the error";
    return ::testing::AssertionSuccess();
}

TEST_F(VcamHotplug, UnpluggedDevicesAreNotListedAndCannotBeOpened) {
    ScopedDescription desc("name=In modes=160x120; name=Out unplugged modes=160x120");
    std::vector<DevicePtr> devices = MonitorDevices();
    ASSERT_EQ(devices.size(), 1u);
    EXPECT_EQ(NameOf(devices[0].get()), "In");
    EXPECT_EQ(PathOf(devices[0].get()), "vcam://0");

    ElementPtr pipeline(GST_ELEMENT(gst_object_ref_sink(gst_pipeline_new(nullptr))));
    GstElement* src = gst_element_factory_make("vemoravcamsrc", nullptr);
    ASSERT_TRUE(src);
    g_object_set(src, "device", "vcam://1", nullptr);
    gst_bin_add(GST_BIN(pipeline.get()), src);
    EXPECT_EQ(gst_element_set_state(pipeline.get(), GST_STATE_READY), GST_STATE_CHANGE_FAILURE);
    MessagePtr error = WaitError(pipeline.get());
    EXPECT_TRUE(ErrorIs(error.get(), GST_RESOURCE_ERROR, GST_RESOURCE_ERROR_NOT_FOUND)) << ErrorText(error.get());
    EXPECT_NE(ErrorText(error.get()).find("not plugged in"), std::string::npos) << ErrorText(error.get());
    gst_element_set_state(pipeline.get(), GST_STATE_NULL);
}

TEST_F(VcamHotplug, AStartedProviderFollowsItsFile) {
    vcam::ScopedDescriptionFile file("name=A modes=160x120@60; name=B modes=160x120@60 unplugged");
    ASSERT_TRUE(file.ok());
    ASSERT_NO_FATAL_FAILURE(StartMonitor());
    std::optional<DeviceMessage> m = Next();
    ASSERT_TRUE(m && m->added);
    EXPECT_EQ(PathOf(m->device.get()), "vcam://0");
    DevicePtr a(GST_DEVICE(gst_object_ref(m->device.get())));

    ASSERT_TRUE(file.Write("name=A modes=160x120@60; name=B modes=160x120@60"));
    m = Next();
    ASSERT_TRUE(m && m->added);
    EXPECT_EQ(PathOf(m->device.get()), "vcam://1");
    EXPECT_EQ(NameOf(m->device.get()), "B");

    // A streams; then it is pulled out: removed, its element stops with the disconnect error, and a new
    // element of it cannot open.
    std::optional<Capture> capture = Capture::FromDevice(a.get(), "");
    ASSERT_TRUE(capture);
    ASSERT_NE(capture->Play(), GST_STATE_CHANGE_FAILURE);
    ASSERT_TRUE(capture->Pull());
    ASSERT_TRUE(file.Write("name=A modes=160x120@60 unplugged; name=B modes=160x120@60"));
    m = Next();
    ASSERT_TRUE(m && !m->added);
    EXPECT_EQ(m->device.get(), a.get());
    EXPECT_TRUE(FramesStopped(*capture));
    capture.reset();
    std::optional<Capture> again = Capture::FromDevice(a.get(), "");
    ASSERT_TRUE(again);
    EXPECT_EQ(again->Play(), GST_STATE_CHANGE_FAILURE);
    again.reset();

    // Plugged back: a new device under the same path, whose element streams.
    ASSERT_TRUE(file.Write("name=A modes=160x120@60; name=B modes=160x120@60"));
    m = Next();
    ASSERT_TRUE(m && m->added);
    EXPECT_EQ(PathOf(m->device.get()), "vcam://0");
    EXPECT_NE(m->device.get(), a.get());
    std::optional<Capture> back = Capture::FromDevice(m->device.get(), "");
    ASSERT_TRUE(back);
    ASSERT_NE(back->Play(), GST_STATE_CHANGE_FAILURE);
    EXPECT_TRUE(back->Pull());

    // A line changed in anything else is another camera at the same place; the untouched device stays.
    ASSERT_TRUE(file.Write("name=A modes=160x120@60; name=\"B two\" modes=160x120@60"));
    m = Next();
    ASSERT_TRUE(m && !m->added);
    EXPECT_EQ(PathOf(m->device.get()), "vcam://1");
    m = Next();
    ASSERT_TRUE(m && m->added);
    EXPECT_EQ(NameOf(m->device.get()), "B two");
    EXPECT_TRUE(back->Pull());  // A streams on

    // Rewriting the same text, or a file that is missing for a moment, changes nothing.
    ASSERT_TRUE(file.Write("name=A modes=160x120@60; name=\"B two\" modes=160x120@60"));
    std::filesystem::remove(file.Path());
    EXPECT_FALSE(Next(300 * GST_MSECOND));
    ASSERT_TRUE(file.Write("name=A modes=160x120@60; name=\"B two\" modes=160x120@60"));
    EXPECT_FALSE(Next(300 * GST_MSECOND));
    EXPECT_TRUE(back->Pull());
}

// The elements of a camera listed before the provider started (a program's start-up listing) are elements of the
// same device as the started provider's: pulling it out stops them all, whether made from the listed device or
// opened by its id, and the other camera streams on. Plugged back, the old elements stay out; the new device works.
TEST_F(VcamHotplug, PullingOutStopsTheElementsOfDevicesListedBeforeTheStart) {
    vcam::ScopedDescriptionFile file("name=A modes=160x120@60 shared; name=B modes=160x120@60");
    ASSERT_TRUE(file.ok());
    std::vector<DevicePtr> listed = MonitorDevices();
    ASSERT_EQ(listed.size(), 2u);
    std::optional<Capture> fromDevice = Capture::FromDevice(listed[0].get(), "");
    GstElement* byIdSource = gst_element_factory_make("vemoravcamsrc", nullptr);
    ASSERT_TRUE(byIdSource);
    g_object_set(byIdSource, "device", "vcam://0", nullptr);
    std::optional<Capture> byId = Capture::FromElement(byIdSource, "");
    std::optional<Capture> other = Capture::FromDevice(listed[1].get(), "");
    ASSERT_TRUE(fromDevice && byId && other);
    for (Capture* c : {&*fromDevice, &*byId, &*other}) {
        ASSERT_NE(c->Play(), GST_STATE_CHANGE_FAILURE);
        ASSERT_TRUE(c->Pull());
    }

    ASSERT_NO_FATAL_FAILURE(StartMonitor());
    for (int i = 0; i < 2; ++i) ASSERT_TRUE(Next()) << "the devices present at the start";
    EXPECT_TRUE(fromDevice->Pull()) << "the start changes nothing";
    ASSERT_TRUE(file.Write("name=A modes=160x120@60 shared unplugged; name=B modes=160x120@60"));
    std::optional<DeviceMessage> m = Next();
    ASSERT_TRUE(m && !m->added);
    EXPECT_EQ(PathOf(m->device.get()), "vcam://0");
    EXPECT_TRUE(FramesStopped(*fromDevice)) << "made from the listed device";
    EXPECT_TRUE(FramesStopped(*byId)) << "opened by id";
    while (other->TryPull()) {
    }
    EXPECT_TRUE(other->Pull()) << "the other camera streams on";

    ASSERT_TRUE(file.Write("name=A modes=160x120@60 shared; name=B modes=160x120@60"));
    m = Next();
    ASSERT_TRUE(m && m->added);
    fromDevice.reset();
    std::optional<Capture> stale = Capture::FromDevice(listed[0].get(), "");
    ASSERT_TRUE(stale);
    EXPECT_EQ(stale->Play(), GST_STATE_CHANGE_FAILURE) << "an element of the device before the replug";
    std::optional<Capture> back = Capture::FromDevice(m->device.get(), "");
    ASSERT_TRUE(back);
    ASSERT_NE(back->Play(), GST_STATE_CHANGE_FAILURE);
    EXPECT_TRUE(back->Pull());
}

// A camera pulled out between a listing and the provider's start was never the started provider's: the start
// itself pulls it out.
TEST_F(VcamHotplug, ACameraPulledOutBeforeTheStartStopsAtTheStart) {
    vcam::ScopedDescriptionFile file("name=A modes=160x120@60");
    ASSERT_TRUE(file.ok());
    std::optional<Capture> capture = CaptureOnlyDevice("");
    ASSERT_TRUE(capture);
    ASSERT_NE(capture->Play(), GST_STATE_CHANGE_FAILURE);
    ASSERT_TRUE(capture->Pull());
    ASSERT_TRUE(file.Write("name=A modes=160x120@60 unplugged"));
    ASSERT_NO_FATAL_FAILURE(StartMonitor());
    EXPECT_FALSE(Next(300 * GST_MSECOND));
    EXPECT_TRUE(FramesStopped(*capture));
}

TEST_F(VcamHotplug, AFixedDescriptionIsListedAtStartAndNotFollowed) {
    ScopedDescription desc("name=A modes=160x120; name=B modes=160x120 unplugged; name=C modes=160x120");
    ASSERT_NO_FATAL_FAILURE(StartMonitor());
    std::vector<std::string> paths;
    while (std::optional<DeviceMessage> m = Next(500 * GST_MSECOND)) {
        EXPECT_TRUE(m->added);
        paths.push_back(PathOf(m->device.get()));
    }
    EXPECT_EQ(paths, (std::vector<std::string>{"vcam://0", "vcam://2"}));
}

}  // namespace
}  // namespace vcamtest
