// Controls of the matrix panel that must do what they show: the routed border after a
// settings import, wheel events without vertical motion, the small knob's pointer and first
// value, the File menu without a unit, and a pair name typed and left by a click elsewhere.
#include <QLineEdit>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QWheelEvent>
#include <set>

#include "core/state/SettingsStore.h"
#include "ui/matrix/Quadrants.h"
#include "ui/matrix/RoutingViews.h"
#include "session/RouteMatrix.h"
#include "ui/matrix/Strips.h"
#include "ui/widgets/Controls.h"
#include "ui/widgets/Knobs.h"
#include "PanelFixture.h"

using namespace k5;
using namespace k5::ui;
using namespace k5test;

namespace {

class PanelControls : public PanelFixture {
 protected:
  HoverButton* crosspoint(int row, int col) const {
    auto* c = container();
    if (c->upperArea && c->upperArea->grid()->button(row, col)) return c->upperArea->grid()->button(row, col);
    return c->lowerArea->grid()->button(row, col);
  }
};

TEST_F(PanelControls, AnImportDropsTheRoutedBorderOfSourcesThatLostTheirRoutes) {
  ready(3);  // N = 8: loopback destinations are columns 9..16
  crosspoint(3, 11)->click();  // Line In 3 → loopback 3
  crosspoint(5, 12)->click();  // OTG In 5 → loopback 4
  auto* lineIn = container()->inputView->strips[1];
  auto* otgIn = container()->inputView->strips[2];
  ASSERT_TRUE(lineIn->topBtn->referenced() && otgIn->topBtn->referenced());

  // The imported file keeps only OTG In 5 → loopback 4.
  auto map = k5test::deviceState().routeMap();
  for (auto& column : map) std::fill(column.begin(), column.end(), false);
  map[11][4] = true;
  k5test::deviceState().setRouteMap(map);
  NotificationCenter::defaultCenter().post(notes::settingsImported);

  EXPECT_FALSE(lineIn->topBtn->referenced()) << "a source without routes loses its border";
  EXPECT_TRUE(otgIn->topBtn->referenced()) << "a source the file routes keeps it";
}

TEST_F(PanelControls, WheelEventsWithoutVerticalMotionChangeNothing) {
  ready(3);
  auto* gain = container()->inputView->micKnob;
  auto* small = container()->loopbackDestinationView->strips[0]->volumeView;
  HoverButton* cross = crosspoint(2, 9);
  cross->click();
  cross->setGain(50);
  gain->setValue(20);
  small->setValue(60);
  int smallReports = 0;
  small->callBack = [&](int) { ++smallReports; };

  const struct {
    QPoint pixel, angle;
    Qt::ScrollPhase phase;
    const char* what;
  } events[] = {
      {{0, 0}, {0, 0}, Qt::ScrollBegin, "touchpad scroll begins"},
      {{0, 0}, {0, 0}, Qt::ScrollEnd, "touchpad scroll ends"},
      {{0, 0}, {120, 0}, Qt::NoScrollPhase, "horizontal wheel"},
      {{14, 0}, {0, 0}, Qt::ScrollUpdate, "horizontal swipe"},
  };
  for (const auto& e : events) {
    for (QWidget* w : std::initializer_list<QWidget*>{gain, small, cross}) {
      QWheelEvent ev(QPointF(5, 5), w->mapToGlobal(QPointF(5, 5)), e.pixel, e.angle, Qt::NoButton, Qt::NoModifier,
                     e.phase, false);
      QApplication::sendEvent(w, &ev);
    }
    run(0.3);
    EXPECT_EQ(gain->value(), 20) << e.what;
    EXPECT_EQ(small->value(), 60) << e.what;
    EXPECT_EQ(cross->volume, 50) << e.what;
    EXPECT_EQ(smallReports, 0) << e.what;
  }
  // A real notch still turns them.
  for (QWidget* w : std::initializer_list<QWidget*>{gain, small, cross}) {
    QWheelEvent ev(QPointF(5, 5), w->mapToGlobal(QPointF(5, 5)), QPoint(), QPoint(0, 120), Qt::NoButton,
                   Qt::NoModifier, Qt::NoScrollPhase, false);
    QApplication::sendEvent(w, &ev);
  }
  EXPECT_EQ(gain->value(), 21);
  EXPECT_EQ(small->value(), 61);
  EXPECT_EQ(cross->volume, 51);
}

TEST_F(PanelControls, TheSmallKnobShowsAPointerAndItsLabelsValueFromTheStart) {
  SettingsStore::shared().setInt("outputVolume11", 40);  // loopback 3-4 in mode 3
  auto st = device->state();
  st.firmwareMode = 3;
  device->setState(st);
  addAudio(3);
  launch();
  run(1.05);  // the panel is there
  ASSERT_NE(container(), nullptr);
  for (DestinationStrip* s : container()->loopbackDestinationView->strips) {
    const int expected = s->spec.first == 11 ? 40 : 100;
    EXPECT_EQ(s->volumeView->value(), expected) << s->spec.label;
    EXPECT_EQ(s->volumeLabel->text(), QString::number(expected)) << s->spec.label;
  }
  // A volume set elsewhere (the session bus, k5ctl) shows on the strip's knob and label.
  DestinationStrip* loopback56 = container()->loopbackDestinationView->strips[2];
  ASSERT_TRUE(session->routes().setPairVolume(loopback56->spec.first, 30));
  EXPECT_EQ(loopback56->volumeView->value(), 30);
  EXPECT_EQ(loopback56->volumeLabel->text(), "30");
  auto* knob = container()->loopbackDestinationView->strips[0]->volumeView;
  EXPECT_GE(knob->pointer().length(), knob->width() / 5.0) << "a line, not a dot";
  knob->setValue(0);
  const QLineF low = knob->pointer();
  knob->setValue(100);
  EXPECT_GT(QLineF(low.p2(), knob->pointer().p2()).length(), knob->width() / 4.0) << "the pointer shows the value";
}

TEST_F(PanelControls, QuitStaysAvailableWhileNoUnitIsConnected) {
  addAudio(2);
  launch(/*plugged=*/false);
  run(1);
  ASSERT_NE(app->quitItem, nullptr);
  EXPECT_TRUE(app->fileMenu->menuAction()->isEnabled());
  EXPECT_TRUE(app->quitItem->isEnabled());
  for (QAction* a : app->fileMenu->actions())
    if (a != app->quitItem && !a->isSeparator()) EXPECT_FALSE(a->isEnabled()) << a->text().toStdString();
  EXPECT_FALSE(app->settingsMenu->menuAction()->isEnabled());
  bus->plug();
  run(3.2);
  EXPECT_TRUE(menusEnabled());
  for (QAction* a : app->fileMenu->actions()) EXPECT_TRUE(a->isEnabled()) << a->text().toStdString();
}

}  // namespace

