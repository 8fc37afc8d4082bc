// The user-space V4L2 camera's faults as real cameras give them: STREAMON refused, control writes failing,
// damaged frames, a stall; and vb2's poll for events alone.
#include <fcntl.h>
#include <linux/videodev2.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <string>
#include <thread>
#include <vector>

#include "v4l2_test_util.h"

namespace {

using namespace v4l2test;

class FakeV4l2Faults : public FakeV4l2Test {};

struct StreamonCase {
    const char* word;
    int error;
};

class FakeV4l2StreamonError : public FakeV4l2Test, public ::testing::WithParamInterface<StreamonCase> {};

// USB bandwidth taken by another camera (ENOSPC), a transfer failing (EIO, EPROTO): STREAMON fails, nothing
// streams, the buffers stay queued, and the next STREAMON fails alike.
TEST_P(FakeV4l2StreamonError, StreamonFailsWithTheCamerasErrorAndNothingStreams) {
    Describe(std::string("card=Bad yuyv=320x240@30 streamon-error=") + GetParam().word);
    Fd fd("/dev/video0", O_RDWR | O_NONBLOCK);
    v4l2_requestbuffers rb = MmapRequest(2);
    ASSERT_EQ(Io(fd, VIDIOC_REQBUFS, &rb), 0);
    v4l2_buffer b = MmapBuffer(0);
    ASSERT_EQ(Io(fd, VIDIOC_QBUF, &b), 0);
    int type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    EXPECT_EQ(Io(fd, VIDIOC_STREAMON, &type), GetParam().error);
    EXPECT_EQ(Io(fd, VIDIOC_STREAMON, &type), GetParam().error);
    b = MmapBuffer(0);
    ASSERT_EQ(Io(fd, VIDIOC_QUERYBUF, &b), 0);
    EXPECT_TRUE(b.flags & V4L2_BUF_FLAG_QUEUED);
    EXPECT_EQ(Io(fd, VIDIOC_DQBUF, &b), EINVAL) << "not streaming";
    pollfd pf{fd, POLLIN, 0};
    ASSERT_EQ(::poll(&pf, 1, 0), 1);
    EXPECT_EQ(pf.revents, POLLERR);
    const auto lines = Log("/dev/video0", "STREAMON");
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0].args.at(0), GetParam().word);
}

INSTANTIATE_TEST_SUITE_P(Errors, FakeV4l2StreamonError,
                         ::testing::Values(StreamonCase{"ENOSPC", ENOSPC}, StreamonCase{"EIO", EIO},
                                           StreamonCase{"EPROTO", EPROTO}),
                         [](const auto& p) { return std::string(p.param.word); });

// The camera fails the control transfer: writes fail with EIO and change nothing; reads and TRY still answer.
TEST_F(FakeV4l2Faults, ControlWritesFailWithEioAndChangeNothing) {
    Describe("card=Bad yuyv=320x240@30 ctrl-error=EIO");
    Fd fd("/dev/video0");
    v4l2_control c{V4L2_CID_BRIGHTNESS, 12};
    EXPECT_EQ(Io(fd, VIDIOC_S_CTRL, &c), EIO);
    v4l2_ext_control ext{};
    ext.id = V4L2_CID_BRIGHTNESS;
    ext.value = 20;
    v4l2_ext_controls cs = ExtControls(&ext);
    EXPECT_EQ(Io(fd, VIDIOC_S_EXT_CTRLS, &cs), EIO);
    EXPECT_EQ(Io(fd, VIDIOC_TRY_EXT_CTRLS, &cs), 0) << "TRY checks values; it reaches no camera";
    c = {V4L2_CID_BRIGHTNESS, 99};
    ASSERT_EQ(Io(fd, VIDIOC_G_CTRL, &c), 0);
    EXPECT_EQ(c.value, 0) << "the default still";
    const auto lines = Log("/dev/video0", "S_CTRL");
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0].args.at(0), "EIO");
    c = {V4L2_CID_PRIVACY, 1};
    EXPECT_EQ(Io(fd, VIDIOC_S_CTRL, &c), EACCES) << "the access rules come before the camera is asked";
}

