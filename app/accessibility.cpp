// The main window's keyboard paths and what a screen reader hears of it.
#include "app/accessibility.h"

#include <QAction>
#include <QContextMenuEvent>
#include <QEvent>
#include <QHash>
#include <QKeySequence>
#include <QMenu>
#include <QObject>

#include "app/Unit1.h"
#include "toolkit/application.h"
#include "toolkit/bitmap.h"

namespace {

const QString kPreviewed = QStringLiteral("просматривается");

// The camera whose preview the window shows (the last build's), -1 for none.
int PreviewedRow(TForm1* form) {
    const int row = CaptureState().PreviewRow;
    return row >= 0 && row < form->ListBox1->count() ? row : -1;
}

// A row's place among the rows of its name, for rows of one name ("камера 2 из 3 с таким именем"); empty for a
// name no other row has.
QString PlaceAmongNamesakes(TForm1* form, int row) {
    const QString name = form->ListBox1->item(row)->text();
    int same = 0, place = 0;
    for (int r = 0; r < form->ListBox1->count(); ++r) {
        if (form->ListBox1->item(r)->text() != name) continue;
        ++same;
        if (r == row) place = same;
    }
    return same > 1 ? QStringLiteral("камера %1 из %2 с таким именем").arg(place).arg(same) : QString();
}

// Rows of one name are told apart by their place among the rows of that name; the previewed one says so.
QString RowDescription(TForm1* form, int row, int previewed) {
    QStringList parts;
    if (const QString place = PlaceAmongNamesakes(form, row); !place.isEmpty()) parts << place;
    if (row == previewed) parts << kPreviewed;
    return parts.join(QStringLiteral(", "));
}

void ShowStillDescription(TForm1* form) {
    DibDescription d;
    const TBitmap& picture = form->Image1->Picture();
    if (picture.Empty() || !GetDibDescription(picture.Handle(), &d)) {
        form->Image1->setAccessibleDescription(QStringLiteral("Нет снимка; кнопка «Старт» снимает кадр с камеры"));
        return;
    }
    form->Image1->setAccessibleDescription(QStringLiteral("Кадр %1 × %2; Ctrl+S сохраняет его, Ctrl+C копирует")
                                               .arg(d.width)
                                               .arg(d.height < 0 ? -d.height : d.height));
}

// Updates the rows' descriptions, the marked row and the preview's name. Only the descriptions' role is set, which
// reports no change of the rows.
void ShowRows(TForm1* form) {
    const int previewed = PreviewedRow(form);
    form->ListBox1->SetMarkedRow(previewed);
    for (int row = 0; row < form->ListBox1->count(); ++row) {
        QListWidgetItem* item = form->ListBox1->item(row);
        const QString description = RowDescription(form, row, previewed);
        if (item->data(Qt::AccessibleDescriptionRole).toString() != description)
            item->setData(Qt::AccessibleDescriptionRole, description);
    }
    const QString name = previewed >= 0 ? QStringLiteral("Просмотр: %1").arg(form->ListBox1->item(previewed)->text())
                                        : QStringLiteral("Просмотр");
    if (form->Panel1->accessibleName() != name) form->Panel1->setAccessibleName(name);
    QString description = QStringLiteral("Камера не показывается");
    if (previewed >= 0) {
        description = QStringLiteral("Изображение с камеры в реальном времени");
        if (const QString place = PlaceAmongNamesakes(form, previewed); !place.isEmpty())
            description += QStringLiteral(", ") + place;
    }
    if (form->Panel1->accessibleDescription() != description) form->Panel1->setAccessibleDescription(description);
}

// Image1's context menu where the keyboard is (Image1 takes no focus): the Menu key's context-menu event, which the
// focused control leaves to the window, and Shift+F10.
class StillMenuKey final : public QObject {
public:
    explicit StillMenuKey(TForm1* form) : QObject(form), form_(form) {}
    bool eventFilter(QObject*, QEvent* event) override {
        if (event->type() != QEvent::ContextMenu ||
            static_cast<QContextMenuEvent*>(event)->reason() != QContextMenuEvent::Keyboard)
            return false;
        Popup();
        return true;
    }
    void Popup() {
        QMenu menu(form_);
        menu.addActions(form_->Image1->actions());
        menu.exec(form_->Image1->mapToGlobal(QPoint(8, 8)));
    }

private:
    TForm1* form_;
};

}  // namespace

void InstallWindowAccess(TForm1* form) {
    // Enter on a row does what a double-click does.
    QObject::connect(form->ListBox1, &TListBox::KeyActivated, form,
                     [form] { DispatchEvent([form] { form->ListBox1DblClick(form->ListBox1); }); });

    auto* menuKey = new StillMenuKey(form);
    form->installEventFilter(menuKey);
    auto* menuAction = new QAction(form);
    menuAction->setShortcut(QKeySequence(Qt::SHIFT | Qt::Key_F10));
    menuAction->setShortcutContext(Qt::WindowShortcut);
    form->addAction(menuAction);
    QObject::connect(menuAction, &QAction::triggered, menuKey, [menuKey] { menuKey->Popup(); });

    form->ListBox1->setAccessibleName(QStringLiteral("Камеры"));
    form->Panel1->SetShowsPicture(true);
    form->Image1->setAccessibleName(QStringLiteral("Снимок"));
    ShowStillDescription(form);
    QObject::connect(form->Image1, &TImage::PictureChanged, form, [form] { ShowStillDescription(form); });

    QObject::connect(form->ListBox1, &TListBox::RowsChanged, form, [form] { ShowRows(form); });
    ShowRows(form);
}

void ShowPreviewedRow(TForm1* form) {
    ShowRows(form);
}
