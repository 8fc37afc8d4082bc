// Tests of the in-process registration of the virtual camera, in a process that loads no plugin from disk.
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <mutex>

#include "vcam_test_util.h"
#include "vemora_vcam.h"

namespace vcamtest {
namespace {

class StaticEnvironment : public ::testing::Environment {
public:
    void SetUp() override {
        // A registry of our own built from an empty plugin directory: only what registers in-process exists.
        std::remove(VCAM_STATIC_TEST_REGISTRY);
        unsetenv("GST_PLUGIN_PATH");
        setenv("GST_PLUGIN_SYSTEM_PATH_1_0", VCAM_STATIC_TEST_PLUGIN_DIR, 1);
        setenv("GST_REGISTRY", VCAM_STATIC_TEST_REGISTRY, 1);
        gst_init(nullptr, nullptr);
    }
};
const auto* const kEnv = ::testing::AddGlobalTestEnvironment(new StaticEnvironment);

// A sink pad of the test's own (no sink element exists here) that keeps what reaches it.
struct PadSink {
    PadPtr pad{GST_PAD(gst_object_ref_sink(gst_pad_new("sink", GST_PAD_SINK)))};
    std::mutex m;
    std::condition_variable cv;
    std::deque<BufferPtr> buffers;
    CapsPtr caps;

    PadSink() {
        gst_pad_set_element_private(pad.get(), this);
        gst_pad_set_chain_function(pad.get(), [](GstPad* p, GstObject*, GstBuffer* b) -> GstFlowReturn {
            auto* self = static_cast<PadSink*>(gst_pad_get_element_private(p));
            std::lock_guard g(self->m);
            self->buffers.emplace_back(b);
            self->cv.notify_all();
            return GST_FLOW_OK;
        });
        gst_pad_set_event_function(pad.get(), [](GstPad* p, GstObject*, GstEvent* e) -> gboolean {
            auto* self = static_cast<PadSink*>(gst_pad_get_element_private(p));
            if (GST_EVENT_TYPE(e) == GST_EVENT_CAPS) {
                GstCaps* c = nullptr;
                gst_event_parse_caps(e, &c);
                std::lock_guard g(self->m);
                self->caps.reset(gst_caps_ref(c));
            }
            gst_event_unref(e);
            return TRUE;
        });
        gst_pad_set_active(pad.get(), TRUE);
    }
    ~PadSink() { gst_pad_set_active(pad.get(), FALSE); }
    SamplePtr Pull() {
        std::unique_lock g(m);
        if (!cv.wait_for(g, std::chrono::seconds(5), [&] { return !buffers.empty(); })) return nullptr;
        BufferPtr b = std::move(buffers.front());
        buffers.pop_front();
        return SamplePtr(gst_sample_new(b.get(), caps.get(), nullptr, nullptr));
    }
};

TEST(VcamStatic, RegistersInProcessOnceAndStreams) {
    ASSERT_FALSE(HasPlugin());
    ASSERT_TRUE(vemora_vcam_register_static());
    ASSERT_TRUE(HasPlugin());
    EXPECT_TRUE(vemora_vcam_register_static());  // a second call finds it and registers nothing
    GstPlugin* plugin = gst_registry_find_plugin(gst_registry_get(), "vemoravcam");
    ASSERT_TRUE(plugin);
    EXPECT_EQ(gst_plugin_get_filename(plugin), nullptr);  // not loaded from a file
    gst_object_unref(plugin);

    ScopedDescription desc("name=\"Static one\" formats=NV12 modes=320x240@60");
    std::vector<DevicePtr> devices = MonitorDevices();
    ASSERT_EQ(devices.size(), 1u);
    ElementPtr src(GST_ELEMENT(gst_object_ref_sink(gst_device_create_element(devices[0].get(), nullptr))));
    ASSERT_TRUE(src);
    PadSink sink;
    PadPtr srcPad(gst_element_get_static_pad(src.get(), "src"));
    ASSERT_EQ(gst_pad_link(srcPad.get(), sink.pad.get()), GST_PAD_LINK_OK);
    // No pipeline, so no clock: frames are timestamped by count and not paced.
    ASSERT_NE(gst_element_set_state(src.get(), GST_STATE_PLAYING), GST_STATE_CHANGE_FAILURE);
    for (uint32_t i = 0; i < 3; ++i) {
        SamplePtr s = sink.Pull();
        ASSERT_TRUE(s);
        std::optional<BgrFrame> f = ToBgr(s.get());
        ASSERT_TRUE(f);
        EXPECT_EQ(f->width, 320);
        const Colours c = DefaultColours(0);
        EXPECT_TRUE(CheckHalves(f->View(), c.top, c.bottom, 3).ok);
        EXPECT_EQ(DecodeCounter(f->View()), i);
    }
    gst_element_set_state(src.get(), GST_STATE_NULL);
}

}  // namespace
}  // namespace vcamtest
