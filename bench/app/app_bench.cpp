// Benchmarks of the viewer: the built binary's start-up, first preview frame, device switch and memory under
// Xvfb; the Start click and CaptureBitmap in-process against the grabber's own fetch plus two copies.
#include "platform/com/com.h"  // before GLib, whose TRUE/FALSE macros would clash

#include <gst/gst.h>

#include <QAbstractButton>
#include <QApplication>
#include <QDir>
#include <QFile>
#include <QMessageBox>
#include <QProcess>
#include <QTemporaryDir>
#include <QTimer>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "app/Unit1.h"
#include "bench/bench.h"
#include "vcam_pattern.h"
#include "vemora_vcam.h"

#ifdef VEMORA_BENCH_WITH_X
#include "tests/e2e/x_session.h"
#endif

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// Takes its own copy, so the caller's list keeps its order. With an even count it picks the upper
// middle: four values give index 2, the third smallest. An empty list gives -1, which
// StartupSection scales and prints as -1000.0 ms.
double Median(std::vector<double> v) {
    if (v.empty()) return -1;
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

// Compares each channel on its own, limits included: with the default tolerance a wanted 200
// accepts 184 to 216.
bool Near(QRgb c, vcam::Rgb want, int tolerance = 16) {
    return std::abs(qRed(c) - want.r) <= tolerance && std::abs(qGreen(c) - want.g) <= tolerance &&
           std::abs(qBlue(c) - want.b) <= tolerance;
}

#ifdef VEMORA_BENCH_WITH_X

// Takes the number out of a line such as "VmRSS:   123456 kB": mid(6) drops the label, trimming
// drops the padding, and the first word left is 123456. Gives -1 when the process is gone or has
// no such line.
long ChildResidentKiB(qint64 pid) {
    QFile status(QStringLiteral("/proc/%1/status").arg(pid));
    if (!status.open(QIODevice::ReadOnly)) return -1;
    for (const QByteArray& line : status.readAll().split('\n'))
        if (line.startsWith("VmRSS:")) return line.mid(6).trimmed().split(' ').first().toLong();
    return -1;
}

// Times are in seconds and rss in KiB. A figure that stays at -1 was not reached in that run.
struct StartFigures {
    double windowShown = -1, firstFrame = -1, switchFrame = -1;
    long rss = -1;
};

// One run of the binary: start → window mapped → first preview frame; double-click → the second device's
// first frame; resident memory after a second of preview.
StartFigures StartOnce(XSession& x, const char* devices, bool switchDevice) {
    StartFigures f;
    // Declared before `viewer`, so the directory is removed only after the process object has been
    // destroyed.
    QTemporaryDir runtime;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("DISPLAY"), x.displayName());
    env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("xcb"));
    env.insert(QStringLiteral("XDG_RUNTIME_DIR"), runtime.path());
    env.insert(QStringLiteral("GST_PLUGIN_PATH"), QStringLiteral(VEMORA_VCAM_PLUGIN_DIR));
    env.insert(QStringLiteral("VEMORA_VCAM_DEVICES"), QString::fromUtf8(devices));
    QProcess viewer;
    viewer.setProcessEnvironment(env);
    viewer.setStandardOutputFile(QProcess::nullDevice());
    viewer.setStandardErrorFile(QProcess::nullDevice());
    // Read before the process is created, so both start-up figures include launching it.
    const auto t0 = Clock::now();
    viewer.start(QStringLiteral(VEMORA_BINARY), {});
    if (!viewer.waitForStarted(5000)) return f;
    std::optional<TopLevel> window;
    const auto findWindow = [&] {
        // The exact client size is part of the match, so a change to the form's size must be made
        // here too; otherwise no window is found and all the figures stay at -1.
        for (const TopLevel& t : x.ViewableTopLevels())
            if (t.title == "Vemora" && t.geometry.size() == QSize(482, 289)) window = t;
        return window.has_value();
    };
    if (PollUntil(findWindow, 15s)) f.windowShown = bench::Seconds(Clock::now() - t0);
    if (window) {
        // Screen position of the preview; the sample points below are offsets from it, (112, 64)
        // and (112, 124) counted from the window's corner.
        const QPoint panel = window->geometry.topLeft() + QPoint(32, 24);
        const auto shows = [&](vcam::Colours c) {
            // The inner lambda outlives this call, so it copies `panel` and `c`; only `x`, which
            // lives through the whole run, is held by reference. It wants both halves of the test
            // picture to match, so a plain background of one colour does not pass for a frame.
            return [&x, panel, c] {
                const QImage img = x.Screenshot();
                return Near(img.pixel(panel + QPoint(80, 40)), c.top) &&
                       Near(img.pixel(panel + QPoint(80, 100)), c.bottom);
            };
        };
        // Counted from t0 and not from the window's appearance, so this figure contains the
        // previous one.
        if (PollUntil(shows(vcam::DefaultColours(0)), 15s)) f.firstFrame = bench::Seconds(Clock::now() - t0);
        // The second of preview before the memory reading; it passes even if no frame was
        // recognised.
        std::this_thread::sleep_for(1s);
        f.rss = ChildResidentKiB(viewer.processId());
        if (switchDevice) {
            // The clock starts before the input is sent, so the viewer's handling of the
            // double-click counts as well.
            const auto t1 = Clock::now();
            x.DoubleClick(window->geometry.topLeft() + QPoint(40 + 20, 173 + 13 + 6));
            if (PollUntil(shows(vcam::DefaultColours(1)), 15s)) f.switchFrame = bench::Seconds(Clock::now() - t1);
        }
        // Asks the window to close, so that the viewer ends by its own path. If no window was
        // found nothing is sent, and a viewer still running is killed after the ten-second wait
        // below.
        x.RequestClose(window->id);
    }
    if (!viewer.waitForFinished(10000)) {
        viewer.kill();
        viewer.waitForFinished(2000);
    }
    return f;
}

