/*
 * Serves the session over D-Bus. Each slot either copies figures from the Session and its
 * RouteMatrix into Qt containers for the reply, or checks its arguments and then hands a change to
 * the RouteMatrix. A failed check answers through QDBusContext::sendErrorReply, and that error
 * replaces the slot's normal reply. Changes made anywhere come back as RouteMatrix and Session
 * signals, which the constructor relays as bus signals. Nothing is reachable until exportOnBus
 * succeeds, and the destructor unregisters the path only in that case.
 */
#include "service/SessionService.h"

#include <QDBusConnection>
#include <QDBusMetaType>
#include <cmath>

#include "core/state/DeviceState.h"
#include "service/BusInterface.h"
#include "session/RouteMatrix.h"
#include "session/Session.h"

namespace k5::service {

namespace {
const char* kInvalidArgs = "org.freedesktop.DBus.Error.InvalidArgs";

QStringList toStrings(const std::vector<std::string>& v) {
  QStringList out;
  for (const auto& s : v) out << QString::fromStdString(s);
  return out;
}
}  // namespace

SessionService::SessionService(Session& session, std::function<std::string()> audioBackend,
                               std::function<void()> quit, QObject* parent)
    : QObject(parent), session_(session), audioBackend_(std::move(audioBackend)), quit_(std::move(quit)) {
  // Routes, PairVolumes and RouteHealth return QList<QVariantMap>. QtDBus must have this type
  // registered before it can marshal it as an array of dictionaries.
  qDBusRegisterMetaType<QList<QVariantMap>>();
  RouteMatrix& routes = session.routes();
  // The lambdas only repackage the arguments. The float gain widens to the bus signal's double,
  // and Connection and ControlId become the text names that bus clients see.
  connect(&routes, &RouteMatrix::routeChanged, this,
          [this](int r, int c, bool on) { emit RouteChanged(r, c, on); });
  connect(&routes, &RouteMatrix::gainChanged, this, [this](int r, int c, float g) { emit GainChanged(r, c, g); });
  connect(&routes, &RouteMatrix::pairVolumeChanged, this, [this](int c, int v) { emit PairVolumeChanged(c, v); });
  connect(&session, &Session::connectionChanged, this,
          [this](Connection c) { emit ConnectionChanged(QString::fromUtf8(connectionName(c))); });
  connect(&session, &Session::controlChanged, this,
          [this](ControlId id, int v) { emit ControlChanged(QString::fromUtf8(control(id).name), v); });
}

SessionService::~SessionService() {
  // The path is unregistered only when exportOnBus registered it, so a failed or never-tried
  // export leaves the path as it was.
  if (exported_) QDBusConnection::sessionBus().unregisterObject(kObjectPath);
}

bool SessionService::exportOnBus(std::string* error) {
  QDBusConnection bus = QDBusConnection::sessionBus();
  if (!bus.isConnected()) {
    if (error) *error = "no session bus";
    return false;
  }
  // ExportAllSlots makes every public slot a bus method, Quit included, and ExportAllSignals
  // publishes the five relayed signals. The destructor reads exported_.
  exported_ = bus.registerObject(kObjectPath, this, QDBusConnection::ExportAllSlots | QDBusConnection::ExportAllSignals);
  if (!exported_ && error) *error = std::string("cannot export ") + kObjectPath;
  return exported_;
}

QStringList SessionService::Sources() { return toStrings(session_.routes().sourceNames()); }
QStringList SessionService::Destinations() { return toStrings(session_.routes().destinationNames()); }

QList<QVariantMap> SessionService::Routes() {
  QList<QVariantMap> out;
  for (const auto& r : session_.routes().routes())
    out << QVariantMap{{"source", r.row}, {"destination", r.column}, {"gain", static_cast<double>(r.gain)}};
  return out;
}

// Availability is tested before the range, so while routing is unavailable even out-of-range
// arguments get Unavailable. On false the error reply is already set and the caller just returns.
// Example: with 12 sources and 12 destinations, (13, 1) gets InvalidArgs naming 1..12 and 1..12.
bool SessionService::checkRoute(int source, int destination) {
  RouteMatrix& routes = session_.routes();
  if (!routes.available()) {
    sendErrorReply(kUnavailableError, "routing is not available now (no unit, or no audio devices)");
    return false;
  }
  if (!routes.contains(source, destination)) {
    sendErrorReply(kInvalidArgs, QString("source must be 1..%1 and destination 1..%2 in this firmware mode")
                                     .arg(routes.sourceCount())
                                     .arg(routes.destinationCount()));
    return false;
  }
  return true;
}

void SessionService::AddRoute(int source, int destination) {
  // set() runs only when the route is off. A repeated AddRoute therefore does not reset the gain
  // to 100 or emit RouteChanged again.
  if (checkRoute(source, destination) && !session_.routes().isOn(source, destination))
    session_.routes().set(source, destination, true);
}

void SessionService::RemoveRoute(int source, int destination) {
  // A repeated RemoveRoute changes nothing and emits nothing.
  if (checkRoute(source, destination) && session_.routes().isOn(source, destination))
    session_.routes().set(source, destination, false);
}

void SessionService::SetGain(int source, int destination, double gain) {
  if (!checkRoute(source, destination)) return;
  // isfinite turns away NaN, which would otherwise pass both comparisons, and the infinities.
  if (!std::isfinite(gain) || gain < 0 || gain > 100) {
    sendErrorReply(kInvalidArgs, "gain must be 0..100");
    return;
  }
  session_.routes().setGain(source, destination, static_cast<float>(gain));
}

QList<QVariantMap> SessionService::PairVolumes() {
  QList<QVariantMap> out;
  RouteMatrix& routes = session_.routes();
  // Only the odd first columns of complete pairs are listed. With 10 destinations, first runs 1,
  // 3, 5, 7, 9. With 9 destinations the lone column 9 is left out, because 9 < 9 fails.
  for (int first = 1; first < routes.destinationCount(); first += 2)
    out << QVariantMap{{"destination", first}, {"volume", routes.pairVolume(first)}};
  return out;
}

void SessionService::SetPairVolume(int destination, int volume) {
  RouteMatrix& routes = session_.routes();
  if (!routes.available()) {
    sendErrorReply(kUnavailableError, "routing is not available now (no unit, or no audio devices)");
    return;
  }
  // Uses the same rule as PairVolumes: the column must be odd and below the count, so its partner
  // exists. With 10 destinations, odd 1..9 pass and the error text says 1..9.
  if (destination < 1 || destination >= routes.destinationCount() || destination % 2 != 1 || volume < 0 ||
      volume > 100) {
    sendErrorReply(kInvalidArgs, QString("destination must be the odd first column of a pair (1..%1) and volume 0..100")
                                     .arg(routes.destinationCount() - 1));
    return;
  }
  // Availability and the ranges have already passed here, so a false means the engine did not take
  // the pair gain.
  if (!routes.setPairVolume(destination, volume))
    sendErrorReply(kUnavailableError, "the pair's playback units are not built");
}

QList<QVariantMap> SessionService::RouteHealth() {
  QList<QVariantMap> out;
  for (const auto& h : session_.routes().health()) {
    QVariantMap m{{"source", h.row},
                  {"destination", h.column},
                  {"ratio", h.ratio},
                  {"target", h.target},
                  {"restarts", static_cast<qulonglong>(h.restarts)},
                  {"overruns", static_cast<qulonglong>(h.overruns)},
                  {"underruns", static_cast<qulonglong>(h.underruns)}};
    // The lead key appears only once the lead is measured, so clients can test for its presence.
    if (h.lead) m["lead"] = *h.lead;
    out << m;
  }
  return out;
}

QVariantMap SessionService::State() {
  const auto& s = session_.state();
  QVariantMap m{{"connection", QString::fromUtf8(connectionName(session_.connection()))},
                {"firmwareMode", session_.firmwareMode()}};
  // Name, serial and version are sent only while a unit is present.
  if (session_.unitPresent()) {
    m["name"] = QString::fromStdString(s.deviceName);
    m["serial"] = QString::fromStdString(s.deviceSn);
    m["version"] = QString::fromStdString(s.deviceVersion);
  }
  // A control that has no value yet is omitted rather than sent as zero.
  for (const Control& c : controls())
    if (const auto v = session_.value(c.id)) m[QString::fromUtf8(c.name)] = *v;
  return m;
}

QVariantMap SessionService::AudioStatus() {
  QVariantMap m{{"backend", QString::fromStdString(audioBackend_ ? audioBackend_() : std::string())}};
  // RoutingGap::none only means every audio device is there. The connection then decides between
  // "available" and "no unit".
  switch (session_.routingGap()) {
    case RoutingGap::none:
      m["routing"] = session_.connection() == Connection::running ? "available" : "no unit";
      break;
    case RoutingGap::noAudioServer: m["routing"] = "no audio server"; break;
    case RoutingGap::interfaceNotListed: m["routing"] = "the audio server does not list the interface"; break;
    case RoutingGap::noLoopback: m["routing"] = "no loopback device"; break;
    case RoutingGap::noAggregate: m["routing"] = "no aggregate device"; break;
  }
  QStringList devices;
  if (const auto& hw = session_.audioHardware())
    for (const auto& d : hw->allDevices()) devices << QString::fromStdString(d->uid().value_or(""));
  m["devices"] = devices;
  return m;
}

void SessionService::Quit() {
  // After the reply has gone out.
  QMetaObject::invokeMethod(this, [this] { quit_(); }, Qt::QueuedConnection);
}

}  // namespace k5::service
