#pragma once
// The not-connected view that fills the window while no usable interface is present, and
// the status line along the bottom of the matrix panel.
#include <QLabel>
#include <QWidget>
#include <vector>

#include "core/state/DeviceState.h"
#include "core/state/NotificationCenter.h"

namespace k5::ui {

class NotConnectedView : public QWidget {
  Q_OBJECT
 public:
  explicit NotConnectedView(QWidget* parent = nullptr);
  QLabel* label;
  static QString notConnectedText();
  static QString initialisingText();
  static QString wrongModeText();
  // A unit is present that this user may not open.
  static QString noAccessText();
  // While the unit restarts after a firmware-mode change.
  static QString modeChangeText();
};

class StatusLine : public QWidget {
  Q_OBJECT
 public:
  // Shows what `state` knows of the connected unit.
  explicit StatusLine(const DeviceState& state, QWidget* parent = nullptr);
  QLabel *namel, *snl, *softVersionl, *otgStatus, *samplel, *bufferl;
  // Shown while the settings cannot be written (a full disk); empty and hidden otherwise.
  QLabel* savel;

  // Fills every label from the device state.
  void addDeviceFunc();
  void removeDeviceFunc();
  void sampleRateShown();
  void serialNumberRead();
  // Shows the settings store's write problem, after trying the write once more.
  void checkSettingsSaved();
  // "固件:v1.02", or "固件:" + the unknown text when the version could not be read.
  static QString firmwareText(const std::string& version);

 private:
  const DeviceState& state_;
  std::vector<ObserverToken> observers_;
};

}  // namespace k5::ui
