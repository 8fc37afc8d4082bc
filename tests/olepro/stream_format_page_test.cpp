// Tests of the stream-format page: lists from the capabilities, narrowing, applying, coercion, failures.
#include <gtest/gtest.h>

#include <QAccessible>
#include <QComboBox>
#include <QDialogButtonBox>
#include <QLabel>
#include <QPushButton>
#include <QTabWidget>
#include <memory>

#include "tests/olepro/fakes.h"

namespace {

using namespace olepro_test;

// Durations of one frame in 100 ns units, so the faster rate is the smaller number: 30 per second
// is about 333333 and 60 about 166667.
const REFERENCE_TIME k30 = IntervalOf(30), k15 = IntervalOf(15), k10 = IntervalOf(10), k60 = IntervalOf(60);

// A camera that lists three formats at several sizes and rates.
std::vector<Caps> TypicalCaps() {
    // The order of these rows matters. The fixture makes the first one the current format, and the
    // page lists formats in the order they first appear. Sizes and rates are sorted by the page
    // instead: MJPG has 1920 × 1080 ahead of 1280 × 720 here, yet the tests expect the smaller
    // size first and the fastest rate first.
    return {
        {{MEDIASUBTYPE_YUY2, 640, 480, k30}},   {{MEDIASUBTYPE_YUY2, 640, 480, k15}},
        {{MEDIASUBTYPE_YUY2, 1280, 720, k30}},  {{MEDIASUBTYPE_YUY2, 1280, 720, k10}},
        {{MEDIASUBTYPE_MJPG, 1920, 1080, k30}}, {{MEDIASUBTYPE_MJPG, 1280, 720, k60}},
        {{MEDIASUBTYPE_MJPG, 1280, 720, k30}},  {{MEDIASUBTYPE_NV12, 640, 480, IntervalOf(30000.0 / 1001)}},
    };
}

QStringList Items(QComboBox* combo) {
    QStringList items;
    for (int i = 0; i < combo->count(); ++i) items << combo->itemText(i);
    return items;
}

// Picks the row showing `text`, as the user would.
void Choose(QComboBox* combo, const QString& text) {
    // The match is exact, so the text must be the whole row with its unit. A missing row fails the
    // test and prints the rows there are; without the check, setCurrentIndex(-1) would quietly
    // clear the selection. The ASSERT leaves only this helper, and the calling test goes on.
    const int row = combo->findText(text);
    ASSERT_GE(row, 0) << text.toStdString() << " not in " << Items(combo).join(", ").toStdString();
    combo->setCurrentIndex(row);
}

QString U(const char* s) {
    return QString::fromUtf8(s);
}

// The page on its own, in a host widget, as the frame would hold it.
class StreamFormatPageTest : public ::testing::Test {
protected:
    ComScope com_;  // first in, last out: every object goes before COM does
    void SetUp() override {
        // Counted before the device exists, so that whatever the device and the page allocate
        // during the test shows up as a difference in TearDown.
        baselineBlocks_ = com_accounting::LiveTaskMemBlocks();
        device_ = MakeCom<FakeCapture>();
        device_->caps = TypicalCaps();
        // YUYV 640 × 480 at 30 per second, the starting point for tests that set no format of
        // their own. A test that needs another state changes the device before OpenPage.
        device_->current = device_->caps[0].format;
    }
    void TearDown() override {
        // The page goes first and the device second; the count is meaningful only once both have
        // let go of their media types.
        Close();
        device_.reset();
        EXPECT_EQ(com_accounting::LiveTaskMemBlocks(), baselineBlocks_) << "a media type was not freed";
    }

