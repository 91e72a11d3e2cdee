#pragma once
// The view that fills the main window while an interface is connected: the four quadrants,
// the middle areas and the status line for the firmware mode, the route chips restored
// from the stored map. It shows what the session reads from the unit and the routes it
// switches, and moves the meters ten times a second while it is visible.
#include <QLabel>
#include <QTimer>
#include <QWidget>
#include <vector>

#include "core/state/NotificationCenter.h"
#include "session/Session.h"
#include "ui/logic/ModeLayout.h"
#include "ui/matrix/RoutingViews.h"

namespace k5::ui {

class InputQuadrant;
class OutputQuadrant;
class SoftwareSourceQuadrant;
class LoopbackDestinationQuadrant;
class StatusLine;

class MixerPanel : public QWidget {
  Q_OBJECT
 public:
  // Lays out for the session's firmware mode (any value; an unknown one lays out as mode 4).
  // A non-empty `routingNotice` says why there is no routing (no audio server, …): the
  // route area shows it instead of the routes, and the device's controls work as usual.
  explicit MixerPanel(Session& session, QWidget* parent = nullptr, const QString& routingNotice = {});
  ~MixerPanel() override;

  const ModeLayout layout;
  QTimer* timer;
  InputQuadrant* inputView;
  OutputQuadrant* outputView;
  SoftwareSourceQuadrant* softwareSourceView;
  LoopbackDestinationQuadrant* loopbackDestinationView;
  StatusLine* statusLine;
  MiddleArea* upperArea = nullptr;   // every mode but 2
  MiddleArea* lowerArea = nullptr;   // the lower area, or the whole middle in mode 2
  QLabel* routeNotice = nullptr;  // in place of the middle areas when routing is unavailable

  bool routingAvailable() const { return routeNotice == nullptr; }
  // Updates the notice's text (a panel without routing only).
  void setRoutingNotice(const QString& text);

  Session& session;
  // The route views' shared parts: the session's routes and the channel boxes.
  MatrixRegistry registry;
  // The meters' tick.
  void timerFired();
  // Shows a level or switch the session read or wrote.
  void showControl(ControlId id, int value);
  // Shows a route the session switched (chip, crosspoint, the source's mark).
  void showRoute(int row, int column, bool on);
  void stopTimer();

 protected:
  void showEvent(QShowEvent*) override;
  void hideEvent(QHideEvent*) override;

 private:
  void restoreChips();
  void reloadRoutes();
  std::vector<ObserverToken> observers_;
  RouteDrag* drag_ = nullptr;
};

}  // namespace k5::ui
