/*
 * Builds the DSP window's widgets: title boxes, section frames, meter columns, parameter knobs and
 * sliders, checkboxes and the main output knob. A knob or slider shows its new text at once, but
 * sends through dsp::writeParam only after a 0.2 s pause; a generation counter makes sure only the
 * last change of a burst is sent. Knobs turn device polling off while they move, and the settle
 * turns it back on. With the channel link on, a send also posts a notification, and the mirrored
 * control applies that value without posting again. MeterFrameClock batches meter texts and bar
 * repaints so that each widget gets at most one apply per 16 ms tick.
 */
#include "ui/dsp/DspWidgets.h"

#include <QApplication>
#include <QFontDatabase>
#include <QFontMetrics>
#include <QHBoxLayout>
#include <QLinearGradient>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QPainter>
#include <QPointer>
#include <QTimer>
#include <QVBoxLayout>
#include <map>
#include <QWheelEvent>
#include <cmath>

#include "core/state/NotificationNames.h"
#include "core/state/DeviceState.h"
#include "core/util/MainQueue.h"
#include "ui/widgets/Assets.h"

namespace k5::ui {

using dspw::shortText;
using dspw::twoDecimals;

namespace {

// The pause after the last user change before a knob, slider or wheel-turned main level is sent.
constexpr double kSettleSeconds = 0.2;
const QColor kPanel(38, 40, 46);
const QColor kText(220, 222, 228);
const QColor kDim(140, 144, 152);

// Point sizes below the desktop's smallest readable font are raised to it.
double readable(double pt) {
  // The floor is computed once, on the first call. A system value of 0 or less falls back to 8 pt;
  // any other value is kept between 7 and 8.
  static const double floor = [] {
    const double small = QFontDatabase::systemFont(QFontDatabase::SmallestReadableFont).pointSizeF();
    return small > 0 ? std::clamp(small, 7.0, 8.0) : 8.0;
  }();
  return std::max(pt, floor);
}

QFont smallFont(double pt) {
  QFont f;
  f.setPointSizeF(readable(pt));
  return f;
}

// Height of the value text under a DSP knob's dial.
constexpr double kKnobValueHeight = 13;

// The link notification's object: the sender's address and value.
std::any linkPayload(const DspParamAddress& a, float value) {
  // Integers are stored as long long and the value as a float. readLinkPayload casts to exactly
  // these types, so changing one side means changing the other.
  return UserInfo{{"feature", static_cast<long long>(a.feature)},
                  {"channel", static_cast<long long>(a.channel)},
                  {"function", static_cast<long long>(a.function)},
                  {"no", static_cast<long long>(a.no)},
                  {"valueNum", value}};
}

bool readLinkPayload(const Notification& n, DspParamAddress& a, float& value) {
  // The whole notification is rejected if its object is not a UserInfo, a key is missing, or a key
  // holds another type.
  const auto* info = std::any_cast<UserInfo>(&n.object);
  if (!info) return false;
  auto integer = [info](const char* key, int& out) {
    auto it = info->find(key);
    if (it == info->end()) return false;
    if (const auto* v = std::any_cast<long long>(&it->second)) {
      out = static_cast<int>(*v);
      return true;
    }
    return false;
  };
  auto it = info->find("valueNum");
  if (it == info->end()) return false;
  const auto* v = std::any_cast<float>(&it->second);
  if (!v) return false;
  value = *v;
  // valueNum is read first, so on failure `value` may already be set while `a` is only partly
  // filled; callers drop both when this returns false.
  return integer("feature", a.feature) && integer("channel", a.channel) && integer("function", a.function) &&
         integer("no", a.no);
}

// Track, foreground arc and pointer of a DSP knob in `r`.
void paintKnob(QPainter& p, const QRectF& r, double arcFraction, double pointerDegrees, QColor fg,
               const QString& label) {
  p.setRenderHint(QPainter::Antialiasing);
  // With a value text the dial takes the top of the rectangle and the text goes under it,
  // clear of the arc and the pointer.
  const QRectF dialArea(r.left(), r.top(), r.width(), r.height() - (label.isEmpty() ? 0 : kKnobValueHeight));
  const double side = std::min(dialArea.width(), dialArea.height());
  // Six pixels of margin leave room for the 4-pixel arc pen, and the dark dial sits 5 pixels
  // inside the arc.
  const double radius = (side - 6) / 2;
  const QPointF c = dialArea.center();
  const QRectF arc(c.x() - radius, c.y() - radius, 2 * radius, 2 * radius);
  p.setPen(Qt::NoPen);
  p.setBrush(QColor(24, 25, 29));
  p.drawEllipse(c, radius - 5, radius - 5);
  const double dial = radius - 5;
  QPen pen(QColor(70, 72, 80), 4, Qt::SolidLine, Qt::FlatCap, Qt::RoundJoin);
  p.setPen(pen);
  p.setBrush(Qt::NoBrush);
  // Qt arcs are measured in sixteenths of a degree, with counter-clockwise positive. This starts
  // at 240° and sweeps −300° clockwise to end at −60°, the same sweep knobPointerDegrees uses.
  p.drawArc(arc, 240 * 16, -300 * 16);
  const double f = std::clamp(arcFraction, 0.0, 1.0);
  // The foreground arc covers the clamped fraction of the same sweep and is skipped entirely at 0.
  if (f > 0) {
    pen.setColor(fg);
    p.setPen(pen);
    p.drawArc(arc, 240 * 16, static_cast<int>(std::lround(-300 * 16 * f)));
  }
  const double theta = pointerDegrees * M_PI / 180.0;
  // Screen y grows downwards, so the sine is subtracted and 90° points straight up. The pointer
  // runs from a quarter of the dial radius to 2 pixels inside its edge.
  const QPointF tip(c.x() + std::cos(theta) * (dial - 2), c.y() - std::sin(theta) * (dial - 2));
  const QPointF base(c.x() + std::cos(theta) * (dial * 0.25), c.y() - std::sin(theta) * (dial * 0.25));
  p.setPen(QPen(QColor(235, 235, 235), 2, Qt::SolidLine, Qt::RoundCap));
  p.drawLine(base, tip);
  if (!label.isEmpty()) {
    p.setFont(smallFont(7));
    p.setPen(kDim);
    p.drawText(QRectF(r.left(), dialArea.bottom() - 2, r.width(), kKnobValueHeight + 2), Qt::AlignHCenter | Qt::AlignTop,
               label);
  }
}

// A column's width: `base`, or more where its title's widest line needs it, so that a long
// title ("EQ OUT GAIN", "CurrentGain") is not cut at the edges.
int columnWidth(int base, const QLabel* title) {
  const QFontMetrics fm(title->font());
  int widest = 0;
  // Each line of a multi-line title is measured on its own, and 4 pixels of slack keep the glyph
  // edges off the column border.
  for (const QString& line : title->text().split('\n')) widest = std::max(widest, fm.horizontalAdvance(line));
  return std::max(base, widest + 4);
}

QLabel* makeLabel(const QString& text, QColor color, double pt, QWidget* parent) {
  auto* l = new QLabel(text, parent);
  l->setFont(smallFont(pt));
  l->setAlignment(Qt::AlignCenter);
  QPalette pal = l->palette();
  pal.setColor(QPalette::WindowText, color);
  l->setPalette(pal);
  return l;
}

}  // namespace

void DspParameterView::setAddress(const DspParamAddress& a) {
  feature = a.feature;
  channel = a.channel;
  function = a.function;
  no = a.no;
  addressChanged();
}

QString DspParameterView::accessibleTitle(const QString& title) const {
  QString name = title.simplified();
  // Channels 1 and 2 get a suffix so that the paired controls have different accessible names.
  // Other channels keep the bare title.
  if (channel == 1 || channel == 2) name += QString(", channel %1").arg(channel);
  return name;
}

double knobWheelDelta(const QWheelEvent* e) {
  // Touchpads report pixels and mice report angle in eighths of a degree, 120 per notch. A pixel
  // counts 0.01, so ten pixels move as far as one notch, and one notch gives 0.1, the tenths the
  // knob step functions expect.
  if (!e->pixelDelta().isNull()) return e->pixelDelta().y() * 0.01;
  return e->angleDelta().y() / 120.0 * 0.1;
}

// ---- title boxes and frames --------------------------------------------------------------

TitledField::TitledField(const QString& t, QColor color, QWidget* parent) : QWidget(parent), title(t) {
  auto* v = new QVBoxLayout(this);
  v->setContentsMargins(0, 0, 0, 0);
  v->setSpacing(1);
  titleLable = makeLabel(title, color, 8, this);
  titleLable->setFixedHeight(28);
  titleTextFeild = new QLineEdit(this);
  titleTextFeild->setAlignment(Qt::AlignCenter);
  titleTextFeild->setFont(smallFont(8));
  titleTextFeild->setFixedHeight(19);
  titleTextFeild->setStyleSheet(
      "QLineEdit { background: #16171b; color: #e6e6e6; border: 1px solid #3a3c44; border-radius: 2px; padding: 0; }");
  v->addWidget(titleLable);
  v->addWidget(titleTextFeild);
  // An edit is reported only while canEdit is set and a handler is installed. titleValue is not
  // updated here, so the handler decides what stays shown.
  connect(titleTextFeild, &QLineEdit::editingFinished, this, [this] {
    if (canEdit && textDidEndChange) textDidEndChange(titleTextFeild->text());
  });
}

void TitledField::setTitleValue(const QString& text) {
  // titleValue holds the last value set from code, while the line edit may hold typed text until
  // the edit ends.
  titleValue = text;
  titleTextFeild->setText(text);
}

TitledReading::TitledReading(const QString& t, QColor c, QWidget* parent) : QWidget(parent), title(t), color(c) {
  auto* v = new QVBoxLayout(this);
  v->setContentsMargins(0, 0, 0, 0);
  v->setSpacing(1);
  titleLable = makeLabel(title, color, 8, this);
  titleLable->setFixedHeight(28);
  titleTextFeild = makeLabel("", kText, 8, this);
  titleTextFeild->setFixedSize(kMeterWidth, 19);
  titleTextFeild->setStyleSheet("background: #16171b; border: 1px solid #2c2e34; border-radius: 2px;");
  v->addWidget(titleLable);
  v->addWidget(titleTextFeild);
}

void TitledReading::setTitleValue(const QString& text) {
  // A repeat of the same non-empty text is dropped; an empty text always goes through.
  if (text == titleValue && !text.isEmpty()) return;
  titleValue = text;
  // The label is set on the next frame tick from titleValue, so only the latest text of that tick
  // is shown.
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
  for (QLabel* l : {value1Lable, value2Lable}) {
    l->setFixedHeight(19);
    l->setStyleSheet("background: #16171b; border: 1px solid #2c2e34; border-radius: 2px;");
    row->addWidget(l);
  }
  v->addWidget(titleLable);
  v->addLayout(row);
}

void TitledReadingPair::setValues(const QString& v1, const QString& v2) {
  // An unchanged pair schedules nothing; otherwise both labels are set together on the next tick.
  if (v1 == value1 && v2 == value2) return;
  value1 = v1;
  value2 = v2;
  MeterFrameClock::request(this, [this] {
    value1Lable->setText(value1);
    value2Lable->setText(value2);
  });
}

DspSection::DspSection(const QString& t, QColor c, QWidget* parent)
    : QFrame(parent), titleString(t), color(c) {
  setObjectName("dspSection");
  // The ID selector matches only this frame, so child widgets do not pick up the border and
  // background.
  setStyleSheet("#dspSection { background: #26282e; border: 1px solid #3a3d46; border-radius: 6px; }");
  auto* v = new QVBoxLayout(this);
  v->setContentsMargins(6, 4, 6, 6);
  v->setSpacing(2);
  title = new QLabel(titleString, this);
  QFont f = smallFont(11);
  f.setBold(true);
  title->setFont(f);
  QPalette pal = title->palette();
  pal.setColor(QPalette::WindowText, color);
  title->setPalette(pal);
  title->setFixedHeight(20);
  containView = new QWidget(this);
  v->addWidget(title);
  v->addWidget(containView, 1);
}

void DspSection::stackChannels(QWidget* top, QWidget* bottom) {
  // This creates containView's layout. Qt does not accept a second layout on a widget, so this
  // takes effect once per section.
  auto* v = new QVBoxLayout(containView);
  v->setContentsMargins(0, 0, 0, 0);
  v->setSpacing(6);
  v->addWidget(top);
  auto* line = new QFrame(containView);
  line->setFrameShape(QFrame::HLine);
  line->setStyleSheet("color: #3a3d46;");
  v->addWidget(line);
  v->addWidget(bottom);
}

// ---- meters ------------------------------------------------------------------------------

namespace {
struct FrameClock {
  QTimer* timer = nullptr;
  // Entries are keyed by widget, so a later request replaces an earlier one. The QPointer detects
  // a widget destroyed before the tick.
  std::map<QWidget*, std::pair<QPointer<QWidget>, std::function<void()>>> pending;
};
FrameClock& frameClock() {
  static FrameClock clock;
  return clock;
}
}  // namespace

void MeterFrameClock::request(QWidget* widget, std::function<void()> apply) {
  auto& c = frameClock();
  c.pending[widget] = {QPointer<QWidget>(widget), std::move(apply)};
  if (!c.timer) {
    // The timer is created on first use, parented to the application, and single-shot. It fires 16
    // ms after the first request of a quiet period.
    c.timer = new QTimer(qApp);
    c.timer->setInterval(16);
    c.timer->setSingleShot(true);
    QObject::connect(c.timer, &QTimer::timeout, [] { flush(); });
  }
  // Requests that arrive while the timer runs do not push it back, so a steady stream of updates
  // still flushes every 16 ms.
  if (!c.timer->isActive()) c.timer->start();
}

void MeterFrameClock::flush() {
  // The pending map is moved out before the applies run, so an apply that makes a new request goes
  // into the next tick rather than into the map being iterated.
  auto pending = std::move(frameClock().pending);
  frameClock().pending.clear();
  for (auto& [key, entry] : pending)
    if (entry.first) entry.second();  // widgets destroyed meanwhile are skipped
}

namespace {
constexpr int kScaleWidth = 20;
constexpr double kHeadroom = 0.17;  // room above the frame for bars that overshoot (+10 dB at D = 60)
}  // namespace

MeterColumn::MeterColumn(const QStringList& labels, int bars, bool headroom, QWidget* parent)
    : QWidget(parent), textArray(labels), fractions_(static_cast<std::size_t>(bars), 0.0), headroom_(headroom) {
  // Zero bars is allowed; the sliders use such a column as a plain scale.
  setMinimumSize(kScaleWidth + bars * 12, 100);
}

QSize MeterColumn::sizeHint() const { return {kScaleWidth + static_cast<int>(fractions_.size()) * 14 + 4, 150}; }

void MeterColumn::setFraction(int bar, double fraction) {
  auto& f = fractions_.at(static_cast<std::size_t>(bar));
  if (!(fraction > 0)) fraction = 0;  // NaN too
  if (f == fraction) return;
  // The meters change 200 times a second; repaint only when the bar's pixels change (or its
  // gradient does: above 0.6 the end point moves with the fraction).
  const bool visible = barPixels(f) != barPixels(fraction) || (fraction > 0.6 && f != fraction) || (f == 0) != (fraction == 0);
  f = fraction;
  if (visible) MeterFrameClock::request(this, [this] { update(); });
}

QRectF MeterColumn::frame() const {
  // With headroom the frame starts headroom / (1 + headroom) of the height down, which leaves 0.17
  // of the frame's height above it. At height 240 the top is ≈ 34.9 + 4.
  const double top = headroom_ ? height() * kHeadroom / (1 + kHeadroom) + 4 : 7;
  const double bottomMargin = headroom_ ? 6 : 7;
  return {static_cast<double>(kScaleWidth), top, width() - kScaleWidth - 2.0, height() - top - bottomMargin};
}

QRectF MeterColumn::slot(int bar) const {
  const QRectF f = frame();
  const int bars = static_cast<int>(fractions_.size());
  const double gap = 3;
  // The bars share the frame width left after the 3-pixel gaps between them.
  const double bw = (f.width() - gap * (bars - 1)) / bars;
  return {f.left() + bar * (bw + gap), f.top(), bw, f.height()};
}

double MeterColumn::labelY(int i) const {
  const QRectF fr = frame();
  const int n = static_cast<int>(textArray.size());
  if (i < 0 || i >= n) return fr.bottom();
  // Numbers stand where their value is on the scale from the first (top) to the last
  // (bottom) label, so a mistyped or uneven list cannot label a tick with another value.
  bool okTop = false, okBottom = false, ok = false;
  const double top = textArray.first().toDouble(&okTop), bottom = textArray.last().toDouble(&okBottom);
  const double v = textArray[i].toDouble(&ok);
  // Example: labels 10, 0, −10, −60 place 0 at (10 − 0) / 70 ≈ 0.14 of the frame height.
  if (okTop && okBottom && ok && top != bottom) return fr.top() + fr.height() * (top - v) / (top - bottom);
  // Non-numeric labels or equal ends fall back to even spacing by index, and a single label sits
  // at the bottom.
  return n > 1 ? fr.top() + fr.height() * i / (n - 1) : fr.bottom();
}

// This counts half-pixel units, so a change of half a pixel already counts as visible.
int MeterColumn::barPixels(double fraction) const { return static_cast<int>(std::lround(fraction * frame().height() * 2)); }

void MeterColumn::resizeEvent(QResizeEvent* e) {
  QWidget::resizeEvent(e);
  // Dropping the cached background makes the next paint redraw the scale and slots at the new
  // size.
  background_ = QPixmap();
}

void MeterColumn::paintEvent(QPaintEvent*) {
  // The scale, tick lines and empty slots are drawn once into a pixmap at device pixel ratio and
  // reused until the size or ratio changes. Only the filled bars are painted on each paint.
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
    // The gradient's end lies above the fill. At fraction 0.4 it is 5 fill heights up, so the fill
    // shows only the green start of the ramp. At 0.9 it is 1.1 heights up, so yellow and then
    // orange appear towards the top.
    QLinearGradient g(QPointF(fill.center().x(), fill.bottom()), QPointF(fill.center().x(), fill.bottom() - end * h));
    g.setColorAt(0.0, QColor::fromRgbF(0, 0.8f, 0));
    g.setColorAt(0.5, QColor::fromRgbF(1, 1, 0));
    g.setColorAt(1.0, QColor::fromRgbF(1, 0.6f, 0));
    p.fillRect(fill, g);
  }
}

