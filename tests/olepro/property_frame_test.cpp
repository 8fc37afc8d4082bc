// Tests of the property frame: tabs, caption, buttons, arguments, and that it leaves nothing behind.
#include <gtest/gtest.h>

#include <QAccessible>
#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QDialogButtonBox>
#include <QPushButton>
#include <QTabBar>
#include <QTabWidget>
#include <QWindow>
#include <memory>

#include "tests/common/dialog_look.h"
#include "tests/olepro/fakes.h"

namespace {

using namespace olepro_test;

// Opens OleCreatePropertyFrame with fake pages, built-in pages or none, and checks the dialog, the
// returned code and what is still alive afterwards. The call returns only once the dialog has
// closed, so a ModalDriver has to exist before it; its callback acts as the user and copies what
// it sees into locals that are asserted later. Fake pages are registered as class overrides and
// write their calls into a RecordingPage::Log owned by the test body. The fixture takes object and
// memory counts before each test and compares them after it, so a leak fails whichever test caused
// it.
constexpr CLSID kFirstPage = VemoraGuid(0x0F700001);
constexpr CLSID kSecondPage = VemoraGuid(0x0F700002);
// RegisterPage is never called with this id, so creating the page fails.
constexpr CLSID kMissingPage = VemoraGuid(0x0F7000FF);

// Returns null when the dialog has no button box or the box lacks that button. Callers use the
// result directly.
QPushButton* Button(QDialog* dialog, QDialogButtonBox::StandardButton which) {
    auto* box = dialog->findChild<QDialogButtonBox*>();
    return box ? box->button(which) : nullptr;
}
// Looks the widget up by object name, so the name in the dialog and the one here have to change
// together.
QTabWidget* Tabs(QDialog* dialog) {
    return dialog->findChild<QTabWidget*>(QStringLiteral("pages"));
}

class PropertyFrameTest : public ::testing::Test {
protected:
    ComScope com_;  // first in, last out: every object goes before COM does
    void SetUp() override {
        // Created before the counts are taken, so the device is part of the baseline and may stay
        // alive through the comparison in TearDown.
        device_ = MakeCom<FakeCapture>();
        baselineObjects_ = com_accounting::LiveObjects();
        baselineBlocks_ = com_accounting::LiveTaskMemBlocks();
    }
    void TearDown() override {
        // Registrations go first, so nothing they hold can be counted as left over by the frame.
        overrides_.clear();
        EXPECT_EQ(com_accounting::LiveObjects(), baselineObjects_) << "the frame left a platform object alive";
        EXPECT_EQ(com_accounting::LiveTaskMemBlocks(), baselineBlocks_);
        // The one reference is device_ itself. A leaked reference to the device would not raise
        // the object count, as the device is alive anyway, so it needs this separate check.
        EXPECT_EQ(device_->Refs(), 1u) << "the frame kept a reference to the object";
    }

    // Registers a recording page for `clsid`, logging into `log`.
    void RegisterPage(REFCLSID clsid, RecordingPage::Log* log, std::string title) {
        // The factory runs later, when the frame creates the page, so the title is captured by
        // copy. The log is captured as a pointer and has to outlive every page made here.
        overrides_.push_back(std::make_unique<ScopedClassOverride>(clsid, [log, title](REFIID iid, void** object) {
            return QueryNew(MakeCom<RecordingPage>(log, title), iid, object);
        }));
    }

    // Runs the frame over the fixture's device and blocks until the dialog closes. With no pages
    // it passes a count of 0 and a null list, which is a valid call; a null list with a count
    // above 0 is an error, as BadArgumentsFailWithoutOpening shows.
    HRESULT Open(std::vector<CLSID> pages, const char* caption = "Камера", HWND owner = 0) {
        // The cast picks one interface base, since converting straight to IUnknown is ambiguous
        // for a class that inherits it along several paths.
        IUnknown* objects[] = {static_cast<IAMStreamConfig*>(device_.get())};
        return OleCreatePropertyFrame(owner, 0, 0, caption, 1, objects, static_cast<ULONG>(pages.size()),
                                      pages.empty() ? nullptr : pages.data(), 0, 0, nullptr);
    }

