// GStreamer's own V4L2 elements on the user-space V4L2 camera: the device provider lists it by card name and
// follows its hot-plug, v4l2src negotiates each format and streams the picture at its size and pace, sets the
// format, rate and controls on the device, and meets the busy device.
#include <gst/gst.h>
#include <gst/video/colorbalance.h>
#include <gst/video/gstvideopool.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <string>
#include <vector>

#include "scene.h"
#include "v4l2_test_util.h"
#include "vcam_test_util.h"

namespace {

using namespace vcamtest;
using v4l2test::FakeV4l2Test;

class FakeV4l2Gst : public FakeV4l2Test {
protected:
    void SetUp() override {
        FakeV4l2Test::SetUp();
        if (HasFatalFailure()) return;
        setenv("VEMORA_VCAM_DEVICES", "none", 1);  // only the V4L2 cameras in the listings
        gst_init(nullptr, nullptr);
        GstPlugin* v4l2 = gst_registry_find_plugin(gst_registry_get(), "video4linux2");
        ASSERT_TRUE(v4l2) << "GStreamer's video4linux2 plugin is not in the registry";
        gst_object_unref(v4l2);
    }
    static std::optional<Capture> Open(const std::string& node, const std::string& caps) {
        GstElement* src = gst_element_factory_make("v4l2src", nullptr);
        if (!src) return std::nullopt;
        g_object_set(src, "device", node.c_str(), nullptr);
        return Capture::FromElement(src, caps);
    }
    // Sets v4l2src's controls to apply at start, given as a structure's text ("c,brightness=10,...").
    static void SetExtraControls(GstElement* source, const char* controls) {
        GstStructure* extra = gst_structure_from_string(controls, nullptr);
        g_object_set(source, "extra-controls", extra, nullptr);
        gst_structure_free(extra);
    }
};

std::string Prop(GstDevice* d, const char* key) {
    GstStructure* props = gst_device_get_properties(d);
    const char* v = props ? gst_structure_get_string(props, key) : nullptr;
    std::string out = v ? v : "";
    if (props) gst_structure_free(props);
    return out;
}

std::vector<DevicePtr> V4l2Devices(GstDeviceMonitor* monitor) {
    std::vector<DevicePtr> out;
    DeviceListPtr list(gst_device_monitor_get_devices(monitor));
    for (GList* l = list.get(); l; l = l->next)
        if (Prop(GST_DEVICE(l->data), "device.api") == "v4l2")
            out.emplace_back(GST_DEVICE(gst_object_ref(GST_DEVICE(l->data))));
    return out;
}

std::string Name(GstDevice* d) {
    GCharPtr n(gst_device_get_display_name(d));
    return n ? n.get() : "";
}

TEST_F(FakeV4l2Gst, ProviderListsEachCameraByCardNameWithItsModes) {
    Describe("card=\"Desk Cam\" yuyv=640x480@30,1280x720@10 mjpg=1280x720@30; card=\"Doc Cam\" nv12=320x240@15");
    DeviceMonitorPtr monitor(gst_device_monitor_new());
    gst_device_monitor_add_filter(monitor.get(), "Video/Source", nullptr);
    std::vector<DevicePtr> devices = V4l2Devices(monitor.get());
    ASSERT_EQ(devices.size(), 2u);
    // The provider's probe lists its nodes in no promised order.
    std::sort(devices.begin(), devices.end(), [](const DevicePtr& a, const DevicePtr& b) {
        return Prop(a.get(), "device.path") < Prop(b.get(), "device.path");
    });
    EXPECT_EQ(Name(devices[0].get()), "Desk Cam");
    EXPECT_EQ(Name(devices[1].get()), "Doc Cam");
    EXPECT_EQ(Prop(devices[0].get(), "device.path"), "/dev/video0");
    // Each camera's metadata node takes the number after its own; the provider leaves it out (not a capture node).
    EXPECT_EQ(Prop(devices[1].get(), "device.path"), "/dev/video2");
    EXPECT_EQ(Prop(devices[0].get(), "v4l2.device.driver"), "uvcvideo");
    CapsPtr caps(gst_device_get_caps(devices[0].get()));
    for (const char* mode : {"video/x-raw,format=YUY2,width=640,height=480,framerate=30/1",
                             "video/x-raw,format=YUY2,width=1280,height=720,framerate=10/1",
                             "image/jpeg,width=1280,height=720,framerate=30/1"}) {
        CapsPtr want(gst_caps_from_string(mode));
        EXPECT_TRUE(gst_caps_can_intersect(caps.get(), want.get())) << mode;
    }
    CapsPtr none(gst_caps_from_string("video/x-raw,format=YUY2,width=1280,height=720,framerate=30/1"));
    EXPECT_FALSE(gst_caps_can_intersect(caps.get(), none.get())) << "a mode the camera lacks";
    // The element the device makes is GStreamer's v4l2src on the node.
    ElementPtr element(GST_ELEMENT(gst_object_ref_sink(gst_device_create_element(devices[1].get(), nullptr))));
    ASSERT_TRUE(element);
    GstElementFactory* factory = gst_element_get_factory(element.get());
    EXPECT_STREQ(GST_OBJECT_NAME(factory), "v4l2src");
}

struct FormatCase {
    const char* name;
    const char* caps;
    const char* logged;  // S_FMT as the device records it
    int width, height;
    int tolerance, band;
};

// Plays `cap` and pulls four frames: each the camera's picture (its two colour halves, e03030 over 3030e0) at the
// case's size, their counters advancing.
void ExpectThePictureAdvancing(Capture& cap, const FormatCase& c) {
    ASSERT_NE(cap.Play(), GST_STATE_CHANGE_FAILURE);
    std::vector<uint32_t> counters;
    for (int i = 0; i < 4; ++i) {
        SamplePtr s = cap.Pull();
        ASSERT_TRUE(s) << "no frame within the wait; " << ErrorText(WaitError(cap.pipeline.get(), 0).get());
        std::string why;
        std::optional<BgrFrame> bgr = ToBgr(s.get(), &why);
        ASSERT_TRUE(bgr) << why;
        EXPECT_EQ(bgr->width, c.width);
        EXPECT_EQ(bgr->height, c.height);
        EXPECT_TRUE(CheckHalves(bgr->View(), {0xe0, 0x30, 0x30}, {0x30, 0x30, 0xe0}, c.tolerance, c.band));
        std::optional<uint32_t> n = DecodeCounter(bgr->View());
        ASSERT_TRUE(n);
        counters.push_back(*n);
    }
    EXPECT_TRUE(std::is_sorted(counters.begin(), counters.end()) && counters.front() != counters.back())
        << "the frames advance";
}

class FakeV4l2GstFormats : public FakeV4l2Gst, public ::testing::WithParamInterface<FormatCase> {};

// Each format negotiates, the device is set to it, and the frames are the camera's picture (its two colour
// halves and a running counter) at the negotiated size.
TEST_P(FakeV4l2GstFormats, NegotiatesAndStreamsThePicture) {
    const FormatCase& c = GetParam();
    Describe(
        "card=Fmt picture=halves top=e03030 bottom=3030e0 yuyv=640x480@30,1280x720@30 "
        "nv12=160x120-640x480+16x8@30 mjpg=1280x720@30,640x480@30");
    std::optional<Capture> cap = Open("/dev/video0", c.caps);
    ASSERT_TRUE(cap);
    ASSERT_NO_FATAL_FAILURE(ExpectThePictureAdvancing(*cap, c));
    auto set = Log("/dev/video0", "S_FMT");
    ASSERT_FALSE(set.empty());
    EXPECT_EQ(set.back().args[0] + " " + set.back().args[1], c.logged);
    EXPECT_EQ(Log("/dev/video0", "STREAMON").size(), 1u);
}

INSTANTIATE_TEST_SUITE_P(
    Formats, FakeV4l2GstFormats,
    ::testing::Values(
        FormatCase{"YUYV", "video/x-raw,format=YUY2,width=640,height=480", "YUYV 640x480", 640, 480, 3, 0},
        FormatCase{"YUYV720", "video/x-raw,format=YUY2,width=1280,height=720", "YUYV 1280x720", 1280, 720, 3, 0},
        FormatCase{"NV12Stepwise", "video/x-raw,format=NV12,width=336,height=256", "NV12 336x256", 336, 256, 3, 0},
        FormatCase{"MJPEG", "image/jpeg,width=1280,height=720", "MJPG 1280x720", 1280, 720, 6, 8}),
    [](const auto& param) { return std::string(param.param.name); });

// Answers v4l2src's allocation query with a pool of plain system memory, as a sink with a pool of its own does:
// v4l2src in USERPTR mode queues that pool's memory on the device.
GstPadProbeReturn OfferSystemMemoryPool(GstPad*, GstPadProbeInfo* info, gpointer) {
    GstQuery* query = GST_PAD_PROBE_INFO_QUERY(info);
    if (GST_QUERY_TYPE(query) != GST_QUERY_ALLOCATION) return GST_PAD_PROBE_OK;
    GstCaps* caps = nullptr;
    gst_query_parse_allocation(query, &caps, nullptr);
    GstVideoInfo vi;
    const bool raw = caps && gst_structure_has_name(gst_caps_get_structure(caps, 0), "video/x-raw") &&
                     gst_video_info_from_caps(&vi, caps);
    GstBufferPool* pool = raw ? gst_video_buffer_pool_new() : gst_buffer_pool_new();
    gst_query_add_allocation_pool(query, pool, raw ? static_cast<guint>(GST_VIDEO_INFO_SIZE(&vi)) : 0, 2, 0);
    gst_object_unref(pool);
    return GST_PAD_PROBE_HANDLED;
}

// v4l2src's USERPTR mode (io-mode=userptr): the device writes each frame into GStreamer's own memory, which
// carries the camera's picture at the negotiated size, raw and compressed; the device was asked for USERPTR
// buffers only.
TEST_F(FakeV4l2Gst, StreamsThePictureIntoItsOwnMemoryInUserptrMode) {
    Describe("card=Ptr picture=halves top=e03030 bottom=3030e0 yuyv=640x480@30 mjpg=640x480@30");
    for (const FormatCase& c : {FormatCase{"YUYV", "video/x-raw,format=YUY2,width=640,height=480", "", 640, 480, 3, 0},
                                FormatCase{"MJPEG", "image/jpeg,width=640,height=480", "", 640, 480, 6, 8}}) {
        SCOPED_TRACE(c.name);
        std::optional<Capture> cap = Open("/dev/video0", c.caps);
        ASSERT_TRUE(cap);
        gst_util_set_object_arg(G_OBJECT(cap->source), "io-mode", "userptr");
        GstPad* pad = gst_element_get_static_pad(cap->source, "src");
        gst_pad_add_probe(pad, GST_PAD_PROBE_TYPE_QUERY_DOWNSTREAM, OfferSystemMemoryPool, nullptr, nullptr);
        gst_object_unref(pad);
        ASSERT_NO_FATAL_FAILURE(ExpectThePictureAdvancing(*cap, c));
    }
    int userptr = 0;
    for (const auto& l : Log("/dev/video0", "REQBUFS")) {
        if (l.args.at(0) == "0") continue;
        ASSERT_GE(l.args.size(), 2u) << "buffers of MMAP asked for";
        EXPECT_EQ(l.args[1], "USERPTR");
        ++userptr;
    }
    EXPECT_EQ(userptr, 2) << "one allocation per format streamed";
}

double MeanDifference(const BgrView& a, const BgrView& b) {
    double sum = 0;
    const uint8_t* pa = static_cast<const uint8_t*>(a.data);
    const uint8_t* pb = static_cast<const uint8_t*>(b.data);
    for (int y = 0; y < a.height; ++y)
        for (int x = 0; x < a.width * 3; ++x) sum += std::abs(int(pa[y * a.stride + x]) - int(pb[y * b.stride + x]));
    return sum / (static_cast<double>(a.width) * a.height * 3);
}

// With the camera-like scene, each frame is the virtual camera's scene frame of its counter.
TEST_F(FakeV4l2Gst, StreamsTheVirtualCameraScene) {
    Describe("card=Scene yuyv=640x480@30 mjpg=640x480@30");
    for (const char* caps : {"video/x-raw,format=YUY2,width=640,height=480", "image/jpeg,width=640,height=480"}) {
        SCOPED_TRACE(caps);
        std::optional<Capture> cap = Open("/dev/video0", caps);
        ASSERT_TRUE(cap);
        ASSERT_NE(cap->Play(), GST_STATE_CHANGE_FAILURE);
        SamplePtr s = cap->Pull();
        ASSERT_TRUE(s);
        std::optional<BgrFrame> got = ToBgr(s.get());
        ASSERT_TRUE(got);
        std::optional<uint32_t> n = DecodeCounter(got->View());
        ASSERT_TRUE(n);
        vcam::ScenePicture scene(vcam::PixelFormat::BGR, 640, 480);
        scene.Render(vcam::kBrightnessDefault, vcam::kContrastDefault);
        BgrFrame want;
        want.width = 640;
        want.height = 480;
        want.stride = 640 * 3;
        want.pixels.resize(static_cast<size_t>(want.stride) * 480);
        uint8_t* planes[2] = {want.pixels.data(), nullptr};
        const int strides[2] = {want.stride, 0};
        scene.Write(planes, strides, *n);
        EXPECT_LT(MeanDifference(got->View(), want.View()), 4.0) << "frame " << *n << " is not the scene's";
        // A frame of the scene is not the scene a few frames on (the check can tell frames apart).
        scene.Write(planes, strides, *n + 3);
        EXPECT_GT(MeanDifference(got->View(), want.View()), 8.0);
    }
}

// S_PARM reaches the device, and the frames' timestamps sit on its frame grid.
TEST_F(FakeV4l2Gst, StreamsAtTheRateItSet) {
    Describe("card=Rate yuyv=640x480@30:10");
    std::optional<Capture> cap = Open("/dev/video0", "video/x-raw,format=YUY2,width=640,height=480,framerate=10/1");
    ASSERT_TRUE(cap);
    ASSERT_NE(cap->Play(), GST_STATE_CHANGE_FAILURE);
    std::vector<GstClockTime> pts;
    std::vector<guint64> sequence;
    for (int i = 0; i < 5; ++i) {
        SamplePtr s = cap->Pull();
        ASSERT_TRUE(s);
        pts.push_back(GST_BUFFER_PTS(gst_sample_get_buffer(s.get())));
        sequence.push_back(GST_BUFFER_OFFSET(gst_sample_get_buffer(s.get())));
    }
    auto parm = Log("/dev/video0", "S_PARM");
    ASSERT_FALSE(parm.empty());
    EXPECT_EQ(parm.back().args[0], "1/10");
    for (size_t i = 1; i < pts.size(); ++i) {
        ASSERT_TRUE(GST_CLOCK_TIME_IS_VALID(pts[i]));
        const double frames = std::round(double(pts[i] - pts[i - 1]) / (GST_SECOND / 10));
        EXPECT_GE(frames, 1);
        EXPECT_NEAR(double(pts[i] - pts[i - 1]), frames * (GST_SECOND / 10), 2 * GST_MSECOND) << i;
    }
}

// v4l2src's own control properties and colour balance reach the device's controls.
TEST_F(FakeV4l2Gst, ControlsReachTheDevice) {
    Describe("card=Ctl yuyv=640x480@30");
    std::optional<Capture> cap = Open("/dev/video0", "");
    ASSERT_TRUE(cap);
    SetExtraControls(cap->source, "c,brightness=10,power_line_frequency=2");
    ASSERT_NE(cap->Play(), GST_STATE_CHANGE_FAILURE);
    ASSERT_TRUE(cap->Pull());
    std::vector<std::string> set;
    for (const auto& l : Log("/dev/video0", "S_CTRL")) set.push_back(l.args[0] + "=" + l.args[1]);
    EXPECT_NE(std::find(set.begin(), set.end(), "0x00980900=10"), set.end());
    EXPECT_NE(std::find(set.begin(), set.end(), "0x00980918=2"), set.end());
    // Colour balance: GStreamer offers the device's brightness and contrast as channels with its range.
    ASSERT_TRUE(GST_IS_COLOR_BALANCE(cap->source));
    GstColorBalanceChannel* brightness = nullptr;
    for (const GList* l = gst_color_balance_list_channels(GST_COLOR_BALANCE(cap->source)); l; l = l->next) {
        auto* ch = GST_COLOR_BALANCE_CHANNEL(l->data);
        if (g_ascii_strcasecmp(ch->label, "brightness") == 0) brightness = ch;
    }
    ASSERT_TRUE(brightness);
    EXPECT_EQ(brightness->min_value, -64);
    EXPECT_EQ(brightness->max_value, 64);
    gst_color_balance_set_value(GST_COLOR_BALANCE(cap->source), brightness, -20);
    EXPECT_EQ(Log("/dev/video0", "S_CTRL").back().args[1], "-20");
}

// Brightness and contrast change the picture as the virtual camera's controls do.
TEST_F(FakeV4l2Gst, BrightnessAndContrastChangeThePicture) {
    Describe("card=Adj picture=halves top=c04040 bottom=4040c0 yuyv=320x240@30");
    std::optional<Capture> cap = Open("/dev/video0", "");
    ASSERT_TRUE(cap);
    SetExtraControls(cap->source, "c,brightness=40,contrast=150");
    ASSERT_NE(cap->Play(), GST_STATE_CHANGE_FAILURE);
    SamplePtr s = cap->Pull();
    ASSERT_TRUE(s);
    std::optional<BgrFrame> bgr = ToBgr(s.get());
    ASSERT_TRUE(bgr);
    const Rgb top = Adjust({0xc0, 0x40, 0x40}, 40, 150), bottom = Adjust({0x40, 0x40, 0xc0}, 40, 150);
    EXPECT_TRUE(CheckHalves(bgr->View(), top, bottom, 3));
    EXPECT_FALSE(CheckHalves(bgr->View(), {0xc0, 0x40, 0x40}, {0x40, 0x40, 0xc0}, 3)) << "not the plain colours";
}

// A second v4l2src on a streaming camera fails with GStreamer's busy error, and the first keeps streaming.
TEST_F(FakeV4l2Gst, SecondPipelineGetsTheBusyError) {
    Describe("card=Busy yuyv=640x480@30");
    std::optional<Capture> first = Open("/dev/video0", "video/x-raw,format=YUY2");
    ASSERT_TRUE(first);
    ASSERT_NE(first->Play(), GST_STATE_CHANGE_FAILURE);
    ASSERT_TRUE(first->Pull());
    {
        std::optional<Capture> second = Open("/dev/video0", "video/x-raw,format=YUY2");
        ASSERT_TRUE(second);
        second->Play();
        MessagePtr error = WaitError(second->pipeline.get());
        ASSERT_TRUE(error) << "no error within the wait";
        EXPECT_TRUE(ErrorIs(error.get(), GST_RESOURCE_ERROR, GST_RESOURCE_ERROR_BUSY)) << ErrorText(error.get());
    }
    first->TryPull();
    ASSERT_TRUE(first->Pull()) << "the first pipeline streams on";
    first.reset();
    std::optional<Capture> third = Open("/dev/video0", "video/x-raw,format=YUY2");
    ASSERT_TRUE(third);
    ASSERT_NE(third->Play(), GST_STATE_CHANGE_FAILURE);
    EXPECT_TRUE(third->Pull()) << "free again once the first stopped";
}

// Waits (bounded) for the monitor to report `type` for a V4L2 device; returns that device.
DevicePtr WaitDevice(GstBus* bus, GstMessageType type) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (std::chrono::steady_clock::now() < end) {
        MessagePtr m(gst_bus_timed_pop_filtered(bus, 100 * GST_MSECOND, type));
        if (!m) continue;
        GstDevice* d = nullptr;
        if (type == GST_MESSAGE_DEVICE_ADDED)
            gst_message_parse_device_added(m.get(), &d);
        else
            gst_message_parse_device_removed(m.get(), &d);
        DevicePtr device(d);
        if (Prop(device.get(), "device.api") == "v4l2") return device;
    }
    return nullptr;
}

