// The built viewer under Xvfb with the test playing the window manager: hidden and shown again in the ways X11
// window managers do it (iconified and unmapped, mapped before or after the state says normal, iconified while kept
// mapped and restored by its state and the focus alone, unmapped and mapped without any state), the preview runs
// again every time; while it is iconified but still mapped, it stands still.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <gtest/gtest.h>

#include <QDir>
#include <QImage>
#include <QProcess>
#include <QTemporaryDir>
#include <functional>
#include <memory>
#include <thread>
#include <vector>

#include "viewer_layout.h"
#include "viewer_process.h"
#include "x_session.h"
#include "x_viewer_fixture.h"

namespace {

using namespace std::chrono_literals;

// The window manager's side, on a connection of its own: the properties and requests of ICCCM and EWMH with
// which a window manager hides and shows a client's window.
class Manager {
public:
    explicit Manager(const QString& display) : display_(XOpenDisplay(display.toLocal8Bit().constData())) {
        if (!display_) return;
        XSetErrorHandler([](Display*, XErrorEvent*) { return 0; });  // a window gone meanwhile fails one request
        root_ = DefaultRootWindow(display_);
        // Announced as an EWMH window manager that knows _NET_WM_STATE_HIDDEN, as the desktops' are: Qt then takes
        // a window for minimised only while it is iconic and hidden.
        check_ = XCreateSimpleWindow(display_, root_, -10, -10, 1, 1, 0, 0, 0);
        for (Window w : {root_, check_})
            XChangeProperty(display_, w, Intern("_NET_SUPPORTING_WM_CHECK"), XA_WINDOW, 32, PropModeReplace,
                            reinterpret_cast<const unsigned char*>(&check_), 1);
        const std::vector<Atom> supported{Intern("_NET_SUPPORTED"), Intern("_NET_WM_STATE"),
                                          Intern("_NET_WM_STATE_HIDDEN"), Intern("_NET_ACTIVE_WINDOW"),
                                          Intern("_NET_SUPPORTING_WM_CHECK")};
        XChangeProperty(display_, root_, Intern("_NET_SUPPORTED"), XA_ATOM, 32, PropModeReplace,
                        reinterpret_cast<const unsigned char*>(supported.data()), static_cast<int>(supported.size()));
        XSync(display_, False);
    }
    ~Manager() {
        if (display_) XCloseDisplay(display_);
    }
    Manager(const Manager&) = delete;
    Manager& operator=(const Manager&) = delete;

    bool ok() const { return display_ != nullptr; }

    void Iconic(Window w) { SetWmState(w, 3); }  // IconicState
    void Normal(Window w) { SetWmState(w, 1); }  // NormalState
    void Hidden(Window w, bool hidden) {
        const Atom state = Intern("_NET_WM_STATE_HIDDEN");
        XChangeProperty(display_, w, Intern("_NET_WM_STATE"), XA_ATOM, 32, PropModeReplace,
                        reinterpret_cast<const unsigned char*>(&state), hidden ? 1 : 0);
        XSync(display_, False);
    }
    void Unmap(Window w) {
        XUnmapWindow(display_, w);
        XSync(display_, False);
    }
    void Map(Window w) {
        XMapWindow(display_, w);
        XSync(display_, False);
    }
    void Focus(Window w) {
        XSetInputFocus(display_, w, RevertToPointerRoot, CurrentTime);
        XChangeProperty(display_, root_, Intern("_NET_ACTIVE_WINDOW"), XA_WINDOW, 32, PropModeReplace,
                        reinterpret_cast<const unsigned char*>(&w), 1);
        XSync(display_, False);
    }

private:
    Atom Intern(const char* name) const { return XInternAtom(display_, name, False); }
    void SetWmState(Window w, long state) {
        const long data[2] = {state, None};
        const Atom wmState = Intern("WM_STATE");
        XChangeProperty(display_, w, wmState, wmState, 32, PropModeReplace,
                        reinterpret_cast<const unsigned char*>(data), 2);
        XSync(display_, False);
    }