    ComPtr<FakeCapture> device_;
    std::vector<std::unique_ptr<ScopedClassOverride>> overrides_;
    long baselineObjects_ = 0;
    long baselineBlocks_ = 0;
};

TEST_F(PropertyFrameTest, OneTabPerCreatablePageInOrder) {
    RecordingPage::Log first, second;
    RegisterPage(kFirstPage, &first, "Первая & вторая");
    RegisterPage(kSecondPage, &second, "Вторая");
    QStringList titles;
    ModalDriver driver([&](QDialog* dialog) {
        QTabWidget* tabs = Tabs(dialog);
        for (int i = 0; i < tabs->count(); ++i) titles << tabs->tabText(i);
        dialog->reject();
    });
    // The page that cannot be created sits in the middle: three ids give two tabs, the order of
    // the others holds, and the call still succeeds.
    EXPECT_EQ(Open({kFirstPage, kMissingPage, kSecondPage}), S_OK);
    EXPECT_TRUE(driver.ran());
    // '&' is doubled so the tab shows it rather than underlining the next letter.
    EXPECT_EQ(titles, (QStringList{QString::fromUtf8("Первая && вторая"), QString::fromUtf8("Вторая")}));
    // The logs outlive the pages, so they can still tell that each page was destroyed by the time
    // the call returned.
    EXPECT_EQ(first.alive, 0);
    EXPECT_EQ(second.alive, 0);
}

// The tab widget hands the keyboard focus to its tab bar; a screen reader hears the tab bar (and its current tab)
// focused, never the tab widget besides.
TEST_F(PropertyFrameTest, PageTabsReportOneFocus) {
    RecordingPage::Log first, second;
    RegisterPage(kFirstPage, &first, "Первая");
    RegisterPage(kSecondPage, &second, "Вторая");
    bool tabsFocused = true, barFocused = false, dialogNamed = false;
    ModalDriver driver([&](QDialog* dialog) {
        QTabWidget* tabs = Tabs(dialog);
        dialog->activateWindow();
        tabs->tabBar()->setFocus();
        // The window's activation may come a little later under load; bounded.
        const QDeadlineTimer deadline(5000);
        while (!tabs->tabBar()->hasFocus() && !deadline.hasExpired())
            QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
        if (tabs->tabBar()->hasFocus()) {
            tabsFocused = QAccessible::queryAccessibleInterface(tabs)->state().focused;
            barFocused = QAccessible::queryAccessibleInterface(tabs->tabBar())->state().focused;
        }
        QAccessibleInterface* frame = QAccessible::queryAccessibleInterface(dialog);
        dialogNamed =
            frame->role() == QAccessible::Dialog && frame->text(QAccessible::Name) == QStringLiteral("Камера");
        dialog->reject();
    });
    EXPECT_EQ(Open({kFirstPage, kSecondPage}, "Камера"), S_OK);
    ASSERT_TRUE(driver.ran());
    EXPECT_TRUE(barFocused) << "the tab bar did not get the focus";
    EXPECT_FALSE(tabsFocused);
    EXPECT_TRUE(dialogNamed);
}

TEST_F(PropertyFrameTest, CaptionIsShownAsPlainText) {
    struct Case {
        const char* caption;
        QString shown;
    };
    // Qt treats "[*]" in a window title as the place for its modified marker, and a doubled one as
    // an escape, so one and three in a row are both tried. The bytes FF and FE are not valid UTF-8
    // and each becomes one replacement character. A line break becomes a space, and a null caption
    // gives the same empty title as "".
    const Case cases[] = {
        {"<b>x</b>", QStringLiteral("<b>x</b>")},
        {"Cam [*] & <i>co</i>", QStringLiteral("Cam [*] & <i>co</i>")},
        {"[*][*][*]", QStringLiteral("[*][*][*]")},
        {"bad \xff\xfe bytes", QString::fromUtf8("bad \xEF\xBF\xBD\xEF\xBF\xBD bytes")},
        {"line\nbreak", QStringLiteral("line break")},
        {nullptr, QString()},
        {"", QString()},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.caption ? c.caption : "(null)");
        QString title;
        ModalDriver driver([&](QDialog* dialog) {
            // Asks the native window rather than the dialog, because QDialog::windowTitle()
            // returns the string as it was set, before Qt resolves "[*]".
            title = dialog->windowHandle() ? dialog->windowHandle()->title() : QStringLiteral("(no window)");
            dialog->reject();
        });
        EXPECT_EQ(Open({}, c.caption), S_OK);
        EXPECT_EQ(title, c.shown);
    }
}

