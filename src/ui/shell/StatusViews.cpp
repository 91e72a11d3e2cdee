/*
 * Builds the not-connected view, a picture above one red label, and the bottom status line, whose
 * labels are filled from a DeviceState. The view's texts are static functions, so the window
 * controller can put any of them into the shared label. The status line refreshes itself from
 * notifications for device added or removed, panel ready, sample rate shown and serial number
 * read. It also polls the settings store every five seconds for a write problem.
 */
#include "ui/shell/StatusViews.h"

#include <QHBoxLayout>
#include <QPainter>
#include <QPointer>
#include <QTimer>
#include <QVBoxLayout>

#include "core/state/NotificationNames.h"
#include "core/state/SettingsStore.h"
#include "core/state/DeviceState.h"
#include "core/util/MainQueue.h"
#include "ui/widgets/Assets.h"

namespace k5::ui {

QString NotConnectedView::notConnectedText() { return tr("当前设备未连接，请连接设备后使用！"); }
QString NotConnectedView::initialisingText() { return tr("初始化中..."); }
QString NotConnectedView::wrongModeText() { return tr("设备模式被修改，请重启设备！"); }
QString NotConnectedView::noAccessText() {
  return tr("设备已连接，但当前用户无权访问。请安装 udev 规则（70-k5-pro.rules），然后重新插拔设备。");
}
QString NotConnectedView::modeChangeText() { return tr("更改固件模式后，需重启声卡才能生效！"); }

NotConnectedView::NotConnectedView(QWidget* parent) : QWidget(parent) {
  setObjectName("ZELUnconnectedView");
  setAutoFillBackground(true);
  QPalette pal = palette();
  pal.setColor(QPalette::Window, QColor(24, 24, 28));
  setPalette(pal);
  auto* outer = new QVBoxLayout(this);
  auto* picture = new QLabel(this);
  picture->setPixmap(asset("shebeiweilianjie", QSize(160, 160)));
  picture->setAlignment(Qt::AlignCenter);
  // The label starts with the not-connected text; the window controller replaces it as the
  // connection changes.
  label = new QLabel(notConnectedText(), this);
  label->setTextFormat(Qt::PlainText);
  label->setWordWrap(true);
  QFont f = label->font();
  f.setPointSizeF(20);
  label->setFont(f);
  label->setStyleSheet("color: #d81e06;");
  label->setAlignment(Qt::AlignCenter);
  // The stretches above and below keep the picture and label centred vertically.
  outer->addStretch();
  outer->addWidget(picture);
  outer->addSpacing(16);
  outer->addWidget(label);
  outer->addStretch();
}

StatusLine::StatusLine(const DeviceState& state, QWidget* parent) : QWidget(parent), state_(state) {
  setObjectName("ZELBottomView");
  auto* stackView = new QHBoxLayout(this);
  stackView->setContentsMargins(0, 0, 0, 0);
  stackView->setSpacing(1);
  // Looping over pointers to the members lets one loop create and style every label, the save
  // label included; stretch factor 1 gives them equal widths.
  for (QLabel** l : {&namel, &snl, &softVersionl, &otgStatus, &samplel, &bufferl, &savel}) {
    *l = new QLabel(this);
    // The device's strings are its own text, never markup.
    (*l)->setTextFormat(Qt::PlainText);
    QFont f = (*l)->font();
    f.setPointSizeF(12);
    (*l)->setFont(f);
    (*l)->setAlignment(Qt::AlignCenter);
    (*l)->setStyleSheet("color: #c8c8c8; background: #1c1c22;");
    stackView->addWidget(*l, 1);
  }
  // Nothing here shows the buffer label again; the save label, in red, appears only while a
  // problem exists.
  bufferl->hide();
  savel->setStyleSheet("color: #d81e06; background: #1c1c22;");
  savel->hide();
  // A write that failed is tried again now and then; the store said it once in the log.
  auto* saveCheck = new QTimer(this);
  connect(saveCheck, &QTimer::timeout, this, &StatusLine::checkSettingsSaved);
  // 5000 ms gives a retry and refresh every five seconds; the immediate call sets the label for
  // the current state.
  saveCheck->start(5000);
  checkSettingsSaved();
  // The labels are filled at once and again whenever a raw device is added or the panel reports
  // ready.
  addDeviceFunc();
  observers_.push_back(observe(notes::rawDeviceAdded, [this](const Notification&) { addDeviceFunc(); }));
  observers_.push_back(observe(notes::panelReady, [this](const Notification&) { addDeviceFunc(); }));
  observers_.push_back(observe(notes::rawDeviceRemoved, [this](const Notification&) { removeDeviceFunc(); }));
  observers_.push_back(observe(notes::sampleRateShown, [this](const Notification&) {
    // Also posted from the audio listener thread: touch the label on the main queue only.
    QPointer<StatusLine> self(this);
    // The QPointer becomes null if the line is destroyed before the posted task runs, and the task
    // then does nothing.
    MainQueue::main().post([self] {
      if (self) self->sampleRateShown();
    });
  }));
  observers_.push_back(observe(notes::serialNumberRead, [this](const Notification&) { serialNumberRead(); }));
}

// Also sets the fixed OTG caption, shown only for units with an OTG port.
void StatusLine::addDeviceFunc() {
  const auto& s = state_;
  serialNumberRead();
  softVersionl->setText(firmwareText(s.deviceVersion));
  otgStatus->setText("OTG MAX:");
  sampleRateShown();
  otgStatus->setVisible(s.hasOtgPort);
}

QString StatusLine::firmwareText(const std::string& version) {
  // An empty version gives 固件:未知 rather than a bare "固件:v".
  if (version.empty()) return tr("固件") + ":" + tr("未知");
  return tr("固件") + ":v" + QString::fromStdString(version);
}

void StatusLine::checkSettingsSaved() {
  auto& store = SettingsStore::shared();
  // The write is retried only while a problem is recorded, and the problem is read again
  // afterwards, so a successful retry hides the label on the same tick.
  if (!store.saveProblem().empty()) store.retrySave();
  const std::string problem = store.saveProblem();
  savel->setText(problem.empty() ? QString() : tr("设置未保存") + ": " + QString::fromStdString(problem));
  savel->setToolTip(savel->text());
  savel->setVisible(!problem.empty());
}

void StatusLine::removeDeviceFunc() {
  // The save label is left alone, since the settings problem does not depend on the unit.
  for (QLabel* l : {namel, snl, softVersionl, otgStatus, samplel, bufferl}) l->setText(QString());
}

void StatusLine::sampleRateShown() {
  samplel->setText(tr("采样率") + ":" + QString::fromStdString(state_.sampleRate()));
}

void StatusLine::serialNumberRead() {
  const auto& s = state_;
  namel->setText(QString::fromStdString(s.deviceName));
  snl->setText(tr("序列号") + QString::fromUtf8("：") + QString::fromStdString(s.deviceSn));
}

}  // namespace k5::ui
