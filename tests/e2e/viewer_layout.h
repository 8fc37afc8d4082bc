// The viewer window's designed layout, where the end-to-end tests click and look: positions inside its client
// area, and how its main window is told from the other top-levels.
#pragma once

#include <QImage>
#include <QPoint>
#include <QRect>
#include <QSize>
#include <chrono>
#include <functional>
#include <optional>

#include "vcam_pattern.h"
#include "x_session.h"

constexpr QSize kClientSize(482, 289);
constexpr QRect kPanel1Area(32, 24, 161, 113);  // the preview
constexpr QPoint kPanel1 = kPanel1Area.topLeft();
constexpr QPoint kImage1(295 + 1, 24 + 1);  // the still, inside its border
constexpr QPoint kListBox1(40, 173);
constexpr int kItemHeight = 13;  // a row of the device list
constexpr QPoint kButton1Centre(8 + 104, 255 + 12);
constexpr QPoint kButton2Centre(329 + 37, 173 + 12);
constexpr QSize kCounterSize(48, 8);  // the corner of the preview where the test cameras' frame counter shows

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

// A screenshot, or a part of one (32 bits a pixel), as the test cameras' pattern checks read it.
inline vcam::BgrView View(const QImage& img) {
    return vcam::BgrView{img.constBits(), img.width(), img.height(), img.bytesPerLine(), 4};
}

// Whether the preview's counter corner, as `counter` shoots it anew at each call, changes `frames` times, each
// time within `bound`: the test cameras' pictures change there frame by frame, so a live preview does and a frozen
// one does not.
inline bool CounterAdvances(const std::function<QImage()>& counter, int frames, std::chrono::milliseconds bound) {
    for (int i = 0; i < frames; ++i) {
        const QImage before = counter();
        if (!PollUntil([&] { return counter() != before; }, bound)) return false;
    }
    return true;
}

// Whether the preview of the main window at `origin` changes within 3 s.
inline bool PreviewCounterMoves(const XSession& x, QPoint origin) {
    const QRect counter(origin + kPanel1, kCounterSize);
    return CounterAdvances([&] { return x.Screenshot().copy(counter); }, 1, std::chrono::seconds(3));
}

// Polls up to 10 s until Image1 shows the still of a `camera`-sized picture with the colours `c`, fitted into
// `still` at Image1's top-left; `region` shoots a rectangle of the client area (logical pixels) anew at each call.
// The last look's result.
inline vcam::CheckResult WaitForStillHalves(const std::function<QImage(QRect)>& region, QSize camera, QSize still,
                                            vcam::Colours c) {
    vcam::CheckResult halves;
    halves.ok = false;
    PollUntil(
        [&] {
            halves = vcam::CheckHalves(View(region(QRect(kImage1, still))), c.top, c.bottom, 16, 0, camera.width(),
                                       camera.height());
            return static_cast<bool>(halves);
        },
        std::chrono::seconds(10));
    return halves;
}
