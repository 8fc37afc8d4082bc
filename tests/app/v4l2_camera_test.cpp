// The program on USB webcams as Linux offers them, through GStreamer's own V4L2 device provider and v4l2src on the
// user-space V4L2 camera preloaded into this process: listed by card name, previewed in the mode it starts in,
// switched and grabbed, its format page and controls page against what the driver reports and holds, a busy
// device, and one pulled out during preview and plugged in again.
#include <fcntl.h>
#include <linux/videodev2.h>
#include <sys/ioctl.h>
#include <time.h>
#include <unistd.h>

#include <QCheckBox>
#include <QComboBox>
#include <QDialog>
#include <QDialogButtonBox>
#include <QEventLoop>
#include <QLabel>
#include <QPushButton>
#include <QSpinBox>
#include <QTabWidget>
#include <QTextDocumentFragment>
#include <QTimer>
#include <algorithm>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "app/hotplug.h"
#include "fake_v4l2.h"
#include "harness.h"
#include "platform/dshow/capture_filter_testing.h"
#include "platform/dshow/device_watch_testing.h"
#include "tests/olepro/fakes.h"
#include "tests/v4l2/v4l2_test_util.h"
#include "vcam_description_file.h"
#include "vcam_pattern.h"

namespace {

using namespace std::chrono_literals;

constexpr vcam::Rgb kTop{200, 60, 40};
constexpr vcam::Rgb kBottom{40, 90, 210};
constexpr vcam::Rgb kTop2{40, 180, 60};
constexpr vcam::Rgb kBottom2{220, 200, 50};

bool Near(QRgb c, vcam::Rgb want, int tolerance = 14) {
    return std::abs(qRed(c) - want.r) <= tolerance && std::abs(qGreen(c) - want.g) <= tolerance &&
           std::abs(qBlue(c) - want.b) <= tolerance;
}

// The driver as a program of its own would see it: its own open file of the node.
class Node {
public:
    explicit Node(const char* path) : fd_(::open(path, O_RDWR | O_NONBLOCK | O_CLOEXEC)) {}
    ~Node() {
        if (fd_ >= 0) ::close(fd_);
    }
    Node(const Node&) = delete;
    Node& operator=(const Node&) = delete;
    bool ok() const { return fd_ >= 0; }
    int ioctl(unsigned long request, void* arg) const { return ::ioctl(fd_, request, arg); }

private:
    int fd_;
};

std::string FourCcText(uint32_t f) {
    return {static_cast<char>(f & 0xff), static_cast<char>((f >> 8) & 0xff), static_cast<char>((f >> 16) & 0xff),
            static_cast<char>((f >> 24) & 0xff)};
}

// What the format page calls a V4L2 pixel format.
QString PageName(uint32_t fourcc) {
    switch (fourcc) {
        case V4L2_PIX_FMT_YUYV:
            return QStringLiteral("YUYV 4:2:2");
        case V4L2_PIX_FMT_NV12:
            return QStringLiteral("NV12");
        case V4L2_PIX_FMT_MJPEG:
            return QStringLiteral("MJPEG");
    }
    return QString::fromStdString(FourCcText(fourcc));
}

// The rate text the format page shows for a frame interval num/den.
QString RateText(uint32_t num, uint32_t den) {
    const long long hundredths = std::llround(100.0 * den / num);
    QString text = QString::number(hundredths / 100);
    if (long long fraction = hundredths % 100; fraction != 0) {
        text += QLatin1Char(',');
        text += fraction % 10 == 0 ? QString::number(fraction / 10) : QString::asprintf("%02lld", fraction);
    }
    return text + QString::fromUtf8(" кадр/с");
}

// Every mode the driver offers, as "format | size | rate" lines of the page's texts.
std::set<QString> DriverModes(const Node& node) {
    std::set<QString> modes;
    for (uint32_t i = 0;; ++i) {
        v4l2_fmtdesc f{};
        f.index = i;
        f.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
        if (node.ioctl(VIDIOC_ENUM_FMT, &f) != 0) break;
        for (uint32_t j = 0;; ++j) {
            v4l2_frmsizeenum s{};
            s.index = j;
            s.pixel_format = f.pixelformat;
            if (node.ioctl(VIDIOC_ENUM_FRAMESIZES, &s) != 0 || s.type != V4L2_FRMSIZE_TYPE_DISCRETE) break;
            for (uint32_t k = 0;; ++k) {
                v4l2_frmivalenum iv{};
                iv.index = k;
                iv.pixel_format = f.pixelformat;
                iv.width = s.discrete.width;
                iv.height = s.discrete.height;
                if (node.ioctl(VIDIOC_ENUM_FRAMEINTERVALS, &iv) != 0 || iv.type != V4L2_FRMIVAL_TYPE_DISCRETE) break;
                modes.insert(PageName(f.pixelformat) + " | " +
                             QString::fromUtf8("%1 × %2").arg(s.discrete.width).arg(s.discrete.height) + " | " +
                             RateText(iv.discrete.numerator, iv.discrete.denominator));
            }
        }
    }
    return modes;
}

struct DriverControl {
    v4l2_query_ext_ctrl query{};
    int64_t value = 0;
    std::vector<std::pair<uint32_t, std::string>> menu;  // index, name
};

// Every control the driver offers, with its menu items and the value it holds.
std::vector<DriverControl> DriverControls(const Node& node) {
    std::vector<DriverControl> out;
    uint32_t id = V4L2_CTRL_FLAG_NEXT_CTRL;
    while (true) {
        DriverControl c;
        c.query.id = id;
        if (node.ioctl(VIDIOC_QUERY_EXT_CTRL, &c.query) != 0) break;
        id = c.query.id | V4L2_CTRL_FLAG_NEXT_CTRL;
        if (c.query.type == V4L2_CTRL_TYPE_CTRL_CLASS) continue;
        if (c.query.type == V4L2_CTRL_TYPE_MENU)
            for (int64_t i = c.query.minimum; i <= c.query.maximum; ++i) {
                v4l2_querymenu m{};
                m.id = c.query.id;
                m.index = static_cast<uint32_t>(i);
                if (node.ioctl(VIDIOC_QUERYMENU, &m) == 0)
                    c.menu.emplace_back(static_cast<uint32_t>(i), reinterpret_cast<const char*>(m.name));
            }
        v4l2_control v{};
        v.id = c.query.id;
        if (!(c.query.flags & V4L2_CTRL_FLAG_WRITE_ONLY) && node.ioctl(VIDIOC_G_CTRL, &v) == 0) c.value = v.value;
        out.push_back(std::move(c));
    }
    return out;
}

int64_t DeviceValue(const char* path, uint32_t id) {
    Node node(path);
    v4l2_control v{};
    v.id = id;
    EXPECT_EQ(node.ioctl(VIDIOC_G_CTRL, &v), 0) << std::hex << id;
    return v.value;
}

void PressOk(QDialog* dialog) {
    dialog->findChild<QDialogButtonBox*>()->button(QDialogButtonBox::Ok)->click();
}

// The program on the user-space V4L2 cameras of a description file (no virtual cameras), with the device's log.
class V4l2Viewer : public FormFixture {
protected:
    void SetUp() override {
        ASSERT_TRUE(fakev4l2::Preloaded()) << "the user-space V4L2 camera is not preloaded (LD_PRELOAD)";
    }
    void StartOn(const std::string& description) {
        ASSERT_NO_FATAL_FAILURE(Describe(description));
        StartReal("none");
    }
    // Starts on the cameras with the window shown, and waits until a grab has the `width` x `height` picture.
    void StartShown(const std::string& description, int width, int height) {
        ASSERT_NO_FATAL_FAILURE(StartOn(description));
        form_->show();
        ASSERT_TRUE(WaitForSample(static_cast<LONG>(DibStride(width, 24) * height)));
    }
    // The cameras, plugged in, before the program starts.
    void Describe(const std::string& description) {
        file_ = std::make_unique<vcam::DescriptionFile>(description);
        ASSERT_TRUE(file_->ok());
        log_ = v4l2test::UseDescriptionFile(*file_);
        ASSERT_GE(fakev4l2::SyncDescription(), 0);
    }
    // Plugs cameras in and out as the description now says; applied at once.
    void Replug(const std::string& description) {
        ASSERT_TRUE(file_->Write(description));
        ASSERT_GE(fakev4l2::SyncDescription(), 0);
    }

