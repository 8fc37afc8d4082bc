// The viewer window's designed layout, where the end-to-end tests click and look: positions inside its client
// area, and how its main window is told from the other top-levels.
#pragma once

#include <QImage>
#include <QPoint>
#include <QRect>
#include <QSize>
#include <chrono>
#include <optional>

#include "x_session.h"

constexpr QSize kClientSize(482, 289);
constexpr QRect kPanel1Area(32, 24, 161, 113);  // the preview
constexpr QPoint kPanel1 = kPanel1Area.topLeft();
constexpr QPoint kImage1(295 + 1, 24 + 1);  // the still, inside its border
constexpr QPoint kListBox1(40, 173);
constexpr int kItemHeight = 13;  // a row of the device list
constexpr QPoint kButton1Centre(8 + 104, 255 + 12);
constexpr QPoint kButton2Centre(329 + 37, 173 + 12);

// The main window: the viewable top-level of the client size captioned "Vemora".
inline bool IsMainWindow(const TopLevel& t) {
    return t.title == "Vemora" && t.geometry.size() == kClientSize;
}

// The main window among the session's viewable top-levels, if it is there.
inline std::optional<TopLevel> FindMainWindow(const XSession& x) {
    for (const TopLevel& t : x.ViewableTopLevels())
        if (IsMainWindow(t)) return t;
    return std::nullopt;
}

// Whether the top-left strip of the preview of the main window at `origin` changes within 3 s: the test
// cameras' pictures change there frame by frame, so a live preview does and a frozen one does not.
inline bool PreviewCounterMoves(const XSession& x, QPoint origin) {
    const QRect counter(origin + kPanel1, QSize(48, 8));
    const QImage before = x.Screenshot().copy(counter);
    return PollUntil([&] { return x.Screenshot().copy(counter) != before; }, std::chrono::seconds(3));
}
