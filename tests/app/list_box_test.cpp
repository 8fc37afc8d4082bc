// The list box under real input: exactly one selected row once one is, and only the primary button's
// double-click is the list's double-click.
#include <QSignalSpy>
#include <QTest>
#include <ostream>

#include "toolkit/list_box.h"

namespace {

// A list of the window's size with two rows, the first selected, shown and focused as in the window.
class ListBoxInput : public ::testing::Test {
public:
    // The members are public because the lambdas in the case table reach them through a
    // ListBoxInput reference from outside the class.
    void SetUp() override {
        list_.setGeometry(0, 0, 137, 76);
        list_.SetItemHeight(13);
        list_.addItem(QStringLiteral("Cam A"));
        list_.addItem(QStringLiteral("Cam B"));
        // Starting on row 0 lets a case tell a kept selection (0) from a moved one (1).
        list_.SetItemIndex(0);
        list_.show();
        list_.activateWindow();
        list_.setFocus();
        // A fatal failure in SetUp makes GoogleTest skip the test body, so no input is sent to a
        // window that never appeared.
        ASSERT_TRUE(QTest::qWaitForWindowExposed(&list_));
    }
    // visualItemRect is in viewport coordinates, so mouse events at these points go to View(); key
    // events go to the list itself.
    QPoint Row(int row) { return list_.visualItemRect(list_.item(row)).center(); }
    // Gives a point 10 pixels under the last row. The check guards the fixture's sizes: with more
    // rows or a smaller list, the point could leave the viewport and the click would no longer hit
    // empty list area.
    QPoint BelowTheRows() {
        const QPoint below(10, list_.visualItemRect(list_.item(1)).bottom() + 10);
        EXPECT_LT(below.y(), list_.viewport()->height());
        return below;
    }
    QWidget* View() { return list_.viewport(); }

