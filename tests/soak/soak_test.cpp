// Long runs of the program on the virtual camera: preview rebuilds on one device and across two, grabs with the
// preview running, the settings dialog opened and closed, and a preview left running for thousands of frames;
// each ends with every platform object and DIB back at its baseline and the memory in use within a small bound.
#include <QComboBox>
#include <QDialog>
#include <QDialogButtonBox>
#include <QPushButton>
#include <chrono>
#include <cmath>
#include <cstring>

#include "soak_util.h"
#include "tests/olepro/fakes.h"

namespace {

using namespace soak;
using Clock = std::chrono::steady_clock;

class Soak : public RealForm {
protected:
    // The checks every soak ends with, before the program end (whose own checks follow in TearDown).
    void ExpectSteady(const Figures& f, long picturesKept, long memoryBound = kMemoryBound) {
        EXPECT_TRUE(Texts().empty()) << Texts().front();
        EXPECT_EQ(f.objectsEnd, f.objectsStart) << "platform objects grew over the run";
        EXPECT_EQ(f.dibsEnd, dibsBefore_ + picturesKept) << "DIBs beyond the one picture Image1 keeps";
        EXPECT_LT(f.memoryEnd - f.memoryStart, memoryBound)
            << "memory in use grew by " << (f.memoryEnd - f.memoryStart) << " bytes";
    }
    // The counter of the frame in Image1's picture, checked to be this camera's frame (its top colour).
    std::optional<uint32_t> GrabCounter(vcam::Rgb top) {
        const Picture p = Grab();
        if (!p.present) return std::nullopt;
        const vcam::BgrView v = p.view();
        if (!Near(v.At(v.width - 1, 2 * vcam::CounterGeometry(v.width, v.height).areaHeight), top)) return std::nullopt;
        return vcam::DecodeCounter(v);
    }
};

struct RebuildCase {
    const char* name;
    const char* devices;
    int rows;  // double-clicks cycle through these rows
    friend void PrintTo(const RebuildCase& c, std::ostream* os) { *os << c.name; }
};

class PreviewRebuilds : public Soak, public ::testing::WithParamInterface<RebuildCase> {};

// Every double-click builds the graph anew; each new grabber must receive its device's frames, and
// after the warm-up nothing may accumulate.
TEST_P(PreviewRebuilds, LeaveNothingBehind) {
    const RebuildCase& c = GetParam();
    Open(c.devices);
    ASSERT_TRUE(WaitForSample());
    const int iterations = Scaled(300);
    Figures f;
    for (int i = 0; i < iterations; ++i) {
        if (i == kWarmUp) f.Start();
        const int row = i % c.rows;
        DoubleClickRow(row);
        ASSERT_EQ(form_->ListBox1->ItemIndex(), row);
        ASSERT_TRUE(WaitForSample()) << "no frame after rebuild " << i;
        // The picture is the double-clicked device's: its top half in its colour, its counter readable.
        const Picture p = Grab();
        ASSERT_TRUE(p.present) << i;
        const vcam::Colours colours = vcam::DefaultColours(row);
        const vcam::CheckResult halves = vcam::CheckHalves(p.view(), colours.top, colours.bottom, 6);
        ASSERT_TRUE(halves.ok) << "rebuild " << i << ": " << halves.firstBad;
        ASSERT_TRUE(Texts().empty()) << "rebuild " << i << ": " << Texts().front();
        f.Sample();
    }
    f.End();
    f.Report(c.name, iterations);
    ExpectSteady(f, 1);
}

const RebuildCase kRebuilds[] = {
    {"OneDevice", "name=Cam formats=yuy2 modes=640x480@30", 1},
    {"TwoDevices", "name=\"Cam A\" formats=yuy2 modes=640x480@30; name=\"Cam B\" formats=yuy2 modes=640x480@30", 2},
};

INSTANTIATE_TEST_SUITE_P(Soak, PreviewRebuilds, ::testing::ValuesIn(kRebuilds),
                         [](const auto& c) { return std::string(c.param.name); });

// Grabs as fast as the user could never press: every one succeeds, shows this camera, and never an
// older frame than the one before.
TEST_F(Soak, GrabsWithThePreviewRunning) {
    Open("name=Cam formats=yuy2 modes=640x480@30");
    ASSERT_TRUE(WaitForSample());
    const vcam::Colours colours = vcam::DefaultColours(0);
    const int iterations = Scaled(2000);
    Figures f;
    std::optional<uint32_t> first, last;
    for (int i = 0; i < iterations; ++i) {
        if (i == kWarmUp) f.Start();
        const std::optional<uint32_t> counter = GrabCounter(colours.top);
        ASSERT_TRUE(counter.has_value()) << "grab " << i << " is not the camera's frame";
        if (last) {
            ASSERT_GE(*counter, *last) << "grab " << i << " went back in time";
        }
        if (!first) first = counter;
        last = counter;
        if (i % 100 == 0) {
            const vcam::CheckResult halves = vcam::CheckHalves(Current().view(), colours.top, colours.bottom, 6);
            ASSERT_TRUE(halves.ok) << "grab " << i << ": " << halves.firstBad;
        }
        ASSERT_TRUE(Texts().empty()) << "grab " << i << ": " << Texts().front();
        QApplication::processEvents();  // the preview paints and Image1 repaints between presses
        if (i % 10 == 0) f.Sample();
    }
    f.End();
    f.Report("Grabs", iterations);
    EXPECT_GT(*last, *first) << "the preview did not move during the grabs";
    ExpectSteady(f, 1);
}

void PressOk(QDialog* dialog) {
    dialog->findChild<QDialogButtonBox*>()->button(QDialogButtonBox::Ok)->click();
}

// The settings button with the real property frame, driven as a user would: every second time a new
// frame size and OK, otherwise Cancel. The preview must come back each time, in the size chosen.
TEST_F(Soak, SettingsDialogsOpenedAndClosed) {
    // 1280 × 720 at a lower rate, so that the camera starts in 640 × 480 (full motion first).
    Open("name=Cam formats=yuy2 modes=640x480@30,1280x720@15");
    ASSERT_TRUE(WaitForSample());
    const QString sizes[2] = {QString::fromUtf8("640 × 480"), QString::fromUtf8("1280 × 720")};
    const long bytes[2] = {640 * 3 * 480, 1280 * 3 * 720};
    int current = 0;
    const int iterations = Scaled(100);
    Figures f;
    for (int i = 0; i < iterations; ++i) {
        if (i == kWarmUp) f.Start();
        const bool change = i % 2 == 0;
        bool acted = false;
        QString caption, shown;
        {
            olepro_test::ModalDriver driver([&](QDialog* dialog) {
                caption = dialog->windowTitle();
                auto* size = dialog->findChild<QComboBox*>(QStringLiteral("frameSize"));
                if (!size) {
                    dialog->reject();
                    return;
                }
                shown = size->currentText();
                acted = true;
                if (change) {
                    size->setCurrentIndex(size->findText(sizes[1 - current]));
                    PressOk(dialog);
                } else {
                    dialog->reject();
                }
            });
            form_->Button1->click();
            ASSERT_TRUE(driver.ran()) << "no property frame in dialog " << i;
            ASSERT_FALSE(driver.timedOut()) << i;
        }
        ASSERT_TRUE(acted) << "no frame size on the page in dialog " << i;
        ASSERT_EQ(caption, QStringLiteral("Cam")) << i;
        ASSERT_EQ(shown, sizes[current]) << "dialog " << i << " shows another size than the one in force";
        if (change) current = 1 - current;
        // The preview runs again, in the size now in force: a grab of that size whose frame moves on.
        ASSERT_TRUE(Until([&] { return SampleSize() == bytes[current]; })) << "dialog " << i;
        const std::optional<uint32_t> before = GrabCounter(vcam::DefaultColours(0).top);
        ASSERT_TRUE(before.has_value()) << i;
        ASSERT_EQ(Current().width(), current ? 1280 : 640) << i;
        ASSERT_TRUE(Until([&] {
            const std::optional<uint32_t> now = GrabCounter(vcam::DefaultColours(0).top);
            return now && *now != *before;
        })) << "the preview did not resume after dialog "
            << i;
        ASSERT_TRUE(Texts().empty()) << "dialog " << i << ": " << Texts().front();
        f.Sample();
    }
    f.End();
    f.Report("SettingsDialogs", iterations);
    // Each dialog builds and drops a tree of widgets, and Qt's font and style caches settle slowly: under
    // parallel load the heap was seen up to 9.5 MiB higher after 100 dialogs with no object left behind.
    // 16 MiB still fails on one lost frame per dialog (about 0.6 MiB a dialog at 640×480 YUY2, 48 MiB).
    ExpectSteady(f, 1, 16L << 20);
}

// A preview left running. The camera runs at 300 frames per second so that thousands of frames pass
// in seconds; its counter, read from grabs, counts the frames it produced (frames it skips are not
// numbered), so it is the number of frames that went through the graph.
TEST_F(Soak, PreviewRunsForThousandsOfFrames) {
    constexpr int kRate = 300;
    Open("name=Cam formats=yuy2 modes=1280x720@300");
    ASSERT_TRUE(WaitForSample());
    // The grabber is connected at the camera's rate: 1280 × 720 every 1/300 s.
    AM_MEDIA_TYPE connected{};
    ASSERT_EQ(CaptureState().Grabber->GetConnectedMediaType(&connected), S_OK);
    VIDEOINFOHEADER vih{};
    ASSERT_GE(connected.cbFormat, sizeof vih);
    std::memcpy(&vih, connected.pbFormat, sizeof vih);
    FreeMediaType(connected);
    EXPECT_EQ(vih.bmiHeader.biWidth, 1280);
    EXPECT_EQ(std::abs(vih.bmiHeader.biHeight), 720);
    EXPECT_EQ(vih.AvgTimePerFrame, 10'000'000 / kRate);

    const vcam::Rgb top = vcam::DefaultColours(0).top;
    const int frames = Scaled(3000);
    // The warm-up: the first 20 grabs (several hundred frames).
    std::optional<uint32_t> start;
    Figures f;
    for (int i = 0; i < kWarmUp; ++i) {
        IdleFor(10ms);
        start = GrabCounter(top);
        ASSERT_TRUE(start.has_value()) << "warm-up grab " << i;
    }
    f.Start();
    const auto begun = Clock::now();
    // A camera at 30 frames per second would need 100 s for 3000 frames: the bound fails it.
    const auto deadline = begun + std::chrono::seconds(3 * frames / 100);
    uint32_t now = *start;
    int grabs = 0;
    while (now - *start < static_cast<uint32_t>(frames)) {
        ASSERT_LT(Clock::now(), deadline) << "only " << (now - *start) << " frames";
        IdleFor(50ms);
        const std::optional<uint32_t> counter = GrabCounter(top);
        ASSERT_TRUE(counter.has_value()) << "grab " << grabs;
        ASSERT_GE(*counter, now) << "grab " << grabs << " went back in time";
        now = *counter;
        ++grabs;
        f.Sample();
    }
    const double seconds = std::chrono::duration<double>(Clock::now() - begun).count();
    f.End();
    const uint32_t passed = now - *start;
    std::printf("[soak] %u frames in %.1f s: %.0f frames per second (%d grabs)\n", passed, seconds, passed / seconds,
                grabs);
    RecordProperty("frames_per_second", std::to_string(std::lround(passed / seconds)));
    f.Report("LongPreview", static_cast<int>(passed));
    ExpectSteady(f, 1);
}

}  // namespace
