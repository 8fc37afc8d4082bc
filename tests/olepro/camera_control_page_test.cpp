// Tests of the camera-controls page: a widget per control kind, applying, flags, defaults and driver names.
#include <gtest/gtest.h>

#include <QAccessible>
#include <QAccessibleValueInterface>
#include <QCheckBox>
#include <QComboBox>
#include <QDialogButtonBox>
#include <QLabel>
#include <QPushButton>
#include <QScrollArea>
#include <QSlider>
#include <QSpinBox>
#include <memory>

#include "tests/olepro/fakes.h"

namespace {

using namespace olepro_test;

// These ids tie a test together: the fake device stores controls under them, the page names its
// widgets after them in decimal, and recorded writes carry them. kBrightness, 0x00980900, gives
// "control-9963776".
enum : uint32_t {
    kBrightness = 0x00980900,
    kContrast = 0x00980901,
    kAutoExposure = 0x009a0901,
    kExposure = 0x009a0902,
    kPowerLine = 0x00980918,
    kBitrate = 0x009909cf,
    kFocusOnce = 0x009a090e,
    kTemperature = 0x00f00001,
    kMarkupName = 0x00f00002,
    kBadName = 0x00f00003,
};

// Decodes explicitly as UTF-8, so the Russian literals compare equal to what the page shows. Bytes
// that are not valid UTF-8 would come out as U+FFFD.
QString U(const char* s) {
    return QString::fromUtf8(s);
}

// Order matters here: tests compare the recorded writes as a sequence, and controls that are not
// inactive are expected in list order. Moving or adding an entry, or changing a current value, can
// alter the expected writes of several tests.
std::vector<CameraControlInfo> TypicalControls() {
    using K = CameraControlKind;
    // Value takes the default first and the current value second, so brightness defaults to 0 but
    // starts at 10. Only brightness, exposure and the read-only temperature start away from their
    // defaults, which the Default button tests count on.
    return {
        Control(kBrightness, "Яркость", K::Integer).Range(-64, 64).Value(0, 10),
        Control(kContrast, "Контраст", K::Integer).Range(0, 100, 5).Value(50, 50),
        Control(kAutoExposure, "Автоэкспозиция", K::Boolean).Value(1, 1),
        Control(kExposure, "Экспозиция", K::Integer).Range(1, 5000).Value(156, 100).Inactive(),
        Control(kPowerLine, "Частота сети", K::Menu)
            .Menu({{0, "Выкл", 0}, {1, "50 Hz", 0}, {2, "60 Hz", 0}})
            .Value(1, 1),
        Control(kBitrate, "Битрейт", K::IntegerMenu).Menu({{0, "", 1000000}, {1, "", 2000000}}).Value(0, 0),
        Control(kFocusOnce, "Фокус один раз", K::Button),
        Control(kTemperature, "Температура", K::Integer).Range(0, 100).Value(0, 40).ReadOnly(),
        Control(kMarkupName, "<b>bold</b> & <i>x</i>", K::Integer).Range(0, 10).Value(5, 5),
        Control(kBadName, std::string("\xff\xfe") + std::string(300, 'W') + "\n<i>", K::Boolean).Value(0, 0),
    };
}

// Holds one fake device and one page over it. A test adjusts device_, calls OpenPage, edits
// widgets found by id, calls Apply on the page, then checks what the device recorded. The device
// outlives each page, so its writes can still be read after a reopen.
class CameraControlPageTest : public ::testing::Test {
protected:
    ComScope com_;  // first in, last out: every object goes before COM does
    // Prepares the device but opens no page, because tests replace the controls or set refusals
    // first and the page must be built from the final setup.
    void SetUp() override {
        device_ = MakeCom<FakeCapture>();
        device_->controls = TypicalControls();
        // Pairs an auto mode with the control it governs: writing kAutoExposure changes whether
        // kExposure is inactive.
        device_->autoModes = {{kAutoExposure, kExposure}};
    }
    // Closes the page while the device and COM are still alive, rather than leaving it to member
    // destruction.
    void TearDown() override { Close(); }

