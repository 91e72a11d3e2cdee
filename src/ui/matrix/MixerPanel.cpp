/*
 * Builds the connected-interface view from the session's firmware mode. layoutFor fixes the layout
 * once, the four quadrants fill the outer grid columns, and the middle column holds a notice, two
 * MiddleAreas (hardware rows above, virtual rows below) or, in mode 2, a single MiddleArea with
 * every row. The MiddleAreas fill the shared registry's channel boxes, which restoreChips then
 * populates from the stored route map. Later, single route switches and whole reloads from the
 * session's RouteMatrix update those boxes chip by chip. A 100 ms timer, running only between show
 * and hide, feeds meter levels from the session's router to every strip, and showControl mirrors
 * device controls onto the knobs and switches.
 */
#include "ui/matrix/MixerPanel.h"

#include <QGridLayout>
#include <QVBoxLayout>

#include "core/link/Discovery.h"
#include "core/state/NotificationNames.h"
#include "core/state/DeviceState.h"
#include "engine/RoutingModel.h"
#include "session/RouteMatrix.h"
#include "ui/logic/KnobLogic.h"
#include "engine/AudioRouter.h"
#include "ui/matrix/Quadrants.h"
#include "ui/matrix/RoutingViews.h"
#include "ui/matrix/Strips.h"
#include "ui/shell/StatusViews.h"
#include "ui/widgets/Controls.h"
#include "ui/widgets/Knobs.h"

