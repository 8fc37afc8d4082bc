// Faulty cameras under the program on the real platform: one unplugged mid-preview (no crash, no busy
// thread afterwards, a grab and a switch to a working camera still work), and cameras that cannot be bound,
// opened or started.
#include <QListWidget>
#include <chrono>
#include <ostream>

#include "soak_util.h"

namespace {

using namespace soak;

class Faults : public RealForm {
protected:
    // The counter of the frame a grab gives, when the grab gives this camera's frame.
    std::optional<uint32_t> GrabCounter(int device) {
        const Picture p = Grab();
        if (!p.present) return std::nullopt;
        const vcam::BgrView v = p.view();
        if (!vcam::CheckHalves(v, vcam::DefaultColours(device).top, vcam::DefaultColours(device).bottom, 6))
            return std::nullopt;
        return vcam::DecodeCounter(v);
    }
    // The preview of `device` runs: two grabs in a row show its picture with the counter moving on.
    bool PreviewMoves(int device) {
        std::optional<uint32_t> first;
        return Until([&] {
            const std::optional<uint32_t> now = GrabCounter(device);
            if (!now) return false;
            if (!first) first = now;
            return *now > *first;
        });
    }
};

constexpr int kUnplugAfter = 30;

TEST_F(Faults, UnpluggedMidPreviewGoesIdleAndAnotherCameraTakesOver) {
    // 60 frames per second: the unplug comes after half a second.
    const std::string devices =
        "name=Flaky formats=yuy2 modes=640x480@60 unplug-after=" + std::to_string(kUnplugAfter) +
        "; name=Good formats=yuy2 modes=640x480@30";
    Open(devices.c_str());
    ASSERT_TRUE(Texts().empty());
    ASSERT_TRUE(WaitForSample());
    // Frames 0 to 29 come, then the device is gone: the grabber keeps the last one.
    std::optional<uint32_t> last;
    ASSERT_TRUE(Until([&] {
        last = GrabCounter(0);
        return last && *last == kUnplugAfter - 1;
    })) << "last frame seen: "
        << (last ? static_cast<long>(*last) : -1L);
    boxes_.Clear();

    // Nothing keeps a thread busy over a dead device: the whole process, this thread waiting in its
    // event loop, uses a few milliseconds of CPU in a second. A thread spinning on the error would
    // use the whole second.
    IdleFor(200ms);  // the error's own handling is over
    const double before = CpuSeconds();
    IdleFor(1000ms);
    const double used = CpuSeconds() - before;
    std::printf("[fault] unplugged: %.3f s of CPU over the second after\n", used);
    RecordProperty("cpu_after_unplug_ms", std::to_string(std::lround(used * 1000)));
    EXPECT_LT(used, 0.1);

    // A grab now gives the last frame the device sent: the grabber keeps its sample until the graph is
    // rebuilt, and an unplug only ends the stream.
    const std::optional<uint32_t> after = GrabCounter(0);
    EXPECT_TRUE(Texts().empty()) << Texts().front();
    ASSERT_TRUE(after.has_value()) << "the grab does not give the unplugged camera's last frame";
    EXPECT_EQ(*after, static_cast<uint32_t>(kUnplugAfter - 1));
    std::printf("[fault] unplugged: a grab gives the last frame (%u)\n", *after);
    boxes_.Clear();

    // The working camera brings the preview back.
    DoubleClickRow(1);
    EXPECT_TRUE(Texts().empty());
    EXPECT_TRUE(WaitForSample());
    EXPECT_TRUE(PreviewMoves(1)) << "the second camera's preview does not run";

    // And the unplugged one, double-clicked again, streams anew until it goes again.
    DoubleClickRow(0);
    EXPECT_TRUE(Texts().empty());
    EXPECT_TRUE(PreviewMoves(0)) << "the first camera did not stream again";
}

struct StartFault {
    const char* name;
    const char* flag;   // the virtual camera's fault
    bool graphMessage;  // whether the preview build reports it
    friend void PrintTo(const StartFault& c, std::ostream* os) { *os << c.name; }
};

class FaultyCamera : public Faults, public ::testing::WithParamInterface<StartFault> {};

// The faulty camera is the first row, so the start-up build meets it; the window stays usable: the
// grab and settings buttons answer, and the second row previews.
TEST_P(FaultyCamera, LeavesTheWindowUsable) {
    const StartFault& c = GetParam();
    const std::string devices = std::string("name=Faulty formats=yuy2 modes=640x480@30 ") + c.flag +
                                "; name=Good formats=yuy2 modes=640x480@30";
    Open(devices.c_str());
    ASSERT_EQ(form_->ListBox1->count(), 2);
    if (c.graphMessage)
        EXPECT_EQ(Texts(), std::vector<std::string>{Msg(TMessage::GraphFailed)});
    else
        EXPECT_TRUE(Texts().empty()) << Texts().front();
    std::printf("[fault] %s: at start-up %s\n", c.name, Texts().empty() ? "no message" : Texts().front().c_str());

    // Nothing ever streams from it: a grab shows the grab message and Image1 stays empty.
    IdleFor(200ms);
    EXPECT_FALSE(HasSample());
    boxes_.Clear();
    form_->Button2->click();
    EXPECT_EQ(Texts(), std::vector<std::string>{Msg(TMessage::GrabFailed)});
    EXPECT_FALSE(Current().present);
    boxes_.Clear();

    // The settings button stops and runs what there is, silently (the property frame is replaced by
    // one that closes at once, so a device with pages cannot leave a dialog open).
    const TPropertyFrameFn previous =
        SetPropertyFrameFunction([](HWND, UINT, UINT, LPCOLESTR, ULONG, IUnknown**, ULONG, const CLSID*, LCID, DWORD,
                                    void*) -> HRESULT { return S_OK; });
    form_->Button1->click();
    SetPropertyFrameFunction(previous);
    EXPECT_TRUE(Texts().empty());

    // Double-clicked again, the same report.
    DoubleClickRow(0);
    EXPECT_EQ(Texts().size(), c.graphMessage ? 1u : 0u);
    boxes_.Clear();

    // Another row still previews.
    DoubleClickRow(1);
    EXPECT_TRUE(Texts().empty());
    EXPECT_TRUE(PreviewMoves(1)) << "the working camera does not preview after the faulty one";
}

// A device that cannot make its element leaves the capture filter empty and the build fails. One that
// cannot open or start fails when the graph is run, and the build reports that too.
const StartFault kStartFaults[] = {
    {"CannotBeBound", "fail-bind", true},
    {"CannotOpen", "fail-open", true},
    {"CannotStart", "fail-start", true},
};

INSTANTIATE_TEST_SUITE_P(Faults, FaultyCamera, ::testing::ValuesIn(kStartFaults),
                         [](const auto& c) { return std::string(c.param.name); });

}  // namespace
