/*
 * Vertical parameter sliders and check switches for the DSP window. A TitledSlider combines a
 * DspSlider, a scale column and an editable value box. Drags and wheel steps are debounced for
 * kSettleSeconds before the value is written with dsp::writeParam, while a typed value is written
 * at once. While a change settles, the widget holds state_.poll and releases it on send, cancel or
 * destruction. With state_.link on, a sent value is posted on notes::sliderWheel, and the widget
 * at the mirrored address applies it without posting again.
 */
#include "ui/dsp/DspSliders.h"

#include <QHBoxLayout>
#include <QPainter>
#include <QPointer>
#include <QVBoxLayout>
#include <algorithm>
#include <cmath>

#include "core/state/NotificationNames.h"
#include "core/util/MainQueue.h"
#include "ui/dsp/DspLook.h"
#include "ui/dsp/DspMeters.h"
#include "ui/dsp/DspWidgetLogic.h"
#include "ui/widgets/Accessibility.h"
#include "ui/widgets/Assets.h"

namespace k5::ui {

using dspw::shortText;
using dspw::twoDecimals;
using dsplook::columnWidth;
using dsplook::kSettleSeconds;
using dsplook::makeLabel;

DspSlider::DspSlider(const QString& image, QColor c, QWidget* parent)
    : StepSlider(Qt::Vertical, parent), imageName(image), color(c) {
  setMinimumSize(22, 80);
}

double DspSlider::handleY(double value) const {
  const double span = maximum() - minimum();
  // An empty range puts the handle at the bottom. Otherwise the minimum is at the bottom, the
  // maximum at the top, and the handle's centre stays half a handle height inside each end.
  const double frac = span > 0 ? (value - minimum()) / span : 0;
  const double top = kHandleHeight / 2.0, bottom = height() - kHandleHeight / 2.0;
  return bottom - frac * (bottom - top);
}

void DspSlider::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  constexpr int knobW = 22;
  const double top = kHandleHeight / 2.0, bottom = height() - kHandleHeight / 2.0;
  const double y = handleY(sliderPosition());
  const double cx = width() / 2.0;
  p.setPen(Qt::NoPen);
  p.setBrush(QColor(18, 19, 22));
  p.drawRoundedRect(QRectF(cx - 2.5, top, 5, bottom - top), 2, 2);
  p.setBrush(color);
  // The coloured part of the track runs from the handle down to the bottom, so it grows with the
  // value.
  p.drawRoundedRect(QRectF(cx - 2.5, y, 5, bottom - y), 2, 2);
  if (hasFocus()) paintFocusRing(p, rect());
  const QRectF knob(cx - knobW / 2.0, y - kHandleHeight / 2.0, knobW, kHandleHeight);
  const QPixmap pm = asset(imageName, knob.size().toSize());
  if (!pm.isNull()) {
    p.drawPixmap(knob.topLeft(), pm);
  } else {
    p.setBrush(QColor(200, 200, 205));
    p.drawRoundedRect(knob, 3, 3);
  }
}

// Drops the hold that a pending settle may still own, since a destroyed widget's timer no longer
// reaches release.
TitledSlider::~TitledSlider() { state_.poll.release(this); }

TitledSlider::TitledSlider(DeviceState& state, const DspField& field, const QString& t, const QStringList& labels,
                           const QString& image, QColor c, QWidget* parent)
    : DspParameterView(parent), title(t), textArray(labels), color(c), imageName(image), state_(state) {
  auto* lay = new QVBoxLayout(this);
  lay->setContentsMargins(0, 0, 0, 0);
  lay->setSpacing(3);
  titleView = new TitledField(title, color, this);
  slider = new DspSlider(imageName, color, this);
  slider->setRange(static_cast<int>(std::lround(field.min)), static_cast<int>(std::lround(field.max)));
  slider->setPageStep(1);
  // The initial position is set under programmatic_, so it is not taken for a user change and
  // sends nothing.
  programmatic_ = true;
  slider->setValue(-30);
  programmatic_ = false;
  // Scale labels beside the slider, spread over its travel.
  auto* scale = new MeterColumn(labels, 0, false, this);
  scale->setFixedWidth(20);
  auto* row = new QHBoxLayout;
  row->setSpacing(2);
  row->addWidget(scale);
  row->addWidget(slider);
  lay->addWidget(titleView);
  lay->addLayout(row, 1);
  setFixedWidth(columnWidth(kSliderWidth, titleView->titleLable));
  connect(slider, &QSlider::valueChanged, this, [this](int) {
    if (!programmatic_) userChanged();
  });
  // Wheel steps take the same settle path as drags.
  slider->wheelCallBack = [this](StepSlider*) { userChanged(); };
  bindField(field);
  titleView->textDidEndChange = [this](const QString& text) { editEnded(text); };
  linkObserver_ = observe(notes::sliderWheel, [this](const Notification& n) { linkReceived(n); });
}

void TitledSlider::addressChanged() {
  slider->setAccessibleName(accessibleTitle(title));
  titleView->titleTextFeild->setAccessibleName(accessibleTitle(title) + " value");
}

