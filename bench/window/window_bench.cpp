// UI-thread CPU per image shown: Qt's backing store repainting a widget, against X11ImageOutput putting the image
// into a native window, each woken by a queued call from another thread as a camera's frames wake the UI thread.
#include <time.h>

#include <QApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QImage>
#include <QPainter>
#include <QProcess>
#include <QTemporaryDir>
#include <QTimer>
#include <QWidget>
#include <QWindow>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <functional>
#include <memory>
#include <thread>
#include <vector>

#include "bench/bench.h"
#include "bench/bench_util.h"
#include "platform/window/x11_image_output.h"
#include "tests/window/native_surface.h"

#ifdef VEMORA_BENCH_WITH_X
#include "tests/e2e/x_session.h"
#endif

namespace {

// Compares two ways of showing an image by the CPU they take, with an empty queued call as the
// baseline. The "x11-output" section starts a private X server and runs "x11-output-rounds" in a
// child process under it. The child shows both widgets, has Measure time the three cases in turn
// and prints one line of six medians, which the parent parses and turns into a table. That line is
// the only link between the two, so its format has to match on both sides.
constexpr int kImages = 150;  // per round: 5 s at one image every 33 ms
// A round measures three cases of 160 calls, 5.28 s each, so five rounds take about 79 s.
constexpr int kRounds = 5;
constexpr auto kInterval = std::chrono::milliseconds(33);

// Counts the calling thread alone, so it has to be read on the UI thread, inside the queued call.
double ThreadCpuSeconds() {
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return t.tv_sec + t.tv_nsec / 1e9;
}

// A widget painting an image through Qt's backing store, as a plain QWidget does.
class PaintedView : public QWidget {
public:
    PaintedView(QWidget* parent, const QImage& image) : QWidget(parent), image_(image) {
        // Qt then skips erasing the background, which is right only because the image covers the
        // whole widget.
        setAttribute(Qt::WA_OpaquePaintEvent);
    }

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter p(this);
        p.drawImage(0, 0, image_);
    }

private:
    QImage image_;
};

using NativeView = x11_test::NativeSurface;

// Both stay zero when Measure reaches its time bound before the last call.
struct Round {
    double ui = 0;       // UI thread's CPU per image, s
    double process = 0;  // the whole process's, s
};

// Runs `show` on the UI thread kImages times, each from a queued call another thread posts every 33 ms; the UI
// thread's CPU from the first call to the last, per image.
Round Measure(QObject* receiver, const std::function<void()>& show) {
    // The counters and the result are touched only on this thread, because `receiver` lives here
    // and the calls are queued to it. Only `stop` is shared with the driver.
    QEventLoop loop;
    int calls = 0;
    double uiStart = 0, processStart = 0;
    Round r;
    std::atomic<bool> stop{false};
    const int total = kImages + 10;  // the first ten warm up
    std::thread driver([&] {
        auto next = std::chrono::steady_clock::now();
        for (int i = 0; i < total && !stop; ++i) {
            // Advancing a fixed schedule rather than sleeping from now keeps late wake-ups from
            // adding up.
            next += kInterval;
            std::this_thread::sleep_until(next);
            QMetaObject::invokeMethod(
                receiver,
                [&] {
                    show();
                    // Read after the tenth show, so calls 11 to 160 are counted: exactly kImages.
                    if (++calls == 10) {
                        uiStart = ThreadCpuSeconds();
                        processStart = bench::ProcessCpuSeconds();
                    } else if (calls == total) {
                        r.ui = (ThreadCpuSeconds() - uiStart) / kImages;
                        r.process = (bench::ProcessCpuSeconds() - processStart) / kImages;
                        loop.quit();
                    }
                },
                Qt::QueuedConnection);
        }
    });
    // 33 ms * 160 * 3 is 15.84 s. With the loop as its receiver, the timer cannot fire once
    // Measure has returned.
    QTimer::singleShot(std::chrono::milliseconds(kInterval * total * 3), &loop, &QEventLoop::quit);  // a bound
    loop.exec();
    stop = true;
    driver.join();
    // After a timeout, calls may still be queued that refer to this function's locals; they run
    // here, after the join, while those locals exist.
    QCoreApplication::processEvents();
    return r;
}

// Sorts its own copy. Five values give index 2; an even count gives the upper of the middle two.
double Median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? -1 : v[v.size() / 2];
}