    void OpenPage() {
        // Lets a test call OpenPage twice: the old page and its widgets go before a new page is
        // made over the same device, so what the second page shows can come only from the device.
        Close();
        QWidget* widget = nullptr;
        // A fatal failure inside a helper ends just that helper. The macro ends this method too,
        // before the still null widget is used.
        ASSERT_NO_FATAL_FAILURE(OpenPageOver(CLSID_StreamFormatPropertyPage,
                                             static_cast<IAMStreamConfig*>(device_.get()), page_, host_, widget));
        // The object names are the link between the tests and the page. Renaming a list in the
        // page makes findChild return null, which the check below reports.
        format_ = widget->findChild<QComboBox*>(QStringLiteral("pixelFormat"));
        size_ = widget->findChild<QComboBox*>(QStringLiteral("frameSize"));
        rate_ = widget->findChild<QComboBox*>(QStringLiteral("frameRate"));
        status_ = widget->findChild<QLabel*>(QStringLiteral("status"));
        ASSERT_TRUE(format_ && size_ && rate_ && status_);
    }
    void Close() { ClosePage(page_, host_); }
    QStringList Shown() const { return {format_->currentText(), size_->currentText(), rate_->currentText()}; }
    // A clean page answers S_FALSE, which is also a success code, so the result is compared with
    // S_OK and not passed to SUCCEEDED.
    bool Dirty() { return page_->IsPageDirty() == S_OK; }

    long baselineBlocks_ = 0;
    ComPtr<FakeCapture> device_;
    ComPtr<IPropertyPage> page_;
    std::unique_ptr<QWidget> host_;
    // These four pointers are borrowed from the page's widget tree. They are valid from OpenPage
    // until Close, and OpenPage looks them up again each time.
    QComboBox* format_ = nullptr;
    QComboBox* size_ = nullptr;
    QComboBox* rate_ = nullptr;
    QLabel* status_ = nullptr;
};

TEST_F(StreamFormatPageTest, OpensOnTheCurrentFormatWithNamedFormats) {
    // A format that is not the first capability, so the page must select by what the device
    // reports and not by the top row. YUYV has four capabilities but gets one row in the list.
    device_->current = {MEDIASUBTYPE_MJPG, 1280, 720, k60};
    OpenPage();
    EXPECT_EQ(Items(format_), (QStringList{U("YUYV 4:2:2"), U("MJPEG"), U("NV12")}));
    EXPECT_EQ(Shown(), (QStringList{U("MJPEG"), U("1280 × 720"), U("60 кадр/с")}));
    EXPECT_FALSE(Dirty());
}

// Each list is labelled by its label: on Linux the label relation is what names a list box to a screen reader (Qt
// gives the list its current item as its name there), the accessible name where names are read instead.
TEST_F(StreamFormatPageTest, ListsAreLabelledByTheirLabels) {
    OpenPage();
    const std::pair<QComboBox*, const char*> lists[] = {
        {format_, "Формат пикселей:"}, {size_, "Размер кадра:"}, {rate_, "Частота кадров:"}};
    for (const auto& [combo, label] : lists) {
        SCOPED_TRACE(label);
        QAccessibleInterface* iface = QAccessible::queryAccessibleInterface(combo);
        ASSERT_NE(iface, nullptr);
        const auto labels = iface->relations(QAccessible::Label);
        ASSERT_EQ(labels.size(), 1);
        EXPECT_EQ(labels[0].first->text(QAccessible::Name), U(label));
        // The visible label ends in a colon and the accessible name does not, so it is added
        // before comparing.
        EXPECT_EQ(combo->accessibleName() + QLatin1Char(':'), U(label));
    }
}

TEST_F(StreamFormatPageTest, FormatNarrowsSizesAndSizeNarrowsRates) {
    struct Case {
        const char* format;
        const char* size;
        QStringList sizes;
        QStringList rates;
    };
    const Case cases[] = {
        {"YUYV 4:2:2", "640 × 480", {U("640 × 480"), U("1280 × 720")}, {U("30 кадр/с"), U("15 кадр/с")}},
        {"YUYV 4:2:2", "1280 × 720", {U("640 × 480"), U("1280 × 720")}, {U("30 кадр/с"), U("10 кадр/с")}},
        {"MJPEG", "1280 × 720", {U("1280 × 720"), U("1920 × 1080")}, {U("60 кадр/с"), U("30 кадр/с")}},
        {"MJPEG", "1920 × 1080", {U("1280 × 720"), U("1920 × 1080")}, {U("30 кадр/с")}},
        {"NV12", "640 × 480", {U("640 × 480")}, {U("29,97 кадр/с")}},
    };
    OpenPage();
    // The cases share one open page, so each starts from the selection the last one left. Sizes
    // are read right after the format is chosen, and rates only after the size, since each list is
    // rebuilt from the choice above it.
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.format) + " " + c.size);
        Choose(format_, U(c.format));
        EXPECT_EQ(Items(size_), c.sizes);
        Choose(size_, U(c.size));
        EXPECT_EQ(Items(rate_), c.rates);
    }
}

