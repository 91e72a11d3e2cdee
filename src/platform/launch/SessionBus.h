#pragma once
// The session bus as the two programs use it: "is that program running" is "does it own
// its name on the bus", and the helper's quit request is a broadcast signal.
//
// Threads: main thread only (QtDBus delivers signals through the Qt event loop, so a
// QCoreApplication must exist).
#include <QDBusContext>
#include <QObject>
#include <QString>
#include <functional>
#include <string>

namespace k5::platform {

// Object path and interface of the broadcast notifications; the member is the
// notification's name and the single string argument its object.
inline constexpr const char* kNotificationPath = "/com/zel/zelNova/Notifications";
inline constexpr const char* kNotificationInterface = "com.zel.zelNova.Notifications";

// Whether the session bus can be reached; on failure `error` gets the reason.
bool sessionBusAvailable(std::string* error = nullptr);
// Whether some process owns `busName` on the session bus (false without a bus).
bool isRunning(const std::string& busName);
// Takes `busName` on the session bus so that others see this program running.
// False when there is no bus or the name is owned by someone else; `error` says why.
bool claimName(const std::string& busName, std::string* error = nullptr);
// Broadcasts notification `name` with `object` on the session bus.
bool postNotification(const std::string& name, const std::string& object);

// Calls `handler` whenever notification `name` with object `object` arrives. With a
// `sender`, only from the process that owns that bus name when it arrives: the broadcast
// reaches every process of the session, and any of them can send one.
// Observing starts in the constructor; the match rule reaches the bus before any later
// message of this process, so a peer that learns of us afterwards cannot be missed.
class NotificationObserver : public QObject, protected QDBusContext {
  Q_OBJECT
 public:
  NotificationObserver(const std::string& name, const std::string& object, std::function<void()> handler,
                       const std::string& sender = {});
  ~NotificationObserver() override;
  bool isObserving() const { return observing_; }

 private Q_SLOTS:
  void onNotification(const QString& object);

 private:
  QString name_;
  QString object_;
  QString sender_;
  std::function<void()> handler_;
  bool observing_ = false;
};

}  // namespace k5::platform
