// The list box.
#include "toolkit/list_box.h"

#include <QKeyEvent>
#include <QMouseEvent>
#include <QPainter>
#include <QScopedValueRollback>
#include <QStyledItemDelegate>
#include <utility>

namespace {
// Gives every row the list's item height, the marked row its bold face while it is not the selected one, and the
// current row of a focused list a dotted frame (the style draws the focus frame only after a key press, if ever).
class FixedHeightDelegate : public QStyledItemDelegate {
public:
    FixedHeightDelegate(TListBox* list) : QStyledItemDelegate(list), list_(list) {}
    QSize sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const override {
        QSize s = QStyledItemDelegate::sizeHint(option, index);
        s.setHeight(list_->ItemHeight());
        return s;
    }
    void paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const override {
        QStyledItemDelegate::paint(painter, option, index);
        if (!(option.state & QStyle::State_HasFocus)) return;
        painter->save();
        const bool selected = option.state & QStyle::State_Selected;
        QPen pen(option.palette.color(selected ? QPalette::HighlightedText : QPalette::Text));
        pen.setStyle(Qt::DotLine);
        pen.setWidth(0);
        painter->setPen(pen);
        painter->setBrush(Qt::NoBrush);
        painter->drawRect(option.rect.adjusted(0, 0, -1, -1));
        painter->restore();
    }

protected:
    void initStyleOption(QStyleOptionViewItem* option, const QModelIndex& index) const override {
        QStyledItemDelegate::initStyleOption(option, index);
        if (index.row() == list_->MarkedRow() && !(option->state & QStyle::State_Selected)) option->font.setBold(true);
    }

private:
    TListBox* list_;
};
}  // namespace

TListBox::TListBox(QWidget* parent) : QListWidget(parent) {
    setSelectionMode(QAbstractItemView::SingleSelection);
    setSortingEnabled(false);
    setUniformItemSizes(true);
    // Rows are cut at the right edge, as the list has no horizontal scrolling.
    setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    setTextElideMode(Qt::ElideNone);
    setItemDelegate(new FixedHeightDelegate(this));
    connect(this, &QAbstractItemView::activated, this, [this](const QModelIndex& index) {
        if (inMouseEvent_ || !index.isValid()) return;
        // The row the keyboard is on becomes the selected one first (Ctrl+arrow moves the focus mark alone): what
        // is activated is the row the user sees marked.
        if (index.row() != ItemIndex()) SetItemIndex(index.row());
        emit KeyActivated();
    });
}

// The model's signals reach these while the list lives; a list being destroyed runs its bases' own instead, so a
// receiver of RowsChanged never sees a half-destroyed list.
void TListBox::rowsInserted(const QModelIndex& parent, int start, int end) {
    QListWidget::rowsInserted(parent, start, end);
    emit RowsChanged();
}

void TListBox::rowsAboutToBeRemoved(const QModelIndex& parent, int start, int end) {
    QListWidget::rowsAboutToBeRemoved(parent, start, end);
    // Reported once the rows are gone.
    QMetaObject::invokeMethod(this, &TListBox::RowsChanged, Qt::QueuedConnection);
}

void TListBox::dataChanged(const QModelIndex& topLeft, const QModelIndex& bottomRight, const QList<int>& roles) {
    QListWidget::dataChanged(topLeft, bottomRight, roles);
    if (roles.isEmpty() || roles.contains(Qt::DisplayRole)) emit RowsChanged();
}

void TListBox::reset() {
    QListWidget::reset();
    emit RowsChanged();
}

void TListBox::SetMarkedRow(int row) {
    if (row == markedRow_) return;
    const int old = std::exchange(markedRow_, row);
    for (int r : {old, row})
        if (r >= 0 && r < count()) update(indexFromItem(item(r)));
}

void TListBox::SetItemHeight(int height) {
    itemHeight_ = height;
    doItemsLayout();
}

int TListBox::ItemIndex() const {
    const QModelIndexList rows = selectionModel() ? selectionModel()->selectedRows() : QModelIndexList{};
    return rows.isEmpty() ? -1 : rows.first().row();
}

void TListBox::SetItemIndex(int row) {
    if (row < 0 || row >= count())
        clearSelection();
    else
        setCurrentRow(row, QItemSelectionModel::ClearAndSelect);
}

QItemSelectionModel::SelectionFlags TListBox::selectionCommand(const QModelIndex& index, const QEvent* event) const {
    // User input only moves the one selected row: Qt's single selection would also let Ctrl+click or Ctrl+Space
    // deselect it, which leaves no row for the preview build and the settings caption. So a command either
    // selects a row, replacing the old one, or changes nothing.
    const QItemSelectionModel::SelectionFlags command = QListWidget::selectionCommand(index, event);
    if (!index.isValid() || !(command & (QItemSelectionModel::Select | QItemSelectionModel::Toggle)) ||
        selectionModel()->isSelected(index))
        return QItemSelectionModel::NoUpdate;
    return QItemSelectionModel::ClearAndSelect | QItemSelectionModel::Rows;
}

void TListBox::mousePressEvent(QMouseEvent* event) {
    // A press below the last row keeps the selection (the item view would clear it).
    if (!indexAt(event->position().toPoint()).isValid()) {
        setFocus(Qt::MouseFocusReason);
        event->accept();
        return;
    }
    const QScopedValueRollback<bool> mouse(inMouseEvent_, true);
    QListWidget::mousePressEvent(event);
}

void TListBox::keyPressEvent(QKeyEvent* event) {
    // Qt activates nothing without a current row; the program still answers Enter on an empty list.
    if ((event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter) && !currentIndex().isValid() &&
        count() == 0) {
        event->accept();
        emit KeyActivated();
        return;
    }
    QListWidget::keyPressEvent(event);
}

void TListBox::mouseReleaseEvent(QMouseEvent* event) {
    // A style that activates items on a single click does it here; a single click only moves the selection.
    const QScopedValueRollback<bool> mouse(inMouseEvent_, true);
    QListWidget::mouseReleaseEvent(event);
}

void TListBox::mouseDoubleClickEvent(QMouseEvent* event) {
    {
        // The second press of any button still selects as a press does; Qt's activated() from it is ignored.
        const QScopedValueRollback<bool> mouse(inMouseEvent_, true);
        QListWidget::mouseDoubleClickEvent(event);
    }
    // Only the primary button's: Qt reports it as the left one (the window system swaps a left-handed mouse's).
    if (event->button() == Qt::LeftButton) emit DblClick();
}