// Pulled out while streaming: the pipeline fails, the monitor reports it removed; plugged in again: added,
// and it streams. Driven through the description file alone, as a test in another process would.
TEST_F(FakeV4l2Gst, UnplugAndReplugReachTheMonitorAndThePipeline) {
    const std::string camera = "card=\"Hot Cam\" yuyv=640x480@30";
    Describe(camera);
    DeviceMonitorPtr monitor(gst_device_monitor_new());
    gst_device_monitor_add_filter(monitor.get(), "Video/Source", nullptr);
    BusPtr bus(gst_device_monitor_get_bus(monitor.get()));
    ASSERT_TRUE(gst_device_monitor_start(monitor.get()));
    DevicePtr added = WaitDevice(bus.get(), GST_MESSAGE_DEVICE_ADDED);
    ASSERT_TRUE(added);
    EXPECT_EQ(Name(added.get()), "Hot Cam");
    std::optional<Capture> cap = Capture::FromDevice(added.get(), "video/x-raw,format=YUY2");
    ASSERT_TRUE(cap);
    ASSERT_NE(cap->Play(), GST_STATE_CHANGE_FAILURE);
    ASSERT_TRUE(cap->Pull());

    Rewrite(camera + " unplugged");
    MessagePtr error = WaitError(cap->pipeline.get());
    ASSERT_TRUE(error) << "the pipeline did not fail within the wait";
    EXPECT_EQ(GST_MESSAGE_TYPE(error.get()), GST_MESSAGE_ERROR);
    DevicePtr removed = WaitDevice(bus.get(), GST_MESSAGE_DEVICE_REMOVED);
    ASSERT_TRUE(removed);
    EXPECT_EQ(Name(removed.get()), "Hot Cam");
    EXPECT_TRUE(V4l2Devices(monitor.get()).empty()) << "the node left the listing";
    cap.reset();

    Rewrite(camera);
    DevicePtr back = WaitDevice(bus.get(), GST_MESSAGE_DEVICE_ADDED);
    ASSERT_TRUE(back);
    EXPECT_EQ(Name(back.get()), "Hot Cam");
    std::optional<Capture> again = Capture::FromDevice(back.get(), "video/x-raw,format=YUY2");
    ASSERT_TRUE(again);
    ASSERT_NE(again->Play(), GST_STATE_CHANGE_FAILURE);
    EXPECT_TRUE(again->Pull());
    again.reset();
    gst_device_monitor_stop(monitor.get());
}

