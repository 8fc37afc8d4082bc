// The toolkit's accessible objects: forms, the list box and its rows, pictures.
#include "toolkit/accessible.h"

#include <QAccessible>
#include <QAccessibleWidget>
#include <QHash>
#include <QPersistentModelIndex>
#include <QPointer>

#include "toolkit/image.h"
#include "toolkit/list_box.h"
#include "toolkit/panel.h"

namespace {

// A picture is one image with a name and a description, without parts: the widgets that draw a live preview inside
// it are of no use to a reader.
class PictureAccessible final : public QAccessibleWidget {
public:
    explicit PictureAccessible(QWidget* widget) : QAccessibleWidget(widget, QAccessible::Graphic) {}
    int childCount() const override { return 0; }
    QAccessibleInterface* child(int) const override { return nullptr; }
    int indexOfChild(const QAccessibleInterface*) const override { return -1; }
    QAccessibleInterface* childAt(int, int) const override { return nullptr; }
};

class ListBoxAccessible;

// One row of a list box. The row has no object of its own; it follows its model index while the row lives.
// Focused only while the list has the keyboard focus and the row is its current one: Qt's own rows say they are
// focused whenever they are current, so a screen reader heard two focused objects once the focus had moved on.
class ListRowAccessible final : public QAccessibleInterface {
public:
    ListRowAccessible(TListBox* list, const QModelIndex& index) : list_(list), index_(index) {}

    bool isValid() const override { return list_ && index_.isValid(); }
    QObject* object() const override { return nullptr; }
    QWindow* window() const override { return list_ ? list_->window()->windowHandle() : nullptr; }
    QAccessibleInterface* parent() const override { return QAccessible::queryAccessibleInterface(list_.data()); }
    QAccessibleInterface* child(int) const override { return nullptr; }
    int childCount() const override { return 0; }
    int indexOfChild(const QAccessibleInterface*) const override { return -1; }
    QAccessibleInterface* childAt(int, int) const override { return nullptr; }
    QAccessible::Role role() const override { return QAccessible::ListItem; }

    QString text(QAccessible::Text t) const override {
        if (!isValid()) return {};
        switch (t) {
            case QAccessible::Name: {
                const QString name = index_.data(Qt::AccessibleTextRole).toString();
                return name.isEmpty() ? index_.data(Qt::DisplayRole).toString() : name;
            }
            case QAccessible::Description:
                return index_.data(Qt::AccessibleDescriptionRole).toString();
            default:
                return {};
        }
    }
    void setText(QAccessible::Text, const QString&) override {}

    QRect rect() const override {
        if (!isValid()) return {};
        QRect r = list_->visualRect(index_);
        r.translate(list_->viewport()->mapToGlobal(QPoint(0, 0)));
        return r;
    }

    QAccessible::State state() const override {
        QAccessible::State st;
        if (!isValid()) return st;
        if (!list_->isEnabled()) st.disabled = true;
        const QRect shown(list_->viewport()->mapToGlobal(QPoint(0, 0)), list_->viewport()->size());
        if (!list_->isVisible() || !shown.intersects(rect())) st.invisible = true;
        if (!(index_.flags() & Qt::ItemIsSelectable)) return st;
        st.selectable = true;
        st.focusable = true;
        if (list_->selectionModel()->isSelected(index_)) st.selected = true;
        if (list_->hasFocus() && list_->currentIndex() == QModelIndex(index_)) st.focused = true;
        return st;
    }

    int row() const { return index_.row(); }

private:
    QPointer<TListBox> list_;
    QPersistentModelIndex index_;
};

// The list box: a list named by the widget's accessible name, whose children are its rows. It reports the focus
// itself only while it has no current row; otherwise its current row is the focused object.
class ListBoxAccessible final : public QAccessibleWidget {
public:
    explicit ListBoxAccessible(TListBox* list) : QAccessibleWidget(list, QAccessible::List) {}
    ~ListBoxAccessible() override {
        for (QAccessible::Id id : std::as_const(rows_)) QAccessible::deleteAccessibleInterface(id);
    }

    TListBox* list() const { return static_cast<TListBox*>(widget()); }

    int childCount() const override { return list()->count(); }
    QAccessibleInterface* child(int index) const override {
        if (index < 0 || index >= list()->count()) return nullptr;
        if (auto found = rows_.constFind(index); found != rows_.constEnd()) {
            QAccessibleInterface* row = QAccessible::accessibleInterface(*found);
            // Rows taken out or moved leave their old objects behind: those are replaced.
            if (row && row->isValid() && static_cast<ListRowAccessible*>(row)->row() == index) return row;
            QAccessible::deleteAccessibleInterface(*found);
            rows_.remove(index);
        }
        auto* row = new ListRowAccessible(list(), list()->model()->index(index, 0, list()->rootIndex()));
        rows_.insert(index, QAccessible::registerAccessibleInterface(row));
        return row;
    }
    int indexOfChild(const QAccessibleInterface* child) const override {
        if (!child || child->role() != QAccessible::ListItem || child->parent() != this) return -1;
        const int row = static_cast<const ListRowAccessible*>(child)->row();
        return this->child(row) == child ? row : -1;
    }
    QAccessibleInterface* childAt(int x, int y) const override {
        const QModelIndex index = list()->indexAt(list()->viewport()->mapFromGlobal(QPoint(x, y)));
        return index.isValid() ? child(index.row()) : nullptr;
    }
    QAccessibleInterface* focusChild() const override {
        const QModelIndex current = list()->currentIndex();
        return list()->hasFocus() && current.isValid() ? child(current.row()) : nullptr;
    }
    QAccessible::State state() const override {
        QAccessible::State st = QAccessibleWidget::state();
        if (st.focused && list()->currentIndex().isValid()) st.focused = false;
        return st;
    }

private:
    mutable QHash<int, QAccessible::Id> rows_;
};

QAccessibleInterface* ToolkitAccessible(const QString& className, QObject* object) {
    if (!object || !object->isWidgetType()) return nullptr;
    auto* widget = static_cast<QWidget*>(object);
    if (className == QLatin1String("TForm")) return new QAccessibleWidget(widget, QAccessible::Window);
    if (className == QLatin1String("TListBox")) return new ListBoxAccessible(static_cast<TListBox*>(widget));
    if (className == QLatin1String("TImage")) return new PictureAccessible(widget);
    if (className == QLatin1String("TPanel")) {
        if (static_cast<TPanel*>(widget)->ShowsPicture()) return new PictureAccessible(widget);
        return new QAccessibleWidget(widget, QAccessible::Pane);
    }
    return nullptr;
}

}  // namespace

void InstallToolkitAccessibility() {
    static bool installed = false;
    if (std::exchange(installed, true)) return;
    QAccessible::installFactory(&ToolkitAccessible);
}
