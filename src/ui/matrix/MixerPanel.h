#pragma once
// The view that fills the main window while an interface is connected: the four quadrants,
// the middle areas and the status line for the firmware mode, the route chips restored
// from the stored map, and the 0.1 s poll that keeps the panel in step with the device.
#include <QLabel>
#include <QTimer>
#include <QWidget>
#include <vector>

#include "core/state/NotificationCenter.h"
#include "ui/logic/ModeLayout.h"

namespace k5::ui {

class InputQuadrant;
class OutputQuadrant;
class SoftwareSourceQuadrant;
class LoopbackDestinationQuadrant;
class StatusLine;
class MiddleArea;
class RouteDrag;

class MixerPanel : public QWidget {
  Q_OBJECT
 public:
  // Lays out for DeviceState::firmwareMode (any value; an unknown one lays out as mode 4).
  // A non-empty `routingNotice` says why there is no routing (no audio server, …): the
  // route area shows it instead of the routes, and the device's controls work as usual.
  explicit MixerPanel(QWidget* parent = nullptr, const QString& routingNotice = {});
  ~MixerPanel() override;

  const ModeLayout layout;
  QTimer* timer;
  InputQuadrant* inputView;
  OutputQuadrant* outputView;
  SoftwareSourceQuadrant* softwareSourceView;
  LoopbackDestinationQuadrant* loopbackDestinationView;
  StatusLine* statusLine;
  MiddleArea* upperArea = nullptr;   // every mode but 2
  MiddleArea* lowerArea = nullptr;   // ZELBMidView, or ZELAllMidView in mode 2
  QLabel* routeNotice = nullptr;  // in place of the middle areas when routing is unavailable

  bool routingAvailable() const { return routeNotice == nullptr; }
  // Updates the notice's text (a panel without routing only).
  void setRoutingNotice(const QString& text);

  void timerFired();
  // The device part of the tick: levels and switches read and shown.
  void pollDevice();
  void crosspointTurnedOn(int row, int col);
  void settingsImported();
  void pushStateToDevice();
  void stopTimer();

 private:
  void restoreChips();
  std::vector<ObserverToken> observers_;
  RouteDrag* drag_ = nullptr;
};

}  // namespace k5::ui