// A camera that unplugs itself after a few frames: those frames come, then the error.
TEST_F(FakeV4l2Gst, UnplugAfterFramesEndsTheStream) {
    Describe("card=Flaky yuyv=320x240@30 unplug-after=5");
    std::optional<Capture> cap = Open("/dev/video0", "");
    ASSERT_TRUE(cap);
    ASSERT_NE(cap->Play(), GST_STATE_CHANGE_FAILURE);
    MessagePtr error = WaitError(cap->pipeline.get());
    ASSERT_TRUE(error);
    EXPECT_EQ(GST_MESSAGE_TYPE(error.get()), GST_MESSAGE_ERROR);
    int frames = 0;
    while (cap->TryPull()) ++frames;
    EXPECT_GE(frames, 1);
    EXPECT_LE(frames, 5);
}

// A slow first frame: the pipeline plays at once and the first frame comes late (never before the delay).
TEST_F(FakeV4l2Gst, SlowFirstFrameStillArrives) {
    Describe("card=Slow yuyv=320x240@30 first-frame-delay=1200");
    std::optional<Capture> cap = Open("/dev/video0", "");
    ASSERT_TRUE(cap);
    const auto start = std::chrono::steady_clock::now();
    ASSERT_NE(cap->Play(), GST_STATE_CHANGE_FAILURE);
    ASSERT_TRUE(cap->Pull());
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(1200));
}

