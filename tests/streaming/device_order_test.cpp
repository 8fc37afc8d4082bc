// Listing each camera once in a stable order: PipeWire in front of V4L2 nodes, V4L2 node order, other providers' order.
#include "platform/dshow/devices.h"  // first: our BOOL constants before GLib's macros
#include "platform/dshow/gst_ref.h"

#include <gst/gst.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace streamtest {
namespace {

using dshow_internal::DeviceOrigin;
using dshow_internal::GstRef;

// Devices as providers make them, with nothing but their properties.
struct TestCamDevice {
    GstDevice parent;
};
struct TestCamDeviceClass {
    GstDeviceClass parent;
};
G_DEFINE_TYPE(TestCamDevice, test_cam_device, GST_TYPE_DEVICE)
void test_cam_device_class_init(TestCamDeviceClass*) {}
void test_cam_device_init(TestCamDevice*) {}

struct TestPipeWireDevice {
    GstDevice parent;
};
struct TestPipeWireDeviceClass {
    GstDeviceClass parent;
};
G_DEFINE_TYPE(TestPipeWireDevice, test_pipe_wire_device, GST_TYPE_DEVICE)
void test_pipe_wire_device_class_init(TestPipeWireDeviceClass*) {}
void test_pipe_wire_device_init(TestPipeWireDevice*) {}

GstRef<GstDevice> Make(GType type, const char* name, GstStructure* props) {
    auto* d = GST_DEVICE(
        g_object_new(type, "display-name", name, "device-class", "Video/Source", "properties", props, nullptr));
    gst_structure_free(props);
    return GstRef<GstDevice>::Sink(d);
}

GstRef<GstDevice> V4l2(const char* name, const char* path) {
    return Make(test_cam_device_get_type(), name,
                gst_structure_new("v4l2deviceprovider", "device.api", G_TYPE_STRING, "v4l2", "device.path",
                                  G_TYPE_STRING, path, nullptr));
}

// A PipeWire node: carries the V4L2 device's keys too, as PipeWire nodes do.
GstRef<GstDevice> PipeWire(const char* name, const char* v4l2Path) {
    GstStructure* s = gst_structure_new("pipewire-proplist", "node.name", G_TYPE_STRING, name, "object.serial",
                                        G_TYPE_INT, 42, "device.api", G_TYPE_STRING, "v4l2", nullptr);
    if (v4l2Path)
        gst_structure_set(s, "object.path", G_TYPE_STRING, (std::string("v4l2:") + v4l2Path).c_str(), nullptr);
    return Make(test_pipe_wire_device_get_type(), name, s);
}

GstRef<GstDevice> Other(const char* name) {
    return Make(test_cam_device_get_type(), name,
                gst_structure_new("other", "device.api", G_TYPE_STRING, "libcamera", nullptr));
}

std::vector<std::string> Names(const std::vector<GstRef<GstDevice>>& devices) {
    std::vector<std::string> out;
    for (auto& d : devices) out.push_back(dshow_internal::TakeString(gst_device_get_display_name(d.get())));
    return out;
}

class DeviceOrder : public testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(dshow_internal::EnsureGstreamer()); }
};

TEST_F(DeviceOrder, ClassifiesPipeWireNodesEvenWhenTheyCarryV4l2Keys) {
    DeviceOrigin pw = dshow_internal::ClassifyDevice(PipeWire("Cam", "/dev/video0").get());
    EXPECT_EQ(pw.kind, DeviceOrigin::Kind::PipeWire);
    EXPECT_EQ(pw.v4l2Path, "/dev/video0");
    DeviceOrigin v = dshow_internal::ClassifyDevice(V4l2("Cam", "/dev/video0").get());
    EXPECT_EQ(v.kind, DeviceOrigin::Kind::V4l2);
    EXPECT_EQ(v.v4l2Path, "/dev/video0");
    EXPECT_EQ(dshow_internal::ClassifyDevice(Other("Lib").get()).kind, DeviceOrigin::Kind::Other);
}

TEST_F(DeviceOrder, ListsEachCameraOncePreferringV4l2AndKeepsPipeWireOnlyCameras) {
    std::vector<GstRef<GstDevice>> in;
    in.push_back(PipeWire("PW of video0", "/dev/video0"));
    in.push_back(PipeWire("PW only", nullptr));             // e.g. a libcamera camera behind PipeWire
    in.push_back(PipeWire("PW of video9", "/dev/video9"));  // V4L2 does not list it: stays
    in.push_back(V4l2("video10", "/dev/video10"));
    in.push_back(V4l2("video0", "/dev/video0"));
    in.push_back(V4l2("video2", "/dev/video2"));
    in.push_back(Other("libcamera cam"));
    auto out = dshow_internal::OrderAndDeduplicate(std::move(in));
    EXPECT_EQ(Names(out),
              (std::vector<std::string>{"PW only", "PW of video9", "video0", "video2", "video10", "libcamera cam"}));
}

TEST_F(DeviceOrder, OtherProvidersKeepTheirOwnOrder) {
    std::vector<GstRef<GstDevice>> in;
    for (const char* n : {"Zeta", "Alpha", "Mu"}) in.push_back(Other(n));
    EXPECT_EQ(Names(dshow_internal::OrderAndDeduplicate(std::move(in))),
              (std::vector<std::string>{"Zeta", "Alpha", "Mu"}));
}

}  // namespace
}  // namespace streamtest
