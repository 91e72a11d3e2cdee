/*
 * Shared pieces of the DSP window's widgets: text sizes raised to a readable floor, coloured
 * centred labels, column widths that fit a title, and the device-address plumbing of every
 * parameter widget. bindField looks up the field's parameter address and then calls the
 * addressChanged hook, so subclasses can refresh what depends on the address, such as
 * screen-reader names. Link notifications carry the sender's address and value in a UserInfo map,
 * written by linkPayload and read back by readLinkPayload. TitledField and DspSection are the
 * titled value box and the titled section frame.
 */
#include "ui/dsp/DspParameterView.h"

#include <QFontDatabase>
#include <QFontMetrics>
#include <QVBoxLayout>
#include <algorithm>

#include "ui/dsp/DspLook.h"

namespace k5::ui {

namespace dsplook {

namespace {
// Point sizes below the desktop's smallest readable font are raised to it.
double readable(double pt) {
  // The floor is read once per process. The desktop's smallest readable size is clamped to 7–8 pt,
  // and 8 pt is used when it reports no point size (pointSizeF is −1 for a font set in pixels).
  static const double floor = [] {
    const double small = QFontDatabase::systemFont(QFontDatabase::SmallestReadableFont).pointSizeF();
    return small > 0 ? std::clamp(small, 7.0, 8.0) : 8.0;
  }();
  // smallFont(7) gives 8 pt on a desktop whose smallest readable size is 8 or more, and stays 7 pt
  // where it is 7 or less.
  return std::max(pt, floor);
}
}  // namespace

QFont smallFont(double pt) {
  QFont f;
  f.setPointSizeF(readable(pt));
  return f;
}

int columnWidth(int base, const QLabel* title) {
  const QFontMetrics fm(title->font());
  int widest = 0;
  // Each line of a multi-line title is measured on its own; 4 px are added for the label's edges,
  // e.g. a widest line of 60 px gives 64 against a base of 52.
  for (const QString& line : title->text().split('\n')) widest = std::max(widest, fm.horizontalAdvance(line));
  return std::max(base, widest + 4);
}

QLabel* makeLabel(const QString& text, QColor color, double pt, QWidget* parent) {
  auto* l = new QLabel(text, parent);
  l->setFont(smallFont(pt));
  l->setAlignment(Qt::AlignCenter);
  QPalette pal = l->palette();
  // The colour goes into the palette's WindowText role, the one QLabel draws its text with.
  pal.setColor(QPalette::WindowText, color);
  l->setPalette(pal);
  return l;
}

}  // namespace dsplook

using dsplook::makeLabel;
using dsplook::smallFont;

void DspParameterView::bindField(const DspField& f) {
  field_ = &f;
  const DspParam* p = findDspParam(f);
  // A field with no parameter gets a default-constructed address.
  address_ = p ? p->address : DspParamAddress{};
  addressChanged();
}

QString DspParameterView::accessibleTitle(const QString& title) const {
  QString name = title.simplified();
  // simplified() folds a multi-line title onto one line: "EQ OUT\nGAIN" at channel 2 reads "EQ OUT
  // GAIN, channel 2". Other channel numbers add nothing.
  if (address_.channel == 1 || address_.channel == 2) name += QString(", channel %1").arg(address_.channel);
  return name;
}

std::any DspParameterView::linkPayload(float value) const {
  // Address parts are stored as long long and the value as float; readLinkPayload accepts only
  // these exact types, so a payload built with int or double is rejected.
  return UserInfo{{"feature", static_cast<long long>(address_.feature)},
                  {"channel", static_cast<long long>(address_.channel)},
                  {"function", static_cast<long long>(address_.function)},
                  {"no", static_cast<long long>(address_.no)},
                  {"valueNum", value}};
}

bool DspParameterView::readLinkPayload(const Notification& n, DspParamAddress& a, float& value) {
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
  // The value is written before the address parts are checked, and parts are written one by one,
  // so on false `value` and part of `a` may already have changed.
  value = *v;
  return integer("feature", a.feature) && integer("channel", a.channel) && integer("function", a.function) &&
         integer("no", a.no);
}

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
  // editingFinished fires on Return or when focus leaves the box; nothing is called while canEdit
  // is false or no callback is set.
  connect(titleTextFeild, &QLineEdit::editingFinished, this, [this] {
    if (canEdit && textDidEndChange) textDidEndChange(titleTextFeild->text());
  });
}

void TitledField::setTitleValue(const QString& text) {
  titleValue = text;
  titleTextFeild->setText(text);
}

DspSection::DspSection(const QString& t, QColor c, QWidget* parent)
    : QFrame(parent), titleString(t), color(c) {
  // The object name scopes the stylesheet, so the border and background apply to the frame alone
  // and not to its children.
  setObjectName("dspSection");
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

// Gives containView its layout: the top editor, a horizontal rule, then the bottom editor, 6 px
// apart.
void DspSection::stackChannels(QWidget* top, QWidget* bottom) {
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

}  // namespace k5::ui
