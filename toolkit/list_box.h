// The list box: fixed item height, exactly one selected row once one is, plain-text rows, a primary-button
// double-click anywhere in it, activation of the current row from the keyboard, a visible focus mark and a marked
// row.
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

    // A row drawn in bold while it is not the selected one (-1 for none): the program marks the camera it shows.
    void SetMarkedRow(int row);
    int MarkedRow() const { return markedRow_; }

signals:
    // A double-click of the primary button anywhere in the list, below the last row included.
    void DblClick();
    // The current row activated from the keyboard (Enter or Return, the platform's convention for item views), or
    // Enter on a list without rows, as a double-click anywhere in the list is reported.
    // Never for a mouse action: a double-click reports DblClick only, so one double-click does one thing.
    void KeyActivated();
    // Rows were added, taken away or changed their text (never while the list is being destroyed).
    void RowsChanged();

protected:
    QItemSelectionModel::SelectionFlags selectionCommand(const QModelIndex& index,
                                                         const QEvent* event = nullptr) const override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseDoubleClickEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;
    void rowsInserted(const QModelIndex& parent, int start, int end) override;
    void rowsAboutToBeRemoved(const QModelIndex& parent, int start, int end) override;
    void dataChanged(const QModelIndex& topLeft, const QModelIndex& bottomRight,
                     const QList<int>& roles = QList<int>()) override;
    void reset() override;

private:
    int itemHeight_ = 13;
    int markedRow_ = -1;
    bool inMouseEvent_ = false;  // Qt's activated() raised by a mouse event belongs to the double-click
};
