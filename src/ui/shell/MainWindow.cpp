/*
 * Builds the main window and its menus, and switches the window's content as the session's
 * connection changes. AppDelegate owns the window, the File and settings menus (sample rate,
 * firmware mode, window at login) and the optional tray icon. ViewController is the central widget
 * and swaps between the not-connected view and a MixerPanel built for the unit's firmware mode.
 * Session::connectionChanged drives showConnection, and Session::menusDue drives syncMenus, which
 * re-enables the menus that stay disabled from launch and whenever the unit goes away. A chosen
 * firmware mode sets modeChangePending_, which showUnitGone consumes through takeModeChange;
 * applicationDidFinishLaunching must run once after construction to create the File menu and start
 * the session.
 */
#include "ui/shell/MainWindow.h"

#include <QApplication>
#include <QCheckBox>
#include <QSystemTrayIcon>
#include <QMenuBar>
#include <QMessageBox>
#include <QResizeEvent>
#include <QScreen>
#include <QScrollArea>
#include <QVBoxLayout>
#include <chrono>

#include "core/state/NotificationNames.h"
#include "core/state/SettingsStore.h"
#include "core/state/DeviceState.h"
#include "core/util/MainQueue.h"
#include "platform/launch/LaunchHelper.h"
#include "ui/logic/ModeLayout.h"
#include "ui/matrix/MixerPanel.h"
#include "ui/shell/StatusViews.h"
#include "ui/widgets/Assets.h"
#include "ui/widgets/ScreenFit.h"

