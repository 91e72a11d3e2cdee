// Routes made and removed on the panel: grid clicks, chips, drops, and the chips and
// crosspoints a stored map brings back.
#include <QEnterEvent>
#include <QKeyEvent>
#include <QMenu>
#include <cmath>
#include <map>
#include <set>

#include "dsp/SettingsFile.h"
#include "engine/PlaybackUnit.h"
#include "ui/matrix/Quadrants.h"
#include "ui/matrix/RoutingViews.h"
#include "ui/widgets/Controls.h"
#include "PanelFixture.h"

using namespace k5;
using namespace k5::ui;
using namespace k5test;

namespace {

// Sources and destinations of the largest mode (14 hardware channels + 8 loopback).
constexpr int kLargestMatrix = 22;

class MatrixTest : public PanelFixture {
 protected:
  CrosspointGrid* gridFor(int row) const {
    auto* c = container();
    if (c->upperArea && c->upperArea->grid()->button(row, 1)) return c->upperArea->grid();
    return c->lowerArea->grid();
  }
  bool routed(int row, int col) const {
    const auto map = k5test::deviceState().routeMap();
    return col <= static_cast<int>(map.size()) && row <= static_cast<int>(map[col - 1].size()) && map[col - 1][row - 1];
  }
  std::vector<int> chipRows(int col) const {
    std::vector<int> rows;
    for (RouteChip* c : container()->registry.channel(col)->chips) rows.push_back(c->actRowIndex);
    return rows;
  }
};

// A crosspoint or a chip lights its source's meter while the pointer is on it. When it
// goes from under the pointer without a leave event (the other view chosen, the panel
// hidden at a removal), the light goes out with it.
TEST_F(MatrixTest, AHoverHighlightEndsWhenTheHoveredItemIsHidden) {
  ready(3);
  auto* area = container()->upperArea;
  LevelMeter* source = container()->inputView->strips[0]->botView;  // row 2: Inst 2
  auto enter = [](QWidget* w) {
    QEnterEvent e(QPointF(2, 2), QPointF(2, 2), w->mapToGlobal(QPointF(2, 2)));
    QApplication::sendEvent(w, &e);
  };
  auto shaded = [&] {
    int n = 0;
    for (int col = 1; col <= 16; ++col)
      if (HoverButton* b = gridFor(2)->button(2, col)) n += b->shaded;
    return n;
  };

  area->showMatrix(true);
  HoverButton* b = gridFor(2)->button(2, 11);
  b->click();
  enter(b);
  EXPECT_TRUE(source->highlighted());
  EXPECT_GT(shaded(), 0);
  area->leftBtn->click();  // the stack view: the grid goes from under the pointer
  EXPECT_FALSE(source->highlighted());
  EXPECT_EQ(shaded(), 0);

  RouteChip* chip = container()->registry.channel(11)->chips.front();
  enter(chip);
  EXPECT_TRUE(source->highlighted());
  bus->unplug();
  run(0.1);
  bus->plug();
  run(2.1);
  ASSERT_TRUE(container()->isVisible());
  EXPECT_FALSE(source->highlighted()) << "the same panel back without a stale light";
}

// Routing from the keyboard in the box view: source channels, link toggles and boxes are
// Tab stops; Space on a source picks it up, Space on a box routes it there (with the link
// on, the pair into the box's pair), Delete on a route chip removes the route.
TEST_F(MatrixTest, RoutingFromTheKeyboardInTheBoxView) {
  ready(3);
  QApplication::setActiveWindow(app->window);
  auto* strip = container()->inputView->strips[0];  // Mic/Inst 1-2: rows 1 and 2
  ChannelBox* box = container()->registry.channel(11);
  auto key = [](QWidget* w, int k) {
    QKeyEvent press(QEvent::KeyPress, k, Qt::NoModifier);
    QApplication::sendEvent(w, &press);
    QKeyEvent release(QEvent::KeyRelease, k, Qt::NoModifier);  // a button clicks on release
    QApplication::sendEvent(w, &release);
  };
  for (QWidget* w : std::initializer_list<QWidget*>{strip->topBtn, strip->botBtn, strip->linkBtn, box})
    EXPECT_TRUE(w->focusPolicy() & Qt::TabFocus) << w->metaObject()->className();

  strip->topBtn->setFocus();
  key(strip->topBtn, Qt::Key_Space);
  EXPECT_EQ(SourceHandle::picked(), strip->topBtn);
  // Tab on from the source until the box has the focus.
  int tabs = 0;
  while (!box->hasFocus() && tabs++ < 500) key(QApplication::focusWidget(), Qt::Key_Tab);
  ASSERT_TRUE(box->hasFocus()) << "the box is reached with Tab";
  key(box, Qt::Key_Space);
  EXPECT_TRUE(routed(1, 11));
  EXPECT_EQ(chipRows(11), std::vector<int>{1});
  EXPECT_EQ(SourceHandle::picked(), nullptr) << "dropped, the source is put down";

  RouteChip* chip = box->chips.front();
  EXPECT_TRUE(chip->focusPolicy() & Qt::TabFocus);
  chip->setFocus();
  key(chip, Qt::Key_Delete);
  QApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  EXPECT_FALSE(routed(1, 11));
  EXPECT_TRUE(chipRows(11).empty());
  EXPECT_TRUE(box->hasFocus()) << "the keyboard stays in the route area";

  // Linked: the pair goes into the pair of boxes, whichever of the two takes it.
  strip->linkBtn->setFocus();
  key(strip->linkBtn, Qt::Key_Space);
  ASSERT_TRUE(strip->linkBtn->isChecked());
  key(strip->botBtn, Qt::Key_Return);
  key(container()->registry.channel(14), Qt::Key_Return);
  EXPECT_EQ(chipRows(13), std::vector<int>{1});
  EXPECT_EQ(chipRows(14), std::vector<int>{2});

  // Escape puts a picked source down; Space on a box then does nothing.
  key(strip->topBtn, Qt::Key_Space);
  key(strip->topBtn, Qt::Key_Escape);
  EXPECT_EQ(SourceHandle::picked(), nullptr);
  key(box, Qt::Key_Space);
  EXPECT_TRUE(chipRows(11).empty());
}

// While a source is dragged, the box it would land in lights up (both boxes of a pair).
TEST_F(MatrixTest, TheBoxUnderADraggedSourceLightsUp) {
  ready(3);
  auto* strip = container()->inputView->strips[0];
  ChannelBox* box = container()->registry.channel(11);
  ChannelBox* other = container()->registry.channel(12);
  ASSERT_NE(container()->registry.drag, nullptr);
  auto over = [](QWidget* w) { return w->mapToGlobal(QPoint(12, 10)); };
  container()->registry.drag->begin(strip->topBtn, strip->topBtn->mapToGlobal(QPoint(30, 30)));
  EXPECT_FALSE(box->isDropTarget());
  container()->registry.drag->move(over(box));
  EXPECT_TRUE(box->isDropTarget());
  EXPECT_FALSE(other->isDropTarget());
  container()->registry.drag->move(over(other));
  EXPECT_FALSE(box->isDropTarget()) << "the light follows the pointer";
  EXPECT_TRUE(other->isDropTarget());
  container()->registry.drag->end(over(other));
  EXPECT_FALSE(other->isDropTarget()) << "out when the drag ends";
  EXPECT_EQ(chipRows(12), std::vector<int>{1});

  strip->linkBtn->click();
  container()->registry.drag->begin(strip->botBtn, strip->botBtn->mapToGlobal(QPoint(30, 30)));
  container()->registry.drag->move(over(container()->registry.channel(14)));  // the grabbed channel 2
  EXPECT_TRUE(container()->registry.channel(13)->isDropTarget());
  EXPECT_TRUE(container()->registry.channel(14)->isDropTarget());
  container()->registry.drag->end(strip->botBtn->mapToGlobal(QPoint(30, 30)));  // dropped nowhere
  EXPECT_FALSE(container()->registry.channel(13)->isDropTarget());
  EXPECT_TRUE(chipRows(13).empty());
}

// A crosspoint with the focus draws a focus ring; the panel's small controls explain
// themselves in tooltips.
TEST_F(MatrixTest, AFocusedCrosspointShowsItAndTheSmallControlsHaveTooltips) {
  ready(3);
  QApplication::setActiveWindow(app->window);
  container()->upperArea->showMatrix(true);
  HoverButton* b = gridFor(2)->button(2, 11);
  const QImage plain = b->grab().toImage();
  b->setFocus();
  ASSERT_TRUE(b->hasFocus());
  EXPECT_NE(b->grab().toImage(), plain) << "a focus ring is drawn";

  auto* strip = container()->inputView->strips[0];
  SourceStrip* dsp = container()->inputView->strips.back();  // DSP In 7-8
  for (QWidget* w : std::initializer_list<QWidget*>{strip->linkBtn, strip->softwareSourceView, strip->topBtn, dsp->BTMute,
                                                    container()->upperArea->leftBtn, container()->upperArea->rightBtn,
                                                    container()->outputView->hpHi,
                                                    container()->registry.channel(11)})
    EXPECT_FALSE(w->toolTip().isEmpty()) << w->metaObject()->className() << " " << w->accessibleName().toStdString();
}

TEST_F(MatrixTest, AGridClickRoutesAndShowsAChip) {
  ready(3);
  HoverButton* b = gridFor(2)->button(2, 11);  // M2 → loopback L3 (N = 8)
  SourceHandle* source = container()->inputView->strips[0]->botBtn;
  ASSERT_NE(b, nullptr);
  b->click();
  EXPECT_TRUE(b->isChecked());
  EXPECT_TRUE(routed(2, 11));
  EXPECT_EQ(chipRows(11), std::vector<int>{2});
  EXPECT_TRUE(source->referenced()) << "the source shows that it is routed";
  const auto outputs = k5test::deviceState().outputUnits();
  EXPECT_TRUE((*outputs)[10]->isStart());
  EXPECT_EQ(b->gainLabel->text(), "100");

  b->click();  // off again: the chip and the source's mark go
  EXPECT_FALSE(routed(2, 11));
  EXPECT_TRUE(chipRows(11).empty());
  EXPECT_FALSE(source->referenced());
}

TEST_F(MatrixTest, DoubleClickingAChipRemovesTheRouteAndTheCrosspoint) {
  ready(2);
  HoverButton* b = gridFor(5)->button(5, 16);
  b->click();
  ASSERT_EQ(chipRows(16), std::vector<int>{5});
  recordNotifications({notes::mouseExitedChannelLabel});
  container()->registry.channel(16)->chips.front()->doubleClick();
  EXPECT_FALSE(b->isChecked());
  EXPECT_FALSE(routed(5, 16));
  EXPECT_TRUE(chipRows(16).empty());
  EXPECT_EQ(posted, std::vector<std::string>{"mouseExitedChannelLabel"});
}

TEST_F(MatrixTest, ALinkedPairDropsOnBothChannelsOfABox) {
  ready(3);
  auto* strip = container()->inputView->strips[1];  // "Line In 3-4"
  ASSERT_EQ(strip->spec.label, "Line In 3-4");
  strip->linkBtn->setChecked(true);
  DestinationPairView* dest = container()->registry.destinationPairViews[1];  // columns 3, 4
  QWidget* win = app->window;
  auto drop = [&](SourceHandle* source) {
    // The pair image's top-left lands 2 px inside the box: grabbed on channel 4 it hangs
    // 32 px above the pointer.
    const QPoint inBox = dest->mapTo(win, QPoint(20, 2));
    const QPoint pointer = win->mapToGlobal(inBox + QPoint(9, 32));
    container()->registry.drag->begin(source, pointer);
    container()->registry.drag->end(pointer);
  };
  drop(strip->botBtn);
  EXPECT_EQ(chipRows(3), std::vector<int>{3});
  EXPECT_EQ(chipRows(4), std::vector<int>{4});
  EXPECT_TRUE(routed(3, 3));
  EXPECT_TRUE(routed(4, 4));
  EXPECT_TRUE(gridFor(3)->button(3, 3)->isChecked());

  // The top channel already holds source 3 elsewhere in the same box: only the bottom is added.
  container()->registry.channel(4)->chips.front()->doubleClick();
  drop(strip->botBtn);
  EXPECT_EQ(chipRows(3), std::vector<int>{3});
  EXPECT_EQ(chipRows(4), std::vector<int>{4});
}

TEST_F(MatrixTest, ADropOutsideEveryBoxChangesNothing) {
  ready(3);
  auto* strip = container()->inputView->strips[0];
  const QPoint far = app->window->mapToGlobal(QPoint(5, 5));
  container()->registry.drag->begin(strip->topBtn, far);
  container()->registry.drag->end(far);
  for (int c = 1; c <= 16; ++c) EXPECT_TRUE(chipRows(c).empty()) << c;
}

TEST_F(MatrixTest, ARemovalDuringADragDropsNothingAndKeepsThePanel) {
  ready(3);
  auto* strip = container()->inputView->strips[0];
  ChannelBox* box = container()->registry.channel(1);
  QWidget* win = app->window;
  const QPoint pointer = win->mapToGlobal(box->mapTo(win, QPoint(9, 8)));
  container()->registry.drag->begin(strip->topBtn, pointer);
  bus->unplug();
  run(0.1);
  ASSERT_FALSE(container()->isVisible());
  container()->registry.drag->end(pointer);  // the boxes are hidden: no hit
  EXPECT_TRUE(chipRows(1).empty());
  EXPECT_FALSE(routed(1, 1));
  tick();  // a poll after the removal reads nothing and breaks nothing
  bus->plug();
  run(2.1);
  EXPECT_TRUE(container()->isVisible());
}

// Each firmware mode has its own routes. Switching modes from the panel, round and round,
// shows each mode's own chips and crosspoints (none of another mode's, none for a source
// the mode lacks) and leaves every mode's stored map as it was drawn.
TEST_F(MatrixTest, EachModeKeepsItsOwnRoutesThroughFourModeRoundTrips) {
  int audioMode = 2;
  auto follow = observe(notes::rawDeviceAdded, [&](const Notification&) {
    const int mode = device->state().firmwareMode;
    if (mode != audioMode) interfaceId = hw->setInterfaceMode(mode);
    audioMode = mode;
  });
  ready(2);
  bus->restartSeconds = 0.5;
  using Routes = std::set<std::pair<int, int>>;  // (source row, destination column), from 1
  // Hardware channels per mode 10, 14, 8, 8; the loopback's sources and destinations follow.
  const std::map<int, Routes> wanted = {
      {1, {{1, 11}, {11, 1}, {10, 18}}},
      {2, {{1, 15}, {2, 16}, {15, 1}, {16, 2}}},
      {3, {{3, 9}, {9, 3}, {16, 8}}},
      {4, {{2, 10}, {12, 4}, {1, 1}}},
  };
  auto chips = [this] {
    Routes r;
    for (const auto& box : container()->registry.channelBoxes)
      for (RouteChip* c : box->chips) r.insert({c->actRowIndex, c->actColIndex});
    return r;
  };
  auto crosspoints = [&] {
    Routes r;
    for (MiddleArea* area : {container()->upperArea, container()->lowerArea})
      if (area)
        for (int row = 1; row <= kLargestMatrix; ++row)
          for (int col = 1; col <= kLargestMatrix; ++col)
            if (HoverButton* b = area->grid()->button(row, col); b && b->isChecked()) r.insert({row, col});
    return r;
  };
  auto stored = [](int mode) {
    Routes r;
    const auto map = SettingsStore::shared().boolMatrix(DeviceState::routeMapKey(mode));
    for (std::size_t d = 0; d < map.size(); ++d)
      for (std::size_t src = 0; src < map[d].size(); ++src)
        if (map[d][src]) r.insert({static_cast<int>(src) + 1, static_cast<int>(d) + 1});
    return r;
  };
  auto switchTo = [&](int mode) {
    for (ModeMenuItem* m : app->modeItems)
      if (m->index == mode) app->clickModeChange(m);
    run(0.1);
    run(bus->restartSeconds + 2.2);
    ASSERT_NE(container(), nullptr);
    ASSERT_EQ(k5test::deviceState().firmwareMode, mode);
  };

  std::map<int, Routes> drawn;
  for (int mode : {2, 3, 1, 4}) {
    if (mode != 2) ASSERT_NO_FATAL_FAILURE(switchTo(mode));
    SCOPED_TRACE("first visit to mode " + std::to_string(mode));
    EXPECT_EQ(chips(), Routes{});
    EXPECT_EQ(crosspoints(), Routes{});
    for (auto [row, col] : wanted.at(mode)) gridFor(row)->button(row, col)->click();
    EXPECT_EQ(chips(), wanted.at(mode));
    drawn[mode] = wanted.at(mode);
    for (const auto& [m, r] : drawn) EXPECT_EQ(stored(m), r) << "stored map of mode " << m;
  }
  for (int mode : {2, 3, 1, 2, 4, 3, 2}) {
    ASSERT_NO_FATAL_FAILURE(switchTo(mode));
    SCOPED_TRACE("back in mode " + std::to_string(mode));
    EXPECT_EQ(chips(), wanted.at(mode));
    EXPECT_EQ(crosspoints(), wanted.at(mode));
    for (const auto& [m, r] : wanted) EXPECT_EQ(stored(m), r) << "stored map of mode " << m;
  }
}

TEST_F(MatrixTest, TheDspButtonWorksOnlyAfterItsEightFlashes) {
  ready(3);
  auto* dspStrip = container()->inputView->strips[3];
  ASSERT_EQ(dspStrip->spec.label, "DSP In 7-8");
  EXPECT_TRUE(dspStrip->BTMute->isVisibleTo(container()));
  EXPECT_FALSE(container()->inputView->strips[0]->BTMute->isVisibleTo(container()));
  EXPECT_FALSE(dspStrip->BTMute->isEnabled());
  run(6.8);  // the panel was built 1 s after the start: 8.9 s now, the flashes end at 9 s
  EXPECT_FALSE(dspStrip->BTMute->isEnabled());
  run(0.2);
  EXPECT_TRUE(dspStrip->BTMute->isEnabled());
}

TEST_F(MatrixTest, TheHitTestAllowsFivePointsOfSlack) {
  ready(3);
  ChannelBox* box = container()->registry.channel(1);
  QWidget* win = app->window;
  const QPoint tl = box->mapTo(win, QPoint(0, 0));
  EXPECT_TRUE(RouteDrag::hits(box, tl + QPoint(-5, 0), 1, win));
  EXPECT_FALSE(RouteDrag::hits(box, tl + QPoint(-6, 0), 1, win));
  EXPECT_TRUE(RouteDrag::hits(box, tl + QPoint(box->width() - 12, 0), 1, win));
  EXPECT_FALSE(RouteDrag::hits(box, tl + QPoint(box->width() - 11, 0), 1, win));
}

TEST_F(MatrixTest, AStoredMapComesBackAsChipsAndCrosspoints) {
  // Mode 3: 16 destinations; source 9 (O1) to loopback column 9, source 1 to column 1.
  BoolMatrix map(16, std::vector<bool>(24, false));
  map[8][8] = true;
  map[0][0] = true;
  k5test::deviceState().setRouteMap(map, 3);
  ready(3);
  EXPECT_EQ(chipRows(9), std::vector<int>{9});
  EXPECT_EQ(chipRows(1), std::vector<int>{1});
  EXPECT_EQ(container()->registry.channel(9)->chips.front()->text(), "1") << "virtual sources count from 1";
  EXPECT_TRUE(gridFor(9)->button(9, 9)->isChecked());
  EXPECT_FALSE(gridFor(9)->button(9, 9)->gainLabel->isVisible());
  EXPECT_TRUE(container()->softwareSourceView->strips[0]->topBtn->referenced()) << "a restored route marks its source";
}

TEST_F(MatrixTest, AStoredFlagForASourceTheModeLacksShowsNoChip) {
  // Mode 3 has 16 sources; a map written across a mode change by an earlier version named
  // source 20 (of mode 2's 22) in column 1.
  BoolMatrix map(16, std::vector<bool>(24, false));
  map[0][19] = true;
  map[0][2] = true;
  k5test::deviceState().setRouteMap(map, 3);
  ready(3);
  EXPECT_EQ(chipRows(1), std::vector<int>{3});
}

TEST_F(MatrixTest, TheViewToggleSwitchesBothMiddleAreas) {
  ready(3);
  auto* c = container();
  EXPECT_FALSE(c->upperArea->matrixShown());
  c->upperArea->rightBtn->click();
  EXPECT_TRUE(c->upperArea->matrixShown());
  EXPECT_TRUE(c->lowerArea->matrixShown());
  c->upperArea->leftBtn->click();
  EXPECT_FALSE(c->lowerArea->matrixShown());
}

TEST_F(MatrixTest, WheelOnAnActiveCrosspointStepsItsGain) {
  ready(3);
  HoverButton* b = gridFor(1)->button(1, 9);
  b->wheelBy(12);
  EXPECT_FLOAT_EQ(b->volume, 100) << "an idle crosspoint ignores the wheel";
  b->click();
  b->setGain(50);
  b->wheelBy(12);
  EXPECT_FLOAT_EQ(b->volume, 52);
  b->setGain(99);
  b->wheelBy(12);
  EXPECT_FLOAT_EQ(b->volume, 100);
  EXPECT_FLOAT_EQ(SettingsStore::shared().doubleValue("volume19"), 100);
}

// The unit restarts into another firmware mode and back, twenty times, as the demo and the
// real unit do: each time the interface's audio device returns under a new ID and the
// aggregate made of it at the first connection must follow it. Every mode's routes come
// back as chips and crosspoints, audio flows on them, the sample-rate menu sets the rate
// and an export holds every mode's map.
TEST_F(MatrixTest, RoutesSurviveTwentyFirmwareModeRoundTrips) {
  // The simulated interface follows the unit's mode when it comes back, as in demo mode.
  auto follow = observe(notes::rawDeviceAdded, [this](const Notification&) {
    const int mode = device->state().firmwareMode;
    const std::uint32_t want = mode == 3 ? 8u : 14u;
    if (hw->channels(interfaceId, Direction::output) != want) interfaceId = hw->setInterfaceMode(mode);
  });
  ready(2);
  bus->restartSeconds = 0.5;  // the unit's restart time changes nothing here but the test's length
  struct ModeRoute {
    int mode;
    int row, col;         // grid position: source row, destination column (1-based)
    std::uint32_t input;  // the interface input the source row stands for
    std::uint32_t loopbackOutput;
  };
  const ModeRoute routes[] = {{2, 2, 16, 1, 1}, {3, 1, 9, 0, 0}};
  auto route = [&](int mode) -> const ModeRoute& { return routes[mode == 2 ? 0 : 1]; };
  auto switchTo = [&](int mode) {
    ModeMenuItem* item = nullptr;
    for (ModeMenuItem* m : app->modeItems)
      if (m->index == mode) item = m;
    ASSERT_NE(item, nullptr);
    app->clickModeChange(item);
    run(0.1);
    run(bus->restartSeconds + 2.2);  // back, connected, menus synchronised
    ASSERT_NE(container(), nullptr);
    ASSERT_EQ(k5test::deviceState().firmwareMode, mode);
    ASSERT_TRUE(container()->isVisible());
  };
  auto checkMode = [&](int mode, int round) {
    SCOPED_TRACE("mode " + std::to_string(mode) + ", round " + std::to_string(round));
    const ModeRoute& r = route(mode);
    auto agg = k5test::deviceState().aggregateDevice.load();
    ASSERT_TRUE(agg);
    EXPECT_EQ(agg->channels(Direction::output), (mode == 3 ? 8u : 14u) + 8u);
    EXPECT_TRUE(routed(r.row, r.col));
    EXPECT_EQ(chipRows(r.col), std::vector<int>{r.row});
    EXPECT_TRUE(gridFor(r.row)->button(r.row, r.col)->isChecked());

    // A tone on the routed interface input arrives at the loopback output.
    hw->setInputSignal(interfaceId, r.input, {SimSignal::Kind::tone, 1000, 0.5f});
    hw->recordOutput(loopbackId, r.loopbackOutput, 48000);
    run(0.5);
    double peak = 0;
    for (float x : hw->recorded(loopbackId, r.loopbackOutput)) peak = std::max(peak, std::fabs(double(x)));
    EXPECT_GT(peak, 0.3) << "audio flows on the route";

    // The sample-rate menu sets the aggregate's (and so the interface's) rate.
    for (const char* title : {"44100Hz", "48000Hz"}) {
      QAction* item = nullptr;
      for (QAction* a : app->sampleMenu->actions())
        if (a->text() == title) item = a;
      ASSERT_NE(item, nullptr) << title;
      item->trigger();
      const double rate = QString(title).remove("Hz").toDouble();
      EXPECT_EQ(agg->nominalSampleRate(), rate);
      EXPECT_EQ(hw->nominalSampleRate(interfaceId), rate);
      EXPECT_TRUE(item->isChecked());
    }

    // The export holds the current map and every mode's stored map.
    const auto exported = SettingsFile(k5test::deviceState()).buildExportObject();
    EXPECT_EQ(exported["array"].size(), mode == 3 ? 16u : 22u);
    for (const auto& other : routes) {
      const auto& map = exported[DeviceState::routeMapKey(other.mode)];
      ASSERT_GE(map.size(), static_cast<std::size_t>(other.col)) << "mode " << other.mode;
      EXPECT_TRUE(map[other.col - 1][other.row - 1].get<bool>()) << "mode " << other.mode;
    }
  };

  gridFor(routes[0].row)->button(routes[0].row, routes[0].col)->click();
  switchTo(3);
  gridFor(routes[1].row)->button(routes[1].row, routes[1].col)->click();
  for (int round = 0; round < 20; ++round) {
    switchTo(2);
    checkMode(2, round);
    switchTo(3);
    checkMode(3, round);
    if (HasFailure()) break;
  }
}

}  // namespace