TitledMeter::TitledMeter(const QString& t, const QString& v, const QStringList& labels, QColor c,
                                         QWidget* parent)
    : DspParameterView(parent), title(t), value(v), textArray(labels), color(c) {
  auto* lay = new QVBoxLayout(this);
  lay->setContentsMargins(0, 0, 0, 0);
  lay->setSpacing(2);
  titleView = new TitledReading(title, color, this);
  // The reading shows the given value text until the first level arrives.
  titleView->setTitleValue(value);
  bar = new MeterColumn(textArray, 1, true, this);
  lay->addWidget(titleView);
  lay->addWidget(bar, 1);
  // The width fits the title, and setColumnWidth widens the value box to match.
  setColumnWidth(columnWidth(kMeterWidth, titleView->titleLable));
}

void TitledMeter::setColumnWidth(int w) {
  setFixedWidth(w);
  // The value box takes the column's width but keeps its height.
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
  // 76 pixels is two 37-pixel value boxes plus their 2-pixel gap.
  setFixedWidth(76);
  // Fixed sizes: the texts change with every meter tick without a new layout pass.
  titleView->value1Lable->setFixedSize(37, 19);
  titleView->value2Lable->setFixedSize(37, 19);
}

void StereoMeter::showLevels(float left, double leftDivisor, float right, double rightDivisor) {
  const auto l = dspw::meterReading(left, leftDivisor);
  const auto r = dspw::meterReading(right, rightDivisor);
  bars->setFraction(0, l.fraction);
  bars->setFraction(1, r.fraction);
  leftText = l.text;
  rightText = r.text;
  // The bars and the texts each go through the frame clock, so a tick of readings costs at most
  // one repaint and one label update.
  titleView->setValues(leftText, rightText);
}

