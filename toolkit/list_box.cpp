// The list box.
#include "toolkit/list_box.h"

#include <QMouseEvent>
#include <QStyledItemDelegate>

namespace {
// Gives every row the list's item height.
class FixedHeightDelegate : public QStyledItemDelegate {
public:
    FixedHeightDelegate(TListBox* list) : QStyledItemDelegate(list), list_(list) {}
    QSize sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const override {
        QSize s = QStyledItemDelegate::sizeHint(option, index);
        s.setHeight(list_->ItemHeight());
        return s;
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
    QListWidget::mousePressEvent(event);
}

void TListBox::mouseDoubleClickEvent(QMouseEvent* event) {
    QListWidget::mouseDoubleClickEvent(event);  // the second press of any button still selects as a press does
    // Only the primary button's: Qt reports it as the left one (the window system swaps a left-handed mouse's).
    if (event->button() == Qt::LeftButton) emit DblClick();
}