TEST_F(PropertyFrameTest, NoPagesStillOpensEmptyAndCloses) {
    for (auto which : {QDialogButtonBox::Ok, QDialogButtonBox::Cancel}) {
        // Both start at values the assertions reject, so a callback that never ran cannot pass for
        // a correct dialog.
        int tabs = -1;
        bool applyEnabled = true;
        ModalDriver driver([&](QDialog* dialog) {
            tabs = Tabs(dialog)->count();
            applyEnabled = Button(dialog, QDialogButtonBox::Apply)->isEnabled();
            Button(dialog, which)->click();
        });
        EXPECT_EQ(Open({}), S_OK);
        EXPECT_TRUE(driver.ran());
        EXPECT_EQ(tabs, 0);
        EXPECT_FALSE(applyEnabled);
    }
}

TEST_F(PropertyFrameTest, ButtonsAreRussianTextOnlyWhereStyleAndThemeDressDialogButtons) {
    test_dialogs::ScopedButtonIcons icons;
    test_dialogs::ScopedThemeButtonTexts texts;
    {
        // A control sample: under the same settings an ordinary button box has to show icons,
        // otherwise the check for missing icons below would prove nothing. The inner scope
        // destroys it before the frame opens.
        QDialogButtonBox plain(QDialogButtonBox::Ok | QDialogButtonBox::Cancel | QDialogButtonBox::Apply);
        ASSERT_FALSE(plain.button(QDialogButtonBox::Cancel)->icon().isNull()) << "the style gives no icons";
    }
    struct Shown {
        QString text;
        bool icon;
    };
    std::vector<Shown> shown;
    ModalDriver driver([&](QDialog* dialog) {
        for (auto which : {QDialogButtonBox::Ok, QDialogButtonBox::Cancel, QDialogButtonBox::Apply})
            shown.push_back({Button(dialog, which)->text(), !Button(dialog, which)->icon().isNull()});
        dialog->reject();
    });
    EXPECT_EQ(Open({}), S_OK);
    // Stops here on a wrong count, because the loop below indexes three expected texts by the size
    // of this list.
    ASSERT_EQ(shown.size(), 3u);
    const char* expected[] = {"ОК", "Отмена", "Применить"};
    for (size_t i = 0; i < shown.size(); ++i) {
        EXPECT_EQ(shown[i].text, QString::fromUtf8(expected[i]));
        EXPECT_FALSE(shown[i].icon) << expected[i];
    }
}

TEST_F(PropertyFrameTest, OkAppliesOnlyChangedPagesAndReleasesEveryPage) {
    RecordingPage::Log changed, unchanged;
    RegisterPage(kFirstPage, &changed, "A");
    RegisterPage(kSecondPage, &unchanged, "B");
    ModalDriver driver([&](QDialog* dialog) {
        changed.dirty = true;
        // The site arrives through SetPageSite and is the page's way to notify the frame. The
        // check turns a missing site into a test failure instead of a null dereference.
        ASSERT_TRUE(changed.site);
        changed.site->OnStatusChange(PROPPAGESTATUS_DIRTY);
        EXPECT_TRUE(Button(dialog, QDialogButtonBox::Apply)->isEnabled());
        Button(dialog, QDialogButtonBox::Ok)->click();
    });
    EXPECT_EQ(Open({kFirstPage, kSecondPage}), S_OK);
    // The order matters: site, then objects, then the window, and the release goes objects first
    // and site last. The two lists differ only by Apply, which has to come before Deactivate.
    const std::vector<std::string> applied = {"SetPageSite", "SetObjects",    "CreatePage",       "Apply",
                                              "Deactivate",  "SetObjects(0)", "SetPageSite(null)"};
    const std::vector<std::string> untouched = {"SetPageSite", "SetObjects",    "CreatePage",
                                                "Deactivate",  "SetObjects(0)", "SetPageSite(null)"};
    EXPECT_EQ(changed.calls, applied);
    EXPECT_EQ(unchanged.calls, untouched);
    EXPECT_EQ(changed.alive + unchanged.alive, 0);
}