    // Closes any earlier page first, so one test may call it repeatedly, as the loop over devices
    // without controls does.
    void OpenPage() {
        Close();
        // Stops here if the helper fails, before host_ is dereferenced below. The cast picks the
        // interface through which the device is handed over.
        ASSERT_NO_FATAL_FAILURE(OpenPageOver(CLSID_CameraControlPropertyPage,
                                             static_cast<IAMStreamConfig*>(device_.get()), page_, host_, widget_));
        // The host needs to be shown because isVisible is true only when the parents are visible
        // too. The fixed size keeps the layout the same from run to run.
        host_->resize(480, 400);
        host_->show();
    }
    void Close() { ClosePage(page_, host_); }

    // Finds the editor by object name and returns it if it is a W, otherwise its first descendant
    // that is one. An integer control is a container, so asking for QSlider or QSpinBox reaches
    // inside it, while the plain form returns the container. Returns null when nothing matches.
    template <class W = QWidget>
    W* Editor(uint32_t id) {
        QWidget* w = widget_->findChild<QWidget*>(QStringLiteral("control-%1").arg(id));
        if (!w) return nullptr;
        // qobject_cast accepts subclasses as well, so a page using its own slider or check box
        // class is still found.
        if (auto* exact = qobject_cast<W*>(w)) return exact;
        return w->findChild<W*>();
    }
    QLabel* Label(uint32_t id) { return widget_->findChild<QLabel*>(QStringLiteral("label-%1").arg(id)); }
    // Compares with S_OK exactly, because a clean page answers S_FALSE, which is also a success
    // code and would pass a SUCCEEDED test.
    bool Dirty() { return page_->IsPageDirty() == S_OK; }
    // The values the device holds, by id.
    int64_t Held(uint32_t id) { return device_->Find(id)->value; }

