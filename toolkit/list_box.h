// The list box: fixed item height, exactly one selected row once one is, plain-text rows, and a primary-button
// double-click anywhere in it.
#pragma once

#include <QListWidget>

class TListBox : public QListWidget {
    Q_OBJECT
public:
    explicit TListBox(QWidget* parent = nullptr);

    void SetItemHeight(int height);
    int ItemHeight() const { return itemHeight_; }
    // The selected row, -1 for none.
    int ItemIndex() const;
    void SetItemIndex(int row);

signals:
    // A double-click of the primary button anywhere in the list, below the last row included.
    void DblClick();

protected:
    QItemSelectionModel::SelectionFlags selectionCommand(const QModelIndex& index,
                                                         const QEvent* event = nullptr) const override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseDoubleClickEvent(QMouseEvent* event) override;

private:
    int itemHeight_ = 13;
};
