// Description entries the parser fuzzer found or checks: rates that would overflow the limit test, and frames too large
// to allocate.
#include <gtest/gtest.h>

#include <string>

#include "description.h"

namespace vcam {
namespace {

struct ModeCase {
    const char* mode;
    bool accepted;
};

// Each entry alone on a line between two good devices: a rejected one leaves exactly those two.
void ExpectMode(const ModeCase& c) {
    SCOPED_TRACE(c.mode);
    const Description d = ParseDescription(std::string("name=before\nname=probe modes=") + c.mode + "\nname=after");
    if (c.accepted) {
        ASSERT_TRUE(d.errors.empty()) << d.errors[0];
        ASSERT_EQ(d.devices.size(), 3u);
        ASSERT_EQ(d.devices[1].modes.size(), 1u);
    } else {
        ASSERT_EQ(d.errors.size(), 1u);
        EXPECT_EQ(d.errors[0].rfind("line 2: bad mode", 0), 0u) << d.errors[0];
        ASSERT_EQ(d.devices.size(), 2u);
        EXPECT_EQ(d.devices[1].name, "after");
    }
}

// A denominator far beyond its bound used to be multiplied into the numerator's limit first.
TEST(VcamFuzzRegressions, RateDenominatorsOutsideTheirBoundAreRejectedWithoutOverflow) {
    const ModeCase cases[] = {
        {"640x480@30/9999999999999999", false},
        {"640x480@30/9223372036854775807", false},
        {"640x480@30/-9223372036854775808", false},
        {"640x480@9223372036854775807/1", false},
        {"640x480@30/0", false},
        {"640x480@1001000/1001", true},
        {"640x480@1001001/1001", false},
        {"640x480@1/1001", true},
    };
    for (const ModeCase& c : cases) ExpectMode(c);
}

// A mode's frame is rendered and pooled by the element: 16384x16384 took gigabytes before the area was capped.
TEST(VcamFuzzRegressions, FramesLargerThanTheAreaCapAreRejected) {
    const ModeCase cases[] = {
        {"100000x100000", false}, {"16384x16384", false}, {"4097x4096", false}, {"16384x1025", false},
        {"4096x4096", true},      {"16384x1024", true},   {"1x16384", true},    {"4096x2160@30000/1001", true},
    };
    for (const ModeCase& c : cases) ExpectMode(c);
    static_assert(kMaxFramePixels == uint64_t{4096} * 4096);
}

}  // namespace
}  // namespace vcam
