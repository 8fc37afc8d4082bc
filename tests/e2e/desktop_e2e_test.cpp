// The built viewer on the compositors of the desktops (mutter, KWin, sway), natively on Wayland and as an X11 client
// of their Xwayland: the preview fills Panel1 and "Старт" fills Image1; while the settings dialog is open a close
// request to the main window leaves the program running and a click on the main window leaves the keyboard with
// the dialog, whose Escape closes it; minimised (or otherwise hidden) and shown again the preview runs on; the
// window closes with exit code 0.
#include <gtest/gtest.h>

#include <QDir>
#include <QImage>
#include <QProcess>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "desktop_session.h"
#include "vcam_pattern.h"
#include "viewer_layout.h"
#include "viewer_process.h"

namespace {

using namespace std::chrono_literals;

constexpr char kCameras[] =
    "name=\"Cam One\" formats=yuy2 modes=640x480@30; name=\"Cam Two\" formats=yuy2 modes=640x480@30";
constexpr QSize kCamera(640, 480);
constexpr QSize kStill(144, 108);  // 640 × 480 fitted into Image1
// Spots of the main window's own background, away from every control, around the window: the settings dialog
// leaves at least one of them uncovered wherever the compositor puts it.
constexpr QPoint kFormBackground[] = {{250, 150}, {250, 8}, {8, 150}, {472, 150}, {250, 282}, {472, 8}, {8, 282}};

struct Case {
    Desktop desktop;
    bool xwayland;
    friend void PrintTo(const Case& c, std::ostream* os) {
        *os << DesktopSession::Name(c.desktop) << (c.xwayland ? " through Xwayland" : " on Wayland");
    }
};

std::string CaseName(const ::testing::TestParamInfo<Case>& info) {
    return std::string(DesktopSession::Name(info.param.desktop)) + (info.param.xwayland ? "_XWayland" : "_Wayland");
}

// Where Panel1 shows the camera: the bounding box of the camera's two colours (the frame counter sits inside its
// top-left corner).
std::optional<QRect> CameraArea(const QImage& shot, vcam::Colours c) {
    QRect box;
    for (int y = 0; y < shot.height(); ++y) {
        const QRgb* row = reinterpret_cast<const QRgb*>(shot.constScanLine(y));
        for (int x = 0; x < shot.width(); ++x)
            if (Near(row[x], c.top) || Near(row[x], c.bottom)) box |= QRect(x, y, 1, 1);
    }
    if (box.isEmpty()) return std::nullopt;
    return box;
}

class DesktopViewer : public ::testing::TestWithParam<Case> {
protected:
    void SetUp() override {
        const QString unavailable = DesktopSession::Unavailable(GetParam().desktop, GetParam().xwayland);
        if (!unavailable.isEmpty()) GTEST_SKIP() << unavailable.toStdString();
        session_ = std::make_unique<DesktopSession>(GetParam().desktop, GetParam().xwayland);
        ASSERT_TRUE(session_->ok()) << session_->failure().toStdString();
        QDir().mkpath(QStringLiteral(E2E_ARTIFACT_DIR));
    }
    void TearDown() override { KillViewer(viewer_.get()); }

    Desktop Which() const { return GetParam().desktop; }
    bool Alive() const { return viewer_ && viewer_->state() == QProcess::Running; }
    QPoint At(QPoint logical) const { return client_ + logical; }
    QImage Region(QRect logical) const {
        return session_->Screenshot().copy(QRect(At(logical.topLeft()), logical.size()));
    }
    QImage Shot(const char* name) const {
        const QImage img = session_->Screenshot();
        img.save(QStringLiteral(E2E_ARTIFACT_DIR "/desktop-%1-%2.png")
                     .arg(QString::fromStdString(CaseName({GetParam(), 0})), QLatin1String(name)));
        return img;
    }

    // Starts the viewer and waits until Panel1 shows the first camera at its size; notes where the client area is.
    void LaunchAndFindTheWindow() {
        viewer_ = StartViewer(session_->ClientEnvironment(ViewerEnvironment(QString::fromUtf8(kCameras))));
        ASSERT_TRUE(viewer_) << "the viewer did not start";
        std::optional<QRect> area;
        const bool shown = PollUntil(
            [&] {
                if (!Alive()) return false;
                area = CameraArea(session_->Screenshot(), vcam::DefaultColours(0));
                return area && area->size() == kPanel1Area.size();
            },
            20s);
        Shot("01-mapped");
        ASSERT_TRUE(shown) << "Panel1 does not show the camera at its size"
                           << (area ? " (found " + std::to_string(area->width()) + "x" +
                                          std::to_string(area->height()) + ")"
                                    : std::string());
        client_ = area->topLeft() - kPanel1;
    }

