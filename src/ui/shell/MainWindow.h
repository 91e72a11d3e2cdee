#pragma once
// The program's spine: the application delegate (start-up, the "设置" menu with its
// sample-rate and firmware-mode submenus) and the main window controller (not-connected
// view, the connect sequence, the firmware-mode check, the matrix-panel container).
#include <QAction>
#include <QMainWindow>
#include <QMenu>
#include <QPointer>
#include <functional>
#include <memory>
#include <vector>

#include "core/state/NotificationCenter.h"
#include "engine/AudioHardware.h"

class QMessageBox;

namespace k5 {
class AudioRouter;
class UsbBus;
struct ImportAlert;
}  // namespace k5

namespace k5::ui {

class NotConnectedView;
class MixerPanel;
class AppDelegate;

// A firmware-mode menu item.
class ModeMenuItem : public QAction {
  Q_OBJECT
 public:
  using QAction::QAction;
  std::optional<int> index;
};

class ViewController : public QWidget {
  Q_OBJECT
 public:
  ViewController(AppDelegate* app, std::shared_ptr<AudioHardware> hardware, QWidget* parent = nullptr);
  ~ViewController() override;

  std::shared_ptr<AudioRouter> audio;
  std::shared_ptr<AudioDevice> aggregateDevice, loopbackDevice, interfaceDevice;
  std::string previousAggregateUid;
  std::shared_ptr<AudioHardware> audioHardware;
  QPointer<MixerPanel> mixerPanel;
  AudioDeviceList alldevice;
  NotConnectedView* notConnectedView;
  int viewWidth = 0, viewHeight = 0;

  // What the program looked for when it found no audio server ("PipeWire: …"), for the
  // route area's notice.
  std::string audioLookedFor;

  void addDeviceFunc(const std::string& uid);
  void removeDeviceFunc();
  void deviceListChanged(const AudioDeviceList& added);
  void connectHardware();
  void checkDeviceMode(std::shared_ptr<std::uint8_t> mode);
  void rebuildMainContainer(bool replace, const QString& routingNotice = {});
  // An audio layer found after start-up (an audio server that appeared later): a unit
  // running on its controls alone gets its routes.
  void attachAudioHardware(std::shared_ptr<AudioHardware> hardware);
  // Why the route area is not available, in the user's words.
  QString routingUnavailableText() const;
  // Gives the window its design size (fixed) where the screen holds it, otherwise as much
  // as the screen allows with the panel scrolling inside; centres it.
  void imposeSize(int width, int height);
  QSize minimumSizeHint() const override;
  bool unitPresent() const { return unitPresent_; }

 protected:
  void resizeEvent(QResizeEvent*) override;

 private:
  // Looks the unit's audio device up among the audio layer's devices (by the announced UID,
  // or, with `byModel`, by model when the unit announced none) into interfaceDevice.
  bool findInterfaceAudioDevice(bool byModel);
  void startWithoutAudioDevice();

  AppDelegate* app_;
  std::vector<ObserverToken> observers_;
  bool unitPresent_ = false;
  std::string announcedUid_;
  unsigned arrivalGeneration_ = 0;
};

class AppDelegate : public QObject {
  Q_OBJECT
 public:
  // `bus`: where the unit is found (libusb, or the emulated bus in demo mode).
  AppDelegate(std::shared_ptr<UsbBus> bus, std::shared_ptr<AudioHardware> hardware);
  ~AppDelegate() override;

  QMainWindow* window;
  ViewController* viewController;
  QMenu* settingsMenu;
  QMenu* sampleMenu;
  QMenu* modeMenu;
  QMenu* fileMenu = nullptr;
  QAction* quitItem = nullptr;
  QPointer<QAction> lastItem;
  QPointer<ModeMenuItem> lastModeItem;
  std::vector<ModeMenuItem*> modeItems;

  void applicationDidFinishLaunching();
  void fillSampleMenu(int mode);
  void clickOutline(QAction* item);
  void clickModeChange(ModeMenuItem* item);
  void syncMenus(int mode);
  void setMenusEnabled(bool on);
  void openDocument();
  void saveDocument();
  // The import behind openDocument once a file is chosen: a refused file shows the
  // mismatch alert on the main window.
  void importSettings(const QString& path);

  // The export behind saveDocument once a path is chosen: a file that could not be
  // written shows an alert on the main window with the cause. Returns whether it was.
  bool exportSettings(const QString& path);

  // The alert of a refused import: critical, window-modal on `parent` (the main window),
  // its texts translated; not yet shown. Dismissing it does nothing more.
  static QMessageBox* makeImportAlert(QWidget* parent, const ImportAlert& alert);
  // The same kind of alert with texts already translated.
  static QMessageBox* makeFileAlert(QWidget* parent, const QString& text, const QString& informative,
                                    const QString& button);

  // Shows the notice of a firmware-mode change; tests replace it. Unset, the notice is a
  // window-modal message box on the main window that closes when the unit goes away.
  static std::function<void(const QString& title, const QString& text)> alert;
  // The unit went away: whether a firmware-mode change was chosen since it last did (its
  // restart), closing the notice.
  bool takeModeChange();

 private:
  std::shared_ptr<UsbBus> bus_;
  bool modeChangePending_ = false;
  QPointer<QMessageBox> modeNotice_;
};

}  // namespace k5::ui
