#include "ui/matrix/ZELMainContainView.h"

#include <QGridLayout>
#include <QVBoxLayout>

#include "core/link/DeviceLink.h"
#include "core/link/Discovery.h"
#include "core/state/NotificationNames.h"
#include "core/state/ZELShareHelper.h"
#include "dsp/ZELExportFileHelper.h"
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
  const auto m = ZELShareHelper::shared().hardMode;
  return m ? static_cast<int>(*m) : 0;
}

void showSwitch(ZELButtonView* b, std::uint8_t byte, std::int64_t& field) {
  if (byte == field) return;
  b->setOn(byte == 1);
  field = byte;
}
}  // namespace

ZELMainContainView::ZELMainContainView(QWidget* parent, const QString& routingNotice)
    : QWidget(parent), layout(layoutFor(currentMode())) {
  setObjectName("ZELMainContainView");
  setAutoFillBackground(true);
  QPalette pal = palette();
  pal.setColor(QPalette::Window, QColor(10, 10, 12));
  setPalette(pal);

  micInView = new ZELMicINView(layout, this);
  outputView = new ZELHardwareOutView(layout, this);
  botL = new ZELBLView(layout, this);
  botR = new ZELBRView(layout, this);
  bottomVew = new ZELBottomView(this);

  auto* g = new QGridLayout;
  g->setContentsMargins(4, 4, 4, 0);
  g->setSpacing(4);
  g->addWidget(micInView, 0, 0);
  g->addWidget(outputView, 0, 2);
  g->addWidget(botL, 1, 0);
  g->addWidget(botR, 1, 2);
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
    topMid = new MiddleArea(MiddleArea::Kind::Upper, layout, this);
    botMid = new MiddleArea(MiddleArea::Kind::Lower, layout, this);
    g->addWidget(topMid, 0, 1);
    g->addWidget(botMid, 1, 1);
  } else {
    botMid = new MiddleArea(MiddleArea::Kind::All, layout, this);
    g->addWidget(botMid, 0, 1, 2, 1);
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
  bottomVew->setFixedHeight(26);
  v->addWidget(bottomVew);

  drag_ = new RouteDrag(this);
  restoreChips();

  timer = new QTimer(this);
  timer->setInterval(100);
  connect(timer, &QTimer::timeout, this, &ZELMainContainView::timerFired);
  timer->start();

  observers_.push_back(observe(notes::gridViewBtnIsOnName, [this](const Notification& n) {
    const auto m = n.objectAs<std::map<std::string, long long>>();
    auto r = m.find("row"), c = m.find("col");
    if (r != m.end() && c != m.end()) gridViewBtnIsOn(static_cast<int>(r->second), static_cast<int>(c->second));
  }));
  observers_.push_back(observe(notes::entranceFileSuccesName, [this](const Notification&) { entranceFileSucces(); }));
}

ZELMainContainView::~ZELMainContainView() {
  observers_.clear();
  delete drag_;
}

void ZELMainContainView::stopTimer() {
  timer->stop();
}

void ZELMainContainView::setRoutingNotice(const QString& text) {
  if (routeNotice && !text.isEmpty()) routeNotice->setText(text);
}

void ZELMainContainView::restoreChips() {
  const auto map = ZELShareHelper::shared().channelMapArray();
  auto& reg = MatrixRegistry::shared();
  // Only this mode's sources: a map stored across a mode change by an earlier version may
  // name sources the mode lacks, which have no row in the grid either.
  const std::size_t sources = layout.sourceLabels.size();
  for (std::size_t k = 0; k < map.size(); ++k) {
    HoverView* box = reg.channel(static_cast<int>(k) + 1);
    if (!box) continue;  // a map longer than the panel: those columns have no box
    for (std::size_t j = 0; j < map[k].size() && j < sources; ++j)
      if (map[k][j]) box->addChip(static_cast<int>(j) + 1, false);
  }
}

void ZELMainContainView::gridViewBtnIsOn(int row, int col) {
  if (HoverView* box = MatrixRegistry::shared().channel(col)) box->addChip(row, false);
}

void ZELMainContainView::timerFired() {
  if (ZELShareHelper::shared().canReadStatue) pollDevice();

  // Meters: two consecutive units per strip; nothing at all with fewer than 12 capture units.
  const int inputs = inputUnitCount();
  if (inputs == 0) return;
  if (inputs < 12) return;
  const int n = layout.firstVirtualUnit();
  auto feedInputs = [&](const std::vector<ZELInputProgressView*>& strips, int first) {
    for (std::size_t i = 0; i < strips.size(); ++i)
      strips[i]->setLevel(inputLevel(first + 2 * static_cast<int>(i)), inputLevel(first + 2 * static_cast<int>(i) + 1));
  };
  feedInputs(micInView->strips, 0);
  feedInputs(botL->strips, n);
  if (outputUnitCount() >= 12) {
    auto feedOutputs = [&](const std::vector<ZELOutProgressView*>& strips, int first) {
      for (std::size_t i = 0; i < strips.size(); ++i)
        strips[i]->setLevel(outputLevel(first + 2 * static_cast<int>(i)),
                            outputLevel(first + 2 * static_cast<int>(i) + 1));
    };
    feedOutputs(outputView->strips, 0);
    feedOutputs(botR->strips, n);
  }
}