// Every third frame comes damaged: flagged ERROR, with part of the frame; the others whole.
TEST_F(FakeV4l2Faults, EveryNthFrameIsFlaggedErrorWithAPartialPayload) {
    Describe("card=Bad yuyv=320x240@30 error-every=3");
    Fd fd("/dev/video0");
    ASSERT_NO_FATAL_FAILURE(StartStreaming(fd, 4, 4));
    std::vector<bool> errors;
    for (int i = 0; i < 7; ++i) {
        v4l2_buffer b = MmapBuffer();
        ASSERT_EQ(Io(fd, VIDIOC_DQBUF, &b), 0);
        const bool error = b.flags & V4L2_BUF_FLAG_ERROR;
        errors.push_back(error);
        EXPECT_EQ(b.bytesused, error ? 320u * 240 : 320u * 240 * 2) << "frame " << i;
        EXPECT_FALSE(b.flags & V4L2_BUF_FLAG_DONE) << "vb2 clears DONE in DQBUF's answer";
        ASSERT_EQ(Io(fd, VIDIOC_QBUF, &b), 0);
        EXPECT_FALSE(b.flags & V4L2_BUF_FLAG_ERROR) << "queued again, the flag goes";
    }
    EXPECT_EQ(errors, (std::vector<bool>{false, false, true, false, false, true, false}));
}

// A stall: after three frames nothing comes, no error either, until the camera is pulled out.
TEST_F(FakeV4l2Faults, StallAfterFramesDeliversNothingAndNoErrorUntilUnplugged) {
    const std::string camera = "card=Stuck yuyv=320x240@30 stall-after=3";
    Describe(camera);
    Fd fd("/dev/video0", O_RDWR | O_NONBLOCK);
    ASSERT_NO_FATAL_FAILURE(StartStreaming(fd, 4, 4));
    for (int i = 0; i < 3; ++i) {
        pollfd pf{fd, POLLIN, 0};
        ASSERT_EQ(::poll(&pf, 1, 2000), 1) << "frame " << i;
        v4l2_buffer b = MmapBuffer();
        ASSERT_EQ(Io(fd, VIDIOC_DQBUF, &b), 0);
        ASSERT_EQ(Io(fd, VIDIOC_QBUF, &b), 0);
    }
    pollfd pf{fd, POLLIN | POLLPRI, 0};
    EXPECT_EQ(::poll(&pf, 1, 400), 0) << "a stalled camera gives neither a frame nor an error";
    v4l2_buffer b = MmapBuffer();
    EXPECT_EQ(Io(fd, VIDIOC_DQBUF, &b), EAGAIN);
    Describe(camera + " unplugged");
    ASSERT_EQ(::poll(&pf, 1, 2000), 1);
    EXPECT_EQ(pf.revents, POLLERR | POLLHUP | POLLPRI);
}

// vb2: a poll for events alone looks at no buffer queue, so it is quiet while not streaming (no POLLERR) and
// says POLLPRI once an event is pending; a reader's poll while not streaming gets POLLERR.
TEST_F(FakeV4l2Faults, PollForEventsAloneIsQuietUntilAnEventIsPending) {
    Describe("card=Ev yuyv=320x240@30");
    Fd fd("/dev/video0");
    pollfd pri{fd, POLLPRI, 0};
    EXPECT_EQ(::poll(&pri, 1, 0), 0);
    EXPECT_EQ(::poll(&pri, 1, 150), 0) << "not even after a wait";
    pollfd in{fd, POLLIN | POLLPRI, 0};
    ASSERT_EQ(::poll(&in, 1, 0), 1);
    EXPECT_EQ(in.revents, POLLERR);

    v4l2_event_subscription sub{};
    sub.type = V4L2_EVENT_CTRL;
    sub.id = V4L2_CID_BRIGHTNESS;
    ASSERT_EQ(Io(fd, VIDIOC_SUBSCRIBE_EVENT, &sub), 0);
    EXPECT_EQ(::poll(&pri, 1, 0), 0) << "subscribed, nothing pending";
    // Another file changes the value: the event wakes a poller blocked in poll() for POLLPRI alone.
    std::thread writer([] {
        usleep(100000);
        Fd other("/dev/video0");
        v4l2_control c{V4L2_CID_BRIGHTNESS, 7};
        (void)::ioctl(other, VIDIOC_S_CTRL, &c);
    });
    const int r = ::poll(&pri, 1, 3000);
    writer.join();
    ASSERT_EQ(r, 1);
    EXPECT_EQ(pri.revents, POLLPRI);
    v4l2_event ev{};
    ASSERT_EQ(Io(fd, VIDIOC_DQEVENT, &ev), 0);
    EXPECT_EQ(ev.u.ctrl.value, 7);
    EXPECT_EQ(::poll(&pri, 1, 0), 0) << "nothing pending once dequeued";
}

}  // namespace
