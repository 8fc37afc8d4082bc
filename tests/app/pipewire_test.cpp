// The program with cameras a real PipeWire daemon offers: listed by their description, previewed, grabbed,
// removed during preview (no crash, the last frame kept, the CPU idle), published again and chosen again,
// and the format page of a 24-bit RGB camera; and with a daemon that answers late, or never: the window shows at
// once with the other cameras, a late daemon's cameras join the list, and the program ends promptly.
#include <QComboBox>
#include <QDialog>
#include <QEventLoop>
#include <QTimer>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "platform/com/com.h"  // before GLib, whose TRUE/FALSE macros would clash

#include <gst/gst.h>

#include "app/Project1.h"
#include "harness.h"
#include "pipewire_session.h"
#include "platform/dshow/device_providers.h"
#include "platform/dshow/dshow_internal.h"
#include "tests/common/bounded_call.h"
#include "tests/common/fake_daemons.h"

namespace {

using namespace std::chrono_literals;
using pwtest::CameraPicture;
using pwtest::Session;
using testbound::WithinBound;
using testdaemons::ScopedEnvironment;

// Far beyond what the start-up or the program's end may take with any daemon, far below the runner's time-out.
constexpr auto kBound = 10s;

std::vector<std::string> Rows(TForm1* form) {
    std::vector<std::string> rows;
    for (int i = 0; i < form->ListBox1->count(); ++i) rows.push_back(form->ListBox1->item(i)->text().toStdString());
    return rows;
}

bool Near(QRgb c, unsigned rgb, int tolerance) {
    return std::abs(qRed(c) - static_cast<int>((rgb >> 16) & 0xff)) <= tolerance &&
           std::abs(qGreen(c) - static_cast<int>((rgb >> 8) & 0xff)) <= tolerance &&
           std::abs(qBlue(c) - static_cast<int>(rgb & 0xff)) <= tolerance;
}

// Colours of the published cameras. YUV cameras go through BT.601 on the way: a few steps of tolerance.
constexpr unsigned kFirst = 0x2080c0;
constexpr unsigned kSecond = 0xd03050;
constexpr unsigned kThird = 0x40c060;
constexpr int kYuvTolerance = 10;

class PipeWireCameras : public FormFixture {
protected:
    static void SetUpTestSuite() {
        unavailable_ = Session::Unavailable();
        if (unavailable_.empty()) session_ = std::make_unique<Session>();
    }
    static void TearDownTestSuite() { session_.reset(); }

    void SetUp() override {
        if (!unavailable_.empty()) GTEST_SKIP() << "this machine cannot run a PipeWire daemon: " << unavailable_;
        ASSERT_TRUE(session_->Started()) << "the PipeWire daemon did not start:\n" << session_->Log();
    }
    void TearDown() override {
        FormFixture::TearDown();
        if (!session_) return;
        session_->KillAll();  // the next test starts with no camera
        EXPECT_TRUE(WaitFor([] { return session_->VideoSources().empty(); })) << "cameras left over";
    }

    // Publishes a camera and waits, bounded, until the daemon offers it.
    pid_t Publish(const std::string& description, const CameraPicture& picture) {
        pid_t pid = session_->Publish(description, picture);
        EXPECT_GT(pid, 0);
        EXPECT_TRUE(session_->WaitForSource(description, true)) << "not published:\n" << session_->Log();
        return pid;
    }

