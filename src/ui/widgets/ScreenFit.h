#pragma once
// Windows of a fixed design size on screens that may be smaller: the window keeps its size
// where the screen's available area holds it, and otherwise takes what the area allows,
// its content scrolling inside.
#include <QMargins>
#include <QRect>
#include <QSize>

class QScrollArea;
class QWidget;

namespace k5::ui {

// Frame a window manager adds around a window before the window is shown and its real
// frame is known: a title bar.
inline constexpr int kAssumedTitleBar = 32;

// The size a window designed as `wanted` gets in the `available` area, with `frame` the
// decoration around it: `wanted` where it fits, otherwise each side cut to what fits. Where
// only one side is cut, the other grows by `scrollBar` (the scroll bar's breadth) as far as
// the area allows, so that the content scrolls one way only.
QSize fittedWindowSize(QSize wanted, QSize available, QMargins frame, int scrollBar = 0);

// Sizes `window` for `wanted`: fixed at that size where the screen's available area holds
// it (frame included), otherwise resizable up to `wanted` and as large as the area allows.
// Places the window in the middle of the area, its top-left corner inside it. Returns
// whether the whole design size fits.
bool fitWindowToScreen(QWidget* window, QSize wanted);

// Where a drop-down list of `wanted` size opens for a button at `anchor` (global
// coordinates) in the screen's `available` area: below the button when it fits there,
// otherwise on the side with more room; as tall as that room allows; moved sideways to
// stay inside the area.
QRect dropDownGeometry(QRect anchor, QSize wanted, QRect available);

// A scroll area for a window's content: no frame, scroll bars only when the window is
// smaller than what the content needs (its minimum size or minimum size hint).
QScrollArea* makeContentScroller(QWidget* content, QWidget* parent);

}  // namespace k5::ui
