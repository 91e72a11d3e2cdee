#pragma once
// The main queue on the Qt event loop of QCoreApplication / QApplication.
#include "core/util/MainQueue.h"

namespace k5 {

class QtMainQueue : public MainQueue {
 public:
  void post(std::function<void()> fn) override;
  void after(double seconds, std::function<void()> fn) override;
  double now() const override;
};

}  // namespace k5