// One X session serves all the runs, while each run starts a new viewer process.
void StartupSection() {
    XSession x;
    if (!x.ok()) {
        std::printf("Xvfb did not start; start-up figures left out\n");
        return;
    }
    std::printf(
        "The built binary under Xvfb, virtual cameras 640x480 YUY2 (median of 5 runs; screen polled every 50 ms,\n"
        "so times are upper bounds within one poll)\n");
    std::vector<double> shown, first, sw;
    for (int i = 0; i < 5; ++i) {
        // Two devices, because the switch figure needs a second one to double-click.
        StartFigures f =
            StartOnce(x, "name=A formats=yuy2 modes=640x480@30; name=B formats=yuy2 modes=640x480@30", true);
        // A figure that was not reached is left out, so -1 cannot pull the median down; the median
        // then rests on fewer than five runs.
        if (f.windowShown >= 0) shown.push_back(f.windowShown);
        if (f.firstFrame >= 0) first.push_back(f.firstFrame);
        if (f.switchFrame >= 0) sw.push_back(f.switchFrame);
    }
    std::printf("%-44s %8.1f ms\n", "start -> window shown", Median(shown) * 1e3);
    std::printf("%-44s %8.1f ms\n", "start -> first preview frame", Median(first) * 1e3);
    std::printf("%-44s %8.1f ms\n", "double-click -> first frame of the new device", Median(sw) * 1e3);
    // Memory is taken from a single run per format, with one device and no switch. A failed run
    // prints -1 KiB.
    for (const char* fmt : {"yuy2", "mjpeg"}) {
        const std::string d = std::string("name=A formats=") + fmt + " modes=1280x720@30";
        StartFigures f = StartOnce(x, d.c_str(), false);
        std::printf("resident memory while previewing 1280x720 %-5s %8ld KiB\n", fmt, f.rss);
    }
}

#endif  // VEMORA_BENCH_WITH_X

// Dismisses any message box, so that a failing set-up cannot block the benchmark.
struct BoxDismisser {
    // Works only while events are processed: a modal box runs its own event loop, and the timer
    // fires inside it. Destroying the struct stops the timer.
    QTimer timer;
    BoxDismisser() {
        QObject::connect(&timer, &QTimer::timeout, [] {
            if (auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget())) {
                std::printf("  (message: %s)\n", box->text().toUtf8().constData());
                // Ends the box's modal loop, so the code that opened it carries on.
                box->reject();
            }
        });
        timer.start(5);
    }
};

// Mean seconds per call over a fixed count, after one untimed call. The clock is read only around
// the whole loop, so its own cost is spread over n calls.
template <class F>
double PerCall(F&& f, int n) {
    f();  // warm
    const auto t0 = Clock::now();
    for (int i = 0; i < n; ++i) f();
    return bench::Seconds(Clock::now() - t0) / n;
}

