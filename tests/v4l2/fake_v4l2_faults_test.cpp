// The user-space V4L2 camera's faults as real cameras give them: STREAMON refused, control writes failing,
// damaged frames, a stall.
#include "v4l2_test_util.h"

namespace {

using namespace v4l2test;

}  // namespace
