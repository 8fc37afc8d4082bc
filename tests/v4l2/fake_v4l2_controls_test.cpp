// The user-space V4L2 camera's controls as a UVC webcam answers them: enumeration, menus, auto clusters,
// clamping, refusals, extended controls.
#include <fcntl.h>
#include <linux/videodev2.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <map>
#include <string>
#include <vector>

#include "v4l2_test_util.h"

namespace {

// Opens one described camera per test and checks its answers to the V4L2 control requests. Io
// turns ioctl's -1 and errno into one value, 0 or the errno, so a success and a particular refusal
// are compared in the same way. The fixture describes the device, opens its node and wraps the
// single-control requests on that one file; tests that need a second writer or reader open the
// node again. Values stay in the device from step to step within a test, so the order of writes
// matters: an auto control has to leave auto mode before the value it governs is accepted.
template <typename T>
int Io(int fd, unsigned long request, T* arg) {
    return ::ioctl(fd, request, arg) == 0 ? 0 : errno;
}

class FakeV4l2Controls : public v4l2test::FakeV4l2Test {
protected:
    void SetUp() override {
        FakeV4l2Test::SetUp();
        // A fatal failure in the base SetUp returns only from that function, so it has to be
        // checked here before going on.
        if (HasFatalFailure()) return;
        // The same node path appears in the open below, in the tests that open a second file and
        // in the log lookups, so a change of node must reach them all.
        Describe("card=Ctl node=/dev/video1 yuyv=640x480@30");
        fd_ = ::open("/dev/video1", O_RDWR);
        ASSERT_GE(fd_, 0);
    }
    void TearDown() override {
        if (fd_ >= 0) ::close(fd_);
    }
    // The check is not fatal: after a refused query the test goes on with a record that was zeroed
    // beforehand, so a flag tested as clear may pass, but the failure is already recorded.
    v4l2_queryctrl Query(uint32_t id) {
        v4l2_queryctrl q{};
        q.id = id;
        EXPECT_EQ(Io(fd_, VIDIOC_QUERYCTRL, &q), 0) << std::hex << id;
        return q;
    }
    // Returns the errno instead of checking it, because refusals are tested as much as successes.
    // S_CTRL writes the value it settled on back into the struct, and held passes that on: a
    // brightness of 1000 comes back as 64. After a refusal held means nothing, so compare it only
    // when the result is 0.
    int Set(uint32_t id, int32_t value, int32_t* held = nullptr) {
        v4l2_control c{id, value};
        const int e = Io(fd_, VIDIOC_S_CTRL, &c);
        if (held) *held = c.value;
        return e;
    }
    int32_t Get(uint32_t id) {
        v4l2_control c{id, 0};
        EXPECT_EQ(Io(fd_, VIDIOC_G_CTRL, &c), 0);
        return c.value;
    }
    // Stays -1 until SetUp has opened the node. TearDown runs even after SetUp failed, and the
    // sign check keeps it from closing a file that was never opened.
    int fd_ = -1;
};

// With the NEXT_CTRL flag a query returns the first control whose id is above the given one, and
// fails after the last. ids keeps the order of the walk, byId the descriptions for the checks that
// follow.
TEST_F(FakeV4l2Controls, NextCtrlWalksEveryControlInIdOrder) {
    std::vector<uint32_t> ids;
    std::map<uint32_t, v4l2_queryctrl> byId;
    v4l2_queryctrl q{};
    // The flag on an id of 0 starts the walk before the first control.
    q.id = V4L2_CTRL_FLAG_NEXT_CTRL;
    while (Io(fd_, VIDIOC_QUERYCTRL, &q) == 0) {
        ids.push_back(q.id);
        byId[q.id] = q;
        // The answer replaces q.id with the plain id of the control found. Without the flag set
        // again, the next call would query that same control, succeed, and the loop would never
        // end.
        q.id |= V4L2_CTRL_FLAG_NEXT_CTRL;
    }
    // Each class's entry comes before its controls, as the UVC driver lists them.
    const std::vector<uint32_t> want = {V4L2_CID_USER_CLASS,
                                        V4L2_CID_BRIGHTNESS,
                                        V4L2_CID_CONTRAST,
                                        V4L2_CID_AUTO_WHITE_BALANCE,
                                        V4L2_CID_POWER_LINE_FREQUENCY,
                                        V4L2_CID_WHITE_BALANCE_TEMPERATURE,
                                        V4L2_CID_CAMERA_CLASS,
                                        V4L2_CID_EXPOSURE_AUTO,
                                        V4L2_CID_EXPOSURE_ABSOLUTE,
                                        V4L2_CID_PAN_RESET,
                                        V4L2_CID_PRIVACY};
    // Comparing whole vectors catches missing, extra, repeated and misplaced entries at once. The
    // byId lookups below lean on it, since operator[] makes a zeroed entry for an id the walk did
    // not return.
    EXPECT_EQ(ids, want);
    const v4l2_queryctrl& wb = byId[V4L2_CID_WHITE_BALANCE_TEMPERATURE];
    EXPECT_EQ(wb.type, static_cast<uint32_t>(V4L2_CTRL_TYPE_INTEGER));
    EXPECT_EQ(wb.minimum, 2800);
    EXPECT_EQ(wb.maximum, 6500);
    EXPECT_EQ(wb.step, 10);
    EXPECT_EQ(wb.default_value, 4600);
    EXPECT_STREQ(reinterpret_cast<const char*>(byId[V4L2_CID_POWER_LINE_FREQUENCY].name), "Power Line Frequency");
    EXPECT_EQ(byId[V4L2_CID_PAN_RESET].type, static_cast<uint32_t>(V4L2_CTRL_TYPE_BUTTON));
    EXPECT_TRUE(byId[V4L2_CID_PAN_RESET].flags & V4L2_CTRL_FLAG_WRITE_ONLY);
    EXPECT_TRUE(byId[V4L2_CID_PRIVACY].flags & V4L2_CTRL_FLAG_READ_ONLY);
    EXPECT_TRUE(byId[V4L2_CID_EXPOSURE_AUTO].flags & V4L2_CTRL_FLAG_UPDATE) << "an auto master";
    for (const auto& [id, name] :
         {std::pair{V4L2_CID_USER_CLASS, "User Controls"}, {V4L2_CID_CAMERA_CLASS, "Camera Controls"}}) {
        EXPECT_EQ(byId[id].type, static_cast<uint32_t>(V4L2_CTRL_TYPE_CTRL_CLASS));
        EXPECT_STREQ(reinterpret_cast<const char*>(byId[id].name), name);
        // A class entry is only a heading without a value, so it is marked as neither readable nor
        // writable. The comparison is exact: no further flag may be set.
        EXPECT_EQ(byId[id].flags, static_cast<uint32_t>(V4L2_CTRL_FLAG_READ_ONLY | V4L2_CTRL_FLAG_WRITE_ONLY));
        v4l2_queryctrl cls{};
        cls.id = id;
        EXPECT_EQ(Io(fd_, VIDIOC_QUERYCTRL, &cls), 0) << "a class entry asked by its id";
        EXPECT_EQ(cls.type, static_cast<uint32_t>(V4L2_CTRL_TYPE_CTRL_CLASS));
    }

    // The extended query walks the same list.
    std::vector<uint32_t> ext;
    v4l2_query_ext_ctrl e{};
    // NEXT_COMPOUND adds compound controls to the walk, so a result equal to the first list also
    // shows that the camera has none.
    e.id = V4L2_CTRL_FLAG_NEXT_CTRL | V4L2_CTRL_FLAG_NEXT_COMPOUND;
    while (Io(fd_, VIDIOC_QUERY_EXT_CTRL, &e) == 0) {
        ext.push_back(e.id);
        EXPECT_EQ(e.elems, 1u);
        e.id |= V4L2_CTRL_FLAG_NEXT_CTRL | V4L2_CTRL_FLAG_NEXT_COMPOUND;
    }
    EXPECT_EQ(ext, want);
    // q still carries the NEXT_CTRL flag from the end of the walk; cleared, it asks for hue itself
    // and not for whatever follows an id.
    q = {};
    q.id = V4L2_CID_HUE;
    EXPECT_EQ(Io(fd_, VIDIOC_QUERYCTRL, &q), EINVAL) << "a control the camera lacks";
}

TEST_F(FakeV4l2Controls, MenusNameTheirItemsAndSkipTheMissingOnes) {
    std::vector<std::string> plf;
    for (uint32_t i = 0; i <= 2; ++i) {
        v4l2_querymenu m{};
        m.id = V4L2_CID_POWER_LINE_FREQUENCY;
        m.index = i;
        ASSERT_EQ(Io(fd_, VIDIOC_QUERYMENU, &m), 0);
        plf.push_back(reinterpret_cast<const char*>(m.name));
    }
    EXPECT_EQ(plf, (std::vector<std::string>{"Disabled", "50 Hz", "60 Hz"}));
    v4l2_querymenu m{};
    m.id = V4L2_CID_POWER_LINE_FREQUENCY;
    m.index = 3;
    EXPECT_EQ(Io(fd_, VIDIOC_QUERYMENU, &m), EINVAL);
    // Auto exposure offers manual (1) and aperture priority (3) only, as most UVC cameras do.
    const int want[] = {EINVAL, 0, EINVAL, 0};
    // Indices 0 and 2 are holes before the last item at 3. EINVAL at an index therefore does not
    // mean that the menu has ended, and a client has to try the later ones too.
    for (uint32_t i = 0; i < 4; ++i) {
        m = {};
        m.id = V4L2_CID_EXPOSURE_AUTO;
        m.index = i;
        EXPECT_EQ(Io(fd_, VIDIOC_QUERYMENU, &m), want[i]) << i;
    }
}

TEST_F(FakeV4l2Controls, ManualExposureIsInactiveWhileAutoAndWritableInManual) {
    EXPECT_TRUE(Query(V4L2_CID_EXPOSURE_ABSOLUTE).flags & V4L2_CTRL_FLAG_INACTIVE);
    // The same 500 is refused here and accepted after the switch to manual, so the refusal comes
    // from the mode and not from the value.
    EXPECT_EQ(Set(V4L2_CID_EXPOSURE_ABSOLUTE, 500), EACCES) << "written while auto";
    ASSERT_EQ(Set(V4L2_CID_EXPOSURE_AUTO, V4L2_EXPOSURE_MANUAL), 0);
    EXPECT_FALSE(Query(V4L2_CID_EXPOSURE_ABSOLUTE).flags & V4L2_CTRL_FLAG_INACTIVE);
    EXPECT_EQ(Set(V4L2_CID_EXPOSURE_ABSOLUTE, 500), 0);
    EXPECT_EQ(Get(V4L2_CID_EXPOSURE_ABSOLUTE), 500);
    ASSERT_EQ(Set(V4L2_CID_EXPOSURE_AUTO, V4L2_EXPOSURE_APERTURE_PRIORITY), 0);
    EXPECT_TRUE(Query(V4L2_CID_EXPOSURE_ABSOLUTE).flags & V4L2_CTRL_FLAG_INACTIVE);
    EXPECT_EQ(Get(V4L2_CID_EXPOSURE_ABSOLUTE), 500) << "the manual value is kept";
    // The white balance pair works alike.
    EXPECT_TRUE(Query(V4L2_CID_WHITE_BALANCE_TEMPERATURE).flags & V4L2_CTRL_FLAG_INACTIVE);
    // TRY checks the value only: an inactive control's value is tried (and clamped), not refused; S refuses.
    v4l2_ext_control temp{};
    temp.id = V4L2_CID_WHITE_BALANCE_TEMPERATURE;
    temp.value = 9000;
    v4l2_ext_controls cs = v4l2test::ExtControls(&temp);
    EXPECT_EQ(Io(fd_, VIDIOC_TRY_EXT_CTRLS, &cs), 0);
    EXPECT_EQ(temp.value, 6500);
    // temp.value now holds the 6500 that TRY clamped it to, a value in range, so this refusal can
    // only be about the inactive state.
    EXPECT_EQ(Io(fd_, VIDIOC_S_EXT_CTRLS, &cs), EACCES);
    EXPECT_EQ(cs.error_idx, 1u) << "UVC's access check gives count";
    ASSERT_EQ(Set(V4L2_CID_AUTO_WHITE_BALANCE, 0), 0);
    EXPECT_FALSE(Query(V4L2_CID_WHITE_BALANCE_TEMPERATURE).flags & V4L2_CTRL_FLAG_INACTIVE);
}

// One write and its outcome. For a refused write, held is the value the control had before and
// must keep.
struct WriteCase {
    const char* what;
    uint32_t id;
    int32_t value;
    int error;     // 0: accepted
    int32_t held;  // the value the control holds after an accepted write
};

TEST_F(FakeV4l2Controls, WritesAreClampedOrRefusedAsTheDriverDoes) {
    // The temperature is inactive while auto white balance is on and would answer EACCES, so auto
    // goes off before the rounding cases. This write is also the first line expected in the log.
    ASSERT_EQ(Set(V4L2_CID_AUTO_WHITE_BALANCE, 0), 0);
    // The cases run in order on one device and build on each other. The boolean case turns auto
    // white balance on again, so it has to follow both temperature writes, and the two refused
    // power line writes expect the 2 left by the write before them. With a minimum of 2800 and a
    // step of 10, 4604 is 180.4 steps up and becomes 4600, while 4606 is 180.6 steps up and
    // becomes 4610.
    const WriteCase cases[] = {
        {"integer in range", V4L2_CID_BRIGHTNESS, 12, 0, 12},
        {"integer above the range is clamped", V4L2_CID_BRIGHTNESS, 1000, 0, 64},
        {"integer below the range is clamped", V4L2_CID_BRIGHTNESS, -1000, 0, -64},
        {"integer rounded to its step", V4L2_CID_WHITE_BALANCE_TEMPERATURE, 4604, 0, 4600},
        {"integer rounded up to its step", V4L2_CID_WHITE_BALANCE_TEMPERATURE, 4606, 0, 4610},
        {"boolean normalised", V4L2_CID_AUTO_WHITE_BALANCE, 7, 0, 1},
        {"menu item", V4L2_CID_POWER_LINE_FREQUENCY, 2, 0, 2},
        {"menu index past the end", V4L2_CID_POWER_LINE_FREQUENCY, 3, ERANGE, 2},
        {"negative menu index", V4L2_CID_POWER_LINE_FREQUENCY, -1, ERANGE, 2},
        {"menu item the camera lacks", V4L2_CID_EXPOSURE_AUTO, V4L2_EXPOSURE_AUTO, EINVAL, 3},
        {"read-only control", V4L2_CID_PRIVACY, 1, EACCES, 0},
        {"unknown control", V4L2_CID_HUE, 1, EINVAL, 0},
    };
    for (const WriteCase& c : cases) {
        SCOPED_TRACE(c.what);
        int32_t held = 0;
        EXPECT_EQ(Set(c.id, c.value, &held), c.error);
        if (c.error == 0) {
            EXPECT_EQ(held, c.held) << "S_CTRL returns the value set";
        }
        // The camera has no hue, so Get would record a failure. For the other refused writes the
        // read shows that the old value survived.
        if (c.id != V4L2_CID_HUE) {
            EXPECT_EQ(Get(c.id), c.held);
        }
    }
    v4l2_control button{V4L2_CID_PAN_RESET, 0};
    EXPECT_EQ(Io(fd_, VIDIOC_G_CTRL, &button), EACCES) << "a button cannot be read";
    EXPECT_EQ(Io(fd_, VIDIOC_S_CTRL, &button), 0);
    // The log holds what the device holds after each accepted write, and the button press.
    std::vector<std::string> log;
    for (const auto& l : Log("/dev/video1", "S_CTRL")) log.push_back(l.args[0] + " " + l.args[1]);
    // Refused writes leave no line, and accepted ones show the value after clamping or rounding:
    // 1000 appears as 64.
    EXPECT_EQ(log, (std::vector<std::string>{"0x0098090c 0", "0x00980900 12", "0x00980900 64", "0x00980900 -64",
                                             "0x0098091a 4600", "0x0098091a 4610", "0x0098090c 1", "0x00980918 2",
                                             "0x009a0906 press"}));
    // Brightness was written three times, as 12, 64 and -64, and the last one counts.
    EXPECT_EQ(fakev4l2::LastControlValue(LogPath(), "/dev/video1", V4L2_CID_BRIGHTNESS), -64);
    EXPECT_EQ(fakev4l2::LastControlValue(LogPath(), "/dev/video1", V4L2_CID_POWER_LINE_FREQUENCY), 2);
    EXPECT_FALSE(fakev4l2::LastControlValue(LogPath(), "/dev/video1", V4L2_CID_CONTRAST)) << "never written";
    EXPECT_FALSE(fakev4l2::LastControlValue(LogPath(), "/dev/video1", V4L2_CID_PAN_RESET)) << "a button holds none";
}

// A request with one bad control must change none of them. Brightness is valid and stands before
// the bad item, so a device that wrote while it checked would be left with 5 where 0 is expected.
TEST_F(FakeV4l2Controls, ExtendedControlsSetAllOrNothing) {
    v4l2_ext_control c[3]{};
    c[0].id = V4L2_CID_BRIGHTNESS;
    c[0].value = 5;
    c[1].id = V4L2_CID_POWER_LINE_FREQUENCY;
    c[1].value = 9;  // refused
    c[2].id = V4L2_CID_CONTRAST;
    c[2].value = 150;
    v4l2_ext_controls cs = v4l2test::ExtControls(c, 3);
    EXPECT_EQ(Io(fd_, VIDIOC_TRY_EXT_CTRLS, &cs), ERANGE);
    EXPECT_EQ(cs.error_idx, 1u) << "TRY names the failing control";
    EXPECT_EQ(Io(fd_, VIDIOC_S_EXT_CTRLS, &cs), ERANGE);
    EXPECT_EQ(cs.error_idx, 3u) << "S says the check failed before anything was written";
    EXPECT_EQ(Get(V4L2_CID_BRIGHTNESS), 0) << "nothing written";
    // cs refers to the array, so mending the one bad item is enough to send the same request
    // again.
    c[1].value = 0;
    ASSERT_EQ(Io(fd_, VIDIOC_S_EXT_CTRLS, &cs), 0);
    EXPECT_EQ(Get(V4L2_CID_BRIGHTNESS), 5);
    EXPECT_EQ(Get(V4L2_CID_CONTRAST), 150);
    EXPECT_EQ(Get(V4L2_CID_POWER_LINE_FREQUENCY), 0);

    // Manual exposure may be written in the same request that leaves auto mode, not before.
    v4l2_ext_control e[2]{};
    // The exposure value stands ahead of the mode that unlocks it, so the access check has to
    // consider the whole request, not just the device's state and the items before this one.
    e[0].id = V4L2_CID_EXPOSURE_ABSOLUTE;
    e[0].value = 800;
    e[1].id = V4L2_CID_EXPOSURE_AUTO;
    e[1].value = V4L2_EXPOSURE_MANUAL;
    cs = {};
    cs.which = V4L2_CTRL_WHICH_CUR_VAL;
    cs.count = 1;
    cs.controls = e;
    EXPECT_EQ(Io(fd_, VIDIOC_S_EXT_CTRLS, &cs), EACCES);
    EXPECT_EQ(cs.error_idx, 1u) << "UVC's access check gives count";
    // The count alone brings the mode change at e[1] into the request; with a count of 1 it went
    // unseen.
    cs.count = 2;
    ASSERT_EQ(Io(fd_, VIDIOC_S_EXT_CTRLS, &cs), 0);
    EXPECT_EQ(Get(V4L2_CID_EXPOSURE_ABSOLUTE), 800);

    // Reading: current and default values; a button cannot be read.
    v4l2_ext_control g[2]{};
    g[0].id = V4L2_CID_BRIGHTNESS;
    g[1].id = V4L2_CID_EXPOSURE_ABSOLUTE;
    cs = {};
    // Both controls have been written by now, to 5 and 800, so the 0 and 250 read here can only be
    // defaults.
    cs.which = V4L2_CTRL_WHICH_DEF_VAL;
    cs.count = 2;
    cs.controls = g;
    ASSERT_EQ(Io(fd_, VIDIOC_G_EXT_CTRLS, &cs), 0);
    EXPECT_EQ(g[0].value, 0);
    EXPECT_EQ(g[1].value, 250);
    cs.which = V4L2_CTRL_WHICH_CUR_VAL;
    ASSERT_EQ(Io(fd_, VIDIOC_G_EXT_CTRLS, &cs), 0);
    EXPECT_EQ(g[0].value, 5);
    g[1].id = V4L2_CID_PAN_RESET;
    EXPECT_EQ(Io(fd_, VIDIOC_G_EXT_CTRLS, &cs), EACCES);
    EXPECT_EQ(cs.error_idx, 2u) << "UVC's access check gives count";
    // A class that does not match its controls is refused.
    g[1].id = V4L2_CID_EXPOSURE_ABSOLUTE;
    // Brightness is in the user class and exposure in the camera class. The button was replaced
    // above, so the refusal is due to the class and not to an unreadable control.
    cs.which = V4L2_CTRL_CLASS_USER;
    EXPECT_EQ(Io(fd_, VIDIOC_G_EXT_CTRLS, &cs), EINVAL);
}

// Control events: a subscriber hears of another file's changes (the value, and the flags of the control an
// auto master switched), not of its own; POLLPRI says one is pending; the initial state on request.
TEST_F(FakeV4l2Controls, SubscribersHearOfChangesAndOfInactiveStates) {
    auto subscribe = [&](uint32_t id, uint32_t flags) {
        v4l2_event_subscription sub{};
        sub.type = V4L2_EVENT_CTRL;
        sub.id = id;
        sub.flags = flags;
        return Io(fd_, VIDIOC_SUBSCRIBE_EVENT, &sub);
    };
    ASSERT_EQ(subscribe(V4L2_CID_EXPOSURE_AUTO, 0), 0);
    // Of the two subscriptions only this one asks for the initial state, so exactly one event is
    // waiting and the second dequeue below finds none.
    ASSERT_EQ(subscribe(V4L2_CID_EXPOSURE_ABSOLUTE, V4L2_EVENT_SUB_FL_SEND_INITIAL), 0);
    EXPECT_EQ(subscribe(V4L2_CID_HUE, 0), EINVAL) << "a control the camera lacks";
    v4l2_event_subscription source{};
    source.type = V4L2_EVENT_SOURCE_CHANGE;
    EXPECT_EQ(Io(fd_, VIDIOC_SUBSCRIBE_EVENT, &source), EINVAL) << "a UVC camera sends control events only";

    v4l2_event ev{};
    ASSERT_EQ(Io(fd_, VIDIOC_DQEVENT, &ev), 0) << "the initial state";
    EXPECT_EQ(ev.id, static_cast<uint32_t>(V4L2_CID_EXPOSURE_ABSOLUTE));
    EXPECT_EQ(ev.u.ctrl.value, 250);
    EXPECT_TRUE(ev.u.ctrl.flags & V4L2_CTRL_FLAG_INACTIVE);
    EXPECT_EQ(Io(fd_, VIDIOC_DQEVENT, &ev), ENOENT);
    // A button's initial state: its flags only (it has no value to read).
    ASSERT_EQ(subscribe(V4L2_CID_PAN_RESET, V4L2_EVENT_SUB_FL_SEND_INITIAL), 0);
    ASSERT_EQ(Io(fd_, VIDIOC_DQEVENT, &ev), 0);
    EXPECT_EQ(ev.id, static_cast<uint32_t>(V4L2_CID_PAN_RESET));
    EXPECT_EQ(ev.u.ctrl.changes, static_cast<uint32_t>(V4L2_EVENT_CTRL_CH_FLAGS));
    EXPECT_TRUE(ev.u.ctrl.flags & V4L2_CTRL_FLAG_WRITE_ONLY);

    // The change has to come from a second file, because a file is not told of the changes it
    // makes itself.
    const int other = ::open("/dev/video1", O_RDWR);
    ASSERT_GE(other, 0);
    v4l2_control manual{V4L2_CID_EXPOSURE_AUTO, V4L2_EXPOSURE_MANUAL};
    ASSERT_EQ(Io(other, VIDIOC_S_CTRL, &manual), 0);
    pollfd pf{fd_, POLLPRI, 0};
    ASSERT_EQ(::poll(&pf, 1, 1000), 1);
    EXPECT_TRUE(pf.revents & POLLPRI);
    ASSERT_EQ(Io(fd_, VIDIOC_DQEVENT, &ev), 0);
    EXPECT_EQ(ev.id, static_cast<uint32_t>(V4L2_CID_EXPOSURE_AUTO));
    EXPECT_EQ(ev.u.ctrl.changes, static_cast<uint32_t>(V4L2_EVENT_CTRL_CH_VALUE));
    EXPECT_EQ(ev.u.ctrl.value, V4L2_EXPOSURE_MANUAL);
    // The single write queued two events: the new value of the mode, then the changed flags of the
    // exposure control. pending counts what is left after this one, hence 1.
    EXPECT_EQ(ev.pending, 1u);
    ASSERT_EQ(Io(fd_, VIDIOC_DQEVENT, &ev), 0);
    EXPECT_EQ(ev.id, static_cast<uint32_t>(V4L2_CID_EXPOSURE_ABSOLUTE));
    EXPECT_EQ(ev.u.ctrl.changes, static_cast<uint32_t>(V4L2_EVENT_CTRL_CH_FLAGS));
    EXPECT_FALSE(ev.u.ctrl.flags & V4L2_CTRL_FLAG_INACTIVE) << "active now that exposure is manual";
    ::close(other);

    // The subscriber's own change is not echoed back to it; its effect on another control is.
    ASSERT_EQ(Set(V4L2_CID_EXPOSURE_AUTO, V4L2_EXPOSURE_APERTURE_PRIORITY), 0);
    ASSERT_EQ(Io(fd_, VIDIOC_DQEVENT, &ev), 0);
    // Had the file's own mode change been queued, it would have come first, as it did above; here
    // the exposure event is at the head and nothing follows it.
    EXPECT_EQ(ev.id, static_cast<uint32_t>(V4L2_CID_EXPOSURE_ABSOLUTE));
    EXPECT_TRUE(ev.u.ctrl.flags & V4L2_CTRL_FLAG_INACTIVE);
    EXPECT_EQ(Io(fd_, VIDIOC_DQEVENT, &ev), ENOENT);

    // V4L2_EVENT_ALL drops all subscriptions of the file in one call. The write after it switches
    // the exposure control's flags again, which would still queue an event if that subscription
    // were alive.
    v4l2_event_subscription all{};
    all.type = V4L2_EVENT_ALL;
    ASSERT_EQ(Io(fd_, VIDIOC_UNSUBSCRIBE_EVENT, &all), 0);
    ASSERT_EQ(Set(V4L2_CID_EXPOSURE_AUTO, V4L2_EXPOSURE_MANUAL), 0);
    EXPECT_EQ(Io(fd_, VIDIOC_DQEVENT, &ev), ENOENT) << "unsubscribed";
}

TEST_F(FakeV4l2Controls, ValuesBelongToTheDeviceNotTheFile) {
    ASSERT_EQ(Set(V4L2_CID_BRIGHTNESS, 20), 0);
    const int other = ::open("/dev/video1", O_RDWR);
    ASSERT_GE(other, 0);
    // The value starts at 0 here, so the 20 can only have come from the device, where the first
    // file wrote it.
    v4l2_control c{V4L2_CID_BRIGHTNESS, 0};
    EXPECT_EQ(Io(other, VIDIOC_G_CTRL, &c), 0);
    EXPECT_EQ(c.value, 20);
    ::close(other);
}

}  // namespace