TEST_F(StreamFormatPageTest, ChangingFormatKeepsTheSizeAndRateWhereTheyExist) {
    device_->current = {MEDIASUBTYPE_YUY2, 1280, 720, k30};
    OpenPage();
    Choose(format_, U("MJPEG"));
    // MJPEG offers 1280 × 720 at 60 and at 30. The rate stays at 30, although 60 is the top row.
    EXPECT_EQ(Shown(), (QStringList{U("MJPEG"), U("1280 × 720"), U("30 кадр/с")}));
    Choose(format_, U("NV12"));  // only 640 × 480 at 29.97: the nearest of each
    EXPECT_EQ(Shown(), (QStringList{U("NV12"), U("640 × 480"), U("29,97 кадр/с")}));
}

TEST_F(StreamFormatPageTest, ApplySetsTheChosenCapsTypeAndOnlyWhenChanged) {
    OpenPage();
    EXPECT_EQ(page_->Apply(), S_OK);
    EXPECT_TRUE(device_->setFormats.empty()) << "nothing changed, nothing to set";

    Choose(size_, U("1280 × 720"));
    Choose(rate_, U("10 кадр/с"));
    EXPECT_TRUE(Dirty());
    // The page is dirty when the choice differs from the applied format, not once a list has been
    // touched. The rate goes back to 30 before the size changes, because 640 × 480 has no 10 and
    // the result would then depend on which rate replaces it.
    Choose(rate_, U("30 кадр/с"));
    Choose(size_, U("640 × 480"));
    EXPECT_FALSE(Dirty()) << "back to what is applied";

    Choose(format_, U("MJPEG"));
    Choose(size_, U("1280 × 720"));
    Choose(rate_, U("60 кадр/с"));
    EXPECT_EQ(page_->Apply(), S_OK);
    // One entry in all: the first Apply and the choices made and undone since sent nothing to the
    // device.
    ASSERT_EQ(device_->setFormats.size(), 1u);
    EXPECT_EQ(device_->setFormats[0], (Format{MEDIASUBTYPE_MJPG, 1280, 720, k60}));
    EXPECT_EQ(device_->current, (Format{MEDIASUBTYPE_MJPG, 1280, 720, k60}));
    EXPECT_FALSE(Dirty());
}

TEST_F(StreamFormatPageTest, CoercedFormatIsWhatThePageShowsAfterApplyAndOnReopen) {
    // The device takes 1280 × 720 only at 30 frames per second, whatever is asked.
    device_->coerce = [](const Format& f) {
        Format taken = f;
        // Only the interval is replaced, so a request for 1280 × 720 at 10 is accepted with
        // success but taken at 30. The return code alone does not reveal the change.
        if (f.width == 1280) taken.interval = k30;
        return taken;
    };
    OpenPage();
    Choose(size_, U("1280 × 720"));
    Choose(rate_, U("10 кадр/с"));
    EXPECT_EQ(page_->Apply(), S_OK);
    // Shows 30 and not the 10 that was picked, so after Apply the page must take its selection
    // from the device's answer. Dirty is then measured against that format as well.
    EXPECT_EQ(Shown(), (QStringList{U("YUYV 4:2:2"), U("1280 × 720"), U("30 кадр/с")}));
    EXPECT_FALSE(status_->text().isEmpty()) << "the page says the device chose differently";
    EXPECT_FALSE(Dirty());
    OpenPage();
    EXPECT_EQ(Shown(), (QStringList{U("YUYV 4:2:2"), U("1280 × 720"), U("30 кадр/с")}));
}

