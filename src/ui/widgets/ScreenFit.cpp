#include "ui/widgets/ScreenFit.h"

#include <QGuiApplication>
#include <QScreen>
#include <QScrollArea>
#include <QStyle>
#include <QWidget>
#include <algorithm>

namespace k5::ui {

QSize fittedWindowSize(QSize wanted, QSize available, QMargins frame, int scrollBar) {
  const int w = available.width() - frame.left() - frame.right();
  const int h = available.height() - frame.top() - frame.bottom();
  QSize fitted(std::min(wanted.width(), w), std::min(wanted.height(), h));
  // A side cut short scrolls, and its scroll bar takes room across the other side: that side
  // grows by the bar where the area allows, so that it need not scroll as well.
  if (fitted.height() < wanted.height() && fitted.width() == wanted.width())
    fitted.setWidth(std::min(wanted.width() + scrollBar, w));
  else if (fitted.width() < wanted.width() && fitted.height() == wanted.height())
    fitted.setHeight(std::min(wanted.height() + scrollBar, h));
  return {std::max(1, fitted.width()), std::max(1, fitted.height())};
}

QRect dropDownGeometry(QRect anchor, QSize wanted, QRect available) {
  constexpr int kGap = 2;
  const int below = available.bottom() + 1 - (anchor.bottom() + 1 + kGap);
  const int above = anchor.top() - kGap - available.top();
  const bool down = wanted.height() <= below || below >= above;
  const int height = std::max(1, std::min(wanted.height(), down ? below : above));
  const int width = std::min(wanted.width(), available.width());
  const int x = std::clamp(anchor.left(), available.left(), available.right() + 1 - width);
  // A button partly off the screen still gets its list on it.
  const int y = std::clamp(down ? anchor.bottom() + 1 + kGap : anchor.top() - kGap - height, available.top(),
                           std::max(available.top(), available.bottom() + 1 - height));
  return {x, y, width, height};
}

namespace {
QMargins frameOf(const QWidget* window) {
  const QRect inner = window->geometry(), outer = window->frameGeometry();
  if (window->isVisible() && outer != inner)
    return {inner.left() - outer.left(), inner.top() - outer.top(), outer.right() - inner.right(),
            outer.bottom() - inner.bottom()};
  // Not decorated yet (or never: offscreen, a bare X server): allow for a title bar on
  // platforms that have window managers.
  return QGuiApplication::platformName() == "offscreen" ? QMargins() : QMargins(0, kAssumedTitleBar, 0, 0);
}
}  // namespace

bool fitWindowToScreen(QWidget* window, QSize wanted) {
  const QScreen* screen = window->screen() ? window->screen() : QGuiApplication::primaryScreen();
  if (!screen) {
    window->setFixedSize(wanted);
    return true;
  }
  const QRect avail = screen->availableGeometry();
  const QMargins frame = frameOf(window);
  const QSize size =
      fittedWindowSize(wanted, avail.size(), frame, window->style()->pixelMetric(QStyle::PM_ScrollBarExtent, nullptr, window));
  const bool fits = size == wanted;
  if (fits) {
    window->setFixedSize(wanted);
  } else {
    // Smaller than designed: the user may enlarge it up to the design size where the
    // screen allows, and the content scrolls meanwhile.
    window->setMinimumSize(std::min(size.width(), 320), std::min(size.height(), 240));
    window->setMaximumSize(wanted.expandedTo(size));
    window->resize(size);
  }
  const QSize outer(size.width() + frame.left() + frame.right(), size.height() + frame.top() + frame.bottom());
  QPoint topLeft = avail.center() - QPoint(outer.width() / 2, outer.height() / 2);
  topLeft.setX(std::max(topLeft.x(), avail.left()));
  topLeft.setY(std::max(topLeft.y(), avail.top()));
  window->move(topLeft);
  return fits;
}

QScrollArea* makeContentScroller(QWidget* content, QWidget* parent) {
  auto* scroller = new QScrollArea(parent);
  scroller->setFrameShape(QFrame::NoFrame);
  scroller->setWidgetResizable(true);
  scroller->setWidget(content);
  scroller->setBackgroundRole(QPalette::Window);
  // The content's controls take the keyboard focus, not the area around them.
  scroller->setFocusPolicy(Qt::NoFocus);
  return scroller;
}

}  // namespace k5::ui
