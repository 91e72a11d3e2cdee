// The DSP window as a user meets it: slider scales whose ticks stand at their values, no
// text caret waiting in a box when the window opens.
#include <QApplication>
#include <QLineEdit>
#include <QPointer>

#include "DspFixture.h"
#include "ui/dsp/DspWidgets.h"
#include "ui/dsp/ZELDSPViewController.h"

namespace {

using namespace k5;
using namespace k5::ui;

class DspControls : public k5test::DspFixture {
 protected:
  void TearDown() override {
    delete window.data();
    DspFixture::TearDown();
  }
  ZELDSPViewController* open() {
    window = new ZELDSPViewController();
    window->show();
    QApplication::processEvents();
    return window;
  }
  QPointer<ZELDSPViewController> window;
};

TEST_F(DspControls, EveryScaleTickStandsWhereTheSliderReadsItsLabel) {
  auto* w = open();
  const auto sliders = w->findChildren<ZELTextSliderView*>();
  ASSERT_GE(sliders.size(), 20);
  for (ZELTextSliderView* view : sliders) {
    auto* scale = view->findChild<ZELMeterColumn*>();
    ASSERT_NE(scale, nullptr);
    for (int i = 0; i < scale->textArray.size(); ++i) {
      const double value = scale->textArray[i].toDouble();
      const double tick = scale->mapTo(view, QPointF(0, scale->labelY(i))).y();
      const double handle = view->slider->mapTo(view, QPointF(0, view->slider->handleY(value))).y();
      EXPECT_NEAR(tick, handle, 1.0) << view->title.toStdString() << ": tick \"" << scale->textArray[i].toStdString()
                                     << "\"";
    }
  }
}

TEST_F(DspControls, TheWindowOpensWithoutACaretInAValueBox) {
  auto* w = open();
  w->activateWindow();
  QApplication::setActiveWindow(w);
  QApplication::processEvents();
  EXPECT_EQ(qobject_cast<QLineEdit*>(QApplication::focusWidget()), nullptr);
  EXPECT_EQ(qobject_cast<QLineEdit*>(w->focusWidget()), nullptr);
}

}  // namespace
