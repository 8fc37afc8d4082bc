// The user-space V4L2 camera's description: formats with discrete and stepwise sizes and their rates, nodes,
// names, faults, and the lines it rejects.
#include <gtest/gtest.h>

#include "config.h"

namespace {

using namespace fakev4l2;

// Feeds description text to ParseDescription and checks the Description that comes back: its
// devices in the order written, and one entry in errors for each camera that is refused. Cameras
// are separated by a semicolon or a newline, and their settings by spaces. The words "default" and
// "none" stand for a whole description. Nothing is plugged in or opened here, so a camera without
// a node= still has none after parsing.
TEST(FakeV4l2Description, DefaultIsOneTypicalWebcam) {
    Description d = ParseDescription("default");
    ASSERT_EQ(d.devices.size(), 1u);
    const Device& cam = d.devices[0];
    EXPECT_EQ(cam.node, "") << "its number is chosen when it is plugged in";
    EXPECT_TRUE(cam.HasMetadata());
    EXPECT_EQ(cam.card, "Vemora V4L2 Camera 1");
    ASSERT_EQ(cam.formats.size(), 2u);
    EXPECT_EQ(cam.formats[0].pixel, Pixel::YUYV);
    EXPECT_EQ(cam.formats[1].pixel, Pixel::MJPG);
    EXPECT_TRUE(ParseDescription("none").devices.empty());
}

TEST(FakeV4l2Description, FormatsSizesRatesAndRanges) {
    Description d = ParseDescription(
        "card=\"Desk Cam\" node=/dev/video7 mjpg=1920x1080@30,640x480@30:15:30000/1001 "
        "nv12=160x120-1280x720+16x8@25; card=Two yuyv=640x480");
    // The message indexes errors[0] safely because it is evaluated only when the assertion fails,
    // that is, when errors has an entry.
    ASSERT_TRUE(d.errors.empty()) << d.errors[0];
    ASSERT_EQ(d.devices.size(), 2u);
    const Device& a = d.devices[0];
    EXPECT_EQ(a.card, "Desk Cam");
    EXPECT_EQ(a.node, "/dev/video7");
    EXPECT_EQ(a.minor, 7);
    ASSERT_EQ(a.formats.size(), 2u);
    EXPECT_EQ(a.formats[0].pixel, Pixel::MJPG) << "in the order given";
    ASSERT_EQ(a.formats[0].sizes.size(), 2u);
    const FrameSize& vga = a.formats[0].sizes[1];
    ASSERT_EQ(vga.intervals.size(), 3u);
    // Rates are written as frames per second but kept as seconds per frame, so 15 becomes 1/15 and
    // 30000/1001 becomes 1001/30000.
    EXPECT_EQ(vga.intervals[1], (Interval{1, 15}));
    EXPECT_EQ(vga.intervals[2], (Interval{1001, 30000}));
    const FrameSize& range = a.formats[1].sizes[0];
    EXPECT_TRUE(range.Stepwise());
    // A size must lie on the step grid counted from the minimum, and within the maximum: 176x128
    // is 160+16 by 120+8; 170 is only 10 past 160, not a multiple of 16; 1296 is on the grid but
    // exceeds 1280.
    EXPECT_TRUE(range.Contains(176, 128));
    EXPECT_FALSE(range.Contains(170, 128));
    EXPECT_FALSE(range.Contains(1296, 720));
    EXPECT_EQ(range.intervals, (std::vector<Interval>{{1, 25}}));
    // The second camera gets its node when plugged in, and 30 frames a second when no rate is given.
    EXPECT_EQ(d.devices[1].node, "");
    EXPECT_EQ(d.devices[1].minor, -1);
    EXPECT_EQ(d.devices[1].formats[0].sizes[0].intervals, (std::vector<Interval>{{1, 30}}));
}

TEST(FakeV4l2Description, FaultsAndPicture) {
    Description d = ParseDescription(
        "first-frame-delay=700 unplug-after=9 picture=halves top=102030 bottom=#405060; unplugged busy "
        "usb-id=046d:0825");
    ASSERT_TRUE(d.errors.empty()) << d.errors[0];
    EXPECT_EQ(d.devices[0].firstFrameDelayMs, 700);
    EXPECT_EQ(d.devices[0].unplugAfter, 9);
    EXPECT_EQ(d.devices[0].picture, vcam::Picture::Halves);
    // The leading # is optional: top is written without it, bottom with it.
    EXPECT_EQ(d.devices[0].colours.bottom, (vcam::Rgb{0x40, 0x50, 0x60}));
    EXPECT_TRUE(d.devices[1].unplugged);
    EXPECT_TRUE(d.devices[1].busy);
    EXPECT_FALSE(d.devices[0].busy);
    // The usb-id halves are read as hexadecimal, without a 0x prefix.
    EXPECT_EQ(d.devices[1].vendorId, 0x046d);
    EXPECT_EQ(d.devices[1].picture, vcam::Picture::Scene) << "the scene unless asked";
}

TEST(FakeV4l2Description, RejectsBadLinesAndKeepsTheOthers) {
    const char* bad[] = {
        "yuyv=641x480",                                 // odd width
        "yuyv=640x480@0",                               // no rate
        "yuyv=640x480@30:30",                           // rate twice
        "yuyv=640x480,640x480",                         // size twice
        "nv12=640x480-320x240+16x16",                   // range ending below its start
        "nv12=160x120-640x480+16x16,640x480",           // a range with other sizes
        "rgb3=640x480",                                 // unknown key (format)
        "card=\"0123456789012345678901234567890123\"",  // longer than QUERYCAP holds
        "node=/dev/sda",
        "node=/dev/video07",
        "yuyv=640x480 yuy2=320x240",  // one format twice
        "first-frame-delay=-1",
        "top=ff0000",  // top without bottom
        "unplugged=1",
        "busy=yes",
        "card=\"open",
    };
    for (const char* line : bad) {
        // The good camera follows on its own line, so even the unclosed quote must end at the
        // newline.
        Description d = ParseDescription(std::string(line) + "\ncard=Good");
        EXPECT_EQ(d.errors.size(), 1u) << line;
        ASSERT_EQ(d.devices.size(), 1u) << line;
        EXPECT_EQ(d.devices[0].card, "Good");
        // A refused camera takes no index, so the next good one is still 0.
        EXPECT_EQ(d.devices[0].index, 0);
    }
    // Each camera is valid alone; the clash shows only across the two, and costs one of them.
    Description twice = ParseDescription("node=/dev/video2; node=/dev/video2");
    EXPECT_EQ(twice.devices.size(), 1u);
    EXPECT_EQ(twice.errors.size(), 1u);
}

}  // namespace
