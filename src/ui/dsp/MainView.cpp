/*
 * Builds the main output section: a stereo output meter, the main level knob, the preset picker
 * and the import, export and save buttons. The knob writes its parameter to the device at once.
 * The preset list and the three buttons hand their work to callbacks that the owning window sets,
 * and each is skipped while unset. The knob counts from 0, and the device value in dB is the knob
 * value minus 60.
 */
#include "ui/dsp/MainView.h"

#include <QGridLayout>
#include <QHBoxLayout>
#include <QPointer>
#include <QVBoxLayout>

#include "core/util/MainQueue.h"
#include "dsp/DspSync.h"
#include "ui/widgets/Assets.h"

namespace k5::ui {

namespace {
const QColor kMainColor(90, 200, 140);
const QStringList kOutScale{"0", "-10", "-20", "-30", "-40", "-50", "-60"};
constexpr double kSaveLockSeconds = 0.3;

// A 30 by 30 icon button whose disabled style darkens it, which is how the save button shows its
// lock.
QPushButton* imageButton(const QString& image, const QString& tip, QWidget* parent) {
  auto* b = new QPushButton(parent);
  b->setFixedSize(30, 30);
  b->setIcon(QIcon(asset(image, QSize(22, 22))));
  b->setIconSize(QSize(22, 22));
  b->setToolTip(tip);
  b->setCursor(Qt::PointingHandCursor);
  b->setStyleSheet(
      "QPushButton { background: #1b1c20; border: 1px solid #4a4d57; border-radius: 4px; }"
      "QPushButton:hover { border-color: #7a7e8a; } QPushButton:disabled { background: #101114; }");
  return b;
}
}  // namespace

OutputStageView::OutputStageView(DeviceState& state, QWidget* parent) : DspSection("MAIN", kMainColor, parent) {
  QWidget* box = containView;
  main_out = new StereoMeter("MAIN OUT", kOutScale, kMainColor, box);
  // The knob's position is the dB level plus 60, and the labels beside it read -60 and 12 at its
  // two ends.
  circle = new MainLevelKnob(state, box);
  circle->setFixedSize(110, 110);
  circle->bindField(*findDspField("MainOut"));
  leftLabel = new QLabel("-60", box);
  rightLabel = new QLabel("12", box);
  titleLabel = new QLabel(box);
  titleLabel->setAlignment(Qt::AlignCenter);
  QFont big = titleLabel->font();
  big.setPointSizeF(14);
  big.setBold(true);
  titleLabel->setFont(big);
  titleLabel->setStyleSheet("color: #e6e6e6;");
  for (QLabel* l : {leftLabel, rightLabel}) l->setStyleSheet("color: #8c9098; font-size: 9pt;");
  sbtn = new PresetButton(box);
  sbtn->setFixedWidth(130);
  importBtn = imageButton("import", tr("导入"), box);
  exportBtn = imageButton("export", tr("导出"), box);
  saveBtn = imageButton("save", tr("保存"), box);
  logoV = new QLabel(box);
  logoV->setPixmap(asset("dsp_logo", QSize(120, 36)));
  logoV->setAlignment(Qt::AlignCenter);

  auto* row = new QHBoxLayout(box);
  row->setContentsMargins(0, 0, 0, 0);
  row->setSpacing(10);
  row->addWidget(main_out);
  auto* right = new QVBoxLayout;
  right->setSpacing(6);
  right->addWidget(logoV);
  right->addWidget(titleLabel);
  auto* knobRow = new QGridLayout;
  knobRow->setHorizontalSpacing(0);
  // The knob spans both rows of the middle column and the end labels sit in the bottom row; equal
  // stretch on the two outer columns keeps the knob centred.
  knobRow->addWidget(circle, 0, 1, 2, 1, Qt::AlignCenter);
  knobRow->addWidget(leftLabel, 1, 0, Qt::AlignRight | Qt::AlignBottom);
  knobRow->addWidget(rightLabel, 1, 2, Qt::AlignLeft | Qt::AlignBottom);
  knobRow->setColumnStretch(0, 1);
  knobRow->setColumnStretch(2, 1);
  right->addLayout(knobRow);
  right->addSpacing(8);
  auto* presetLabel = new QLabel(tr("预设"), box);
  presetLabel->setStyleSheet("color: #8c9098;");
  right->addWidget(presetLabel);
  right->addWidget(sbtn, 0, Qt::AlignLeft);
  auto* buttons = new QHBoxLayout;
  buttons->setSpacing(8);
  buttons->addWidget(importBtn);
  buttons->addWidget(exportBtn);
  buttons->addWidget(saveBtn);
  buttons->addStretch(1);
  right->addLayout(buttons);
  right->addStretch(1);
  row->addLayout(right, 1);

  // The list drops down from the selection button as a pop-up window of its own, so that
  // the window's edge does not cut it off.
  selectView = new PresetPopup(this);
  selectView->setWindowFlags(Qt::Popup | Qt::FramelessWindowHint);
  selectView->setFixedWidth(130);
  selectView->hide();

  circle->callBack = [this](int v) { mainOutChanged(v); };
  sbtn->touchCallBack = [this] { toggleList(); };
  // A pick puts the preset's name on the button and closes the list before the owner applies the
  // setting.
  selectView->callBack = [this](const QString& name, const DSPSetting& s) {
    sbtn->setTitle(name);
    selectView->hide();
    if (selectCallBack) selectCallBack(name, s);
  };
  connect(importBtn, &QPushButton::clicked, this, [this] {
    if (importCallBack) importCallBack();
  });
  connect(exportBtn, &QPushButton::clicked, this, [this] {
    if (exportCallBack) exportCallBack();
  });
  connect(saveBtn, &QPushButton::clicked, this, [this] { saveClicked(); });
  // Starts the knob at the bottom: -60 dB puts it at position 0.
  showMainOut(-60.0f);
}

void OutputStageView::showMainMeters(const LeverMeters& m) {
  // Both sides on the same scale: the same level reads the same on left and right.
  main_out->showLevels(m.MainOut1, 60, m.MainOut2, 60);
}

void OutputStageView::showMainOut(float m) {
  // Only moves the knob and the title and sends nothing; valueNum keeps the knob position, not the
  // dB value.
  circle->setValue(m + 60.0);
  circle->valueNum = m + 60.0f;
  titleLabel->setText(dspw::shortText(m) + "dB");
}

void OutputStageView::mainOutChanged(int value) {
  // A knob value of 66 becomes 6.00 dB, which is written straight to the knob's bound address.
  const float db = dspw::roundedTwoDecimals(value - 60.0);
  titleLabel->setText(dspw::twoDecimals(value - 60.0));
  dsp::writeParam(circle->address(), db);
  circle->valueNum = static_cast<float>(value);
}

void OutputStageView::saveClicked() {
  // Clicks during the 0.3 s lock are dropped, so at most one save starts per lock; the QPointer
  // keeps the delayed unlock from touching a destroyed button.
  if (!saveBtn->isEnabled()) return;
  if (saveCallBack) saveCallBack();
  saveBtn->setEnabled(false);
  QPointer<QPushButton> button(saveBtn);
  MainQueue::main().after(kSaveLockSeconds, [button] {
    if (button) button->setEnabled(true);
  });
}

void OutputStageView::toggleList() {
  if (selectView->isVisible()) {
    selectView->hide();
    return;
  }
  // The press on the button that closed the list is not a request to open it again.
  if (selectView->closedByPressJustNow()) return;
  // The list is reloaded on each opening, so it shows the library as it is at that moment.
  selectView->reloadList();
  selectView->popUp(sbtn);
}

}  // namespace k5::ui