namespace k5::ui {

namespace {
// Marks a menu item with both Qt's check state and the "selected" icon, and clears the icon when
// off; a null item is ignored, so callers may pass lastItem or lastModeItem before anything was
// chosen.
void setChecked(QAction* item, bool on) {
  if (!item) return;
  item->setChecked(on);
  item->setIcon(on ? assetIcon("selected") : QIcon());
}
}  // namespace

// Both hooks start empty, so the built-in message boxes are used until a test assigns them.
std::function<void(const QString&, const QString&)> AppDelegate::alert;
std::function<void(const QString&)> AppDelegate::closeNotice;

// ------------------------------------------------------------------ ViewController

ViewController::ViewController(AppDelegate* app, Session& session, QWidget* parent)
    : QWidget(parent), session(session), app_(app) {
  setObjectName("ViewController");
  setAutoFillBackground(true);
  QPalette pal = palette();
  pal.setColor(QPalette::Window, Qt::black);
  setPalette(pal);
  // The not-connected view is placed by hand rather than in a layout, so resizeEvent keeps it
  // filling the controller.
  notConnectedView = new NotConnectedView(this);
  notConnectedView->setGeometry(rect());
  connect(&session, &Session::connectionChanged, this, &ViewController::showConnection);
  connect(&session, &Session::menusDue, app, [app](int mode) { app->syncMenus(mode); });
  SettingsStore::shared().setBool("startup", true);
}

ViewController::~ViewController() = default;

bool ViewController::unitPresent() const { return session.unitPresent(); }

// Both children are positioned manually over the whole controller; showConnection and showUnitGone
// decide which one is visible.
void ViewController::resizeEvent(QResizeEvent*) {
  notConnectedView->setGeometry(rect());
  if (mixerPanel) mixerPanel->setGeometry(rect());
}

void ViewController::imposeSize(int width, int height) {
  fitWindowToScreen(window(), {width, height});
  updateGeometry();
}

QSize ViewController::minimumSizeHint() const {
  // What the view on show needs; below that the window's scroll area scrolls.
  if (mixerPanel && !mixerPanel->isHidden()) return mixerPanel->minimumSizeHint();
  return notConnectedView->minimumSizeHint();
}

QString ViewController::routingUnavailableText() const {
  // noAggregate and none both leave the switch and get the aggregate-device text; for
  // noAudioServer the searched servers are appended on a new line when the session recorded any.
  switch (session.routingGap()) {
    case RoutingGap::noAudioServer: {
      QString text = tr("路由需要 PipeWire 或 JACK 音频服务器；声卡自身的控制无需音频服务器。");
      if (!session.audioLookedFor.empty())
        text += "\n" + tr("已查找：%1").arg(QString::fromStdString(session.audioLookedFor));
      return text;
    }
    case RoutingGap::interfaceNotListed: return tr("音频服务器未列出此声卡，路由暂不可用。");
    case RoutingGap::noLoopback: return tr("缺少环回设备“%1”，路由暂不可用。").arg(Session::kLoopbackUid);
    case RoutingGap::noAggregate:
    case RoutingGap::none: break;
  }
  return tr("无法创建聚合设备，路由暂不可用。");
}

// The first switch handles the states that only change the label or hide the panel; wrongMode,
// running and controlsOnly go on to size the window for the firmware mode's layout.
void ViewController::showConnection(Connection state) {
  switch (state) {
    case Connection::noUnit: showUnitGone(); return;
    case Connection::noAccess: notConnectedView->label->setText(NotConnectedView::noAccessText()); return;
    case Connection::waitingForAudio:
    case Connection::checkingMode: notConnectedView->label->setText(NotConnectedView::initialisingText()); return;
    case Connection::wrongMode:
    case Connection::running:
    case Connection::controlsOnly: break;
  }
  const ModeLayout layout = layoutFor(session.firmwareMode());
  viewWidth = layout.windowWidth;
  viewHeight = layout.windowHeight;
  imposeSize(viewWidth, viewHeight);
  // Even for wrongMode the window is sized for the unit's mode before this returns with the label
  // text.
  if (state == Connection::wrongMode) {
    notConnectedView->label->setText(NotConnectedView::wrongModeText());
    return;
  }
  // Only running counts as routing; controlsOnly gets its notice from routingUnavailableText.
  const bool routing = state == Connection::running;
  const QString notice = routing ? QString() : routingUnavailableText();
  // A new panel is built when there is none, when the unit's mode differs from panelMode_ (still
  // the old mode here; it is updated just after), or when routing availability flipped. For
  // example, a mode-2 panel built with routing on is rebuilt when the state becomes controlsOnly;
  // otherwise the panel is kept and only its notice is refreshed.
  rebuildMainContainer(!mixerPanel || panelMode_ != session.firmwareMode() || mixerPanel->routingAvailable() != routing,
                       notice);
  panelMode_ = session.firmwareMode();
  mixerPanel->setRoutingNotice(notice);
  notConnectedView->hide();
  mixerPanel->show();
  updateGeometry();
}

void ViewController::rebuildMainContainer(bool replace, const QString& routingNotice) {
  // With replace false an existing panel is kept; when there is no panel, one is built regardless
  // of replace.
  if (!replace && mixerPanel) return;
  // mixerPanel is a QPointer, so it reads null if the panel was destroyed elsewhere; the old panel
  // is hidden and deleted before its replacement is created.
  if (mixerPanel) {
    mixerPanel->hide();
    delete mixerPanel;
  }
  mixerPanel = new MixerPanel(session, this, routingNotice);
  mixerPanel->setGeometry(rect());
  updateGeometry();
}

void ViewController::showUnitGone() {
  // Raising matters because the panel, a sibling created later, would otherwise stack above this
  // view.
  notConnectedView->show();
  notConnectedView->raise();
  if (mixerPanel) mixerPanel->hide();
  updateGeometry();
  // After a firmware-mode change the unit restarts: the notice says so here, instead of a
  // message box over this view.
  notConnectedView->label->setText(app_->takeModeChange() ? NotConnectedView::modeChangeText()
                                                          : NotConnectedView::notConnectedText());
  // The menus stay disabled until syncMenus runs again.
  app_->setMenusEnabled(false);
}

// ------------------------------------------------------------------ AppDelegate

AppDelegate::AppDelegate(Session& session) : session_(session) {
  // The window has no parent; the destructor deletes it together with the two submenus, which are
  // also created without a parent.
  window = new QMainWindow;
  window->setWindowTitle("K5 Pro Controller");
  viewController = new ViewController(this, session);
  // On a screen smaller than the window's design size the panel scrolls.
  window->setCentralWidget(makeContentScroller(viewController, window));
  sampleMenu = new QMenu(tr("采样率"));
  modeMenu = new QMenu(tr("模式切换"));
  // This initial size holds until showConnection imposes the size of the firmware mode's layout.
  viewController->imposeSize(kInitialWidth, kInitialHeight);
  viewController->viewWidth = kInitialWidth;
  viewController->viewHeight = kInitialHeight;
}

AppDelegate::~AppDelegate() {
  delete window;
  delete sampleMenu;
  delete modeMenu;
}

void AppDelegate::applicationDidFinishLaunching() {
  fileMenu = window->menuBar()->addMenu(tr("文件"));
  fileMenu->addAction(tr("打开…"), QKeySequence::Open, this, &AppDelegate::openDocument);
  fileMenu->addAction(tr("存储…"), QKeySequence::Save, this, &AppDelegate::saveDocument);
  fileMenu->addSeparator();
  quitItem = fileMenu->addAction(tr("退出"), QKeySequence::Quit, qApp, &QApplication::quit);

  // The session starts after the File menu exists, so its notifications can already reach
  // syncMenus and setMenusEnabled.
  session_.start();

  settingsMenu = new QMenu(tr("设置"), window);
  settingsMenu->addMenu(sampleMenu);
  settingsMenu->addMenu(modeMenu);
  settingsMenu->addSeparator();
  // At login the panel starts with its routes and no window, unless the user wants it.
  windowAtLoginItem = settingsMenu->addAction(tr("登录时显示窗口"));
  windowAtLoginItem->setCheckable(true);
  windowAtLoginItem->setChecked(SettingsStore::shared().boolValue(platform::kOpenWindowAtLoginKey, false));
  connect(windowAtLoginItem, &QAction::toggled, this,
          [](bool on) { SettingsStore::shared().setBool(platform::kOpenWindowAtLoginKey, on); });
  // A failed read falls back to mode 0, which picks the sample-rate titles for mode 0 and checks a
  // mode item only if the item table has one for 0.
  const int mode = session_.read(ControlId::firmwareMode).value_or(0);
  fillSampleMenu(mode);
  for (const auto& m : firmwareModeItems()) {
    // Mode 3 gets a translated title; every other title comes from the item table as UTF-8.
    const QString title = m.mode == 3 ? tr("DSP模式(44.1K-48K)") : QString::fromUtf8(m.title);
    auto* item = new ModeMenuItem(title, modeMenu);
    item->index = m.mode;
    item->setCheckable(true);
    connect(item, &QAction::triggered, this, [this, item] { clickModeChange(item); });
    modeMenu->addAction(item);
    modeItems.push_back(item);
    if (m.mode == mode) {
      setChecked(item, true);
      lastModeItem = item;
    }
  }
  window->menuBar()->addMenu(settingsMenu);
  // All menus start disabled until the session reports menusDue.
  setMenusEnabled(false);
}

void AppDelegate::fillSampleMenu(int mode) {
  // The old actions go with the menu's clear, so lastItem is reset and no rate is checked until
  // syncMenus or a click marks one.
  sampleMenu->clear();
  lastItem = nullptr;
  for (const auto& title : sampleRateTitles(mode)) {
    QAction* item = sampleMenu->addAction(QString::fromStdString(title));
    item->setCheckable(true);
    connect(item, &QAction::triggered, this, [this, item] { clickOutline(item); });
  }
}

// Qt has already toggled the clicked checkable item when triggered fires, so each early return
// restores its check to whether it is the current lastItem.
void AppDelegate::clickOutline(QAction* item) {
  auto& s = session_.state();
  const auto agg = session_.aggregateDevice();
  if (!agg) {
    item->setChecked(item == lastItem);
    return;
  }
  // The shown rate and its notification change before the comparison, so the status line follows
  // the click even when the device already runs at that rate.
  s.setSampleRate(item->text().toStdString());
  NotificationCenter::defaultCenter().post(notes::sampleRateShown);
  // The "Hz" suffix is stripped before parsing: "48000Hz" gives 48000.0, and a title that does not
  // parse gives 0.
  const double rate = QString(item->text()).remove("Hz").toDouble();
  const auto current = agg->nominalSampleRate();
  if (current && *current == rate) {
    item->setChecked(item == lastItem);  // Qt flipped it; the marks stay as they were
    return;
  }
  // The rate is set and the mark moved from lastItem to the clicked item only when the rate
  // differs.
  agg->setNominalSampleRate(rate);
  setChecked(lastItem, false);
  setChecked(item, true);
  lastItem = item;
}

void AppDelegate::clickModeChange(ModeMenuItem* item) {
  // The flag is raised before the write, so it is already set whenever the unit next goes away;
  // takeModeChange is the only shown code that clears it.
  setChecked(lastModeItem, false);
  modeChangePending_ = true;
  // An item without an index writes nothing but is still marked as the chosen one.
  if (item->index) session_.write(ControlId::firmwareMode, *item->index);
  setChecked(item, true);
  lastModeItem = item;
  // The unit may already be restarting: the notice then goes to the not-connected view.
  if (!modeChangePending_ || !viewController->unitPresent()) return;
  const QString title = tr("提示"), text = NotConnectedView::modeChangeText();
  if (alert) {
    alert(title, text);
    return;
  }
  // Window-modal and not waiting in a nested loop: the unit leaving closes it.
  delete modeNotice_;
  auto* box = new QMessageBox(QMessageBox::Information, title, text, QMessageBox::NoButton, window);
  box->addButton(QObject::tr("确认"), QMessageBox::AcceptRole);
  box->setWindowModality(Qt::WindowModal);
  box->setAttribute(Qt::WA_DeleteOnClose);
  modeNotice_ = box;
  box->open();
}

void AppDelegate::runInBackgroundWhenClosed() {
  // With quit-on-last-window-closed off, closing the window only hides it and the event loop keeps
  // the session running.
  QApplication::setQuitOnLastWindowClosed(false);
  // The filter is installed even without a tray, because eventFilter shows the close notice only
  // in that case.
  window->installEventFilter(this);
  if (!QSystemTrayIcon::isSystemTrayAvailable()) return;
  // The desktop theme's icon is used where the theme has it, and the bundled headphones icon
  // otherwise.
  tray = new QSystemTrayIcon(QIcon::fromTheme(kAppIconName, assetIcon("headphones")), this);
  auto* menu = new QMenu(window);
  menu->addAction(tr("显示窗口"), this, &AppDelegate::showWindow);
  // This empty, disabled entry serves as a line of text that updateTrayState fills.
  trayState_ = menu->addAction(QString());
  trayState_->setEnabled(false);
  menu->addSeparator();
  menu->addAction(tr("退出"), qApp, &QApplication::quit);
  tray->setContextMenu(menu);
  connect(tray, &QSystemTrayIcon::activated, this, [this](QSystemTrayIcon::ActivationReason why) {
    if (why == QSystemTrayIcon::Trigger || why == QSystemTrayIcon::DoubleClick) showWindow();
  });
  connect(&session_, &Session::connectionChanged, this, &AppDelegate::updateTrayState);
  updateTrayState();
  tray->show();
}

// wrongMode, waitingForAudio and checkingMode fall to the default initialising text, which also
// goes into the tooltip.
void AppDelegate::updateTrayState() {
  if (!tray) return;
  QString state;
  switch (session_.connection()) {
    case Connection::running: state = tr("K5 Pro 已连接，路由运行中"); break;
    case Connection::controlsOnly: state = tr("K5 Pro 已连接，路由不可用"); break;
    case Connection::noUnit:
    case Connection::noAccess: state = tr("K5 Pro 未连接"); break;
    default: state = tr("K5 Pro 正在初始化"); break;
  }
  trayState_->setText(state);
  tray->setToolTip("K5 Pro Controller\n" + state);
}

void AppDelegate::showWindow() {
  if (window->isMinimized()) window->showNormal();
  else window->show();
  window->raise();
  window->activateWindow();
}

bool AppDelegate::eventFilter(QObject* watched, QEvent* event) {
  // Returning false in every case lets the close go ahead, so the window hides; the notice appears
  // only without a tray and is skipped once dismissed for good.
  if (watched != window || event->type() != QEvent::Close || tray) return false;
  // Without a tray the routes running on after a close would be a surprise: say it once.
  auto& store = SettingsStore::shared();
  if (store.boolValue(kCloseNoticeKey, false)) return false;
  const QString text = tr("窗口已关闭，音频路由仍在后台运行。再次打开 K5 Pro Controller 可显示窗口；"
                          "要停止路由，请在“文件”菜单中选择“退出”，或运行 k5ctl quit。");
  if (closeNotice) {
    closeNotice(text);
    return false;
  }
  // The box has no parent, is non-modal and deletes itself when closed; on finishing it stores the
  // choice only if the checkbox was ticked.
  auto* box = new QMessageBox(QMessageBox::Information, "K5 Pro Controller", text, QMessageBox::Ok);
  box->setCheckBox(new QCheckBox(tr("不再提示")));
  box->setAttribute(Qt::WA_DeleteOnClose);
  connect(box, &QMessageBox::finished, box, [box] {
    if (box->checkBox()->isChecked()) SettingsStore::shared().setBool(kCloseNoticeKey, true);
  });
  box->open();
  return false;
}

// Reads and clears the flag in one step, so a second departure without a new choice gives false;
// the notice, if still open, is closed as well.
bool AppDelegate::takeModeChange() {
  const bool pending = modeChangePending_;
  modeChangePending_ = false;
  if (modeNotice_) modeNotice_->close();
  return pending;
}

void AppDelegate::syncMenus(int mode) {
  const auto agg = session_.aggregateDevice();
  const auto rate = agg ? agg->nominalSampleRate() : std::nullopt;
  // Only when the aggregate device reports a rate is the sample menu rebuilt and the matching rate
  // and mode items marked, e.g. rate 44100 checks "44100Hz"; with no rate the marks are left as
  // they are.
  if (rate) {
    fillSampleMenu(mode);
    for (QAction* a : sampleMenu->actions()) {
      if (QString(a->text()).remove("Hz").toDouble() == *rate) {
        setChecked(a, true);
        lastItem = a;
      }
    }
    for (ModeMenuItem* m : modeItems) {
      if (m->index == mode) {
        setChecked(m, true);
        lastModeItem = m;
      }
    }
  }
  setMenusEnabled(true);
  // Without the aggregate device no rate can be read or set.
  sampleMenu->menuAction()->setEnabled(agg != nullptr);
}

void AppDelegate::setMenusEnabled(bool on) {
  // Without a unit there is nothing to open or save, but the program can always be quit.
  const QAction* file = fileMenu ? fileMenu->menuAction() : nullptr;
  // When off, every menu-bar entry except File is disabled, and inside File only Quit stays
  // enabled; before launch has finished fileMenu is null and all entries follow on.
  for (QAction* a : window->menuBar()->actions()) a->setEnabled(on || a == file);
  if (fileMenu)
    for (QAction* a : fileMenu->actions()) a->setEnabled(on || a == quitItem);
}

}  // namespace k5::ui