// ---- knobs -------------------------------------------------------------------------------

DspKnob::DspKnob(double start, double end, double st, QColor c, QWidget* parent)
    : KnobInput<DspParameterView>(parent),
      startValue(start),
      endValue(end),
      step(st),
      currentValue(start),
      avgCount(dspw::knobStepCount(start, end, st)),
      color(c) {
  // currentValue starts at the start. avgCount, the exact step count, drives the arc, the pointer
  // and the drag throttle.
  setMinimumSize(44, 44);
  setCursor(Qt::SizeVerCursor);
  makeValueControl(this, QString());
}

QString DspKnob::controlText() const { return shortText(currentValue); }

void DspKnob::setControlValue(double v) {
  // A value set through the accessible value control is clamped and reported like a user move.
  setValue(std::clamp(v, startValue, endValue));
  if (callBack) callBack(currentValue);
}

void DspKnob::keyPressEvent(QKeyEvent* e) {
  // A frequency knob steps by the keys as by the wheel: a notch per arrow (fine with
  // Shift), six per page; Home and End as on every knob.
  const auto move = keyMove(e->key());
  // Home and End fall through to the base handling. On a log knob every other recognised key moves
  // like the wheel, 0.1 per arrow and 0.6 per page, which knobWheelStep turns into octaves.
  if (logarithmic && move && *move != KeyMove::toMinimum && *move != KeyMove::toMaximum) {
    const bool up = *move == KeyMove::stepUp || *move == KeyMove::pageUp;
    const bool page = *move == KeyMove::pageUp || *move == KeyMove::pageDown;
    const double notches = (up ? 0.1 : -0.1) * (page ? 6 : 1);
    setValue(dspw::knobWheelStep(range(), currentValue, notches, e->modifiers() & Qt::ShiftModifier));
    if (callBack) callBack(currentValue);
    e->accept();
    return;
  }
  KnobInput::keyPressEvent(e);
}