// A camera that refuses STREAMON (USB bandwidth, a failing transfer): v4l2src fails to activate its buffer pool
// and posts a resource error on the bus; no frame comes.
class FakeV4l2GstStreamonError : public FakeV4l2Gst, public ::testing::WithParamInterface<const char*> {};

TEST_P(FakeV4l2GstStreamonError, ReachesTheBusAsAnError) {
    Describe(std::string("card=Bad yuyv=320x240@30 streamon-error=") + GetParam());
    std::optional<Capture> cap = Open("/dev/video0", "");
    ASSERT_TRUE(cap);
    cap->Play();
    MessagePtr error = WaitError(cap->pipeline.get());
    ASSERT_TRUE(error) << "no error within the wait";
    EXPECT_EQ(GST_MESSAGE_TYPE(error.get()), GST_MESSAGE_ERROR);
    // GStreamer 1.22 says the same for every STREAMON error: "Failed to allocate required memory." (SETTINGS).
    EXPECT_TRUE(ErrorIs(error.get(), GST_RESOURCE_ERROR, GST_RESOURCE_ERROR_SETTINGS)) << ErrorText(error.get());
    EXPECT_FALSE(cap->TryPull()) << "a frame came from a camera that never started";
    EXPECT_EQ(Log("/dev/video0", "STREAMON").at(0).args.at(0), GetParam());
}

