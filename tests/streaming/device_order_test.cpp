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

}  // namespace
}  // namespace streamtest