TEST_F(StreamFormatPageTest, RefusedFormatShowsTheFormatInForceAndFails) {
    device_->setFormatResult = VFW_E_INVALIDMEDIATYPE;
    OpenPage();
    Choose(format_, U("MJPEG"));
    // The device's own error code comes back from Apply unchanged. The lists return to the format
    // still in force, which is why the page ends up clean and not waiting with a refused choice.
    EXPECT_EQ(page_->Apply(), VFW_E_INVALIDMEDIATYPE);
    EXPECT_EQ(Shown(), (QStringList{U("YUYV 4:2:2"), U("640 × 480"), U("30 кадр/с")}));
    EXPECT_FALSE(status_->text().isEmpty());
    EXPECT_FALSE(Dirty());
}

TEST_F(StreamFormatPageTest, FrameRatesReadSensibly) {
    device_->caps = {
        {{MEDIASUBTYPE_YUY2, 320, 240, IntervalOf(30000.0 / 1001)}},
        {{MEDIASUBTYPE_YUY2, 320, 240, IntervalOf(7.5)}},
        {{MEDIASUBTYPE_YUY2, 320, 240, IntervalOf(30)}},
        {{MEDIASUBTYPE_YUY2, 320, 240, IntervalOf(30) + 1}},  // reads as 30 too: one row
        // A range of intervals: the common rates inside it are offered.
        {{MEDIASUBTYPE_I420, 320, 240, IntervalOf(30)}, IntervalOf(30), IntervalOf(5)},
        // A device that names no rate.
        {{MEDIASUBTYPE_RGB24, 320, 240, 0}},
    };
    device_->current = device_->caps[0].format;
    OpenPage();
    // Rates are merged by the text they show: the two intervals one unit apart give a single 30,
    // while 29.97 reads differently and keeps its row. The order is by speed, not by capability,
    // as 29.97 is listed first above.
    EXPECT_EQ(Items(rate_), (QStringList{U("30 кадр/с"), U("29,97 кадр/с"), U("7,5 кадр/с")}));
    Choose(format_, U("I420"));
    // The range runs from the shortest interval to the longest, and both ends are offered. The
    // rows come from a fixed set of common rates: 29.97 lies inside the range but is not among
    // them.
    EXPECT_EQ(Items(rate_), (QStringList{U("30 кадр/с"), U("25 кадр/с"), U("24 кадр/с"), U("20 кадр/с"), U("15 кадр/с"),
                                         U("10 кадр/с"), U("7,5 кадр/с"), U("5 кадр/с")}));
    Choose(rate_, U("25 кадр/с"));
    EXPECT_EQ(page_->Apply(), S_OK);
    ASSERT_EQ(device_->setFormats.size(), 1u);
    // No capability holds the interval for 25 itself, so the format that is set must get it from
    // the chosen row and not from the capability's own 30.
    EXPECT_EQ(device_->setFormats[0], (Format{MEDIASUBTYPE_I420, 320, 240, IntervalOf(25)}));
    Choose(format_, U("BGR 24-bit"));
    // An interval of 0 cannot be turned into a rate, so the list gets one row saying that none is
    // given.
    EXPECT_EQ(Items(rate_), (QStringList{U("не указана")}));
}

TEST_F(StreamFormatPageTest, FormatsAreNamedAndUnknownOnesStillListed) {
    const GUID uyvy = FourCCSubtype(MakeFourCC('U', 'Y', 'V', 'Y'));
    device_->caps = {
        {{MEDIASUBTYPE_YUY2, 8, 8, k30}},
        {{MEDIASUBTYPE_MJPG, 8, 8, k30}},
        {{MEDIASUBTYPE_NV12, 8, 8, k30}},
        {{MEDIASUBTYPE_I420, 8, 8, k30}},
        {{MEDIASUBTYPE_RGB24, 8, 8, k30}},
        {{MEDIASUBTYPE_RGB32, 8, 8, k30}},
        {{uyvy, 8, 8, k30}},
        {{FourCCSubtype(MakeFourCC('R', 'G', 'B', '3')), 8, 8, k30}},  // R,G,B bytes, as PipeWire cameras give
        {{FourCCSubtype(MakeFourCC('Q', 'Q', 'Q', 'Q')), 8, 8, k30}},  // printable, but no format's code
        {{MEDIASUBTYPE_Unknown, 8, 8, k30}},
        {{FourCCSubtype(0x01020304), 8, 8, k30}},
    };
    device_->current = device_->caps[0].format;
    OpenPage();
    // Formats are told apart by subtype and not by text, so the three unknown ones keep a row each
    // under the same name. MEDIASUBTYPE_RGB24 stores blue first and is therefore named BGR, which
    // leaves the RGB name to the code with red first.
    EXPECT_EQ(Items(format_), (QStringList{U("YUYV 4:2:2"), U("MJPEG"), U("NV12"), U("I420"), U("BGR 24-bit"),
                                           U("BGRx 32-bit"), U("UYVY 4:2:2"), U("RGB 24-bit"), U("Неизвестный формат"),
                                           U("Неизвестный формат"), U("Неизвестный формат")}));
}

