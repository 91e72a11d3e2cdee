#pragma once
// The routes of the current firmware mode as one model: which source (row) plays on which
// destination (column), at which crosspoint gain, and each destination pair's volume. Every
// change, from the window, the session bus or a settings import, goes through here: the
// engine switches the route or gain, the stored map and settings follow, and the views
// hear a typed signal. The stored gains and volumes go back on the engine's units at every
// build (a connect, a sample-rate change), window or not.
//
// Rows and columns are 1-based as the panel numbers them: rows are the hardware inputs then
// the 8 loopback playback channels, columns the hardware outputs then the 8 loopback
// recording channels.
//
// Threads: main thread only.
#include <QObject>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace k5 {

class Session;

class RouteMatrix : public QObject {
  Q_OBJECT
 public:
  explicit RouteMatrix(Session& session);

  struct Route {
    int row, column;
    float gain;  // 0..100
  };

  int sourceCount() const;
  int destinationCount() const;
  bool contains(int row, int column) const;
  // Whether the route is on in the stored map of the current mode.
  bool isOn(int row, int column) const;
  std::vector<Route> routes() const;
  // Source and destination names of the current mode as the panel shows them ("M1",
  // "O3", "H2", "L8"), in row and column order.
  std::vector<std::string> sourceNames() const;
  std::vector<std::string> destinationNames() const;

  // How a route's variable-speed stage is doing. The restarts and the over- and underruns
  // since the start are those of the destination's playback unit.
  struct Health {
    int row, column;
    double ratio;                 // the stage's rate
    std::optional<double> lead;   // frames, once both clocks have run
    double target;                // the lead it is steered to
    std::uint64_t restarts, overruns, underruns;
  };
  // Every route of the current mode with its stage's figures (nothing while routing is
  // unavailable).
  std::vector<Health> health() const;
  float gain(int row, int column) const;
  // Whether source `row` plays on any destination.
  bool isRouted(int row) const;
  // The volume 1..100 of the destination pair starting at odd column `firstColumn` (100
  // when none is stored).
  int pairVolume(int firstColumn) const;
  // Whether routes can be switched now (a unit running with its audio devices).
  bool available() const;

  // Switches a route on or off. A new route starts at gain 100. False, with nothing
  // changed, for a row or column outside the mode or while routing is unavailable.
  bool set(int row, int column, bool on);
  // Sets a crosspoint gain 0..100 (kept for the next start too). False, with nothing
  // changed, outside the mode or the range, or while routing is unavailable.
  bool setGain(int row, int column, float gain);
  // Sets a destination pair's volume 0..100 (kept for the next start too). False, with
  // nothing changed, outside the mode or the range, or while the pair has no units.
  bool setPairVolume(int firstColumn, int volume);
  // Puts every stored crosspoint gain and pair volume on the engine's units (after a build).
  void applyStoredGains();
  // The stored map was replaced (a settings import): the engine takes it and the views
  // rebuild from it.
  void reloadStored();

 signals:
  void routeChanged(int row, int column, bool on);
  void gainChanged(int row, int column, float gain);
  void pairVolumeChanged(int firstColumn, int volume);
  void reloaded();

 private:
  Session& session_;
};

}  // namespace k5
