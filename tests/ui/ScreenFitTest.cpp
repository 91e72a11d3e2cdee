// The main window and the DSP window on the test screen: their design size where the screen
// holds it; otherwise inside the screen's available area, every part reachable by scrolling.
// CTest runs these on a desktop screen and on 1366 × 768 and 1280 × 720 laptop screens.
#include <QGuiApplication>
#include <QScreen>
#include <QScrollArea>
#include <QScrollBar>
#include <QStyle>

#include "ui/dsp/MainView.h"
#include "ui/dsp/DspWindow.h"
#include "ui/matrix/Quadrants.h"
#include "ui/matrix/Strips.h"
#include "ui/widgets/Knobs.h"
#include "ui/widgets/ScreenFit.h"
#include "PanelFixture.h"

using namespace k5;
using namespace k5::ui;
using namespace k5test;

namespace {

TEST(ScreenFitSize, TheDesignSizeWhereItFitsOtherwiseWhatTheAreaHolds) {
  const struct {
    QSize wanted, available;
    QMargins frame;
    int scrollBar;
    QSize fitted;
  } cases[] = {
      {{1245, 820}, {1920, 1050}, {0, 32, 0, 0}, 14, {1245, 820}},
      {{1245, 820}, {1366, 740}, {0, 32, 0, 0}, 0, {1245, 708}},
      {{1245, 820}, {1280, 720}, {0, 0, 0, 0}, 0, {1245, 720}},
      {{1300, 820}, {1280, 690}, {1, 30, 1, 1}, 14, {1278, 659}},
      {{1000, 830}, {1000, 830}, {0, 0, 0, 0}, 14, {1000, 830}},
      {{1000, 830}, {0, 0}, {0, 0, 0, 0}, 14, {1, 1}},
      // Only the height is short: the width takes the vertical bar too, as far as there is room.
      {{1245, 820}, {1366, 740}, {0, 32, 0, 0}, 14, {1259, 708}},
      {{1300, 820}, {1366, 768}, {0, 0, 0, 0}, 14, {1314, 768}},
      {{1300, 820}, {1306, 768}, {0, 0, 0, 0}, 14, {1306, 768}},
      // Only the width is short: the height takes the horizontal bar.
      {{1300, 700}, {1280, 800}, {0, 0, 0, 0}, 14, {1280, 714}},
  };
  for (const auto& c : cases)
    EXPECT_EQ(fittedWindowSize(c.wanted, c.available, c.frame, c.scrollBar), c.fitted)
        << c.wanted.width() << "x" << c.wanted.height() << " in " << c.available.width() << "x" << c.available.height()
        << ", bar " << c.scrollBar;
}

TEST(ScreenFitSize, ADropDownListOpensWhereThereIsRoomAndStaysOnTheScreen) {
  const QRect screen(0, 0, 1366, 768);
  const struct {
    const char* what;
    QRect anchor;
    QSize wanted;
    QRect placed;
  } cases[] = {
      {"room below", {100, 100, 130, 26}, {130, 100}, {100, 128, 130, 100}},
      {"no room below: above", {100, 700, 130, 26}, {130, 100}, {100, 598, 130, 100}},
      {"little room either way: the larger side, cut", {100, 300, 130, 26}, {130, 600}, {100, 328, 130, 440}},
      {"past the right edge: moved in", {1300, 100, 130, 26}, {130, 100}, {1236, 128, 130, 100}},
      {"button off the screen: list on it", {100, 900, 130, 26}, {130, 100}, {100, 668, 130, 100}},
  };
  for (const auto& c : cases) EXPECT_EQ(dropDownGeometry(c.anchor, c.wanted, screen), c.placed) << c.what;
}

QRect availableArea() { return QGuiApplication::primaryScreen()->availableGeometry(); }

// `w` can be scrolled into full view inside `scroller`.
::testing::AssertionResult reachable(QScrollArea* scroller, QWidget* w) {
  scroller->ensureWidgetVisible(w, 0, 0);
  QApplication::processEvents();
  const QRect inView(w->mapTo(scroller->viewport(), QPoint(0, 0)), w->size());
  if (scroller->viewport()->rect().contains(inView)) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << w->objectName().toStdString() << " stays out of view";
}

class ScreenFit : public PanelFixture {
 protected:
  void checkWindow(QWidget* window, QSize design) {
    const QRect avail = availableArea();
    EXPECT_TRUE(avail.contains(window->frameGeometry())) << "the window lies inside the available area";
    if (design.width() <= avail.width() && design.height() <= avail.height())
      EXPECT_EQ(window->size(), design) << "the design size where the screen holds it";
  }
};

TEST_F(ScreenFit, ThePanelFitsTheScreenAndEveryPartCanBeReached) {
  addAudio(2);  // the widest panel: 1245 × 820
  launch();
  run(2.1);
  ASSERT_NE(container(), nullptr);
  checkWindow(app->window, {1245, 820});
  auto* scroller = qobject_cast<QScrollArea*>(app->window->centralWidget());
  ASSERT_NE(scroller, nullptr);
  EXPECT_GE(vc()->height(), vc()->minimumSizeHint().height()) << "the panel is not squeezed below what it needs";
  EXPECT_GE(vc()->width(), vc()->minimumSizeHint().width());
  EXPECT_TRUE(reachable(scroller, container()->statusLine)) << "the status line";
  EXPECT_TRUE(reachable(scroller, container()->loopbackDestinationView->strips.back())) << "the last loopback strip";
  EXPECT_TRUE(reachable(scroller, container()->inputView->micKnob));
  const bool small = availableArea().height() < 820;
  EXPECT_EQ(scroller->verticalScrollBar()->maximum() > 0, small) << "scrolls exactly when the screen is too small";
  const int bar = app->window->style()->pixelMetric(QStyle::PM_ScrollBarExtent, nullptr, app->window);
  if (availableArea().width() >= 1245 + bar)
    EXPECT_EQ(scroller->horizontalScrollBar()->maximum(), 0) << "scrolls up and down only";
}

TEST_F(ScreenFit, TheNotConnectedViewFitsToo) {
  addAudio(2);
  launch(/*plugged=*/false);
  run(1);
  checkWindow(app->window, {kInitialWidth, kInitialHeight});
}

TEST_F(ScreenFit, TheDspWindowFitsAndItsMainSectionCanBeReached) {
  DspWindow w(k5test::deviceState());
  w.show();
  QApplication::processEvents();
  checkWindow(&w, {DspWindow::kWidth, DspWindow::kHeight});
  auto* scroller = w.findChild<QScrollArea*>();
  ASSERT_NE(scroller, nullptr);
  EXPECT_TRUE(reachable(scroller, w.mainView));
  // Where the screen is wide enough for the window and a scroll bar, it scrolls up and down
  // only.
  const int bar = w.style()->pixelMetric(QStyle::PM_ScrollBarExtent, nullptr, &w);
  if (availableArea().width() >= DspWindow::kWidth + bar)
    EXPECT_EQ(scroller->horizontalScrollBar()->maximum(), 0);
  w.close();
}

}  // namespace