void DspKnob::setValue(double v) {
  // A non-finite value resets to the start. Nothing here clamps, so callers must pass a value in
  // range.
  if (!std::isfinite(v)) v = startValue;
  currentValue = v;
  update();
}

void DspKnob::dragBy(double d, bool fine) {
  if (d == 0) return;
  // Polling stays off while the knob moves. release() and the settle in TitledKnob::changed turn
  // it back on.
  DeviceState::shared().pollEnabled = false;
  // Knobs with few steps would race across their range; they move on every second event.
  bool apply = true;
  // With fewer than 1000 steps only every second event moves. The log branch below ignores this
  // flag and uses every event.
  if (avgCount < 1000) {
    if (++calculCount >= 2)
      calculCount = 0;
    else
      apply = false;
  }
  const auto r = range();
  if (r.logScale()) {
    // The anchor is the value when the drag starts or when Shift changes. Pixels add up from it,
    // so rounding to whole steps never swallows small moves.
    if (!dragAnchor_ || dragFine_ != fine) {
      dragAnchor_ = currentValue;
      dragPixels_ = 0;
      dragFine_ = fine;
    }
    // Movement beyond an end is not stored up: turning back moves at once.
    const double perPixel = fine ? dspw::kOctavesPerFineDragPixel : dspw::kOctavesPerDragPixel;
    const double anchor = std::clamp(*dragAnchor_, r.start, r.end);
    // The total pixels are bounded to those that reach the ends from the anchor. For anchor 100
    // Hz, end 20000 and 1/24 octave per pixel, that is log2(200)·24 ≈ 183 pixels up.
    dragPixels_ = std::clamp(dragPixels_ + d, std::log2(r.start / anchor) / perPixel, std::log2(r.end / anchor) / perPixel);
    setValue(dspw::knobDragStep(r, anchor, dragPixels_, fine));
  } else if (apply) {
    setValue(dspw::knobDragStep(r, currentValue, d, fine));
  }
  // The value is reported on every event, even a throttled one, so the title box keeps up.
  if (callBack) callBack(currentValue);
}

