// V4L2 controls on the fake driver: every kind and flag listed right, menus with holes, writes with the right id and
// value, refusals.
#include <gtest/gtest.h>

#include <cerrno>

#include "fake_v4l2.h"
#include "platform/dshow/v4l2_controls.h"

namespace streamtest {
namespace {

// Camera() builds a fake webcam, each test hands it to the code under test by reference, and what
// the fake recorded (opens, closes, writes, buffer requests) is then compared with what the calls
// returned. Tests go on changing the fake after the controls object is made, so that object has to
// work on the same driver and not on a copy. Equal opens and closes mean that no call left the
// node open.
constexpr uint32_t kPowerLine = V4L2_CID_POWER_LINE_FREQUENCY;

// The usual webcam, with a grabbed control, a control class and a 64-bit control besides.
FakeV4l2 Camera() {
    FakeV4l2 d;
    AddWebcamControls(d);
    auto add = [&](FakeControl c) { d.controls.push_back(std::move(c)); };
    // The value 25 lies inside 0 to 250, so a refused write to this control can come only from its
    // grabbed flag.
    add(Ctl(V4L2_CID_FOCUS_ABSOLUTE, V4L2_CTRL_TYPE_INTEGER, "Focus (absolute)", 0, 250, 0, 5, V4L2_CTRL_FLAG_GRABBED,
            25));
    add(Ctl(V4L2_CID_CAMERA_CLASS, V4L2_CTRL_TYPE_CTRL_CLASS, "Camera Controls", 0, 0, 0, 0, 0, 0));
    // Both the maximum and the value need more than 32 bits: 1 << 33 is 8589934592, which a 32-bit
    // field would cut to 0.
    add(Ctl(V4L2_CID_PIXEL_RATE, V4L2_CTRL_TYPE_INTEGER64, "Pixel Rate", 0, int64_t{1} << 40, 0, 1, 0,
            int64_t{1} << 33));
    return d;
}

// The parameter goes into driver.extendedQueries, so the same expectations run once with the
// extended queries answered and once without them.
class V4l2ControlList : public testing::TestWithParam<bool> {};

TEST_P(V4l2ControlList, ListsEveryKindWithItsFlagsValuesAndMenus) {
    FakeV4l2 driver = Camera();
    driver.extendedQueries = GetParam();
    auto controls = dshow_internal::MakeV4l2Controls(driver, driver.path);
    std::vector<CameraControlInfo> list;
    ASSERT_EQ(controls->GetControls(&list), S_OK);
    EXPECT_EQ(driver.opens, driver.closes);
    // Disabled controls and control classes are not controls one can set.
    std::vector<uint32_t> ids;
    for (auto& c : list) ids.push_back(c.id);
    std::vector<uint32_t> want = {
        V4L2_CID_BRIGHTNESS, V4L2_CID_CONTRAST,  V4L2_CID_AUTO_WHITE_BALANCE, V4L2_CID_WHITE_BALANCE_TEMPERATURE,
        kPowerLine,          V4L2_CID_PAN_RESET, V4L2_CID_EXPOSURE_ABSOLUTE,  V4L2_CID_FOCUS_ABSOLUTE,
        V4L2_CID_LINK_FREQ,  V4L2_CID_PIXEL_RATE};
    // The expected ids are written by topic and sorted here, while the returned list is compared
    // as it came. GetControls therefore has to return ascending ids, whatever order the driver
    // holds them in.
    std::sort(want.begin(), want.end());
    ASSERT_EQ(ids, want);
    // The result of find_if is dereferenced with no check for end(), so the ASSERT_EQ on the ids
    // has to come first: it stops the test when an id is absent.
    auto find = [&](uint32_t id) -> const CameraControlInfo& {
        return *std::find_if(list.begin(), list.end(), [id](auto& c) { return c.id == id; });
    };
    const auto& brightness = find(V4L2_CID_BRIGHTNESS);
    EXPECT_EQ(brightness.kind, CameraControlKind::Integer);
    EXPECT_EQ(brightness.name, "Brightness");
    EXPECT_EQ(brightness.minimum, -64);
    EXPECT_EQ(brightness.maximum, 64);
    EXPECT_EQ(brightness.value, 10);
    EXPECT_FALSE(brightness.inactive || brightness.readOnly);
    EXPECT_EQ(find(V4L2_CID_CONTRAST).step, 5);
    EXPECT_EQ(find(V4L2_CID_CONTRAST).defaultValue, 50);
    EXPECT_EQ(find(V4L2_CID_AUTO_WHITE_BALANCE).kind, CameraControlKind::Boolean);
    // Inactive and read-only are separate states: the temperature is inactive here, yet still not
    // reported as read-only.
    EXPECT_TRUE(find(V4L2_CID_WHITE_BALANCE_TEMPERATURE).inactive);
    EXPECT_FALSE(find(V4L2_CID_WHITE_BALANCE_TEMPERATURE).readOnly);
    const auto& power = find(kPowerLine);
    EXPECT_EQ(power.kind, CameraControlKind::Menu);
    // The hole at index 1 is dropped, so position and index part ways: position 1 holds index 2.
    // The control's value is an index, so 2 means "60 Hz".
    ASSERT_EQ(power.menu.size(), 2u);
    EXPECT_EQ(power.menu[0].index, 0);
    EXPECT_EQ(power.menu[0].label, "Disabled");
    EXPECT_EQ(power.menu[1].index, 2);
    EXPECT_EQ(power.menu[1].label, "60 Hz");
    EXPECT_EQ(power.value, 2);
    const auto& links = find(V4L2_CID_LINK_FREQ);
    EXPECT_EQ(links.kind, CameraControlKind::IntegerMenu);
    ASSERT_EQ(links.menu.size(), 2u);
    EXPECT_EQ(links.menu[1].value, 800000000);
    EXPECT_EQ(find(V4L2_CID_PAN_RESET).kind, CameraControlKind::Button);
    EXPECT_TRUE(find(V4L2_CID_EXPOSURE_ABSOLUTE).readOnly);
    EXPECT_EQ(find(V4L2_CID_EXPOSURE_ABSOLUTE).value, 300);
    EXPECT_TRUE(find(V4L2_CID_FOCUS_ABSOLUTE).readOnly);  // grabbed: cannot change now
    // The older read call carries a 32-bit value, which cannot hold 1 << 33, so the number is
    // checked in the extended run only.
    if (GetParam()) {
        EXPECT_EQ(find(V4L2_CID_PIXEL_RATE).value, int64_t{1} << 33);
    }
}

INSTANTIATE_TEST_SUITE_P(Queries, V4l2ControlList, testing::Values(true, false),
                         [](const auto& i) { return i.param ? "Extended" : "Legacy"; });

TEST(V4l2Controls, SetControlWritesTheIdAndValueOrRefusesWithoutWriting) {
    FakeV4l2 driver = Camera();
    auto controls = dshow_internal::MakeV4l2Controls(driver, driver.path);
    EXPECT_EQ(controls->SetControl(V4L2_CID_BRIGHTNESS, -20), S_OK);
    EXPECT_EQ(controls->SetControl(kPowerLine, 0), S_OK);
    EXPECT_EQ(controls->SetControl(V4L2_CID_PAN_RESET, 0), S_OK);  // a button is pressed by any write
    EXPECT_EQ(controls->SetControl(V4L2_CID_PIXEL_RATE, int64_t{1} << 35), S_OK);
    using W = std::pair<uint32_t, int64_t>;
    // The whole vector is compared, so an extra, lost or reordered write fails. The button was set
    // with 0 but reaches the driver as 1, and 1 << 35 arrives uncut.
    EXPECT_EQ(driver.writes, (std::vector<W>{{V4L2_CID_BRIGHTNESS, -20},
                                             {kPowerLine, 0},
                                             {V4L2_CID_PAN_RESET, 1},
                                             {V4L2_CID_PIXEL_RATE, int64_t{1} << 35}}));
    // Emptied so that the check after the refusals sees only writes that they let through.
    driver.writes.clear();
    // One above the maximum of 64 is refused here, not clamped.
    EXPECT_EQ(controls->SetControl(V4L2_CID_BRIGHTNESS, 65), E_INVALIDARG);
    EXPECT_EQ(controls->SetControl(kPowerLine, 1), E_INVALIDARG);  // the menu's hole
    EXPECT_EQ(controls->SetControl(V4L2_CID_EXPOSURE_ABSOLUTE, 100), VFW_E_WRONG_STATE);
    EXPECT_EQ(controls->SetControl(V4L2_CID_FOCUS_ABSOLUTE, 100), VFW_E_WRONG_STATE);
    // Neither this id nor the next is among those the camera lists.
    EXPECT_EQ(controls->SetControl(V4L2_CID_ZOOM_ABSOLUTE, 1), E_INVALIDARG);
    EXPECT_EQ(controls->SetControl(0x00990a99, 1), E_INVALIDARG);
    EXPECT_TRUE(driver.writes.empty());
    // Here the refusal comes from the driver during the write, not from a flag known beforehand,
    // and EBUSY has to give the same result as a grabbed control.
    for (auto& c : driver.controls)
        if (c.id == V4L2_CID_CONTRAST) c.setErrno = EBUSY;
    EXPECT_EQ(controls->SetControl(V4L2_CID_CONTRAST, 60), VFW_E_WRONG_STATE);
    EXPECT_EQ(driver.opens, driver.closes);
}

// Whether another program holds the stream: asked as a request for no buffers, which only the stream's owner
// (or a node no one owns) is granted; any other answer, or a node that will not open, is not "in use".
TEST(V4l2StreamInUse, IsARequestForNoBuffersRefusedAsBusy) {
    FakeV4l2 driver = Camera();
    EXPECT_FALSE(dshow_internal::V4l2StreamInUse(driver, driver.path));
    ASSERT_EQ(driver.reqbufs.size(), 1u);
    EXPECT_EQ(driver.reqbufs[0].count, 0u);
    EXPECT_EQ(driver.reqbufs[0].type, static_cast<uint32_t>(V4L2_BUF_TYPE_VIDEO_CAPTURE));
    EXPECT_EQ(driver.reqbufs[0].memory, static_cast<uint32_t>(V4L2_MEMORY_MMAP));
    driver.reqbufsErrno = EBUSY;
    EXPECT_TRUE(dshow_internal::V4l2StreamInUse(driver, driver.path));
    for (int other : {EINVAL, ENOTTY, ENODEV}) {
        driver.reqbufsErrno = other;
        EXPECT_FALSE(dshow_internal::V4l2StreamInUse(driver, driver.path)) << other;
    }
    // Compared before failOpen is set, so the counts cover only nodes that did open.
    EXPECT_EQ(driver.opens, driver.closes);
    driver.failOpen = true;
    EXPECT_FALSE(dshow_internal::V4l2StreamInUse(driver, driver.path));
}

TEST(V4l2Controls, ANodeThatWillNotOpenFailsTheCalls) {
    FakeV4l2 driver = Camera();
    driver.failOpen = true;
    auto controls = dshow_internal::MakeV4l2Controls(driver, driver.path);
    // The list starts with one entry, so finding it empty shows that a failed GetControls clears
    // what the caller passed in.
    std::vector<CameraControlInfo> list{CameraControlInfo{}};
    EXPECT_TRUE(FAILED(controls->GetControls(&list)));
    EXPECT_TRUE(list.empty());
    EXPECT_TRUE(FAILED(controls->SetControl(V4L2_CID_BRIGHTNESS, 1)));
}

}  // namespace
}  // namespace streamtest
