/*
 * Builds the four corner views of the matrix panel on a shared Quadrant base, which gives each one
 * a title and a body widget. In the hardware quadrants, turning a knob or toggling a switch writes
 * that control through the session. A single readRound one second after creation fills the widgets
 * from the unit; the output side reads again after each device arrival. readLater drops a pending
 * read if the quadrant is gone or a removal was seen in between, and holdPollWhileTurning keeps
 * the session's poll from overwriting a knob that is being turned. Every quadrant stacks one strip
 * per StripSpec in its layout list.
 */
#include "ui/matrix/Quadrants.h"

#include <QGridLayout>
#include <QPointer>
#include <QVBoxLayout>
#include <algorithm>

#include "core/state/NotificationNames.h"
#include "core/util/MainQueue.h"
#include "session/Session.h"
#include "ui/logic/KnobLogic.h"
#include "ui/matrix/Strips.h"
#include "ui/widgets/Controls.h"
#include "ui/widgets/Knobs.h"

namespace k5::ui {

namespace {

// Stacks a title, the knob at 84×84, an optional caption and a centred row of switches into one
// new widget under parent. The knob, caption and switches are reparented into it, so they go with
// it.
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

// The poll waits while a knob turns, so that it does not set the knob back; a knob that
// goes away mid-turn lets go.
void holdPollWhileTurning(LevelKnob* knob, Session& session) {
  // The knob's address is its key for holdPoll. It is kept as an untyped pointer so the destroyed
  // handler can still release the hold after the knob itself is gone.
  const void* holder = knob;
  // The QPointer lets a turn callback fire after the session is destroyed without touching it.
  knob->onTurning = [s = QPointer<Session>(&session), holder](bool turning) {
    if (s) s->holdPoll(holder, turning);
  };
  // The session is the connection's context, so Qt drops the connection if the session goes first.
  QObject::connect(knob, &QObject::destroyed, &session, [s = &session, holder] { s->holdPoll(holder, false); });
}

}  // namespace

Quadrant::Quadrant(const QString& title, QWidget* parent) : QWidget(parent) {
  setObjectName(title);
  setAttribute(Qt::WA_StyledBackground);
  // The selector writes the namespaced class name with "--" in place of "::", as Qt style sheets
  // need, and picks out the body by its object name.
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
  // Each device removal bumps removals_; readLater compares against the count taken when it
  // scheduled its read.
  removed_ = observe(notes::rawDeviceRemoved, [this](const Notification&) { ++removals_; });
}

void Quadrant::readLater(std::function<void()> read) {
  QPointer<Quadrant> self(this);
  // The removal count is captured now. If the device is removed within the second, the counts
  // differ (0 then 1) and the read is dropped; the QPointer drops it too if the quadrant was
  // deleted.
  MainQueue::main().after(1.0, [self, removals = removals_, read = std::move(read)] {
    if (self && self->removals_ == removals) read();
  });
}

InputQuadrant::InputQuadrant(Session& session, const MatrixRegistry& registry, const ModeLayout& layout,
                             QWidget* parent)
    : Quadrant(tr("硬件输入"), parent), session_(session) {
  // LevelKnob(54) matches the 0..54 step range that gainChanged and showGainStep accept.
  micKnob = new LevelKnob(54);
  instKnob = new LevelKnob(54);
  for (LevelKnob* knob : {micKnob, instKnob}) holdPollWhileTurning(knob, session_);
  micGainLabel = new QLabel;
  instGainLabel = new QLabel;
  // The labels show step 0 until the delayed read brings the unit's values.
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
  // Each toggle writes 1 or 0 to the unit at once.
  mic48V->handler = [this](bool on) { session_.write(ControlId::mic48v, on ? 1 : 0); };
  micMute->handler = [this](bool on) { session_.write(ControlId::micMute, on ? 1 : 0); };
  inst48V->handler = [this](bool on) { session_.write(ControlId::inst48v, on ? 1 : 0); };
  instMute->handler = [this](bool on) { session_.write(ControlId::instMute, on ? 1 : 0); };

  auto* v = new QVBoxLayout(body_);
  v->setContentsMargins(0, 0, 0, 0);
  v->setSpacing(2);
  auto* knobs = new QHBoxLayout;
  knobs->addWidget(knobColumn(body_, "Mic 1", micKnob, micGainLabel, {mic48V, micMute}));
  knobs->addWidget(knobColumn(body_, "Inst 2", instKnob, instGainLabel, {inst48V, instMute}));
  v->addLayout(knobs);
  // One SourceStrip per hardwareInputs spec, in spec order, marked layoutType::TL.
  for (const auto& s : layout.hardwareInputs) {
    strips.push_back(new SourceStrip(session_, registry, s, layoutType::TL, body_));
    v->addWidget(strips.back());
  }
  v->addStretch();
  // The first read is scheduled one second out, not run during construction.
  readLater([this] { readDevice(); });
}

void InputQuadrant::showGain(int channel, int v) {
  // knobLabelValue converts step v of the 54-step range into the number shown before "dB".
  const QString text = QString("%1: %2 dB").arg(channel == 1 ? "Mic 1" : "Inst 2").arg(knobLabelValue(v, 54));
  (channel == 1 ? micGainLabel : instGainLabel)->setText(text);
}

void InputQuadrant::showGainStep(int channel, int v) {
  // Values read from the unit outside 0..54 are pinned, so 60 shows as 54 and −3 as 0. The knob
  // and the label get the same clamped step.
  v = std::clamp(v, 0, 54);
  (channel == 1 ? micKnob : instKnob)->setValue(v);
  showGain(channel, v);
}

void InputQuadrant::gainChanged(int channel, int v) {
  // A step below 0 or above 54 writes nothing and leaves the label as it was.
  if (v >= 55 || v < 0) return;
  session_.write(channel == 1 ? ControlId::micGain : ControlId::instGain, v);
  showGain(channel, v);
}

void InputQuadrant::readDevice() {
  // One round: a wedged unit costs one timeout here, not six, and the views keep their
  // values.
  const ControlId ids[] = {ControlId::mic48v, ControlId::inst48v, ControlId::micMute,
                           ControlId::instMute, ControlId::micGain, ControlId::instGain};
  // The loop expects one optional result per id, in the same order. An empty result leaves its
  // widget unchanged.
  const auto values = session_.readRound(ids);
  // Must list the switches in the same order as the first four ids: mic48v, inst48v, micMute,
  // instMute.
  ToggleButton* switches[] = {mic48V, inst48V, micMute, instMute};
  for (std::size_t k = 0; k < values.size(); ++k) {
    if (!values[k]) continue;
    if (k < 4) switches[k]->setOn(*values[k] == 1);
    else showGainStep(ids[k] == ControlId::micGain ? 1 : 2, *values[k]);
  }
}

OutputQuadrant::OutputQuadrant(Session& session, const ModeLayout& layout, QWidget* parent)
    : Quadrant(tr("硬件输出"), parent), session_(session) {
  // Output knobs use 0..100, the range volumeChanged accepts.
  hpKnob = new LevelKnob(100);
  lineKnob = new LevelKnob(100);
  for (LevelKnob* knob : {hpKnob, lineKnob}) holdPollWhileTurning(knob, session_);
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
  // The line knob passes pair 3 (outputs 3-4); volumeChanged maps any pair other than 1 to
  // lineVolume.
  lineKnob->callBack = [this](int v) { volumeChanged(3, v); };
  hpMute->handler = [this](bool on) { session_.write(ControlId::hpMute, on ? 1 : 0); };
  hpHi->handler = [this](bool on) { session_.write(ControlId::hpHi, on ? 1 : 0); };
  lineMute->handler = [this](bool on) { session_.write(ControlId::lineMute, on ? 1 : 0); };

  auto* v = new QVBoxLayout(body_);
  v->setContentsMargins(0, 0, 0, 0);
  v->setSpacing(2);
  auto* knobs = new QHBoxLayout;
  knobs->addWidget(knobColumn(body_, "HP", hpKnob, nullptr, {hpMute, hpHi}));
  knobs->addWidget(knobColumn(body_, "Line Out 3-4", lineKnob, nullptr, {lineMute}));
  v->addLayout(knobs);
  for (const auto& s : layout.hardwareOutputs) {
    strips.push_back(new DestinationStrip(session_, s, layoutType::TR, body_));
    v->addWidget(strips.back());
  }
  v->addStretch();
  readLater([this] { readDevice(); });
  // A device that arrives later gets the same delayed read, so the knobs and switches catch up
  // with the new unit.
  observers_.push_back(
      observe(notes::rawDeviceAdded, [this](const Notification&) { readLater([this] { readDevice(); }); }));
}

void OutputQuadrant::volumeChanged(int pair, int v) {
  // Values outside 0..100 write nothing.
  if (v > 100 || v < 0) return;
  session_.write(pair == 1 ? ControlId::hpVolume : ControlId::lineVolume, v);
}

void OutputQuadrant::readDevice() {
  const ControlId ids[] = {ControlId::hpHi, ControlId::hpMute, ControlId::lineMute, ControlId::hpVolume,
                           ControlId::lineVolume};
  const auto values = session_.readRound(ids);
  // Matches the first three ids; the last two ids are the volumes.
  ToggleButton* switches[] = {hpHi, hpMute, lineMute};
  for (std::size_t k = 0; k < values.size(); ++k) {
    if (!values[k]) continue;
    if (k < 3) switches[k]->setOn(*values[k] == 1);
    // A volume below the knob's range leaves the knob where it is.
    else if (*values[k] >= 0) (ids[k] == ControlId::hpVolume ? hpKnob : lineKnob)->setValue(*values[k]);
  }
}

SoftwareSourceQuadrant::SoftwareSourceQuadrant(Session& session, const MatrixRegistry& registry,
                                               const ModeLayout& layout, QWidget* parent) : Quadrant(tr("软件播放"), parent) {
  auto* v = new QVBoxLayout(body_);
  v->setContentsMargins(0, 0, 0, 0);
  v->setSpacing(2);
  for (const auto& s : layout.softwareSources) {
    strips.push_back(new SourceStrip(session, registry, s, layoutType::BL, body_));
    v->addWidget(strips.back());
  }
  v->addStretch();
}

// Loopback destinations likewise get only DestinationStrips, marked layoutType::BR.
LoopbackDestinationQuadrant::LoopbackDestinationQuadrant(Session& session, const ModeLayout& layout, QWidget* parent) : Quadrant(tr("虚拟录制"), parent) {
  auto* v = new QVBoxLayout(body_);
  v->setContentsMargins(0, 0, 0, 0);
  v->setSpacing(2);
  for (const auto& s : layout.loopbackDestinations) {
    strips.push_back(new DestinationStrip(session, s, layoutType::BR, body_));
    v->addWidget(strips.back());
  }
  v->addStretch();
}

}  // namespace k5::ui
