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
#include "session/Session.h"

class QMessageBox;
class QSystemTrayIcon;

namespace k5 {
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

// The window's content: the not-connected view, or the matrix panel of the unit's firmware
// mode, following the session's connection.
class ViewController : public QWidget {
  Q_OBJECT
 public:
  ViewController(AppDelegate* app, Session& session, QWidget* parent = nullptr);
  ~ViewController() override;

  Session& session;
  QPointer<MixerPanel> mixerPanel;
  NotConnectedView* notConnectedView;
  int viewWidth = 0, viewHeight = 0;

  void showConnection(Connection state);
  void rebuildMainContainer(bool replace, const QString& routingNotice = {});
  // Why the route area is not available, in the user's words.
  QString routingUnavailableText() const;
  // Gives the window its design size (fixed) where the screen holds it, otherwise as much
  // as the screen allows with the panel scrolling inside; centres it.
  void imposeSize(int width, int height);
  QSize minimumSizeHint() const override;
  bool unitPresent() const;

 protected:
  void resizeEvent(QResizeEvent*) override;

 private:
  void showUnitGone();
  AppDelegate* app_;
  // The firmware mode the matrix panel was built for.
  int panelMode_ = -1;
};

class AppDelegate : public QObject {
  Q_OBJECT
 public:
  // The window of `session`, which it outlives.
  explicit AppDelegate(Session& session);
  ~AppDelegate() override;

  QMainWindow* window;
  ViewController* viewController;
  QMenu* settingsMenu;
  QMenu* sampleMenu;
  QMenu* modeMenu;
  QMenu* fileMenu = nullptr;
  QAction* quitItem = nullptr;
  QAction* windowAtLoginItem = nullptr;
  QPointer<QAction> lastItem;
  QPointer<ModeMenuItem> lastModeItem;
  std::vector<ModeMenuItem*> modeItems;

  void applicationDidFinishLaunching();
  void fillSampleMenu(int mode);
  void clickOutline(QAction* item);
  void clickModeChange(ModeMenuItem* item);
  void syncMenus(int mode);
  void setMenusEnabled(bool on);

  // Closing the window hides it: the session (routes, the loopback device, the poll) runs
  // on until Quit. With a system tray the panel shows an icon there (the window, the unit's
  // state, Quit); without one the first close says once, until dismissed for good, that
  // routing goes on and how to quit.
  void runInBackgroundWhenClosed();
  // Shows the window (again), raised and focused.
  void showWindow();
  QSystemTrayIcon* tray = nullptr;
  // The settings key of "do not say it again" for the close notice.
  static constexpr const char* kCloseNoticeKey = "closeNoticeDismissed";
  // Shows the close notice; tests replace it. Unset, it is a non-modal message box.
  static std::function<void(const QString& text)> closeNotice;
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

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  void updateTrayState();
  Session& session_;
  QAction* trayState_ = nullptr;
  // The icon's name in the desktop's icon theme (installed with the program).
  static constexpr const char* kAppIconName = "com.zel.zelNova.k5pluspro";
  bool modeChangePending_ = false;
  QPointer<QMessageBox> modeNotice_;
};

}  // namespace k5::ui