// ------------------------------------------------------------------ documents

#include <QDir>
#include <QFileDialog>
#include <QStandardPaths>

#include "dsp/SettingsFile.h"

namespace k5::ui {

void AppDelegate::openDocument() {
  const QString path = QFileDialog::getOpenFileName(window, tr("打开"), QString(), tr("设置文件 (*.zel)"));
  // A cancelled dialog returns an empty path, and then nothing happens.
  if (path.isEmpty()) return;
  importSettings(path);
}

void AppDelegate::importSettings(const QString& path) {
  const ImportResult r = session_.settingsFile().importFile(path.toStdString());
  // An applied import shows nothing; otherwise the session's alert is shown in a box that deletes
  // itself when closed.
  if (r.applied) return;
  QMessageBox* box = makeImportAlert(window, r.alert);
  box->setAttribute(Qt::WA_DeleteOnClose);
  // open(), not exec(): like a sheet, the alert blocks the main window only, and the
  // event loop (the poll, the meters) runs on while it is up.
  box->open();
}

QMessageBox* AppDelegate::makeImportAlert(QWidget* parent, const ImportAlert& a) {
  // The alert strings go through tr here, so they are looked up in the loaded translation at run
  // time.
  return makeFileAlert(parent, tr(a.messageText.c_str()), tr(a.informativeText.c_str()), tr(a.button.c_str()));
}

QMessageBox* AppDelegate::makeFileAlert(QWidget* parent, const QString& text, const QString& informative,
                                        const QString& button) {
  // The text serves as both the window title and the main message; the box has only the given
  // accept button.
  auto* box = new QMessageBox(QMessageBox::Critical, text, text, QMessageBox::NoButton, parent);
  box->setInformativeText(informative);
  box->addButton(button, QMessageBox::AcceptRole);
  box->setWindowModality(Qt::WindowModal);
  return box;
}

void AppDelegate::saveDocument() {
  QFileDialog dialog(window, tr("存储"));
  dialog.setAcceptMode(QFileDialog::AcceptSave);
  dialog.setNameFilter(tr("设置文件 (*.zel)"));
  dialog.setDefaultSuffix(SettingsFile::kExtension);
  // A rejected dialog or an empty selection writes nothing; a name typed without an extension gets
  // the default suffix.
  if (dialog.exec() != QDialog::Accepted || dialog.selectedFiles().isEmpty()) return;
  exportSettings(dialog.selectedFiles().first());
}

bool AppDelegate::exportSettings(const QString& path) {
  std::string reason;
  if (session_.settingsFile().exportFile(path.toStdString(), &reason)) return true;
  // The failed path is shown with native separators, and exportFile's cause, when given, follows
  // on a second line.
  QString informative = tr("设置文件“%1”未能存储。").arg(QDir::toNativeSeparators(path));
  if (!reason.empty()) informative += "\n" + QString::fromStdString(reason);
  QMessageBox* box = makeFileAlert(window, tr("警告"), informative, tr("确定"));
  box->setAttribute(Qt::WA_DeleteOnClose);
  box->open();
  return false;
}

}  // namespace k5::ui
