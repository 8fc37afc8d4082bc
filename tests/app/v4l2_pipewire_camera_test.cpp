// The program on a USB webcam that another program holds while PipeWire offers a node of it: the user-space V4L2
// camera preloaded into this process and into a private PipeWire daemon (its SPA V4L2 monitor makes the node).
#include <fcntl.h>
#include <linux/videodev2.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "fake_v4l2.h"
#include "harness.h"
#include "pipewire_session.h"
#include "tests/olepro/fakes.h"
#include "vcam_description_file.h"

namespace {

using namespace std::chrono_literals;

// One mode, the node fixed (each process numbers the nodes by the handles it holds itself).
const std::string kWebcam =
    "card=\"Desk Cam\" node=/dev/video0 picture=halves top=c83c28 bottom=285ad2 yuyv=640x480@30";

bool Near(QRgb c, int r, int g, int b) {
    return std::abs(qRed(c) - r) <= 12 && std::abs(qGreen(c) - g) <= 12 && std::abs(qBlue(c) - b) <= 12;
}

// An open file of the node that owns its stream, as another program's that set a format.
class StreamOwner {
public:
    StreamOwner() : fd_(::open("/dev/video0", O_RDWR)) {
        v4l2_format f{};
        f.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
        if (fd_ >= 0 && ::ioctl(fd_, VIDIOC_G_FMT, &f) == 0) owns_ = ::ioctl(fd_, VIDIOC_S_FMT, &f) == 0;
    }
    ~StreamOwner() {
        if (fd_ >= 0) ::close(fd_);
    }
    StreamOwner(const StreamOwner&) = delete;
    StreamOwner& operator=(const StreamOwner&) = delete;
    bool owns() const { return owns_; }

private:
    int fd_;
    bool owns_ = false;
};

class V4l2ThroughPipeWire : public FormFixture {
protected:
    static void SetUpTestSuite() {
        unavailable_ = pwtest::Session::Unavailable();
        if (!unavailable_.empty() || !fakev4l2::Preloaded()) return;
        file_ = std::make_unique<vcam::DescriptionFile>(kWebcam);
        // This process and the daemon: one description. Each has a camera of its own (no lock folder): the file
        // that owns this process's stream stands for the other program, and the daemon still reaches the camera.
        const std::vector<std::string> vars = {std::string(fakev4l2::kDevicesVariable) + "=",
                                               std::string(fakev4l2::kConfigVariable) + "=" + file_->Path().string()};
        for (const std::string& v : vars)
            setenv(v.substr(0, v.find('=')).c_str(), v.substr(v.find('=') + 1).c_str(), 1);
        std::vector<std::string> daemonEnv = vars;
        daemonEnv.push_back(std::string("LD_PRELOAD=") + std::getenv("LD_PRELOAD"));
        // In a sanitizer build the preload carries the runtime: the daemons' own leaks are not ours to report.
        if (const char* asan = std::getenv("ASAN_OPTIONS"))
            daemonEnv.push_back(std::string("ASAN_OPTIONS=") + asan + ":detect_leaks=0");
        session_ = std::make_unique<pwtest::Session>(daemonEnv);
    }
    static void TearDownTestSuite() {
        session_.reset();
        file_.reset();
    }
    void SetUp() override {
        if (!unavailable_.empty()) GTEST_SKIP() << "this machine cannot run a PipeWire daemon: " << unavailable_;
        ASSERT_TRUE(fakev4l2::Preloaded()) << "the user-space V4L2 camera is not preloaded (LD_PRELOAD)";
        ASSERT_TRUE(session_ && session_->Started()) << (session_ ? session_->Log() : std::string());
        ASSERT_TRUE(session_->WaitForSource("Desk Cam (V4L2)", true)) << session_->Log();
        ASSERT_GE(fakev4l2::SyncDescription(), 0);
    }

    bool WaitForPreview() {
        return WaitFor(
            [&] {
                const QImage img = Render(form_->Panel1);
                return Near(img.pixel(80, 30), 200, 60, 40) && Near(img.pixel(80, 90), 40, 90, 210);
            },
            10s);
    }
    bool PreviewMoves() {
        const QImage before = Render(form_->Panel1).copy(0, 0, 60, 12);
        return WaitFor([&] { return Render(form_->Panel1).copy(0, 0, 60, 12) != before; }, 3s);
    }

    // Presses the settings button; `act` drives the frame it opens. Returns whether the frame opened and closed.
    bool OpenSettings(const std::function<void(QDialog*)>& act) {
        olepro_test::ModalDriver driver(act, 10000);
        form_->Button1->click();
        return driver.ran() && !driver.timedOut();
    }

    static inline std::string unavailable_;
    static inline std::unique_ptr<vcam::DescriptionFile> file_;
    static inline std::unique_ptr<pwtest::Session> session_;
};

// The V4L2 node taken by another program: the program previews the camera through PipeWire's node of it instead of
// failing: no message, one row (the V4L2 one), the picture moving, and the daemon streaming it to this process.
TEST_F(V4l2ThroughPipeWire, AWebcamAnotherProgramHoldsPreviewsThroughPipeWiresNodeOfIt) {
    StreamOwner other;
    ASSERT_TRUE(other.owns());
    StartReal("none");
    form_->show();
    EXPECT_TRUE(Texts().empty()) << Texts().front();
    ASSERT_EQ(form_->ListBox1->count(), 1);
    EXPECT_EQ(form_->ListBox1->item(0)->text().toStdString(), "Desk Cam");
    EXPECT_TRUE(WaitForPreview()) << "no picture through PipeWire";
    EXPECT_TRUE(PreviewMoves()) << "frozen";
    EXPECT_TRUE(WaitFor([&] { return session_->VideoStreams().size() == 1; }, 5s)) << "not through PipeWire";
}

// Previewed at its V4L2 node, the camera is taken by another program while its settings are open: once the dialog
// closes, the preview comes back through PipeWire's node of it, with no message.
TEST_F(V4l2ThroughPipeWire, AWebcamTakenWhileItsSettingsAreOpenPreviewsThroughPipeWireAfterwards) {
    StartReal("none");
    form_->show();
    EXPECT_TRUE(Texts().empty()) << Texts().front();
    ASSERT_TRUE(WaitForPreview());
    EXPECT_TRUE(session_->VideoStreams().empty()) << "previewed through PipeWire while the node was free";

    std::unique_ptr<StreamOwner> other;
    ASSERT_TRUE(OpenSettings([&](QDialog* dialog) {
        other = std::make_unique<StreamOwner>();
        dialog->reject();
    }));
    ASSERT_TRUE(other && other->owns()) << "the stream was not free for another program while the dialog was open";
    EXPECT_TRUE(Texts().empty()) << Texts().front();
    EXPECT_EQ(CaptureState().PreviewRow, 0);
    EXPECT_TRUE(WaitFor([&] { return session_->VideoStreams().size() == 1; }, 5s)) << "not through PipeWire";
    EXPECT_TRUE(WaitForPreview()) << "no picture through PipeWire";
    EXPECT_TRUE(PreviewMoves()) << "frozen";
}

}  // namespace
