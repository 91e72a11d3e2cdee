#include "ui/dsp/DspWindow.h"

#include <QCloseEvent>
#include <QBoxLayout>
#include <QPointer>
#include <QScreen>
#include <QScrollArea>
#include <thread>

#include "core/state/DeviceState.h"
#include "core/util/Diagnostics.h"
#include "core/util/MainQueue.h"
#include "dsp/DspSync.h"
#include "dsp/PresetLibrary.h"
#include "ui/dsp/DRCView.h"
#include "ui/dsp/EQView.h"
#include "ui/dsp/MainView.h"
#include "ui/dsp/ReverbView.h"
#include "ui/matrix/Strips.h"
#include "ui/widgets/ScreenFit.h"

namespace k5::ui {

DspWindow::DspWindow(DeviceState& state, QWidget* owner) : QWidget(owner, Qt::Window), state_(state) {
  setAttribute(Qt::WA_DeleteOnClose);
  setWindowTitle("DSP Audio Effects ");
  setObjectName("dspWindow");
  // The window itself holds the focus when it opens, so no value box shows a caret until
  // the user picks one; Tab goes on to the controls.
  setFocusPolicy(Qt::StrongFocus);
  setAutoFillBackground(true);
  QPalette pal = palette();
  pal.setColor(QPalette::Window, QColor(30, 31, 36));
  pal.setColor(QPalette::WindowText, QColor(220, 222, 228));
  setPalette(pal);

  // The sections sit in a scroll area: on a screen smaller than the window they scroll.
  auto* content = new QWidget;
  auto* outer = new QVBoxLayout(this);
  outer->setContentsMargins(0, 0, 0, 0);
  outer->addWidget(makeContentScroller(content, this));
  eqView = new EqView(state, content);
  drcView = new CompressorView(state, content);
  reverbView = new ReverbView(state, content);
  mainView = new OutputStageView(state, content);
  auto* rows = new QVBoxLayout(content);
  rows->setContentsMargins(6, 6, 6, 6);
  rows->setSpacing(8);
  auto* top = new QHBoxLayout;
  top->setSpacing(6);
  top->addWidget(eqView, 1);
  top->addWidget(drcView);
  auto* bottom = new QHBoxLayout;
  bottom->setSpacing(8);
  bottom->addWidget(reverbView, 1);
  mainView->setFixedWidth(300);
  bottom->addWidget(mainView);
  rows->addLayout(top, 11);
  rows->addLayout(bottom, 7);

  mainView->exportCallBack = [this] { exportPreset(); };
  mainView->importCallBack = [this] { importPreset(); };
  mainView->saveCallBack = [] { dsp::saveToDevice(); };
  mainView->selectCallBack = [this](const QString&, const DSPSetting& s) { applySetting(s); };

  timer_ = new QTimer(this);
  timer_->setInterval(kMeterIntervalMs);
  // Precise: the coarse default would stretch 5 ms to whatever the event loop allows. Qt
  // timers keep firing while a control is dragged or a menu is open.
  timer_->setTimerType(Qt::PreciseTimer);
  connect(timer_, &QTimer::timeout, this, &DspWindow::refreshMeters);
  fitWindowToScreen(this, {kWidth, kHeight});
}

DspWindow::~DspWindow() {
  // Destroyed with its owner without a close (the panel rebuilt): end the editing all the same.
  if (!closed_) endEditing();
  diagLine("ZELDSPViewController");
}

void DspWindow::showEvent(QShowEvent* e) {
  QWidget::showEvent(e);
  if (scheduled_) return;
  scheduled_ = true;
  fitWindowToScreen(this, {kWidth, kHeight});
  setFocus(Qt::ActiveWindowFocusReason);
  QPointer<DspWindow> self(this);
  MainQueue::main().after(kInitialReadDelay, [self] {
    if (self && !self->closed_) self->initialRead();
  });
}

void DspWindow::closeEvent(QCloseEvent* e) {
  if (!closed_) endEditing();
  QWidget::closeEvent(e);
}

void DspWindow::endEditing() {
  closed_ = true;
  state_.hasPopUpWindow = false;
  dsp::setEditing(false);
  stopTimer();
}

void DspWindow::showSetting(const DSPSetting& s) {
  eqView->show(s);
  drcView->show(s);
  reverbView->show(s);
  mainView->show(s);
}

void DspWindow::initialRead() {
  if (closed_) return;
  const DSPSetting s = dsp::readAll();
  state_.dspSetting = std::make_shared<DSPSetting>(s);
  showSetting(s);
  startTimer();
}

void DspWindow::startTimer() {
  if (!closed_) timer_->start();
}

void DspWindow::stopTimer() { timer_->stop(); }

void DspWindow::refreshMeters() {
  const auto meters = dsp::readMeters();
  ++ticks_;
  if (!meters) return;  // a failed or short read leaves every meter as it was
  eqView->showMeters(*meters);
  drcView->showMeters(*meters);
  reverbView->showMeters(*meters);
  mainView->showMainMeters(*meters);
}

void DspWindow::applySetting(const DSPSetting& setting) {
  if (closed_) return;
  // No meter read may come between the 63 writes.
  stopTimer();
  showSetting(setting);
  dsp::writeAll(setting);
  std::this_thread::yield();
  startTimer();
}

std::optional<DSPSetting> DspWindow::collectSetting() const {
  const auto& last = state_.dspSetting;
  if (!last) return std::nullopt;
  DSPSetting s = *last;
  eqView->collect(s);
  drcView->collect(s);
  reverbView->collect(s);
  mainView->collect(s);
  return s;
}

void DspWindow::exportPreset() {
  const auto setting = collectSetting();
  if (!setting) return;  // nothing read yet, nothing to export
  // The save dialog opens on the library, so it must exist first; the export reports it.
  if (!PresetLibrary::ensureFolder(false)) return;
  if (!PresetDialogs::chooseSaveFile) return;
  const QString path = PresetDialogs::chooseSaveFile(this, QString::fromStdString(PresetLibrary::folder()));
  if (path.isEmpty()) return;
  PresetLibrary::exportPreset(*setting, path.toStdString());
}

void DspWindow::importPreset() {
  if (!PresetDialogs::chooseOpenFile) return;
  const QString path = PresetDialogs::chooseOpenFile(this);
  if (path.isEmpty()) return;
  QPointer<DspWindow> self(this);
  PresetLibrary::importPreset(path.toStdString(), [self](const DSPSetting& s) {
    if (self) self->applySetting(s);
  });
}

void installDspWindow(DeviceState& state) {
  SourceStrip::openDspWindow = [&state](QWidget* owner) -> QWidget* {
    auto* window = new DspWindow(state, owner);
    window->show();
    return window;
  };
}

}  // namespace k5::ui
