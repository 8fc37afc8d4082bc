// The long run: a day's rebuilds in a few seconds. The viewer in-process on two USB webcams of the user-space V4L2
// camera (whose driver, as uvcvideo's, lets buffers outlive their queue): 500 rebuilds (double-click switches and the
// settings dialog's stop and run in turn) and 50 replugs of the previewed camera on another node, each waited for
// until its stream started; the process's open fds, threads and resident memory at the start and the end.
#include <QApplication>
#include <QMessageBox>
#include <QProcessEnvironment>
#include <QTemporaryDir>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>

#include "app/Unit1.h"
#include "bench/bench.h"
#include "bench/bench_util.h"
#include "fake_v4l2.h"
#include "platform/dshow/capture_filter_testing.h"
#include "vcam_description_file.h"

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr int kRebuilds = 500;
constexpr int kReplugs = 50;

long Count(const char* folder) {
    long n = 0;
    std::error_code error;
    for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(folder, error)) ++n;
    return n;
}

struct Figures {
    long fds = 0, threads = 0, rssKiB = 0;
    size_t sources = 0;
};

Figures Now() {
    return {Count("/proc/self/fd"), Count("/proc/self/task"), bench::ResidentKiB(), LiveCaptureSourcesForTesting()};
}

bool WaitUntil(const std::function<bool()>& done, std::chrono::milliseconds bound) {
    const auto deadline = Clock::now() + bound;
    while (!done()) {
        if (Clock::now() > deadline) return false;
        QApplication::processEvents(QEventLoop::AllEvents, 5);
        std::this_thread::sleep_for(1ms);
    }
    return true;
}

HRESULT ClosedAtOnce(HWND, UINT, UINT, LPCOLESTR, ULONG, IUnknown**, ULONG, const CLSID*, LCID, DWORD, void*) {
    return S_OK;
}

// Plugged in again, the webcam takes the lowest numbers free, as on Linux (its old node may still be held).
std::string Describe(bool deskPlugged) {
    return std::string("card=\"Desk Cam\" picture=halves yuyv=640x480@30") + (deskPlugged ? "" : " unplugged") +
           "; card=\"Doc Cam\" picture=halves yuyv=640x480@30";
}

// In the child process, on the user-space V4L2 camera.
void Rounds() {
    if (!fakev4l2::Preloaded()) {
        std::printf("the user-space V4L2 camera is not preloaded\n");
        return;
    }
    vcam::DescriptionFile file(Describe(true));
    const std::string log = (file.Path().parent_path() / "device.log").string();
    setenv(fakev4l2::kDevicesVariable, "", 1);
    setenv(fakev4l2::kConfigVariable, file.Path().c_str(), 1);
    setenv(fakev4l2::kLogVariable, log.c_str(), 1);
    fakev4l2::SyncDescription();
    auto streamons = [&] {  // on any node
        size_t n = 0;
        for (const fakev4l2::LogLine& l : fakev4l2::ReadLog(log)) n += l.verb == "STREAMON";
        return n;
    };

    TApplication application;
    Unit1Initialization();
    SetPropertyFrameFunction(&ClosedAtOnce);
    Application->CreateForm(Form1);
    Form1->show();
    WaitUntil([&] { return streamons() == 1; }, 10s);
    const Figures start = Now();

    int failed = 0, rebuilds = 0, replugs = 0;
    const auto t0 = Clock::now();
    int dialogTurn = 0;
    while (rebuilds < kRebuilds || replugs < kReplugs) {
        const size_t before = streamons();
        const int previewed = CaptureState().PreviewRow;
        // A replug after every tenth rebuild, with the first camera previewed, so that it previews again by itself.
        const bool replugDue =
            replugs < kReplugs && (rebuilds >= (replugs + 1) * (kRebuilds / kReplugs) || rebuilds >= kRebuilds);
        if (replugDue && previewed == 0) {
            file.Write(Describe(false));
            fakev4l2::SyncDescription();
            file.Write(Describe(true));
            fakev4l2::SyncDescription();
            ++replugs;
        } else {
            if (previewed != 0) {
                Form1->ListBox1->SetItemIndex(0);  // a switch back
                Form1->ListBox1DblClick(nullptr);
            } else if (dialogTurn++ % 2 == 1) {
                Form1->Button1Click(nullptr);  // the settings dialog's stop and run
            } else {
                Form1->ListBox1->SetItemIndex(1);  // a switch
                Form1->ListBox1DblClick(nullptr);
            }
            ++rebuilds;
        }
        if (!WaitUntil([&] { return streamons() == before + 1; }, 10s)) ++failed;
    }
    const double seconds = bench::Seconds(Clock::now() - t0);
    const Figures end = Now();

    std::printf("%-8s %8s %8s %10s %8s\n", "", "fds", "threads", "rss KiB", "sources");
    std::printf("%-8s %8ld %8ld %10ld %8zu\n", "start", start.fds, start.threads, start.rssKiB, start.sources);
    std::printf("%-8s %8ld %8ld %10ld %8zu\n", "end", end.fds, end.threads, end.rssKiB, end.sources);
    std::printf("%d rebuilds and %d replugs in %.1f s (%.1f ms each), %d without a stream within 10 s\n", rebuilds,
                replugs, seconds, seconds * 1000 / (rebuilds + replugs), failed);
    std::printf("longrun_fds_growth %ld\nlongrun_threads_growth %ld\nlongrun_rss_growth_kib %ld\n", end.fds - start.fds,
                end.threads - start.threads, end.rssKiB - start.rssKiB);
    std::fflush(stdout);

    SetPropertyFrameFunction(nullptr);
    Application->DestroyComponents();
    Unit1Finalization();
    Application->FinalizeComSupport();
}

const bench::Register kLongRunRounds(
    "longrun-rounds", [] { Rounds(); }, true);

const bench::Register kLongRun("longrun", [] {
    std::printf(
        "The long run: %d rebuilds (double-click switches, the settings dialog's stop and run) and %d replugs\n"
        "of the previewed webcam on another node, on two webcams of the user-space V4L2 camera (640x480 YUYV,\n"
        "buffers that outlive their queue, as uvcvideo's); open fds, threads, resident memory and live source\n"
        "elements of the process at the start and the end\n",
        kRebuilds, kReplugs);
    QTemporaryDir runtime;  // the child's XDG_RUNTIME_DIR, private and gone with the run
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("XDG_RUNTIME_DIR"), runtime.path());
    env.insert(QStringLiteral("LD_PRELOAD"), QStringLiteral(VEMORA_BENCH_FAKE_V4L2_PRELOAD));
    env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
    env.insert(QStringLiteral("VEMORA_VCAM_DEVICES"), QStringLiteral("none"));
    std::fputs(bench::RunSectionInChild(env, "longrun-rounds").constData(), stdout);
});

}  // namespace