    Display* display_ = nullptr;
    Window root_ = 0, check_ = 0;
};

// One way of hiding the window and showing it again. `keptMapped`: hidden, the window stays mapped (and can be
// looked at).
struct Way {
    const char* name;
    std::function<void(Manager&, Window)> hide, show;
    bool keptMapped;
    friend void PrintTo(const Way& w, std::ostream* os) { *os << w.name; }
};

const Way kWays[] = {
    // Most window managers, KWin for Xwayland clients among them: iconic, hidden and unmapped; shown again, the
    // window is mapped (and exposed) before its state says normal.
    {"IconifiedMappedBeforeItsStateIsNormal",
     [](Manager& m, Window w) {
         m.Hidden(w, true);
         m.Iconic(w);
         m.Unmap(w);
     },
     [](Manager& m, Window w) {
         m.Map(w);
         std::this_thread::sleep_for(300ms);  // the client sees the window exposed while still iconic
         m.Normal(w);
         m.Hidden(w, false);
         m.Focus(w);
     },
     false},
    // The other order: the state first, the map after it.
    {"IconifiedNormalBeforeItIsMapped",
     [](Manager& m, Window w) {
         m.Iconic(w);
         m.Hidden(w, true);
         m.Unmap(w);
     },
     [](Manager& m, Window w) {
         m.Hidden(w, false);
         m.Normal(w);
         std::this_thread::sleep_for(300ms);
         m.Map(w);
         m.Focus(w);
     },
     false},
    // Compositing window managers keep a minimised window mapped (for previews of it): restored by its state and
    // the focus alone, no map and no expose.
    {"IconifiedKeptMappedRestoredByStateAndFocus",
     [](Manager& m, Window w) {
         m.Hidden(w, true);
         m.Iconic(w);
     },
     [](Manager& m, Window w) {
         m.Normal(w);
         m.Hidden(w, false);
         m.Focus(w);
     },
     true},
    // Unmapped and mapped again with no state at all (a switch of virtual desktop in some window managers).
    {"UnmappedAndMappedWithoutState", [](Manager& m, Window w) { m.Unmap(w); },
     [](Manager& m, Window w) {
         m.Map(w);
         m.Focus(w);
     },
     false},
};

class WindowManagerWays : public XViewerTest, public ::testing::WithParamInterface<Way> {
protected:
    // Whether the preview of `window` shows `frames` new frames within 5 s each.
    bool PreviewRuns(unsigned long window, int frames = 2) const {
        return CounterAdvances([&] { return x_.Screenshot(window).copy(QRect(kPanel1, kCounterSize)); }, frames, 5s);
    }

    // Whether the preview of `window` shows the same frame for a second (30 frame periods).
    bool PreviewStandsStill(unsigned long window) const {
        const QRect counter(kPanel1, kCounterSize);
        const QImage before = x_.Screenshot(window).copy(counter);
        return !PollUntil([&] { return x_.Screenshot(window).copy(counter) != before; }, 1s);
    }
};

TEST_P(WindowManagerWays, ShownAgainThePreviewRunsOn) {
    Manager manager(x_.displayName());
    ASSERT_TRUE(manager.ok());
    ASSERT_NO_FATAL_FAILURE(Start(Environment(QStringLiteral("name=\"Cam One\" formats=yuy2 modes=640x480@30"))));
    const std::optional<TopLevel> window = WaitForMainWindow();
    ASSERT_TRUE(window) << "no main window";
    manager.Normal(window->id);
    manager.Focus(window->id);
    ASSERT_TRUE(PreviewRuns(window->id)) << "the preview is frozen from the start";

    for (int round = 0; round < 2; ++round) {
        GetParam().hide(manager, window->id);
        std::this_thread::sleep_for(500ms);
        if (GetParam().keptMapped) {
            EXPECT_TRUE(PreviewStandsStill(window->id)) << "the preview runs on while the window is iconic";
        }
        GetParam().show(manager, window->id);
        EXPECT_TRUE(PreviewRuns(window->id))
            << "the preview stays frozen after the window was shown again (round " << round + 1 << ")";
        x_.Screenshot(window->id)
            .save(QStringLiteral(E2E_ARTIFACT_DIR "/wm-%1-%2.png").arg(QLatin1String(GetParam().name)).arg(round));
    }
    ASSERT_TRUE(viewer_->state() == QProcess::Running);
    CloseAndExpectCleanExit(window->id);
}

INSTANTIATE_TEST_SUITE_P(Ways, WindowManagerWays, ::testing::ValuesIn(kWays),
                         [](const auto& way) { return std::string(way.param.name); });

}  // namespace