const bench::Register kRoundsHelper(
    "x11-output-rounds",
    [] {
        // Printing nothing makes the parent report the output as unavailable.
        if (QGuiApplication::platformName() != QLatin1String("xcb")) return;
        QImage image(161, 113, QImage::Format_RGB32);
        for (int y = 0; y < image.height(); ++y)
            for (int x = 0; x < image.width(); ++x) image.setPixel(x, y, qRgb(x, y, (x + y) & 0xff));
        QWidget top;
        top.setGeometry(0, 0, 400, 160);
        // `top` owns both views. They lie side by side, x 10 to 170 and from 200, so painting one
        // never touches the other.
        auto* painted = new PaintedView(&top, image);
        painted->setGeometry(10, 10, 161, 113);
        auto* native = new NativeView(&top);
        native->setGeometry(200, 10, 161, 113);
        top.show();
        QElapsedTimer shown;
        shown.start();
        // Waits up to 5 s for the window to be exposed, so that the repaints measured really
        // paint.
        while (!top.windowHandle()->isExposed() && shown.elapsed() < 5000)
            QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
        auto output = X11ImageOutput::ForWidget(native);
        if (!output) {
            std::printf("none\n");
            return;
        }
        QObject receiver;
        std::vector<double> ui[3], process[3];
        for (int round = 0; round < kRounds; ++round) {
            // repaint() paints within the call, where update() would defer it and could merge
            // several. Taking the cases in turn within each round spreads any slow drift over all
            // three.
            const Round a = Measure(&receiver, [&] { painted->repaint(); });
            const Round b = Measure(&receiver, [&] { output->Put(image); });
            const Round c = Measure(&receiver, [] {});
            // `i` picks the case and moves on only in the second push, so both figures land under
            // the same index.
            for (int i = 0; const Round& m : {a, b, c}) {
                ui[i].push_back(m.ui);
                process[i++].push_back(m.process);
            }
        }
        std::printf("rounds %.3f %.3f %.3f %.3f %.3f %.3f\n", Median(ui[0]) * 1e6, Median(ui[1]) * 1e6,
                    Median(ui[2]) * 1e6, Median(process[0]) * 1e6, Median(process[1]) * 1e6, Median(process[2]) * 1e6);
    },
    true);

const bench::Register kX11Output("x11-output", [] {
#ifdef VEMORA_BENCH_WITH_X
    XSession x;
    QTemporaryDir runtime;
    if (!x.ok() || !runtime.isValid()) {
        std::printf("Xvfb did not start; left out\n");
        return;
    }
    // A copy for the child alone; this process keeps its own display settings.
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("QT_QPA_PLATFORM", "xcb");
    env.insert("DISPLAY", x.displayName());
    env.insert("XDG_RUNTIME_DIR", runtime.path());
    env.insert("DBUS_SESSION_BUS_ADDRESS", "disabled:");
    double a = 0, b = 0, c = 0, pa = 0, pb = 0, pc = 0;
    bool got = false;
    // Other output, such as "none", does not yield six numbers and is skipped.
    for (const QByteArray& row : bench::RunSectionInChild(env, "x11-output-rounds").split('\n'))
        if (std::sscanf(row.constData(), "rounds %lf %lf %lf %lf %lf %lf", &a, &b, &c, &pa, &pb, &pc) == 6) got = true;
    if (!got) {
        std::printf("the X11 image output is not available on this X server; left out\n");
        return;
    }
    std::printf("A 161x113 image shown once per queued call from another thread, one every 33 ms, under a private\n");
    std::printf("Xvfb (24-bit); CPU per image in microseconds, the median of %d rounds of %d images:\n", kRounds,
                kImages);
    std::printf("(a) repaint() of a widget painting it through Qt's backing store, (b) X11ImageOutput::Put into a\n");
    std::printf("native child window, (c) the queued call alone. 'process' adds Qt's X event thread and the caller.\n");
    std::printf("%-34s %10s %10s\n", "", "UI thread", "process");
    std::printf("%-34s %10.1f %10.1f\n", "(a) backing store repaint", a, pa);
    std::printf("%-34s %10.1f %10.1f\n", "(b) X11ImageOutput::Put", b, pb);
    std::printf("%-34s %10.1f %10.1f\n", "(c) queued call alone", c, pc);
    // Takes the queued call's cost off both sides: 120, 60 and 20 give 100/40 = 2.50. Prints 0
    // when (b) does not exceed (c), as the ratio would mean nothing.
    std::printf("%-34s %10.2f %10.2f\n", "(a-c)/(b-c)", b > c ? (a - c) / (b - c) : 0.0,
                pb > pc ? (pa - pc) / (pb - pc) : 0.0);
#else
    std::printf("built without Xvfb; left out\n");
#endif
});

}  // namespace
