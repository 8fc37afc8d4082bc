// The main window for keyboard and screen-reader users: Enter switching the camera, the still's menu from the
// keyboard, the roles, names and descriptions of the window's objects, the previewed row's mark, and Qt's own
// dialogs in Russian.
#include <QAccessible>
#include <QContextMenuEvent>
#include <QDialogButtonBox>
#include <QFileDialog>
#include <QMenu>
#include <QPushButton>
#include <QTest>
#include <QTimer>

#include "harness.h"
#include "toolkit/bitmap.h"

namespace {

// Drives the main window with fake cameras and judges it from outside: keys and mouse clicks go
// in, and the outcome is read from Qt's accessibility interfaces, the fakes' call log, the message
// texts and the capture state. Each window test first calls Start with a fake device setup; those
// that depend on activation, focus or input then call Show. Show holds a fatal assertion, which by
// itself leaves only Show, so callers wrap it in ASSERT_NO_FATAL_FAILURE to end the test too. The
// translation test at the end uses no main window.
class Access : public FormFixture {
protected:
    // The window shown and active, the focus in the list, as after the first activation.
    void Show() {
        form_->show();
        form_->activateWindow();
        // Activation is answered by the window system later, so it is waited for; until the window
        // is active, a widget given the focus does not report hasFocus().
        ASSERT_TRUE(WaitFor([&] { return form_->isActiveWindow(); }));
        form_->ListBox1->setFocus();
    }
    std::vector<std::string> Renders() const { return fakes::LogWith("Builder.RenderStream"); }
    // `device` counts from 0, so RenderOf(1) is the second camera's line. It is compared as a
    // whole string and must match the log's wording exactly.
    static std::string RenderOf(int device) {
        return "Builder.RenderStream preview source=CaptureFilter" + std::to_string(device) + " via grabber";
    }
    // The interface belongs to Qt's accessibility cache: callers use it and never delete it.
    QAccessibleInterface* Of(QObject* object) const { return QAccessible::queryAccessibleInterface(object); }
    QAccessibleInterface* Row(int row) const { return Of(form_->ListBox1)->child(row); }
};

// Every focused object below `iface`.
void CollectFocused(QAccessibleInterface* iface, std::vector<QAccessibleInterface*>& out) {
    // Covers a null root as well as a null child met on the way down.
    if (!iface) return;
    // The walk goes on below a focused object, so a list and its row both claiming the focus would
    // count as two.
    if (iface->state().focused) out.push_back(iface);
    for (int i = 0; i < iface->childCount(); ++i) CollectFocused(iface->child(i), out);
}

TEST_F(Access, EnterOnARowSwitchesTheCameraOnceAsADoubleClickDoes) {
    // Return is the main key and Enter the keypad's. Each pass starts and stops its own window, so
    // the second one does not begin with camera 1 already previewed.
    for (Qt::Key key : {Qt::Key_Return, Qt::Key_Enter}) {
        Start(Devices({fakes::Device{"Cam A"}, fakes::Device{"Cam B"}}));
        ASSERT_NO_FATAL_FAILURE(Show());
        QTest::keyClick(form_->ListBox1, Qt::Key_Down);
        // Drops what was logged before the key press, the first camera's preview included, so that
        // only Enter's own render is compared below.
        fakes::Log().clear();
        QTest::keyClick(form_->ListBox1, key);
        EXPECT_TRUE(Texts().empty());
        // Comparing the whole list also catches a second render, not just a missing one.
        EXPECT_EQ(Renders(), std::vector<std::string>{RenderOf(1)});
        EXPECT_EQ(CaptureState().PreviewRow, 1);
        Stop();
    }
}

TEST_F(Access, EnterOnAnEmptyListSaysCameraNotFound) {
    fakes::Platform p;
    // S_FALSE is a success code: the category was enumerated and has no devices, which differs
    // from a failed enumeration.
    p.classEnumerator = S_FALSE;
    Start(p);
    ASSERT_NO_FATAL_FAILURE(Show());
    // Leaves only the message that the key press brings for the comparison below.
    boxes_.Clear();
    QTest::keyClick(form_->ListBox1, Qt::Key_Return);
    EXPECT_EQ(Texts(), std::vector<std::string>{Msg(TMessage::CameraNotFound)});
    EXPECT_TRUE(fakes::LogWith("+Graph").empty());
}

TEST_F(Access, TheStillsMenuOpensFromTheKeyboard) {
    Start(Devices({fakes::Device{"Cam A"}}));
    ASSERT_NO_FATAL_FAILURE(Show());
    // The menu key's event goes to the focused list, which leaves it to the window; Shift+F10 is the window's.
    const std::function<void()> keys[] = {
        [&] {
            QContextMenuEvent menuKey(QContextMenuEvent::Keyboard, QPoint(5, 5),
                                      form_->ListBox1->mapToGlobal(QPoint(5, 5)));
            // Sent through QApplication, which offers a context menu event the list ignores to its
            // parents in turn; calling the list's handler directly would skip that.
            QApplication::sendEvent(form_->ListBox1, &menuKey);
        },
        [&] { QTest::keyClick(form_->ListBox1, Qt::Key_F10, Qt::ShiftModifier); },
    };
    for (const auto& press : keys) {
        QStringList shown;
        // Armed before the key press because the open menu runs an event loop of its own: the
        // timer fires inside it, reads the actions and closes the menu, which lets press() return.
        QTimer::singleShot(50, [&] {
            if (auto* menu = qobject_cast<QMenu*>(QApplication::activePopupWidget())) {
                for (QAction* a : menu->actions()) shown << a->text();
                menu->close();
            }
        });
        press();
        // If no menu was up when the timer fired, `shown` is still empty and the comparison fails.
        EXPECT_EQ(shown, QStringList({QStringLiteral("Сохранить кадр…"), QStringLiteral("Копировать кадр")}));
    }
}

TEST_F(Access, ScreenReaderHearsTheWindowItsControlsAndOneFocus) {
    Start(Devices({fakes::Device{"Cam A"}, fakes::Device{"Cam A"}, fakes::Device{"Cam B"}}));
    ASSERT_NO_FATAL_FAILURE(Show());
    QAccessibleInterface* window = Of(form_);
    ASSERT_TRUE(window);
    EXPECT_EQ(window->role(), QAccessible::Window);
    EXPECT_EQ(window->text(QAccessible::Name), QStringLiteral("Vemora"));

    QAccessibleInterface* list = Of(form_->ListBox1);
    EXPECT_EQ(list->role(), QAccessible::List);
    EXPECT_EQ(list->text(QAccessible::Name), QStringLiteral("Камеры"));
    ASSERT_EQ(list->childCount(), 3);
    // By row: the first of two "Cam A" is also the previewed one, the second has only its place
    // among its namesakes, and "Cam B", unique and not previewed, has no description.
    const char* descriptions[] = {"камера 1 из 2 с таким именем, просматривается", "камера 2 из 2 с таким именем", ""};
    for (int row = 0; row < 3; ++row)
        EXPECT_EQ(Row(row)->text(QAccessible::Description).toStdString(), descriptions[row]) << row;
    EXPECT_EQ(Row(2)->text(QAccessible::Name), QStringLiteral("Cam B"));

    QAccessibleInterface* preview = Of(form_->Panel1);
    EXPECT_EQ(preview->role(), QAccessible::Graphic);
    EXPECT_EQ(preview->text(QAccessible::Name), QStringLiteral("Просмотр: Cam A"));
    EXPECT_EQ(preview->text(QAccessible::Description),
              QStringLiteral("Изображение с камеры в реальном времени, камера 1 из 2 с таким именем"));
    EXPECT_EQ(preview->childCount(), 0) << "the preview's drawing widgets are no objects of their own";
    QAccessibleInterface* still = Of(form_->Image1);
    EXPECT_EQ(still->role(), QAccessible::Graphic);
    EXPECT_EQ(still->text(QAccessible::Name), QStringLiteral("Снимок"));
    EXPECT_TRUE(still->text(QAccessible::Description).startsWith(QStringLiteral("Нет снимка")));
    EXPECT_EQ(Of(form_->Panel2)->role(), QAccessible::Pane);

    // One focused object wherever the focus is: the list's current row, then each button alone.
    for (QWidget* focus : {static_cast<QWidget*>(form_->ListBox1), static_cast<QWidget*>(form_->Button1),
                           static_cast<QWidget*>(form_->Button2)}) {
        focus->setFocus();
        ASSERT_TRUE(focus->hasFocus());
        std::vector<QAccessibleInterface*> focused;
        CollectFocused(window, focused);
        ASSERT_EQ(focused.size(), 1u) << focus->objectName().toStdString();
        // A row is no widget, so it is recognised by its interface's address, which requires the
        // list to return the same interface for a row each time. A button is recognised by its
        // object.
        if (focus == form_->ListBox1)
            EXPECT_EQ(focused[0], Row(0));
        else
            EXPECT_EQ(focused[0]->object(), focus);
    }

    // A camera plugged in with a name already listed: the rows of that name are counted again.
    form_->ListBox1->addItem(QStringLiteral("Cam B"));
    // Row 2 had an empty description while its name was unique; adding row 3 alone must change it
    // to 1 of 2.
    EXPECT_EQ(Row(2)->text(QAccessible::Description), QStringLiteral("камера 1 из 2 с таким именем"));
    EXPECT_EQ(Row(3)->text(QAccessible::Description), QStringLiteral("камера 2 из 2 с таким именем"));
}

TEST_F(Access, ThePreviewedRowIsMarkedWhenTheSelectionMovesAway) {
    Start(Devices({fakes::Device{"Cam A"}, fakes::Device{"Cam B"}}));
    ASSERT_NO_FATAL_FAILURE(Show());
    EXPECT_EQ(form_->ListBox1->MarkedRow(), 0);
    // An item view takes its mouse events on the viewport, and visualItemRect is in viewport
    // coordinates too.
    Click(form_->ListBox1->viewport(), form_->ListBox1->visualItemRect(form_->ListBox1->item(1)).center());
    EXPECT_EQ(form_->ListBox1->ItemIndex(), 1);
    // The selection is now on row 1, but the mark follows the preview, which a single click leaves
    // on row 0.
    EXPECT_EQ(form_->ListBox1->MarkedRow(), 0);
    EXPECT_EQ(Row(0)->text(QAccessible::Description), QStringLiteral("просматривается"));
    EXPECT_EQ(Row(1)->text(QAccessible::Description), QString());
    EXPECT_EQ(Of(form_->Panel1)->text(QAccessible::Name), QStringLiteral("Просмотр: Cam A"));

    DoubleClick(form_->ListBox1->viewport(), form_->ListBox1->visualItemRect(form_->ListBox1->item(1)).center());
    EXPECT_EQ(form_->ListBox1->MarkedRow(), 1);
    EXPECT_EQ(Row(0)->text(QAccessible::Description), QString());
    EXPECT_EQ(Row(1)->text(QAccessible::Description), QStringLiteral("просматривается"));
    EXPECT_EQ(Of(form_->Panel1)->text(QAccessible::Name), QStringLiteral("Просмотр: Cam B"));
}

TEST_F(Access, APreviewThatBoundNoCameraNamesNone) {
    fakes::Platform p = Devices({fakes::Device{"Cam A"}});
    p.setFiltergraph = E_UNEXPECTED;  // the build fails before the device is bound
    Start(p);
    // -1 stands for no marked row: a selected row alone does not earn the mark.
    EXPECT_EQ(form_->ListBox1->MarkedRow(), -1);
    EXPECT_EQ(Of(form_->Panel1)->text(QAccessible::Name), QStringLiteral("Просмотр"));
    EXPECT_EQ(Row(0)->text(QAccessible::Description), QString());
}

TEST_F(Access, TheStillSaysWhetherItHoldsAFrame) {
    Start(Devices({fakes::Device{"Cam A"}}));
    BITMAPINFO info{};
    info.bmiHeader.biSize = sizeof(BITMAPINFOHEADER);
    info.bmiHeader.biWidth = 640;
    // A negative height makes a top-down bitmap; the description must still say 480, not -480.
    info.bmiHeader.biHeight = -480;
    info.bmiHeader.biPlanes = 1;
    info.bmiHeader.biBitCount = 24;
    void* bits = nullptr;
    TBitmap frame;
    frame.SetHandle(CreateDIBSection(nullptr, &info, DIB_RGB_COLORS, &bits, nullptr, 0));
    form_->Image1->SetPicture(frame);
    EXPECT_TRUE(Of(form_->Image1)->text(QAccessible::Description).startsWith(QStringLiteral("Кадр 640 × 480")))
        << Of(form_->Image1)->text(QAccessible::Description).toStdString();
    // An empty bitmap takes the frame away again, and the description must follow it back.
    form_->Image1->SetPicture(TBitmap{});
    EXPECT_TRUE(Of(form_->Image1)->text(QAccessible::Description).startsWith(QStringLiteral("Нет снимка")));
}

// Qt's own buttons and the save dialog's in Russian once the program's start has loaded Qt's translations.
TEST(QtTranslations, StandardButtonsAndTheSaveDialogSpeakRussian) {
    ASSERT_TRUE(LoadQtTranslations()) << "Qt's translations are not installed (Debian package qt6-translations-l10n)";
    EXPECT_TRUE(LoadQtTranslations()) << "a second load";
    // Removes the mnemonic marks, so that "&Save" compares as "Save" wherever a translation puts
    // its mark. The text is taken by value because remove() changes it in place.
    auto plain = [](QString text) { return text.remove(QLatin1Char('&')); };
    QDialogButtonBox box(QDialogButtonBox::Save | QDialogButtonBox::Cancel);
    EXPECT_EQ(plain(box.button(QDialogButtonBox::Save)->text()), QStringLiteral("Сохранить"));
    EXPECT_EQ(plain(box.button(QDialogButtonBox::Cancel)->text()), QStringLiteral("Отмена"));

    QFileDialog dialog(nullptr, QStringLiteral("Сохранить кадр"));
    // A native dialog would have no QPushButton children to read; Qt's own is built from widgets
    // and can be searched without being shown.
    dialog.setOption(QFileDialog::DontUseNativeDialog);
    dialog.setAcceptMode(QFileDialog::AcceptSave);
    QStringList texts;
    for (QPushButton* b : dialog.findChildren<QPushButton*>()) texts << plain(b->text());
    EXPECT_TRUE(texts.contains(QStringLiteral("Сохранить"))) << texts.join(u',').toStdString();
    EXPECT_TRUE(texts.contains(QStringLiteral("Отмена"))) << texts.join(u',').toStdString();
    // Catches a button left in English beside the translated ones, which the two checks above
    // would let pass.
    EXPECT_FALSE(texts.contains(QStringLiteral("Cancel")));
}

}  // namespace