    std::vector<fakev4l2::LogLine> Log(const char* node, const char* verb) const {
        return fakev4l2::LogLines(log_, node, verb);
    }
    // The arguments of the node's last line of this verb, "" when there is none.
    std::string Last(const char* node, const char* verb) const {
        auto lines = Log(node, verb);
        if (lines.empty()) return "";
        std::string text;
        for (const std::string& a : lines.back().args) text += (text.empty() ? "" : " ") + a;
        return text;
    }
    bool WaitForLog(const char* node, const char* verb, const std::string& args) {
        return WaitFor([&] { return Last(node, verb) == args; });
    }

    std::vector<std::string> Rows() const {
        std::vector<std::string> rows;
        for (int i = 0; i < form_->ListBox1->count(); ++i)
            rows.push_back(form_->ListBox1->item(i)->text().toStdString());
        return rows;
    }
    void DoubleClickRow(int row) {
        DoubleClick(form_->ListBox1->viewport(), form_->ListBox1->visualItemRect(form_->ListBox1->item(row)).center());
    }
    bool WaitForPreview(vcam::Rgb top, vcam::Rgb bottom) {
        return WaitFor(
            [&] {
                const QImage img = Render(form_->Panel1);
                return Near(img.pixel(80, 30), top) && Near(img.pixel(80, 90), bottom);
            },
            10s);
    }
    // The preview's counter corner, to see whether frames still come.
    QImage Counter() const { return Render(form_->Panel1).copy(0, 0, 60, 12); }
    bool PreviewMoves() {
        const QImage before = Counter();
        return WaitFor([&] { return Counter() != before; }, 2s);
    }
    static bool WaitForSample(LONG bytes) { return ::WaitForSample(10s, bytes); }
    // "Старт", and the still it gives: the camera's whole frame with its two halves.
    ::testing::AssertionResult GrabIs(int width, int height, vcam::Rgb top, vcam::Rgb bottom, int tolerance) {
        form_->Button2Click(nullptr);
        if (!Texts().empty()) return ::testing::AssertionFailure() << "message: " << Texts().front();
        DibDescription d;
        if (!GetDibDescription(form_->Image1->Picture().Handle(), &d))
            return ::testing::AssertionFailure() << "no still";
        if (d.width != width || d.height != -height || d.bitCount != 24)
            return ::testing::AssertionFailure() << "still of " << d.width << "x" << d.height << "x" << d.bitCount;
        const vcam::BgrView view{static_cast<const uint8_t*>(d.bits), d.width, height,
                                 static_cast<ptrdiff_t>(d.stride)};
        const vcam::CheckResult halves = vcam::CheckHalves(view, top, bottom, tolerance, 8);
        if (!halves.ok)
            return ::testing::AssertionFailure()
                   << halves.badPixels << " pixels unlike the halves, first at " << halves.firstBad;
        return ::testing::AssertionSuccess();
    }
    // The first camera's picture (kTop over kBottom) previews and moves, and a grab is its whole 1920x1080 frame.
    void ExpectTheWebcamLive() {
        EXPECT_TRUE(WaitForPreview(kTop, kBottom));
        EXPECT_TRUE(PreviewMoves());
        ASSERT_TRUE(WaitForSample(static_cast<LONG>(DibStride(1920, 24) * 1080)));
        EXPECT_TRUE(GrabIs(1920, 1080, kTop, kBottom, 8));
    }

    // Presses the settings button; `act` drives the frame it opens. Returns whether the frame opened and closed.
    bool OpenSettings(const std::function<void(QDialog*)>& act) {
        olepro_test::ModalDriver driver(act, 10000);
        form_->Button1->click();
        return driver.ran() && !driver.timedOut();
    }