    // Whether the preview shows `frames` new frames (its counter corner changes) within 5 s each.
    bool PreviewRuns(int frames = 2) const {
        return CounterAdvances([&] { return Region(QRect(kPanel1, kCounterSize)); }, frames, 5s);
    }
    // Whether the preview stands still for a second (the graph is stopped while the settings dialog is open).
    bool PreviewStopped() const {
        const QRect counter(kPanel1, kCounterSize);
        return PollUntil(
            [&] {
                const QImage before = Region(counter);
                std::this_thread::sleep_for(1000ms);
                return Region(counter) == before;
            },
            10s);
    }

    ::testing::AssertionResult StillShown(vcam::Colours c) const {
        const vcam::CheckResult halves =
            WaitForStillHalves([&](QRect logical) { return Region(logical); }, kCamera, kStill, c);
        if (halves) return ::testing::AssertionSuccess();
        return ::testing::AssertionFailure() << "no still in Image1: " << halves.firstBad;
    }

    // A spot of the main window's background that the dialog leaves uncovered: the same in shots before and after
    // it opened.
    std::optional<QPoint> Uncovered(const QImage& before, const QImage& after) const {
        for (QPoint spot : kFormBackground) {
            const QRect around(At(spot) - QPoint(6, 6), QSize(13, 13));
            if (before.copy(around) == after.copy(around)) return At(spot);
        }
        return std::nullopt;
    }

    // The title bar's button `fromTopRight` (its centre, from the client area's top-right corner), clicked.
    void ClickTitleBar(QPoint fromTopRight) const {
        session_->Click(client_ + QPoint(kClientSize.width(), 0) + fromTopRight);
        session_->ParkPointer();
    }

    // A close request to the main window as this desktop's window manager makes it: its title bar's close button
    // where it draws one (Qt draws mutter's Wayland title bar), a command naming the window on sway, which draws
    // none.
    void RequestClose() const {
        switch (Which()) {
            case Desktop::Mutter:
                ClickTitleBar(GetParam().xwayland ? QPoint(-19, -19) : QPoint(-14, -15));
                break;
            case Desktop::KWin:
                ClickTitleBar(QPoint(-18, -19));
                break;
            case Desktop::Sway:
                EXPECT_TRUE(session_->Command(QStringLiteral("[title=\"^Vemora$\"] kill")))
                    << session_->lastError().toStdString();
                break;
        }
    }

