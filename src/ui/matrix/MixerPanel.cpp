#include "ui/matrix/MixerPanel.h"

#include <QGridLayout>
#include <QVBoxLayout>

#include "core/link/DeviceLink.h"
#include "core/link/Discovery.h"
#include "core/state/NotificationNames.h"
#include "core/state/DeviceState.h"
#include "dsp/SettingsFile.h"
#include "engine/RoutingModel.h"
#include "ui/logic/KnobLogic.h"
#include "ui/matrix/EngineAccess.h"
#include "ui/matrix/Quadrants.h"
#include "ui/matrix/RoutingViews.h"
#include "ui/matrix/Strips.h"
#include "ui/shell/StatusViews.h"
#include "ui/widgets/Controls.h"
#include "ui/widgets/Knobs.h"

namespace k5::ui {

namespace DL = k5::DeviceLink;

namespace {
int currentMode() {
  const auto m = DeviceState::shared().firmwareMode;
  return m ? static_cast<int>(*m) : 0;
}

void showSwitch(ToggleButton* b, std::uint8_t byte, std::int64_t& field) {
  if (byte == field) return;
  b->setOn(byte == 1);
  field = byte;
}
}  // namespace

MixerPanel::MixerPanel(QWidget* parent, const QString& routingNotice)
    : QWidget(parent), layout(layoutFor(currentMode())) {
  setObjectName("ZELMainContainView");
  setAutoFillBackground(true);
  QPalette pal = palette();
  pal.setColor(QPalette::Window, QColor(10, 10, 12));
  setPalette(pal);

  inputView = new InputQuadrant(layout, this);
  outputView = new OutputQuadrant(layout, this);
  softwareSourceView = new SoftwareSourceQuadrant(layout, this);
  loopbackDestinationView = new LoopbackDestinationQuadrant(layout, this);
  statusLine = new StatusLine(this);

  auto* g = new QGridLayout;
  g->setContentsMargins(4, 4, 4, 0);
  g->setSpacing(4);
  g->addWidget(inputView, 0, 0);
  g->addWidget(outputView, 0, 2);
  g->addWidget(softwareSourceView, 1, 0);
  g->addWidget(loopbackDestinationView, 1, 2);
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
    upperArea = new MiddleArea(MiddleArea::Kind::Upper, layout, this);
    lowerArea = new MiddleArea(MiddleArea::Kind::Lower, layout, this);
    g->addWidget(upperArea, 0, 1);
    g->addWidget(lowerArea, 1, 1);
  } else {
    lowerArea = new MiddleArea(MiddleArea::Kind::All, layout, this);
    g->addWidget(lowerArea, 0, 1, 2, 1);
  }
  // Room beyond the minimums goes to the middle and, a share of it, to the quadrants, whose
  // meters grow with it.
  g->setColumnStretch(0, 1);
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

  drag_ = new RouteDrag(this);
  restoreChips();

  timer = new QTimer(this);
  timer->setInterval(100);
  connect(timer, &QTimer::timeout, this, &MixerPanel::timerFired);
  timer->start();

  observers_.push_back(observe(notes::crosspointOn, [this](const Notification& n) {
    const auto m = n.objectAs<std::map<std::string, long long>>();
    auto r = m.find("row"), c = m.find("col");
    if (r != m.end() && c != m.end()) crosspointTurnedOn(static_cast<int>(r->second), static_cast<int>(c->second));
  }));
  observers_.push_back(observe(notes::settingsImported, [this](const Notification&) { settingsImported(); }));
}

MixerPanel::~MixerPanel() {
  observers_.clear();
  delete drag_;
}

void MixerPanel::stopTimer() {
  timer->stop();
}

void MixerPanel::setRoutingNotice(const QString& text) {
  if (routeNotice && !text.isEmpty()) routeNotice->setText(text);
}

void MixerPanel::restoreChips() {
  const auto map = DeviceState::shared().routeMap();
  auto& reg = MatrixRegistry::shared();
  // Only this mode's sources: a map stored across a mode change by an earlier version may
  // name sources the mode lacks, which have no row in the grid either.
  const std::size_t sources = layout.sourceLabels.size();
  for (std::size_t k = 0; k < map.size(); ++k) {
    ChannelBox* box = reg.channel(static_cast<int>(k) + 1);
    if (!box) continue;  // a map longer than the panel: those columns have no box
    for (std::size_t j = 0; j < map[k].size() && j < sources; ++j)
      if (map[k][j]) box->addChip(static_cast<int>(j) + 1, false);
  }
}

void MixerPanel::crosspointTurnedOn(int row, int col) {
  if (ChannelBox* box = MatrixRegistry::shared().channel(col)) box->addChip(row, false);
}

void MixerPanel::timerFired() {
  if (DeviceState::shared().pollEnabled) pollDevice();

  // Meters: two consecutive units per strip; nothing at all with fewer than 12 capture units.
  const int inputs = inputUnitCount();
  if (inputs == 0) return;
  if (inputs < 12) return;
  const int n = layout.firstVirtualUnit();
  auto feedInputs = [&](const std::vector<SourceStrip*>& strips, int first) {
    for (std::size_t i = 0; i < strips.size(); ++i)
      strips[i]->setLevel(inputLevel(first + 2 * static_cast<int>(i)), inputLevel(first + 2 * static_cast<int>(i) + 1));
  };
  feedInputs(inputView->strips, 0);
  feedInputs(softwareSourceView->strips, n);
  if (outputUnitCount() >= 12) {
    auto feedOutputs = [&](const std::vector<DestinationStrip*>& strips, int first) {
      for (std::size_t i = 0; i < strips.size(); ++i)
        strips[i]->setLevel(outputLevel(first + 2 * static_cast<int>(i)),
                            outputLevel(first + 2 * static_cast<int>(i) + 1));
    };
    feedOutputs(outputView->strips, 0);
    feedOutputs(loopbackDestinationView->strips, n);
  }
}