    std::unique_ptr<vcam::DescriptionFile> file_;
    std::string log_;
};

const std::string kWebcam = "card=\"Desk Cam\" picture=halves top=c83c28 bottom=285ad2";  // the default modes

TEST_F(V4l2Viewer, ListedByCardNamePreviewedInFullMotionSwitchedAndGrabbed) {
    StartOn(kWebcam + "; card=\"Doc Cam\" picture=halves top=28b43c bottom=dcc832 yuyv=640x480@30,320x240@30");
    EXPECT_TRUE(Texts().empty());
    EXPECT_EQ(Rows(), (std::vector<std::string>{"Desk Cam", "Doc Cam"}));
    form_->show();

    // A typical webcam starts in MJPEG 1920x1080 at 30 fps: the device was set to it and streams it.
    EXPECT_TRUE(WaitForLog("/dev/video0", "STREAMON", "MJPG 1920x1080 1/30"));
    EXPECT_EQ(Last("/dev/video0", "S_FMT"), "MJPG 1920x1080");
    EXPECT_EQ(Last("/dev/video0", "S_PARM"), "1/30");
    ASSERT_NO_FATAL_FAILURE(ExpectTheWebcamLive());

    // The second camera: YUYV 640x480, its own picture.
    DoubleClickRow(1);
    EXPECT_TRUE(Texts().empty());
    EXPECT_TRUE(WaitForLog("/dev/video2", "STREAMON", "YUYV 640x480 1/30"));
    EXPECT_TRUE(WaitForPreview(kTop2, kBottom2));
    ASSERT_TRUE(WaitForSample(static_cast<LONG>(DibStride(640, 24) * 480)));
    EXPECT_TRUE(GrabIs(640, 480, kTop2, kBottom2, 5));
    // The first camera was let go: its stream stopped and its buffers freed.
    EXPECT_EQ(Last("/dev/video0", "STREAMOFF"), "");
    EXPECT_FALSE(Log("/dev/video0", "STREAMOFF").empty());

    // And back.
    DoubleClickRow(0);
    EXPECT_TRUE(Texts().empty());
    EXPECT_TRUE(WaitForPreview(kTop, kBottom));
    ASSERT_TRUE(WaitForSample(static_cast<LONG>(DibStride(1920, 24) * 1080)));
    EXPECT_TRUE(GrabIs(1920, 1080, kTop, kBottom, 8));
}

// The format page lists exactly what the driver enumerates; a mode picked there is what the device is set to and
// what the next grab has.
TEST_F(V4l2Viewer, FormatPageListsTheDriversModesAndAChangeReachesTheDevice) {
    ASSERT_NO_FATAL_FAILURE(StartShown(kWebcam, 1920, 1080));
    std::set<QString> driver;
    {
        Node node("/dev/video0");
        ASSERT_TRUE(node.ok());
        driver = DriverModes(node);
    }
    ASSERT_EQ(driver.size(), 8u);  // YUYV 640x480 at 30 and 15, 1280x720, 1920x1080; MJPEG alike

    std::set<QString> page;
    std::vector<QString> pageOrder;
    QString current;
    ASSERT_TRUE(OpenSettings([&](QDialog* dialog) {
        auto* format = dialog->findChild<QComboBox*>(QStringLiteral("pixelFormat"));
        auto* size = dialog->findChild<QComboBox*>(QStringLiteral("frameSize"));
        auto* rate = dialog->findChild<QComboBox*>(QStringLiteral("frameRate"));
        current = format->currentText() + " | " + size->currentText() + " | " + rate->currentText();
        for (int f = 0; f < format->count(); ++f) {
            format->setCurrentIndex(f);
            for (int z = 0; z < size->count(); ++z) {
                size->setCurrentIndex(z);
                for (int r = 0; r < rate->count(); ++r) {
                    const QString mode = format->itemText(f) + " | " + size->itemText(z) + " | " + rate->itemText(r);
                    page.insert(mode);
                    pageOrder.push_back(mode);
                }
            }
        }
        format->setCurrentIndex(format->findText(QStringLiteral("YUYV 4:2:2")));
        size->setCurrentIndex(size->findText(QString::fromUtf8("640 × 480")));
        rate->setCurrentIndex(rate->findText(QString::fromUtf8("15 кадр/с")));
        PressOk(dialog);
    }));
    EXPECT_EQ(current, QString::fromUtf8("MJPEG | 1920 × 1080 | 30 кадр/с"));
    EXPECT_EQ(page, driver);
    EXPECT_EQ(pageOrder.size(), page.size()) << "a mode listed twice";

    EXPECT_TRUE(WaitForLog("/dev/video0", "STREAMON", "YUYV 640x480 1/15"));
    EXPECT_EQ(Last("/dev/video0", "S_FMT"), "YUYV 640x480");
    EXPECT_EQ(Last("/dev/video0", "S_PARM"), "1/15");
    ASSERT_TRUE(WaitForSample(static_cast<LONG>(DibStride(640, 24) * 480)));
    EXPECT_TRUE(GrabIs(640, 480, kTop, kBottom, 5));

    // Reopened, the page shows what the device now runs.
    ASSERT_TRUE(OpenSettings([&](QDialog* dialog) {
        current = dialog->findChild<QComboBox*>(QStringLiteral("pixelFormat"))->currentText() + " | " +
                  dialog->findChild<QComboBox*>(QStringLiteral("frameSize"))->currentText() + " | " +
                  dialog->findChild<QComboBox*>(QStringLiteral("frameRate"))->currentText();
        dialog->reject();
    }));
    EXPECT_EQ(current, QString::fromUtf8("YUYV 4:2:2 | 640 × 480 | 15 кадр/с"));
    EXPECT_TRUE(Texts().empty());
}

// The camera-controls page shows each control the driver offers with its range, step, default, menu items and
// whether it can be changed now; what the user applies is what the device holds afterwards.
TEST_F(V4l2Viewer, ControlsPageShowsTheDriversControlsAndTheDeviceHoldsWhatIsApplied) {
    ASSERT_NO_FATAL_FAILURE(StartShown(kWebcam, 1920, 1080));
    std::vector<DriverControl> controls;
    {
        Node node("/dev/video0");
        ASSERT_TRUE(node.ok());
        controls = DriverControls(node);
    }
    ASSERT_GE(controls.size(), 9u);

    struct Shown {
        bool found = false;
        QString label, tip;
        bool enabled = false;
        int spinMin = 0, spinMax = 0, spinStep = 0, spinValue = 0;
        bool isCheck = false, checked = false, isButton = false;
        std::vector<QString> items;
        QString currentItem;
    };
    std::map<uint32_t, Shown> shown;
    std::vector<bool> enabledAfterApply;
    ASSERT_TRUE(OpenSettings([&](QDialog* dialog) {
        auto* tabs = dialog->findChild<QTabWidget*>();
        ASSERT_NE(tabs, nullptr);
        for (int i = 0; i < tabs->count(); ++i)
            if (tabs->widget(i)->findChild<QWidget*>(QStringLiteral("controls"))) tabs->setCurrentIndex(i);
        for (const DriverControl& c : controls) {
            Shown s;
            auto* label = dialog->findChild<QLabel*>(QStringLiteral("label-%1").arg(c.query.id));
            auto* editor = dialog->findChild<QWidget*>(QStringLiteral("control-%1").arg(c.query.id));
            s.found = label && editor;
            if (!s.found) {
                shown[c.query.id] = s;
                continue;
            }
            s.label = label->text();
            s.tip = QTextDocumentFragment::fromHtml(editor->toolTip()).toPlainText();  // shown as plain text
            s.enabled = editor->isEnabled();
            if (auto* spin = editor->findChild<QSpinBox*>()) {
                s.spinMin = spin->minimum();
                s.spinMax = spin->maximum();
                s.spinStep = spin->singleStep();
                s.spinValue = spin->value();
            }
            if (auto* box = qobject_cast<QCheckBox*>(editor)) {
                s.isCheck = true;
                s.checked = box->isChecked();
            }
            s.isButton = qobject_cast<QPushButton*>(editor) != nullptr;
            if (auto* combo = qobject_cast<QComboBox*>(editor)) {
                for (int i = 0; i < combo->count(); ++i) s.items.push_back(combo->itemText(i));
                s.currentItem = combo->currentText();
            }
            shown[c.query.id] = s;
        }
        // The user's changes: brightness, the power-line menu, automatic white balance off and then a
        // temperature, auto exposure to manual and an exposure time.
        auto spinOf = [&](uint32_t id) {
            return dialog->findChild<QWidget*>(QStringLiteral("control-%1").arg(id))->findChild<QSpinBox*>();
        };
        auto comboOf = [&](uint32_t id) {
            return qobject_cast<QComboBox*>(dialog->findChild<QWidget*>(QStringLiteral("control-%1").arg(id)));
        };
        spinOf(V4L2_CID_BRIGHTNESS)->setValue(12);
        comboOf(V4L2_CID_POWER_LINE_FREQUENCY)->setCurrentIndex(2);
        qobject_cast<QCheckBox*>(
            dialog->findChild<QWidget*>(QStringLiteral("control-%1").arg(V4L2_CID_AUTO_WHITE_BALANCE)))
            ->setChecked(false);
        auto* exposureMode = comboOf(V4L2_CID_EXPOSURE_AUTO);
        exposureMode->setCurrentIndex(exposureMode->findText(QStringLiteral("Manual Mode")));
        dialog->findChild<QDialogButtonBox*>()->button(QDialogButtonBox::Apply)->click();
        // Manual now, the controls they master can be changed.
        for (uint32_t id : {V4L2_CID_WHITE_BALANCE_TEMPERATURE, V4L2_CID_EXPOSURE_ABSOLUTE})
            enabledAfterApply.push_back(dialog->findChild<QWidget*>(QStringLiteral("control-%1").arg(id))->isEnabled());
        spinOf(V4L2_CID_WHITE_BALANCE_TEMPERATURE)->setValue(3200);
        spinOf(V4L2_CID_EXPOSURE_ABSOLUTE)->setValue(500);
        PressOk(dialog);
    }));

    for (const DriverControl& c : controls) {
        const std::string name = reinterpret_cast<const char*>(c.query.name);
        SCOPED_TRACE(name);
        const Shown& s = shown[c.query.id];
        ASSERT_TRUE(s.found) << "not on the page";
        EXPECT_EQ(s.label.toStdString(), name);
        EXPECT_FALSE(s.tip.isEmpty());
        const bool inactive = c.query.flags & V4L2_CTRL_FLAG_INACTIVE;
        const bool readOnly = c.query.flags & V4L2_CTRL_FLAG_READ_ONLY;
        EXPECT_EQ(s.enabled, !inactive && !readOnly);
        // The hint's last line says a read-only control is so; the rest is its range and default.
        QString tip = s.tip;
        const QString readOnlyLine = QString::fromUtf8("\nТолько для чтения");
        EXPECT_EQ(tip.endsWith(readOnlyLine), readOnly);
        if (readOnly) tip.chop(readOnlyLine.size());
        switch (c.query.type) {
            case V4L2_CTRL_TYPE_INTEGER:
                EXPECT_EQ(s.spinMin, c.query.minimum);
                EXPECT_EQ(s.spinMax, c.query.maximum);
                EXPECT_EQ(s.spinStep, static_cast<int>(c.query.step));
                EXPECT_EQ(s.spinValue, c.value);
                EXPECT_EQ(tip.toStdString(), QString::fromUtf8("Диапазон: %1 … %2, шаг %3, по умолчанию %4")
                                                 .arg(c.query.minimum)
                                                 .arg(c.query.maximum)
                                                 .arg(c.query.step)
                                                 .arg(c.query.default_value)
                                                 .toStdString());
                break;
            case V4L2_CTRL_TYPE_BOOLEAN:
                EXPECT_TRUE(s.isCheck);
                EXPECT_EQ(s.checked, c.value != 0);
                EXPECT_EQ(tip.toStdString(),
                          c.query.default_value ? "По умолчанию: включено" : "По умолчанию: выключено");
                break;
            case V4L2_CTRL_TYPE_MENU: {
                std::vector<QString> items;
                QString current, byDefault;
                for (const auto& [index, label] : c.menu) {
                    items.push_back(QString::fromStdString(label));
                    if (index == c.value) current = QString::fromStdString(label);
                    if (index == c.query.default_value) byDefault = QString::fromStdString(label);
                }
                EXPECT_EQ(s.items, items);
                EXPECT_EQ(s.currentItem, current);
                EXPECT_EQ(tip.toStdString(), "По умолчанию: " + byDefault.toStdString());
                break;
            }
            case V4L2_CTRL_TYPE_BUTTON:
                EXPECT_TRUE(s.isButton);
                break;
            default:
                ADD_FAILURE() << "a control of type " << c.query.type;
        }
    }
    // The menus as a UVC webcam has them, and the masters' slaves inactive while automatic.
    EXPECT_EQ(shown[V4L2_CID_POWER_LINE_FREQUENCY].items,
              (std::vector<QString>{QStringLiteral("Disabled"), QStringLiteral("50 Hz"), QStringLiteral("60 Hz")}));
    EXPECT_FALSE(shown[V4L2_CID_WHITE_BALANCE_TEMPERATURE].enabled);
    EXPECT_FALSE(shown[V4L2_CID_EXPOSURE_ABSOLUTE].enabled);
    EXPECT_EQ(enabledAfterApply, (std::vector<bool>{true, true})) << "still inactive with their masters on manual";

    // What the device holds now.
    EXPECT_EQ(DeviceValue("/dev/video0", V4L2_CID_BRIGHTNESS), 12);
    EXPECT_EQ(DeviceValue("/dev/video0", V4L2_CID_POWER_LINE_FREQUENCY), 2);
    EXPECT_EQ(DeviceValue("/dev/video0", V4L2_CID_AUTO_WHITE_BALANCE), 0);
    EXPECT_EQ(DeviceValue("/dev/video0", V4L2_CID_WHITE_BALANCE_TEMPERATURE), 3200);
    EXPECT_EQ(DeviceValue("/dev/video0", V4L2_CID_EXPOSURE_AUTO), V4L2_EXPOSURE_MANUAL);
    EXPECT_EQ(DeviceValue("/dev/video0", V4L2_CID_EXPOSURE_ABSOLUTE), 500);
    EXPECT_EQ(DeviceValue("/dev/video0", V4L2_CID_CONTRAST), 100) << "a control nobody touched was written";
    EXPECT_TRUE(Texts().empty());
}

// Another program streams from the camera: the graph message, the window still answers, nothing hangs; once the
// camera is free, a double-click previews it.
TEST_F(V4l2Viewer, ABusyCameraGivesTheGraphMessageAndTheWindowStaysUsable) {
    ASSERT_NO_FATAL_FAILURE(Describe(kWebcam));
    // The other program owns the stream: it set a format.
    auto other = std::make_unique<Node>("/dev/video0");
    ASSERT_TRUE(other->ok());
    v4l2_format f{};
    f.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    ASSERT_EQ(other->ioctl(VIDIOC_G_FMT, &f), 0);
    ASSERT_EQ(other->ioctl(VIDIOC_S_FMT, &f), 0);

    StartReal("none");
    form_->show();
    EXPECT_TRUE(WaitFor([&] { return !Texts().empty(); }));
    EXPECT_EQ(Texts(), std::vector<std::string>{Msg(TMessage::GraphFailed)});
    EXPECT_EQ(Rows(), std::vector<std::string>{"Desk Cam"});
    boxes_.Clear();
    const double cpu0 = ProcessCpuSeconds();
    Idle(500);
    EXPECT_LT(ProcessCpuSeconds() - cpu0, 0.3) << "the program keeps busy on a camera it cannot have";
    // The window answers: "Старт" says there is no picture yet, the settings open.
    form_->Button2Click(nullptr);
    EXPECT_EQ(Texts(), std::vector<std::string>{Msg(TMessage::GrabFailed)});
    boxes_.Clear();

    // Freed, the camera previews on a double-click.
    other.reset();
    DoubleClickRow(0);
    EXPECT_TRUE(Texts().empty());
    EXPECT_TRUE(WaitForPreview(kTop, kBottom));
    EXPECT_TRUE(WaitForLog("/dev/video0", "STREAMON", "MJPG 1920x1080 1/30"));
}

// Another open file takes the stream as a program of its own would: it sets a format (and so owns the stream).
std::unique_ptr<Node> TakeTheStream(const char* path) {
    auto other = std::make_unique<Node>(path);
    v4l2_format f{};
    f.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    if (!other->ok() || other->ioctl(VIDIOC_G_FMT, &f) != 0 || other->ioctl(VIDIOC_S_FMT, &f) != 0) return nullptr;
    return other;
}

// The graph stopped, another program takes the camera: Run refuses it (the device busy) and the graph stays
// stopped, the device never asked for the stream; let go, the same graph runs and frames come.
TEST_F(V4l2Viewer, RunOfAStoppedGraphWhoseCameraWasTakenSaysBusyAndStaysStopped) {
    ASSERT_NO_FATAL_FAILURE(StartShown(kWebcam, 1920, 1080));
    ASSERT_TRUE(WaitForPreview(kTop, kBottom));
    const ComPtr<IMediaControl> control = CaptureState().MediaControl;
    ASSERT_TRUE(control);
    ASSERT_EQ(control->Stop(), S_OK);
    ASSERT_TRUE(WaitForLog("/dev/video0", "REQBUFS", "0")) << "the stopped graph kept the stream";

    auto other = TakeTheStream("/dev/video0");
    ASSERT_TRUE(other) << "the stream was not free for another program";
    const size_t formatsBefore = Log("/dev/video0", "S_FMT").size();
    const size_t streamsBefore = Log("/dev/video0", "STREAMON").size();
    EXPECT_EQ(control->Run(), E_DEVICE_BUSY);
    OAFilterState state = State_Running;
    EXPECT_EQ(control->GetState(1000, &state), S_OK);
    EXPECT_EQ(state, State_Stopped);
    Idle(300);
    EXPECT_EQ(Log("/dev/video0", "S_FMT").size(), formatsBefore) << "the refused run still went for the stream";
    EXPECT_EQ(Log("/dev/video0", "STREAMON").size(), streamsBefore);
    EXPECT_FALSE(PreviewMoves());

    other.reset();
    EXPECT_TRUE(SUCCEEDED(control->Run()));
    EXPECT_TRUE(WaitFor([&] { return Log("/dev/video0", "STREAMON").size() > streamsBefore; }));
    EXPECT_TRUE(PreviewMoves());
    ASSERT_NO_FATAL_FAILURE(ExpectTheWebcamLive());
}

// The settings dialog stops the preview and runs it again when it closes. Closed with the camera still free: the
// preview goes on, no message. Taken by another program while the dialog is open: the graph message, once, after
// the dialog closed, the window usable and idle; freed, a double-click previews it.
TEST_F(V4l2Viewer, ACameraTakenWhileItsSettingsAreOpenGivesTheGraphMessageOnce) {
    ASSERT_NO_FATAL_FAILURE(StartShown(kWebcam, 1920, 1080));
    ASSERT_TRUE(WaitForPreview(kTop, kBottom));

    ASSERT_TRUE(OpenSettings([](QDialog* dialog) { dialog->reject(); }));
    EXPECT_TRUE(Texts().empty());
    EXPECT_TRUE(PreviewMoves());

    std::unique_ptr<Node> other;
    bool messageWhileOpen = true;
    ASSERT_TRUE(OpenSettings([&](QDialog* dialog) {
        other = TakeTheStream("/dev/video0");
        Idle(100);
        messageWhileOpen = !Texts().empty();
        dialog->reject();
    }));
    ASSERT_TRUE(other) << "the stream was not free for another program while the dialog was open";
    EXPECT_FALSE(messageWhileOpen);
    EXPECT_EQ(Texts(), std::vector<std::string>{Msg(TMessage::GraphFailed)});
    boxes_.Clear();
    const double cpu0 = ProcessCpuSeconds();
    Idle(500);
    EXPECT_LT(ProcessCpuSeconds() - cpu0, 0.3) << "the program keeps busy on a camera it cannot have";
    EXPECT_TRUE(Texts().empty()) << "the message came again";
    EXPECT_FALSE(PreviewMoves());
    EXPECT_EQ(CaptureState().PreviewRow, 0);

    other.reset();
    DoubleClickRow(0);
    EXPECT_TRUE(Texts().empty());
    ASSERT_NO_FATAL_FAILURE(ExpectTheWebcamLive());
}

// Pulled out during preview: the row and the last frame stay, nothing spins, a double-click says the graph failed;
// plugged in again: the same row reaches the camera anew, as with any other camera.
TEST_F(V4l2Viewer, UnpluggedDuringPreviewKeepsTheLastFrameIdlesAndComesBackOnReplug) {
    const std::string second = "card=\"Doc Cam\" picture=halves top=28b43c bottom=dcc832 yuyv=320x240@30";
    StartOn(kWebcam + "; " + second);
    EXPECT_TRUE(Texts().empty());
    form_->show();
    ASSERT_TRUE(WaitForPreview(kTop, kBottom));
    ASSERT_TRUE(PreviewMoves());
    IMoniker* first = CaptureState().MonikerList.at(0).get();

    ASSERT_NO_FATAL_FAILURE(Replug(kWebcam + " unplugged; " + second));
    EXPECT_TRUE(WaitFor([&] { return !PreviewMoves(); }, 5s)) << "the preview went on";
    EXPECT_EQ(Rows(), (std::vector<std::string>{"Desk Cam", "Doc Cam"}));
    EXPECT_TRUE(WaitForPreview(kTop, kBottom));  // the last frame, still there
    const double cpu0 = ProcessCpuSeconds();
    Idle(1000);
    EXPECT_LT(ProcessCpuSeconds() - cpu0, 0.3) << "the program keeps busy after its camera went";
    EXPECT_TRUE(Texts().empty());
    DoubleClickRow(0);
    EXPECT_EQ(Texts(), std::vector<std::string>{Msg(TMessage::GraphFailed)});
    boxes_.Clear();

    ASSERT_NO_FATAL_FAILURE(Replug(kWebcam + "; " + second));
    ASSERT_TRUE(WaitFor([&] { return CaptureState().MonikerList.at(0).get() != first; }));
    EXPECT_EQ(Rows(), (std::vector<std::string>{"Desk Cam", "Doc Cam"}));
    EXPECT_EQ(CaptureState().MonikerList.size(), 2u);
    DoubleClickRow(0);
    EXPECT_TRUE(Texts().empty());
    ASSERT_NO_FATAL_FAILURE(ExpectTheWebcamLive());
    // The other row still names the other camera.
    DoubleClickRow(1);
    EXPECT_TRUE(Texts().empty());
    EXPECT_TRUE(WaitForPreview(kTop2, kBottom2));
}

// The modes of the format page a test picks: format, size and rate as the page names them.
void PickMode(QDialog* dialog, const char* format, const char* size, const char* rate) {
    auto* f = dialog->findChild<QComboBox*>(QStringLiteral("pixelFormat"));
    auto* z = dialog->findChild<QComboBox*>(QStringLiteral("frameSize"));
    auto* r = dialog->findChild<QComboBox*>(QStringLiteral("frameRate"));
    f->setCurrentIndex(f->findText(QString::fromUtf8(format)));
    z->setCurrentIndex(z->findText(QString::fromUtf8(size)));
    r->setCurrentIndex(r->findText(QString::fromUtf8(rate)));
}

// Plugged in again while the preview still holds its old node, a webcam comes back on another node (the same card
// and port): its own row, no second one; previewed again by itself in the mode chosen for it in the settings dialog,
// not the mode it starts in; a double-click on it keeps that mode too.
TEST_F(V4l2Viewer, BackOnAnotherNodeTakesItsRowAndPreviewsAgainInTheModeChosenForIt) {
    ASSERT_NO_FATAL_FAILURE(StartShown(kWebcam, 1920, 1080));
    ASSERT_TRUE(OpenSettings([&](QDialog* dialog) {
        PickMode(dialog, "YUYV 4:2:2", "640 × 480", "15 кадр/с");
        PressOk(dialog);
    }));
    ASSERT_TRUE(WaitForLog("/dev/video0", "STREAMON", "YUYV 640x480 1/15"));

    ASSERT_NO_FATAL_FAILURE(Replug(kWebcam + " unplugged"));
    EXPECT_TRUE(WaitFor([&] { return !PreviewMoves(); }, 5s)) << "the preview went on";
    // Its old node still held by the frozen preview: back on the lowest free number, its old metadata node's.
    ASSERT_NO_FATAL_FAILURE(Replug(kWebcam));
    EXPECT_TRUE(WaitForLog("/dev/video1", "STREAMON", "YUYV 640x480 1/15"))
        << "not previewed again by itself in the chosen mode; last: " << Last("/dev/video1", "STREAMON");
    EXPECT_EQ(Rows(), std::vector<std::string>{"Desk Cam"});
    EXPECT_EQ(CaptureState().MonikerList.size(), 1u);
    EXPECT_TRUE(WaitForPreview(kTop, kBottom));
    EXPECT_TRUE(PreviewMoves());
    ASSERT_TRUE(WaitForSample(static_cast<LONG>(DibStride(640, 24) * 480)));
    EXPECT_TRUE(GrabIs(640, 480, kTop, kBottom, 5));
    EXPECT_TRUE(Texts().empty());

    DoubleClickRow(0);
    EXPECT_TRUE(Texts().empty());
    EXPECT_TRUE(WaitFor([&] { return Log("/dev/video1", "STREAMON").size() == 2; }));
    EXPECT_EQ(Last("/dev/video1", "STREAMON"), "YUYV 640x480 1/15");
}

// Two webcams of one model (the same card, no serial) on two USB ports, the first previewed: both pulled out and
// plugged in again, the second first, so that each comes back on the other's kind of number (the second on /dev/video1,
// below the first, which takes /dev/video3, its /dev/video0 still held by the frozen preview). Each row keeps its own
// camera (by port), the previewed one previews again by itself, and the list keeps its two rows.
TEST_F(V4l2Viewer, TwinsKeepTheirRowsByPortWhenTheyComeBackOnOtherNodes) {
    const std::string twin = "card=\"Twin Cam\" picture=halves yuyv=640x480@30";
    const std::string red = twin + " bus=usb-0000:00:14.0-1 top=c83c28 bottom=285ad2";
    const std::string green = twin + " bus=usb-0000:00:14.0-2 top=28b43c bottom=dcc832";
    ASSERT_NO_FATAL_FAILURE(StartOn(red + "; " + green));  // /dev/video0 and /dev/video2, metadata nodes between
    EXPECT_TRUE(Texts().empty());
    form_->show();
    EXPECT_EQ(Rows(), (std::vector<std::string>{"Twin Cam", "Twin Cam"}));
    ASSERT_TRUE(WaitForLog("/dev/video0", "STREAMON", "YUYV 640x480 1/30"));
    ASSERT_TRUE(WaitForPreview(kTop, kBottom));

    ASSERT_NO_FATAL_FAILURE(Replug(red + " unplugged; " + green + " unplugged"));
    EXPECT_TRUE(WaitFor([&] { return !PreviewMoves(); }, 5s)) << "the preview went on";
    ASSERT_NO_FATAL_FAILURE(Replug(green + "; " + red));
    EXPECT_TRUE(WaitForLog("/dev/video3", "STREAMON", "YUYV 640x480 1/30")) << "the red camera not previewed again";
    EXPECT_TRUE(Log("/dev/video1", "STREAMON").empty()) << "the green camera previewed in the red one's row";
    EXPECT_TRUE(WaitForPreview(kTop, kBottom));
    EXPECT_TRUE(PreviewMoves());
    EXPECT_EQ(Rows(), (std::vector<std::string>{"Twin Cam", "Twin Cam"}));
    EXPECT_EQ(CaptureState().MonikerList.size(), 2u);

    DoubleClickRow(1);
    EXPECT_TRUE(Texts().empty());
    EXPECT_TRUE(WaitForLog("/dev/video1", "STREAMON", "YUYV 640x480 1/30"));
    EXPECT_TRUE(WaitForPreview(kTop2, kBottom2)) << "the second row previews another camera than its own";
    DoubleClickRow(0);
    EXPECT_TRUE(Texts().empty());
    EXPECT_TRUE(WaitForPreview(kTop, kBottom)) << "the first row previews another camera than its own";
}

// The open files of this process.
size_t OpenFds() {
    size_t n = 0;
    for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) ++n;
    return n;
}