INSTANTIATE_TEST_SUITE_P(Errors, FakeV4l2GstStreamonError, ::testing::Values("ENOSPC", "EIO", "EPROTO"),
                         [](const auto& p) { return std::string(p.param); });

// Frames flagged ERROR, with part of the frame: GStreamer 1.22's v4l2src drops a raw one (shorter than the
// format's frame: "Dropping truncated buffer"), so every raw buffer that comes is whole and the dropped ones
// leave gaps in the offsets; a compressed one goes downstream marked GST_BUFFER_FLAG_CORRUPTED, with its part.
struct ErrorFrameCase {
    const char* name;
    const char* camera;
    bool dropped;
};

class FakeV4l2GstErrorFrames : public FakeV4l2Gst, public ::testing::WithParamInterface<ErrorFrameCase> {};

TEST_P(FakeV4l2GstErrorFrames, AreDroppedWhenRawAndMarkedCorruptedWhenCompressed) {
    Describe(std::string("card=Bad error-every=2 ") + GetParam().camera);
    std::optional<Capture> cap = Open("/dev/video0", "");
    ASSERT_TRUE(cap);
    ASSERT_NE(cap->Play(), GST_STATE_CHANGE_FAILURE);
    std::vector<uint64_t> offsets;
    std::vector<bool> corrupted;
    std::vector<size_t> sizes;
    for (int i = 0; i < 6; ++i) {
        SamplePtr s = cap->Pull();
        ASSERT_TRUE(s) << "frame " << i;
        GstBuffer* b = gst_sample_get_buffer(s.get());
        offsets.push_back(GST_BUFFER_OFFSET(b));
        corrupted.push_back(GST_BUFFER_FLAG_IS_SET(b, GST_BUFFER_FLAG_CORRUPTED));
        sizes.push_back(gst_buffer_get_size(b));
    }
    if (GetParam().dropped) {
        for (size_t i = 0; i < offsets.size(); ++i) {
            EXPECT_FALSE(corrupted[i]) << "frame " << i;
            EXPECT_EQ(sizes[i], 320u * 240 * 2) << "frame " << i;
            // Every second frame is damaged: between two whole ones at least one sequence number is missing.
            if (i > 0) {
                EXPECT_GE(offsets[i] - offsets[i - 1], 2u) << "offset " << offsets[i];
            }
        }
    } else {
        // Every second frame delivered is damaged, and none is dropped: they alternate.
        size_t whole = 0;
        for (size_t i = 0; i < sizes.size(); ++i)
            if (!corrupted[i]) whole = std::max(whole, sizes[i]);
        for (size_t i = 0; i < corrupted.size(); ++i) {
            if (i > 0) {
                EXPECT_NE(corrupted[i], corrupted[i - 1]) << "frame " << i;
            }
            if (corrupted[i]) {
                EXPECT_LT(sizes[i], whole) << "the part received, frame " << i;
            }
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Formats, FakeV4l2GstErrorFrames,
                         ::testing::Values(ErrorFrameCase{"Yuyv", "yuyv=320x240@30", true},
                                           ErrorFrameCase{"Mjpeg", "mjpg=320x240@30", false}),
                         [](const auto& p) { return std::string(p.param.name); });

// A stalled camera: the frames before the stall come, then nothing, and GStreamer 1.22's v4l2src says nothing
// either (it waits in poll without a time-out); pulled out, the pipeline fails.
TEST_F(FakeV4l2Gst, StalledCameraGoesSilentUntilPulledOut) {
    const std::string camera = "card=Stuck yuyv=320x240@30 stall-after=4";
    Describe(camera);
    std::optional<Capture> cap = Open("/dev/video0", "");
    ASSERT_TRUE(cap);
    ASSERT_NE(cap->Play(), GST_STATE_CHANGE_FAILURE);
    for (int i = 0; i < 4; ++i) ASSERT_TRUE(cap->Pull()) << "frame " << i;
    EXPECT_FALSE(WaitError(cap->pipeline.get(), GST_SECOND)) << "a message from a stalled camera";
    EXPECT_FALSE(cap->TryPull()) << "a frame after the stall";
    Rewrite(camera + " unplugged");
    MessagePtr error = WaitError(cap->pipeline.get());
    ASSERT_TRUE(error) << "no error once pulled out";
    EXPECT_EQ(GST_MESSAGE_TYPE(error.get()), GST_MESSAGE_ERROR);
}

}  // namespace