void ZELMainContainView::pollDevice() {
  auto& s = ZELShareHelper::shared();
  // After the first timeout the rest of the tick sends nothing and shows nothing: a wedged
  // device costs one transfer timeout per tick instead of a dozen, the window keeps
  // answering, and the views keep the last values read rather than the zeros of a read
  // that never came.
  const DL::PollRound round;
  auto gaveUp = [&] { return round.gaveUp(); };
  std::uint8_t sw = 0;
  if (s.isHasOTGMax) {
    DL::GetOTG(1, sw);
    if (gaveUp()) return;
    bottomVew->statuel->setText(sw == 1 ? tr("OTG MAX:已连接") : tr("OTG MAX:未连接"));
  }
  if (s.deviceSn == "00000000") {
    std::uint8_t sn[4] = {0, 0, 0, 0};
    DL::GetSN(sn);
    if (gaveUp()) return;
    s.deviceSn = serialText(sn);
    NotificationCenter::defaultCenter().post(notes::deviceNameGet);
  }
  std::uint8_t vol = 0;
  DL::GetVolume(DL::kDirInput, 1, vol);
  if (gaveUp()) return;
  if (vol != s.micIn1Volume) {
    s.micIn1Volume = vol;
    micInView->micKnob->setValue(vol);
    micInView->showGain(1, vol);
  }
  DL::GetVolume(DL::kDirInput, 2, vol);
  if (gaveUp()) return;
  if (vol != s.micIn2Volume) {
    s.micIn2Volume = vol;
    micInView->instKnob->setValue(vol);
    micInView->showGain(2, vol);
  }
  DL::GetVolume(DL::kDirOutput, 1, vol);
  if (gaveUp()) return;
  if (vol - DL::kOutputVolumeOffset != s.micOutVolume) {
    s.micOutVolume = vol - DL::kOutputVolumeOffset;
    outputView->hpKnob->setValue(s.micOutVolume);
  }
  DL::GetVolume(DL::kDirOutput, 3, vol);
  if (gaveUp()) return;
  if (vol - DL::kOutputVolumeOffset != s.lineOut34Volume) {
    s.lineOut34Volume = vol - DL::kOutputVolumeOffset;
    outputView->lineKnob->setValue(s.lineOut34Volume);
  }
  DL::Get48V(1, sw);
  if (gaveUp()) return;
  showSwitch(micInView->mic48V, sw, s.mic48VState);
  DL::GetMute(DL::kDirInput, 1, sw);
  if (gaveUp()) return;
  showSwitch(micInView->micMute, sw, s.micMuteState);
  DL::Get48V(2, sw);
  if (gaveUp()) return;
  showSwitch(micInView->inst48V, sw, s.inst48VState);
  DL::GetMute(DL::kDirInput, 2, sw);
  if (gaveUp()) return;
  showSwitch(micInView->instMute, sw, s.instMuteState);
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

void ZELMainContainView::pushStateToDevice() {
  // The requests (clamped to the controls' ranges) are the core's; the panel shows the
  // same values on its knobs, labels and switches.
  k5::pushStateToDevice();
  const auto& s = ZELShareHelper::shared();
  micInView->micKnob->setValue(s.micIn1Volume);
  micInView->showGain(1, micInView->micKnob->value());
  micInView->instKnob->setValue(s.micIn2Volume);
  micInView->showGain(2, micInView->instKnob->value());
  outputView->hpKnob->setValue(s.micOutVolume);
  outputView->lineKnob->setValue(s.lineOut34Volume);
  micInView->mic48V->setOn(s.mic48VState == 1);
  micInView->micMute->setOn(s.micMuteState == 1);
  micInView->inst48V->setOn(s.inst48VState == 1);
  micInView->instMute->setOn(s.instMuteState == 1);
  outputView->hpMute->setOn(s.hpMuteState == 1);
  outputView->hpHi->setOn(s.hpHiState == 1);
  outputView->lineMute->setOn(s.lineOutMuteState == 1);
}

void ZELMainContainView::entranceFileSucces() {
  auto& s = ZELShareHelper::shared();
  s.canReadStatue = false;
  pushStateToDevice();
  applyImportedSampleRate();
  for (const auto& box : MatrixRegistry::shared().channelViewArray)
    if (box) box->removeAll();
  routing::clearReferences();
  applyStoredMapToUnits();
  restoreChips();
  s.canReadStatue = true;
}

}  // namespace k5::ui