namespace k5::ui {

MixerPanel::MixerPanel(Session& session, QWidget* parent, const QString& routingNotice)
    : QWidget(parent), layout(layoutFor(session.firmwareMode())), session(session), registry(session.routes()) {
  setObjectName("ZELMainContainView");
  setAutoFillBackground(true);
  QPalette pal = palette();
  pal.setColor(QPalette::Window, QColor(10, 10, 12));
  setPalette(pal);

  // All four quadrants share the layout, but only the source quadrants are given the registry.
  inputView = new InputQuadrant(session, registry, layout, this);
  outputView = new OutputQuadrant(session, layout, this);
  softwareSourceView = new SoftwareSourceQuadrant(session, registry, layout, this);
  loopbackDestinationView = new LoopbackDestinationQuadrant(session, layout, this);
  statusLine = new StatusLine(session.state(), this);

  auto* g = new QGridLayout;
  g->setContentsMargins(4, 4, 4, 0);
  g->setSpacing(4);
  g->addWidget(inputView, 0, 0);
  g->addWidget(outputView, 0, 2);
  g->addWidget(softwareSourceView, 1, 0);
  g->addWidget(loopbackDestinationView, 1, 2);
  // A notice spans both grid rows of the middle column. No MiddleArea is built, so no channel
  // boxes are added to the registry.
  if (!routingNotice.isEmpty()) {
    routeNotice = new QLabel(routingNotice, this);
    routeNotice->setObjectName("routeNotice");
    routeNotice->setAlignment(Qt::AlignCenter);
    routeNotice->setWordWrap(true);
    routeNotice->setMargin(24);
    QPalette notePal = routeNotice->palette();
    notePal.setColor(QPalette::WindowText, QColor(200, 200, 205));
    routeNotice->setPalette(notePal);
    QFont f = routeNotice->font();
    f.setPointSizeF(f.pointSizeF() * 1.3);
    routeNotice->setFont(f);
    g->addWidget(routeNotice, 0, 1, 2, 1);
  } else if (layout.mode != 2) {
    upperArea = new MiddleArea(registry, MiddleArea::Kind::Upper, layout, this);
    lowerArea = new MiddleArea(registry, MiddleArea::Kind::Lower, layout, this);
    g->addWidget(upperArea, 0, 1);
    g->addWidget(lowerArea, 1, 1);
  } else {
    // Mode 2 uses one area spanning both grid rows, holding every source row and every destination
    // pair.
    lowerArea = new MiddleArea(registry, MiddleArea::Kind::All, layout, this);
    g->addWidget(lowerArea, 0, 1, 2, 1);
  }
  // Room beyond the minimums goes to the middle and, a share of it, to the quadrants, whose
  // meters grow with it.
  g->setColumnStretch(0, 1);
  // With stretch 1:2:1, 400 spare pixels give the middle column 200 and each quadrant column 100.
  g->setColumnStretch(1, 2);
  g->setColumnStretch(2, 1);
  // The quadrants take what their strips need; the middle column gets the rest, which fits
  // the widest grid of each mode's window (18 columns of 25 points in mode 1).
  g->setColumnMinimumWidth(0, 250);
  g->setColumnMinimumWidth(2, 250);
  auto* v = new QVBoxLayout(this);
  v->setContentsMargins(0, 0, 0, 0);
  v->setSpacing(0);
  v->addLayout(g, 1);
  statusLine->setFixedHeight(26);
  v->addWidget(statusLine);

  // The panel owns the drag and deletes it in its destructor. The drag records itself in
  // registry.drag.
  drag_ = new RouteDrag(registry, this);
  // Chips are restored only after the middle areas exist, since restoreChips looks up the boxes
  // those areas registered.
  restoreChips();

  // The meters move while the panel is on screen (started by showEvent).
  timer = new QTimer(this);
  // 100 ms gives the ten meter updates a second.
  timer->setInterval(100);
  connect(timer, &QTimer::timeout, this, &MixerPanel::timerFired);

  // These connections keep the view in step after construction: control values, single route
  // switches and whole reloads.
  connect(&session, &Session::controlChanged, this, &MixerPanel::showControl);
  connect(&session.routes(), &RouteMatrix::routeChanged, this, &MixerPanel::showRoute);
  connect(&session.routes(), &RouteMatrix::reloaded, this, &MixerPanel::reloadRoutes);
}

MixerPanel::~MixerPanel() {
  // Observer tokens are released before the drag is deleted. RouteDrag's destructor clears
  // registry.drag only if that still points to it.
  observers_.clear();
  delete drag_;
}

void MixerPanel::stopTimer() {
  timer->stop();
}

void MixerPanel::setRoutingNotice(const QString& text) {
  // Only a panel built with a notice has routeNotice, and an empty text keeps the current wording.
  if (routeNotice && !text.isEmpty()) routeNotice->setText(text);
}

void MixerPanel::restoreChips() {
  // The map is indexed by destination column k (0-based) and then source row j. The box of column
  // k + 1 gets a chip for row j + 1 wherever the entry is true; for example, map[2][0] true puts
  // chip 1 into column 3's box.
  const auto map = session.state().routeMap();
  auto& reg = registry;
  // Only this mode's sources: a map stored across a mode change by an earlier version may
  // name sources the mode lacks, which have no row in the grid either.
  const std::size_t sources = layout.sourceLabels.size();
  for (std::size_t k = 0; k < map.size(); ++k) {
    ChannelBox* box = reg.channel(static_cast<int>(k) + 1);
    if (!box) continue;  // a map longer than the panel: those columns have no box
    for (std::size_t j = 0; j < map[k].size() && j < sources; ++j)
      if (map[k][j]) box->addChip(static_cast<int>(j) + 1);
  }
}

// Switching off removes that row's chip if there is one. Switching on adds a chip only when the
// box lacks one, so a repeated on signal never duplicates it. Columns without a box are ignored.
void MixerPanel::showRoute(int row, int column, bool on) {
  ChannelBox* box = registry.channel(column);
  if (!box) return;
  if (!on) box->removeRow(row);
  else if (!box->hasRow(row)) box->addChip(row);
}

void MixerPanel::reloadRoutes() {
  // A reload empties every box, skipping entries that test empty, then rebuilds the chips from the
  // newly stored map.
  for (const auto& box : registry.channelBoxes)
    if (box) box->removeAll();
  restoreChips();
}

// The meters tick only while the panel is shown; hideEvent stops them, as stopTimer does on
// demand.
void MixerPanel::showEvent(QShowEvent*) { timer->start(); }
void MixerPanel::hideEvent(QHideEvent*) { timer->stop(); }

namespace {
template <typename List>
double levelOf(const List& units, int index) {
  // An index outside the list reads 0.0 instead of touching a unit; for example, index 16 with 16
  // units gives 0.0.
  return index >= 0 && index < static_cast<int>(units.size()) ? units[static_cast<std::size_t>(index)]->meterLevel()
                                                               : 0.0;
}
}  // namespace

void MixerPanel::timerFired() {
  // Meters: two consecutive units per strip; nothing at all with fewer than 12 capture units.
  const auto& router = session.router();
  if (!router || router->inputUnits().size() < 12) return;
  auto inputLevel = [&](int index) { return levelOf(router->inputUnits(), index); };
  auto outputLevel = [&](int index) { return levelOf(router->outputUnits(), index); };
  // Hardware strips read units from 0 and virtual strips from n = hardwareChannels. With 8
  // hardware channels, software strip 0 reads units 8 and 9, and strip 1 reads units 10 and 11.
  const int n = layout.firstVirtualUnit();
  // Strip i takes units first + 2i and first + 2i + 1 as the two channels of its pair.
  auto feedInputs = [&](const std::vector<SourceStrip*>& strips, int first) {
    for (std::size_t i = 0; i < strips.size(); ++i)
      strips[i]->setLevel(inputLevel(first + 2 * static_cast<int>(i)), inputLevel(first + 2 * static_cast<int>(i) + 1));
  };
  feedInputs(inputView->strips, 0);
  feedInputs(softwareSourceView->strips, n);
  // Destination meters also need 12 playback units. With fewer, only the source strips are fed.
  if (router->outputUnits().size() >= 12) {
    auto feedOutputs = [&](const std::vector<DestinationStrip*>& strips, int first) {
      for (std::size_t i = 0; i < strips.size(); ++i)
        strips[i]->setLevel(outputLevel(first + 2 * static_cast<int>(i)),
                            outputLevel(first + 2 * static_cast<int>(i) + 1));
    };
    feedOutputs(outputView->strips, 0);
    feedOutputs(loopbackDestinationView->strips, n);
  }
}

// Maps each control id to the widget that shows it. Switches count as on only for the value 1; any
// other value shows as off.
void MixerPanel::showControl(ControlId id, int v) {
  switch (id) {
    case ControlId::micGain:
    // Gain steps go through showGainStep, which clamps them to 0..54 and updates the dB label too.
    case ControlId::instGain: inputView->showGainStep(id == ControlId::micGain ? 1 : 2, v); return;
    case ControlId::hpVolume:
    case ControlId::lineVolume:
      // A volume below the knob's range leaves the knob where it is.
      if (v >= 0) (id == ControlId::hpVolume ? outputView->hpKnob : outputView->lineKnob)->setValue(v);
      return;
    case ControlId::mic48v: inputView->mic48V->setOn(v == 1); return;
    case ControlId::micMute: inputView->micMute->setOn(v == 1); return;
    case ControlId::inst48v: inputView->inst48V->setOn(v == 1); return;
    case ControlId::instMute: inputView->instMute->setOn(v == 1); return;
    case ControlId::hpHi: outputView->hpHi->setOn(v == 1); return;
    case ControlId::hpMute: outputView->hpMute->setOn(v == 1); return;
    case ControlId::lineMute: outputView->lineMute->setOn(v == 1); return;
    // OTG connection state is shown in the status line, not in a quadrant.
    case ControlId::otg: statusLine->otgStatus->setText(v == 1 ? tr("OTG MAX:已连接") : tr("OTG MAX:未连接")); return;
    // Needs nothing here, because the panel's layout is fixed when it is built.
    case ControlId::firmwareMode: return;
  }
}

}  // namespace k5::ui
