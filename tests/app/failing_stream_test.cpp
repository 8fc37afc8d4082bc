// Streams that fail after they ran, on the real streaming platform with virtual cameras: frames none of which can
// be shown, a camera that stops sending, and one pulled out. The graph message comes once (the preview then
// stopped, the still and the window as they were), a stall is first built again by itself, and a pulled-out
// camera keeps its last frame without a word.
#include <ostream>

#include "harness.h"

namespace {

using namespace std::chrono_literals;

constexpr const char* kGood = "name=Good formats=yuy2 modes=320x240@30; ";

// Far beyond the watch's bounds (2 s without a frame shown, 3 s without a frame, twice for a stall), far below the
// test's time-out.
constexpr auto kTold = 20s;

class FailingStream : public FormFixture {
protected:
    // The good camera previewed and grabbed, then the faulty one (row 1) double-clicked.
    void GrabThenSwitch(const std::string& faulty) {
        StartReal((std::string(kGood) + faulty).c_str());
        form_->show();
        ASSERT_TRUE(Texts().empty());
        ASSERT_TRUE(WaitForSample());
        form_->Button2Click(nullptr);
        ASSERT_TRUE(Texts().empty());
        still_ = form_->Image1->Picture().Handle();
        ASSERT_TRUE(still_);
        form_->ListBox1->SetItemIndex(1);
        form_->ListBox1DblClick(nullptr);
    }
    bool Stopped() {
        OAFilterState state = State_Running;
        auto& s = CaptureState();
        return s.MediaControl && SUCCEEDED(s.MediaControl->GetState(0, &state)) && state == State_Stopped;
    }
    // Told once, the preview stopped, the still kept; the good camera previews again on a double-click.
    void ExpectToldOnceAndUsable() {
        ASSERT_TRUE(WaitFor([&] { return !Texts().empty(); }, kTold)) << "nothing told";
        EXPECT_TRUE(Stopped()) << "the failing preview goes on";
        Idle(1000);
        EXPECT_EQ(Texts(), std::vector<std::string>{Msg(TMessage::GraphFailed)});
        EXPECT_EQ(form_->Image1->Picture().Handle(), still_) << "the still changed";
        boxes_.Clear();
        form_->ListBox1->SetItemIndex(0);
        form_->ListBox1DblClick(nullptr);
        EXPECT_TRUE(WaitForSample());
        EXPECT_TRUE(Texts().empty());
    }

    HBITMAP still_ = nullptr;
};

struct RefusedCase {
    const char* name;
    const char* camera;
};
void PrintTo(const RefusedCase& c, std::ostream* os) {
    *os << c.name;
}

class NothingShown : public FailingStream, public testing::WithParamInterface<RefusedCase> {};

// Frames keep coming and each is refused: told after 2 s.
TEST_P(NothingShown, IsToldOnce) {
    testing::internal::CaptureStderr();
    ASSERT_NO_FATAL_FAILURE(GrabThenSwitch(GetParam().camera));
    ExpectToldOnceAndUsable();
    testing::internal::GetCapturedStderr();
}

INSTANTIATE_TEST_SUITE_P(
    Cameras, NothingShown,
    testing::Values(RefusedCase{"PaddedJpeg", "name=Padded formats=mjpeg modes=320x240@30 jpeg-padding=4096"},
                    RefusedCase{"UndecodableJpeg", "name=Noise formats=mjpeg modes=320x240@30 garbage=1"},
                    RefusedCase{"ShortRawFrames", "name=Short formats=yuy2 modes=320x240@30 frame-size=smaller"}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

// A camera that sends nothing (its first frame 60 s late at every start): built again once by itself, then told.
TEST_F(FailingStream, AStallIsBuiltAgainOnceThenTold) {
    ASSERT_NO_FATAL_FAILURE(GrabThenSwitch("name=Silent formats=yuy2 modes=320x240@30 first-frame-delay=60000"));
    ASSERT_TRUE(Texts().empty());
    // Each build's capture filter held, so that no later one can take the address of an earlier one; the graphs
    // themselves go, and with them their hold on the camera, which opens to one graph at a time.
    std::vector<ComPtr<IBaseFilter>> builds{CaptureState().CaptureFilter};
    ASSERT_TRUE(builds[0]);
    bool rebuiltRan = false;  // the graph built again ran (it was no failed build that told)
    auto watch = [&] {
        const ComPtr<IBaseFilter>& now = CaptureState().CaptureFilter;
        if (now && now.get() != builds.back().get()) builds.push_back(now);
        OAFilterState state = State_Stopped;
        const ComPtr<IMediaControl>& control = CaptureState().MediaControl;
        if (builds.size() == 2 && Texts().empty() && control && SUCCEEDED(control->GetState(0, &state)) &&
            state == State_Running)
            rebuiltRan = true;
        return !Texts().empty();
    };
    ASSERT_TRUE(WaitFor(watch, kTold)) << "nothing told";
    EXPECT_EQ(builds.size(), 2u) << "built again " << builds.size() - 1 << " times";
    EXPECT_TRUE(rebuiltRan);
    builds.clear();
    ExpectToldOnceAndUsable();
}

// A camera below 5 fps leaves gaps of its own: nothing is built again or told.
TEST_F(FailingStream, ASlowCameraWithoutFramesIsLeftAlone) {
    ASSERT_NO_FATAL_FAILURE(GrabThenSwitch("name=Slow formats=yuy2 modes=320x240@2 first-frame-delay=60000"));
    const ComPtr<IGraphBuilder> graph = CaptureState().Graph;
    Idle(4500);
    EXPECT_TRUE(Texts().empty());
    EXPECT_EQ(CaptureState().Graph.get(), graph.get());
}

// A camera pulled out mid-preview: its last frame stays, nothing is told or built again.
TEST_F(FailingStream, APulledOutCameraIsNotTold) {
    testing::internal::CaptureStderr();
    ASSERT_NO_FATAL_FAILURE(GrabThenSwitch("name=Flaky formats=yuy2 modes=320x240@60 unplug-after=20"));
    const ComPtr<IGraphBuilder> graph = CaptureState().Graph;
    Idle(4500);
    EXPECT_TRUE(Texts().empty());
    EXPECT_EQ(CaptureState().Graph.get(), graph.get());
    form_->Button2Click(nullptr);
    EXPECT_TRUE(Texts().empty()) << "the last frame is not there to grab";
    testing::internal::GetCapturedStderr();
}

}  // namespace
