// A stream that fails after it ran, on the fake platform: the graph's health as the test feeds it, and what the
// program tells of it: the graph message once with the preview stopped, a rebuild for a first stall, and silence
// for a camera that went away, a slow camera and a stream that is only not being shown.
#include <QTimer>
#include <ostream>

#include "harness.h"

namespace {

using namespace std::chrono_literals;

// What the fed stream does every frame period, and what the program is expected to make of it.
struct StreamCase {
    const char* name;
    int fps;
    bool arrives;  // frames reach the renderer
    bool shown;    // ...and are shown
    bool refused;  // ...or refused
    HRESULT error = S_OK;
    bool deviceLost = false;
    bool told = false;  // the graph message comes (once)
    int rebuilds = 0;   // builds of the graph by the watch itself
};

void PrintTo(const StreamCase& c, std::ostream* os) {
    *os << c.name;
}

const StreamCase kCases[] = {
    {"FramesShown", 30, true, true, false},
    {"EveryFrameRefused", 30, true, false, true, S_OK, false, true},
    // A hidden preview shows nothing and refuses nothing.
    {"NothingRenderedWhileHidden", 30, true, false, false},
    {"ErrorAfterRun", 30, true, true, false, E_FAIL, false, true},
    {"CameraPulledOut", 30, false, false, false, E_FAIL, true, false},
    {"Stalled", 30, false, false, false, S_OK, false, true, 1},
    {"StalledFromTheStartAtFiveFps", 5, false, false, false, S_OK, false, true, 1},
    // Gaps of a slow camera are its own.
    {"SlowCameraWithoutFrames", 4, false, false, false},
};

class StreamWatch : public FormFixture, public testing::WithParamInterface<StreamCase> {
protected:
    // Feeds the case's stream into the configured health, a frame per period, once the graph runs.
    void Feed(const StreamCase& c) {
        feeder_.setInterval(1000 / c.fps);
        QObject::connect(&feeder_, &QTimer::timeout, [c] {
            GRAPH_HEALTH& h = *fakes::Config().health;
            if (c.arrives) ++h.framesArrived;
            if (c.shown) ++h.framesShown;
            if (c.refused) ++h.framesRefused;
        });
        feeder_.start();
    }
    size_t Builds() const {
        size_t n = 0;
        for (const std::string& e : fakes::Log()) n += e == "+Graph";
        return n;
    }
    size_t Stops() const { return fakes::LogWith("MediaControl.Stop").size(); }

    QTimer feeder_;
};

TEST_P(StreamWatch, TellsAFailingStreamOnce) {
    const StreamCase c = GetParam();
    fakes::Platform p = Devices({fakes::Device{"Cam"}});
    GRAPH_HEALTH h{};
    h.fpsNum = c.fps;
    h.fpsDen = 1;
    p.health = h;
    Start(p);
    ASSERT_TRUE(Texts().empty());
    ASSERT_EQ(Builds(), 1u);
    Feed(c);
    // The run's first error comes a moment after the run.
    Idle(300);
    fakes::Config().health->error = c.error;
    fakes::Config().health->deviceLost = c.deviceLost ? TRUE : FALSE;
    if (c.told) {
        ASSERT_TRUE(WaitFor([&] { return !Texts().empty(); }, 15s)) << "nothing told";
        EXPECT_EQ(Stops(), 1u) << "the preview goes on";
    }
    // Long past every bound of the watch: nothing more comes.
    Idle(4000);
    EXPECT_EQ(Texts(), c.told ? std::vector<std::string>{Msg(TMessage::GraphFailed)} : std::vector<std::string>{});
    EXPECT_EQ(Builds(), 1u + c.rebuilds);
    EXPECT_EQ(Stops(), c.told ? 1u : 0u);
    // The window stays usable: a double-click builds again, and that graph is watched afresh.
    boxes_.Clear();
    fakes::Config().health = GRAPH_HEALTH{0, FALSE, 0, 0, 0, 30, 1};
    feeder_.stop();
    Feed(StreamCase{"Good", 30, true, true, false});
    form_->ListBox1DblClick(nullptr);
    Idle(1000);
    EXPECT_TRUE(Texts().empty());
}

INSTANTIATE_TEST_SUITE_P(Cases, StreamWatch, testing::ValuesIn(kCases),
                         [](const auto& param_info) { return std::string(param_info.param.name); });

// The settings dialog stops the preview a while: no frame meanwhile is no stall, and its run again is watched.
HRESULT SlowDialog(HWND, UINT, UINT, LPCOLESTR, ULONG, IUnknown**, ULONG, const CLSID*, LCID, DWORD, void*) {
    Idle(4000);  // the user looks at the pages; the watch's timer runs in this loop
    return S_OK;
}

TEST_F(StreamWatch, AStopForTheSettingsDialogIsNoStall) {
    fakes::Platform p = Devices({fakes::Device{"Cam"}});
    p.health = GRAPH_HEALTH{0, FALSE, 0, 0, 0, 30, 1};  // no frame at all: a stall once it runs 3 s
    Start(p);
    const TPropertyFrameFn old = SetPropertyFrameFunction(&SlowDialog);
    form_->Button1Click(nullptr);
    SetPropertyFrameFunction(old);
    EXPECT_EQ(Builds(), 1u) << "a stall seen while the dialog had the preview stopped";
    EXPECT_TRUE(Texts().empty());
    // Running again, the stall is seen.
    EXPECT_TRUE(WaitFor([&] { return Builds() == 2; }, 10s));
    EXPECT_TRUE(Texts().empty());
}

}  // namespace
