// The whole program run in-process on the fake platform: start-up messages before the window, and the
// program end's order while the graph runs (FormDestroy, then the window, then the module teardown, then COM).
#include <QTimer>

#include "app/Project1.h"
#include "harness.h"

namespace {

using fakes::Device;

struct ProgramRun {
    std::vector<std::string> log;  // fakes' log plus the window's milestones
    bool windowShown = false;
    bool comAfter = true;
};

// Runs the program; once its window is up, closes it (as the user would) after noting the milestones.
ProgramRun RunAndClose(fakes::Platform config, BoxCloser& boxes) {
    fakes::Install install(std::move(config));
    ProgramRun run;
    QTimer closer;
    closer.setInterval(5);
    QObject::connect(&closer, &QTimer::timeout, [&] {
        if (!Form1 || !Form1->isVisible() || QApplication::activeModalWidget()) return;
        closer.stop();
        run.windowShown = true;
        QObject::connect(Form1->Panel1, &QObject::destroyed, [] { fakes::Log().push_back("Panel1 gone"); });
        QObject::connect(Form1, &QObject::destroyed, [] { fakes::Log().push_back("Form1 gone"); });
        fakes::Log().push_back("close");
        Form1->close();
    });
    closer.start();
    // A hung run fails instead of hanging the suite.
    QTimer watchdog;
    watchdog.setSingleShot(true);
    QObject::connect(&watchdog, &QTimer::timeout, [] {
        ADD_FAILURE() << "the window never closed";
        if (Form1) Form1->close();
    });
    watchdog.start(10000);
    (void)boxes;
    RunProject1();
    run.comAfter = CoIsInitialized();
    run.log = fakes::Log();
    return run;
}

std::vector<std::string> From(const std::vector<std::string>& log, const std::string& marker) {
    auto it = std::find(log.begin(), log.end(), marker);
    return it == log.end() ? std::vector<std::string>{} : std::vector<std::string>(it, log.end());
}

TEST(Program, EndsInOrderWithTheGraphRunningAndNothingReleasedLate) {
    const long live = com_accounting::LiveObjects();
    const long dibs = gdi_accounting::LiveDibs();
    com_accounting::ResetViolations();
    BoxCloser boxes;
    const ProgramRun run = RunAndClose(Devices({Device{"Cam A"}}), boxes);
    EXPECT_TRUE(boxes.Boxes().empty());
    EXPECT_TRUE(run.windowShown);
    EXPECT_EQ(std::count(run.log.begin(), run.log.end(), "MediaControl.Run"), 1);
    EXPECT_EQ(std::count(run.log.begin(), run.log.end(), "MediaControl.Stop"), 0);  // never stopped
    const std::vector<std::string> expected = {
        "close",
        // FormDestroy, while the window and the graph still exist.
        "~ClassEnum",
        "~DevEnum",
        "~PropBag0",
        // The window and its controls (its own signal comes first), Panel1 with the video window in it.
        "Form1 gone",
        "Panel1 gone",
        // The module teardown: the device moniker list, then the graph side in its order.
        "~Moniker0",
        "~Graph",
        "~Builder",
        "~MediaControl",
        "~VideoWindow",
        "~CaptureFilter0",
        "~GrabberFilter",
        "~SampleGrabber",
    };
    EXPECT_EQ(From(run.log, "close"), expected);  // every release with COM still initialised (no "(uninit)")
    EXPECT_FALSE(run.comAfter);
    EXPECT_EQ(com_accounting::ReleasesAfterUninitialize(), 0);
    EXPECT_EQ(com_accounting::LiveObjects(), live);
    EXPECT_EQ(gdi_accounting::LiveDibs(), dibs);
    EXPECT_EQ(Form1, nullptr);
}

TEST(Program, WithoutCameraShowsOneBoxBeforeTheWindowMaps) {
    fakes::Platform none;
    none.classEnumerator = S_FALSE;
    BoxCloser boxes;
    const ProgramRun run = RunAndClose(none, boxes);
    ASSERT_EQ(boxes.Boxes().size(), 1u);
    EXPECT_EQ(boxes.Boxes()[0].text, Msg(TMessage::NoCamera));
    EXPECT_FALSE(boxes.Boxes()[0].formVisible);
    EXPECT_TRUE(run.windowShown);
    EXPECT_EQ(com_accounting::ReleasesAfterUninitialize(), 0);
}

TEST(Program, AfterAGrabTheProgramEndLeavesNoPictureBehind) {
    const long dibs = gdi_accounting::LiveDibs();
    fakes::Platform p = Devices({Device{"Cam A"}});
    p.grabber.sample = fakes::TwoColourFrame(640, 480, 0xff0000, 0x0000ff);
    fakes::Install install(p);
    BoxCloser boxes;
    QTimer driver;
    driver.setInterval(5);
    QObject::connect(&driver, &QTimer::timeout, [&] {
        if (!Form1 || !Form1->isVisible() || QApplication::activeModalWidget()) return;
        driver.stop();
        Form1->Button2->click();
        EXPECT_NE(Form1->Image1->Picture().Handle(), nullptr);
        Form1->close();
    });
    driver.start();
    RunProject1();
    EXPECT_TRUE(boxes.Boxes().empty());
    EXPECT_EQ(gdi_accounting::LiveDibs(), dibs);
    EXPECT_EQ(com_accounting::ReleasesAfterUninitialize(), 0);
}

}  // namespace
