// The tests' own GStreamer device types and the devices made of them.
#include "test_devices.h"

#include <cstdio>
#include <string>

namespace streamtest {
namespace {

using dshow_internal::GstRef;

// The PipeWire node's type has "PipeWire" in its name, as the PipeWire provider's has: the device list tells the
// nodes apart by it.
struct TestCamDevice {
    // Must stay the first member: GObject treats a pointer to the instance as a pointer to its
    // parent.
    GstDevice parent;
};
struct TestCamDeviceClass {
    GstDeviceClass parent;
};
// Generates test_cam_device_get_type, which registers the type on first use, and expects the two
// functions below under exactly these names. GstDevice is abstract, so a subclass is needed to
// create one.
G_DEFINE_TYPE(TestCamDevice, test_cam_device, GST_TYPE_DEVICE)
void test_cam_device_class_init(TestCamDeviceClass*) {}
void test_cam_device_init(TestCamDevice*) {}

struct TestPipeWireDevice {
    GstDevice parent;
};
struct TestPipeWireDeviceClass {
    GstDeviceClass parent;
};
// The first argument is also the registered type name, so renaming the struct would remove the
// "PipeWire" the device list looks for.
G_DEFINE_TYPE(TestPipeWireDevice, test_pipe_wire_device, GST_TYPE_DEVICE)
void test_pipe_wire_device_class_init(TestPipeWireDeviceClass*) {}
void test_pipe_wire_device_init(TestPipeWireDevice*) {}

// Takes over `props` and frees it, so callers pass a fresh structure and must not touch it
// afterwards.
GstRef<GstDevice> Make(GType type, const char* name, GstStructure* props) {
    GstCaps* caps = gst_caps_new_empty_simple("video/x-raw");  // a device monitor matches devices by their caps too
    auto* d = GST_DEVICE(g_object_new(type, "display-name", name, "device-class", "Video/Source", "caps", caps,
                                      "properties", props, nullptr));
    gst_caps_unref(caps);
    gst_structure_free(props);
    // A new GstObject starts with a floating reference, which is why it goes through Sink.
    return GstRef<GstDevice>::Sink(d);
}

}  // namespace

GstRef<GstDevice> V4l2(const char* name, const char* path) {
    return Make(test_cam_device_get_type(), name,
                gst_structure_new("v4l2deviceprovider", "device.api", G_TYPE_STRING, "v4l2", "device.path",
                                  G_TYPE_STRING, path, nullptr));
}

GstRef<GstDevice> PipeWire(const char* name, const char* v4l2Path, const char* nodeName) {
    GstStructure* s = gst_structure_new("pipewire-proplist", "node.name", G_TYPE_STRING, nodeName ? nodeName : name,
                                        "object.serial", G_TYPE_INT, 42, "device.api", G_TYPE_STRING, "v4l2", nullptr);
    // Without a path the key is left out altogether. "/dev/video0" becomes "v4l2:/dev/video0"; the
    // structure copies the text, so the temporary string may go.
    if (v4l2Path)
        gst_structure_set(s, "object.path", G_TYPE_STRING, (std::string("v4l2:") + v4l2Path).c_str(), nullptr);
    return Make(test_pipe_wire_device_get_type(), name, s);
}

GstRef<GstDevice> V4l2Usb(const UsbNode& n) {
    GstStructure* s = gst_structure_new("v4l2deviceprovider", "device.api", G_TYPE_STRING, "v4l2", "device.path",
                                        G_TYPE_STRING, n.node, "v4l2.device.card", G_TYPE_STRING, n.card,
                                        "v4l2.device.device_caps", G_TYPE_UINT, n.deviceCaps, nullptr);
    // A null field means not reported: the key is absent, not empty.
    if (n.bus) gst_structure_set(s, "v4l2.device.bus_info", G_TYPE_STRING, n.bus, nullptr);
    if (n.idPath) gst_structure_set(s, "device.bus_path", G_TYPE_STRING, n.idPath, nullptr);
    return Make(test_cam_device_get_type(), n.card, s);
}

GstRef<GstDevice> PipeWireUsb(const char* name, const UsbNode& n) {
    // Every key of a PipeWire node is text; the capabilities are in hexadecimal.
    char caps[16];
    // Eight digits with leading zeros: 0x04200001 becomes "04200001", nine bytes with the
    // terminator.
    std::snprintf(caps, sizeof caps, "%08x", n.deviceCaps);
    GstStructure* s = gst_structure_new(
        "pipewire-proplist", "node.name", G_TYPE_STRING, (std::string("v4l2_input.") + name).c_str(), "object.serial",
        G_TYPE_STRING, "77", "device.api", G_TYPE_STRING, "v4l2", "object.path", G_TYPE_STRING,
        (std::string("v4l2:") + n.node).c_str(), "api.v4l2.path", G_TYPE_STRING, n.node, "api.v4l2.cap.card",
        G_TYPE_STRING, n.card, "api.v4l2.cap.device_caps", G_TYPE_STRING, caps, nullptr);
    // Only the bus info is passed on; `idPath` is not used for a PipeWire node.
    if (n.bus) gst_structure_set(s, "api.v4l2.cap.bus_info", G_TYPE_STRING, n.bus, nullptr);
    return Make(test_pipe_wire_device_get_type(), name, s);
}

// Carries no path or bus key, so only the name and the API describe it.
GstRef<GstDevice> Other(const char* name) {
    return Make(test_cam_device_get_type(), name,
                gst_structure_new("other", "device.api", G_TYPE_STRING, "libcamera", nullptr));
}

}  // namespace streamtest
