// The list box: fixed item height, single selection, plain-text rows, and a double-click anywhere in it.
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
    // A double-click anywhere in the list, below the last row included.
    void DblClick();

protected:
    void mousePressEvent(QMouseEvent* event) override;
    void mouseDoubleClickEvent(QMouseEvent* event) override;

private:
    int itemHeight_ = 13;
};
