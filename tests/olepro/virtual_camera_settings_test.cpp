// The property frame over a real capture output (the virtual camera): a change made in the pages reaches the next grab.
#include <gtest/gtest.h>

#include <QComboBox>
#include <QDialogButtonBox>
#include <QLabel>
#include <QPushButton>
#include <QSpinBox>

#include "streaming_test_util.h"
#include "tests/olepro/fakes.h"

namespace {

using namespace streamtest;
using olepro_test::ModalDriver;

constexpr vcam::Rgb kTop{200, 60, 40};
constexpr vcam::Rgb kBottom{40, 90, 210};

using VirtualCameraSettingsTest = StreamingTest;

// The settings button's sequence around the frame: stop, find the stream configuration and its
// pages, show them, run again.
HRESULT OpenSettings(PreviewGraph& g, const std::function<void(QDialog*)>& act, bool* ran) {
    g.control->Stop();
    ComPtr<IAMStreamConfig> config;
    HRESULT hr = g.builder->FindInterface(&PIN_CATEGORY_CAPTURE, &MEDIATYPE_Video, g.capture.get(), IID_IAMStreamConfig,
                                          config.put_void());
    if (SUCCEEDED(hr)) {
        ComPtr<ISpecifyPropertyPages> pages;
        hr = config.As(pages);
        if (SUCCEEDED(hr)) {
            CAUUID list{0, nullptr};
            pages->GetPages(&list);
            pages.reset();
            ModalDriver driver(act);
            IUnknown* objects[] = {config.get()};
            hr = OleCreatePropertyFrame(0, 0, 0, "Cam", 1, objects, list.cElems, list.pElems, 0, 0, nullptr);
            *ran = driver.ran();
            CoTaskMemFree(list.pElems);
        }
    }
    config.reset();
    g.control->Run();
    return hr;
}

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
    ScopedDevices devices("name=Cam formats=bgr modes=320x240@30 top=c83c28 bottom=285ad2");
    ScopedStandInRenderer renderer;
    PreviewGraph g;
    ASSERT_EQ(g.Build(0), S_OK);
    ASSERT_GT(WaitForSample(g.grabber.get()), 0);
    ASSERT_TRUE(vcam::CheckHalves(GrabFrame(g.grabber.get()).view(), kTop, kBottom, 0));

    constexpr int kRaise = 30;
    bool found = false, ran = false;
    EXPECT_EQ(OpenSettings(
                  g,
                  [&](QDialog* dialog) {
                      QWidget* brightness = ControlNamed(dialog, QStringLiteral("BRIGHTNESS"));
                      auto* spin = brightness ? brightness->findChild<QSpinBox*>() : nullptr;
                      found = spin != nullptr;
                      if (spin) spin->setValue(spin->value() + kRaise);
                      PressOk(dialog);
                  },
                  &ran),
              S_OK);
    ASSERT_TRUE(ran);
    ASSERT_TRUE(found) << "no BRIGHTNESS control on the camera-controls page";

    const vcam::Rgb top = vcam::Adjust(kTop, kRaise, vcam::kContrastDefault);
    const vcam::Rgb bottom = vcam::Adjust(kBottom, kRaise, vcam::kContrastDefault);
    // Frames queued before the change keep the old picture; the first new one has the new colours.
    vcam::CheckResult check;
    EXPECT_TRUE(WaitUntil([&] {
        Grab grab = GrabFrame(g.grabber.get());
        if (FAILED(grab.hr) || vcam::CheckHalves(grab.view(), kTop, kBottom, 0)) return false;
        check = vcam::CheckHalves(grab.view(), top, bottom, 0);
        return true;
    }));
    EXPECT_TRUE(check.ok) << check.badPixels << " bad pixels, first " << check.firstBad;
    g.Release();
}

TEST_F(VirtualCameraSettingsTest, ChosenSizeReachesTheGrab) {
    ScopedDevices devices("name=Cam formats=yuy2 modes=640x480@30,1280x720@30");
    ScopedStandInRenderer renderer;
    PreviewGraph g;
    ASSERT_EQ(g.Build(0), S_OK);
    ASSERT_GT(WaitForSample(g.grabber.get()), 0);
    ASSERT_EQ(GrabFrame(g.grabber.get()).header.bmiHeader.biWidth, 640);

    bool ran = false;
    QString shownBefore;
    EXPECT_EQ(OpenSettings(
                  g,
                  [&](QDialog* dialog) {
                      auto* size = dialog->findChild<QComboBox*>(QStringLiteral("frameSize"));
                      shownBefore = size->currentText();
                      size->setCurrentIndex(size->findText(QString::fromUtf8("1280 × 720")));
                      PressOk(dialog);
                  },
                  &ran),
              S_OK);
    ASSERT_TRUE(ran);
    EXPECT_EQ(shownBefore, QString::fromUtf8("640 × 480"));
    Grab grab;
    EXPECT_TRUE(WaitUntil([&] {
        grab = GrabFrame(g.grabber.get());
        return SUCCEEDED(grab.hr) && grab.header.bmiHeader.biWidth == 1280;
    }));
    EXPECT_EQ(grab.header.bmiHeader.biHeight, -720);
    EXPECT_EQ(grab.bytes.size(), DibStride(1280, 24) * 720);

    // Reopened, the page shows the size in force.
    QString shownAfter;
    OpenSettings(
        g,
        [&](QDialog* dialog) {
            shownAfter = dialog->findChild<QComboBox*>(QStringLiteral("frameSize"))->currentText();
            dialog->reject();
        },
        &ran);
    EXPECT_EQ(shownAfter, QString::fromUtf8("1280 × 720"));
    g.Release();
}

}  // namespace