TEST_F(StreamFormatPageTest, CurrentFormatMissingFromTheCapsIsStillShown) {
    device_->current = {MEDIASUBTYPE_YUY2, 800, 600, k30};
    OpenPage();
    // The page adds a row for 800 × 600, which no capability has. Picking the nearest listed size
    // instead would show a format that is not in force.
    EXPECT_EQ(Shown(), (QStringList{U("YUYV 4:2:2"), U("800 × 600"), U("30 кадр/с")}));
    EXPECT_FALSE(Dirty());
}

TEST_F(StreamFormatPageTest, NoCapabilitiesAndNoCurrentFormat) {
    device_->caps.clear();
    device_->getFormatFails = true;
    OpenPage();
    EXPECT_EQ(format_->count(), 0);
    EXPECT_FALSE(format_->isEnabled());
    EXPECT_FALSE(status_->text().isEmpty());
    EXPECT_FALSE(Dirty());
    // With nothing to choose, Apply succeeds without calling the device, the same as for an
    // unchanged page.
    EXPECT_EQ(page_->Apply(), S_OK);
    EXPECT_TRUE(device_->setFormats.empty());
}

TEST_F(StreamFormatPageTest, WithoutGetFormatTheFirstCapsEntryIsTheStartingPoint) {
    // The flag stays set after Apply too, so the page cannot read back what the device took and
    // must go by the format it sent.
    device_->getFormatFails = true;
    OpenPage();
    EXPECT_EQ(Shown(), (QStringList{U("YUYV 4:2:2"), U("640 × 480"), U("30 кадр/с")}));
    EXPECT_FALSE(Dirty());
    Choose(size_, U("1280 × 720"));
    EXPECT_EQ(page_->Apply(), S_OK);
    EXPECT_FALSE(Dirty()) << "what was set counts as applied when the device cannot say";
}

TEST(StreamFormatPageObjects, RefusesAnObjectWithoutStreamConfiguration) {
    ComScope com;
    // An object that answers only ICameraControls.
    class ControlsOnly final : public ComObject<ICameraControls> {
    public:
        HRESULT GetControls(std::vector<CameraControlInfo>*) override { return S_OK; }
        HRESULT SetControl(uint32_t, int64_t) override { return S_OK; }
    };
    auto object = MakeCom<ControlsOnly>();
    ComPtr<IPropertyPage> page;
    ASSERT_EQ(CoCreateInstance(CLSID_StreamFormatPropertyPage, page), S_OK);
    IUnknown* objects[] = {object.get()};
    // The object is refused when it is handed over, before any widget exists, because it does not
    // answer for the interface the page works through.
    EXPECT_EQ(page->SetObjects(1, objects), E_NOINTERFACE);
}

// Through the frame, as the settings button opens it.
class StreamFormatFrameTest : public StreamFormatPageTest {
protected:
    // Opens the real frame over the device and runs act inside it. The frame is modal, so the
    // driver has to be in place before the call, and act must close the dialog or the call does
    // not return by itself.
    HRESULT RunFrame(std::function<void(QDialog*, QComboBox*, QComboBox*, QComboBox*)> act) {
        ModalDriver driver([&](QDialog* dialog) {
            act(dialog, dialog->findChild<QComboBox*>(QStringLiteral("pixelFormat")),
                dialog->findChild<QComboBox*>(QStringLiteral("frameSize")),
                dialog->findChild<QComboBox*>(QStringLiteral("frameRate")));
        });
        IUnknown* objects[] = {static_cast<IAMStreamConfig*>(device_.get())};
        const CLSID pages[] = {CLSID_StreamFormatPropertyPage};
        // The device is already counted here, so an equal count afterwards means the page objects
        // made for the frame are gone. The device's single remaining reference is the fixture's
        // own.
        const long before = com_accounting::LiveObjects();
        HRESULT hr = OleCreatePropertyFrame(0, 0, 0, "Камера", 1, objects, 1, pages, 0, 0, nullptr);
        EXPECT_TRUE(driver.ran());
        EXPECT_EQ(com_accounting::LiveObjects(), before);
        EXPECT_EQ(device_->Refs(), 1u);
        return hr;
    }
    // Static, so the tests' lambdas can call it without capturing the fixture.
    static void Press(QDialog* dialog, QDialogButtonBox::StandardButton which) {
        dialog->findChild<QDialogButtonBox*>()->button(which)->click();
    }
};

