// The running preview watched on the UI thread: the graph's own record of its stream, read on a timer.
//
// What is told, once per graph, with the graph message (the preview then stopped, so nothing spins, and the
// picture area and the window left as they are):
// - an error of the stream after it ran, except a camera that went away: a pulled-out camera keeps its last frame
//   in silence, and the device watch brings it back;
// - frames that keep coming while none can be shown for 2 s (each refused: unlike its format, undecodable);
// - a stall: no frame for 3 s from a camera of 5 fps or more, while it runs. The first stall builds the graph
//   again, as a double-click on its row would; a stall of that graph is told.
#include "app/stream_watch.h"

#include <QPointer>
#include <QTimer>

#include <chrono>

#include "app/Unit1.h"
#include "toolkit/application.h"
#include "toolkit/message_box.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr auto kTick = std::chrono::milliseconds(250);
constexpr auto kNoneShown = std::chrono::seconds(2);  // frames come, none shown
constexpr auto kStalled = std::chrono::seconds(3);    // no frame
constexpr int kStallMinFps = 5;                       // slower cameras leave longer gaps of their own

// Owned by the UI thread, from WatchPreview to StopWatchingPreview or the graph's end.
struct PreviewWatch {
    TForm1* form = nullptr;
    QPointer<QTimer> timer;          // the form's child: goes with the window
    IGraphBuilder* graph = nullptr;  // compared only, and forgotten before the graph goes
    bool rebuilt = false;            // this graph is the watch's own rebuild after a stall
    bool rebuilding = false;         // the watch is building it now
    bool running = false;            // the graph ran at the last tick (the settings dialog stops it a while)
    uint64_t arrived = 0, shown = 0, refusedAtShown = 0, arrivedAtShown = 0;
    Clock::time_point lastArrival, lastShown;
};
PreviewWatch gWatch;

void Restart(const GRAPH_HEALTH& h, Clock::time_point now) {
    gWatch.arrived = h.framesArrived;
    gWatch.shown = h.framesShown;
    gWatch.refusedAtShown = h.framesRefused;
    gWatch.arrivedAtShown = h.framesArrived;
    gWatch.lastArrival = gWatch.lastShown = now;
}

void Quiet() {
    if (gWatch.timer) gWatch.timer->stop();
    gWatch.graph = nullptr;
}

// Told once: the preview is stopped (no more frames to refuse, no thread left spinning), the message shown.
void Fail() {
    Quiet();
    if (const ComPtr<IMediaControl> control = CaptureState().MediaControl) control->Stop();
    ShowMessage(QString::fromUtf8(MessageText(TMessage::GraphFailed)));
}

void Tick() {
    TCaptureState& s = CaptureState();
    if (!s.Graph || s.Graph.get() != gWatch.graph) return Quiet();
    GRAPH_HEALTH h{};
    {
        // Let go at once: a rebuild below must release the graph's last reference, which closes its camera.
        ComPtr<IGraphHealth> health;
        if (FAILED(s.Graph.As(health)) || !health || FAILED(health->GetHealth(&h))) return Quiet();
    }
    // Stopped for the settings dialog (its run again starts afresh), or left stopped by a run again that failed and
    // told so itself: nothing to watch meanwhile. A run that an error ended may also leave the state unreadable.
    OAFilterState state = State_Stopped;
    const HRESULT stateRead = s.MediaControl ? s.MediaControl->GetState(0, &state) : E_UNEXPECTED;
    if (!s.MediaControl || (SUCCEEDED(stateRead) && state == State_Stopped)) {
        gWatch.running = false;
        return;
    }
    if (FAILED(h.error)) {
        // A camera pulled out: its last frame stays, and the device watch takes it from here.
        if (h.deviceLost) return Quiet();
        return Fail();
    }
    if (FAILED(stateRead) || state != State_Running) return;
    const Clock::time_point now = Clock::now();
    if (!gWatch.running) {
        gWatch.running = true;
        Restart(h, now);
        return;
    }
    if (h.framesArrived != gWatch.arrived) {
        gWatch.arrived = h.framesArrived;
        gWatch.lastArrival = now;
    }
    if (h.framesShown != gWatch.shown) {
        gWatch.shown = h.framesShown;
        gWatch.refusedAtShown = h.framesRefused;
        gWatch.arrivedAtShown = h.framesArrived;
        gWatch.lastShown = now;
    }
    // Frames came and were refused, and none was shown: a hidden preview, which shows nothing, refuses nothing.
    if (now - gWatch.lastShown >= kNoneShown && h.framesRefused > gWatch.refusedAtShown &&
        h.framesArrived > gWatch.arrivedAtShown)
        return Fail();
    const bool fullMotion = h.fpsDen > 0 && h.fpsNum >= kStallMinFps * h.fpsDen;
    if (!fullMotion || now - gWatch.lastArrival < kStalled) return;
    // A camera the device watch saw go is left to it, as a pulled-out one.
    if (s.PreviewRow >= 0 && CameraGone(s.PreviewRow)) return Quiet();
    if (gWatch.rebuilt) return Fail();
    Quiet();
    gWatch.rebuilding = true;
    const HRESULT hr = gWatch.form->CreateGraphFor(s.PreviewRow);
    gWatch.rebuilding = false;
    if (FAILED(hr)) ShowMessage(QString::fromUtf8(MessageText(TMessage::GraphFailed)));
}

}  // namespace

void WatchPreview(TForm1* form) {
    TCaptureState& s = CaptureState();
    gWatch.rebuilt = gWatch.rebuilding;
    gWatch.form = form;
    gWatch.graph = s.Graph.get();
    gWatch.running = false;  // the first tick that sees it running starts the clocks
    if (!gWatch.timer) {
        gWatch.timer = new QTimer(form);
        gWatch.timer->setInterval(kTick);
        QObject::connect(gWatch.timer, &QTimer::timeout, form, [] { DispatchEvent(Tick); });
    }
    gWatch.timer->start();
}

void ForgetPreview() {
    Quiet();
}

void StopWatchingPreview() {
    Quiet();
    delete gWatch.timer.data();
    gWatch.timer = nullptr;
    gWatch.form = nullptr;
}