void DspKnob::release() {
  dragAnchor_.reset();
  // Release only lifts the polling block; the value itself still waits for the settle in
  // TitledKnob.
  DeviceState::shared().pollEnabled = true;
}

void DspKnob::wheelBy(double d, bool fine) {
  DeviceState::shared().pollEnabled = false;
  // Each wheel event moves the knob at once, and the owner's settle turns a burst into a single
  // send.
  setValue(dspw::knobWheelStep(range(), currentValue, d, fine));
  if (callBack) callBack(currentValue);
}

void DspKnob::paintEvent(QPaintEvent*) {
  QPainter p(this);
  const auto r = range();
  paintKnob(p, rect(), dspw::knobArcFraction(r, avgCount, currentValue),
            dspw::knobPointerDegrees(r, avgCount, currentValue), color, shortText(currentValue));
  if (hasFocus()) paintFocusRing(p, rect());
}

void DspKnob::pressInput() {
  // A new press resets the every-second-event counter and the log drag anchor.
  calculCount = 0;
  dragAnchor_.reset();
}

TitledKnob::TitledKnob(const QString& t, double start, double end, double st, QColor c,
                                     QWidget* parent)
    : DspParameterView(parent), title(t), color(c), startValue(start), endValue(end), step(st) {
  // The side labels come from the range: start 20 → "20", end 22000 → "22k".
  leftStr = dspw::knobLeftLabel(start);
  rightStr = dspw::knobRightLabel(end);
  auto* lay = new QVBoxLayout(this);
  lay->setContentsMargins(0, 0, 0, 0);
  lay->setSpacing(0);
  titleView = new TitledField(title, color, this);
  circleView = new DspKnob(start, end, st, color, this);
  // The knob's height includes room for the value text under the dial.
  circleView->setFixedSize(46, 46 + static_cast<int>(kKnobValueHeight));
  leftLabel = makeLabel(leftStr, kDim, 7, this);
  rightLabel = makeLabel(rightStr, kDim, 7, this);
  auto* row = new QHBoxLayout;
  row->setSpacing(0);
  // The range's ends beside the ends of the arc, on a line of their own above the value text
  // under the dial, so that "5  20.0  22k" never reads as one number.
  for (QLabel* l : {leftLabel, rightLabel}) l->setContentsMargins(0, 0, 0, static_cast<int>(kKnobValueHeight) + 1);
  row->addWidget(leftLabel, 0, Qt::AlignBottom);
  row->addWidget(circleView, 0, Qt::AlignCenter);
  row->addWidget(rightLabel, 0, Qt::AlignBottom);
  lay->addWidget(titleView);
  lay->addLayout(row);
  // The column is at least the knob width and wider for a long title; widenForRange may widen it
  // further.
  setFixedWidth(columnWidth(kKnobWidth, titleView->titleLable));
  // A knob move goes to changed(), which schedules the send. A finished edit of the value box goes
  // to editEnded().
  circleView->callBack = [this](double x) { changed(x); };
  titleView->textDidEndChange = [this](const QString& text) { editEnded(text); };
  circleView->setAccessibleName(accessibleTitle(title));
  titleView->titleTextFeild->setAccessibleName(accessibleTitle(title) + " value");
  // Every knob hears each knob link post and keeps only those whose mirror is its own address.
  linkObserver_ = observe(notes::knobWheel, [this](const Notification& n) { linkReceived(n); });
}

