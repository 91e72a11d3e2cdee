#pragma once
// One panel per session. The first panel owns the program's name on the session bus and
// answers org.freedesktop.Application.Activate on it; a later start (the menu entry while
// the panel started at login runs) finds the name taken, asks the owner to bring its
// window forward and ends, before it opens the device or the audio system.
//
//   SingleInstance instance(kMainProgramId);
//   if (instance.start() == SingleInstance::Role::secondary) return 0;
//   ... build the window ...
//   instance.setActivationHandler([&](const std::string& token) { raise the window });
//
// Threads: main thread, with a QCoreApplication; Activate arrives through the event loop.
#include <QObject>
#include <QString>
#include <QVariantList>
#include <QVariantMap>
#include <functional>
#include <string>

namespace k5::platform {

class SingleInstance : public QObject {
  Q_OBJECT
  Q_CLASSINFO("D-Bus Interface", "org.freedesktop.Application")

 public:
  enum class Role {
    primary,    // this process owns the name
    secondary,  // another one does and was asked to come forward: end this one
    alone,      // no session bus, or the name could not be taken: run without the guarantee
  };

  // `busName` is a desktop-file id ("com.zel.zelNova.k5pluspro"); its object path is the
  // id with dots as slashes.
  explicit SingleInstance(const std::string& busName);
  ~SingleInstance() override;

  // Exports the object, then takes the name; when another process owns it, calls its
  // Activate with this start's activation token and answers secondary. Diagnostics:
  // "already running: the running panel was brought forward" (secondary), or why the
  // name could not be taken (alone).
  Role start();

  // Called on every Activate with the caller's activation token (XDG_ACTIVATION_TOKEN or
  // DESKTOP_STARTUP_ID of the later start; empty when it had none). An Activate that
  // arrives before a handler is set is delivered when one is set.
  void setActivationHandler(std::function<void(const std::string& token)> handler);

  std::string objectPath() const;

 public Q_SLOTS:
  // org.freedesktop.Application; the panel opens no documents and has no actions, so all
  // three bring the window forward.
  void Activate(const QVariantMap& platformData);
  void Open(const QStringList& uris, const QVariantMap& platformData);
  void ActivateAction(const QString& actionName, const QVariantList& parameter, const QVariantMap& platformData);

 private:
  bool activateOwner(std::string& error);
  QString busName_;
  bool exported_ = false;
  bool owned_ = false;
  bool pending_ = false;
  std::string pendingToken_;
  std::function<void(const std::string&)> handler_;
};

}  // namespace k5::platform