    std::unique_ptr<DesktopSession> session_;
    std::unique_ptr<QProcess> viewer_;
    QPoint client_;
};

TEST_P(DesktopViewer, TheSettingsDialogKeepsItsWindowOpenAndTheKeyboard) {
    ASSERT_NO_FATAL_FAILURE(LaunchAndFindTheWindow());
    ASSERT_TRUE(PreviewRuns()) << "the preview is frozen";
    session_->Click(At(kButton2Centre));
    EXPECT_TRUE(StillShown(vcam::DefaultColours(0)));
    Shot("02-still");

    const QImage closed = session_->Screenshot();
    session_->Click(At(kButton1Centre));
    session_->ParkPointer();
    ASSERT_TRUE(PreviewStopped()) << "the settings dialog did not open (the preview runs on)";
    const QImage open = Shot("03-settings-open");

    // The window manager asks the main window to close: the dialog's owner stays while the dialog is open.
    RequestClose();
    std::this_thread::sleep_for(1500ms);
    const QImage requested = Shot("04-after-close-request");
    ASSERT_TRUE(Alive()) << "a close request to the main window ended the program while the settings dialog was "
                            "open";
    // Still on screen: a spot of it the dialog leaves uncovered shows what it showed before the dialog opened.
    EXPECT_TRUE(Uncovered(closed, requested)) << "a close request closed the main window while the settings dialog "
                                                 "was open";

    // A click on the blocked main window (the window manager makes it the active window): the keyboard returns to
    // the dialog, whose Escape closes it without applying. Not on sway: it raises the clicked window over the dialog
    // and, by its default policy (focus_on_window_activation urgent), only marks a window urgent that asks to be
    // activated, so the dialog stays behind until the user picks it.
    if (Which() != Desktop::Sway || GetParam().xwayland) {
        const std::optional<QPoint> uncovered = Uncovered(closed, open);
        ASSERT_TRUE(uncovered) << "the settings dialog covers the whole main window";
        session_->Click(*uncovered);
        session_->ParkPointer();
        std::this_thread::sleep_for(1500ms);  // as a user takes to reach for a key
    }
    session_->Key("Escape");
    EXPECT_TRUE(PreviewRuns()) << "Escape did not close the settings dialog after a click on the main window";
    Shot("05-after-escape");

    RequestClose();
    ExpectCleanExit(*viewer_);
}

// Minimised (or otherwise hidden) by the window manager and shown again, the preview runs on: KWin's title bar
// minimise and a restore by KWin's own scripting (as its task bar does); an X11 pager's minimise and activation
// requests to mutter; sway's scratchpad. mutter alone offers no way back from minimised on Wayland (gnome-shell's
// overview does), so that case is not among them.
class DesktopViewerHidden : public DesktopViewer {};

TEST_P(DesktopViewerHidden, MinimisedAndShownAgainThePreviewRunsOn) {
    ASSERT_NO_FATAL_FAILURE(LaunchAndFindTheWindow());
    ASSERT_TRUE(PreviewRuns()) << "the preview is frozen";
    QString window;  // the main window's id on the Xwayland display, for the X11 requests
    if (GetParam().xwayland) {
        ASSERT_TRUE(session_->XwaylandXdotool({QStringLiteral("search"), QStringLiteral("--onlyvisible"),
                                               QStringLiteral("--name"), QStringLiteral("^Vemora$")},
                                              &window))
            << session_->lastError().toStdString();
    }
    window = window.section(u'\n', 0, 0);
    const QString sway = QStringLiteral("[title=\"^Vemora$\"] ");
    const QString restore = QStringLiteral(
        "var clients = workspace.clientList();\n"
        "for (var i = 0; i < clients.length; ++i)\n"
        "    if (clients[i].caption == \"Vemora\") { clients[i].minimized = false; workspace.activeClient = "
        "clients[i]; }\n");

    for (int round = 0; round < 2; ++round) {
        switch (Which()) {
            case Desktop::KWin:
                ClickTitleBar(QPoint(-48, -19));
                break;
            case Desktop::Mutter:
                ASSERT_TRUE(session_->XwaylandXdotool({QStringLiteral("windowminimize"), window}))
                    << session_->lastError().toStdString();
                break;
            case Desktop::Sway:
                ASSERT_TRUE(session_->Command(sway + QStringLiteral("move scratchpad")))
                    << session_->lastError().toStdString();
                break;
        }
        EXPECT_TRUE(PollUntil([&] { return !CameraArea(session_->Screenshot(), vcam::DefaultColours(0)); }, 5s))
            << "the window was not hidden";
        std::this_thread::sleep_for(500ms);
        Shot("10-hidden");
        switch (Which()) {
            case Desktop::KWin:
                ASSERT_TRUE(session_->Command(restore)) << session_->lastError().toStdString();
                break;
            case Desktop::Mutter:
                ASSERT_TRUE(session_->XwaylandXdotool({QStringLiteral("windowactivate"), window}))
                    << session_->lastError().toStdString();
                break;
            case Desktop::Sway:
                ASSERT_TRUE(session_->Command(sway + QStringLiteral("scratchpad show")))
                    << session_->lastError().toStdString();
                break;
        }
        // Where the window is again (a window manager may place it anew).
        std::optional<QRect> area;
        const bool back = PollUntil(
            [&] {
                area = CameraArea(session_->Screenshot(), vcam::DefaultColours(0));
                return area && area->size() == kPanel1Area.size();
            },
            10s);
        Shot("11-shown-again");
        ASSERT_TRUE(back) << "the window did not come back with its preview (round " << round + 1 << ")";
        client_ = area->topLeft() - kPanel1;
        EXPECT_TRUE(PreviewRuns()) << "the preview stays frozen after the window was shown again (round " << round + 1
                                   << ")";
        Shot("11-shown-again");
    }
    ASSERT_TRUE(Alive());
    RequestClose();
    ExpectCleanExit(*viewer_);
}

INSTANTIATE_TEST_SUITE_P(Desktops, DesktopViewerHidden,
                         ::testing::Values(Case{Desktop::Mutter, true}, Case{Desktop::KWin, false},
                                           Case{Desktop::KWin, true}, Case{Desktop::Sway, false},
                                           Case{Desktop::Sway, true}),
                         CaseName);

INSTANTIATE_TEST_SUITE_P(Desktops, DesktopViewer,
                         ::testing::Values(Case{Desktop::Mutter, false}, Case{Desktop::Mutter, true},
                                           Case{Desktop::KWin, false}, Case{Desktop::KWin, true},
                                           Case{Desktop::Sway, false}, Case{Desktop::Sway, true}),
                         CaseName);

}  // namespace
