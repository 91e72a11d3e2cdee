/*
 * Level meters for the DSP window: each meter pairs a title box holding the level as text with a
 * MeterColumn of bars. New readings are stored at once, but drawing waits for MeterFrameClock,
 * which gathers all pending redraws and runs them together from one 16 ms single-shot timer. A
 * MeterColumn caches its scale and empty slots in a pixmap that is rebuilt only when the size
 * changes, and paints the bars' gradients over it on each paint. TitledMeter and StereoMeter turn
 * a linear level into a bar fraction and text through dspw::meterReading, then hand the fraction
 * to the column and the text to the title box.
 */
#include "ui/dsp/DspMeters.h"

#include <QApplication>
#include <QHBoxLayout>
#include <QLinearGradient>
#include <QPainter>
#include <QPointer>
#include <QTimer>
#include <QVBoxLayout>
#include <cmath>
#include <map>

#include "ui/dsp/DspLook.h"

namespace k5::ui {

using dsplook::columnWidth;
using dsplook::kDim;
using dsplook::kText;
using dsplook::makeLabel;
using dsplook::smallFont;

TitledReading::TitledReading(const QString& t, QColor c, QWidget* parent) : QWidget(parent), title(t), color(c) {
  auto* v = new QVBoxLayout(this);
  v->setContentsMargins(0, 0, 0, 0);
  v->setSpacing(1);
  titleLable = makeLabel(title, color, 8, this);
  titleLable->setFixedHeight(28);
  // The value text gets a fixed size, so that text changing many times a second never asks the
  // layout to run again.
  titleTextFeild = makeLabel("", kText, 8, this);
  titleTextFeild->setFixedSize(kMeterWidth, 19);
  titleTextFeild->setStyleSheet("background: #16171b; border: 1px solid #2c2e34; border-radius: 2px;");
  v->addWidget(titleLable);
  v->addWidget(titleTextFeild);
}

// The text is stored at once, so titleValue and TitledMeter::text() show the new value before the
// label is redrawn on the next frame.
void TitledReading::setTitleValue(const QString& text) {
  // An equal text is skipped only when it is not empty; an empty text always schedules a redraw.
  if (text == titleValue && !text.isEmpty()) return;
  titleValue = text;
  MeterFrameClock::request(this, [this] { titleTextFeild->setText(titleValue); });
}

TitledReadingPair::TitledReadingPair(const QString& t, QColor c, QWidget* parent) : QWidget(parent), title(t), color(c) {
  auto* v = new QVBoxLayout(this);
  v->setContentsMargins(0, 0, 0, 0);
  v->setSpacing(1);
  titleLable = makeLabel(title, color, 8, this);
  titleLable->setFixedHeight(28);
  auto* row = new QHBoxLayout;
  row->setSpacing(2);
  value1Lable = makeLabel("", kText, 8, this);
  value2Lable = makeLabel("", kText, 8, this);
  // Both value boxes share one height and style; their widths are left to the owner, which
  // StereoMeter fixes at 37 each.
  for (QLabel* l : {value1Lable, value2Lable}) {
    l->setFixedHeight(19);
    l->setStyleSheet("background: #16171b; border: 1px solid #2c2e34; border-radius: 2px;");
    row->addWidget(l);
  }
  v->addWidget(titleLable);
  v->addLayout(row);
}

void TitledReadingPair::setValues(const QString& v1, const QString& v2) {
  // Skips only when both texts are unchanged; otherwise both labels are set together on the next
  // frame.
  if (v1 == value1 && v2 == value2) return;
  value1 = v1;
  value2 = v2;
  MeterFrameClock::request(this, [this] {
    value1Lable->setText(value1);
    value2Lable->setText(value2);
  });
}

namespace {
struct FrameClock {
  QTimer* timer = nullptr;
  // Pending redraws are keyed by widget, so a second request before the frame replaces the first
  // one's apply rather than queueing it again; the QPointer tells flush whether the widget still
  // exists.
  std::map<QWidget*, std::pair<QPointer<QWidget>, std::function<void()>>> pending;
};
FrameClock& frameClock() {
  // A single clock serves every meter widget, created on first use.
  static FrameClock clock;
  return clock;
}
}  // namespace

void MeterFrameClock::request(QWidget* widget, std::function<void()> apply) {
  auto& c = frameClock();
  c.pending[widget] = {QPointer<QWidget>(widget), std::move(apply)};
  if (!c.timer) {
    // The timer is parented to the application object, so it lives as long as the application; it
    // is created only once.
    c.timer = new QTimer(qApp);
    c.timer->setInterval(16);
    c.timer->setSingleShot(true);
    QObject::connect(c.timer, &QTimer::timeout, [] { flush(); });
  }
  // The timer is started only when idle, so later requests join the frame already scheduled
  // instead of pushing its deadline back.
  if (!c.timer->isActive()) c.timer->start();
}

void MeterFrameClock::flush() {
  // The map is moved out and then cleared before any apply runs, so a request made from inside an
  // apply lands in a fresh map for the next frame.
  auto pending = std::move(frameClock().pending);
  frameClock().pending.clear();
  for (auto& [key, entry] : pending)
    if (entry.first) entry.second();  // widgets destroyed meanwhile are skipped
}

namespace {
constexpr int kScaleWidth = 20;
// The frame takes 1/1.17 of the height left after margins, so the band above it holds bars up to
// about 17% over full scale.
constexpr double kHeadroom = 0.17;  // room above the frame for bars that overshoot (+10 dB at D = 60)
}  // namespace

MeterColumn::MeterColumn(const QStringList& labels, int bars, bool headroom, QWidget* parent)
    : QWidget(parent), textArray(labels), fractions_(static_cast<std::size_t>(bars), 0.0), headroom_(headroom) {
  setMinimumSize(kScaleWidth + bars * 12, 100);
}

QSize MeterColumn::sizeHint() const { return {kScaleWidth + static_cast<int>(fractions_.size()) * 14 + 4, 150}; }

void MeterColumn::setFraction(int bar, double fraction) {
  auto& f = fractions_.at(static_cast<std::size_t>(bar));
  // Negative, zero and NaN fractions all become 0, since a comparison with NaN is false.
  if (!(fraction > 0)) fraction = 0;  // NaN too
  if (f == fraction) return;
  // The meters change 200 times a second; repaint only when the bar's pixels change (or its
  // gradient does: above 0.6 the end point moves with the fraction).
  const bool visible = barPixels(f) != barPixels(fraction) || (fraction > 0.6 && f != fraction) || (f == 0) != (fraction == 0);
  f = fraction;
  if (visible) MeterFrameClock::request(this, [this] { update(); });
}

QRectF MeterColumn::frame() const {
  // With headroom and a 234 px widget: top = 234 × 0.17 / 1.17 + 4 = 38, bottom margin 6, so the
  // frame is 190 px high and a bar may rise 38 px above it.
  const double top = headroom_ ? height() * kHeadroom / (1 + kHeadroom) + 4 : 7;
  const double bottomMargin = headroom_ ? 6 : 7;
  return {static_cast<double>(kScaleWidth), top, width() - kScaleWidth - 2.0, height() - top - bottomMargin};
}

QRectF MeterColumn::slot(int bar) const {
  const QRectF f = frame();
  const int bars = static_cast<int>(fractions_.size());
  const double gap = 3;
  // Bars share the frame width, with 3 px between neighbours: a 50 px frame with 2 bars gives bw =
  // (50 − 3) / 2 = 23.5, and bar 1 starts 26.5 px from the left.
  const double bw = (f.width() - gap * (bars - 1)) / bars;
  return {f.left() + bar * (bw + gap), f.top(), bw, f.height()};
}

double MeterColumn::labelY(int i) const {
  const QRectF fr = frame();
  const int n = static_cast<int>(textArray.size());
  // An index outside the list puts the tick at the frame's bottom.
  if (i < 0 || i >= n) return fr.bottom();
  // Numbers stand where their value is on the scale from the first (top) to the last
  // (bottom) label, so a mistyped or uneven list cannot label a tick with another value.
  bool okTop = false, okBottom = false, ok = false;
  const double top = textArray.first().toDouble(&okTop), bottom = textArray.last().toDouble(&okBottom);
  const double v = textArray[i].toDouble(&ok);
  // With labels "10", "0", "-60", label "0" sits (10 − 0) / 70 = 1/7 of the way down the frame.
  if (okTop && okBottom && ok && top != bottom) return fr.top() + fr.height() * (top - v) / (top - bottom);
  // When any label is not a number, or the first and last are equal, ticks are spread evenly by
  // index; a single label goes to the bottom.
  return n > 1 ? fr.top() + fr.height() * i / (n - 1) : fr.bottom();
}

int MeterColumn::barPixels(double fraction) const { return static_cast<int>(std::lround(fraction * frame().height() * 2)); }

void MeterColumn::resizeEvent(QResizeEvent* e) {
  QWidget::resizeEvent(e);
  // A null pixmap never matches the new size, so the next paint rebuilds the cached scale.
  background_ = QPixmap();
}

void MeterColumn::paintEvent(QPaintEvent*) {
  // The cache is sized in device pixels, so moving to a screen with another pixel ratio rebuilds
  // it as well.
  if (background_.size() != size() * devicePixelRatioF()) {
    background_ = QPixmap(size() * devicePixelRatioF());
    background_.setDevicePixelRatio(devicePixelRatioF());
    background_.fill(Qt::transparent);
    QPainter b(&background_);
    b.setRenderHint(QPainter::Antialiasing);
    const QRectF fr = frame();
    // Scale labels, top to bottom, evenly over the frame.
    b.setFont(smallFont(7));
    const int n = static_cast<int>(textArray.size());
    for (int i = 0; i < n; ++i) {
      const double y = labelY(i);
      b.setPen(kDim);
      b.drawText(QRectF(0, y - 6, kScaleWidth - 3, 12), Qt::AlignRight | Qt::AlignVCenter, textArray[i]);
      b.setPen(QColor(60, 62, 70));
      b.drawLine(QPointF(kScaleWidth - 2, y), QPointF(fr.right(), y));
    }
    for (int bar = 0; bar < static_cast<int>(fractions_.size()); ++bar) b.fillRect(slot(bar), QColor(18, 19, 22));
  }
  QPainter p(this);
  p.drawPixmap(0, 0, background_);
  for (int bar = 0; bar < static_cast<int>(fractions_.size()); ++bar) {
    const double f = fractions_[static_cast<std::size_t>(bar)];
    if (f <= 0) continue;  // an empty bar has no gradient at all
    const QRectF sl = slot(bar);
    const double h = f * sl.height();
    const QRectF fill(sl.left(), sl.bottom() - h, sl.width(), h);
    // Unit coordinates of the bar: start at its bottom centre, end at gradientEnd × height.
    const double end = dspw::meterGradientEnd(f);
    QLinearGradient g(QPointF(fill.center().x(), fill.bottom()), QPointF(fill.center().x(), fill.bottom() - end * h));
    g.setColorAt(0.0, QColor::fromRgbF(0, 0.8f, 0));
    g.setColorAt(0.5, QColor::fromRgbF(1, 1, 0));
    g.setColorAt(1.0, QColor::fromRgbF(1, 0.6f, 0));
    p.fillRect(fill, g);
  }
}

TitledMeter::TitledMeter(const QString& t, const QString& v, const QStringList& labels, QColor c, QWidget* parent)
    : DspParameterView(parent), title(t), value(v), textArray(labels), color(c) {
  auto* lay = new QVBoxLayout(this);
  lay->setContentsMargins(0, 0, 0, 0);
  lay->setSpacing(2);
  titleView = new TitledReading(title, color, this);
  titleView->setTitleValue(value);
  bar = new MeterColumn(textArray, 1, true, this);
  lay->addWidget(titleView);
  lay->addWidget(bar, 1);
  // The column is at least kMeterWidth wide, and wider where the title's widest line needs it.
  setColumnWidth(columnWidth(kMeterWidth, titleView->titleLable));
}

void TitledMeter::setColumnWidth(int w) {
  setFixedWidth(w);
  // The value box takes the column's full width and keeps its fixed height.
  titleView->titleTextFeild->setFixedSize(w, titleView->titleTextFeild->height());
}

void TitledMeter::showLevel(float x, double divisor) {
  const auto r = dspw::meterReading(x, divisor);
  bar->setFraction(0, r.fraction);
  titleView->setTitleValue(r.text);
}

StereoMeter::StereoMeter(const QString& t, const QStringList& labels, QColor c, QWidget* parent)
    : QWidget(parent), textArray(labels), title(t), color(c) {
  auto* lay = new QVBoxLayout(this);
  lay->setContentsMargins(0, 0, 0, 0);
  lay->setSpacing(2);
  titleView = new TitledReadingPair(title, color, this);
  bars = new MeterColumn(textArray, 2, true, this);
  lay->addWidget(titleView);
  lay->addWidget(bars, 1);
  // 76 = the two 37 px value boxes plus the 2 px spacing between them.
  setFixedWidth(76);
  // Fixed sizes: the texts change with every meter tick without a new layout pass.
  titleView->value1Lable->setFixedSize(37, 19);
  titleView->value2Lable->setFixedSize(37, 19);
}

void StereoMeter::showLevels(float left, double leftDivisor, float right, double rightDivisor) {
  const auto l = dspw::meterReading(left, leftDivisor);
  const auto r = dspw::meterReading(right, rightDivisor);
  // The bars and the title box are separate keys on the frame clock, so both redraw on the same
  // frame.
  bars->setFraction(0, l.fraction);
  bars->setFraction(1, r.fraction);
  leftText = l.text;
  rightText = r.text;
  titleView->setValues(leftText, rightText);
}

}  // namespace k5::ui