void TitledKnob::widenForRange() {
  // This adds the labels' size hints to the knob's fixed width and never narrows the column.
  const int needed = leftLabel->sizeHint().width() + circleView->width() + rightLabel->sizeHint().width();
  setFixedWidth(std::max(width(), needed));
}

void TitledKnob::addressChanged() { circleView->setAccessibleName(accessibleTitle(title)); }

void TitledKnob::setTitleValue(const QString& text) {
  titleView->setTitleValue(text);
  // valueNum follows the text. Empty text counts as 0, and toFloat also gives 0 for text that is
  // not a number.
  valueNum = text.isEmpty() ? 0.0f : text.toFloat();
}

void TitledKnob::showValue(double v) {
  circleView->setValue(v);
  setTitleValue(twoDecimals(v));
}

void TitledKnob::send(bool post, float value) {
  // The value is written to the device first and then recorded. Only a send with post set is
  // mirrored, which stops a mirrored control from posting back.
  dsp::writeParam(address(), value);
  valueNum = value;
  if (post && DeviceState::shared().link)
    NotificationCenter::defaultCenter().post(notes::knobWheel, linkPayload(address(), value));
}

void TitledKnob::changed(double x) {
  // Whole-step knobs show the short text (1000.0), finer ones two decimals (0.71).
  titleView->setTitleValue(step >= 1 ? shortText(x) : twoDecimals(x));
  // Each change bumps the generation, so only the timer of the last change within 0.2 s still
  // finds its generation current and sends.
  const unsigned generation = ++generation_;
  settling_ = true;
  QPointer<TitledKnob> self(this);
  // The QPointer lets the timer outlive a destroyed knob without touching it.
  MainQueue::main().after(kSettleSeconds, [self, generation, x] {
    if (!self || generation != self->generation_) return;  // replaced by a later change
    self->settling_ = false;
    DeviceState::shared().pollEnabled = true;
    self->send(true, dspw::roundedTwoDecimals(x));
  });
}

void TitledKnob::editEnded(const QString& text) {
  const auto typed = dspw::parseNumber(text);
  // Text that is not a number is replaced by the last shown value.
  if (!typed) {
    titleView->setTitleValue(titleView->titleValue);
    return;
  }
  const auto shown = dspw::parseNumber(titleView->titleValue);
  // Retyping the number already shown sends nothing.
  if (shown && *typed == *shown) return;
  double x = *typed;
  if (x > endValue) x = endValue;
  if (x < startValue) x = startValue;
  ++generation_;  // a pending settle would send an older value after this one
  settling_ = false;
  circleView->setValue(x);
  // A typed value is sent at once, clamped to the range but not rounded to steps.
  send(true, static_cast<float>(x));
  titleView->setTitleValue(shortText(x));
}

void TitledKnob::setLogarithmic(bool on) {
  // Only the drawing and stepping change; the stored value stays as it is.
  circleView->logarithmic = on;
  circleView->update();
}