// Every rebuild lets go of all the graph before it held: over 100 rebuilds (double-click switches, the settings
// dialog's stop and run, the previewed camera plugged in again on another node) on webcams whose driver lets buffers
// outlive their queue, as uvcvideo's does, the process keeps the open files it had and one source element lives,
// the previewed camera's.
TEST_F(V4l2Viewer, AHundredRebuildsLeaveNoFileOrSourceElementBehind) {
    const std::string desk = "card=\"Desk Cam\" picture=halves top=c83c28 bottom=285ad2 yuyv=320x240@30";
    const std::string doc = "card=\"Doc Cam\" picture=halves top=28b43c bottom=dcc832 yuyv=320x240@30";
    auto describe = [&](bool deskPlugged) { return desk + (deskPlugged ? "" : " unplugged") + "; " + doc; };
    ASSERT_NO_FATAL_FAILURE(StartOn(describe(true)));
    form_->show();
    const TPropertyFrameFn frame = SetPropertyFrameFunction(
        [](HWND, UINT, UINT, LPCOLESTR, ULONG, IUnknown**, ULONG, const CLSID*, LCID, DWORD, void*) -> HRESULT {
            return S_OK;  // the dialog closed at once: the handler's stop and run
        });
    // Streams started on any node: the webcam plugged in again takes whatever number is free.
    auto streamons = [&] {
        size_t n = 0;
        for (const fakev4l2::LogLine& l : fakev4l2::ReadLog(log_)) n += l.verb == "STREAMON";
        return n;
    };
    ASSERT_TRUE(WaitFor([&] { return streamons() == 1; }, 10s));
    // The device watch's providers start on threads of their own; one still starting when the webcam is pulled out
    // lists a node that is gone by the time it opens it (GStreamer's V4L2 provider then posts an error on no
    // element, a critical), and one started after it is plugged in again takes it for the camera it had listed.
    ASSERT_TRUE(WaitFor([] { return DeviceProviderStartsPendingForTesting() == 0; }, 20s))
        << "the device watch's providers did not start";
    // One rebuild of each kind in turn; each waits for the stream it starts.
    auto rebuild = [&](int i) -> bool {
        const size_t before = streamons();
        switch (i % 4) {
            case 0:
                DoubleClickRow(1);
                break;
            case 1:
                DoubleClickRow(0);
                break;
            case 2:
                form_->Button1Click(nullptr);
                break;
            default:
                // Plugged in again only once the program saw it go, as a camera pulled out by hand always is.
                Replug(describe(false));
                if (!WaitFor([&] { return CameraGone(0); }, 10s)) return false;
                Replug(describe(true));
                break;
        }
        // More than one may start: the stream watch builds a graph again that got no frame for a while (a loaded
        // machine), and that stream counts as well.
        return WaitFor([&] { return streamons() > before; }, 10s);
    };
    for (int i = 0; i < 8; ++i) ASSERT_TRUE(rebuild(i)) << "rebuild " << i << " started no stream";
    const size_t fds = OpenFds();
    for (int i = 0; i < 100; ++i) ASSERT_TRUE(rebuild(i)) << "rebuild " << i << " started no stream";
    EXPECT_TRUE(Texts().empty());
    EXPECT_EQ(Rows(), (std::vector<std::string>{"Desk Cam", "Doc Cam"}));
    EXPECT_LE(OpenFds(), fds + 3) << "files left open by 100 rebuilds (" << fds << " before)";
    EXPECT_EQ(LiveCaptureSourcesForTesting(), 1u);

    // The settings dialog again and again on the same graph, the preview moving in between: nothing piles up either.
    if (CaptureState().PreviewRow != 0) {
        ASSERT_TRUE(rebuild(1));
    }
    ASSERT_TRUE(PreviewMoves());
    const size_t fdsBeforeDialogs = OpenFds();
    for (int i = 0; i < 20; ++i) {
        ASSERT_TRUE(rebuild(2)) << "dialog " << i << " started no stream";
        ASSERT_TRUE(PreviewMoves()) << "dialog " << i;
        ASSERT_TRUE(PreviewMoves()) << "dialog " << i;
    }
    EXPECT_LE(OpenFds(), fdsBeforeDialogs + 4) << "files left open by 20 dialogs (" << fdsBeforeDialogs << " before)";
    EXPECT_EQ(LiveCaptureSourcesForTesting(), 1u);
    EXPECT_TRUE(Texts().empty());
    SetPropertyFrameFunction(frame);
}

