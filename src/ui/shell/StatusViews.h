#pragma once
// The not-connected view that fills the window while no usable interface is present, and
// the status line along the bottom of the matrix panel.
#include <QLabel>
#include <QWidget>
#include <vector>

#include "core/state/NotificationCenter.h"

namespace k5::ui {

class ZELUnconnectedView : public QWidget {
  Q_OBJECT
 public:
  explicit ZELUnconnectedView(QWidget* parent = nullptr);
  QLabel* label;
  static QString notConnectedText();
  static QString initialisingText();
  static QString wrongModeText();
  // While the unit restarts after a firmware-mode change.
  static QString modeChangeText();
};

class ZELBottomView : public QWidget {
  Q_OBJECT
 public:
  explicit ZELBottomView(QWidget* parent = nullptr);
  QLabel *namel, *snl, *softVersionl, *statuel, *samplel, *bufferl;

  // Fills every label from the device state.
  void addDeviceFunc();
  void removeDeviceFunc();
  void changeSampeRate();
  void deviceNameGet();

 private:
  std::vector<ObserverToken> observers_;
};

}  // namespace k5::ui
