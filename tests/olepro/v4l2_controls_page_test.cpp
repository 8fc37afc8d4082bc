// The camera-controls page over V4L2 controls from the fake driver: kinds, writes with the control ids, flags.
#include <gtest/gtest.h>

#include <QCheckBox>
#include <QComboBox>
#include <QLabel>
#include <QPushButton>
#include <QSlider>
#include <QSpinBox>
#include <memory>

#include "fake_v4l2.h"
#include "platform/dshow/v4l2_controls.h"
#include "tests/olepro/fakes.h"

namespace {

using streamtest::AddWebcamControls;
using streamtest::ControlsObject;
using streamtest::FakeControl;
using streamtest::FakeV4l2;

// The driver's side of an auto mode: switching automatic white balance on or off makes the
// temperature control inactive or active, as uvcvideo does.
class AutoWhiteBalanceDriver final : public dshow_internal::V4l2Io {
public:
    explicit AutoWhiteBalanceDriver(FakeV4l2& inner) : inner_(inner) {}
    int open(const char* path, int flags) override { return inner_.open(path, flags); }
    int close(int fd) override { return inner_.close(fd); }
    // The inner driver handles each request first; flags change only after a VIDIOC_S_CTRL that
    // returned 0, so a refused write leaves the temperature control as it was. The result is
    // passed back unchanged.
    int ioctl(int fd, unsigned long request, void* arg) override {
        const int r = inner_.ioctl(fd, request, arg);
        if (r == 0 && request == VIDIOC_S_CTRL) {
            const auto* c = static_cast<const v4l2_control*>(arg);
            if (c->id == V4L2_CID_AUTO_WHITE_BALANCE)
                for (FakeControl& control : inner_.controls)
                    if (control.id == V4L2_CID_WHITE_BALANCE_TEMPERATURE) {
                        // Value 0 clears the inactive bit and any other value sets it; the
                        // control's other flags are kept.
                        if (c->value)
                            control.flags |= V4L2_CTRL_FLAG_INACTIVE;
                        else
                            control.flags &= ~uint32_t{V4L2_CTRL_FLAG_INACTIVE};
                    }
        }
        return r;
    }

private:
    // Borrowed, not owned: the wrapped driver must outlive this object.
    FakeV4l2& inner_;
};

class V4l2ControlsPageTest : public ::testing::Test {
protected:
    // The controls go into the driver before the object and its page are built over it. A fatal
    // failure while the page opens ends the set-up before the host is shown.
    void SetUp() override {
        AddWebcamControls(driver_);
        object_ = MakeCom<ControlsObject>(dshow_internal::MakeV4l2Controls(io_, driver_.path));
        ASSERT_NO_FATAL_FAILURE(
            olepro_test::OpenPageOver(CLSID_CameraControlPropertyPage, object_.get(), page_, host_, widget_));
        host_->show();
    }
    // The page is deactivated and drops its objects before it is released; the controls object and
    // the host go after it. All this happens by hand because the fixture's members are destroyed
    // only after TearDown, too late for the count of opens and closes below.
    void TearDown() override {
        page_->Deactivate();
        page_->SetObjects(0, nullptr);
        page_.reset();
        object_.reset();
        host_.reset();
        EXPECT_EQ(driver_.opens, driver_.closes) << "a device node was left open";
    }

    // Rows are found by object name, which carries the control id in decimal; a control without a
    // row gives nullptr.
    QWidget* Editor(uint32_t id) { return widget_->findChild<QWidget*>(QStringLiteral("control-%1").arg(id)); }
    // Gives the editor itself when it is a W, otherwise the first W anywhere inside it, so a
    // caller need not know whether a control has a bare widget or a composite one. Without an
    // editor or such a part the result is nullptr.
    template <class W>
    W* Part(uint32_t id) {
        QWidget* editor = Editor(id);
        if (!editor) return nullptr;
        if (auto* exact = qobject_cast<W*>(editor)) return exact;
        return editor->findChild<W*>();
    }
    QLabel* Label(uint32_t id) { return widget_->findChild<QLabel*>(QStringLiteral("label-%1").arg(id)); }

