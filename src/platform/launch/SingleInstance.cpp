#include "platform/launch/SingleInstance.h"

#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusError>
#include <QDBusMessage>
#include <QDBusReply>

#include "core/util/Diagnostics.h"

namespace k5::platform {

namespace {

constexpr const char* kInterface = "org.freedesktop.Application";
// A panel still starting up answers once its event loop runs; a wedged one must not keep
// the later start waiting for long.
constexpr int kActivateTimeoutMs = 10000;

std::string tokenOf(const QVariantMap& platformData) {
  for (const char* key : {"activation-token", "desktop-startup-id"}) {
    const QString t = platformData.value(key).toString();
    if (!t.isEmpty()) return t.toStdString();
  }
  return {};
}

}  // namespace

SingleInstance::SingleInstance(const std::string& busName) : busName_(QString::fromStdString(busName)) {}

SingleInstance::~SingleInstance() {
  QDBusConnection bus = QDBusConnection::sessionBus();
  if (owned_) bus.unregisterService(busName_);
  if (exported_) bus.unregisterObject(QString::fromStdString(objectPath()));
}

std::string SingleInstance::objectPath() const { return "/" + QString(busName_).replace('.', '/').toStdString(); }

SingleInstance::Role SingleInstance::start() {
  QDBusConnection bus = QDBusConnection::sessionBus();
  if (!bus.isConnected()) {
    const QString why = bus.lastError().message();
    diagLine("session bus not available: " + (why.isEmpty() ? std::string("not connected") : why.toStdString()));
    return Role::alone;
  }
  // The object first: a later start may call Activate the moment the name is ours.
  if (!exported_)
    exported_ = bus.registerObject(QString::fromStdString(objectPath()), this, QDBusConnection::ExportAllSlots);

  // Two tries: an owner that quits between our request and our call leaves the name free.
  std::string error;
  for (int attempt = 0; attempt < 2; ++attempt) {
    if (bus.registerService(busName_)) {
      owned_ = true;
      return Role::primary;
    }
    error = bus.lastError().message().toStdString();
    if (!bus.interface() || !bus.interface()->isServiceRegistered(busName_).value()) continue;
    if (activateOwner(error)) {
      diagLine("already running: the running panel was brought forward");
      return Role::secondary;
    }
  }
  diagLine("cannot take the bus name " + busName_.toStdString() + ": " + error);
  return Role::alone;
}

bool SingleInstance::activateOwner(std::string& error) {
  QDBusMessage call =
      QDBusMessage::createMethodCall(busName_, QString::fromStdString(objectPath()), kInterface, "Activate");
  // The token lets the running panel's window take the focus on compositors that ask for
  // one (Wayland's activation protocol, X11 startup notification).
  QVariantMap platformData;
  for (const auto& [env, key] : {std::pair{"XDG_ACTIVATION_TOKEN", "activation-token"},
                                 std::pair{"DESKTOP_STARTUP_ID", "desktop-startup-id"}}) {
    const QByteArray v = qgetenv(env);
    if (!v.isEmpty()) platformData.insert(key, QString::fromUtf8(v));
  }
  call << platformData;
  const QDBusMessage reply = QDBusConnection::sessionBus().call(call, QDBus::Block, kActivateTimeoutMs);
  if (reply.type() == QDBusMessage::ReplyMessage) return true;
  error = "the running panel did not answer: " + reply.errorMessage().toStdString();
  return false;
}

void SingleInstance::setActivationHandler(std::function<void(const std::string&)> handler) {
  handler_ = std::move(handler);
  if (pending_ && handler_) {
    pending_ = false;
    handler_(pendingToken_);
  }
}

void SingleInstance::Activate(const QVariantMap& platformData) {
  diagLine("activated by another start");
  if (!handler_) {
    pending_ = true;
    pendingToken_ = tokenOf(platformData);
    return;
  }
  handler_(tokenOf(platformData));
}

void SingleInstance::Open(const QStringList&, const QVariantMap& platformData) { Activate(platformData); }

void SingleInstance::ActivateAction(const QString&, const QVariantList&, const QVariantMap& platformData) {
  Activate(platformData);
}

}  // namespace k5::platform
