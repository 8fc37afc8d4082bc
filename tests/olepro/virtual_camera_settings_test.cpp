// The settings button over a real capture output (the virtual camera), through the program's own handler: a change
// made in the pages reaches the next grab.
#include <gtest/gtest.h>

#include <QComboBox>
#include <QDialogButtonBox>
#include <QLabel>
#include <QPushButton>
#include <QSpinBox>

#include "harness.h"
#include "streaming_test_util.h"
#include "tests/olepro/fakes.h"

namespace {

using namespace streamtest;
using olepro_test::ModalDriver;

constexpr vcam::Rgb kTop{200, 60, 40};
constexpr vcam::Rgb kBottom{40, 90, 210};

// The program on the real platform with the virtual cameras of `devices`, its preview running.
class VirtualCameraSettingsTest : public FormFixture {
protected:
    void Open(const char* devices) {
        StartReal(devices);
        form_->show();
        ASSERT_TRUE(Texts().empty()) << Texts().front();
        ASSERT_GT(WaitForSample(Grabber()), 0);
    }
    static ISampleGrabber* Grabber() { return CaptureState().Grabber.get(); }
    // Waits for a grab `width` pixels wide, the first of a new size; `grab` is the last grab made.
    static bool WaitForGrabOfWidth(LONG width, Grab& grab) {
        return WaitUntil([&] {
            grab = GrabFrame(Grabber());
            return SUCCEEDED(grab.hr) && grab.header.bmiHeader.biWidth == width;
        });
    }
    // Presses the settings button, which runs Button1Click; `act` drives the frame it opens. Returns
    // whether the frame opened, with the caption it had.
    bool OpenSettings(const std::function<void(QDialog*)>& act, QString* caption = nullptr) {
        ModalDriver driver([&](QDialog* dialog) {
            if (caption) *caption = dialog->windowTitle();
            act(dialog);
        });
        form_->Button1->click();
        return driver.ran() && !driver.timedOut();
    }
};

// The editor of the control whose row reads `name`, or nullptr.
QWidget* ControlNamed(QDialog* dialog, const QString& name) {
    for (QLabel* label : dialog->findChildren<QLabel*>()) {
        if (!label->objectName().startsWith(QStringLiteral("label-")) || label->text() != name) continue;
        const QString id = label->objectName().mid(6);
        return dialog->findChild<QWidget*>(QStringLiteral("control-") + id);
    }
    return nullptr;
}

void PressOk(QDialog* dialog) {
    dialog->findChild<QDialogButtonBox*>()->button(QDialogButtonBox::Ok)->click();
}

TEST_F(VirtualCameraSettingsTest, RaisedBrightnessMakesTheNextGrabBrighterByThatMuch) {
    Open("name=Cam formats=bgr modes=320x240@30 top=c83c28 bottom=285ad2");
    ASSERT_TRUE(vcam::CheckHalves(GrabFrame(Grabber()).view(), kTop, kBottom, 0));

    constexpr int kRaise = 30;
    bool found = false;
    QString caption;
    ASSERT_TRUE(OpenSettings(
        [&](QDialog* dialog) {
            QWidget* brightness = ControlNamed(dialog, QStringLiteral("BRIGHTNESS"));
            auto* spin = brightness ? brightness->findChild<QSpinBox*>() : nullptr;
            found = spin != nullptr;
            if (spin) spin->setValue(spin->value() + kRaise);
            PressOk(dialog);
        },
        &caption));
    ASSERT_TRUE(found) << "no BRIGHTNESS control on the camera-controls page";
    EXPECT_EQ(caption, QStringLiteral("Cam"));
    EXPECT_TRUE(Texts().empty());

    const vcam::Rgb top = vcam::Adjust(kTop, kRaise, vcam::kContrastDefault);
    const vcam::Rgb bottom = vcam::Adjust(kBottom, kRaise, vcam::kContrastDefault);
    // Frames queued before the change keep the old picture; the first new one has the new colours.
    vcam::CheckResult check;
    EXPECT_TRUE(WaitUntil([&] {
        Grab grab = GrabFrame(Grabber());
        if (FAILED(grab.hr) || vcam::CheckHalves(grab.view(), kTop, kBottom, 0)) return false;
        check = vcam::CheckHalves(grab.view(), top, bottom, 0);
        return true;
    }));
    EXPECT_TRUE(check.ok) << check.badPixels << " bad pixels, first " << check.firstBad;
}

// A webcam whose raw modes slow down as they grow starts in full motion: the page shows that mode as current, the
// preview grabs it, and a raw mode the user picks then holds.
TEST_F(VirtualCameraSettingsTest, AWebcamStartsInFullMotionAndThePageShowsIt) {
    Open(
        "name=Cam formats=YUY2,MJPEG modes=YUY2:1920x1080@5,YUY2:1280x720@10,YUY2:640x480@30,"
        "MJPEG:1920x1080@30,MJPEG:1280x720@30,MJPEG:640x480@30");
    const Grab first = GrabFrame(Grabber());
    EXPECT_EQ(first.header.bmiHeader.biWidth, 1920);
    EXPECT_EQ(first.header.bmiHeader.biHeight, -1080);

    QString format, size, rate;
    ASSERT_TRUE(OpenSettings([&](QDialog* dialog) {
        auto* formats = dialog->findChild<QComboBox*>(QStringLiteral("pixelFormat"));
        format = formats->currentText();
        size = dialog->findChild<QComboBox*>(QStringLiteral("frameSize"))->currentText();
        rate = dialog->findChild<QComboBox*>(QStringLiteral("frameRate"))->currentText();
        formats->setCurrentIndex(formats->findText(QStringLiteral("YUYV 4:2:2")));
        auto* sizes = dialog->findChild<QComboBox*>(QStringLiteral("frameSize"));
        sizes->setCurrentIndex(sizes->findText(QString::fromUtf8("640 × 480")));
        PressOk(dialog);
    }));
    EXPECT_EQ(format, QStringLiteral("MJPEG"));
    EXPECT_EQ(size, QString::fromUtf8("1920 × 1080"));
    EXPECT_EQ(rate, QString::fromUtf8("30 кадр/с"));
    Grab grab;
    EXPECT_TRUE(WaitForGrabOfWidth(640, grab));
    EXPECT_EQ(grab.header.bmiHeader.biHeight, -480);

    QString shownAfter;
    EXPECT_TRUE(OpenSettings([&](QDialog* dialog) {
        shownAfter = dialog->findChild<QComboBox*>(QStringLiteral("pixelFormat"))->currentText() + " " +
                     dialog->findChild<QComboBox*>(QStringLiteral("frameSize"))->currentText();
        dialog->reject();
    }));
    EXPECT_EQ(shownAfter, QString::fromUtf8("YUYV 4:2:2 640 × 480"));
    EXPECT_TRUE(Texts().empty());
}

TEST_F(VirtualCameraSettingsTest, ChosenSizeReachesTheGrab) {
    Open("name=Cam formats=yuy2 modes=640x480@30,1280x720@15");  // starts in full motion, 640 × 480
    ASSERT_EQ(GrabFrame(Grabber()).header.bmiHeader.biWidth, 640);

    QString shownBefore;
    ASSERT_TRUE(OpenSettings([&](QDialog* dialog) {
        auto* size = dialog->findChild<QComboBox*>(QStringLiteral("frameSize"));
        shownBefore = size->currentText();
        size->setCurrentIndex(size->findText(QString::fromUtf8("1280 × 720")));
        PressOk(dialog);
    }));
    EXPECT_EQ(shownBefore, QString::fromUtf8("640 × 480"));
    Grab grab;
    EXPECT_TRUE(WaitForGrabOfWidth(1280, grab));
    EXPECT_EQ(grab.header.bmiHeader.biHeight, -720);
    EXPECT_EQ(grab.bytes.size(), DibStride(1280, 24) * 720);

    // Reopened, the page shows the size in force.
    QString shownAfter;
    EXPECT_TRUE(OpenSettings([&](QDialog* dialog) {
        shownAfter = dialog->findChild<QComboBox*>(QStringLiteral("frameSize"))->currentText();
        dialog->reject();
    }));
    EXPECT_EQ(shownAfter, QString::fromUtf8("1280 × 720"));
    EXPECT_TRUE(Texts().empty());
}

}  // namespace