void MixerPanel::pollDevice() {
  auto& s = DeviceState::shared();
  // After the first timeout the rest of the tick sends nothing and shows nothing: a wedged
  // device costs one transfer timeout per tick instead of a dozen, the window keeps
  // answering, and the views keep the last values read rather than the zeros of a read
  // that never came.
  const DL::PollRound round;
  auto gaveUp = [&] { return round.gaveUp(); };
  std::uint8_t sw = 0;
  if (s.hasOtgPort) {
    DL::GetOTG(1, sw);
    if (gaveUp()) return;
    statusLine->otgStatus->setText(sw == 1 ? tr("OTG MAX:已连接") : tr("OTG MAX:未连接"));
  }
  if (s.deviceSn == "00000000") {
    std::uint8_t sn[4] = {0, 0, 0, 0};
    DL::GetSN(sn);
    if (gaveUp()) return;
    s.deviceSn = serialText(sn);
    NotificationCenter::defaultCenter().post(notes::serialNumberRead);
  }
  std::uint8_t vol = 0;
  DL::GetVolume(DL::kDirInput, 1, vol);
  if (gaveUp()) return;
  if (vol != s.micGain) {
    s.micGain = vol;
    inputView->micKnob->setValue(vol);
    inputView->showGain(1, vol);
  }
  DL::GetVolume(DL::kDirInput, 2, vol);
  if (gaveUp()) return;
  if (vol != s.instGain) {
    s.instGain = vol;
    inputView->instKnob->setValue(vol);
    inputView->showGain(2, vol);
  }
  DL::GetVolume(DL::kDirOutput, 1, vol);
  if (gaveUp()) return;
  if (vol - DL::kOutputVolumeOffset != s.headphoneVolume) {
    s.headphoneVolume = vol - DL::kOutputVolumeOffset;
    outputView->hpKnob->setValue(s.headphoneVolume);
  }
  DL::GetVolume(DL::kDirOutput, 3, vol);
  if (gaveUp()) return;
  if (vol - DL::kOutputVolumeOffset != s.lineVolume) {
    s.lineVolume = vol - DL::kOutputVolumeOffset;
    outputView->lineKnob->setValue(s.lineVolume);
  }
  DL::Get48V(1, sw);
  if (gaveUp()) return;
  showSwitch(inputView->mic48V, sw, s.mic48VState);
  DL::GetMute(DL::kDirInput, 1, sw);
  if (gaveUp()) return;
  showSwitch(inputView->micMute, sw, s.micMuteState);
  DL::Get48V(2, sw);
  if (gaveUp()) return;
  showSwitch(inputView->inst48V, sw, s.inst48VState);
  DL::GetMute(DL::kDirInput, 2, sw);
  if (gaveUp()) return;
  showSwitch(inputView->instMute, sw, s.instMuteState);
  DL::Get4DBu(1, sw);
  if (gaveUp()) return;
  showSwitch(outputView->hpHi, sw, s.hpHiState);
  DL::GetMute(DL::kDirOutput, 1, sw);
  if (gaveUp()) return;
  showSwitch(outputView->hpMute, sw, s.hpMuteState);
  DL::GetMute(DL::kDirOutput, 3, sw);
  if (gaveUp()) return;
  showSwitch(outputView->lineMute, sw, s.lineOutMuteState);
}

void MixerPanel::pushStateToDevice() {
  // The requests (clamped to the controls' ranges) are the core's; the panel shows the
  // same values on its knobs, labels and switches.
  k5::pushStateToDevice();
  const auto& s = DeviceState::shared();
  inputView->micKnob->setValue(s.micGain);
  inputView->showGain(1, inputView->micKnob->value());
  inputView->instKnob->setValue(s.instGain);
  inputView->showGain(2, inputView->instKnob->value());
  outputView->hpKnob->setValue(s.headphoneVolume);
  outputView->lineKnob->setValue(s.lineVolume);
  inputView->mic48V->setOn(s.mic48VState == 1);
  inputView->micMute->setOn(s.micMuteState == 1);
  inputView->inst48V->setOn(s.inst48VState == 1);
  inputView->instMute->setOn(s.instMuteState == 1);
  outputView->hpMute->setOn(s.hpMuteState == 1);
  outputView->hpHi->setOn(s.hpHiState == 1);
  outputView->lineMute->setOn(s.lineOutMuteState == 1);
}

void MixerPanel::settingsImported() {
  auto& s = DeviceState::shared();
  s.pollEnabled = false;
  pushStateToDevice();
  applyImportedSampleRate();
  for (const auto& box : MatrixRegistry::shared().channelBoxes)
    if (box) box->removeAll();
  routing::clearReferences();
  applyStoredMapToUnits();
  restoreChips();
  s.pollEnabled = true;
}

}  // namespace k5::ui
