// Tests of the in-process registration of the virtual camera, without the plugin on GST_PLUGIN_PATH.
#include "vcam_test_util.h"
#include "vemora_vcam.h"

namespace vcamtest {
namespace {

class StaticEnvironment : public ::testing::Environment {
public:
    void SetUp() override {
        // A registry of our own that has never seen the loadable plugin.
        unsetenv("GST_PLUGIN_PATH");
        setenv("GST_REGISTRY", VCAM_STATIC_TEST_REGISTRY, 1);
        gst_init(nullptr, nullptr);
    }
};
const auto* const kEnv = ::testing::AddGlobalTestEnvironment(new StaticEnvironment);

TEST(VcamStatic, RegistersInProcessOnceAndStreams) {
    ASSERT_FALSE(HasPlugin());
    ASSERT_TRUE(vemora_vcam_register_static());
    ASSERT_TRUE(HasPlugin());
    EXPECT_TRUE(vemora_vcam_register_static());  // a second call finds it and registers nothing
    GstPlugin* plugin = gst_registry_find_plugin(gst_registry_get(), "vemoravcam");
    ASSERT_TRUE(plugin);
    EXPECT_EQ(gst_plugin_get_filename(plugin), nullptr);  // not loaded from a file
    gst_object_unref(plugin);

    ScopedDescription desc("name=\"Static one\" modes=320x240@60");
    std::vector<DevicePtr> devices = MonitorDevices();
    ASSERT_EQ(devices.size(), 1u);
    std::optional<Capture> cap = Capture::FromDevice(devices[0].get(), "video/x-raw,format=NV12");
    ASSERT_TRUE(cap);
    ASSERT_NE(cap->Play(), GST_STATE_CHANGE_FAILURE);
    SamplePtr s = cap->Pull();
    ASSERT_TRUE(s);
    std::optional<BgrFrame> f = ToBgr(s.get());
    ASSERT_TRUE(f);
    const Colours c = DefaultColours(0);
    EXPECT_TRUE(CheckHalves(f->View(), c.top, c.bottom, 3).ok);
    EXPECT_EQ(DecodeCounter(f->View()), 0u);
}

}  // namespace
}  // namespace vcamtest