// ---- Streams that fail after they ran ---------------------------------------------------------------------------

// Far beyond the watch's bounds (2 s without a frame shown, 3 s without a frame, twice for a stall), far below the
// test's time-out.
constexpr auto kTold = 20s;

// No USB bandwidth left: every STREAMON refused. The preview's start and each run again after the settings
// dialog's stop are told once each, nothing keeps busy meanwhile, and the window stays usable.
TEST_F(V4l2Viewer, AStreamThatCannotStartIsToldOnceAtEachRun) {
    ASSERT_NO_FATAL_FAILURE(StartOn(kWebcam + " streamon-error=ENOSPC; " +
                                    "card=\"Doc Cam\" picture=halves top=28b43c bottom=dcc832 yuyv=320x240@30"));
    form_->show();
    ASSERT_TRUE(WaitFor([&] { return !Texts().empty(); }, kTold)) << "nothing told";
    EXPECT_TRUE(WaitForLog("/dev/video0", "STREAMON", "ENOSPC"));
    Idle(1000);
    EXPECT_EQ(Texts(), std::vector<std::string>{Msg(TMessage::GraphFailed)});
    boxes_.Clear();
    const double cpu0 = ProcessCpuSeconds();
    Idle(500);
    EXPECT_LT(ProcessCpuSeconds() - cpu0, 0.3) << "the program keeps busy on a stream that cannot start";

    // The settings dialog's stop and run: the run fails again, told once.
    ASSERT_TRUE(OpenSettings([](QDialog* dialog) { dialog->reject(); }));
    ASSERT_TRUE(WaitFor([&] { return !Texts().empty(); }, kTold)) << "the run again is not told";
    Idle(1000);
    EXPECT_EQ(Texts(), std::vector<std::string>{Msg(TMessage::GraphFailed)});
    boxes_.Clear();

    DoubleClickRow(1);
    EXPECT_TRUE(WaitForPreview(kTop2, kBottom2));
    EXPECT_TRUE(Texts().empty());
}

