#pragma once
// The session on the session bus, for k5ctl and any other program of this user: the routes
// of the current firmware mode with their gains and health, the unit's state and the audio
// status, route changes, and Quit. Arguments are checked: a source, destination or gain
// outside the current mode's ranges is an InvalidArgs error, a change while routing is
// unavailable a kUnavailableError; nothing is changed then.
//
// Sources and destinations are 1-based rows and columns as the panel numbers them;
// Sources() and Destinations() give their names ("M1", "O2", "H1", "L8").
//
// Threads: main thread; calls arrive through the Qt event loop.
#include <QDBusContext>
#include <QObject>
#include <QStringList>
#include <QVariantMap>
#include <functional>

namespace k5 {
class Session;
}

namespace k5::service {

class SessionService : public QObject, protected QDBusContext {
  Q_OBJECT
  Q_CLASSINFO("D-Bus Interface", "com.zel.zelNova.k5pluspro.Session")

 public:
  // `audioBackend` names the audio layer in use ("PipeWire …", or why there is none);
  // `quit` ends the program.
  SessionService(Session& session, std::function<std::string()> audioBackend, std::function<void()> quit,
                 QObject* parent = nullptr);
  ~SessionService() override;
  // Exports the object on the session bus (the name is the single-instance's). False,
  // with the reason, when there is no bus or the path is taken.
  bool exportOnBus(std::string* error = nullptr);

 public Q_SLOTS:
  QStringList Sources();
  QStringList Destinations();
  // Each route as {"source", "destination", "gain"}.
  QList<QVariantMap> Routes();
  void AddRoute(int source, int destination);
  void RemoveRoute(int source, int destination);
  void SetGain(int source, int destination, double gain);
  // Each destination pair's volume: "destination" (the pair's first, odd column), "volume".
  QList<QVariantMap> PairVolumes();
  // The volume 0..100 of the destination pair that starts at odd column `destination`.
  void SetPairVolume(int destination, int volume);
  // Each route's stage: "source", "destination", "ratio", "lead" (when known), "target",
  // "restarts", "overruns", "underruns".
  QList<QVariantMap> RouteHealth();
  // "connection", "firmwareMode", "name", "serial", "version", and each control's last
  // value under its name ("mic-gain", …).
  QVariantMap State();
  // "backend", "routing" (why not, when unavailable) and "devices".
  QVariantMap AudioStatus();
  void Quit();

 Q_SIGNALS:
  void RouteChanged(int source, int destination, bool on);
  void GainChanged(int source, int destination, double gain);
  void PairVolumeChanged(int destination, int volume);
  void ConnectionChanged(const QString& state);
  void ControlChanged(const QString& control, int value);

 private:
  bool checkRoute(int source, int destination);
  Session& session_;
  std::function<std::string()> audioBackend_;
  std::function<void()> quit_;
  bool exported_ = false;
};

}  // namespace k5::service
