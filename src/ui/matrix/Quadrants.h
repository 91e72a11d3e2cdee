#pragma once
// The four quadrants of the matrix panel: hardware inputs (gain knobs, 48 V and mute
// switches, source strips), hardware outputs (volume knobs, mute and "Hi" switches,
// destination strips), software playback sources and loopback destinations.
#include <QLabel>
#include <QWidget>
#include <functional>
#include <vector>

#include "core/state/NotificationCenter.h"
#include "session/Session.h"
#include "ui/logic/ModeLayout.h"

namespace k5::ui {

class LevelKnob;
class ToggleButton;
class SourceStrip;
class DestinationStrip;
struct MatrixRegistry;

class Quadrant : public QWidget {
  Q_OBJECT
 public:
  Quadrant(const QString& title, QWidget* parent);

 protected:
  // Runs `read` 1.0 s from now unless the view is gone or the unit was removed meanwhile:
  // a read meant for the unit that was there goes nowhere, nothing is sent while it is away.
  void readLater(std::function<void()> read);

  QWidget* body_;

 private:
  int removals_ = 0;
  ObserverToken removed_;
};

class InputQuadrant : public Quadrant {
  Q_OBJECT
 public:
  InputQuadrant(Session& session, const MatrixRegistry& registry, const ModeLayout& layout, QWidget* parent = nullptr);
  LevelKnob *micKnob, *instKnob;
  QLabel *micGainLabel, *instGainLabel;
  ToggleButton *mic48V, *micMute, *inst48V, *instMute;
  std::vector<SourceStrip*> strips;

  // Knob turned by the user (value v of input `channel` 1 or 2).
  void gainChanged(int channel, int v);
  // Shows gain step v of input `channel` under its knob ("Mic 1: 29 dB").
  void showGain(int channel, int v);
  // Shows a gain step read from the unit on the knob and under it (clamped to 0..54).
  void showGainStep(int channel, int v);
  // The read 1.0 s after creation.
  void readDevice();

 private:
  Session& session_;
};

class OutputQuadrant : public Quadrant {
  Q_OBJECT
 public:
  OutputQuadrant(Session& session, const ModeLayout& layout, QWidget* parent = nullptr);
  LevelKnob *hpKnob, *lineKnob;
  ToggleButton *hpMute, *hpHi, *lineMute;
  std::vector<DestinationStrip*> strips;

  void volumeChanged(int pair, int v);  // pair 1 (outputs 1-2) or 3 (outputs 3-4)
  void readDevice();

 private:
  Session& session_;
  std::vector<ObserverToken> observers_;
};

class SoftwareSourceQuadrant : public Quadrant {
  Q_OBJECT
 public:
  SoftwareSourceQuadrant(Session& session, const MatrixRegistry& registry, const ModeLayout& layout,
                         QWidget* parent = nullptr);
  std::vector<SourceStrip*> strips;
};

class LoopbackDestinationQuadrant : public Quadrant {
  Q_OBJECT
 public:
  LoopbackDestinationQuadrant(Session& session, const ModeLayout& layout, QWidget* parent = nullptr);
  std::vector<DestinationStrip*> strips;
};

}  // namespace k5::ui