    bool WaitForPreview(unsigned rgb) {
        return WaitFor([&] { return Near(Render(form_->Panel1).pixel(80, 56), rgb, kYuvTolerance); },
                       std::chrono::seconds(10));
    }
    static bool WaitForSample() { return ::WaitForSample(std::chrono::seconds(10)); }
    // The still in Image1 is the camera's whole frame, of one colour.
    ::testing::AssertionResult StillIs(unsigned rgb, int width, int height, int tolerance) {
        DibDescription d;
        if (!GetDibDescription(form_->Image1->Picture().Handle(), &d))
            return ::testing::AssertionFailure() << "no still";
        if (d.width != width || std::abs(d.height) != height || d.bitCount != 24)
            return ::testing::AssertionFailure() << "still of " << d.width << "x" << d.height << "x" << d.bitCount;
        const auto* bits = static_cast<const uint8_t*>(d.bits);
        for (auto [x, y] : {std::pair{0, 0}, {width - 1, 0}, {width / 2, height / 2}, {0, height - 1}}) {
            const uint8_t* p = bits + static_cast<size_t>(y) * d.stride + static_cast<size_t>(x) * 3;
            const QRgb c = qRgb(p[2], p[1], p[0]);  // B,G,R bytes
            if (!Near(c, rgb, tolerance))
                return ::testing::AssertionFailure()
                       << "pixel " << x << "," << y << " is " << std::hex << (c & 0xffffff) << ", not " << rgb;
        }
        return ::testing::AssertionSuccess();
    }
    // Whether the preview keeps changing: frames of a moving picture arrive.
    bool PreviewMoves() {
        const QRgb first = Render(form_->Panel1).pixel(80, 30);
        return WaitFor([&] { return Render(form_->Panel1).pixel(80, 30) != first; }, std::chrono::seconds(10));
    }
    // The settings button, its property frame closed at once as by Cancel: the graph stops and runs again.
    void SettingsClosedAtOnce() {
        const TPropertyFrameFn previous =
            SetPropertyFrameFunction([](HWND, UINT, UINT, LPCOLESTR, ULONG, IUnknown**, ULONG, const CLSID*, LCID,
                                        DWORD, void*) -> HRESULT { return S_OK; });
        form_->Button1Click(nullptr);
        SetPropertyFrameFunction(previous);
    }
    // The state of the PipeWire source in the preview graph (VOID_PENDING when there is none).
    static GstState SourceState() {
        ComPtr<dshow_internal::IGraphInternal> graph;
        if (!CaptureState().Graph || FAILED(CaptureState().Graph.As(graph))) return GST_STATE_VOID_PENDING;
        GstState state = GST_STATE_VOID_PENDING;
        GstIterator* it = gst_bin_iterate_recurse(GST_BIN(graph->Pipeline()));
        GValue item = G_VALUE_INIT;
        while (gst_iterator_next(it, &item) == GST_ITERATOR_OK) {
            auto* element = GST_ELEMENT(g_value_get_object(&item));
            GstElementFactory* factory = gst_element_get_factory(element);
            if (factory && std::string(GST_OBJECT_NAME(factory)) == "pipewiresrc")
                gst_element_get_state(element, &state, nullptr, 0);
            g_value_reset(&item);
        }
        g_value_unset(&item);
        gst_iterator_free(it);
        return state;
    }
    void DoubleClickRow(int row) {
        DoubleClick(form_->ListBox1->viewport(), form_->ListBox1->visualItemRect(form_->ListBox1->item(row)).center());
    }