void TitledKnob::linkReceived(const Notification& n) {
  DspParamAddress from;
  float x = 0;
  if (!readLinkPayload(n, from, x)) return;
  // Only features 1 and 2 are linked, and the mirror is the other of channels 1 and 2 (3 −
  // channel).
  if (from.feature != 1 && from.feature != 2) return;
  const DspParamAddress mirror{from.feature, 3 - from.channel, from.function, from.no};
  if (mirror != address()) return;
  circleView->setValue(x);
  // The value is sent without a post, so the pair does not echo back and forth.
  send(false, x);
  titleView->setTitleValue(shortText(x));
}

// ---- sliders -----------------------------------------------------------------------------

DspSlider::DspSlider(const QString& image, QColor c, QWidget* parent)
    : StepSlider(Qt::Vertical, parent), imageName(image), color(c) {
  setMinimumSize(22, 80);
}

double DspSlider::handleY(double value) const {
  const double span = maximum() - minimum();
  // An empty range puts the handle at the bottom.
  const double frac = span > 0 ? (value - minimum()) / span : 0;
  const double top = kHandleHeight / 2.0, bottom = height() - kHandleHeight / 2.0;
  // The value maps onto the handle travel, inset half a handle at each end, with the maximum at
  // the top and the minimum at the bottom.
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
  // The coloured fill runs from the handle down to the bottom of the track.
  p.drawRoundedRect(QRectF(cx - 2.5, y, 5, bottom - y), 2, 2);
  if (hasFocus()) paintFocusRing(p, rect());
  const QRectF knob(cx - knobW / 2.0, y - kHandleHeight / 2.0, knobW, kHandleHeight);
  const QPixmap pm = asset(imageName, knob.size().toSize());
  // If asset gives a null pixmap, a plain rounded rectangle stands in for the picture.
  if (!pm.isNull()) {
    p.drawPixmap(knob.topLeft(), pm);
  } else {
    p.setBrush(QColor(200, 200, 205));
    p.drawRoundedRect(knob, 3, 3);
  }
}

TitledSlider::TitledSlider(const QString& t, const QStringList& labels, const QString& image, QColor c,
                                     QWidget* parent)
    : DspParameterView(parent), title(t), textArray(labels), color(c), imageName(image) {
  auto* lay = new QVBoxLayout(this);
  lay->setContentsMargins(0, 0, 0, 0);
  lay->setSpacing(3);
  titleView = new TitledField(title, color, this);
  slider = new DspSlider(imageName, color, this);
  // The first label is the top and gives the maximum; the last gives the minimum. An empty list
  // leaves a 0 … 0 range, and a label that is not an integer reads as 0.
  const int maxV = labels.isEmpty() ? 0 : labels.first().toInt();
  const int minV = labels.isEmpty() ? 0 : labels.last().toInt();
  slider->setRange(minV, maxV);
  slider->setPageStep(1);
  // programmatic_ brackets setValue calls made from code, so the valueChanged handler does not
  // treat them as user changes.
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
  // Positions set from code are filtered out here by programmatic_.
  connect(slider, &QSlider::valueChanged, this, [this](int) {
    if (!programmatic_) userChanged();
  });
  // Wheel moves are also reported through StepSlider's callback, and the generation check folds
  // repeated calls into one send.
  slider->wheelCallBack = [this](StepSlider*) { userChanged(); };
  addressChanged();
  titleView->textDidEndChange = [this](const QString& text) { editEnded(text); };
  // Sliders listen only to slider link posts; knobs use a notification of their own.
  linkObserver_ = observe(notes::sliderWheel, [this](const Notification& n) { linkReceived(n); });
}

void TitledSlider::addressChanged() {
  slider->setAccessibleName(accessibleTitle(title));
  titleView->titleTextFeild->setAccessibleName(accessibleTitle(title) + " value");
}

void TitledSlider::setTitleValue(const QString& text) {
  titleView->setTitleValue(text);
  valueNum = text.isEmpty() ? 0.0f : text.toFloat();
}

void TitledSlider::setPosition(double v) {
  programmatic_ = true;
  // The position is rounded to the nearest integer, and the clamp keeps any finite input within
  // int range.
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
  if (post && DeviceState::shared().link)
    NotificationCenter::defaultCenter().post(notes::sliderWheel, linkPayload(address(), value));
}

void TitledSlider::userChanged() {
  // The integer position is captured now; a later move replaces it through the generation check.
  const int i = slider->value();
  const unsigned generation = ++generation_;
  settling_ = true;
  QPointer<TitledSlider> self(this);
  MainQueue::main().after(kSettleSeconds, [self, generation, i] {
    if (!self || generation != self->generation_) return;
    self->settling_ = false;
    DeviceState::shared().pollEnabled = true;
    self->send(true, static_cast<float>(i));
    // After the pause the integer is sent, the link mirror is notified, and the box shows the
    // short text, for example −12.0.
    self->titleView->setTitleValue(shortText(i));
  });
}

void TitledSlider::editEnded(const QString& text) {
  const auto typed = dspw::parseNumber(text);
  if (!typed) {
    titleView->setTitleValue(titleView->titleValue);
    return;
  }
  const auto shown = dspw::parseNumber(titleView->titleValue);
  // The edit rules match the knob's, but the clamp uses the slider's integer range. The typed
  // value is sent as it is, while the handle snaps to the nearest integer.
  if (shown && *typed == *shown) return;
  double x = *typed;
  if (x > slider->maximum()) x = slider->maximum();
  if (x < slider->minimum()) x = slider->minimum();
  ++generation_;
  settling_ = false;
  setPosition(x);
  send(true, static_cast<float>(x));
  titleView->setTitleValue(shortText(x));
}