TEST_F(StreamFormatFrameTest, CancelLeavesTheFormatUnchanged) {
    EXPECT_EQ(RunFrame([](QDialog* dialog, QComboBox*, QComboBox* size, QComboBox*) {
                  Choose(size, U("1280 × 720"));
                  Press(dialog, QDialogButtonBox::Cancel);
              }),
              S_OK);
    EXPECT_TRUE(device_->setFormats.empty());
    EXPECT_EQ(device_->current, TypicalCaps()[0].format);
}

TEST_F(StreamFormatFrameTest, OkSetsTheChosenSize) {
    EXPECT_EQ(RunFrame([](QDialog* dialog, QComboBox*, QComboBox* size, QComboBox*) {
                  Choose(size, U("1280 × 720"));
                  Press(dialog, QDialogButtonBox::Ok);
              }),
              S_OK);
    ASSERT_EQ(device_->setFormats.size(), 1u);
    // Only the size was picked; the rate of 30 carries over because 1280 × 720 offers it too.
    EXPECT_EQ(device_->setFormats[0], (Format{MEDIASUBTYPE_YUY2, 1280, 720, k30}));
}

TEST_F(StreamFormatFrameTest, ApplyThenCancelKeepsTheAppliedChange) {
    // Both start at the opposite of what is expected, so the checks fail if the callback does not
    // run.
    bool applyEnabledBefore = false, applyEnabledAfter = true;
    EXPECT_EQ(RunFrame([&](QDialog* dialog, QComboBox*, QComboBox* size, QComboBox* rate) {
                  auto* apply = dialog->findChild<QDialogButtonBox*>()->button(QDialogButtonBox::Apply);
                  Choose(size, U("1280 × 720"));
                  Choose(rate, U("10 кадр/с"));
                  applyEnabledBefore = apply->isEnabled();
                  apply->click();
                  applyEnabledAfter = apply->isEnabled();
                  Choose(size, U("640 × 480"));  // a further change, cancelled
                  Press(dialog, QDialogButtonBox::Cancel);
              }),
              S_OK);
    EXPECT_TRUE(applyEnabledBefore);
    EXPECT_FALSE(applyEnabledAfter);
    // Cancel neither sends the later 640 × 480 choice nor undoes the applied format, so the device
    // has seen one request.
    ASSERT_EQ(device_->setFormats.size(), 1u);
    EXPECT_EQ(device_->current, (Format{MEDIASUBTYPE_YUY2, 1280, 720, k10}));
}

TEST_F(StreamFormatFrameTest, ReopenedFrameShowsWhatTheDeviceTook) {
    // Every request is taken at 640 × 480 with its subtype and rate kept, so OK succeeds with a
    // size other than the one asked for.
    device_->coerce = [](const Format& f) { return Format{f.subtype, 640, 480, f.interval}; };
    RunFrame([](QDialog* dialog, QComboBox*, QComboBox* size, QComboBox*) {
        Choose(size, U("1280 × 720"));
        Press(dialog, QDialogButtonBox::Ok);
    });
    QString shown;
    RunFrame([&](QDialog* dialog, QComboBox*, QComboBox* size, QComboBox*) {
        shown = size->currentText();
        Press(dialog, QDialogButtonBox::Cancel);
    });
    // The second frame has a new page. It would show 1280 × 720 if the earlier choice were
    // remembered anywhere but in the device.
    EXPECT_EQ(shown, U("640 × 480"));
}

}  // namespace