    static inline std::string unavailable_;
    static inline std::unique_ptr<Session> session_;
};

TEST_F(PipeWireCameras, CameraRemovedDuringPreviewLeavesTheWindowWorkingAndCanBeChosenAgain) {
    const std::string name = "PipeWire Камера";
    pid_t camera = Publish(name, {"YUY2", 640, 480, kFirst});
    StartReal("none");  // no virtual cameras: only what the daemon offers
    EXPECT_TRUE(Texts().empty());
    ASSERT_EQ(form_->ListBox1->count(), 1);
    EXPECT_EQ(form_->ListBox1->item(0)->text().toStdString(), name);
    form_->show();
    ASSERT_TRUE(WaitForPreview(kFirst));
    ASSERT_TRUE(WaitForSample());
    form_->Button2Click(nullptr);
    EXPECT_TRUE(Texts().empty());
    EXPECT_TRUE(StillIs(kFirst, 640, 480, kYuvTolerance));

    // The camera goes while its frames are held by the grabber and shown by the preview.
    session_->Kill(camera);
    ASSERT_TRUE(session_->WaitForSource(name, false));
    const double cpu0 = ProcessCpuSeconds();
    Idle(1000);
    const double cpu = ProcessCpuSeconds() - cpu0;
    EXPECT_LT(cpu, 0.3) << "the program keeps busy after its camera went";
    EXPECT_TRUE(Near(Render(form_->Panel1).pixel(80, 56), kFirst, kYuvTolerance)) << "the last frame is kept";
    const TBitmap none;
    form_->Image1->SetPicture(none);  // so that a still after this is this grab's
    form_->Button2Click(nullptr);     // reads the kept frame, whose memory PipeWire took back with the node
    if (Texts().empty())
        EXPECT_TRUE(StillIs(kFirst, 640, 480, kYuvTolerance));
    else
        EXPECT_EQ(Texts(), std::vector<std::string>{Msg(TMessage::GrabFailed)});
    boxes_.Clear();

    // Chosen while it is gone: it cannot be bound.
    DoubleClickRow(0);
    EXPECT_EQ(Texts(), std::vector<std::string>{Msg(TMessage::GraphFailed)});
    boxes_.Clear();

    // Published again, it is a new node of the same camera: the row reaches it.
    Publish(name, {"YUY2", 640, 480, kSecond});
    DoubleClickRow(0);
    EXPECT_TRUE(Texts().empty());
    EXPECT_TRUE(WaitForPreview(kSecond));
    ASSERT_TRUE(WaitForSample());
    form_->Button2Click(nullptr);
    EXPECT_TRUE(Texts().empty());
    EXPECT_TRUE(StillIs(kSecond, 640, 480, kYuvTolerance));
}

// The program's end with the camera streaming: the device watch stops GStreamer's PipeWire provider
// before the graph is released.
TEST_F(PipeWireCameras, ProgramEndsWhileItsCameraStreams) {
    Publish("PipeWire Camera", {"YUY2", 640, 480, kFirst});
    StartReal("none");
    form_->show();
    ASSERT_TRUE(WaitForPreview(kFirst));
    Idle(200);
    Stop();  // the program-end order, as at TearDown
}

TEST_F(PipeWireCameras, SettingsRunTheGraphAgainOnTheCameraAsItIsNow) {
    const std::string name = "PipeWire Moving";
    pid_t camera = Publish(name, {"YUY2", 640, 480, 0, 30, true});
    StartReal("none");
    ASSERT_EQ(form_->ListBox1->count(), 1);
    form_->show();
    ASSERT_TRUE(WaitForSample());
    EXPECT_TRUE(PreviewMoves());
    SettingsClosedAtOnce();  // the stream is opened afresh on the same node
    EXPECT_TRUE(PreviewMoves());
    EXPECT_EQ(session_->VideoStreams().size(), 1u);  // the preview's stream, as the daemon sees it

    // Stopped and run again after its camera went: the stream the last run had is closed, and nothing is started
    // on the missing node (a source started there waits for PipeWire's half-minute time-out, then ends the run
    // with a stream error), all without holding the UI thread.
    session_->Kill(camera);
    ASSERT_TRUE(session_->WaitForSource(name, false));
    WithinBound(kBound, "Stop and Run on a PipeWire camera that went", [&] { SettingsClosedAtOnce(); });
    EXPECT_EQ(SourceState(), GST_STATE_NULL) << "the source was started for the camera that went";
    EXPECT_TRUE(WaitFor([] { return session_->VideoStreams().empty(); }, 5s)) << "the last run's stream stays open";
    Idle(300);
    EXPECT_TRUE(Texts().empty());
    form_->Button2Click(nullptr);  // the frame the grabber kept over the stop
    EXPECT_TRUE(Texts().empty());
    EXPECT_FALSE(form_->Image1->Picture().Empty());

    // Published again, the next run finds the new node.
    Publish(name, {"YUY2", 640, 480, kThird});
    SettingsClosedAtOnce();
    EXPECT_TRUE(WaitForPreview(kThird));
    EXPECT_EQ(SourceState(), GST_STATE_PLAYING);
    EXPECT_TRUE(Texts().empty());
}

// A daemon that answers late: at start-up it is left out, the window shows with the other cameras, and its camera
// joins the list through the device watch once it answers.
TEST_F(PipeWireCameras, ALateDaemonsCameraJoinsTheListOnceItAnswers) {
    const std::string name = "PipeWire Late";
    Publish(name, {"YUY2", 640, 480, kFirst});
    const char* runtime = std::getenv("PIPEWIRE_RUNTIME_DIR");
    ASSERT_TRUE(runtime);
    // Its first answer comes a second after the listing has stopped waiting.
    testdaemons::LateProxy late(std::string(runtime) + "/pipewire-late", std::string(runtime) + "/pipewire-0",
                                dshow_internal::kProviderAnswerWait + 1s);
    ASSERT_TRUE(late.ok());
    ScopedEnvironment remote{{"PIPEWIRE_REMOTE", "pipewire-late"}};  // this process only; the publishers are out

    const auto took = WithinBound(kBound, "the start-up with a late PipeWire daemon", [&] { StartReal("name=Alpha"); });
    std::printf("start-up with a PipeWire daemon that answers late: %lld ms\n", static_cast<long long>(took.count()));
    EXPECT_GE(late.Accepted(), 1) << "PipeWire's provider never reached the late daemon";
    EXPECT_EQ(Rows(form_), std::vector<std::string>{"Alpha"});
    EXPECT_TRUE(Texts().empty());
    form_->show();
    EXPECT_TRUE(WaitFor([&] { return Rows(form_).size() == 2; }, 20s)) << "the late daemon's camera did not join";
    EXPECT_EQ(Rows(form_), (std::vector<std::string>{"Alpha", name}));
    WithinBound(kBound, "the program end with a late PipeWire daemon", [&] { Stop(); });
}

// A daemon that stops answering while its camera previews: Stop and Run, and the program's end, go on without it
// (closing the last PipeWire client of the process waits for the daemon's answer, up to half a minute).
TEST_F(PipeWireCameras, ADaemonThatStopsAnsweringHoldsUpNeitherStopAndRunNorTheProgramsEnd) {
    const std::string name = "PipeWire Frozen";
    Publish(name, {"YUY2", 640, 480, kFirst});
    const char* runtime = std::getenv("PIPEWIRE_RUNTIME_DIR");
    ASSERT_TRUE(runtime);
    testdaemons::LateProxy daemon(std::string(runtime) + "/pipewire-front", std::string(runtime) + "/pipewire-0", 0s);
    ASSERT_TRUE(daemon.ok());
    ScopedEnvironment remote{{"PIPEWIRE_REMOTE", "pipewire-front"}};  // this process only
    StartReal("none");
    ASSERT_EQ(Rows(form_), std::vector<std::string>{name});
    form_->show();
    ASSERT_TRUE(WaitForPreview(kFirst)) << "no preview through the daemon's front";
    EXPECT_GE(daemon.Accepted(), 1) << "PipeWire's elements never reached the daemon's front";

    daemon.Freeze();
    auto t1 = WithinBound(kBound, "Stop and Run with a daemon that stopped answering", [&] { SettingsClosedAtOnce(); });
    auto t2 = WithinBound(kBound, "the program end with a daemon that stopped answering", [&] { Stop(); });
    std::printf("with a daemon that stopped answering: Stop and Run %lld ms, the program end %lld ms\n",
                static_cast<long long>(t1.count()), static_cast<long long>(t2.count()));
}

// The previewed camera's publisher ends and starts again (a camera replugged behind the daemon): a new node of the
// same camera, which the preview takes by itself; the list and its selection stay.
TEST_F(PipeWireCameras, ThePreviewedCameraPublishedAgainIsPreviewedByItself) {
    const std::string name = "PipeWire Back";
    pid_t camera = Publish(name, {"YUY2", 640, 480, kFirst});
    StartReal("none");
    ASSERT_EQ(form_->ListBox1->count(), 1);
    form_->show();
    ASSERT_TRUE(WaitForPreview(kFirst));
    // Another camera appearing shows the watch follows the daemon.
    Publish("PipeWire Other", {"YUY2", 320, 240, kThird});
    ASSERT_TRUE(WaitFor([&] { return form_->ListBox1->count() == 2; }, std::chrono::seconds(10)));

    session_->Kill(camera);
    ASSERT_TRUE(session_->WaitForSource(name, false));
    Idle(300);
    EXPECT_TRUE(Near(Render(form_->Panel1).pixel(80, 56), kFirst, kYuvTolerance)) << "the last frame is kept";
    Publish(name, {"YUY2", 640, 480, kSecond});
    EXPECT_TRUE(WaitForPreview(kSecond)) << "the camera published again is not previewed";
    EXPECT_EQ(form_->ListBox1->count(), 2);
    EXPECT_EQ(form_->ListBox1->ItemIndex(), 0);
    EXPECT_TRUE(Texts().empty());
}

TEST_F(PipeWireCameras, Rgb24CameraHasAReadableFormatNameAndKeepsItsColours) {
    const std::string name = "PipeWire RGB";
    Publish(name, {"RGB", 320, 240, kSecond});
    StartReal("none");
    ASSERT_EQ(form_->ListBox1->count(), 1);
    EXPECT_EQ(form_->ListBox1->item(0)->text().toStdString(), name);
    ASSERT_TRUE(WaitForSample());
    form_->Button2Click(nullptr);
    EXPECT_TRUE(Texts().empty());
    EXPECT_TRUE(StillIs(kSecond, 320, 240, 2));  // R,G,B bytes become B,G,R without a colour matrix

    // The settings button's real property frame: what its format page shows, then Cancel.
    QStringList formats;
    QString shownSize;
    QTimer reader;
    reader.setInterval(10);
    QObject::connect(&reader, &QTimer::timeout, [&] {
        auto* dialog = qobject_cast<QDialog*>(QApplication::activeModalWidget());
        auto* format = dialog ? dialog->findChild<QComboBox*>(QStringLiteral("pixelFormat")) : nullptr;
        auto* size = dialog ? dialog->findChild<QComboBox*>(QStringLiteral("frameSize")) : nullptr;
        if (!format || !size) return;
        for (int i = 0; i < format->count(); ++i) formats << format->itemText(i);
        shownSize = size->currentText();
        reader.stop();
        dialog->reject();
    });
    reader.start();
    QTimer watchdog;
    watchdog.setSingleShot(true);
    QObject::connect(&watchdog, &QTimer::timeout, [] {
        if (QWidget* modal = QApplication::activeModalWidget()) modal->close();
    });
    watchdog.start(10000);
    form_->Button1Click(nullptr);
    EXPECT_EQ(formats, QStringList{QStringLiteral("RGB 24-bit")});
    EXPECT_EQ(shownSize, QString::fromUtf8("320 × 240"));
}

// A daemon that accepts connections and never answers, as one stuck on something else.
class SilentPipeWireDaemon : public FormFixture {
protected:
    void SetUp() override {
        if (!gst_is_initialized()) gst_init(nullptr, nullptr);
        GstDeviceProviderFactory* provider = gst_device_provider_factory_find("pipewiredeviceprovider");
        if (!provider) GTEST_SKIP() << "GStreamer's PipeWire provider is not installed (gstreamer1.0-pipewire)";
        gst_object_unref(provider);
        daemon_.emplace();
        ASSERT_FALSE(daemon_->runtimePath().empty());
        ASSERT_TRUE(daemon_->ok());
    }
    void TearDown() override {
        FormFixture::TearDown();
        daemon_.reset();
    }