void GrabSection() {
    if (!gst_is_initialized()) gst_init(nullptr, nullptr);
    // Makes the virtual cameras available inside this process; StartOnce's child finds them
    // through GST_PLUGIN_PATH instead. GStreamer has to be initialised first.
    vemora_vcam_register_static();
    std::printf(
        "Start click and CaptureBitmap on the real platform (in-process), against the grabber's fetch\n"
        "(size query + conversion into a buffer) plus two memcpys of the 24-bit frame; target ratio <= 1.3\n");
    std::printf("%-6s %-10s %10s %10s %10s %10s %8s %12s %10s\n", "format", "size", "click us", "grab us", "fetch us",
                "2xcopy us", "ratio", "grab bytes", "rss +KiB");
    struct Size {
        int w, h;
    } sizes[] = {{640, 480}, {1280, 720}, {1920, 1080}};
    for (const char* fmt : {"yuy2", "mjpeg"}) {
        for (const Size& s : sizes) {
            // The camera-like scene: an MJPEG grab decodes a frame of a webcam's size, not two flat halves.
            const std::string d = std::string("name=Bench shared picture=scene formats=") + fmt +
                                  " modes=" + std::to_string(s.w) + "x" + std::to_string(s.h) + "@30";
            // Set before the form is created, and overwriting the previous round's value, so that
            // each round has its own single camera.
            setenv("VEMORA_VCAM_DEVICES", d.c_str(), 1);
            BoxDismisser dismisser;
            {
                // A new application and form for each format and size, so no picture or capture
                // state carries over to the next row.
                TApplication application;
                Unit1Initialization();
                Application->CreateForm(Form1);
                Form1->show();
                // Held by reference, so the loop below sees a Grabber that is set while events are
                // being processed.
                TCaptureState& st = CaptureState();
                LONG size = 0;
                const auto deadline = Clock::now() + 10s;
                // A null buffer asks only for the size, which becomes positive once a sample has
                // arrived. Events are processed meanwhile, since the form's own work depends on
                // them; after ten seconds the row says "no sample".
                while (!(st.Grabber && SUCCEEDED(st.Grabber->GetCurrentBuffer(&size, nullptr)) && size > 0) &&
                       Clock::now() < deadline)
                    QApplication::processEvents(QEventLoop::AllEvents, 5);
                char label[24];
                std::snprintf(label, sizeof label, "%dx%d", s.w, s.h);
                if (size <= 0) {
                    std::printf("%-6s %-10s %10s\n", fmt, label, "no sample");
                } else {
                    // Half the repetitions for the largest frames: 30 at 1920x1080, 60 at the
                    // smaller sizes.
                    const int n = s.w >= 1920 ? 30 : 60;
                    // Click to Image1 repainted: the handler, then the view's paint, synchronously.
                    const double click = PerCall(
                        [&] {
                            Form1->Button2->click();
                            Form1->Image1->repaint();
                        },
                        n);
                    // The handler's core alone, without the button's click and the repaint.
                    const double grab = PerCall([&] { Form1->CaptureBitmap(); }, n);
                    // Filling the vectors with zeros touches their memory here, so the timed calls
                    // do not pay for its first use.
                    std::vector<BYTE> out(static_cast<size_t>(size)), a(out.size()), b(out.size());
                    const double fetch = PerCall(
                        [&] {
                            // The same two steps a grab needs: ask for the size, then fetch the
                            // bytes. `sz` is set back to the capacity of `out` before the second
                            // call, because that is the room it really has.
                            LONG sz = 0;
                            st.Grabber->GetCurrentBuffer(&sz, nullptr);
                            sz = static_cast<LONG>(out.size());
                            st.Grabber->GetCurrentBuffer(&sz, reinterpret_cast<LONG*>(out.data()));
                        },
                        n);
                    const double copies = PerCall(
                        [&] {
                            std::memcpy(a.data(), out.data(), out.size());
                            // Reads what the first copy has just written, as a chain from buffer
                            // to array to bitmap would.
                            std::memcpy(b.data(), a.data(), a.size());
                        },
                        n);
                    // One grab's memory: its byte array plus its DIB; what stays is the DIB in Image1.
                    Form1->Image1->SetPicture(TBitmap{});
                    // Read after the old picture has been replaced by an empty one, so the growth
                    // is that of one grab and not the difference between two.
                    const long before = bench::ResidentKiB();
                    Form1->CaptureBitmap();
                    const long after = bench::ResidentKiB();
                    DibDescription dib;
                    GetDibDescription(Form1->Image1->Picture().Handle(), &dib);
                    // The ratio is grab / (fetch + copies): 1300 us against 600 + 400 us prints
                    // 1.30, just at the target.
                    std::printf("%-6s %-10s %10.1f %10.1f %10.1f %10.1f %8.2f %12zu %10ld\n", fmt, label, click * 1e6,
                                grab * 1e6, fetch * 1e6, copies * 1e6, grab / (fetch + copies),
                                static_cast<size_t>(size) + dib.sizeImage, after - before);
                }
                // Taken down inside the block, while `application` still exists: the components
                // first, COM support last.
                Application->DestroyComponents();
                Unit1Finalization();
                Application->FinalizeComSupport();
            }
        }
    }
    std::printf(
        "grab bytes = the byte array + the DIB of one grab (both the frame's size); rss +KiB = resident\n"
        "growth over one grab after the previous picture was freed (the DIB stays in Image1)\n");
}

// Registers the section during static initialisation, before main looks through the list.
const bench::Register kApp("app", [] {
#ifdef VEMORA_BENCH_WITH_X
    StartupSection();
    std::printf("\n");
#endif
    GrabSection();
});

}  // namespace
