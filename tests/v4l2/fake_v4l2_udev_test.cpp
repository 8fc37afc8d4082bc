// The user-space V4L2 camera through libudev, as PipeWire's V4L2 monitor, guvcview and gudev use it: enumeration
// with matches, device lookups and getters, the USB parent's attributes, and the monitor's add and remove.
#include <libudev.h>
#include <poll.h>
#include <sys/sysmacros.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "v4l2_test_util.h"

namespace {

// Each libudev object is released by its own unref call, picked by overload on the pointer type,
// so one deleter serves contexts, devices, enumerations and monitors. It fits the calls that hand
// the caller a reference; pointers borrowed from another object, such as a device's parent, must
// stay raw or they would be released twice.
struct UdevFree {
    void operator()(udev* u) const { udev_unref(u); }
    void operator()(udev_device* d) const { udev_device_unref(d); }
    void operator()(udev_enumerate* e) const { udev_enumerate_unref(e); }
    void operator()(udev_monitor* m) const { udev_monitor_unref(m); }
};
// A null result from a libudev constructor gives an empty Ptr, which tests as false and runs no
// deleter.
template <typename T>
using Ptr = std::unique_ptr<T, UdevFree>;

// The getters return null for a value that is absent, and a std::string cannot be built from null.
// The marker turns that case into a failed comparison with readable text.
std::string Str(const char* s) {
    return s ? s : "<null>";
}

class FakeV4l2Udev : public v4l2test::FakeV4l2Test {
protected:
    // The syspaths an enumeration lists after `setup` added its matches.
    template <typename F>
    std::vector<std::string> Enumerate(F&& setup) {
        // A fresh enumeration for each call, so matches from an earlier call don't carry over and
        // the scan sees the cameras as they are described now.
        Ptr<udev_enumerate> e(udev_enumerate_new(udev_.get()));
        setup(e.get());
        EXPECT_GE(udev_enumerate_scan_devices(e.get()), 0);
        std::vector<std::string> out;
        udev_list_entry* entry;
        // The entries belong to the enumeration, so their names are copied before `e` is released
        // at return. An empty list comes as a null first entry, and the loop then leaves `out`
        // empty.
        udev_list_entry_foreach(entry, udev_enumerate_get_list_entry(e.get())) {
            out.emplace_back(udev_list_entry_get_name(entry));
        }
        return out;
    }
    // A fixture member, so it outlives the devices and monitors a test body holds in its local
    // Ptrs.
    Ptr<udev> udev_{udev_new()};
};

// Two cameras: each a video node and a metadata node on its UVC interface.
constexpr const char* kNode0 = "/sys/devices/pci0000:00/0000:00:14.0/usb1/1-1/1-1:1.0/video4linux/video0";
constexpr const char* kMeta0 = "/sys/devices/pci0000:00/0000:00:14.0/usb1/1-1/1-1:1.0/video4linux/video1";
// The digit in these names counts cameras, not nodes: the second camera sits on port 1-2 and, with
// two nodes taken by the first, starts at video2.
constexpr const char* kNode1 = "/sys/devices/pci0000:00/0000:00:14.0/usb1/1-2/1-2:1.0/video4linux/video2";
constexpr const char* kMeta1 = "/sys/devices/pci0000:00/0000:00:14.0/usb1/1-2/1-2:1.0/video4linux/video3";

TEST_F(FakeV4l2Udev, EnumerationFindsTheNodesByTheirMatches) {
    Describe("card=\"Desk Cam\" usb-id=046d:0825\ncard=\"Side Cam\"");
    ASSERT_TRUE(udev_);
    // Vectors are compared, so the order is checked as well: by camera, with the video node before
    // its metadata node.
    EXPECT_EQ(Enumerate([](udev_enumerate* e) { udev_enumerate_add_match_subsystem(e, "video4linux"); }),
              (std::vector<std::string>{kNode0, kMeta0, kNode1, kMeta1}));
    // The capture nodes, as PipeWire and GStreamer pick them by udev's capabilities.
    EXPECT_EQ(Enumerate([](udev_enumerate* e) {
                  udev_enumerate_add_match_subsystem(e, "video4linux");
                  // Both stars may match nothing, so the pattern accepts the plain ":capture:" of
                  // a video node; the two metadata nodes drop out.
                  udev_enumerate_add_match_property(e, "ID_V4L_CAPABILITIES", "*:capture:*");
              }),
              (std::vector<std::string>{kNode0, kNode1}));
    // Properties: any one of them; sysattrs: all of them.
    EXPECT_EQ(Enumerate([](udev_enumerate* e) {
                  udev_enumerate_add_match_subsystem(e, "video4linux");
                  // The id was given to the first camera alone, and both of its nodes carry it as
                  // a property.
                  udev_enumerate_add_match_property(e, "ID_VENDOR_ID", "046d");
              }),
              (std::vector<std::string>{kNode0, kMeta0}));
    EXPECT_EQ(Enumerate([](udev_enumerate* e) {
                  udev_enumerate_add_match_subsystem(e, "video4linux");
                  // "Side*" alone would keep video2 and video3, which share the card name; index 0
                  // then leaves video2.
                  udev_enumerate_add_match_sysattr(e, "name", "Side*");
                  udev_enumerate_add_match_sysattr(e, "index", "0");
              }),
              (std::vector<std::string>{kNode1}));
    EXPECT_EQ(Enumerate([](udev_enumerate* e) { udev_enumerate_add_match_sysname(e, "video1"); }),
              (std::vector<std::string>{kMeta0}));
    // The USB devices above the nodes are there for a "usb" enumeration, not for video4linux's.
    const auto usb = Enumerate([](udev_enumerate* e) {
        udev_enumerate_add_match_subsystem(e, "usb");
        udev_enumerate_add_match_sysattr(e, "idVendor", "046d");
    });
    // Searched for rather than compared as a whole list, so other devices that match don't fail
    // the test.
    EXPECT_NE(std::find(usb.begin(), usb.end(), "/sys/devices/pci0000:00/0000:00:14.0/usb1/1-1"), usb.end());
    EXPECT_EQ(Enumerate([](udev_enumerate* e) {
                  udev_enumerate_add_match_subsystem(e, "video4linux");
                  // With the same subsystem both wanted and excluded, the exclusion wins and
                  // nothing is listed.
                  udev_enumerate_add_nomatch_subsystem(e, "video4linux");
              }),
              std::vector<std::string>{});

    Describe("card=\"Desk Cam\" unplugged\ncard=\"Side Cam\"");
    // The camera that stays keeps video2 and video3; it does not move down into the freed numbers.
    EXPECT_EQ(Enumerate([](udev_enumerate* e) { udev_enumerate_add_match_subsystem(e, "video4linux"); }),
              (std::vector<std::string>{kNode1, kMeta1}));
}

TEST_F(FakeV4l2Udev, DeviceGettersAndTheUsbParent) {
    Describe("card=\"Desk Cam\" usb-id=046d:0825");
    // By the class link (followed to the node's folder), by number, by name: the same node.
    Ptr<udev_device> d(udev_device_new_from_syspath(udev_.get(), "/sys/class/video4linux/video0"));
    ASSERT_TRUE(d);
    EXPECT_EQ(Str(udev_device_get_syspath(d.get())), kNode0);
    EXPECT_EQ(Str(udev_device_get_devnode(d.get())), "/dev/video0");
    EXPECT_EQ(Str(udev_device_get_subsystem(d.get())), "video4linux");
    EXPECT_EQ(Str(udev_device_get_sysname(d.get())), "video0");
    EXPECT_EQ(Str(udev_device_get_sysnum(d.get())), "0");
    EXPECT_EQ(udev_device_get_devnum(d.get()), makedev(81, 0));
    EXPECT_EQ(Str(udev_device_get_property_value(d.get(), "ID_V4L_PRODUCT")), "Desk Cam");
    EXPECT_EQ(Str(udev_device_get_property_value(d.get(), "ID_V4L_CAPABILITIES")), ":capture:");
    // libudev gives the attribute without the newline that ends it when the sysfs file itself is
    // read.
    EXPECT_EQ(Str(udev_device_get_sysattr_value(d.get(), "name")), "Desk Cam");
    // A device that was looked up has no action; one received from a monitor does, such as "add".
    EXPECT_EQ(udev_device_get_action(d.get()), nullptr);
    std::set<std::string> keys;
    udev_list_entry* entry;
    udev_list_entry_foreach(entry, udev_device_get_properties_list_entry(d.get())) {
        keys.insert(udev_list_entry_get_name(entry));
    }
    EXPECT_TRUE(keys.count("DEVNAME") && keys.count("MAJOR") && keys.count("ID_MODEL_ID"));

    Ptr<udev_device> byNum(udev_device_new_from_devnum(udev_.get(), 'c', makedev(81, 0)));
    ASSERT_TRUE(byNum);
    EXPECT_EQ(Str(udev_device_get_syspath(byNum.get())), kNode0);
    Ptr<udev_device> byName(udev_device_new_from_subsystem_sysname(udev_.get(), "video4linux", "video0"));
    ASSERT_TRUE(byName);
    // One camera takes minors 0 and 1, so 9 belongs to no node and the lookup gives null, which
    // leaves nothing to release.
    EXPECT_EQ(udev_device_new_from_devnum(udev_.get(), 'c', makedev(81, 9)), nullptr);

    // What uvc clients read from the USB device above: owned by the node, not unreferenced by the caller.
    udev_device* usb = udev_device_get_parent_with_subsystem_devtype(d.get(), "usb", "usb_device");
    ASSERT_TRUE(usb);
    EXPECT_EQ(Str(udev_device_get_syspath(usb)), "/sys/devices/pci0000:00/0000:00:14.0/usb1/1-1");
    EXPECT_EQ(Str(udev_device_get_sysattr_value(usb, "idVendor")), "046d");
    EXPECT_EQ(Str(udev_device_get_sysattr_value(usb, "idProduct")), "0825");
    EXPECT_EQ(Str(udev_device_get_sysattr_value(usb, "product")), "Desk Cam");
    // The description sets no serial, so its presence is checked and not its text.
    EXPECT_NE(udev_device_get_sysattr_value(usb, "serial"), nullptr);
    EXPECT_EQ(Str(udev_device_get_devtype(usb)), "usb_device");
    udev_device* iface = udev_device_get_parent(d.get());
    ASSERT_TRUE(iface);
    EXPECT_EQ(Str(udev_device_get_driver(iface)), "uvcvideo");
    // The same pointer, not just an equal path: both ways up from the node reach one parent
    // object, which is valid while `d` lives.
    EXPECT_EQ(udev_device_get_parent(iface), usb);
    // The syspath runs through PCI folders, yet no parent of subsystem "pci" is found above the
    // USB device.
    EXPECT_EQ(udev_device_get_parent_with_subsystem_devtype(d.get(), "pci", nullptr), nullptr);
}

// The monitor's fd is readable when a node comes or goes, and gives the events as the kernel and udev order
// them, filtered by subsystem and devtype.
TEST_F(FakeV4l2Udev, MonitorReportsPlugAndUnplug) {
    // The camera is described before the monitors exist, so its arrival is not among their events
    // and the first poll can expect silence.
    Describe("card=\"Hot Cam\"");
    Ptr<udev_monitor> video(udev_monitor_new_from_netlink(udev_.get(), "udev"));
    Ptr<udev_monitor> usb(udev_monitor_new_from_netlink(udev_.get(), "udev"));
    ASSERT_TRUE(video && usb);
    // A null devtype accepts any devtype in the subsystem. Filters are set before receiving is
    // enabled, so no unfiltered event gets queued.
    ASSERT_EQ(udev_monitor_filter_add_match_subsystem_devtype(video.get(), "video4linux", nullptr), 0);
    ASSERT_EQ(udev_monitor_filter_add_match_subsystem_devtype(usb.get(), "usb", "usb_device"), 0);
    ASSERT_EQ(udev_monitor_enable_receiving(video.get()), 0);
    ASSERT_EQ(udev_monitor_enable_receiving(usb.get()), 0);
    const int fd = udev_monitor_get_fd(video.get());
    ASSERT_GE(fd, 0);
    struct pollfd p = {fd, POLLIN, 0};
    EXPECT_EQ(poll(&p, 1, 0), 0) << "nothing happened yet";

    // Waits up to two seconds for one event and gives it as "action syspath devnode". A timeout or
    // an empty receive gives its own marker, so a missing event fails the comparison instead of
    // blocking the test.
    const auto next = [](udev_monitor* m) {
        struct pollfd q = {udev_monitor_get_fd(m), POLLIN, 0};
        if (poll(&q, 1, 2000) != 1) return std::string("<no event>");
        Ptr<udev_device> d(udev_monitor_receive_device(m));
        if (!d) return std::string("<none received>");
        return Str(udev_device_get_action(d.get())) + " " + Str(udev_device_get_syspath(d.get())) + " " +
               Str(udev_device_get_devnode(d.get()));
    };
    // The video node, then its metadata node; the USB device once.
    Describe("card=\"Hot Cam\" unplugged");
    // Each monitor has its own queue, so the order is checked among the video4linux events but not
    // between them and the USB event.
    EXPECT_EQ(next(video.get()), std::string("remove ") + kNode0 + " /dev/video0");
    EXPECT_EQ(next(video.get()), std::string("remove ") + kMeta0 + " /dev/video1");
    EXPECT_EQ(next(usb.get()), "remove /sys/devices/pci0000:00/0000:00:14.0/usb1/1-1 /dev/bus/usb/001/002");
    EXPECT_EQ(poll(&p, 1, 0), 0) << "nothing more";
    struct pollfd u = {udev_monitor_get_fd(usb.get()), POLLIN, 0};
    EXPECT_EQ(poll(&u, 1, 0), 0) << "nothing more";
    Describe("card=\"Hot Cam\"");
    // No file is open on the old nodes, so their numbers were freed at the unplug and the camera
    // returns as video0 and video1.
    EXPECT_EQ(next(video.get()), std::string("add ") + kNode0 + " /dev/video0");
    EXPECT_EQ(next(video.get()), std::string("add ") + kMeta0 + " /dev/video1");
    EXPECT_EQ(next(usb.get()), "add /sys/devices/pci0000:00/0000:00:14.0/usb1/1-1 /dev/bus/usb/001/002");
    EXPECT_EQ(poll(&u, 1, 0), 0) << "the USB device once for both nodes";
}

}  // namespace