    ComPtr<FakeCapture> device_;
    ComPtr<IPropertyPage> page_;
    std::unique_ptr<QWidget> host_;
    // Not owned by the fixture; each OpenPage fills it again, so widgets found through an earlier
    // page must not be kept across a reopen.
    QWidget* widget_ = nullptr;
};

TEST_F(CameraControlPageTest, EachKindGetsItsWidget) {
    OpenPage();
    struct Case {
        uint32_t id;
        const char* widgetClass;
    };
    const Case cases[] = {{kBrightness, "QSlider"}, {kAutoExposure, "QCheckBox"}, {kPowerLine, "QComboBox"},
                          {kBitrate, "QComboBox"},  {kFocusOnce, "QPushButton"},  {kBadName, "QCheckBox"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.widgetClass);
        QWidget* editor = widget_->findChild<QWidget*>(QStringLiteral("control-%1").arg(c.id));
        ASSERT_NE(editor, nullptr);
        // Looks at direct children only, so a composite editor has to hold its main widget at the
        // first level.
        const QObjectList parts = editor->children();
        const bool isOrHas =
            editor->inherits(c.widgetClass) ||
            std::any_of(parts.begin(), parts.end(), [&](QObject* o) { return o->inherits(c.widgetClass); });
        EXPECT_TRUE(isOrHas);
    }
    // Integers: a slider over the range in steps, and the exact value beside it.
    auto* contrast = Editor<QSpinBox>(kContrast);
    ASSERT_NE(contrast, nullptr);
    EXPECT_EQ(contrast->minimum(), 0);
    EXPECT_EQ(contrast->maximum(), 100);
    EXPECT_EQ(contrast->singleStep(), 5);
    // Slider positions count steps, not values: (100 - 0) / 5 gives positions 0 to 20.
    EXPECT_EQ(Editor<QSlider>(kContrast)->maximum(), 20);
    // The current value, 10, is shown and not the default, 0.
    EXPECT_EQ(Editor<QSpinBox>(kBrightness)->value(), 10);
    // Menus list their labels, integer menus their values; the current item is selected.
    auto* menu = Editor<QComboBox>(kPowerLine);
    EXPECT_EQ(menu->count(), 3);
    EXPECT_EQ(menu->itemText(0), U("Выкл"));
    EXPECT_EQ(menu->currentText(), U("50 Hz"));
    auto* integers = Editor<QComboBox>(kBitrate);
    // The integer menu entries have empty labels, so the text has to come from their numbers.
    EXPECT_EQ(integers->itemText(0), U("1000000"));
    EXPECT_EQ(integers->itemText(1), U("2000000"));
    EXPECT_TRUE(Editor<QCheckBox>(kAutoExposure)->isChecked());
    EXPECT_NE(widget_->findChild<QScrollArea*>(), nullptr);
    // Filling the widgets must not count as an edit, even though several setters emit change
    // signals.
    EXPECT_FALSE(Dirty());
}

TEST_F(CameraControlPageTest, ToolTipsGiveRangeStepAndDefault) {
    OpenPage();
    struct Case {
        uint32_t id;
        const char* says;
    };
    // Defaults must read as the user sees them: a word for a check box, the label for menu item 1,
    // and the number 1000000 for integer menu item 0.
    const Case cases[] = {
        {kContrast, "Диапазон: 0 … 100, шаг 5, по умолчанию 50"},
        {kAutoExposure, "По умолчанию: включено"},
        {kPowerLine, "По умолчанию: 50 Hz"},
        {kBitrate, "По умолчанию: 1000000"},
        {kTemperature, "Только для чтения"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.says);
        EXPECT_TRUE(Editor(c.id)->toolTip().contains(U(c.says))) << Editor(c.id)->toolTip().toStdString();
    }
}

TEST_F(CameraControlPageTest, ApplyWritesOnlyTheChangedControlsWithTheirIds) {
    OpenPage();
    Editor<QSpinBox>(kBrightness)->setValue(20);
    // Edited before contrast on purpose: the writes expected below follow the device's list, not
    // the order of the edits.
    Editor<QComboBox>(kPowerLine)->setCurrentIndex(2);
    Editor<QComboBox>(kBitrate)->setCurrentIndex(1);
    Editor<QSpinBox>(kContrast)->setValue(53);  // snapped to the step: 55
    EXPECT_TRUE(Dirty());
    EXPECT_TRUE(device_->writes.empty()) << "nothing is written before Apply";
    EXPECT_EQ(page_->Apply(), S_OK);
    using W = std::pair<uint32_t, int64_t>;
    // Menus write the item's index, so the bitrate write is 1 and not 2000000. Contrast 53 lies
    // 10.6 steps above 0, rounds to 11 and is written as 55.
    EXPECT_EQ(device_->writes, (std::vector<W>{{kBrightness, 20}, {kContrast, 55}, {kPowerLine, 2}, {kBitrate, 1}}));
    EXPECT_FALSE(Dirty());
    // Clearing the record shows that the second Apply sends nothing, since the applied values have
    // become the new baseline.
    device_->writes.clear();
    EXPECT_EQ(page_->Apply(), S_OK);
    EXPECT_TRUE(device_->writes.empty());
}

TEST_F(CameraControlPageTest, SliderWritesValuesOnTheStepGrid) {
    OpenPage();
    Editor<QSlider>(kContrast)->setValue(3);  // third step above the minimum
    // Position 3 stands for 0 + 3 * 5 = 15, and the number beside the slider has to follow at
    // once.
    EXPECT_EQ(Editor<QSpinBox>(kContrast)->value(), 15);
    EXPECT_EQ(page_->Apply(), S_OK);
    EXPECT_EQ(Held(kContrast), 15);
}

TEST_F(CameraControlPageTest, InactiveControlIsGreyedUntilItsAutoModeGoesOff) {
    OpenPage();
    EXPECT_FALSE(Editor(kExposure)->isEnabled());
    // The label greys with the editor for an inactive control, whereas a read-only control keeps
    // its label enabled.
    EXPECT_FALSE(Label(kExposure)->isEnabled());
    EXPECT_TRUE(Editor(kBrightness)->isEnabled());
    Editor<QCheckBox>(kAutoExposure)->setChecked(false);
    // The inactive flag is held by the device, so the check box has to be written before the
    // exposure editor can change state.
    ASSERT_EQ(page_->Apply(), S_OK);
    EXPECT_TRUE(Editor(kExposure)->isEnabled()) << "flags are read again after Apply";
    Editor<QCheckBox>(kAutoExposure)->setChecked(true);
    ASSERT_EQ(page_->Apply(), S_OK);
    EXPECT_FALSE(Editor(kExposure)->isEnabled());
}

TEST_F(CameraControlPageTest, InactiveControlIsWrittenAfterTheAutoModeThatFreesIt) {
    // The manual control comes first in the device's list, and the device refuses writes to it
    // while its auto mode is on. Default turns the auto mode off and the exposure to its default.
    device_->refuseInactive = true;
    device_->controls = {
        Control(kExposure, "Экспозиция", CameraControlKind::Integer).Range(1, 5000).Value(156, 100).Inactive(),
        Control(kAutoExposure, "Автоэкспозиция", CameraControlKind::Boolean).Value(0, 1),
    };
    OpenPage();
    // Stages two changes: auto exposure from 1 to 0 and exposure from 100 to 156. The inactive
    // editor has to take its default too, although the user cannot edit it yet.
    widget_->findChild<QPushButton*>(QStringLiteral("resetDefaults"))->click();
    EXPECT_EQ(page_->Apply(), S_OK);
    using W = std::pair<uint32_t, int64_t>;
    // The reverse of the list order. Writing exposure first would be refused, because auto
    // exposure is still on at that point.
    EXPECT_EQ(device_->writes, (std::vector<W>{{kAutoExposure, 0}, {kExposure, 156}}));
    EXPECT_EQ(Held(kExposure), 156);
    EXPECT_TRUE(Editor(kExposure)->isEnabled());
    EXPECT_FALSE(Dirty());
}

TEST_F(CameraControlPageTest, ReadOnlyControlIsShownButNotEditable) {
    OpenPage();
    QWidget* temperature = Editor(kTemperature);
    ASSERT_NE(temperature, nullptr);
    EXPECT_TRUE(temperature->isVisible());
    EXPECT_FALSE(temperature->isEnabled());
    EXPECT_TRUE(Label(kTemperature)->isEnabled());
    EXPECT_EQ(Editor<QSpinBox>(kTemperature)->value(), 40);
    widget_->findChild<QPushButton*>(QStringLiteral("resetDefaults"))->click();
    EXPECT_EQ(Editor<QSpinBox>(kTemperature)->value(), 40) << "Default leaves read-only controls alone";
    // Default has staged brightness 0 and exposure 156, so this Apply does write something and the
    // loop below has entries to check.
    page_->Apply();
    for (const auto& write : device_->writes) EXPECT_NE(write.first, kTemperature);
}

TEST_F(CameraControlPageTest, DefaultResetsEveryControlAndAppliesOnlyWhatDiffers) {
    OpenPage();
    // An edit that Default takes back: contrast returns to 50, which the device already holds, so
    // no write for it is expected.
    Editor<QSpinBox>(kContrast)->setValue(80);
    widget_->findChild<QPushButton*>(QStringLiteral("resetDefaults"))->click();
    EXPECT_EQ(Editor<QSpinBox>(kBrightness)->value(), 0);
    EXPECT_EQ(Editor<QSpinBox>(kContrast)->value(), 50);
    EXPECT_EQ(Editor<QSpinBox>(kExposure)->value(), 156);
    EXPECT_TRUE(Dirty());
    EXPECT_EQ(page_->Apply(), S_OK);
    using W = std::pair<uint32_t, int64_t>;
    // Only brightness (10 to 0) and exposure (100 to 156) differ from the device. This fake
    // accepts writes to inactive controls unless refuseInactive is set, so exposure goes through.
    EXPECT_EQ(device_->writes, (std::vector<W>{{kBrightness, 0}, {kExposure, 156}}));
}

TEST_F(CameraControlPageTest, ButtonActsAtOnce) {
    OpenPage();
    Editor<QPushButton>(kFocusOnce)->click();
    using W = std::pair<uint32_t, int64_t>;
    // A click sends one write with value 0 and needs no Apply. The page stays clean because a
    // button has no state to keep.
    EXPECT_EQ(device_->writes, (std::vector<W>{{kFocusOnce, 0}}));
    EXPECT_FALSE(Dirty());
}

TEST_F(CameraControlPageTest, RefusedValueIsReportedAndTheDeviceValueShown) {
    // Refuses brightness whatever the value and accepts the rest, so one Apply meets both
    // outcomes.
    device_->refuse = [](uint32_t id, int64_t) { return id == kBrightness ? E_INVALIDARG : S_OK; };
    OpenPage();
    Editor<QSpinBox>(kBrightness)->setValue(30);
    Editor<QSpinBox>(kContrast)->setValue(70);
    // The refusal's own code is returned even though contrast, later in the list, is still
    // written.
    EXPECT_EQ(page_->Apply(), E_INVALIDARG);
    // The editor falls back from the refused 30 to the 10 the device still holds, which is also
    // why the page ends up clean.
    EXPECT_EQ(Editor<QSpinBox>(kBrightness)->value(), 10);
    EXPECT_EQ(Held(kContrast), 70) << "the other changes still go through";
    EXPECT_FALSE(widget_->findChild<QLabel*>(QStringLiteral("status"))->text().isEmpty());
    EXPECT_FALSE(Dirty());
}

TEST_F(CameraControlPageTest, DriverNamesArePlainTextOnOneLineAndElided) {
    OpenPage();
    QLabel* markup = Label(kMarkupName);
    EXPECT_EQ(markup->textFormat(), Qt::PlainText);
    // The tags and the ampersand must survive as typed: nothing is read as rich text or taken as a
    // shortcut marker.
    EXPECT_EQ(markup->text(), U("<b>bold</b> & <i>x</i>"));
    QLabel* bad = Label(kBadName);
    EXPECT_EQ(bad->textFormat(), Qt::PlainText);
    // The name begins with 0xFF 0xFE, bytes that can never occur in UTF-8.
    EXPECT_TRUE(bad->text().startsWith(QChar(0xFFFD))) << "invalid bytes show as replacement characters";
    EXPECT_FALSE(bad->text().contains(QLatin1Char('\n')));
    EXPECT_TRUE(bad->text().endsWith(QChar(0x2026))) << "a very long name is elided";
    EXPECT_LT(bad->sizeHint().width(), 600);
    // The tool tip holds the full name, escaped so it reads literally.
    EXPECT_TRUE(bad->toolTip().contains(U("&lt;i&gt;")));
    EXPECT_LT(widget_->sizeHint().width(), 900) << "a long name does not stretch the page";
}

TEST_F(CameraControlPageTest, MenuLabelsFromTheDriverArePlainText) {
    // The default is item 0, so its label also reaches the tool tip. In the second label 0xC3
    // announces a two-byte character, but 0x28 is no continuation byte, so a replacement character
    // must appear.
    device_->controls = {Control(7, "m", CameraControlKind::Menu).Menu({{0, "<b>a</b>", 0}, {1, "\xc3\x28", 0}})};
    OpenPage();
    auto* combo = Editor<QComboBox>(7);
    EXPECT_EQ(combo->itemText(0), U("<b>a</b>"));
    EXPECT_TRUE(Editor(7)->toolTip().contains(U("&lt;b&gt;a&lt;/b&gt;"))) << "the default's label reads literally";
    EXPECT_TRUE(combo->itemText(1).contains(QChar(0xFFFD)));
}

TEST_F(CameraControlPageTest, WithoutControlsThePageSaysSo) {
    // Covers a device that offers no control interface and one whose list is empty; both must look
    // the same to the user.
    for (bool offer : {false, true}) {
        SCOPED_TRACE(offer ? "empty list" : "no controls interface");
        device_->offerControls = offer;
        device_->controls.clear();
        OpenPage();
        auto* none = widget_->findChild<QLabel*>(QStringLiteral("noControls"));
        ASSERT_NE(none, nullptr);
        EXPECT_EQ(none->text(), U("Нет настраиваемых параметров"));
        EXPECT_EQ(widget_->findChild<QPushButton*>(QStringLiteral("resetDefaults")), nullptr);
        EXPECT_FALSE(Dirty());
        // With nothing to apply, Apply still reports success, so such a page does not hold up a
        // frame.
        EXPECT_EQ(page_->Apply(), S_OK);
    }
}

TEST_F(CameraControlPageTest, OddRangesDoNotBreakTheEditors) {
    using K = CameraControlKind;
    // The wide range spans 2^64 - 1, more than a signed 64-bit subtraction can hold, so the
    // mapping between positions and values must not overflow.
    device_->controls = {
        Control(1, "wide", K::Integer).Range(INT64_MIN, INT64_MAX).Value(0, 0),
        Control(2, "zero step", K::Integer).Range(0, 10, 0).Value(0, 3),
        Control(3, "upside down", K::Integer).Range(10, 0).Value(10, 10),
        Control(4, "value off range", K::Integer).Range(0, 10).Value(0, 99),
    };
    OpenPage();
    auto* wide = Editor<QSlider>(1);
    ASSERT_NE(wide, nullptr);
    // The last position has to give exactly the maximum, with no rounding loss, as the final check
    // on INT64_MAX shows.
    wide->setValue(wide->maximum());
    // A step of 0 is treated as 1, which gives ten steps from 0 to 10.
    EXPECT_EQ(Editor<QSlider>(2)->maximum(), 10);
    // With the maximum below the minimum, the slider is left with a single position.
    EXPECT_EQ(Editor<QSlider>(3)->maximum(), 0);
    EXPECT_EQ(page_->Apply(), S_OK);
    // Only the moved slider is written. The current value 99, outside 0 to 10, must not turn into
    // a write just because the page was opened.
    EXPECT_EQ(device_->writes.size(), 1u);
    EXPECT_EQ(Held(1), INT64_MAX);
}

TEST_F(CameraControlPageTest, OkInTheFrameWritesTheRaisedBrightness) {
    // The frame also shows the format page, which needs a format to list and a current one to
    // select.
    device_->caps = {{{MEDIASUBTYPE_YUY2, 640, 480, IntervalOf(30)}}};
    device_->current = device_->caps[0].format;
    // Counted once the device is set up, so the comparison at the end covers just what the frame
    // and its pages create.
    const long before = com_accounting::LiveObjects();
    // Must exist before the frame is opened: that call blocks until the dialog closes, and the
    // driver is what edits the value and presses OK meanwhile.
    ModalDriver driver([](QDialog* dialog) {
        auto* slider =
            dialog->findChild<QWidget*>(QStringLiteral("control-%1").arg(kBrightness))->findChild<QSpinBox*>();
        slider->setValue(40);
        dialog->findChild<QDialogButtonBox*>()->button(QDialogButtonBox::Ok)->click();
    });
    IUnknown* objects[] = {static_cast<IAMStreamConfig*>(device_.get())};
    const CLSID pages[] = {CLSID_StreamFormatPropertyPage, CLSID_CameraControlPropertyPage};
    EXPECT_EQ(OleCreatePropertyFrame(0, 0, 0, "Камера", 1, objects, 2, pages, 0, 0, nullptr), S_OK);
    // Shows that the dialog really appeared and the edits were made.
    EXPECT_TRUE(driver.ran());
    EXPECT_EQ(Held(kBrightness), 40);
    EXPECT_TRUE(device_->setFormats.empty()) << "the unchanged format page applies nothing";
    EXPECT_EQ(com_accounting::LiveObjects(), before);
}

// What a screen reader gets of each control: the slider and the number named by the control, the control's own
// value, minimum, maximum and step (not the slider's positions), and plain-text descriptions.
TEST_F(CameraControlPageTest, ScreenReaderGetsEachControlsOwnValueAndRange) {
    using K = CameraControlKind;
    enum : uint32_t { kWhiteBalance = 0x0098091a, kWide = 0x00f00010 };
    device_->controls = {
        Control(kBrightness, "Яркость", K::Integer).Range(-64, 64).Value(0, 0),
        Control(kWhiteBalance, "Баланс белого", K::Integer).Range(2800, 6500, 10).Value(4600, 4600),
        // More steps than the slider has positions: its positions are scaled, the reported value is not.
        Control(kWide, "Широкий", K::Integer).Range(0, 1000000).Value(0, 123457),
        Control(kMarkupName, "<b>bold</b> & <i>x</i>", K::Integer).Range(0, 10).Value(5, 5),
    };
    OpenPage();
    struct Case {
        uint32_t id;
        const char* name;
        double value, minimum, maximum, step;
    };
    const Case cases[] = {{kBrightness, "Яркость", 0, -64, 64, 1},
                          {kWhiteBalance, "Баланс белого", 4600, 2800, 6500, 10},
                          {kWide, "Широкий", 123457, 0, 1000000, 1},
                          {kMarkupName, "<b>bold</b> & <i>x</i>", 5, 0, 10, 1}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        QAccessibleInterface* slider = QAccessible::queryAccessibleInterface(Editor<QSlider>(c.id));
        ASSERT_NE(slider, nullptr);
        EXPECT_EQ(slider->role(), QAccessible::Slider);
        EXPECT_EQ(slider->text(QAccessible::Name), U(c.name));
        QAccessibleValueInterface* value = slider->valueInterface();
        ASSERT_NE(value, nullptr);
        // For the wide control this must be exactly 123457. Working back from a scaled slider
        // position would give only a nearby value.
        EXPECT_DOUBLE_EQ(value->currentValue().toDouble(), c.value);
        EXPECT_DOUBLE_EQ(value->minimumValue().toDouble(), c.minimum);
        EXPECT_DOUBLE_EQ(value->maximumValue().toDouble(), c.maximum);
        EXPECT_DOUBLE_EQ(value->minimumStepSize().toDouble(), c.step);
        QAccessibleInterface* spin = QAccessible::queryAccessibleInterface(Editor<QSpinBox>(c.id));
        ASSERT_NE(spin, nullptr);
        EXPECT_EQ(spin->text(QAccessible::Name), U(c.name));
        EXPECT_DOUBLE_EQ(spin->valueInterface()->currentValue().toDouble(), c.value);
        EXPECT_DOUBLE_EQ(spin->valueInterface()->minimumStepSize().toDouble(), c.step);
        // The slider, the number box and the container around them must each carry the
        // description, since a reader may land on any of them.
        for (QAccessibleInterface* iface : {slider, spin, QAccessible::queryAccessibleInterface(Editor(c.id))}) {
            const QString description = iface->text(QAccessible::Description);
            EXPECT_TRUE(description.startsWith(U("Диапазон: "))) << description.toStdString();
            // The tool tip may hold markup, but a reader would speak the tags aloud.
            EXPECT_FALSE(description.contains(U("<p"))) << "markup in " << description.toStdString();
        }
        EXPECT_EQ(Label(c.id)->buddy(), Editor<QSlider>(c.id));
    }

    // A reader that sets a value moves the control to the nearest value on its grid, as the user's own move does.
    QAccessibleValueInterface* balance =
        QAccessible::queryAccessibleInterface(Editor<QSlider>(kWhiteBalance))->valueInterface();
    // From 2800 in steps of 10, 5004 lies 220.4 steps up and rounds to 220, giving 2800 + 2200 =
    // 5000.
    balance->setCurrentValue(5004);
    EXPECT_DOUBLE_EQ(balance->currentValue().toDouble(), 5000);
    EXPECT_EQ(Editor<QSpinBox>(kWhiteBalance)->value(), 5000);
    // Far above the range, so it is clamped to the maximum, 6500, which is also on the grid at
    // step 370.
    balance->setCurrentValue(99999);
    EXPECT_DOUBLE_EQ(balance->currentValue().toDouble(), 6500);
    EXPECT_TRUE(Dirty());
    EXPECT_EQ(page_->Apply(), S_OK);
    EXPECT_EQ(Held(kWhiteBalance), 6500);
}

// A name the page elides is read whole.
TEST_F(CameraControlPageTest, AnElidedNameIsReadWhole) {
    OpenPage();
    QAccessibleInterface* label = QAccessible::queryAccessibleInterface(Label(kBadName));
    ASSERT_NE(label, nullptr);
    // The visible text is cut short, so the accessible name has to come from the full name and not
    // from the label's text.
    EXPECT_NE(Label(kBadName)->text(), label->text(QAccessible::Name));
    // The driver's name ends in a newline and "<i>". The newline becomes a space, and the tag
    // stays literal, without the escaping used in the tool tip.
    EXPECT_TRUE(label->text(QAccessible::Name).endsWith(U(" <i>")));
    EXPECT_FALSE(label->text(QAccessible::Description).contains(U("<p")));
}

}  // namespace
