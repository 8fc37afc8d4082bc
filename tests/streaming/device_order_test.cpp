// Listing each camera once in a stable order: PipeWire in front of V4L2 nodes, V4L2 node order, other providers' order.
#include "platform/dshow/devices.h"  // first: our BOOL constants before GLib's macros
#include "platform/dshow/gst_ref.h"

#include <gst/gst.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "test_devices.h"

namespace streamtest {
namespace {

using dshow_internal::DeviceOrigin;
using dshow_internal::GstRef;

std::vector<std::string> Names(const std::vector<GstRef<GstDevice>>& devices) {
    std::vector<std::string> out;
    for (auto& d : devices) out.push_back(dshow_internal::TakeString(gst_device_get_display_name(d.get())));
    return out;
}

class DeviceOrder : public testing::Test {
protected:
    // A fatal assertion in SetUp skips the test body, so no test builds devices when GStreamer
    // could not start.
    void SetUp() override { ASSERT_TRUE(dshow_internal::EnsureGstreamer()); }
};

TEST_F(DeviceOrder, ClassifiesPipeWireNodesEvenWhenTheyCarryV4l2Keys) {
    // The node counts as PipeWire although it carries a V4L2 path, and the path is kept as well.
    // That path is what ties it to the V4L2 node of the same camera.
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
    // Dropped from the result, because the V4L2 node for /dev/video0 is also in the input, even
    // though it comes later.
    in.push_back(PipeWire("PW of video0", "/dev/video0"));
    in.push_back(PipeWire("PW only", nullptr));             // e.g. a libcamera camera behind PipeWire
    in.push_back(PipeWire("PW of video9", "/dev/video9"));  // V4L2 does not list it: stays
    // Given ahead of video0 and video2 on purpose. The expected order is by node number: 0, 2, 10.
    // A plain text comparison would put video10 before video2.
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
    // These names are not alphabetical, so sorting by name would give Alpha, Mu, Zeta and fail the
    // comparison.
    for (const char* n : {"Zeta", "Alpha", "Mu"}) in.push_back(Other(n));
    EXPECT_EQ(Names(dshow_internal::OrderAndDeduplicate(std::move(in))),
              (std::vector<std::string>{"Zeta", "Alpha", "Mu"}));
}

// A V4L2 camera is named by where it is plugged in: the same camera on another node keeps its name, twins on two
// ports differ, PipeWire's node in front of it has its name; what names its place falls back from the driver's bus
// info to udev's ID_PATH (a sysfs path without the node) to the node itself.
TEST_F(DeviceOrder, AV4l2CameraIsNamedByItsPlaceNotItsNode) {
    const char* port3 = "usb-0000:00:14.0-3";
    const char* port4 = "usb-0000:00:14.0-4";
    const std::string deskCam = dshow_internal::DevicePath(V4l2Usb({"/dev/video0", port3, "Desk Cam"}).get());
    EXPECT_EQ(deskCam.find("/dev/video"), std::string::npos) << deskCam;
    EXPECT_NE(deskCam.find(port3), std::string::npos) << deskCam;

    struct Case {
        const char* what;
        GstRef<GstDevice> device;
        bool sameAsDeskCam;
    };
    const Case cases[] = {
        {"back on another node", V4l2Usb({"/dev/video2", port3, "Desk Cam"}), true},
        {"PipeWire's node of it", PipeWireUsb("Desk Cam (V4L2)", {"/dev/video2", port3, "Desk Cam"}), true},
        {"its twin on the next port", V4l2Usb({"/dev/video0", port4, "Desk Cam"}), false},
        {"another camera plugged into its port", V4l2Usb({"/dev/video0", port3, "Doc Cam"}), false},
        {"the node without bus info", V4l2("Desk Cam", "/dev/video0"), false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(dshow_internal::DevicePath(c.device.get()) == deskCam, c.sameAsDeskCam) << c.what;

    // No bus info: udev's ID_PATH, or the sysfs path udev falls back to, less the node at its end.
    const char* id = "pci-0000:00:14.0-usb-0:3:1.0";
    EXPECT_EQ(dshow_internal::DevicePath(V4l2Usb({"/dev/video0", nullptr, "Desk Cam", id}).get()),
              dshow_internal::DevicePath(V4l2Usb({"/dev/video4", nullptr, "Desk Cam", id}).get()));
    const char* sys0 = "/sys/devices/pci0000:00/0000:00:14.0/usb1/1-3/1-3:1.0/video4linux/video0";
    const char* sys4 = "/sys/devices/pci0000:00/0000:00:14.0/usb1/1-3/1-3:1.0/video4linux/video4";
    const std::string bySys = dshow_internal::DevicePath(V4l2Usb({"/dev/video0", nullptr, "Desk Cam", sys0}).get());
    EXPECT_EQ(bySys, dshow_internal::DevicePath(V4l2Usb({"/dev/video4", nullptr, "Desk Cam", sys4}).get()));
    EXPECT_EQ(bySys.find("video4linux"), std::string::npos) << bySys;
    // Nothing that names the place: the node, as before.
    EXPECT_EQ(dshow_internal::DevicePath(V4l2("Desk Cam", "/dev/video0").get()), "/dev/video0");
    // Cameras of other providers keep their own names.
    EXPECT_EQ(dshow_internal::DevicePath(PipeWire("Phone camera", nullptr).get()), "Phone camera");
}

// A UVC camera has a metadata node beside its capture node, with the same card and place: never listed, also when
// PipeWire publishes it; a provider that does not report the node's capabilities keeps its devices.
TEST_F(DeviceOrder, MetadataNodesAreNeverListed) {
    const char* port = "usb-0000:00:14.0-3";
    std::vector<GstRef<GstDevice>> in;
    in.push_back(V4l2Usb({"/dev/video0", port, "Desk Cam"}));
    in.push_back(V4l2Usb({"/dev/video1", port, "Desk Cam meta", nullptr, kMetadataNodeCaps}));
    in.push_back(PipeWireUsb("PW meta", {"/dev/video5", "usb-0000:00:14.0-9", "PW meta", nullptr, kMetadataNodeCaps}));
    in.push_back(V4l2("Unreported", "/dev/video3"));
    EXPECT_EQ(Names(dshow_internal::OrderAndDeduplicate(std::move(in))),
              (std::vector<std::string>{"Desk Cam", "Unreported"}));
    EXPECT_FALSE(dshow_internal::CapturesVideo(
        dshow_internal::ClassifyDevice(V4l2Usb({"/dev/video1", port, "M", nullptr, kMetadataNodeCaps}).get())));
    EXPECT_TRUE(dshow_internal::CapturesVideo(
        dshow_internal::ClassifyDevice(V4l2Usb({"/dev/video1", port, "C", nullptr, 0x04201000}).get())));  // mplane
}

}  // namespace
}  // namespace streamtest