TEST_F(PropertyFrameTest, ApplyStaysOpenAndCancelDiscards) {
    RecordingPage::Log log;
    RegisterPage(kFirstPage, &log, "A");
    bool openAfterApply = false, applyEnabledAfter = true;
    ModalDriver driver([&](QDialog* dialog) {
        QPushButton* apply = Button(dialog, QDialogButtonBox::Apply);
        EXPECT_FALSE(apply->isEnabled()) << "nothing changed yet";
        ASSERT_TRUE(log.site);
        // The page's own state is set before the notification, so a frame that asks the page on
        // hearing it gets the new answer.
        log.dirty = true;
        log.site->OnStatusChange(PROPPAGESTATUS_DIRTY);
        apply->click();
        openAfterApply = dialog->isVisible();
        applyEnabledAfter = apply->isEnabled();
        log.dirty = true;  // changed again, then cancelled
        Button(dialog, QDialogButtonBox::Cancel)->click();
    });
    EXPECT_EQ(Open({kFirstPage}), S_OK);
    EXPECT_TRUE(openAfterApply);
    EXPECT_FALSE(applyEnabledAfter);
    // The second change was never applied: the single Apply comes from the button, and Cancel adds
    // none.
    EXPECT_EQ(std::count(log.calls.begin(), log.calls.end(), "Apply"), 1);
}

TEST_F(PropertyFrameTest, OkStaysOpenOnThePageWhoseApplyFailed) {
    RecordingPage::Log fine, failing;
    RegisterPage(kFirstPage, &fine, "A");
    RegisterPage(kSecondPage, &failing, "B");
    bool stillOpen = false;
    int current = -1;
    ModalDriver driver([&](QDialog* dialog) {
        // Neither page notifies the site here, so OK has to find out for itself which pages have
        // changed.
        fine.dirty = failing.dirty = true;
        failing.applyResult = VFW_E_INVALIDMEDIATYPE;
        Button(dialog, QDialogButtonBox::Ok)->click();
        stillOpen = dialog->isVisible();
        current = Tabs(dialog)->currentIndex();
        failing.applyResult = S_OK;
        Button(dialog, QDialogButtonBox::Ok)->click();  // now it goes through and closes
    });
    EXPECT_EQ(Open({kFirstPage, kSecondPage}), S_OK);
    EXPECT_TRUE(stillOpen);
    // Index 1 is the failing page, so the frame has brought its tab to the front.
    EXPECT_EQ(current, 1);
    // The first OK applies A and fails on B; the second applies only B, as A has nothing left to
    // apply. That makes one call for A and two for B.
    EXPECT_EQ(std::count(fine.calls.begin(), fine.calls.end(), "Apply"), 1);
    EXPECT_EQ(std::count(failing.calls.begin(), failing.calls.end(), "Apply"), 2);
}

TEST_F(PropertyFrameTest, PageRefusingTheObjectsIsLeftOutAndReleased) {
    RecordingPage::Log refusing, taking;
    // Set before Open, because SetObjects is called while the frame is being built, before the
    // driver's callback gets the dialog.
    refusing.setObjectsResult = E_NOINTERFACE;
    RegisterPage(kFirstPage, &refusing, "A");
    RegisterPage(kSecondPage, &taking, "B");
    int tabs = -1;
    ModalDriver driver([&](QDialog* dialog) {
        tabs = Tabs(dialog)->count();
        dialog->reject();
    });
    EXPECT_EQ(Open({kFirstPage, kSecondPage}), S_OK);
    EXPECT_EQ(tabs, 1);
    EXPECT_EQ(refusing.alive, 0);
    // A page that never became a tab still has its site taken away, and CreatePage is not reached
    // for it.
    EXPECT_EQ(refusing.calls.back(), "SetPageSite(null)");
    EXPECT_EQ(std::count(refusing.calls.begin(), refusing.calls.end(), "CreatePage"), 0);
}

TEST_F(PropertyFrameTest, ModalOverTheOwnerOrOverTheWholeApplication) {
    auto owner = std::make_unique<QWidget>();
    owner->show();
    struct Case {
        HWND id;
        QWidget* parent;
    };
    // A live owner becomes the dialog's parent. Both no owner and an id that matches no window
    // give a dialog without a parent, not an error.
    const Case cases[] = {{WindowHandle(owner.get()), owner.get()}, {0, nullptr}, {HWND{0x7fff1234}, nullptr}};
    for (const Case& c : cases) {
        // A marker equal to neither null nor the owner, so the comparison fails if the callback
        // did not run. It is never dereferenced.
        QWidget* parent = reinterpret_cast<QWidget*>(1);
        Qt::WindowModality modality = Qt::NonModal;
        ModalDriver driver([&](QDialog* dialog) {
            parent = dialog->parentWidget();
            modality = dialog->windowModality();
            dialog->reject();
        });
        EXPECT_EQ(Open({}, "x", c.id), S_OK);
        EXPECT_EQ(parent, c.parent);
        EXPECT_EQ(modality, Qt::ApplicationModal);
    }
}