namespace {

TEST_F(PanelControls, AClickOutsideTheNameFieldEndsEditingAndKeepsTheName) {
  ready(3);
  QApplication::setActiveWindow(app->window);
  auto* strip = container()->softwareSourceView->strips[1];  // "Output 3-4"
  PairNameField* name = strip->softwareSourceView;
  name->setFocus();
  QApplication::processEvents();
  ASSERT_TRUE(name->hasFocus());
  name->insert("Vocals");  // as typed

  // A click on the quadrant's empty body, which takes no focus.
  QWidget* elsewhere = container()->softwareSourceView;
  const QPointF at(5, elsewhere->height() - 5);
  QMouseEvent press(QEvent::MouseButtonPress, at, elsewhere->mapToGlobal(at), Qt::LeftButton, Qt::LeftButton,
                    Qt::NoModifier);
  QApplication::sendEvent(elsewhere, &press);
  QApplication::processEvents();
  EXPECT_FALSE(name->hasFocus());
  EXPECT_EQ(SettingsStore::shared().stringValue(strip->nameKey()), "Vocals");

  // A click inside the field keeps editing.
  name->setFocus();
  QApplication::processEvents();
  QMouseEvent inside(QEvent::MouseButtonPress, QPointF(3, 3), name->mapToGlobal(QPointF(3, 3)), Qt::LeftButton,
                     Qt::LeftButton, Qt::NoModifier);
  QApplication::sendEvent(name, &inside);
  EXPECT_TRUE(name->hasFocus());

  // Escape cancels: the name it had comes back, in the field and in the store.
  name->selectAll();
  name->insert("Drums and a very long description of them");
  QKeyEvent escape(QEvent::KeyPress, Qt::Key_Escape, Qt::NoModifier);
  QApplication::sendEvent(name, &escape);
  QApplication::processEvents();
  EXPECT_FALSE(name->hasFocus());
  EXPECT_EQ(name->text(), "Vocals");
  EXPECT_EQ(SettingsStore::shared().stringValue(strip->nameKey()), "Vocals");
}

// A name longer than its field shows from its start, with the whole name as the tooltip;
// an empty field says what it is for.
TEST_F(PanelControls, ALongPairNameShowsItsStartAndTheWholeNameInTheTooltip) {
  ready(3);
  QApplication::setActiveWindow(app->window);
  PairNameField* name = container()->softwareSourceView->strips[1]->softwareSourceView;
  EXPECT_FALSE(name->toolTip().isEmpty()) << "the empty field explains itself";
  const QString longName = "Drum overheads left and right, room mics";
  name->setFocus();
  QApplication::processEvents();
  name->insert(longName);  // typing leaves the cursor, and the view, at the end
  name->clearFocus();
  QApplication::processEvents();
  EXPECT_EQ(name->cursorPosition(), 0) << "the start of the name is in view";
  EXPECT_EQ(name->toolTip(), longName);
  name->setText("Vox");
  EXPECT_TRUE(name->toolTip().isEmpty()) << "a name that fits needs no tooltip";
}

// The label under a gain knob follows a drag and the wheel, and reads the same whether
// the value came from the user or from the device.
TEST_F(PanelControls, TheGainLabelFollowsTheKnobInOneForm) {
  ready(2);
  auto* in = container()->inputView;
  in->micKnob->setValue(20);
  in->showGain(1, 20);
  for (int i = 0; i < 6; ++i) in->micKnob->dragBy(-1);  // two steps up, not yet released
  EXPECT_EQ(in->micGainLabel->text(), "Mic 1: 31 dB") << "22 + 9 while dragging";
  in->micKnob->release();
  EXPECT_EQ(in->micGainLabel->text(), "Mic 1: 31 dB");
  in->instKnob->wheelBy(1);
  EXPECT_EQ(in->instGainLabel->text(), QString("Inst 2: %1 dB").arg(in->instKnob->value() + 9));
  run(1.2);

  auto st = device->state();
  st.inputVolume[0] = 23;
  device->setState(st);
  tick();
  EXPECT_EQ(in->micGainLabel->text(), "Mic 1: 32 dB") << "a device read in the same form";
}

// While any level knob turns, the poll waits (it would set the knob back); it resumes a
// second after the value was sent.
TEST_F(PanelControls, TurningALevelKnobHoldsThePollUntilItsValueIsSent) {
  ready(2);
  for (LevelKnob* knob : {container()->inputView->micKnob, container()->inputView->instKnob,
                          container()->outputView->hpKnob, container()->outputView->lineKnob}) {
    SCOPED_TRACE(knob->accessibleName().toStdString());
    ASSERT_TRUE(session->pollEnabled());
    for (int i = 0; i < 3; ++i) knob->dragBy(-1);
    EXPECT_FALSE(session->pollEnabled());
    knob->release();
    run(0.9);
    EXPECT_FALSE(session->pollEnabled());
    run(0.2);
    EXPECT_TRUE(session->pollEnabled());
  }
}

}  // namespace

namespace {

// Every destination meter of a quadrant has one length, whether its strip has a knob or not,
// and the "D" button does not shorten the meters of its strip.
TEST_F(PanelControls, TheMetersOfAQuadrantHaveOneLength) {
  ready(3);
  auto widths = [](const auto& strips) {
    std::set<int> w;
    for (auto* s : strips) w.insert(s->topView->width());
    return w;
  };
  EXPECT_EQ(widths(container()->outputView->strips).size(), 1u) << "HP and Line Out strips have no knob";
  EXPECT_EQ(widths(container()->inputView->strips).size(), 1u) << "DSP In 7-8 has the D button";
  EXPECT_EQ(widths(container()->loopbackDestinationView->strips).size(), 1u);
  EXPECT_EQ(widths(container()->softwareSourceView->strips).size(), 1u);
  std::set<int> labelSizes;
  for (auto* s : container()->inputView->strips) labelSizes.insert(s->topL->font().pointSize());
  EXPECT_EQ(labelSizes.size(), 1u);
}

}  // namespace
