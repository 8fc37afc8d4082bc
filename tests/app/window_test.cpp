// The main window's layout and settings against the designed table, and the application object's title.
#include <QIcon>

#include "harness.h"
#include "tests/common/dialog_look.h"

namespace {

class Window : public FormFixture {};

// One expected control. The geometry is relative to the control's parent, not the form: Image1 at
// (1, 1) with 144x111 fills the inside of Panel2, whose 146x113 loses one pixel of frame on each
// side.
struct ControlRow {
    const char* name;
    QRect geometry;
    const char* text;  // caption for buttons, nullptr otherwise
    Qt::FocusPolicy focus;
};

TEST_F(Window, MatchesTheDesignedLayout) {
    Start(Devices({fakes::Device{"Cam A"}}));
    TForm1& f = *form_;
    EXPECT_EQ(f.windowTitle().toStdString(), "Vemora");
    // Size, minimum and maximum are all equal, so the user can't resize the window.
    EXPECT_EQ(f.size(), QSize(482, 289));
    EXPECT_EQ(f.minimumSize(), QSize(482, 289));
    EXPECT_EQ(f.maximumSize(), QSize(482, 289));
    const Qt::WindowFlags flags = f.windowFlags();
    EXPECT_TRUE(flags & Qt::WindowSystemMenuHint);
    EXPECT_TRUE(flags & Qt::WindowMinimizeButtonHint);
    EXPECT_FALSE(flags & Qt::WindowMaximizeButtonHint);
    EXPECT_EQ(f.palette().color(QPalette::Window), f.palette().color(QPalette::Button));
    EXPECT_TRUE(f.autoFillBackground());
    EXPECT_FALSE(f.windowIcon().isNull());
    EXPECT_GE(f.windowIcon().availableSizes().size(), 6);

    const ControlRow rows[] = {
        {"ListBox1", {40, 173, 137, 76}, nullptr, Qt::StrongFocus},
        {"Panel1", {32, 24, 161, 113}, nullptr, Qt::NoFocus},
        {"Button1", {8, 255, 208, 25}, "Параметры и разрешение камеры", Qt::StrongFocus},
        {"Panel2", {295, 24, 146, 113}, nullptr, Qt::NoFocus},
        {"Image1", {1, 1, 144, 111}, nullptr, Qt::NoFocus},
        {"Button2", {329, 173, 75, 25}, "Старт", Qt::StrongFocus},
    };
    for (const ControlRow& r : rows) {
        // Adds the control's name to failure messages, which would otherwise not tell which row of
        // the loop failed.
        SCOPED_TRACE(r.name);
        auto* w = f.findChild<QWidget*>(QLatin1String(r.name));
        // A missing control ends the whole test here, because the checks below dereference the
        // pointer.
        ASSERT_NE(w, nullptr);
        EXPECT_EQ(w->geometry(), r.geometry);
        EXPECT_EQ(w->font().family().toStdString(), "Tahoma");
        EXPECT_EQ(w->font().pixelSize(), 11);
        EXPECT_EQ(w->focusPolicy(), r.focus);
        if (r.text) {
            auto* b = qobject_cast<QPushButton*>(w);
            ASSERT_NE(b, nullptr);
            EXPECT_EQ(b->text().toStdString(), r.text);
            EXPECT_FALSE(b->autoDefault());
            EXPECT_FALSE(b->isDefault());
        }
        // A list widget is a QFrame as well, by way of QAbstractScrollArea, so it has to be
        // excluded for the panel checks to skip ListBox1.
        if (auto* panel = qobject_cast<QFrame*>(w); panel && !qobject_cast<QAbstractScrollArea*>(w)) {
            EXPECT_EQ(panel->frameShape(), QFrame::Panel);
            EXPECT_EQ(panel->frameShadow(), QFrame::Raised);
            EXPECT_EQ(panel->lineWidth(), 1);
            // A one-pixel line on both sides takes two pixels from each dimension: Panel1's
            // 161x113 leaves 159x111.
            EXPECT_EQ(panel->contentsRect().size(), panel->size() - QSize(2, 2));
        }
    }
    EXPECT_EQ(f.Image1->parentWidget(), f.Panel2);
    EXPECT_EQ(f.Panel1->parentWidget(), &f);

    // Tab order over the controls that take focus.
    const auto nextTabStop = [](QWidget* w) {
        // Steps before testing, so the search never stops at the widget it began from unless it
        // has gone all the way round. The chain is circular and also holds widgets without Tab
        // focus, such as the panels, which are passed over; it needs at least one Tab stop to end.
        do w = w->nextInFocusChain();
        while (!(w->focusPolicy() & Qt::TabFocus));
        return w;
    };
    EXPECT_EQ(nextTabStop(f.ListBox1), f.Button1);
    EXPECT_EQ(nextTabStop(f.Button1), f.Button2);
    EXPECT_EQ(nextTabStop(f.Button2), f.ListBox1);

    // List: single selection, unsorted, rows 13 pixels high.
    EXPECT_EQ(f.ListBox1->selectionMode(), QAbstractItemView::SingleSelection);
    EXPECT_FALSE(f.ListBox1->isSortingEnabled());
    // Stops the test unless the one device gave one row, since item(0) is used next.
    ASSERT_EQ(f.ListBox1->count(), 1);
    EXPECT_EQ(f.ListBox1->visualItemRect(f.ListBox1->item(0)).height(), 13);
}

TEST_F(Window, FirstActivationFocusesTheList) {
    Start(Devices({fakes::Device{"Cam A"}}));
    form_->show();
    form_->activateWindow();
    // The window system may grant activation some time after the request, and focusWidget() is
    // null until a window of the application is active.
    ASSERT_TRUE(WaitFor([&] { return form_->isActiveWindow(); }));
    EXPECT_EQ(QApplication::focusWidget(), form_->ListBox1);
}

TEST(ApplicationTitle, DerivedFromTheProgramFileName) {
    // Pairs of program path and expected title. Directories go first, so the dot in "/a.b/CAMERA"
    // doesn't count; then the name is cut at its first dot, not its last, which makes
    // "./My.Prog.x" give "My". Empty and one-character names must work too.
    const std::pair<const char*, const char*> cases[] = {
        // The first character stays as it is; only the rest is lower-cased.
        {"/opt/VIEWER.EXE", "Viewer"},
        {"Vemora", "Vemora"},
        {"/usr/bin/vemora", "vemora"},
        {"./My.Prog.x", "My"},
        {"ABC", "Abc"},
        {"x", "x"},
        {"/a.b/CAMERA", "Camera"},
        {"", ""},
    };
    for (const auto& [path, title] : cases) EXPECT_EQ(DefaultTitleFromProgramPath(path).toStdString(), title) << path;
}

TEST(MessageBoxButton, IsThePlainTextOkWhereStyleAndThemeDressDialogButtons) {
    test_dialogs::ScopedButtonIcons icons;
    test_dialogs::ScopedThemeButtonTexts texts;
    {
        // What such a style and theme make of a plain box's button: what the box takes off again.
        QMessageBox plain;
        plain.setStandardButtons(QMessageBox::Ok);
        // Proves that the icon and the "&OK" text really are in force; without this, the checks on
        // ShowMessage's box could pass with nothing to take off.
        ASSERT_FALSE(plain.button(QMessageBox::Ok)->icon().isNull());
        ASSERT_EQ(plain.button(QMessageBox::Ok)->text().toStdString(), "&OK");
    }
    // Must exist before the message is shown, as the box is examined through what this object
    // recorded.
    BoxCloser boxes;
    ShowMessage(QStringLiteral("Внимание! Камера не обнаружена."));
    ASSERT_EQ(boxes.Boxes().size(), 1u);
    EXPECT_TRUE(boxes.Boxes()[0].okButton) << "the OK button shows an icon";
    EXPECT_EQ(boxes.Boxes()[0].okText, "OK");
    EXPECT_TRUE(boxes.Boxes()[0].noIcon);
}

TEST(ApplicationObject, InitialisesComForItsLifetimeAndHandlesEscapedExceptions) {
    // COM must be off at the start, or the checks below couldn't credit the application object
    // with turning it on.
    EXPECT_FALSE(CoIsInitialized());
    BoxCloser boxes;
    {
        // The inner scope destroys the application before the last check, while the box recorder
        // outlives it.
        TApplication app;
        EXPECT_TRUE(CoIsInitialized());
        // S_FALSE means COM was already initialised on this thread, but the call still counts and
        // needs its own CoUninitialize.
        EXPECT_EQ(CoInitialize(nullptr), S_FALSE);  // nested inside the application's own
        CoUninitialize();
        // The exception must not leave the event dispatch: it ends up as a message box with the
        // exception's text, captioned with the application's title.
        DispatchEvent([] { throw std::runtime_error("handler raised"); });
        ASSERT_EQ(boxes.Boxes().size(), 1u);
        EXPECT_EQ(boxes.Boxes()[0].text, "handler raised");
        EXPECT_EQ(boxes.Boxes()[0].caption, app.Title().toStdString());
        // One that carries no message of its own gets ours, in the program's language; markup in an
        // exception's message is shown as it stands.
        DispatchEvent([] { throw 42; });
        DispatchEvent([] { throw std::runtime_error("<b>raised</b>"); });
        // The records accumulate: one box from before plus these two, so the new ones are at
        // indexes 1 and 2.
        ASSERT_EQ(boxes.Boxes().size(), 3u);
        EXPECT_EQ(boxes.Boxes()[1].text, "Неизвестная ошибка");
        EXPECT_EQ(boxes.Boxes()[2].text, "<b>raised</b>");
        EXPECT_TRUE(boxes.Boxes()[2].plainText);
        app.FinalizeComSupport();
        EXPECT_TRUE(CoIsInitialized());  // OLE's initialisation is the last to go
    }
    // Leaving the scope released the initialisation that was still held after FinalizeComSupport.
    EXPECT_FALSE(CoIsInitialized());
}

}  // namespace
