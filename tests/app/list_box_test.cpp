// The list box under real input: exactly one selected row once one is, only the primary button's double-click is
// the list's double-click, Enter activates the row the keyboard is on, the focus mark shows, and what a screen
// reader is told of the list and its rows.
#include <QAccessible>
#include <QProxyStyle>
#include <QPushButton>
#include <QSignalSpy>
#include <QTest>
#include <memory>
#include <ostream>

#include "toolkit/accessible.h"
#include "toolkit/list_box.h"

namespace {

// A list of the window's size with two rows, the first selected, shown and focused as in the window.
class ListBoxInput : public ::testing::Test {
public:
    void SetUp() override {
        InstallToolkitAccessibility();  // as the application object does, before a reader first asks
        list_.setGeometry(0, 0, 137, 76);
        list_.SetItemHeight(13);
        list_.addItem(QStringLiteral("Cam A"));
        list_.addItem(QStringLiteral("Cam B"));
        list_.SetItemIndex(0);
        list_.show();
        list_.activateWindow();
        list_.setFocus();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(&list_));
    }
    QPoint Row(int row) { return list_.visualItemRect(list_.item(row)).center(); }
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

struct ActivationCase {
    const char* name;
    std::function<void(ListBoxInput&)> input;
    int keyActivations, dblClicks;
    int selected;  // the row selected afterwards
    friend void PrintTo(const ActivationCase& c, std::ostream* os) { *os << c.name; }
};

#define ON(body) [](ListBoxInput& t) { body; }
const ActivationCase kActivationCases[] = {
    {"Return", ON(QTest::keyClick(&t.list_, Qt::Key_Return)), 1, 0, 0},
    {"Enter", ON(QTest::keyClick(&t.list_, Qt::Key_Enter)), 1, 0, 0},
    {"DownThenReturn", ON(QTest::keyClick(&t.list_, Qt::Key_Down); QTest::keyClick(&t.list_, Qt::Key_Return)), 1, 0, 1},
    // Ctrl+Down moves the focus mark alone; Enter then takes the marked row.
    {"CtrlDownThenReturn",
     ON(QTest::keyClick(&t.list_, Qt::Key_Down, Qt::ControlModifier); QTest::keyClick(&t.list_, Qt::Key_Return)), 1, 0,
     1},
    {"Space", ON(QTest::keyClick(&t.list_, Qt::Key_Space)), 0, 0, 0},
    {"DoubleClick", ON(QTest::mouseDClick(t.View(), Qt::LeftButton, Qt::NoModifier, t.Row(1))), 0, 1, 1},
    {"Click", ON(QTest::mouseClick(t.View(), Qt::LeftButton, Qt::NoModifier, t.Row(1))), 0, 0, 1},
};
#undef ON

// A style that activates items on a single click, as some desktops' do.
class SingleClickStyle : public QProxyStyle {
public:
    int styleHint(StyleHint hint, const QStyleOption* option, const QWidget* widget,
                  QStyleHintReturn* data) const override {
        if (hint == SH_ItemView_ActivateItemOnSingleClick) return 1;
        return QProxyStyle::styleHint(hint, option, widget, data);
    }
};

class ListBoxActivation : public ListBoxInput,
                          public ::testing::WithParamInterface<std::tuple<ActivationCase, bool>> {};

// One input does one thing: a key activates, a double-click is the double-click alone (Qt's activation from it
// would rebuild the preview a second time), and a single click never activates, whatever the style says.
TEST_P(ListBoxActivation, KeysActivateAndTheMouseDoubleClicksOnce) {
    const auto& [c, singleClickStyle] = GetParam();
    SingleClickStyle style;
    if (singleClickStyle) list_.setStyle(&style);
    QSignalSpy keys(&list_, &TListBox::KeyActivated), clicks(&list_, &TListBox::DblClick);
    c.input(*this);
    EXPECT_EQ(keys.count(), c.keyActivations);
    EXPECT_EQ(clicks.count(), c.dblClicks);
    EXPECT_EQ(list_.ItemIndex(), c.selected);
    list_.setStyle(nullptr);
}

INSTANTIATE_TEST_SUITE_P(Inputs, ListBoxActivation,
                         ::testing::Combine(::testing::ValuesIn(kActivationCases), ::testing::Bool()),
                         [](const auto& c) {
                             return std::string(std::get<0>(c.param).name) +
                                    (std::get<1>(c.param) ? "_SingleClickStyle" : "");
                         });

// Enter on a list without rows is reported too, as a double-click there is.
TEST(ListBoxEmpty, EnterIsReported) {
    TListBox list;
    list.show();
    list.activateWindow();
    list.setFocus();
    QSignalSpy keys(&list, &TListBox::KeyActivated);
    QTest::keyClick(&list, Qt::Key_Return);
    EXPECT_EQ(keys.count(), 1);
    QTest::keyClick(&list, Qt::Key_Escape);
    EXPECT_EQ(keys.count(), 1);
}

// The current row of the focused list is framed; without the focus nothing marks it but the selection.
TEST_F(ListBoxInput, TheFocusedRowIsMarked) {
    QPushButton other(QStringLiteral("other"));
    other.show();
    const QRect row = list_.visualItemRect(list_.item(1));
    QTest::keyClick(&list_, Qt::Key_Down);
    ASSERT_TRUE(list_.hasFocus());
    const QImage focused = list_.viewport()->grab().toImage().copy(row);
    other.activateWindow();
    other.setFocus();
    ASSERT_TRUE(QTest::qWaitFor([&] { return !list_.hasFocus(); }));
    const QImage unfocused = list_.viewport()->grab().toImage().copy(row);
    ASSERT_FALSE(unfocused.isNull());
    EXPECT_NE(focused, unfocused);
    // The frame runs round the row's edge, in the colour of the selected row's text.
    ASSERT_TRUE(list_.item(1)->isSelected());
    const QRgb text = list_.palette().color(QPalette::HighlightedText).rgb();
    int edge = 0;
    for (int x = 0; x < row.width(); ++x) edge += focused.pixel(x, 0) == text;
    EXPECT_GT(edge, row.width() / 4);
}

// The marked row (the camera being shown) is in bold while it is not the selected one.
TEST_F(ListBoxInput, TheMarkedRowIsBoldWhileNotSelected) {
    const QRect row = list_.visualItemRect(list_.item(0));
    auto ink = [&] {
        const QImage img = list_.viewport()->grab().toImage().copy(row);
        int dark = 0;
        for (int y = 0; y < img.height(); ++y)
            for (int x = 0; x < img.width(); ++x) dark += qGray(img.pixel(x, y)) < 100;
        return dark;
    };
    list_.SetItemIndex(1);
    const int plain = ink();
    list_.SetMarkedRow(0);
    const int bold = ink();
    EXPECT_GT(bold, plain);
    list_.SetItemIndex(0);  // selected again: drawn as the selection, not in bold
    const int selectedMarked = ink();
    list_.SetMarkedRow(-1);
    EXPECT_EQ(ink(), selectedMarked);
}

// What a screen reader reads of the list: a list named by its accessible name, a row per camera named by its text
// with its description, and one focused object: the current row while the list has the focus, nothing of the
// list once the focus has gone.
TEST_F(ListBoxInput, ScreenReaderSeesTheRowsAndOneFocus) {
    InstallToolkitAccessibility();
    list_.setAccessibleName(QStringLiteral("Камеры"));
    list_.item(1)->setData(Qt::AccessibleDescriptionRole, QStringLiteral("вторая"));
    QAccessibleInterface* iface = QAccessible::queryAccessibleInterface(&list_);
    ASSERT_TRUE(iface);
    EXPECT_EQ(iface->role(), QAccessible::List);
    EXPECT_EQ(iface->text(QAccessible::Name), QStringLiteral("Камеры"));
    ASSERT_EQ(iface->childCount(), 2);
    QAccessibleInterface* rows[2] = {iface->child(0), iface->child(1)};
    ASSERT_TRUE(rows[0] && rows[1]);
    EXPECT_EQ(rows[1]->role(), QAccessible::ListItem);
    EXPECT_EQ(rows[1]->text(QAccessible::Name), QStringLiteral("Cam B"));
    EXPECT_EQ(rows[1]->text(QAccessible::Description), QStringLiteral("вторая"));
    EXPECT_EQ(rows[1]->parent(), iface);
    EXPECT_EQ(iface->indexOfChild(rows[1]), 1);
    EXPECT_EQ(iface->child(1), rows[1]) << "a row keeps its object";

    ASSERT_TRUE(list_.hasFocus());
    EXPECT_TRUE(rows[0]->state().focused);
    EXPECT_TRUE(rows[0]->state().selected);
    EXPECT_FALSE(rows[1]->state().focused);
    EXPECT_FALSE(iface->state().focused) << "the list and its row both focused";
    EXPECT_EQ(iface->focusChild(), rows[0]);
    QTest::keyClick(&list_, Qt::Key_Down);
    EXPECT_TRUE(rows[1]->state().focused);
    EXPECT_FALSE(rows[0]->state().focused);

    QPushButton other(QStringLiteral("other"));
    other.show();
    other.activateWindow();
    other.setFocus();
    ASSERT_TRUE(QTest::qWaitFor([&] { return !list_.hasFocus(); }));
    EXPECT_FALSE(rows[1]->state().focused) << "the current row reports the focus another widget has";
    EXPECT_FALSE(iface->state().focused);
    EXPECT_TRUE(rows[1]->state().selected);

    // A row added later is a child too; a row taken away leaves no stale object behind.
    list_.addItem(QStringLiteral("Cam C"));
    ASSERT_EQ(iface->childCount(), 3);
    EXPECT_EQ(iface->child(2)->text(QAccessible::Name), QStringLiteral("Cam C"));
    delete list_.takeItem(0);
    ASSERT_EQ(iface->childCount(), 2);
    EXPECT_EQ(iface->child(0)->text(QAccessible::Name), QStringLiteral("Cam B"));
    EXPECT_EQ(iface->child(1)->text(QAccessible::Name), QStringLiteral("Cam C"));
    EXPECT_EQ(iface->child(2), nullptr);
}

}  // namespace