    TListBox list_;
};

struct SelectionCase {
    const char* name;
    std::function<void(ListBoxInput&)> input;  // real events on the list, through QTest
    int selected;                              // the row selected afterwards
    friend void PrintTo(const SelectionCase& c, std::ostream* os) { *os << c.name; }
};

// WithParamInterface adds GetParam() without a second ::testing::Test base, which TestWithParam
// would bring in beside the one from ListBoxInput.
class ListBoxSelection : public ListBoxInput, public ::testing::WithParamInterface<SelectionCase> {};

// Wraps statements in a captureless lambda. Commas inside call parentheses are fine, but one
// outside them would split the body into two macro arguments.
#define ON(body) [](ListBoxInput& t) { body; }

// Each case starts from a new fixture with row 0 selected, and just the end state counts. Toggling
// inputs come once and twice: a toggle that cleared the row would show after one, and the pair
// checks that repeating it changes nothing. For Ctrl+Down then Ctrl+Space it does not matter which
// of the two keys selects row 1.
const SelectionCase kSelectionCases[] = {
    {"CtrlClickOnTheSelectedRow", ON(QTest::mouseClick(t.View(), Qt::LeftButton, Qt::ControlModifier, t.Row(0))), 0},
    {"CtrlClickTwiceOnTheSelectedRow",
     ON(QTest::mouseClick(t.View(), Qt::LeftButton, Qt::ControlModifier, t.Row(0));
        QTest::mouseClick(t.View(), Qt::LeftButton, Qt::ControlModifier, t.Row(0))),
     0},
    {"CtrlSpace", ON(QTest::keyClick(&t.list_, Qt::Key_Space, Qt::ControlModifier)), 0},
    {"CtrlSpaceTwice",
     ON(QTest::keyClick(&t.list_, Qt::Key_Space, Qt::ControlModifier);
        QTest::keyClick(&t.list_, Qt::Key_Space, Qt::ControlModifier)),
     0},
    {"CtrlDownThenCtrlSpace",
     ON(QTest::keyClick(&t.list_, Qt::Key_Down, Qt::ControlModifier);
        QTest::keyClick(&t.list_, Qt::Key_Space, Qt::ControlModifier)),
     1},
    {"CtrlClickOnTheSelectedRowWithShift",
     ON(QTest::mouseClick(t.View(), Qt::LeftButton, Qt::ControlModifier | Qt::ShiftModifier, t.Row(0))), 0},
    {"ClickBelowTheRows", ON(QTest::mouseClick(t.View(), Qt::LeftButton, Qt::NoModifier, t.BelowTheRows())), 0},
    {"CtrlClickBelowTheRows", ON(QTest::mouseClick(t.View(), Qt::LeftButton, Qt::ControlModifier, t.BelowTheRows())),
     0},
    {"DragFromTheRowBelowTheRows",
     ON(QTest::mousePress(t.View(), Qt::LeftButton, Qt::NoModifier, t.Row(0));
        QTest::mouseMove(t.View(), t.BelowTheRows());
        QTest::mouseRelease(t.View(), Qt::LeftButton, Qt::NoModifier, t.BelowTheRows())),
     0},
    {"CtrlClickOnTheOtherRowMovesTheSelection",
     ON(QTest::mouseClick(t.View(), Qt::LeftButton, Qt::ControlModifier, t.Row(1))), 1},
    {"ShiftClickOnTheOtherRowMovesTheSelection",
     ON(QTest::mouseClick(t.View(), Qt::LeftButton, Qt::ShiftModifier, t.Row(1))), 1},
    {"DownMovesTheSelection", ON(QTest::keyClick(&t.list_, Qt::Key_Down)), 1},
    {"UpOnTheFirstRowKeepsIt", ON(QTest::keyClick(&t.list_, Qt::Key_Up)), 0},
    {"CtrlAKeepsOneRow", ON(QTest::keyClick(&t.list_, Qt::Key_A, Qt::ControlModifier)), 0},
    {"EscapeKeepsTheRow", ON(QTest::keyClick(&t.list_, Qt::Key_Escape)), 0},
};
#undef ON

// Both checks are needed: the index names the row, and the count catches an input that leaves no
// row or two rows selected.
TEST_P(ListBoxSelection, KeepsExactlyOneSelectedRow) {
    GetParam().input(*this);
    EXPECT_EQ(list_.ItemIndex(), GetParam().selected);
    EXPECT_EQ(list_.selectedItems().size(), 1);
}

INSTANTIATE_TEST_SUITE_P(Inputs, ListBoxSelection, ::testing::ValuesIn(kSelectionCases),
                         [](const auto& c) { return std::string(c.param.name); });

struct DoubleClickCase {
    const char* name;
    Qt::MouseButton button;
    Qt::KeyboardModifiers modifiers;
    int dblClicks;  // DblClick signals per double-click
    friend void PrintTo(const DoubleClickCase& c, std::ostream* os) { *os << c.name; }
};

// Ctrl must not suppress the signal, and a button other than the left one must give none.
const DoubleClickCase kDoubleClickCases[] = {
    {"Primary", Qt::LeftButton, Qt::NoModifier, 1},    {"PrimaryWithCtrl", Qt::LeftButton, Qt::ControlModifier, 1},
    {"Secondary", Qt::RightButton, Qt::NoModifier, 0}, {"Middle", Qt::MiddleButton, Qt::NoModifier, 0},
    {"Back", Qt::BackButton, Qt::NoModifier, 0},
};

class ListBoxDoubleClick : public ListBoxInput, public ::testing::WithParamInterface<DoubleClickCase> {};

TEST_P(ListBoxDoubleClick, OnlyThePrimaryButtonsIsTheListsDoubleClick) {
    // The spy has to be connected before the events are sent, since it records just what is
    // emitted afterwards.
    QSignalSpy spy(&list_, &TListBox::DblClick);
    const DoubleClickCase& c = GetParam();
    // The empty area is included on purpose: a primary double-click there must signal as well, so
    // the signal cannot depend on an item being hit.
    for (const QPoint at : {Row(0), Row(1), BelowTheRows()}) {
        // Makes the count apply to this point alone; without it the second point would report 2
        // for the primary button.
        spy.clear();
        QTest::mouseDClick(View(), c.button, c.modifiers, at);
        EXPECT_EQ(spy.count(), c.dblClicks) << "at " << at.x() << "," << at.y();
        // The presses may move the selection, which also carries over from one point to the next,
        // so the number of selected rows is checked and not which row it is.
        EXPECT_EQ(list_.selectedItems().size(), 1);
    }
}

INSTANTIATE_TEST_SUITE_P(Buttons, ListBoxDoubleClick, ::testing::ValuesIn(kDoubleClickCases),
                         [](const auto& c) { return std::string(c.param.name); });

}  // namespace
