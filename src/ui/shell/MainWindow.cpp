#include "ui/shell/MainWindow.h"

#include <QApplication>
#include <QMenuBar>
#include <QMessageBox>
#include <QResizeEvent>
#include <QScreen>
#include <QScrollArea>
#include <QVBoxLayout>
#include <chrono>

#include "core/link/DeviceLink.h"
#include "core/link/Discovery.h"
#include "core/state/NotificationNames.h"
#include "core/state/SettingsStore.h"
#include "core/state/DeviceState.h"
#include "core/util/MainQueue.h"
#include "engine/AudioRouter.h"
#include "ui/logic/ModeLayout.h"
#include "ui/matrix/MixerPanel.h"
#include "ui/shell/StatusViews.h"
#include "ui/widgets/Assets.h"
#include "ui/widgets/ScreenFit.h"

namespace k5::ui {

namespace {
constexpr const char* kLoopbackUid = "ZEL Nova Device_UID";
constexpr const char* kAggregateName = "ZEL Nova Aggregation K5 P";
// How long after the unit's arrival the audio layer may take to list its audio device
// before the panel starts on the device's own controls alone.
constexpr double kAudioDeviceWaitSeconds = 2.0;

double nowSeconds() {
  return MainQueue::main().now();
}

void setChecked(QAction* item, bool on) {
  if (!item) return;
  item->setChecked(on);
  item->setIcon(on ? assetIcon("selected") : QIcon());
}
}  // namespace

std::function<void(const QString&, const QString&)> AppDelegate::alert;

// ------------------------------------------------------------------ ViewController

ViewController::ViewController(AppDelegate* app, std::shared_ptr<AudioHardware> hardware, QWidget* parent)
    : QWidget(parent), audioHardware(std::move(hardware)), app_(app) {
  setObjectName("ViewController");
  setAutoFillBackground(true);
  QPalette pal = palette();
  pal.setColor(QPalette::Window, Qt::black);
  setPalette(pal);
  notConnectedView = new NotConnectedView(this);
  notConnectedView->setGeometry(rect());
  observers_.push_back(
      observe(notes::rawDeviceAdded, [this](const Notification& n) { addDeviceFunc(n.info<std::string>("uid")); }));
  observers_.push_back(observe(notes::rawDeviceRemoved, [this](const Notification&) { removeDeviceFunc(); }));
  // Present but not ours to open: the window says so and names the fix.
  observers_.push_back(observe(notes::deviceInaccessible, [this](const Notification&) {
    if (!unitPresent_) notConnectedView->label->setText(NotConnectedView::noAccessText());
  }));
  observers_.push_back(observe(notes::deviceListChanged, [this](const Notification& n) {
    deviceListChanged(n.info<AudioDeviceList>("addedDevices"));
  }));
  SettingsStore::shared().setBool("startup", true);
}

ViewController::~ViewController() {
  observers_.clear();
}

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

void ViewController::addDeviceFunc(const std::string& uid) {
  notConnectedView->label->setText(NotConnectedView::initialisingText());
  DeviceState::shared().timestamp = nowSeconds();
  unitPresent_ = true;
  announcedUid_ = uid;
  if (interfaceDevice) return;
  if (findInterfaceAudioDevice(/*byModel=*/false)) {
    connectHardware();
    return;
  }
  // The unit's own controls need no audio device. The audio layer usually lists the
  // interface a moment after the USB arrival (deviceListChanged then connects it); if it
  // has not by then, start on the controls alone and let routing join later.
  const unsigned arrival = ++arrivalGeneration_;
  QPointer<ViewController> self(this);
  MainQueue::main().after(kAudioDeviceWaitSeconds, [self, arrival] {
    if (self && self->arrivalGeneration_ == arrival) self->startWithoutAudioDevice();
  });
}

bool ViewController::findInterfaceAudioDevice(bool byModel) {
  if (!audioHardware || (announcedUid_.empty() && !byModel)) return false;
  alldevice = audioHardware->allDevices();
  for (const auto& d : alldevice) {
    const bool usb = d->transportType() == TransportType::usb;
    if ((!announcedUid_.empty() && matchesByUid(usb, d->uid().value_or(""), announcedUid_)) ||
        (announcedUid_.empty() && matchesByModel(usb, d->modelUID().value_or("")))) {
      interfaceDevice = d;
      return true;
    }
  }
  return false;
}

void ViewController::startWithoutAudioDevice() {
  if (!unitPresent_ || interfaceDevice) return;
  auto mode = std::make_shared<std::uint8_t>(0);
  checkDeviceMode(mode);
  QPointer<ViewController> self(this);
  MainQueue::main().after(1.0, [self, mode] {
    if (self && self->unitPresent_) self->app_->syncMenus(*mode);
  });
}

void ViewController::attachAudioHardware(std::shared_ptr<AudioHardware> hardware) {
  if (audioHardware) return;
  audioHardware = std::move(hardware);
  if (unitPresent_ && !interfaceDevice && findInterfaceAudioDevice(/*byModel=*/true)) connectHardware();
}

QString ViewController::routingUnavailableText() const {
  if (!audioHardware) {
    QString text = tr("路由需要 PipeWire 或 JACK 音频服务器；声卡自身的控制无需音频服务器。");
    if (!audioLookedFor.empty()) text += "\n" + tr("已查找：%1").arg(QString::fromStdString(audioLookedFor));
    return text;
  }
  if (!interfaceDevice) return tr("音频服务器未列出此声卡，路由暂不可用。");
  if (!loopbackDevice) return tr("缺少环回设备“%1”，路由暂不可用。").arg(kLoopbackUid);
  return tr("无法创建聚合设备，路由暂不可用。");
}

void ViewController::deviceListChanged(const AudioDeviceList& added) {
  if (added.empty() || interfaceDevice || !unitPresent_ || !audioHardware) return;
  for (const auto& d : added) {
    if (matchesByModel(d->transportType() == TransportType::usb, d->modelUID().value_or(""))) {
      interfaceDevice = d;
      connectHardware();
      return;
    }
  }
}

void ViewController::connectHardware() {
  ++arrivalGeneration_;  // a pending start without the audio device is not needed now
  const std::string aggUid = "aggregation" + interfaceDevice->uid().value_or("");
  alldevice = audioHardware->allDevices();
  aggregateDevice.reset();
  loopbackDevice.reset();
  for (const auto& d : alldevice) {
    const auto uid = d->uid();
    if (uid == aggUid) aggregateDevice = d;
    if (uid == kLoopbackUid) loopbackDevice = d;
  }
  // Without the loopback device there is nothing to route: the controls start alone.
  if (loopbackDevice &&
      (!aggregateDevice || (!previousAggregateUid.empty() && previousAggregateUid != aggUid))) {
    aggregateDevice =
        audioHardware->createAggregateDevice(*interfaceDevice, loopbackDevice.get(), kAggregateName, aggUid);
    previousAggregateUid = aggUid;
  }
  auto mode = std::make_shared<std::uint8_t>(0);
  QPointer<ViewController> self(this);
  MainQueue::main().after(1.0, [self, mode] {
    if (self) self->checkDeviceMode(mode);
  });
  MainQueue::main().after(2.0, [self, mode] {
    if (self) self->app_->syncMenus(*mode);
  });
}

void ViewController::checkDeviceMode(std::shared_ptr<std::uint8_t> mode) {
  // A removal within the last second: this connect is over.
  if (!unitPresent_) return;
  DeviceLink::GetFirmwareMode(*mode);
  const ModeLayout layout = layoutFor(*mode);
  viewWidth = layout.windowWidth;
  viewHeight = layout.windowHeight;
  imposeSize(viewWidth, viewHeight);
  if (interfaceDevice && expectedChannelCount(*mode) != static_cast<int>(interfaceDevice->channels(Direction::output))) {
    notConnectedView->label->setText(NotConnectedView::wrongModeText());
    return;
  }
  auto& s = DeviceState::shared();
  bool modeChanged = s.firmwareMode && *s.firmwareMode != *mode;
  s.firmwareMode = *mode;
  const bool routing = interfaceDevice && loopbackDevice && aggregateDevice;
  if (routing) {
    if (audio) {
      if (aggregateDevice->subDevices().size() >= 2)
        audio->reconfigure(aggregateDevice, loopbackDevice, interfaceDevice);
    } else {
      audio = AudioRouter::create(aggregateDevice, loopbackDevice, interfaceDevice);
      s.audio = audio;
      modeChanged = true;
    }
  }
  // With routes, the engine's hand-over starts the poll; without, nothing else will.
  if (!routing) s.pollEnabled = true;
  const QString notice = routing ? QString() : routingUnavailableText();
  rebuildMainContainer(modeChanged || !mixerPanel || mixerPanel->routingAvailable() != routing, notice);
  mixerPanel->setRoutingNotice(notice);
  notConnectedView->hide();
  mixerPanel->show();
  updateGeometry();
  NotificationCenter::defaultCenter().post(notes::panelReady);
}

void ViewController::rebuildMainContainer(bool replace, const QString& routingNotice) {
  if (!replace && mixerPanel) return;
  if (mixerPanel) {
    mixerPanel->stopTimer();
    mixerPanel->hide();
    delete mixerPanel;
  }
  mixerPanel = new MixerPanel(this, routingNotice);
  mixerPanel->setGeometry(rect());
  updateGeometry();
}

void ViewController::removeDeviceFunc() {
  notConnectedView->show();
  notConnectedView->raise();
  if (mixerPanel) mixerPanel->hide();
  updateGeometry();
  // After a firmware-mode change the unit restarts: the notice says so here, instead of a
  // message box over this view.
  notConnectedView->label->setText(app_->takeModeChange() ? NotConnectedView::modeChangeText()
                                                       : NotConnectedView::notConnectedText());
  app_->setMenusEnabled(false);
  auto& s = DeviceState::shared();
  s.timestamp = nowSeconds();
  s.unitsReady = false;
  s.pollEnabled = false;
  unitPresent_ = false;
  ++arrivalGeneration_;
  interfaceDevice.reset();
  aggregateDevice.reset();
  if (auto inputs = s.inputUnits())
    for (const auto& u : *inputs) {
      u->setVolumeIntensity(0);
      u->stop();
    }
  if (auto outputs = s.outputUnits())
    for (const auto& u : *outputs) {
      u->setVolumeIntensity(0);
      u->stop();
    }
}

// ------------------------------------------------------------------ AppDelegate

AppDelegate::AppDelegate(std::shared_ptr<UsbBus> bus, std::shared_ptr<AudioHardware> hardware) : bus_(std::move(bus)) {
  window = new QMainWindow;
  window->setWindowTitle("K5 Pro Controller");
  viewController = new ViewController(this, std::move(hardware));
  // On a screen smaller than the window's design size the panel scrolls.
  window->setCentralWidget(makeContentScroller(viewController, window));
  sampleMenu = new QMenu(tr("采样率"));
  modeMenu = new QMenu(tr("模式切换"));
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

  registerHotPlug(bus_);

  settingsMenu = new QMenu(tr("设置"), window);
  settingsMenu->addMenu(sampleMenu);
  settingsMenu->addMenu(modeMenu);
  std::uint8_t mode = 0;
  DeviceLink::GetFirmwareMode(mode);
  fillSampleMenu(mode);
  for (const auto& m : firmwareModeItems()) {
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
  setMenusEnabled(false);
}

void AppDelegate::fillSampleMenu(int mode) {
  sampleMenu->clear();
  lastItem = nullptr;
  for (const auto& title : sampleRateTitles(mode)) {
    QAction* item = sampleMenu->addAction(QString::fromStdString(title));
    item->setCheckable(true);
    connect(item, &QAction::triggered, this, [this, item] { clickOutline(item); });
  }
}

void AppDelegate::clickOutline(QAction* item) {
  auto& s = DeviceState::shared();
  auto agg = s.aggregateDevice.load();
  if (!agg) {
    item->setChecked(item == lastItem);
    return;
  }
  s.setSampleRate(item->text().toStdString());
  NotificationCenter::defaultCenter().post(notes::sampleRateShown);
  const double rate = QString(item->text()).remove("Hz").toDouble();
  const auto current = agg->nominalSampleRate();
  if (current && *current == rate) {
    item->setChecked(item == lastItem);  // Qt flipped it; the marks stay as they were
    return;
  }
  agg->setNominalSampleRate(rate);
  setChecked(lastItem, false);
  setChecked(item, true);
  lastItem = item;
}

void AppDelegate::clickModeChange(ModeMenuItem* item) {
  setChecked(lastModeItem, false);
  modeChangePending_ = true;
  if (item->index && *item->index >= 0 && *item->index <= 255)
    DeviceLink::SetFirmwareMode(static_cast<std::uint8_t>(*item->index));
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

bool AppDelegate::takeModeChange() {
  const bool pending = modeChangePending_;
  modeChangePending_ = false;
  if (modeNotice_) modeNotice_->close();
  return pending;
}

void AppDelegate::syncMenus(int mode) {
  auto agg = DeviceState::shared().aggregateDevice.load();
  const auto rate = agg ? agg->nominalSampleRate() : std::nullopt;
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
  if (path.isEmpty()) return;
  importSettings(path);
}

void AppDelegate::importSettings(const QString& path) {
  const ImportResult r = SettingsFile::shared().importFile(path.toStdString());
  if (r.applied) return;
  QMessageBox* box = makeImportAlert(window, r.alert);
  box->setAttribute(Qt::WA_DeleteOnClose);
  // open(), not exec(): like a sheet, the alert blocks the main window only, and the
  // event loop (the poll, the meters) runs on while it is up.
  box->open();
}

QMessageBox* AppDelegate::makeImportAlert(QWidget* parent, const ImportAlert& a) {
  return makeFileAlert(parent, tr(a.messageText.c_str()), tr(a.informativeText.c_str()), tr(a.button.c_str()));
}

QMessageBox* AppDelegate::makeFileAlert(QWidget* parent, const QString& text, const QString& informative,
                                        const QString& button) {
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
  if (dialog.exec() != QDialog::Accepted || dialog.selectedFiles().isEmpty()) return;
  exportSettings(dialog.selectedFiles().first());
}

bool AppDelegate::exportSettings(const QString& path) {
  std::string reason;
  if (SettingsFile::shared().exportFile(path.toStdString(), &reason)) return true;
  QString informative = tr("设置文件“%1”未能存储。").arg(QDir::toNativeSeparators(path));
  if (!reason.empty()) informative += "\n" + QString::fromStdString(reason);
  QMessageBox* box = makeFileAlert(window, tr("警告"), informative, tr("确定"));
  box->setAttribute(Qt::WA_DeleteOnClose);
  box->open();
  return false;
}

}  // namespace k5::ui