TEST_F(PropertyFrameTest, OwnerDestroyedWhileOpenEndsTheFrameCleanly) {
    RecordingPage::Log log;
    RegisterPage(kFirstPage, &log, "A");
    // A raw pointer, because the callback deletes the widget while the frame is open; a smart
    // pointer here would delete it twice.
    auto* owner = new QWidget;
    owner->show();
    // Deleting the owner also deletes the dialog, its child, from inside the dialog's own event
    // loop. The frame then has to release its pages without touching the dialog again.
    ModalDriver driver([&](QDialog*) { delete owner; });
    EXPECT_EQ(Open({kFirstPage}, "x", WindowHandle(owner)), S_OK);
    EXPECT_EQ(log.alive, 0);
    EXPECT_EQ(log.calls.back(), "SetPageSite(null)");
}

TEST_F(PropertyFrameTest, BadArgumentsFailWithoutOpening) {
    IUnknown* object = static_cast<IAMStreamConfig*>(device_.get());
    IUnknown* none[] = {nullptr};
    // A valid page id, so in each case the one bad argument is the sole reason to fail.
    const CLSID page = CLSID_StreamFormatPropertyPage;
    struct Case {
        const char* what;
        ULONG objectCount;
        IUnknown** objects;
        ULONG pageCount;
        const CLSID* pages;
        HRESULT expected;
    };
    const Case cases[] = {
        {"no objects", 0, &object, 1, &page, E_INVALIDARG},
        {"null object list", 1, nullptr, 1, &page, E_POINTER},
        {"null object", 1, none, 1, &page, E_POINTER},
        {"pages without ids", 1, &object, 2, nullptr, E_POINTER},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        bool opened = false;
        ModalDriver driver([&](QDialog* dialog) {
            opened = true;
            dialog->reject();
        });
        EXPECT_EQ(OleCreatePropertyFrame(0, 0, 0, "x", c.objectCount, c.objects, c.pageCount, c.pages, 0, 0, nullptr),
                  c.expected);
        // Lets queued events run, so a dialog that was merely posted for later would be noticed
        // too.
        QCoreApplication::processEvents();
        EXPECT_FALSE(opened);
        EXPECT_EQ(QApplication::activeModalWidget(), nullptr);
    }
}

// Uses TEST and not the fixture, whose ComScope would initialise COM and hide the failure looked
// for here.
TEST(PropertyFrameApartment, FailsWithoutCom) {
    auto device = MakeCom<FakeCapture>();
    IUnknown* objects[] = {static_cast<IAMStreamConfig*>(device.get())};
    const CLSID page = CLSID_StreamFormatPropertyPage;
    EXPECT_EQ(OleCreatePropertyFrame(0, 0, 0, "x", 1, objects, 1, &page, 0, 0, nullptr), CO_E_NOTINITIALIZED);
    EXPECT_EQ(QApplication::activeModalWidget(), nullptr);
}

TEST_F(PropertyFrameTest, BuiltInPagesOverADeviceWithControls) {
    // One format and one control give each built-in page something to show. No override is
    // registered, so the real classes are created, and TearDown checks that they let go of the
    // device.
    device_->caps = {{{MEDIASUBTYPE_YUY2, 640, 480, IntervalOf(30)}}};
    device_->current = device_->caps[0].format;
    device_->controls = {Control(1, "Яркость", CameraControlKind::Integer).Range(-64, 64)};
    QStringList titles;
    ModalDriver driver([&](QDialog* dialog) {
        QTabWidget* tabs = Tabs(dialog);
        for (int i = 0; i < tabs->count(); ++i) titles << tabs->tabText(i);
        dialog->reject();
    });
    EXPECT_EQ(Open({CLSID_StreamFormatPropertyPage, CLSID_CameraControlPropertyPage}), S_OK);
    EXPECT_EQ(titles, (QStringList{QString::fromUtf8("Формат видео"), QString::fromUtf8("Параметры камеры")}));
}

}  // namespace