// A firmware hiccup: after some frames no frame comes, and no error. The graph is built again once by itself; as
// the camera stays silent, the graph message.
TEST_F(V4l2Viewer, AStalledCameraIsBuiltAgainOnceThenTold) {
    ASSERT_NO_FATAL_FAILURE(
        StartOn("card=\"Desk Cam\" picture=halves top=c83c28 bottom=285ad2 "
                "yuyv=640x480@30 stall-after=20"));
    form_->show();
    ASSERT_TRUE(WaitForPreview(kTop, kBottom));
    const size_t streamons = Log("/dev/video0", "STREAMON").size();
    ASSERT_TRUE(WaitFor([&] { return !Texts().empty(); }, kTold)) << "nothing told";
    EXPECT_EQ(Log("/dev/video0", "STREAMON").size(), streamons + 1) << "not built again exactly once";
    Idle(1000);
    EXPECT_EQ(Texts(), std::vector<std::string>{Msg(TMessage::GraphFailed)});
}

// Every frame a damaged transfer: the MJPEG frames come marked corrupted with half their bytes, and none can be
// shown: told once after a while, the preview stopped.
TEST_F(V4l2Viewer, EveryFrameDamagedIsToldOnce) {
    ASSERT_NO_FATAL_FAILURE(StartOn(kWebcam + " error-every=1"));
    form_->show();
    ASSERT_TRUE(WaitFor([&] { return !Texts().empty(); }, kTold)) << "nothing told";
    Idle(1000);
    EXPECT_EQ(Texts(), std::vector<std::string>{Msg(TMessage::GraphFailed)});
    OAFilterState state = State_Running;
    ASSERT_TRUE(CaptureState().MediaControl);
    EXPECT_EQ(CaptureState().MediaControl->GetState(0, &state), S_OK);
    EXPECT_EQ(state, State_Stopped);
}

}  // namespace
