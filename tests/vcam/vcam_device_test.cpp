// Tests of the virtual camera through GStreamer: the monitor's list, formats and pixels, faults and controls.
#include <gst/video/colorbalance.h>

#include <cstring>

#include "scene.h"
#include "vcam_test_util.h"

namespace vcamtest {
namespace {

// gtest runs an environment's SetUp once, before the first test, and GStreamer must be initialised
// before the other calls the tests make.
class GstEnvironment : public ::testing::Environment {
public:
    void SetUp() override { gst_init(nullptr, nullptr); }
};
// The static initialiser registers the environment before the tests run. gtest takes ownership of
// the object, so this pointer must not be deleted.
const auto* const kEnv = ::testing::AddGlobalTestEnvironment(new GstEnvironment);

// A fatal failure in SetUp makes gtest skip the test's body, so without the plugin each test ends
// with this message instead of failing on a missing device.
class VcamTest : public ::testing::Test {
protected:
    // The loadable plugin, found on GST_PLUGIN_PATH as the program finds it.
    void SetUp() override { ASSERT_TRUE(HasPlugin()) << "vemoravcam not on GST_PLUGIN_PATH"; }
};

// GStreamer returns a copy of the name that the caller must free, hence the GCharPtr. A null name
// becomes "(null)", since a std::string can't be built from a null pointer.
std::string DisplayName(GstDevice* d) {
    GCharPtr n(gst_device_get_display_name(d));
    return n ? n.get() : "(null)";
}

// The caller owns the returned structure, and strings read from it are borrowed. They last as long
// as the pointer is held, or to the end of the full expression when it is a temporary.
StructurePtr Props(GstDevice* d) {
    return StructurePtr(gst_device_get_properties(d));
}

// ---- the monitor's list --------------------------------------------------------------------------------

using VcamMonitor = VcamTest;

TEST_F(VcamMonitor, ListsTheTwoDefaultCamerasWhenNothingIsConfigured) {
    // An empty description counts as not set, so the built-in one is used.
    ScopedDescription desc("");
    std::vector<DevicePtr> devices = MonitorDevices();
    ASSERT_EQ(devices.size(), 2u);
    EXPECT_EQ(DisplayName(devices[0].get()), "Vemora Cam 1");
    EXPECT_EQ(DisplayName(devices[1].get()), "Vemora Cam 2");
    for (size_t i = 0; i < devices.size(); ++i) {
        EXPECT_TRUE(gst_device_has_classes(devices[i].get(), "Video/Source"));
        StructurePtr p = Props(devices[i].get());
        ASSERT_TRUE(p);
        EXPECT_STREQ(gst_structure_get_string(p.get(), "device.path"), ("vcam://" + std::to_string(i)).c_str());
        EXPECT_STREQ(gst_structure_get_string(p.get(), "device.api"), "vemora-virtual");
        // Starts as the opposite of the expected value, so a getter that leaves it untouched makes
        // the test fail.
        gboolean nameless = TRUE;
        EXPECT_TRUE(gst_structure_get_boolean(p.get(), "vemora.nameless", &nameless));
        EXPECT_FALSE(nameless);
        // 4 formats x 4 modes, YUY2 640x480 first so an unconstrained negotiation picks it.
        CapsPtr caps(gst_device_get_caps(devices[i].get()));
        ASSERT_EQ(gst_caps_get_size(caps.get()), 16u);
        // The string describes one structure with its complete set of fields. An added or missing
        // field in the device's first structure, such as colorimetry, makes the comparison fail.
        CapsPtr first(
            gst_caps_from_string("video/x-raw,format=YUY2,width=640,height=480,framerate=30/1,pixel-aspect-ratio=1/1,"
                                 "interlace-mode=progressive,colorimetry=bt601"));
        EXPECT_TRUE(
            gst_structure_is_equal(gst_caps_get_structure(caps.get(), 0), gst_caps_get_structure(first.get(), 0)));
    }
}

TEST_F(VcamMonitor, ListsConfiguredDevicesInOrderAndTheNamelessOneWithoutAName) {
    // The second line has no name but still makes a device, number 1. In the third, the parser
    // turns the escape into a single 0xff byte, which must reach the display name unchanged
    // although it is not valid UTF-8.
    ScopedDescription desc(
        "name=\"First <i>cam</i>\"\n"
        "modes=320x240\n"
        "name=\"bad\\xffname\" formats=MJPEG modes=642x482@15\n");
    std::vector<DevicePtr> devices = MonitorDevices();
    ASSERT_EQ(devices.size(), 3u);
    EXPECT_EQ(DisplayName(devices[0].get()), "First <i>cam</i>");
    // Read directly and not through DisplayName, which would turn a null name into the text
    // "(null)". Null and empty both count as nameless here.
    GCharPtr none(gst_device_get_display_name(devices[1].get()));
    EXPECT_TRUE(none == nullptr || none.get()[0] == '\0');
    StructurePtr p = Props(devices[1].get());
    gboolean nameless = FALSE;
    EXPECT_TRUE(gst_structure_get_boolean(p.get(), "vemora.nameless", &nameless));
    EXPECT_TRUE(nameless);
    EXPECT_STREQ(gst_structure_get_string(p.get(), "device.path"), "vcam://1");
    EXPECT_EQ(DisplayName(devices[2].get()), "bad\xffname");
    EXPECT_STREQ(gst_structure_get_string(p.get(), "vemora.top"), "30c030");  // the defaults of position 1
    EXPECT_STREQ(gst_structure_get_string(p.get(), "vemora.bottom"), "e0c030");
    // A device without faults still has the field, with an empty string: EXPECT_STREQ tells that
    // from null.
    EXPECT_STREQ(gst_structure_get_string(p.get(), "vemora.faults"), "");
    CapsPtr caps(gst_device_get_caps(devices[2].get()));
    // One format with one mode must give exactly one structure. JPEG caps carry neither a format
    // nor a colorimetry field.
    CapsPtr want(gst_caps_from_string("image/jpeg,width=642,height=482,framerate=15/1,pixel-aspect-ratio=1/1"));
    EXPECT_TRUE(gst_caps_is_equal(caps.get(), want.get())) << gst_caps_to_string(caps.get());
}

// Modes of one format are offered in that format only; formats stay in their order, each with its modes in theirs.
TEST_F(VcamMonitor, ModesOfOneFormatAppearInThatFormatOnly) {
    ScopedDescription desc("formats=YUY2,MJPEG modes=YUY2:320x240@5,MJPEG:320x240@30,160x120@15");
    std::vector<DevicePtr> devices = MonitorDevices();
    ASSERT_EQ(devices.size(), 1u);
    CapsPtr caps(gst_device_get_caps(devices[0].get()));
    std::vector<std::string> got;
    for (guint i = 0; i < gst_caps_get_size(caps.get()); ++i) {
        const GstStructure* s = gst_caps_get_structure(caps.get(), i);
        // Raw caps have a "format" field and JPEG caps don't, so for JPEG the structure's name is
        // used in its place.
        const char* format = gst_structure_get_string(s, "format");
        int w = 0, h = 0, n = 0, dd = 1;
        gst_structure_get_int(s, "width", &w);
        gst_structure_get_int(s, "height", &h);
        gst_structure_get_fraction(s, "framerate", &n, &dd);
        got.push_back(std::string(format ? format : gst_structure_get_name(s)) + " " + std::to_string(w) + "x" +
                      std::to_string(h) + "@" + std::to_string(n));
    }
    // The common mode 160x120@15 appears under both formats, after the mode that belongs to each
    // one, because that is its place in the description.
    EXPECT_EQ(got, (std::vector<std::string>{"YUY2 320x240@5", "YUY2 160x120@15", "image/jpeg 320x240@30",
                                             "image/jpeg 160x120@15"}));
}

TEST_F(VcamMonitor, ReadsTheDescriptionAgainOnEveryProbe) {
    {
        // Each description has a block of its own, so the first is gone before the next is put in
        // place in the same process.
        ScopedDescription desc("none");
        EXPECT_TRUE(MonitorDevices().empty());
    }
    {
        ScopedDescription desc("name=One; name=Two; name=Three");
        std::vector<DevicePtr> devices = MonitorDevices();
        ASSERT_EQ(devices.size(), 3u);
        EXPECT_EQ(DisplayName(devices[2].get()), "Three");
    }
    // A started monitor takes the description at start.
    ScopedDescription desc("name=Started");
    DeviceMonitorPtr monitor(gst_device_monitor_new());
    gst_device_monitor_add_filter(monitor.get(), "Video/Source", nullptr);
    ASSERT_TRUE(gst_device_monitor_start(monitor.get()));
    DeviceListPtr list(gst_device_monitor_get_devices(monitor.get()));
    // The monitor is filtered by class alone and could list cameras of other providers as well, so
    // the test looks for the name and makes no claim about the count.
    bool found = false;
    for (GList* l = list.get(); l; l = l->next) found |= DisplayName(GST_DEVICE(l->data)) == "Started";
    EXPECT_TRUE(found);
    gst_device_monitor_stop(monitor.get());
}

// The caps a device reports are exactly the caps its element offers.
TEST_F(VcamMonitor, DeviceCapsEqualTheElementsCaps) {
    // Covers the default pair, odd and tiny sizes, the opaque type and modes tied to one format.
    // These are the cases in which two separately built caps would be most likely to differ.
    ScopedDescription desc(
        "default\nformats=BGR,NV12 modes=642x482@15,1x1\nunsupported modes=64x48\n"
        "formats=YUY2,MJPEG modes=YUY2:320x240@5,MJPEG:320x240@30,160x120@15");
    for (DevicePtr& d : MonitorDevices()) {
        SCOPED_TRACE(DisplayName(d.get()));
        CapsPtr deviceCaps(gst_device_get_caps(d.get()));
        // gst_device_create_element returns a floating reference. Sinking it makes the smart
        // pointer the owner.
        ElementPtr e(GST_ELEMENT(gst_object_ref_sink(gst_device_create_element(d.get(), nullptr))));
        ASSERT_TRUE(e);
        PadPtr pad(gst_element_get_static_pad(e.get(), "src"));
        // The element is still in its initial state here, so it has to know its caps from the
        // device id alone, without opening anything.
        CapsPtr elementCaps(gst_pad_query_caps(pad.get(), nullptr));
        // Strict equality also compares the order of the structures, which decides what an
        // unconstrained negotiation picks.
        EXPECT_TRUE(gst_caps_is_strictly_equal(deviceCaps.get(), elementCaps.get()));
        // g_object_get hands out a copy of a string property, which is why it is freed below.
        gchar* id = nullptr;
        g_object_get(e.get(), "device", &id, nullptr);
        StructurePtr p = Props(d.get());
        EXPECT_STREQ(id, gst_structure_get_string(p.get(), "device.path"));
        g_free(id);
    }
}

// ---- formats and pixels --------------------------------------------------------------------------------

struct FormatCase {
    const char* caps;
    int device;        // which device of the description
    int tolerance;     // per channel, after the camera's and the test's conversion
    int boundaryBand;  // rows skipped around the split (lossy formats)
    // The value at which the frame counter returns to 0: 65536 for raw frames, the length of the
    // prepared cycle for MJPEG.
    uint32_t counterModulo;
};

// Lets gtest print the caps and device of a failing case instead of the struct's raw bytes.
std::ostream& operator<<(std::ostream& os, const FormatCase& c) {
    return os << c.caps << " dev " << c.device;
}

class VcamFormats : public VcamTest, public ::testing::WithParamInterface<FormatCase> {};

// Gives devices 0 and 1 from the default and device 2 with the awkward sizes. FormatCase::device
// is an index into this order, so new entries belong at the end.
const char* const kFormatDescription =
    "default\n"
    "name=Odd formats=YUY2,NV12,BGR,MJPEG modes=642x482@30,1x1@30,4096x2160@30,36x12@30";

TEST_P(VcamFormats, NegotiatesAndDeliversTheKnownPicture) {
    const FormatCase& c = GetParam();
    ScopedDescription desc(kFormatDescription);
    std::vector<DevicePtr> devices = MonitorDevices();
    ASSERT_EQ(devices.size(), 3u);
    std::optional<Capture> cap = Capture::FromDevice(devices[c.device].get(), c.caps);
    ASSERT_TRUE(cap);
    ASSERT_NE(cap->Play(), GST_STATE_CHANGE_FAILURE);
    CapsPtr want(gst_caps_from_string(c.caps));
    // No entry of the description sets colours, so each device shows those of its position.
    const Colours colours = DefaultColours(c.device);
    std::optional<uint32_t> previous;
    GstClockTime previousPts = GST_CLOCK_TIME_NONE;
    for (int i = 0; i < 4; ++i) {
        SamplePtr s = cap->Pull();
        ASSERT_TRUE(s) << "no frame " << i << ": " << ErrorText(WaitError(cap->pipeline.get(), 0).get());
        // A subset and not an equality test: the sample's caps are fixed and hold fields, such as
        // the frame rate, that most cases leave open.
        ASSERT_TRUE(gst_caps_is_subset(gst_sample_get_caps(s.get()), want.get()));
        std::string why;
        std::optional<BgrFrame> f = ToBgr(s.get(), &why);
        ASSERT_TRUE(f) << why;
        CheckResult r = CheckHalves(f->View(), colours.top, colours.bottom, c.tolerance, c.boundaryBand);
        EXPECT_TRUE(r.ok) << "frame " << i << ": " << r.badPixels << " bad pixels, first " << r.firstBad;
        std::optional<uint32_t> counter = DecodeCounter(f->View());
        // A block size of 0 means that the frame holds no counter. Such a frame is checked by its
        // colours and timestamps alone.
        if (CounterGeometry(f->width, f->height).block > 0) {
            ASSERT_TRUE(counter) << "frame " << i;
            // The counter numbers delivered frames, not clock ticks. When the camera skips ahead
            // for a slow consumer, the timestamps jump by several periods but the counter still
            // goes up by one.
            EXPECT_EQ(*counter, static_cast<uint32_t>(i) % c.counterModulo);
            if (previous) {
                EXPECT_EQ(*counter, (*previous + 1) % c.counterModulo);
            }
            previous = counter;
        }
        // Live timestamps: on the grid of the frame period (a slow consumer makes the camera skip frames, as a
        // real one does), and never ahead of the pipeline clock.
        GstBuffer* b = gst_sample_get_buffer(s.get());
        const GstClockTime pts = GST_BUFFER_PTS(b);
        ASSERT_TRUE(GST_CLOCK_TIME_IS_VALID(pts));
        int num = 0, den = 1;
        gst_structure_get_fraction(gst_caps_get_structure(gst_sample_get_caps(s.get()), 0), "framerate", &num, &den);
        if (GST_CLOCK_TIME_IS_VALID(previousPts)) {
            // Rounded down to whole nanoseconds: 30/1 gives 33333333. The step must be an exact
            // multiple of this value, so timestamps have to be made by adding the rounded period,
            // not by rounding each one separately.
            const GstClockTime period = gst_util_uint64_scale_int(GST_SECOND, den, num);
            EXPECT_GT(pts, previousPts);
            EXPECT_EQ((pts - previousPts) % period, 0u) << "pts step " << pts - previousPts << " period " << period;
        }
        previousPts = pts;
        ClockPtr clock(gst_element_get_clock(cap->pipeline.get()));
        ASSERT_TRUE(clock);
        // Clock time minus base time is the pipeline's running time, the scale of the timestamps.
        // It is read after the frame was pulled, so it can't be less than the timestamp unless the
        // camera stamped into the future.
        EXPECT_GE(gst_clock_get_time(clock.get()) - gst_element_get_base_time(cap->pipeline.get()), pts);
    }
}

// BGR has to match exactly, while YUV gets 3 for rounding in the two conversions. JPEG gets 6 and
// skips 8 rows at the split: with 482 rows the halves meet at row 241, inside a coding block that
// mixes both colours. The 1x1 JPEG has no rows to spare, so its band is 0.
INSTANTIATE_TEST_SUITE_P(All, VcamFormats,
                         ::testing::Values(FormatCase{"video/x-raw,format=YUY2,width=640,height=480", 0, 3, 0, 65536},
                                           FormatCase{"video/x-raw,format=YUY2,width=1280,height=720", 1, 3, 0, 65536},
                                           FormatCase{"video/x-raw,format=YUY2,width=642,height=482", 2, 3, 0, 65536},
                                           FormatCase{"video/x-raw,format=NV12,width=642,height=482", 2, 3, 0, 65536},
                                           FormatCase{"video/x-raw,format=NV12,width=1920,height=1080", 0, 3, 0, 65536},
                                           FormatCase{"video/x-raw,format=BGR,width=642,height=482", 2, 0, 0, 65536},
                                           FormatCase{"video/x-raw,format=BGR,width=160,height=120,framerate=15/1", 1,
                                                      0, 0, 65536},
                                           FormatCase{"video/x-raw,format=NV12,width=1,height=1", 2, 3, 0, 65536},
                                           FormatCase{"video/x-raw,format=YUY2,width=1,height=1", 2, 3, 0, 65536},
                                           FormatCase{"video/x-raw,format=BGR,width=36,height=12", 2, 0, 0, 65536},
                                           FormatCase{"video/x-raw,format=NV12,width=4096,height=2160", 2, 3, 0, 65536},
                                           FormatCase{"image/jpeg,width=640,height=480", 0, 6, 8, vcam::kJpegCycle},
                                           FormatCase{"image/jpeg,width=1920,height=1080", 1, 6, 8, vcam::kJpegCycle},
                                           FormatCase{"image/jpeg,width=642,height=482", 2, 6, 8, vcam::kJpegCycle},
                                           FormatCase{"image/jpeg,width=1,height=1", 2, 6, 0, vcam::kJpegCycle}));

// A full MJPEG cycle wraps: frame kJpegCycle shows counter 0 again.
TEST_F(VcamTest, MjpegCounterWrapsAfterTheCycle) {
    // The rate of 1000 frames a second gets through a whole cycle quickly. MJPEG is the sole
    // format, so no caps filter is needed.
    ScopedDescription desc("modes=160x120@1000 formats=MJPEG");
    std::optional<Capture> cap = CaptureOnlyDevice("");
    ASSERT_TRUE(cap);
    ASSERT_NE(cap->Play(), GST_STATE_CHANGE_FAILURE);
    // Runs two frames past the cycle, so that both the return to 0 and the following 1 are seen.
    for (int i = 0; i <= vcam::kJpegCycle + 1; ++i) {
        SamplePtr s = cap->Pull();
        ASSERT_TRUE(s);
        std::optional<BgrFrame> f = ToBgr(s.get());
        ASSERT_TRUE(f);
        // An unreadable counter is nullopt, which is unequal to any number, so it fails here too.
        EXPECT_EQ(DecodeCounter(f->View()), static_cast<uint32_t>(i % vcam::kJpegCycle));
    }
}

// ---- the camera-like scene -----------------------------------------------------------------------------

// Mean absolute difference of two equally sized BGR frames over rows [y0, y1), ignoring `skipTop` rows.
double MeanDifference(const BgrFrame& a, const BgrFrame& b, int dxA, int dyA, int y0, int y1, int width) {
    // Pixel (x, y) of `b` is compared with (x + dxA, y + dyA) of `a`. The bounds are not checked,
    // so the caller must shrink the region by the shift. The inner loop counts bytes, three to a
    // pixel, hence the factors of 3.
    double sum = 0;
    long n = 0;
    for (int y = y0; y < y1; ++y)
        for (int x = 0; x < width * 3; ++x, ++n)
            sum += std::abs(int(a.pixels[static_cast<size_t>(y + dyA) * a.stride + x + dxA * 3]) -
                            int(b.pixels[static_cast<size_t>(y) * b.stride + x]));
    // The mean is per colour channel. An empty region gives 0 instead of a division by zero.
    return n ? sum / n : 0;
}

struct SceneCase {
    const char* caps;
    // Also marks the MJPEG case: the test checks the encoded size when this equals kSceneCycle.
    uint32_t counterModulo;
    double panTolerance;  // mean difference of frame n+1 and frame n moved by the pan (lossy: JPEG's own error)
};

// gtest allows just letters, digits and underscores in these names, so the caps can't be used
// whole. "video/x-raw,format=YUY2" becomes "YUY2" by skipping the 7 characters of "format="; this
// needs the format to be the last field.
std::string SceneCaseName(const ::testing::TestParamInfo<SceneCase>& info) {
    std::string name = info.param.caps;
    const size_t format = name.find("format=");
    return format == std::string::npos ? "MJPEG" : name.substr(format + 7);
}

class VcamScene : public VcamTest, public ::testing::WithParamInterface<SceneCase> {};

// The scene has the detail of a real picture, moves by the pan from frame to frame and still counts frames.
TEST_P(VcamScene, FramesAreDetailedMoveByThePanAndCount) {
    const SceneCase& c = GetParam();
    // The size is fixed at 1280x720 because the comparison region and the JPEG size limits below
    // are written for it.
    ScopedDescription desc("name=Scene picture=scene modes=1280x720@1000");
    std::optional<Capture> cap = CaptureOnlyDevice(c.caps);
    ASSERT_TRUE(cap);
    ASSERT_NE(cap->Play(), GST_STATE_CHANGE_FAILURE);
    std::vector<BgrFrame> frames;
    std::vector<uint32_t> counters;
    for (int i = 0; i < 3; ++i) {
        SamplePtr s = cap->Pull();
        ASSERT_TRUE(s) << "no frame " << i << ": " << ErrorText(WaitError(cap->pipeline.get(), 0).get());
        GstBuffer* b = gst_sample_get_buffer(s.get());
        if (c.counterModulo == kSceneCycle) {
            // A webcam's MJPEG frame at 1280x720, quality 85: 100 to 200 KB.
            EXPECT_GT(gst_buffer_get_size(b), 100u * 1024) << "frame " << i;
            EXPECT_LT(gst_buffer_get_size(b), 200u * 1024) << "frame " << i;
        }
        std::optional<BgrFrame> f = ToBgr(s.get());
        ASSERT_TRUE(f);
        std::optional<uint32_t> counter = DecodeCounter(f->View());
        ASSERT_TRUE(counter) << "frame " << i;
        counters.push_back(*counter);
        // Not two flat halves: far from the plain picture everywhere.
        const Colours plain = DefaultColours(0);
        // The tolerance of 40 is far wider than any used for the plain picture, so a slightly
        // noisy version of the two halves would still be caught.
        EXPECT_FALSE(CheckHalves(f->View(), plain.top, plain.bottom, 40).ok);
        frames.push_back(std::move(*f));
    }
    for (size_t i = 1; i < counters.size(); ++i) EXPECT_EQ(counters[i], (counters[i - 1] + 1) % c.counterModulo);
    // ScenePan gives the absolute pan of a counter value, so the movement between two frames is
    // the difference of their pans. Using the decoded counters ties the expected movement to the
    // frames really received.
    const Pan step{ScenePan(counters[1]).dx - ScenePan(counters[0]).dx,
                   ScenePan(counters[1]).dy - ScenePan(counters[0]).dy};
    // With no sideways movement the two comparisons below could not tell a moving scene from a
    // still one.
    ASSERT_GT(step.dx, 0);
    // Below the counter: frame 1 is frame 0 moved by the pan, and differs from frame 0 itself.
    const int y0 = 32, y1 = 720 - step.dy, w = 1280 - step.dx;
    EXPECT_LE(MeanDifference(frames[0], frames[1], step.dx, step.dy, y0, y1, w), c.panTolerance);
    // Needed beside the check above: a still or nearly flat scene would pass that one, but its
    // unshifted frames would hardly differ.
    EXPECT_GT(MeanDifference(frames[0], frames[1], 0, 0, y0, y1, w), 4.0);
}

// Raw frames must match to the last bit after the shift. JPEG encodes each position anew, so it is
// allowed a mean error of 3, still below the 4 required of unshifted frames.
INSTANTIATE_TEST_SUITE_P(All, VcamScene,
                         ::testing::Values(SceneCase{"image/jpeg", kSceneCycle, 3.0},
                                           SceneCase{"video/x-raw,format=YUY2", 65536, 0.0},
                                           SceneCase{"video/x-raw,format=NV12", 65536, 0.0},
                                           SceneCase{"video/x-raw,format=BGR", 65536, 0.0}),
                         SceneCaseName);

// ---- faults --------------------------------------------------------------------------------------------

using VcamFaults = VcamTest;

TEST_F(VcamFaults, UnplugPostsAResourceErrorAfterTheConfiguredFrames) {
    ScopedDescription desc("name=Unplugged unplug-after=5 modes=160x120@100");
    std::optional<Capture> cap = CaptureOnlyDevice("video/x-raw,format=YUY2");
    ASSERT_TRUE(cap);
    ASSERT_NE(cap->Play(), GST_STATE_CHANGE_FAILURE);
    // No frame is pulled before the error arrives, so the camera must reach its limit without
    // waiting for the consumer.
    MessagePtr error = WaitError(cap->pipeline.get());
    ASSERT_TRUE(error);
    EXPECT_TRUE(ErrorIs(error.get(), GST_RESOURCE_ERROR, GST_RESOURCE_ERROR_READ)) << ErrorText(error.get());
    EXPECT_NE(ErrorText(error.get()).find("disconnected"), std::string::npos) << ErrorText(error.get());
    // The sender is checked so that a failure further down the pipeline can't pass for the
    // unplugged camera.
    EXPECT_EQ(GST_MESSAGE_SRC(error.get()), GST_OBJECT(cap->source));
    // The frames delivered before the error are still queued in the sink. Draining them now shows
    // that the fifth was not lost and that no sixth was made.
    int frames = 0;
    while (cap->TryPull()) ++frames;
    EXPECT_EQ(frames, 5);
}

TEST_F(VcamFaults, FirstFrameComesAfterTheConfiguredDelayAndTheRestKeepTheRate) {
    // 50 frames a second make the period 1000 / 50 = 20 ms, the step expected below.
    ScopedDescription desc("name=Slow first-frame-delay=400 modes=160x120@50");
    std::optional<Capture> cap = CaptureOnlyDevice("video/x-raw,format=YUY2");
    ASSERT_TRUE(cap);
    ASSERT_NE(cap->Play(), GST_STATE_CHANGE_FAILURE);
    SamplePtr first = cap->Pull();
    SamplePtr second = cap->Pull();
    ASSERT_TRUE(first && second);
    // Each frame is stamped with the running time it was delivered at.
    const GstClockTime firstAt = GST_BUFFER_PTS(gst_sample_get_buffer(first.get()));
    const GstClockTime secondAt = GST_BUFFER_PTS(gst_sample_get_buffer(second.get()));
    EXPECT_GE(firstAt, 400 * GST_MSECOND);
    // The delay moves the whole frame grid: the second frame follows one period after the first,
    // with no burst to make up for the 400 ms.
    EXPECT_EQ(secondAt - firstAt, 20 * GST_MSECOND);
}

TEST_F(VcamFaults, BusyDeviceRefusesASecondOpenerUntilTheFirstIsClosed) {
    ScopedDescription desc("name=Single modes=160x120@30");
    std::vector<DevicePtr> devices = MonitorDevices();
    ASSERT_EQ(devices.size(), 1u);
    // Both captures are built before either is started, which shows that creating an element does
    // not take the device. Opening it does.
    std::optional<Capture> first = Capture::FromDevice(devices[0].get(), "");
    std::optional<Capture> second = Capture::FromDevice(devices[0].get(), "");
    ASSERT_TRUE(first && second);
    ASSERT_NE(first->Play(), GST_STATE_CHANGE_FAILURE);
    ASSERT_TRUE(first->Pull());

    EXPECT_EQ(second->Play(), GST_STATE_CHANGE_FAILURE);
    MessagePtr error = WaitError(second->pipeline.get());
    EXPECT_TRUE(ErrorIs(error.get(), GST_RESOURCE_ERROR, GST_RESOURCE_ERROR_BUSY)) << ErrorText(error.get());
    // Brings the failed pipeline back to NULL so that the next attempt goes through the opening
    // step again.
    gst_element_set_state(second->pipeline.get(), GST_STATE_NULL);

    // Paused is still open; only NULL releases the device.
    ASSERT_NE(gst_element_set_state(first->pipeline.get(), GST_STATE_READY), GST_STATE_CHANGE_FAILURE);
    // With the first capture in READY the device is still taken. So it is held from the step out
    // of NULL until the step back, not just while frames flow.
    EXPECT_EQ(second->Play(), GST_STATE_CHANGE_FAILURE);
    gst_element_set_state(second->pipeline.get(), GST_STATE_NULL);

    // The change to NULL has to complete at once: with SUCCESS returned, the device is free before
    // the next line tries to open it.
    ASSERT_EQ(gst_element_set_state(first->pipeline.get(), GST_STATE_NULL), GST_STATE_CHANGE_SUCCESS);
    ASSERT_NE(second->Play(), GST_STATE_CHANGE_FAILURE);
    EXPECT_TRUE(second->Pull());

    // The rule is per device: another device opens while this one is busy.
}

TEST_F(VcamFaults, BusyRuleIsPerDeviceAndSharedDevicesAllowManyOpeners) {
    ScopedDescription desc("name=A modes=160x120; name=B modes=160x120; name=Shared shared modes=160x120");
    std::vector<DevicePtr> devices = MonitorDevices();
    ASSERT_EQ(devices.size(), 3u);
    std::vector<Capture> caps;
    // Opens A, B and then the shared device twice.
    for (int d : {0, 1, 2, 2}) {
        std::optional<Capture> c = Capture::FromDevice(devices[d].get(), "");
        ASSERT_TRUE(c);
        ASSERT_NE(c->Play(), GST_STATE_CHANGE_FAILURE) << "device " << d;
        ASSERT_TRUE(c->Pull()) << "device " << d;
        // Keeping each capture in the vector leaves its device open while the next one starts.
        // Without this the openers would follow one another and the busy rule would not be tested.
        caps.push_back(std::move(*c));
    }
}

TEST_F(VcamFaults, OpenAndStartFaultsFailTheirStateChangeWithAnError) {
    // Each fault belongs to one step: fail-open breaks NULL to READY, and fail-start breaks READY
    // to PAUSED with a different error code.
    struct Case {
        const char* text;
        GstState reaching;  // the state whose change fails
        int code;
    } cases[] = {
        {"name=NoOpen fail-open", GST_STATE_READY, GST_RESOURCE_ERROR_OPEN_READ},
        {"name=NoStart fail-start", GST_STATE_PAUSED, GST_RESOURCE_ERROR_FAILED},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        ScopedDescription desc(c.text);
        std::optional<Capture> cap = CaptureOnlyDevice("");
        ASSERT_TRUE(cap);
        if (c.reaching == GST_STATE_PAUSED) {
            // Reaching READY first proves that the device opens. Going straight to PAUSED would
            // fail in the same way if opening were the broken step.
            ASSERT_EQ(gst_element_set_state(cap->pipeline.get(), GST_STATE_READY), GST_STATE_CHANGE_SUCCESS);
        }
        EXPECT_EQ(gst_element_set_state(cap->pipeline.get(), c.reaching), GST_STATE_CHANGE_FAILURE);
        MessagePtr error = WaitError(cap->pipeline.get());
        EXPECT_TRUE(ErrorIs(error.get(), GST_RESOURCE_ERROR, c.code)) << ErrorText(error.get());
        // A failed start leaves the device free again once the pipeline is closed.
        gst_element_set_state(cap->pipeline.get(), GST_STATE_NULL);
    }
}

TEST_F(VcamFaults, BindFaultMakesNoElement) {
    ScopedDescription desc("name=Unbindable fail-bind\nname=Fine");
    std::vector<DevicePtr> devices = MonitorDevices();
    ASSERT_EQ(devices.size(), 2u);
    // The failure shows as a null element, before there is any pipeline or bus that could carry an
    // error, so callers have to check the returned pointer.
    EXPECT_EQ(gst_device_create_element(devices[0].get(), nullptr), nullptr);
    // The temporary structure lives until the end of the full expression, long enough for the
    // borrowed string to be compared.
    EXPECT_STREQ(gst_structure_get_string(Props(devices[0].get()).get(), "vemora.faults"), "fail-bind");
    ElementPtr fine(GST_ELEMENT(gst_object_ref_sink(gst_device_create_element(devices[1].get(), "named"))));
    ASSERT_TRUE(fine);
    EXPECT_STREQ(GST_OBJECT_NAME(fine.get()), "named");
}

TEST_F(VcamFaults, UnsupportedDeviceOffersNothingThatConvertsToRgb) {
    ScopedDescription desc("name=Opaque unsupported modes=320x240");
    std::vector<DevicePtr> devices = MonitorDevices();
    ASSERT_EQ(devices.size(), 1u);
    CapsPtr caps(gst_device_get_caps(devices[0].get()));
    // One opaque format with one mode makes a single structure.
    ASSERT_EQ(gst_caps_get_size(caps.get()), 1u);
    EXPECT_TRUE(gst_structure_has_name(gst_caps_get_structure(caps.get(), 0), "video/x-vemora-opaque"));

    ElementPtr pipeline(GST_ELEMENT(gst_object_ref_sink(gst_pipeline_new(nullptr))));
    GstElement* src = gst_device_create_element(devices[0].get(), nullptr);
    GstElement* convert = gst_element_factory_make("videoconvert", nullptr);
    GstElement* sink = gst_element_factory_make("fakesink", nullptr);
    ASSERT_TRUE(src && convert && sink);
    // The bin takes over the floating references. The three pointers are borrowed from here on and
    // must not be released by the test.
    gst_bin_add_many(GST_BIN(pipeline.get()), src, convert, sink, nullptr);
    // Linking fails because the opaque type and the converter's caps have nothing in common,
    // before any data flows.
    EXPECT_FALSE(gst_element_link(src, convert));
    // A decoder-friendly path does not exist either: nothing accepts the type.
    CapsPtr rgb(gst_caps_from_string("video/x-raw,format=BGR"));
    EXPECT_FALSE(gst_caps_can_intersect(caps.get(), rgb.get()));
    // On its own it streams, so the fault is the type and not a dead device.
    gst_bin_remove(GST_BIN(pipeline.get()), convert);
    // Removing the converter dropped its last reference, so `convert` must not be used any more.
    // The source is now linked to a sink that accepts any caps.
    ASSERT_TRUE(gst_element_link(src, sink));
    ASSERT_NE(gst_element_set_state(pipeline.get(), GST_STATE_PLAYING), GST_STATE_CHANGE_FAILURE);
    BusPtr bus(gst_element_get_bus(pipeline.get()));
    // ASYNC_DONE is posted once the sink has received its first buffer, so it stands for data
    // having flowed. Waiting for errors too ends the test early when the source fails.
    MessagePtr m(gst_bus_timed_pop_filtered(bus.get(), kWait,
                                            static_cast<GstMessageType>(GST_MESSAGE_ASYNC_DONE | GST_MESSAGE_ERROR)));
    ASSERT_TRUE(m);
    EXPECT_EQ(GST_MESSAGE_TYPE(m.get()), GST_MESSAGE_ASYNC_DONE) << ErrorText(m.get());
    // An element has to be in NULL before its last reference goes, and the smart pointer releases
    // the pipeline at the end of the test.
    gst_element_set_state(pipeline.get(), GST_STATE_NULL);
}

TEST_F(VcamFaults, ElementOfAnUnknownDeviceFailsToOpen) {
    ScopedDescription desc("name=Only");
    ElementPtr pipeline(GST_ELEMENT(gst_object_ref_sink(gst_pipeline_new(nullptr))));
    // Made from its factory and not from a listed device, since no listed device has the id this
    // test needs.
    GstElement* src = gst_element_factory_make("vemoravcamsrc", nullptr);
    ASSERT_TRUE(src);
    // The property takes an id that matches no device. The mismatch comes out on opening, where an
    // error can be posted.
    g_object_set(src, "device", "vcam://5", nullptr);
    gst_bin_add(GST_BIN(pipeline.get()), src);
    EXPECT_EQ(gst_element_set_state(pipeline.get(), GST_STATE_READY), GST_STATE_CHANGE_FAILURE);
    MessagePtr error = WaitError(pipeline.get());
    // A code of its own: a missing device is told apart from one that exists but fails to open,
    // which gives OPEN_READ.
    EXPECT_TRUE(ErrorIs(error.get(), GST_RESOURCE_ERROR, GST_RESOURCE_ERROR_NOT_FOUND)) << ErrorText(error.get());
    gst_element_set_state(pipeline.get(), GST_STATE_NULL);
}

// ---- controls ------------------------------------------------------------------------------------------

struct ControlCase {
    const char* caps;
    int brightness, contrast;
    // The colour tolerance per channel and the rows skipped around the split, as in FormatCase.
    int tolerance, band;
};

std::ostream& operator<<(std::ostream& os, const ControlCase& c) {
    return os << c.caps << " b=" << c.brightness << " c=" << c.contrast;
}

class VcamControls : public VcamTest, public ::testing::WithParamInterface<ControlCase> {};

TEST_P(VcamControls, ColourBalanceChangesThePictureAsDocumented) {
    const ControlCase& c = GetParam();
    // One device at position 0, so DefaultColours(0) is its plain picture. The rate of 100 keeps
    // the wait for the changed picture short.
    ScopedDescription desc("name=Ctl modes=320x240@100");
    std::optional<Capture> cap = CaptureOnlyDevice(c.caps);
    ASSERT_TRUE(cap);
    ASSERT_TRUE(GST_IS_COLOR_BALANCE(cap->source));
    GstColorBalance* balance = GST_COLOR_BALANCE(cap->source);
    GstColorBalanceChannel* bright = nullptr;
    GstColorBalanceChannel* contrast = nullptr;
    // The channel list belongs to the element, so neither it nor the channels found in it are
    // freed here.
    for (const GList* l = gst_color_balance_list_channels(balance); l; l = l->next) {
        auto* ch = GST_COLOR_BALANCE_CHANNEL(l->data);
        // Channels are found by label, so their order and further channels don't matter to the
        // test.
        if (std::strcmp(ch->label, "BRIGHTNESS") == 0) bright = ch;
        if (std::strcmp(ch->label, "CONTRAST") == 0) contrast = ch;
    }
    ASSERT_TRUE(bright && contrast);
    EXPECT_EQ(bright->min_value, -100);
    EXPECT_EQ(bright->max_value, 100);
    EXPECT_EQ(contrast->min_value, 0);
    EXPECT_EQ(contrast->max_value, 200);
    // Brightness 0 and contrast 100 are the neutral values. The check of the first frame below
    // confirms that they leave the colours unchanged.
    EXPECT_EQ(gst_color_balance_get_value(balance, bright), 0);
    EXPECT_EQ(gst_color_balance_get_value(balance, contrast), 100);

    ASSERT_NE(cap->Play(), GST_STATE_CHANGE_FAILURE);
    const Colours plain = DefaultColours(0);
    {
        SamplePtr s = cap->Pull();
        ASSERT_TRUE(s);
        std::optional<BgrFrame> f = ToBgr(s.get());
        ASSERT_TRUE(f);
        // The plain picture has to be seen first, otherwise a camera that started out with other
        // colours could pass for one that reacted to the controls.
        ASSERT_TRUE(CheckHalves(f->View(), plain.top, plain.bottom, c.tolerance, c.band).ok);
    }
    // Set while the pipeline is playing, so the camera has to take new values between frames
    // without a restart.
    gst_color_balance_set_value(balance, bright, c.brightness);
    gst_color_balance_set_value(balance, contrast, c.contrast);
    EXPECT_EQ(gst_color_balance_get_value(balance, bright), c.brightness);
    // The interface and the object's property must share one value, so a change through one is
    // visible through the other.
    int viaProperty = 0;
    g_object_get(cap->source, "contrast", &viaProperty, nullptr);
    EXPECT_EQ(viaProperty, c.contrast);

    const Rgb top = Adjust(plain.top, c.brightness, c.contrast),
              bottom = Adjust(plain.bottom, c.brightness, c.contrast);
    // Guards the test itself: if the controls of a case left the top colour as it was, the search
    // below could succeed on an unchanged frame.
    ASSERT_FALSE(top == plain.top);
    // Frames already queued keep the old picture; a bounded number later the new one shows, and stays.
    int changedAt = -1;
    // Stops at the first frame with the new colours. 40 frames is the limit, far more than a
    // change should need to pass the queue.
    for (int i = 0; i < 40 && changedAt < 0; ++i) {
        SamplePtr s = cap->Pull();
        ASSERT_TRUE(s);
        std::optional<BgrFrame> f = ToBgr(s.get());
        ASSERT_TRUE(f);
        if (CheckHalves(f->View(), top, bottom, c.tolerance, c.band).ok) changedAt = i;
        EXPECT_TRUE(DecodeCounter(f->View()).has_value());  // the counter blocks are not adjusted
    }
    ASSERT_GE(changedAt, 0) << "the picture never took the new controls";
    // Three more frames must match, so a single frame with the new colours followed by the old
    // ones does not pass.
    for (int i = 0; i < 3; ++i) {
        SamplePtr s = cap->Pull();
        ASSERT_TRUE(s);
        std::optional<BgrFrame> f = ToBgr(s.get());
        ASSERT_TRUE(f);
        CheckResult r = CheckHalves(f->View(), top, bottom, c.tolerance, c.band);
        EXPECT_TRUE(r.ok) << r.firstBad;
    }
}

// The cases move each control alone and both together, and reach both ends of both ranges.
// Tolerances follow the formats: 0 for BGR, 3 for YUV, 6 with an 8-row band for JPEG.
INSTANTIATE_TEST_SUITE_P(All, VcamControls,
                         ::testing::Values(ControlCase{"video/x-raw,format=BGR", 40, 100, 0, 0},
                                           ControlCase{"video/x-raw,format=BGR", -30, 150, 0, 0},
                                           ControlCase{"video/x-raw,format=NV12", 0, 50, 3, 0},
                                           ControlCase{"video/x-raw,format=YUY2", 100, 0, 3, 0},
                                           ControlCase{"image/jpeg", -100, 200, 6, 8}));

// ---- frames unlike their caps -------------------------------------------------------------------------

// The JPEG's own size, from its start-of-frame marker; 0 x 0 when there is none.
std::pair<int, int> JpegHeaderSize(GstBuffer* b) {
    // A buffer that can't be mapped gives the same 0 x 0 as one without the marker.
    GstMapInfo m;
    if (!gst_buffer_map(b, &m, GST_MAP_READ)) return {0, 0};
    std::pair<int, int> size{0, 0};
    // Starts behind the two bytes of the start-of-image marker. The limit i + 8 < size keeps the
    // furthest read, data[i + 7] and data[i + 8], inside the buffer.
    for (gsize i = 2; i + 8 < m.size; ++i)
        if (m.data[i] == 0xFF && m.data[i + 1] == 0xC0) {
            // After the marker come two bytes of length and one of precision, then height and
            // width, each with the high byte first. The bytes 00 F0 01 40 mean a height of 240 and
            // a width of 320. The pair is returned as width, height.
            size = {m.data[i + 7] << 8 | m.data[i + 8], m.data[i + 5] << 8 | m.data[i + 6]};
            break;
        }
    // Reached with and without a match, since the loop leaves by break and not by return.
    gst_buffer_unmap(b, &m);
    return size;
}

struct SizeLieCase {
    const char* caps;
    const char* lie;
    int width, height;  // the picture's real size
};

class VcamSizeLies : public VcamTest, public ::testing::WithParamInterface<SizeLieCase> {};

// The caps stay; raw frames come in a buffer of the real size's layout with a video meta of that size, JPEGs
// are encoded at that size.
TEST_P(VcamSizeLies, FramesHaveTheRealSizeUnderTheNegotiatedCaps) {
    const SizeLieCase& c = GetParam();
    // The mode is 320x240, so "smaller" must give 160x120 and "larger" 640x480, while a fixed size
    // ignores the mode.
    ScopedDescription desc(std::string("name=Liar formats=YUY2,NV12,BGR,MJPEG modes=320x240@60 frame-size=") + c.lie);
    std::optional<Capture> cap = CaptureOnlyDevice(c.caps);
    ASSERT_TRUE(cap);
    ASSERT_NE(cap->Play(), GST_STATE_CHANGE_FAILURE);
    for (int i = 0; i < 3; ++i) {
        SamplePtr s = cap->Pull();
        ASSERT_TRUE(s);
        const GstStructure* st = gst_caps_get_structure(gst_sample_get_caps(s.get()), 0);
        int w = 0, h = 0;
        gst_structure_get_int(st, "width", &w);
        gst_structure_get_int(st, "height", &h);
        // The caps must go on stating the negotiated size. The whole point of this fault is that
        // they disagree with the data.
        EXPECT_EQ(w, 320);
        EXPECT_EQ(h, 240);
        GstBuffer* b = gst_sample_get_buffer(s.get());
        if (gst_structure_has_name(st, "image/jpeg")) {
            EXPECT_EQ(JpegHeaderSize(b), std::make_pair(c.width, c.height));
            // A JPEG carries its size in its own header, so the layout checks below apply to raw
            // frames alone.
            continue;
        }
        GstVideoInfo caps, real;
        ASSERT_TRUE(gst_video_info_from_caps(&caps, gst_sample_get_caps(s.get())));
        // Works out the layout that a raw frame of the real size has. For BGR at 100x50 that is a
        // stride of 300 bytes and 15000 bytes in all, against 230400 for the negotiated 320x240.
        gst_video_info_set_format(&real, GST_VIDEO_INFO_FORMAT(&caps), c.width, c.height);
        GstVideoMeta* meta = gst_buffer_get_video_meta(b);
        // Fatal when missing: the checks below read through the pointer, and the meta is what
        // tells a consumer that the layout differs from the caps.
        ASSERT_NE(meta, nullptr);
        EXPECT_EQ(meta->width, static_cast<guint>(c.width));
        EXPECT_EQ(meta->height, static_cast<guint>(c.height));
        EXPECT_EQ(gst_buffer_get_size(b), GST_VIDEO_INFO_SIZE(&real));
        // Strides are compared plane by plane, as NV12 has two.
        for (guint p = 0; p < meta->n_planes; ++p) EXPECT_EQ(meta->stride[p], GST_VIDEO_INFO_PLANE_STRIDE(&real, p));
    }
}

INSTANTIATE_TEST_SUITE_P(All, VcamSizeLies,
                         ::testing::Values(SizeLieCase{"video/x-raw,format=YUY2", "smaller", 160, 120},
                                           SizeLieCase{"video/x-raw,format=NV12", "larger", 640, 480},
                                           SizeLieCase{"video/x-raw,format=BGR", "100x50", 100, 50},
                                           SizeLieCase{"image/jpeg", "smaller", 160, 120},
                                           SizeLieCase{"image/jpeg", "larger", 640, 480}),
                         [](const auto& param_info) {
                             const std::string caps = param_info.param.caps;
                             // Takes the part after the last '='. "image/jpeg" has none, so rfind
                             // gives npos, adding 1 wraps to 0 and the whole string is kept, which
                             // the next line replaces with "MJPEG".
                             std::string name = caps.substr(caps.rfind('=') + 1);
                             if (name == "image/jpeg") name = "MJPEG";
                             for (char& ch : name)
                                 if (ch == '/') ch = '_';
                             std::string lie = param_info.param.lie;
                             for (char& ch : lie)
                                 if (ch == 'x') ch = 'X';
                             // Gives names such as "BGR_100X50". Format and lie together are
                             // unique among the cases, which gtest requires.
                             return name + "_" + lie;
                         });

// The byte counts of the first frames of a run, and how many differ from a good frame's.
std::vector<gsize> FrameSizes(const std::string& description, const char* caps, int frames) {
    // The description stays in place for the whole run. When the camera can't be started or stops
    // early the list is shorter than asked for, so callers must check its length before comparing
    // frame by frame.
    ScopedDescription desc(description);
    std::vector<gsize> sizes;
    std::optional<Capture> cap = CaptureOnlyDevice(caps);
    if (!cap || cap->Play() == GST_STATE_CHANGE_FAILURE) return sizes;
    for (int i = 0; i < frames; ++i) {
        SamplePtr s = cap->Pull();
        if (!s) break;
        sizes.push_back(gst_buffer_get_size(gst_sample_get_buffer(s.get())));
    }
    return sizes;
}

// Damaged MJPEG frames lose bytes; which frames are damaged follows the seed, the same in every run.
TEST_F(VcamFaults, DamageLosesBytesOfTheFramesTheSeedDraws) {
    // Ends in a space so that the seed can be appended as the next key.
    const std::string base = "name=Noisy formats=MJPEG modes=160x120@1000 damage=0.5 ";
    const std::vector<gsize> first = FrameSizes(base + "seed=11", "image/jpeg", 32);
    const std::vector<gsize> again = FrameSizes(base + "seed=11", "image/jpeg", 32);
    const std::vector<gsize> other = FrameSizes(base + "seed=12", "image/jpeg", 32);
    // The same format, size and position without damage, so frame i of this run is the undamaged
    // form of frame i of the others.
    const std::vector<gsize> good = FrameSizes("name=Clean formats=MJPEG modes=160x120@1000", "image/jpeg", 32);
    ASSERT_EQ(first.size(), 32u);
    ASSERT_EQ(good.size(), 32u);
    EXPECT_EQ(first, again);
    EXPECT_NE(first, other);
    int damaged = 0;
    for (size_t i = 0; i < first.size(); ++i) {
        // Damage may take bytes away but not add any. An undamaged frame must have exactly the
        // good frame's length, otherwise the count below would include it.
        EXPECT_LE(first[i], good[i]);
        damaged += first[i] < good[i];
    }
    // At 0.5 about 16 of the 32 frames should be damaged. The bounds accept 5 to 27, wide enough
    // for any reasonable seed but not for damage that hits almost none or almost all.
    EXPECT_GT(damaged, 4);
    EXPECT_LT(damaged, 28);
}

// Padded MJPEG frames: every frame carries the zeros before its scan marker and before its end marker, and nothing
// else changes.
TEST_F(VcamFaults, JpegPaddingPadsEveryFrameBeforeItsScanAndItsEnd) {
    // Returns the bytes of the first four frames, copied out because each sample is released at
    // the end of its turn. A camera that doesn't start gives an empty list, which the size checks
    // below catch.
    auto frames = [](const std::string& description) {
        ScopedDescription desc(description);
        std::vector<std::vector<uint8_t>> out;
        std::optional<Capture> cap = CaptureOnlyDevice("image/jpeg");
        if (!cap || cap->Play() == GST_STATE_CHANGE_FAILURE) return out;
        for (int i = 0; i < 4; ++i) {
            SamplePtr s = cap->Pull();
            if (!s) break;
            GstBuffer* b = gst_sample_get_buffer(s.get());
            std::vector<uint8_t> bytes(gst_buffer_get_size(b));
            gst_buffer_extract(b, 0, bytes.data(), bytes.size());
            out.push_back(std::move(bytes));
        }
        return out;
    };
    const auto good = frames("name=Clean formats=MJPEG modes=160x120@1000");
    const auto padded = frames("name=Padded formats=MJPEG modes=160x120@1000 jpeg-padding=3");
    ASSERT_EQ(good.size(), 4u);
    ASSERT_EQ(padded.size(), 4u);
    const std::vector<uint8_t> pad = {0, 0, 0};
    for (size_t i = 0; i < good.size(); ++i) {
        const std::vector<uint8_t>& g = good[i];
        const std::vector<uint8_t>& p = padded[i];
        // Three zeros in two places add 6 bytes. Checked first, so that a wrong amount of padding
        // is reported as a plain length difference.
        ASSERT_EQ(p.size(), g.size() + 6);
        // The scan marker's place: the first 0xFF 0xDA.
        size_t sos = 0;
        while (sos + 1 < g.size() && !(g[sos] == 0xFF && g[sos + 1] == 0xDA)) ++sos;
        // If the marker is missing, the search ends at the last byte and this fails, before an
        // expected frame is built from a wrong place.
        ASSERT_LT(sos + 1, g.size());
        // The expected frame is put together from the clean one: the headers, three zeros, the
        // scan from its marker up to the last two bytes, three zeros, and the end marker.
        std::vector<uint8_t> expected(g.begin(), g.begin() + static_cast<ptrdiff_t>(sos));
        expected.insert(expected.end(), pad.begin(), pad.end());
        // Stops two bytes short to leave out the clean frame's end marker, which is added again
        // behind the second padding.
        expected.insert(expected.end(), g.begin() + static_cast<ptrdiff_t>(sos), g.end() - 2);
        expected.insert(expected.end(), pad.begin(), pad.end());
        expected.insert(expected.end(), {0xFF, 0xD9});
        EXPECT_EQ(p, expected) << "frame " << i;
    }
}

// Random frames: raw ones keep their length and layout, with bytes that are not the picture.
TEST_F(VcamFaults, GarbageFramesAreRandomBytesOfTheFramesLength) {
    // A share of 1 makes every frame random, so the first one pulled is enough and no seed has to
    // be chosen.
    ScopedDescription desc("name=Noise formats=BGR modes=64x48@1000 garbage=1");
    std::optional<Capture> cap = CaptureOnlyDevice("video/x-raw,format=BGR");
    ASSERT_TRUE(cap);
    ASSERT_NE(cap->Play(), GST_STATE_CHANGE_FAILURE);
    SamplePtr s = cap->Pull();
    ASSERT_TRUE(s);
    // The conversion has to succeed: the buffer still fits the caps, 64 x 48 x 3 = 9216 bytes, and
    // just its content is wrong.
    std::optional<BgrFrame> f = ToBgr(s.get());
    ASSERT_TRUE(f);
    EXPECT_EQ(f->width, 64);
    const Colours colours = DefaultColours(0);
    // A true BGR frame passes this check with a tolerance of 0, so failing it at 3 means that the
    // bytes are not the picture.
    EXPECT_FALSE(CheckHalves(f->View(), colours.top, colours.bottom, 3).ok);
}

}  // namespace
}  // namespace vcamtest
