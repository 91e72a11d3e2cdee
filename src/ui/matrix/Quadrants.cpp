#include "ui/matrix/Quadrants.h"

#include <QGridLayout>
#include <QPointer>
#include <QVBoxLayout>

#include "core/link/DeviceLink.h"
#include "core/state/NotificationNames.h"
#include "core/state/SettingsStore.h"
#include "core/state/DeviceState.h"
#include "core/util/MainQueue.h"
#include "ui/logic/KnobLogic.h"
#include "ui/matrix/Strips.h"
#include "ui/widgets/Controls.h"
#include "ui/widgets/Knobs.h"

namespace k5::ui {

namespace DL = k5::DeviceLink;

namespace {

QWidget* knobColumn(QWidget* parent, const QString& name, LevelKnob* knob, QLabel* extra,
                    std::initializer_list<ToggleButton*> switches) {
  auto* box = new QWidget(parent);
  auto* v = new QVBoxLayout(box);
  v->setContentsMargins(0, 0, 0, 0);
  v->setSpacing(2);
  auto* title = new QLabel(name, box);
  title->setAlignment(Qt::AlignCenter);
  title->setStyleSheet("color: #e0e0e0;");
  v->addWidget(title);
  knob->setParent(box);
  knob->setFixedSize(84, 84);
  v->addWidget(knob, 0, Qt::AlignHCenter);
  if (extra) {
    extra->setParent(box);
    extra->setAlignment(Qt::AlignCenter);
    extra->setStyleSheet("color: #bdbdbd;");
    v->addWidget(extra);
  }
  auto* row = new QHBoxLayout;
  row->setSpacing(4);
  row->addStretch();
  for (auto* s : switches) {
    s->setParent(box);
    row->addWidget(s);
  }
  row->addStretch();
  v->addLayout(row);
  return box;
}

}  // namespace

Quadrant::Quadrant(const QString& title, QWidget* parent) : QWidget(parent) {
  setObjectName(title);
  setAttribute(Qt::WA_StyledBackground);
  setStyleSheet("k5--ui--Quadrant, QWidget#body { background: #16161b; }");
  auto* v = new QVBoxLayout(this);
  v->setContentsMargins(4, 4, 4, 4);
  v->setSpacing(4);
  auto* t = new QLabel(title, this);
  t->setStyleSheet("color: #f0f0f0; font-weight: bold;");
  v->addWidget(t);
  body_ = new QWidget(this);
  body_->setObjectName("body");
  v->addWidget(body_, 1);
  removed_ = observe(notes::rawDeviceRemoved, [this](const Notification&) { ++removals_; });
}

void Quadrant::readLater(std::function<void()> read) {
  QPointer<Quadrant> self(this);
  MainQueue::main().after(1.0, [self, removals = removals_, read = std::move(read)] {
    if (self && self->removals_ == removals) read();
  });
}

InputQuadrant::InputQuadrant(const ModeLayout& layout, QWidget* parent) : Quadrant(tr("硬件输入"), parent) {
  micKnob = new LevelKnob(54);
  instKnob = new LevelKnob(54);
  micGainLabel = new QLabel;
  instGainLabel = new QLabel;
  showGain(1, 0);
  showGain(2, 0);
  mic48V = new ToggleButton("48v");
  micMute = new ToggleButton("M");
  inst48V = new ToggleButton("48V");
  instMute = new ToggleButton("M");
  micKnob->setAccessibleName("Mic 1 gain");
  instKnob->setAccessibleName("Inst 2 gain");
  mic48V->setAccessibleName("Mic 1 48 V");
  micMute->setAccessibleName("Mic 1 mute");
  inst48V->setAccessibleName("Inst 2 48 V");
  instMute->setAccessibleName("Inst 2 mute");
  micKnob->callBack = [this](int v) { gainChanged(1, v); };
  instKnob->callBack = [this](int v) { gainChanged(2, v); };
  // The label follows the knob while it turns; the device hears the value on release.
  micKnob->onTurn = [this](int v) { showGain(1, v); };
  instKnob->onTurn = [this](int v) { showGain(2, v); };
  mic48V->handler = [](bool on) { DL::Set48V(1, on ? 1 : 0); };
  micMute->handler = [](bool on) { DL::SetMute(DL::kDirInput, 1, on ? 1 : 0); };
  inst48V->handler = [](bool on) { DL::Set48V(2, on ? 1 : 0); };
  instMute->handler = [](bool on) { DL::SetMute(DL::kDirInput, 2, on ? 1 : 0); };

  auto* v = new QVBoxLayout(body_);
  v->setContentsMargins(0, 0, 0, 0);
  v->setSpacing(2);
  auto* knobs = new QHBoxLayout;
  knobs->addWidget(knobColumn(body_, "Mic 1", micKnob, micGainLabel, {mic48V, micMute}));
  knobs->addWidget(knobColumn(body_, "Inst 2", instKnob, instGainLabel, {inst48V, instMute}));
  v->addLayout(knobs);
  for (const auto& s : layout.hardwareInputs) {
    strips.push_back(new SourceStrip(s, layoutType::TL, body_));
    v->addWidget(strips.back());
  }
  v->addStretch();
  readLater([this] { readDevice(); });
}

void InputQuadrant::showGain(int channel, int v) {
  const QString text = QString("%1: %2 dB").arg(channel == 1 ? "Mic 1" : "Inst 2").arg(knobLabelValue(v, 54));
  (channel == 1 ? micGainLabel : instGainLabel)->setText(text);
}

void InputQuadrant::gainChanged(int channel, int v) {
  if (v >= 55 || v < 0) return;
  DL::SetVolume(DL::kDirInput, static_cast<std::uint8_t>(channel), static_cast<std::uint8_t>(v));
  SettingsStore::shared().setInt(channel == 1 ? "micIn1Volume" : "micIn2Volume", v);
  (channel == 1 ? DeviceState::shared().micGain : DeviceState::shared().instGain) = v;
  showGain(channel, v);
}

void InputQuadrant::readDevice() {
  // A wedged device costs one timeout here, not eight, and the views keep their values.
  const DL::PollRound round;
  // The four switch reads share one byte and the two volume reads another: a failed
  // read shows what the previous read of its kind left there.
  std::uint8_t sw = 0;
  DL::Get48V(1, sw);
  if (round.gaveUp()) return;
  mic48V->setOn(sw == 1);
  DL::Get48V(2, sw);
  if (round.gaveUp()) return;
  inst48V->setOn(sw == 1);
  DL::GetMute(DL::kDirInput, 1, sw);
  if (round.gaveUp()) return;
  micMute->setOn(sw == 1);
  DL::GetMute(DL::kDirInput, 2, sw);
  if (round.gaveUp()) return;
  instMute->setOn(sw == 1);
  std::uint8_t vol = 0;
  auto& s = DeviceState::shared();
  for (int ch : {1, 2}) {
    DL::GetVolume(DL::kDirInput, static_cast<std::uint8_t>(ch), vol);
    if (round.gaveUp()) return;
    if (vol > 54) vol = 54;
    (ch == 1 ? micKnob : instKnob)->setValue(vol);
    (ch == 1 ? s.micGain : s.instGain) = vol;
    showGain(ch, vol);
  }
}

OutputQuadrant::OutputQuadrant(const ModeLayout& layout, QWidget* parent) : Quadrant(tr("硬件输出"), parent) {
  hpKnob = new LevelKnob(100);
  lineKnob = new LevelKnob(100);
  hpMute = new ToggleButton("M");
  hpHi = new ToggleButton("Hi");
  lineMute = new ToggleButton("M");
  hpKnob->setAccessibleName("HP volume");
  lineKnob->setAccessibleName("Line Out 3-4 volume");
  hpMute->setAccessibleName("HP mute");
  hpHi->setAccessibleName("HP Hi");
  hpHi->setToolTip(tr("耳机高电平输出（+4 dBu）"));
  lineMute->setAccessibleName("Line Out 3-4 mute");
  hpKnob->callBack = [this](int v) { volumeChanged(1, v); };
  lineKnob->callBack = [this](int v) { volumeChanged(3, v); };
  hpMute->handler = [](bool on) {
    DL::SetMute(DL::kDirOutput, 1, on ? 1 : 0);
    DL::SetMute(DL::kDirOutput, 2, on ? 1 : 0);
  };
  hpHi->handler = [](bool on) { DL::Set4DBu(1, on ? 1 : 0); };
  lineMute->handler = [](bool on) {
    DL::SetMute(DL::kDirOutput, 3, on ? 1 : 0);
    DL::SetMute(DL::kDirOutput, 4, on ? 1 : 0);
  };

  auto* v = new QVBoxLayout(body_);
  v->setContentsMargins(0, 0, 0, 0);
  v->setSpacing(2);
  auto* knobs = new QHBoxLayout;
  knobs->addWidget(knobColumn(body_, "HP", hpKnob, nullptr, {hpMute, hpHi}));
  knobs->addWidget(knobColumn(body_, "Line Out 3-4", lineKnob, nullptr, {lineMute}));
  v->addLayout(knobs);
  for (const auto& s : layout.hardwareOutputs) {
    strips.push_back(new DestinationStrip(s, layoutType::TR, body_));
    v->addWidget(strips.back());
  }
  v->addStretch();
  readLater([this] { readDevice(); });
  observers_.push_back(
      observe(notes::rawDeviceAdded, [this](const Notification&) { readLater([this] { readDevice(); }); }));
}

void OutputQuadrant::volumeChanged(int pair, int v) {
  if (v > 100 || v < 0) return;
  const auto byte = static_cast<std::uint8_t>(v + DL::kOutputVolumeOffset);
  DL::SetVolume(DL::kDirOutput, static_cast<std::uint8_t>(pair), byte);
  DL::SetVolume(DL::kDirOutput, static_cast<std::uint8_t>(pair + 1), byte);
  SettingsStore::shared().setInt(pair == 1 ? "hoOutVolume" : "LineOutVolume", byte);
  (pair == 1 ? DeviceState::shared().headphoneVolume : DeviceState::shared().lineVolume) = v;
}

void OutputQuadrant::readDevice() {
  const DL::PollRound round;
  std::uint8_t sw = 0;
  DL::Get4DBu(1, sw);
  if (round.gaveUp()) return;
  hpHi->setOn(sw == 1);
  DL::GetMute(DL::kDirOutput, 1, sw);
  if (round.gaveUp()) return;
  hpMute->setOn(sw == 1);
  DL::GetMute(DL::kDirOutput, 3, sw);
  if (round.gaveUp()) return;
  lineMute->setOn(sw == 1);
  std::uint8_t vol = 0;
  auto& s = DeviceState::shared();
  for (int pair : {1, 3}) {
    DL::GetVolume(DL::kDirOutput, static_cast<std::uint8_t>(pair), vol);
    if (round.gaveUp()) return;
    if (vol < DL::kOutputVolumeOffset) continue;  // below the knob's range: leave it
    const int v = vol - DL::kOutputVolumeOffset;
    (pair == 1 ? hpKnob : lineKnob)->setValue(v);
    (pair == 1 ? s.headphoneVolume : s.lineVolume) = v;
  }
}

SoftwareSourceQuadrant::SoftwareSourceQuadrant(const ModeLayout& layout, QWidget* parent) : Quadrant(tr("软件播放"), parent) {
  auto* v = new QVBoxLayout(body_);
  v->setContentsMargins(0, 0, 0, 0);
  v->setSpacing(2);
  for (const auto& s : layout.softwareSources) {
    strips.push_back(new SourceStrip(s, layoutType::BL, body_));
    v->addWidget(strips.back());
  }
  v->addStretch();
}

LoopbackDestinationQuadrant::LoopbackDestinationQuadrant(const ModeLayout& layout, QWidget* parent) : Quadrant(tr("虚拟录制"), parent) {
  auto* v = new QVBoxLayout(body_);
  v->setContentsMargins(0, 0, 0, 0);
  v->setSpacing(2);
  for (const auto& s : layout.loopbackDestinations) {
    strips.push_back(new DestinationStrip(s, layoutType::BR, body_));
    v->addWidget(strips.back());
  }
  v->addStretch();
}

}  // namespace k5::ui