    // Members are destroyed in reverse order, so COM stays up until the pointers below are gone.
    olepro_test::ComScope com_;
    FakeV4l2 driver_;
    // Holds a reference to driver_, so it has to be declared after it.
    AutoWhiteBalanceDriver io_{driver_};
    ComPtr<ControlsObject> object_;
    ComPtr<IPropertyPage> page_;
    std::unique_ptr<QWidget> host_;
    QWidget* widget_ = nullptr;
};

TEST_F(V4l2ControlsPageTest, ListsEachKindWithItsWidget) {
    struct Case {
        uint32_t id;
        const char* name;
        const char* widgetClass;
    };
    const Case cases[] = {
        {V4L2_CID_BRIGHTNESS, "Brightness", "QSlider"},
        {V4L2_CID_AUTO_WHITE_BALANCE, "White Balance, Automatic", "QCheckBox"},
        {V4L2_CID_POWER_LINE_FREQUENCY, "Power Line Frequency", "QComboBox"},
        {V4L2_CID_LINK_FREQ, "Link Frequency", "QComboBox"},
        {V4L2_CID_PAN_RESET, "Pan, Reset", "QPushButton"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_NE(Label(c.id), nullptr);
        EXPECT_EQ(Label(c.id)->text(), QString::fromUtf8(c.name));
        QWidget* editor = Editor(c.id);
        ASSERT_NE(editor, nullptr);
        // The expected widget may be the editor itself or the first widget found inside it.
        QWidget* part = editor->findChild<QWidget*>();
        EXPECT_TRUE(editor->inherits(c.widgetClass) || (part && part->inherits(c.widgetClass)));
    }
    EXPECT_EQ(Part<QSpinBox>(V4L2_CID_CONTRAST)->singleStep(), 5);
    EXPECT_EQ(Part<QSpinBox>(V4L2_CID_CONTRAST)->value(), 55);
    auto* power = Part<QComboBox>(V4L2_CID_POWER_LINE_FREQUENCY);
    // With "Disabled" at position 0 and "60 Hz" at position 1, list positions differ from V4L2
    // menu indexes, where 60 Hz is 2.
    ASSERT_EQ(power->count(), 2) << "the hole in the menu is not an item";
    EXPECT_EQ(power->itemText(0), QStringLiteral("Disabled"));
    EXPECT_EQ(power->currentText(), QStringLiteral("60 Hz"));
    // An integer menu has numbers for items, shown here as decimal text.
    auto* links = Part<QComboBox>(V4L2_CID_LINK_FREQ);
    EXPECT_EQ(links->currentText(), QStringLiteral("800000000"));
    EXPECT_EQ(Editor(V4L2_CID_ZOOM_ABSOLUTE), nullptr) << "a disabled control is not offered";
}

TEST_F(V4l2ControlsPageTest, WritesTheChosenValuesWithTheirControlIds) {
    Part<QSpinBox>(V4L2_CID_BRIGHTNESS)->setValue(-20);
    Part<QComboBox>(V4L2_CID_POWER_LINE_FREQUENCY)->setCurrentIndex(0);
    Part<QComboBox>(V4L2_CID_LINK_FREQ)->setCurrentIndex(0);
    // Edits stay in the widgets until Apply; nothing has reached the driver yet.
    EXPECT_TRUE(driver_.writes.empty());
    EXPECT_EQ(page_->Apply(), S_OK);
    using W = std::pair<uint32_t, int64_t>;
    // The whole list is compared, so order counts, and a write to an untouched control such as
    // contrast would fail the test.
    EXPECT_EQ(
        driver_.writes,
        (std::vector<W>{{V4L2_CID_BRIGHTNESS, -20}, {V4L2_CID_POWER_LINE_FREQUENCY, 0}, {V4L2_CID_LINK_FREQ, 0}}));
    driver_.writes.clear();
    // A button control has no value to hold back: the click writes at once, without Apply.
    Part<QPushButton>(V4L2_CID_PAN_RESET)->click();
    ASSERT_EQ(driver_.writes.size(), 1u);
    EXPECT_EQ(driver_.writes[0].first, static_cast<uint32_t>(V4L2_CID_PAN_RESET));
}

TEST_F(V4l2ControlsPageTest, InactiveAndReadOnlyControlsAreGreyedAndFollowTheAutoMode) {
    EXPECT_FALSE(Editor(V4L2_CID_WHITE_BALANCE_TEMPERATURE)->isEnabled());
    EXPECT_FALSE(Label(V4L2_CID_WHITE_BALANCE_TEMPERATURE)->isEnabled());
    EXPECT_FALSE(Editor(V4L2_CID_EXPOSURE_ABSOLUTE)->isEnabled());
    // A greyed control still shows its current value.
    EXPECT_EQ(Part<QSpinBox>(V4L2_CID_EXPOSURE_ABSOLUTE)->value(), 300);
    EXPECT_TRUE(Editor(V4L2_CID_BRIGHTNESS)->isEnabled());

    // Apply writes 0 to the auto mode, the driver clears the inactive flag, and the page has to
    // read the flags again for the temperature editor to become enabled.
    Part<QCheckBox>(V4L2_CID_AUTO_WHITE_BALANCE)->setChecked(false);
    ASSERT_EQ(page_->Apply(), S_OK);
    EXPECT_TRUE(Editor(V4L2_CID_WHITE_BALANCE_TEMPERATURE)->isEnabled());
    Part<QSpinBox>(V4L2_CID_WHITE_BALANCE_TEMPERATURE)->setValue(3200);
    ASSERT_EQ(page_->Apply(), S_OK);
    using W = std::pair<uint32_t, int64_t>;
    // Both Apply calls are in this list: the second adds only 3200 and does not repeat the auto
    // mode's 0.
    EXPECT_EQ(driver_.writes,
              (std::vector<W>{{V4L2_CID_AUTO_WHITE_BALANCE, 0}, {V4L2_CID_WHITE_BALANCE_TEMPERATURE, 3200}}));
}

}  // namespace
