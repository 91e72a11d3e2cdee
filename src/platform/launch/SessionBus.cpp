/*
 * Wraps the Qt session-bus connection for the launch code: whether the bus is reachable, who owns
 * a name, and a broadcast signal carrying one string. Each free function takes its own handle to
 * the shared session connection and answers false, rather than failing, when that handle is not
 * connected. NotificationObserver subscribes in its constructor and drops the subscription in its
 * destructor only if subscribing worked. When a signal arrives, it is filtered by its string
 * argument and, if a sender was given, by who owns that bus name at that moment; only then does
 * the handler run.
 */
#include "platform/launch/SessionBus.h"

#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusError>
#include <QDBusMessage>
#include <QDBusReply>

#include "core/util/Diagnostics.h"

namespace k5::platform {

bool sessionBusAvailable(std::string* error) {
  QDBusConnection bus = QDBusConnection::sessionBus();
  if (bus.isConnected()) return true;
  if (error) {
    const QString why = bus.lastError().message();
    *error = why.isEmpty() ? std::string("not connected") : why.toStdString();
  }
  return false;
}

bool isRunning(const std::string& busName) {
  QDBusConnection bus = QDBusConnection::sessionBus();
  if (!bus.isConnected() || !bus.interface()) return false;
  QDBusReply<bool> reply = bus.interface()->isServiceRegistered(QString::fromStdString(busName));
  // An invalid reply, where the bus daemon gave no answer, counts as not running, the same as an
  // unowned name.
  return reply.isValid() && reply.value();
}

bool claimName(const std::string& busName, std::string* error) {
  QDBusConnection bus = QDBusConnection::sessionBus();
  if (!bus.isConnected()) {
    if (error) *error = "no session bus";
    return false;
  }
  // registerService fails when another connection already holds the name; lastError's message then
  // becomes the reason.
  if (bus.registerService(QString::fromStdString(busName))) return true;
  if (error) *error = bus.lastError().message().toStdString();
  return false;
}

bool postNotification(const std::string& name, const std::string& object) {
  QDBusConnection bus = QDBusConnection::sessionBus();
  if (!bus.isConnected()) return false;
  QDBusMessage signal = QDBusMessage::createSignal(kNotificationPath, kNotificationInterface,
                                                   QString::fromStdString(name));
  signal << QString::fromStdString(object);
  return bus.send(signal);
}

NotificationObserver::NotificationObserver(const std::string& name, const std::string& object,
                                           std::function<void()> handler, const std::string& sender)
    : name_(QString::fromStdString(name)),
      object_(QString::fromStdString(object)),
      sender_(QString::fromStdString(sender)),
      handler_(std::move(handler)) {
  QDBusConnection bus = QDBusConnection::sessionBus();
  if (!bus.isConnected()) return;
  // QtDBus offers signal subscription only through the slot's signature text.
  observing_ = bus.connect(QString(), kNotificationPath, kNotificationInterface, name_, this,
                           SLOT(onNotification(QString)));
}

NotificationObserver::~NotificationObserver() {
  if (!observing_) return;
  QDBusConnection::sessionBus().disconnect(QString(), kNotificationPath, kNotificationInterface, name_, this,
                                           SLOT(onNotification(QString)));
}

void NotificationObserver::onNotification(const QString& object) {
  if (object != object_ || !handler_) return;
  if (!sender_.isEmpty()) {
    // Asked at arrival: the owner then is the one whose word counts.
    const QString from = message().service();
    QDBusConnectionInterface* bus = connection().interface();
    // Without a bus interface the reply stays default-constructed and invalid, so the notification
    // is ignored.
    const QDBusReply<QString> owner = bus ? bus->serviceOwner(sender_) : QDBusReply<QString>();
    if (!owner.isValid() || owner.value() != from) {
      diagLine("ignored " + name_.toStdString() + " from " + from.toStdString() + ", which does not own " +
               sender_.toStdString());
      return;
    }
  }
  handler_();
}

}  // namespace k5::platform