    std::optional<testdaemons::SilentPipeWire> daemon_;
};

TEST_F(SilentPipeWireDaemon, TheWindowShowsAtOnceWithTheOtherCamerasAndTheProgramEndsPromptly) {
    auto took = WithinBound(kBound, "the start-up with a silent PipeWire daemon", [&] { StartReal("name=Alpha"); });
    std::printf("start-up with a PipeWire daemon that never answers: %lld ms\n", static_cast<long long>(took.count()));
    EXPECT_GE(daemon_->Accepted(), 1) << "PipeWire's provider never reached the silent daemon";
    EXPECT_EQ(Rows(form_), std::vector<std::string>{"Alpha"});
    EXPECT_TRUE(Texts().empty());
    form_->show();
    EXPECT_TRUE(WaitFor(
        [] {
            LONG size = 0;
            auto& s = CaptureState();
            return s.Grabber && SUCCEEDED(s.Grabber->GetCurrentBuffer(&size, nullptr)) && size > 0;
        },
        10s))
        << "the other camera does not preview";
    // Its settings: the graph stops and runs again, and nothing waits on the daemon.
    const TPropertyFrameFn previous =
        SetPropertyFrameFunction([](HWND, UINT, UINT, LPCOLESTR, ULONG, IUnknown**, ULONG, const CLSID*, LCID, DWORD,
                                    void*) -> HRESULT { return S_OK; });
    WithinBound(kBound, "Stop and Run with a silent PipeWire daemon", [&] { form_->Button1Click(nullptr); });
    SetPropertyFrameFunction(previous);
    EXPECT_TRUE(Texts().empty());
    took = WithinBound(kBound, "the program end with a silent PipeWire daemon", [&] { Stop(); });
    std::printf("program end with a PipeWire daemon that never answers: %lld ms\n",
                static_cast<long long>(took.count()));
}

// The tests reach the daemon through GStreamer's PipeWire elements, found in the tests' private
// registry on the system plugin path: installed beside GStreamer's own plugins, they must be in it
// (else the tests above would skip where they ought to run).
TEST(PipeWireRegistry, TheTestsRegistryHoldsThePipeWireElementsInstalledBesideGStreamersOwn) {
    if (!gst_is_initialized()) gst_init(nullptr, nullptr);
    GstPlugin* core = gst_registry_find_plugin(gst_registry_get(), "coreelements");
    ASSERT_NE(core, nullptr);
    const std::filesystem::path dir = std::filesystem::path(gst_plugin_get_filename(core)).parent_path();
    gst_object_unref(core);
    if (!std::filesystem::exists(dir / "libgstpipewire.so"))
        GTEST_SKIP() << "gstreamer1.0-pipewire is not installed (no " << (dir / "libgstpipewire.so") << ")";
    for (const char* element : {"pipewiresrc", "pipewiresink"}) {
        GstElementFactory* factory = gst_element_factory_find(element);
        EXPECT_NE(factory, nullptr) << element << " is installed but not in the registry";
        if (factory) gst_object_unref(factory);
    }
    GstDeviceProviderFactory* provider = gst_device_provider_factory_find("pipewiredeviceprovider");
    EXPECT_NE(provider, nullptr);
    if (provider) gst_object_unref(provider);
}

}  // namespace
