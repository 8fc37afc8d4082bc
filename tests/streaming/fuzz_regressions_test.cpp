// V4L2 control listings the controls fuzzer broke: drivers whose NEXT_CTRL walk does not advance, and menu ranges
// beyond the 32-bit indexes a menu query takes.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdint>
#include <limits>
#include <ostream>
#include <string>
#include <vector>

#include "fake_v4l2.h"
#include "platform/dshow/v4l2_controls.h"

namespace streamtest {
namespace {

// How a broken driver answers a NEXT_CTRL query.
enum class Walk {
    Echo,   // the asked control itself once it exists (the NEXT flag ignored)
    Cycle,  // after the last control, the first again
    Stuck,  // always the first control
};

struct WalkCase {
    const char* name;
    Walk walk;
    bool extended;
    friend void PrintTo(const WalkCase& c, std::ostream* os) { *os << c.name; }
};

// The fake driver behind a walk that misbehaves; every other request goes to it unchanged.
class BrokenWalk final : public dshow_internal::V4l2Io {
public:
    BrokenWalk(FakeV4l2& inner, Walk walk) : inner_(inner), walk_(walk) {}
    int queries = 0;

    int open(const char* path, int flags) override { return inner_.open(path, flags); }
    int close(int fd) override { return inner_.close(fd); }
    int ioctl(int fd, unsigned long request, void* arg) override {
        if (request != VIDIOC_QUERY_EXT_CTRL && request != VIDIOC_QUERYCTRL) return inner_.ioctl(fd, request, arg);
        ++queries;
        // Both query records start with the id.
        uint32_t& id = *static_cast<uint32_t*>(arg);
        const bool next = (id & V4L2_CTRL_FLAG_NEXT_CTRL) != 0;
        const uint32_t asked = id & ~uint32_t{V4L2_CTRL_FLAG_NEXT_CTRL | V4L2_CTRL_FLAG_NEXT_COMPOUND};
        if (next && asked != 0) {
            const uint32_t first = inner_.controls.front().id, lastId = inner_.controls.back().id;
            if (walk_ == Walk::Echo) id = asked;
            if (walk_ == Walk::Stuck) id = first;
            if (walk_ == Walk::Cycle && asked == lastId) id = first;
        }
        return inner_.ioctl(fd, request, arg);
    }

private:
    FakeV4l2& inner_;
    Walk walk_;
};

class V4l2BrokenWalk : public testing::TestWithParam<WalkCase> {};

// Such a walk used to run to its 4096-query guard, listing the same controls over and over: the page then built a
// row per copy, and an edit on any copy went to the first row with that id.
TEST_P(V4l2BrokenWalk, ListsEachControlOnceAndEnds) {
    FakeV4l2 driver;
    driver.extendedQueries = GetParam().extended;
    driver.controls = {Ctl(V4L2_CID_BRIGHTNESS, V4L2_CTRL_TYPE_INTEGER, "Brightness", 0, 255),
                       Ctl(V4L2_CID_CONTRAST, V4L2_CTRL_TYPE_INTEGER, "Contrast", 0, 100),
                       Ctl(V4L2_CID_SATURATION, V4L2_CTRL_TYPE_INTEGER, "Saturation", 0, 100)};
    BrokenWalk io(driver, GetParam().walk);
    auto backend = dshow_internal::MakeV4l2Controls(io, driver.path);
    std::vector<CameraControlInfo> list;
    ASSERT_EQ(backend->GetControls(&list), S_OK);

    std::vector<uint32_t> ids;
    for (const CameraControlInfo& c : list) ids.push_back(c.id);
    const std::vector<uint32_t> all = {V4L2_CID_BRIGHTNESS, V4L2_CID_CONTRAST, V4L2_CID_SATURATION};
    // Only a driver that hands out the next control at least once gets past the first.
    const std::vector<uint32_t> expected =
        GetParam().walk == Walk::Cycle ? all : std::vector<uint32_t>{V4L2_CID_BRIGHTNESS};
    EXPECT_EQ(ids, expected);
    EXPECT_LE(io.queries, static_cast<int>(driver.controls.size()) + 2);
    EXPECT_EQ(driver.opens, driver.closes);
}

const WalkCase kWalks[] = {
    {"EchoExtended", Walk::Echo, true},   {"EchoOldQueries", Walk::Echo, false},
    {"CycleExtended", Walk::Cycle, true}, {"CycleOldQueries", Walk::Cycle, false},
    {"StuckExtended", Walk::Stuck, true},
};
INSTANTIATE_TEST_SUITE_P(Drivers, V4l2BrokenWalk, testing::ValuesIn(kWalks),
                         [](const auto& c) { return std::string(c.param.name); });

constexpr int64_t kTop = std::numeric_limits<int64_t>::max();
constexpr int64_t kTop32 = std::numeric_limits<int32_t>::max();

struct MenuCase {
    const char* name;
    int64_t minimum, maximum;
    std::vector<std::string> labels;  // what the listing gives, in order
    friend void PrintTo(const MenuCase& c, std::ostream* os) { *os << c.name; }
};

class V4l2MenuRange : public testing::TestWithParam<MenuCase> {};

// Menu indexes are 32-bit in a menu query and in an item. The item loop used to walk the driver's 64-bit range as
// it came: a menu ending at INT64_MAX stepped past it (signed overflow), and indexes below 0 or above INT32_MAX were
// cut to those of other items (the page then wrote the wrong value for them).
TEST_P(V4l2MenuRange, ListsTheItemsAtAddressableIndexesInsideTheRange) {
    FakeV4l2 driver;
    FakeControl menu =
        Ctl(V4L2_CID_POWER_LINE_FREQUENCY, V4L2_CTRL_TYPE_MENU, "Menu", GetParam().minimum, GetParam().maximum);
    // The driver keys items by the 32-bit index it is asked for: each label says which index of the range
    // would be cut to it.
    menu.menu = {{0, "zero"},
                 {1, "one"},
                 {static_cast<uint32_t>(kTop32 - 1), "int32max-1"},
                 {static_cast<uint32_t>(kTop32), "int32max"},
                 {static_cast<uint32_t>(kTop32 + 1), "int32max+1"},
                 {static_cast<uint32_t>(int64_t{-2}), "minus2"},
                 {static_cast<uint32_t>(int64_t{-1}), "minus1 or int64max"}};
    driver.controls = {menu};
    auto backend = dshow_internal::MakeV4l2Controls(driver, driver.path);
    std::vector<CameraControlInfo> list;
    ASSERT_EQ(backend->GetControls(&list), S_OK);
    ASSERT_EQ(list.size(), 1u);
    std::vector<std::string> labels;
    for (const CameraControlMenuItem& item : list[0].menu) {
        labels.push_back(item.label);
        EXPECT_GE(item.index, 0);
    }
    EXPECT_EQ(labels, GetParam().labels);
}

const MenuCase kMenus[] = {
    {"StartsAtZero", 0, 1, {"zero", "one"}},
    {"StartsBelowZero", -2, 1, {"zero", "one"}},
    {"CrossesInt32Max", kTop32 - 1, kTop32 + 1, {"int32max-1", "int32max"}},
    {"EndsAtInt64Max", kTop - 2, kTop, {}},
    {"MinimumAboveMaximum", 1, 0, {}},
};
INSTANTIATE_TEST_SUITE_P(Ranges, V4l2MenuRange, testing::ValuesIn(kMenus),
                         [](const auto& c) { return std::string(c.param.name); });

}  // namespace
}  // namespace streamtest