void TitledSlider::setTitleValue(const QString& text) {
  titleView->setTitleValue(text);
  // A text that is not a number also yields 0, since QString::toFloat returns 0 on failure.
  valueNum = text.isEmpty() ? 0.0f : text.toFloat();
}

void TitledSlider::setPosition(double v) {
  programmatic_ = true;
  // The clamp keeps the rounded value inside int range before the cast.
  slider->setValue(static_cast<int>(std::lround(std::clamp(v, -1e6, 1e6))));
  programmatic_ = false;
}

void TitledSlider::showValue(double v) {
  setPosition(v);
  setTitleValue(twoDecimals(v));
}

void TitledSlider::send(bool post, float value) {
  dsp::writeParam(address(), value);
  valueNum = value;
  if (post && state_.link) NotificationCenter::defaultCenter().post(notes::sliderWheel, linkPayload(value));
}

void TitledSlider::userChanged() {
  const int i = slider->value();
  // Each change bumps the generation; only the timer of the latest change still matches. Changes
  // at 0 s and 0.1 s give timers at 0.2 s (stale, ignored) and 0.3 s, which sends.
  const unsigned generation = ++generation_;
  settling_ = true;
  state_.poll.hold(this);
  QPointer<TitledSlider> self(this);
  MainQueue::main().after(kSettleSeconds, [self, generation, i] {
    // A widget destroyed meanwhile, or a newer change, leaves this timer with nothing to do.
    if (!self || generation != self->generation_) return;
    self->settling_ = false;
    self->state_.poll.release(self.data());
    self->send(true, static_cast<float>(i));
    self->titleView->setTitleValue(shortText(i));
  });
}

void TitledSlider::editEnded(const QString& text) {
  const auto typed = dspw::parseNumber(text);
  if (!typed) {
    // Text that is not a number is replaced by the value shown before.
    titleView->setTitleValue(titleView->titleValue);
    return;
  }
  const auto shown = dspw::parseNumber(titleView->titleValue);
  // Re-entering the shown number sends nothing, even when focus merely leaves the box.
  if (shown && *typed == *shown) return;
  double x = *typed;
  if (x > slider->maximum()) x = slider->maximum();
  if (x < slider->minimum()) x = slider->minimum();
  // Bumping the generation cancels any pending settle, so a drag in progress cannot overwrite the
  // typed value afterwards.
  ++generation_;
  settling_ = false;
  state_.poll.release(this);
  setPosition(x);
  // The clamped typed number is sent as is, while the slider shows it rounded to a whole step.
  send(true, static_cast<float>(x));
  titleView->setTitleValue(shortText(x));
}

void TitledSlider::linkReceived(const Notification& n) {
  DspParamAddress from;
  float x = 0;
  if (!readLinkPayload(n, from, x)) return;
  const auto mirror = dsp::mirrorAddress(from);
  // Only the widget whose address is the mirror of the sender's acts; all other sliders ignore the
  // notification.
  if (!mirror || *mirror != address()) return;
  setPosition(x);
  // post = false, so the mirrored change is not posted again and a linked change travels once.
  send(false, x);
  titleView->setTitleValue(shortText(x));
}

TitledCheckbox::TitledCheckbox(DeviceState& state, const QString& t, const QString& m, QColor c, QWidget* parent)
    : DspParameterView(parent), mark(m), title(t), color(c), state_(state) {
  auto* lay = new QVBoxLayout(this);
  lay->setContentsMargins(0, 0, 0, 0);
  lay->setSpacing(4);
  titleLable = makeLabel(title, color, 8, this);
  btn = new QPushButton(this);
  btn->setCheckable(true);
  // The link switch shows the stored link state; the others start on until the first read.
  btn->setChecked(mark == "link" ? state_.link : true);
  btn->setFlat(true);
  btn->setFixedSize(28, 28);
  btn->setIconSize(QSize(24, 24));
  btn->setCursor(Qt::PointingHandCursor);
  btn->setStyleSheet("QPushButton { border: none; background: transparent; }");
  lay->addWidget(titleLable);
  lay->addWidget(btn, 0, Qt::AlignHCenter);
  lay->addStretch(1);
  restyle();
  btn->setAccessibleName(title.simplified());
  connect(btn, &QPushButton::clicked, this, [this](bool on) { clicked(on); });
}

void TitledCheckbox::restyle() { btn->setIcon(QIcon(asset(btn->isChecked() ? "select" : "un_select", QSize(24, 24)))); }

void TitledCheckbox::setOn(bool on) {
  btn->setChecked(on);
  restyle();
}

void TitledCheckbox::clicked(bool on) {
  // Keeps the button in step with `on` before the icon is refreshed.
  if (btn->isChecked() != on) btn->setChecked(on);
  restyle();
  if (mark == "link") {
    // The link switch only changes the stored link state and writes nothing to the device.
    state_.link = on;
    return;
  }
  // Other switches send 1 for on and 0 for off to their own address, with no settle delay and no
  // link mirroring.
  valueNum = on ? 1.0f : 0.0f;
  dsp::writeParam(address(), valueNum);
}

}  // namespace k5::ui
