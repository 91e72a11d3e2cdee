#include "core/util/QtMainQueue.h"

#include <QCoreApplication>
#include <QTimer>
#include <chrono>

namespace k5 {

void QtMainQueue::post(std::function<void()> fn) {
  QMetaObject::invokeMethod(QCoreApplication::instance(), std::move(fn), Qt::QueuedConnection);
}

void QtMainQueue::after(double seconds, std::function<void()> fn) {
  const int ms = seconds > 0 ? static_cast<int>(seconds * 1000.0 + 0.5) : 0;
  // Hop to the main thread first: a QTimer started elsewhere would fire on that thread.
  QMetaObject::invokeMethod(
      QCoreApplication::instance(),
      [ms, fn = std::move(fn)]() mutable {
        QTimer::singleShot(ms, QCoreApplication::instance(), std::move(fn));
      },
      Qt::QueuedConnection);
}

double QtMainQueue::now() const {
  using namespace std::chrono;
  return duration<double>(system_clock::now().time_since_epoch()).count();
}

}  // namespace k5