void TitledSlider::linkReceived(const Notification& n) {
  DspParamAddress from;
  float x = 0;
  if (!readLinkPayload(n, from, x)) return;
  // Unlike the knobs, the mirror address comes from dsp::mirrorAddress. If there is no mirror, or
  // it is another address, nothing happens.
  const auto mirror = dsp::mirrorAddress(from);
  if (!mirror || *mirror != address()) return;
  setPosition(x);
  send(false, x);
  titleView->setTitleValue(shortText(x));
}

// ---- checkbox ----------------------------------------------------------------------------

TitledCheckbox::TitledCheckbox(const QString& t, const QString& m, QColor c, QWidget* parent)
    : DspParameterView(parent), mark(m), title(t), color(c) {
  auto* lay = new QVBoxLayout(this);
  lay->setContentsMargins(0, 0, 0, 0);
  lay->setSpacing(4);
  titleLable = makeLabel(title, color, 8, this);
  btn = new QPushButton(this);
  btn->setCheckable(true);
  // The link switch shows the stored link state; the others start on until the first read.
  btn->setChecked(mark == "link" ? DeviceState::shared().link : true);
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
  // clicked carries the button's new checked state.
  connect(btn, &QPushButton::clicked, this, [this](bool on) { clicked(on); });
}

// The icon follows the checked state, so every change of the checked state is followed by this
// call.
void TitledCheckbox::restyle() { btn->setIcon(QIcon(asset(btn->isChecked() ? "select" : "un_select", QSize(24, 24)))); }

void TitledCheckbox::setOn(bool on) {
  btn->setChecked(on);
  restyle();
}

void TitledCheckbox::clicked(bool on) {
  // This keeps the button in step when clicked() is called directly with a state.
  if (btn->isChecked() != on) btn->setChecked(on);
  restyle();
  if (mark == "link") {
    // The link switch only sets the shared link flag, which the knobs' and sliders' send() read
    // before posting. It writes nothing to the device.
    DeviceState::shared().link = on;
    return;
  }
  valueNum = on ? 1.0f : 0.0f;
  // The other switches write 1.0 or 0.0 at once, with no settle pause.
  dsp::writeParam(address(), valueNum);
}

// ---- main output knob --------------------------------------------------------------------

MainLevelKnob::MainLevelKnob(QWidget* parent) : KnobInput<DspParameterView>(parent) {
  setMinimumSize(90, 90);
  setCursor(Qt::SizeVerCursor);
  makeValueControl(this, "Main output");
}

// Positions count from 0 and are shown 60 lower in dB: 60 reads "0 dB", 0 reads "-60 dB".
QString MainLevelKnob::controlText() const { return QString::number(currentValue - 60) + " dB"; }

void MainLevelKnob::setControlValue(double v) {
  setValue(v);
  if (callBack) callBack(currentValue);
}

void MainLevelKnob::setValue(double v) {
  if (!std::isfinite(v)) v = 0;
  // The value is clamped to 0 … kMax and rounded to a whole position; non-finite input becomes 0.
  currentValue = static_cast<int>(std::lround(std::clamp(v, 0.0, static_cast<double>(kMax))));
  update();
}

// Each applied event moves exactly one position, however large d is.
void MainLevelKnob::stepBy(double direction) { setValue(currentValue + (direction > 0 ? 1 : -1)); }

void MainLevelKnob::dragBy(double d) {
  if (d == 0) return;
  DeviceState::shared().pollEnabled = false;
  // Only every second drag event steps, but callBack fires on every one.
  if (++calculCount >= 2) {
    calculCount = 0;
    stepBy(d);
  }
  // The main level follows the hand: every moving event is sent, not only the steps.
  if (callBack) callBack(currentValue);
}

void MainLevelKnob::release() {
  calculCount = 0;
  if (callBack) callBack(currentValue);
  // Polling comes back one second after release, later than the 0.2 s settle the other controls
  // use.
  MainQueue::main().after(1.0, [] { DeviceState::shared().pollEnabled = true; });
}

void MainLevelKnob::wheelBy(double d) {
  if (d == 0) return;
  DeviceState::shared().pollEnabled = false;
  stepBy(d);
  // A wheel burst sends once, 0.2 s after its last notch, while the shown position moves at once.
  const unsigned generation = ++generation_;
  QPointer<MainLevelKnob> self(this);
  MainQueue::main().after(kSettleSeconds, [self, generation] {
    if (!self || generation != self->generation_) return;
    if (self->callBack) self->callBack(self->currentValue);
    DeviceState::shared().pollEnabled = true;
  });
}

void MainLevelKnob::paintEvent(QPaintEvent*) {
  QPainter p(this);
  // The arc fraction and pointer angle follow the same 240° to −60° sweep as the DSP knobs.
  const double f = static_cast<double>(currentValue) / kMax;
  paintKnob(p, rect(), f, 240.0 - 300.0 * f, QColor(90, 200, 140), QString());
  if (hasFocus()) paintFocusRing(p, rect());
}

}  // namespace k5::ui
