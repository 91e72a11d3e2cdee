/*
 * Draws the routing area in its two forms, box view and crosspoint grid, and changes routes only
 * through the session's RouteMatrix. Toggling a crosspoint, removing a chip or dropping a source
 * asks the matrix to switch, and the views change when it signals back: the grid through its own
 * connections, the chips through MixerPanel. MatrixRegistry is the shared hub: it holds the
 * routes, the hardware channel count, the channel boxes by destination column, the destination
 * pair views and the current RouteDrag. MiddleArea builds both forms, DestinationPairViews of two
 * ChannelBoxes and a CrosspointGrid of HoverButtons, and switches between them. A mouse drag of a
 * source, or a key press on a box, resolves one row or a linked pair and drops it on one box or a
 * whole pair.
 */
#include "ui/matrix/RoutingViews.h"

#include <QApplication>
#include <QEnterEvent>
#include <QGridLayout>
#include <QKeyEvent>
#include <QHBoxLayout>
#include <QMouseEvent>
#include <QPainter>
#include <QPushButton>
#include <QVBoxLayout>
#include <cmath>

#include "core/state/NotificationNames.h"
#include "core/state/DeviceState.h"
#include "engine/RoutingModel.h"
#include "session/RouteMatrix.h"
#include "ui/logic/KnobLogic.h"
#include "ui/widgets/Accessibility.h"
#include "ui/widgets/Assets.h"
#include "ui/widgets/Controls.h"

namespace k5::ui {

namespace {

const QColor kHardwareColour = QColor::fromRgbF(0.3843f, 0.2157f, 0.2667f);
const QColor kVirtualColour = QColor::fromRgbF(0.1216f, 0.3961f, 0.1843f);
const QColor kGridBackground = QColor::fromRgbF(0.0706f, 0.0667f, 0.0941f);
// Chip side: chips sit at x = 18·i in a box, and a box is at least 8 chips plus 4 wide, which is
// 148.
constexpr int kChip = 18;

using RowCol = std::map<std::string, long long>;

// Notification payload carrying the 1-based row and column.
RowCol rowCol(int row, int col) { return {{"row", row}, {"col", col}}; }

void post(const char* name, int row, int col) { NotificationCenter::defaultCenter().post(name, rowCol(row, col)); }

// Hardware chips take kHardwareColour and virtual chips kVirtualColour, filled at alpha 128 of 255
// under an opaque border of the same colour; focus thickens the border.
QString chipStyle(bool hardware) {
  const QColor c = hardware ? kHardwareColour : kVirtualColour;
  return QString(
             "QLabel { color: white; background: rgba(%1,%2,%3,128); border: 1px solid rgb(%1,%2,%3); }"
             "QLabel:focus { border: 2px solid #78aaff; }")
      .arg(c.red())
      .arg(c.green())
      .arg(c.blue());
}

QWidget* windowOf(QWidget* w) { return w ? w->window() : nullptr; }

// The floating picture of a drag: one or two numbered labels.
QWidget* makeDragImage(QWidget* window, const std::vector<std::pair<QString, bool>>& labels) {
  auto* image = new QWidget(window);
  image->setObjectName("ZELSubDragView");
  image->setAttribute(Qt::WA_TransparentForMouseEvents);
  int y = 0;
  for (const auto& [text, hardware] : labels) {
    auto* l = new QLabel(text, image);
    l->setAlignment(Qt::AlignCenter);
    l->setStyleSheet(chipStyle(hardware));
    l->setGeometry(0, y, kChip, 17);
    y += 24;
  }
  image->resize(kChip, labels.size() == 1 ? 17 : 41);
  image->show();
  image->raise();
  return image;
}

}  // namespace

// ---------------------------------------------------------------- registry

ChannelBox* MatrixRegistry::channel(int column) const {
  // The column is 1-based over channelBoxes; 0 or a column past the end gives nullptr.
  if (column < 1 || column > static_cast<int>(channelBoxes.size())) return nullptr;
  return channelBoxes[column - 1];
}

// ---------------------------------------------------------------- crosspoint

HoverButton::HoverButton(MatrixRegistry& registry, int r, int c, bool hw, QWidget* parent)
    : QAbstractButton(parent), row(r), col(c), hardware(hw), registry_(registry) {
  setCheckable(true);
  gainLabel = new QLabel(this);
  gainLabel->setAlignment(Qt::AlignCenter);
  gainLabel->setAttribute(Qt::WA_TransparentForMouseEvents);
  QFont f = gainLabel->font();
  f.setPointSizeF(8);
  gainLabel->setFont(f);
  gainLabel->setStyleSheet("color: white; background: transparent;");
  gainLabel->hide();
}

void HoverButton::setGain(float gain) {
  // volume is set at once, so further wheel steps build on the new value.
  volume = gain;
  // The grid shows the gain the session took.
  registry_.routes.setGain(row, col, gain);
}

void HoverButton::setOnQuietly(bool on) {
  setChecked(on);
  update();
}

void HoverButton::click() { nextCheckState(); }

void HoverButton::nextCheckState() {
  // The grid shows the route once the session has switched it.
  const bool on = !isChecked();
  // If the matrix refuses, nothing changes. If it accepts, the check state is still left to the
  // routeChanged echo through setOnQuietly; only the gain label is shown or hidden here.
  if (!registry_.routes.set(row, col, on)) return;
  gainLabel->setVisible(on);
}

void HoverButton::wheelBy(double dy) {
  // Unchecked crosspoints and zero movement ignore the wheel, so only live routes change gain.
  if (!isChecked() || dy == 0) return;
  // The step comes from crosspointWheelStep, and the sum is held in 0..100; for example, a volume
  // of 95 and a step of 10 give 100.
  float g = volume + static_cast<float>(crosspointWheelStep(dy));
  g = std::clamp(g, 0.0f, 100.0f);
  setGain(g);
}

void HoverButton::wheelEvent(QWheelEvent* e) {
  // When takesWheel declines, the event is ignored so Qt passes it on to the parent.
  if (!takesWheel(this, e)) {
    e->ignore();
    return;
  }
  // One notch of 120 angle units counts as 10. Devices that report only pixels pass their pixel
  // delta unchanged.
  wheelBy(e->angleDelta().y() != 0 ? e->angleDelta().y() / 120.0 * 10.0 : e->pixelDelta().y());
  e->accept();
}

void HoverButton::enterEvent(QEnterEvent*) {
  hovered = true;
  // The gain number shows only over a checked crosspoint. The grid's observer shades the
  // cross-hair, and the row and column are posted for any listener.
  if (isChecked()) gainLabel->show();
  if (observer) observer(this, true);
  post(notes::mouseEnteredChannelLabel, row, col);
}

void HoverButton::leaveEvent(QEvent*) {
  hovered = false;
  gainLabel->hide();
  if (observer) observer(this, false);
  post(notes::mouseExitedChannelLabel, row, col);
}

void HoverButton::hideEvent(QHideEvent* e) {
  QAbstractButton::hideEvent(e);
  // Hidden under the pointer (the panel going at a removal or a mode change, the other
  // view chosen): no leave event follows, so the highlight it lit ends here.
  if (hovered) leaveEvent(e);
}

void HoverButton::paintEvent(QPaintEvent*) {
  QPainter p(this);
  // Shaded cells get a 30% grey wash for the cross-hair.
  if (shaded) p.fillRect(rect(), QColor::fromRgbF(0.5f, 0.5f, 0.5f, 0.3f));
  p.setPen(QPen(QColor(70, 70, 78), 0.5));
  // The quarter-point inset keeps the thin outline inside the cell's rectangle.
  p.drawRect(QRectF(rect()).adjusted(0.25, 0.25, -0.25, -0.25));
  if (isChecked()) {
    // The icon is a centred square 4 smaller than the cell's shorter side; a 25×20 cell gives a
    // 16×16 icon at (4, 2).
    const int side = std::min(width(), height()) - 4;
    const QRect r((width() - side) / 2, (height() - side) / 2, side, side);
    p.drawPixmap(r, asset(hardware ? "hardware" : "software", r.size()));
  }
  if (hasFocus()) paintFocusRing(p, rect());
  // The label is resized on each paint, so it always covers the cell.
  gainLabel->setGeometry(rect());
}

// ---------------------------------------------------------------- grid

CrosspointGrid::CrosspointGrid(MatrixRegistry& registry, const std::vector<std::string>& rowLabels, int firstRow,
                               const std::vector<std::string>& colLabels, int hardwareChannels, QSize cell,
                               QWidget* parent)
    : QWidget(parent), registry_(registry), firstRow_(firstRow), rows_(static_cast<int>(rowLabels.size())),
      cols_(static_cast<int>(colLabels.size())) {
  setObjectName("ZELGridView");
  setAutoFillBackground(true);
  QPalette pal = palette();
  pal.setColor(QPalette::Window, kGridBackground);
  setPalette(pal);
  // Row labels take 26 points on the left and column labels 16 on top, so cell (r, c) starts at
  // (26 + c·w, 16 + r·h).
  constexpr int labelW = 26, labelH = 16;
  auto small = [](QLabel* l) {
    QFont f = l->font();
    f.setPointSizeF(8);
    l->setFont(f);
    l->setAlignment(Qt::AlignCenter);
    l->setStyleSheet("color: #b0b0b0;");
  };
  // Legend in the corner: "I" below-left of a diagonal, "O" above-right.
  auto* legend = new QLabel(this);
  QPixmap pm(labelW, labelH);
  pm.fill(Qt::transparent);
  {
    QPainter p(&pm);
    p.setPen(QPen(Qt::gray, 1));
    p.drawLine(0, 0, labelW, labelH);
    QFont f = p.font();
    f.setPointSizeF(7);
    p.setFont(f);
    p.setPen(Qt::white);
    p.drawText(QRect(0, labelH / 2, labelW / 2, labelH / 2), Qt::AlignCenter, "I");
    p.drawText(QRect(labelW / 2, 0, labelW / 2, labelH / 2), Qt::AlignCenter, "O");
  }
  legend->setPixmap(pm);
  legend->setGeometry(0, 0, labelW, labelH);
  for (int c = 0; c < cols_; ++c) {
    auto* l = new QLabel(QString::fromStdString(colLabels[c]), this);
    small(l);
    l->setGeometry(labelW + c * cell.width(), 0, cell.width(), labelH);
  }
  for (int r = 0; r < rows_; ++r) {
    auto* l = new QLabel(QString::fromStdString(rowLabels[r]), this);
    small(l);
    l->setGeometry(0, labelH + r * cell.height(), labelW, cell.height());
  }
  // Column by column, row by row.
  buttons_.resize(static_cast<std::size_t>(rows_ * cols_));
  for (int c = 0; c < cols_; ++c) {
    for (int r = 0; r < rows_; ++r) {
      // Rows are numbered from firstRow, so the lower grid starts at row n + 1. Rows up to
      // hardwareChannels are hardware crosspoints.
      const int row = firstRow + r;
      auto* b = new HoverButton(registry_, row, c + 1, row <= hardwareChannels, this);
      b->setGeometry(labelW + c * cell.width(), labelH + r * cell.height(), cell.width(), cell.height());
      b->setAccessibleName(QString::fromStdString(rowLabels[r] + " to " + colLabels[c]));
      b->observer = [this](HoverButton* hb, bool entered) { hover(hb, entered); };
      buttons_[static_cast<std::size_t>(r * cols_ + c)] = b;
    }
  }
  // The size is labels plus cells plus one for the last outline; 18 columns of 25 and 8 rows of 18
  // give 477×161.
  setFixedSize(labelW + cols_ * cell.width() + 1, labelH + rows_ * cell.height() + 1);
  // Gains and states are taken from the matrix at build time; the three connections below keep
  // them in step afterwards.
  for (HoverButton* b : buttons_) showGain(b, registry_.routes.gain(b->row, b->col));
  changeBtnState();

  RouteMatrix* routes = &registry_.routes;
  connect(routes, &RouteMatrix::routeChanged, this, [this](int r, int c, bool on) {
    // Signals for rows or columns outside this grid, such as the other middle area's rows, find no
    // button and are ignored.
    if (HoverButton* b = button(r, c)) b->setOnQuietly(on);
  });
  connect(routes, &RouteMatrix::gainChanged, this, [this](int r, int c, float gain) {
    if (HoverButton* b = button(r, c)) showGain(b, gain);
  });
  connect(routes, &RouteMatrix::reloaded, this, [this] {
    for (HoverButton* b : buttons_) showGain(b, registry_.routes.gain(b->row, b->col));
    changeBtnState();
  });
}

// The gain is shown truncated, so 72.9 reads 72, and volume is updated so wheel steps start from
// it.
void CrosspointGrid::showGain(HoverButton* b, float gain) {
  b->volume = gain;
  b->gainLabel->setText(QString::number(static_cast<int>(gain)));
}

HoverButton* CrosspointGrid::button(int row, int col) const {
  // row is taken relative to firstRow_ and col is 1-based; either out of range gives nullptr.
  const int r = row - firstRow_, c = col - 1;
  if (r < 0 || r >= rows_ || c < 0 || c >= cols_) return nullptr;
  return buttons_[static_cast<std::size_t>(r * cols_ + c)];
}

void CrosspointGrid::changeBtnState() {
  for (HoverButton* b : buttons_) {
    b->setOnQuietly(registry_.routes.isOn(b->row, b->col));
    // After a refresh the labels are hidden; hovering a checked cell shows its label again.
    b->gainLabel->hide();
  }
}

void CrosspointGrid::hover(HoverButton* hovered, bool entered) {
  // A cross-hair: the hovered row up to its column, and the column from its row down.
  for (HoverButton* b : buttons_) {
    // Hovering row 3, column 5 shades row 3 in columns 1..5 and column 5 from row 3 down. On
    // leave, entered is false and every shade clears.
    const bool shade = entered && ((b->row == hovered->row && b->col <= hovered->col) ||
                                   (b->col == hovered->col && b->row >= hovered->row));
    // Only cells whose shade changed are repainted.
    if (b->shaded != shade) {
      b->shaded = shade;
      b->update();
    }
  }
}

// ---------------------------------------------------------------- chips and boxes

RouteChip::RouteChip(MatrixRegistry& registry, int row, int col, QWidget* parent)
    : QLabel(parent), actRowIndex(row), actColIndex(col), registry_(registry),
      hardware_(row <= registry.hardwareChannels) {
  // Virtual rows are numbered within their group; with 8 hardware channels, row 11 reads 3.
  setText(QString::number(hardware_ ? row : row - registry.hardwareChannels));
  setAlignment(Qt::AlignCenter);
  QFont f = font();
  f.setPointSizeF(10);
  setFont(f);
  setStyleSheet(chipStyle(hardware_));
  setFixedSize(kChip, kChip);
  setFocusPolicy(Qt::StrongFocus);
  setAccessibleName(tr("路由 %1").arg(text()));
  setToolTip(tr("双击或按 Delete 键删除此路由"));
}

void RouteChip::keyPressEvent(QKeyEvent* e) {
  // Activation keys and delete keys all remove the route, the same way a double click does.
  switch (e->key()) {
    case Qt::Key_Space:
    case Qt::Key_Return:
    case Qt::Key_Enter:
    case Qt::Key_Delete:
    case Qt::Key_Backspace: {
      // The box takes the focus on, so that the keyboard stays in the route area.
      if (auto* box = qobject_cast<ChannelBox*>(parentWidget())) box->setFocus(Qt::OtherFocusReason);
      doubleClick();
      return;
    }
    default:
      QLabel::keyPressEvent(e);
  }
}

void RouteChip::doubleClick() {
  // The exit is posted first, so any highlight tied to this row and column ends even when the
  // removal comes from the keyboard.
  post(notes::mouseExitedChannelLabel, actRowIndex, actColIndex);
  removeRoute();
}

void RouteChip::removeRoute() {
  // The session switches the route off; the panel then takes this chip away.
  registry_.routes.set(actRowIndex, actColIndex, false);
}

void RouteChip::mouseDoubleClickEvent(QMouseEvent*) { doubleClick(); }
// A press resets dragging_. A drag starts only once the pointer leaves the chip with the left
// button held.
void RouteChip::mousePressEvent(QMouseEvent*) { dragging_ = false; }

void RouteChip::mouseMoveEvent(QMouseEvent* e) {
  if (!(e->buttons() & Qt::LeftButton)) return;
  QWidget* win = windowOf(this);
  if (!dragging_) {
    // Movement still inside the chip is not yet a drag.
    if (rect().contains(e->position().toPoint())) return;
    dragging_ = true;
    image_ = makeDragImage(win, {{text(), hardware_}});
  }
  if (image_) {
    const QPoint p = win->mapFromGlobal(e->globalPosition().toPoint());
    // The (9, 8) offset keeps the pointer near the label's centre, as RouteDrag does for a single
    // label.
    image_->move(p.x() - 9, p.y() - 8);
  }
}

void RouteChip::mouseReleaseEvent(QMouseEvent*) {
  if (!dragging_) return;
  dragging_ = false;
  // The drop point is the image's top-left corner, the same origin RouteDrag::hits tests.
  QPoint origin = image_ ? image_->pos() : QPoint();
  delete image_;
  auto* box = qobject_cast<ChannelBox*>(parentWidget());
  // A drop near its own box keeps the route; a drop anywhere else removes it. So dragging a chip
  // out of its box deletes the route and never moves it to another box.
  if (!box || RouteDrag::hits(box, origin, 1, windowOf(this))) return;  // dropped back home
  removeRoute();
}

void RouteChip::enterEvent(QEnterEvent*) {
  hovered_ = true;
  post(notes::mouseEnteredChannelLabel, actRowIndex, actColIndex);
}

void RouteChip::leaveEvent(QEvent*) {
  hovered_ = false;
  post(notes::mouseExitedChannelLabel, actRowIndex, actColIndex);
}

void RouteChip::hideEvent(QHideEvent* e) {
  QLabel::hideEvent(e);
  // Removed or hidden under the pointer: no leave event follows (see HoverButton).
  if (hovered_) leaveEvent(e);
}

ChannelBox::ChannelBox(MatrixRegistry& registry, int column, QWidget* parent)
    : QWidget(parent), actColIndex(column), registry_(registry) {
  setAttribute(Qt::WA_StyledBackground);
  setObjectName("HoverView");
  setFocusPolicy(Qt::StrongFocus);
  setToolTip(tr("把源声道拖到这里建立路由（或选中源后按空格键）"));
  restyle();
  // At least eight chips wide (148) and one chip plus 4 high (22).
  setMinimumSize(8 * kChip + 4, kChip + 4);
}

void ChannelBox::restyle() {
  const char* edge = dropTarget_ ? "2px solid #ffd24a" : "1px solid #6a6a6a";
  setStyleSheet(QString("QWidget#HoverView { border: %1; border-radius: 2px; background: %2; }"
                        "QWidget#HoverView:focus { border: 2px solid #78aaff; }")
                    .arg(edge, dropTarget_ ? "#23220f" : "#101014"));
}

void ChannelBox::setDropTarget(bool on) {
  // The style sheet is reset only on a change, not on every drag move.
  if (dropTarget_ == on) return;
  dropTarget_ = on;
  restyle();
}

void ChannelBox::keyPressEvent(QKeyEvent* e) {
  // Keyboard routing: Space or Enter drops the source picked with SourceHandle here. Other keys,
  // or no picked source, go to QWidget's handling.
  SourceHandle* source = SourceHandle::picked();
  const bool drop = e->key() == Qt::Key_Space || e->key() == Qt::Key_Return || e->key() == Qt::Key_Enter;
  if (!drop || !source) {
    QWidget::keyPressEvent(e);
    return;
  }
  int top = 0, bottom = 0;
  bool grabbedTop = true;
  // rowsOf resolves the picked source into one row or a linked pair, exactly as a mouse drag
  // would, and the pick is cleared after this single drop.
  RouteDrag::rowsOf(source, top, bottom, grabbedTop);
  RouteDrag::drop(this, top, bottom);
  SourceHandle::setPicked(nullptr);
}

bool ChannelBox::hasRow(int row) const {
  return std::any_of(chips.begin(), chips.end(), [row](RouteChip* c) { return c->actRowIndex == row; });
}

RouteChip* ChannelBox::addChip(int row) {
  // Adds without a duplicate check; showRoute tests hasRow first, and restoreChips fills boxes
  // that start empty.
  auto* chip = new RouteChip(registry_, row, actColIndex, this);
  chips.push_back(chip);
  layoutChips();
  chip->show();
  return chip;
}

void ChannelBox::removeRow(int row) {
  // Only the first chip with that row is removed.
  for (RouteChip* chip : chips) {
    if (chip->actRowIndex != row) continue;
    removeChip(chip);
    return;
  }
}

void ChannelBox::requestRoute(int row) {
  // A row that is already present sends nothing. Otherwise the matrix is asked, and the chip
  // appears only when routeChanged comes back.
  if (hasRow(row)) return;
  registry_.routes.set(row, actColIndex, true);
}

void ChannelBox::removeChip(RouteChip* chip) {
  auto it = std::find(chips.begin(), chips.end(), chip);
  if (it == chips.end()) return;
  chips.erase(it);
  // The chip is hidden at once and deleted later, so a chip removed from its own event handler is
  // not destroyed while still in use. Hiding also ends any hover highlight through its hideEvent.
  chip->hide();
  chip->deleteLater();
  layoutChips();
}

void ChannelBox::removeAll() {
  for (RouteChip* c : chips) {
    c->hide();
    c->deleteLater();
  }
  chips.clear();
}

void ChannelBox::layoutChips() {
  // Chips sit left to right at x = 18·i, y = 1, so the third chip starts at 36.
  for (std::size_t i = 0; i < chips.size(); ++i) chips[i]->setGeometry(kChip * static_cast<int>(i), 1, kChip, kChip);
}

void ChannelBox::enterEvent(QEnterEvent*) {
  // Posts only the column, for column highlights.
  NotificationCenter::defaultCenter().post(notes::mouseEnteredColChannelLabel, static_cast<long long>(actColIndex));
}
void ChannelBox::leaveEvent(QEvent*) {
  NotificationCenter::defaultCenter().post(notes::mouseExitedColChannelLabel, static_cast<long long>(actColIndex));
}

DestinationPairView::DestinationPairView(MatrixRegistry& registry, int firstColumn, const QString& label,
                                         QWidget* parent)
    : QWidget(parent), actTopChannelIndex(firstColumn) {
  auto* g = new QGridLayout(this);
  g->setContentsMargins(0, 0, 0, 0);
  g->setHorizontalSpacing(4);
  g->setVerticalSpacing(2);
  channelTop = new ChannelBox(registry, firstColumn, this);
  channelBot = new ChannelBox(registry, firstColumn + 1, this);
  // A label "A/B" names the top box A and the bottom box B; with no slash, both boxes use the
  // whole label.
  const QStringList names = label.split('/');
  channelTop->setAccessibleName(names.value(0) + " routes");
  channelBot->setAccessibleName(names.value(1, names.value(0)) + " routes");
  auto* l = new QLabel(label, this);
  l->setStyleSheet("color: #a0a0a0;");
  l->setFixedWidth(54);
  g->addWidget(l, 0, 0, 2, 1);
  g->addWidget(channelTop, 0, 1);
  g->addWidget(channelBot, 1, 1);
}

// ---------------------------------------------------------------- drag

RouteDrag::RouteDrag(MatrixRegistry& registry, QWidget* window) : registry_(registry), window_(window) {
  // The newest RouteDrag records itself in the registry; its destructor clears that entry only if
  // it is still the one recorded.
  registry_.drag = this;
}

RouteDrag::~RouteDrag() {
  if (registry_.drag == this) registry_.drag = nullptr;
  delete image_;
}

bool RouteDrag::hits(const QWidget* box, QPoint origin, int labels, const QWidget* window) {
  if (!box || !window || !box->isVisible()) return false;
  const QPoint tl = box->mapTo(window, QPoint(0, 0));
  const int minX = tl.x(), maxX = tl.x() + box->width();
  const int minY = tl.y(), maxY = tl.y() + box->height();
  const int h = labels == 1 ? 17 : 41;
  // The image's top-left corner must lie within the box, widened by 5 on every side and reduced by
  // the image size at the right and bottom. A box at x 100..248 takes a one-label image at x
  // 95..236.
  return origin.x() >= minX - 5 && origin.x() <= maxX + 5 - 17 && origin.y() >= minY - 5 && origin.y() <= maxY + 5 - h;
}

void RouteDrag::rowsOf(const SourceHandle* source, int& top, int& bottom, bool& grabbedTop) {
  // An unlinked source gives its own row as top and 0 as bottom. A linked source resolves to a
  // pair by its title number: an odd title takes its row and the next (title 3 at row 3 gives rows
  // 3 and 4). An even title, or one that is not a number, takes the previous row and its own, with
  // grabbedTop false.
  grabbedTop = true;
  bottom = 0;
  top = source->actRowIndex;
  if (!(source->linked && source->linked())) return;
  bool ok = false;
  const int n = source->titleText.toInt(&ok);
  if (ok && n % 2 == 1) {
    bottom = source->actRowIndex + 1;
  } else {
    top = source->actRowIndex - 1;
    bottom = source->actRowIndex;
    grabbedTop = false;
  }
}

void RouteDrag::drop(ChannelBox* box, int top, int bottom) {
  if (!box) return;
  // Bottom 0 means a single row, routed to the box it was dropped on.
  if (bottom == 0) {
    box->requestRoute(top);
    return;
  }
  // A pair goes to both boxes of the pair view holding the hit box, whichever of the two was hit.
  // A top row below 1 is skipped, while the bottom row is still routed.
  auto* dest = qobject_cast<DestinationPairView*>(box->parentWidget());
  if (!dest) return;
  if (top >= 1) dest->channelTop->requestRoute(top);
  dest->channelBot->requestRoute(bottom);
}

void RouteDrag::begin(SourceHandle* source, QPoint globalPos) {
  // A new drag discards any image left from an earlier one.
  delete image_;
  rowsOf(source, topRow_, botRow_, grabbedTop_);
  if (botRow_ == 0) {
    image_ = makeDragImage(window_, {{source->titleText, source->hardware}});
  } else {
    const int n = source->titleText.toInt();
    // The two labels always read odd then even, so grabbing 4 shows 3 above 4.
    const int first = grabbedTop_ ? n : n - 1;
    image_ = makeDragImage(window_, {{QString::number(first), source->hardware},
                                     {QString::number(first + 1), source->hardware}});
  }
  move(globalPos);
}

void RouteDrag::move(QPoint globalPos) {
  if (!window_ || !image_) return;
  const QPoint p = window_->mapFromGlobal(globalPos);
  // Keep the grabbed label under the pointer.
  const int dy = botRow_ == 0 ? 8 : (grabbedTop_ ? 11 : 32);
  origin_ = QPoint(p.x() - 9, p.y() - dy);
  image_->move(origin_);
  // Every move relights the boxes under the image.
  lightTargets(targets());
}

std::vector<ChannelBox*> RouteDrag::targets() const {
  const auto& reg = registry_;
  if (botRow_ == 0) {
    // A single row targets the first box in registry order that the image fits. A pair tests whole
    // pair views against the 41-high image and targets both boxes of the one it fits.
    for (const auto& box : reg.channelBoxes)
      if (hits(box, origin_, 1, window_)) return {box.data()};
    return {};
  }
  for (const auto& dest : reg.destinationPairViews)
    if (dest && hits(dest, origin_, 2, window_)) return {dest->channelTop, dest->channelBot};
  return {};
}

void RouteDrag::lightTargets(const std::vector<ChannelBox*>& boxes) {
  // Boxes lit before but not now are unlit. lit_ holds guarded pointers, so boxes destroyed during
  // a drag are skipped.
  for (const auto& box : lit_)
    if (box && std::find(boxes.begin(), boxes.end(), box.data()) == boxes.end()) box->setDropTarget(false);
  lit_.assign(boxes.begin(), boxes.end());
  for (ChannelBox* box : boxes) box->setDropTarget(true);
}

void RouteDrag::end(QPoint globalPos) {
  // A final move places the image at the release point, so the drop lands on the targets last lit.
  move(globalPos);
  delete image_;
  const auto boxes = targets();
  // Every highlight goes off before the drop, whether or not anything is hit.
  lightTargets({});
  // boxes.front() is the single box or the top box of a pair, and drop finds the pair view from
  // it.
  if (!boxes.empty()) drop(boxes.front(), topRow_, botRow_);
}

// ---------------------------------------------------------------- middle areas

MiddleArea::MiddleArea(MatrixRegistry& registry, Kind kind, const ModeLayout& layout, QWidget* parent)
    : QWidget(parent), kind_(kind) {
  setObjectName(kind == Kind::Upper ? "ZELTMidView" : kind == Kind::Lower ? "ZELBMidView" : "ZELAllMidView");
  const int n = layout.hardwareChannels;
  MatrixRegistry& reg = registry;
  // Each area writes the layout's hardware channel count into the shared registry; chips and grids
  // use it to tell hardware rows from virtual ones.
  reg.hardwareChannels = n;
  auto* v = new QVBoxLayout(this);
  v->setContentsMargins(4, 4, 4, 4);
  v->setSpacing(4);

  // Upper and All areas own the view buttons and announce clicks as notifications. The Lower area
  // has no buttons and follows those notifications, so both halves switch together.
  if (kind != Kind::Lower) {
    auto* bar = new QHBoxLayout;
    bar->addStretch();
    leftBtn = new QPushButton(this);
    rightBtn = new QPushButton(this);
    for (QPushButton* b : {leftBtn, rightBtn}) {
      b->setFlat(true);
      b->setFixedSize(25, 22);
      b->setIconSize(QSize(21, 18));
      bar->addWidget(b);
    }
    leftBtn->setAccessibleName("Stack view");
    rightBtn->setAccessibleName("Matrix view");
    leftBtn->setToolTip(tr("方框视图：目标框中的路由标签"));
    rightBtn->setToolTip(tr("矩阵视图：交叉点网格"));
    for (QPushButton* b : {leftBtn, rightBtn}) {
      b->setFocusPolicy(Qt::StrongFocus);
      b->setStyleSheet("QPushButton { border: 1px solid transparent; border-radius: 3px; }"
                       "QPushButton:focus { border-color: #78aaff; }");
    }
    v->addLayout(bar);
    connect(leftBtn, &QPushButton::clicked, this, [this] {
      showMatrix(false);
      NotificationCenter::defaultCenter().post(notes::leftBtnClickName);
    });
    connect(rightBtn, &QPushButton::clicked, this, [this] {
      showMatrix(true);
      NotificationCenter::defaultCenter().post(notes::rightBtnClickName);
    });
  } else {
    observers_.push_back(observe(notes::rightBtnClickName, [this](const Notification&) { showMatrix(true); }));
    observers_.push_back(observe(notes::leftBtnClickName, [this](const Notification&) { showMatrix(false); }));
  }

  boxes_ = new QWidget(this);
  auto* bv = new QVBoxLayout(boxes_);
  bv->setContentsMargins(0, 0, 0, 0);
  bv->setSpacing(6);
  std::vector<std::pair<int, QString>> pairs;  // first column, label
  if (kind != Kind::Lower) {
    // All lists every hardware pair. Upper caps at 10 channels in mode 1 and 8 otherwise, so n =
    // 12 in mode 1 gives min(12, 10)/2 = 5 pairs, and n = 8 gives 4.
    const int hwPairs = kind == Kind::All ? n / 2 : std::min(n, layout.mode == 1 ? 10 : 8) / 2;
    for (int d = 0; d < hwPairs; ++d)
      pairs.emplace_back(2 * d + 1, QString::fromStdString(layout.destinationLabels[2 * d] + "/" +
                                                            layout.destinationLabels[2 * d + 1]));
    if (kind == Kind::Upper) {
      auto* pictures = new QHBoxLayout;
      for (const char* name : {"headphones", "lineOut", "phone"}) {
        auto* l = new QLabel(boxes_);
        l->setPixmap(asset(name, QSize(24, 24)));
        pictures->addWidget(l);
      }
      pictures->addStretch();
      bv->addLayout(pictures);
    }
  }
  if (kind != Kind::Upper) {
    // Every area but Upper adds four loopback pairs after the hardware columns. With n = 8, their
    // first columns are 9, 11, 13 and 15, labelled L1/L2 to L7/L8.
    for (int d = 0; d < 4; ++d)
      pairs.emplace_back(n + 1 + 2 * d, QString("L%1/L%2").arg(2 * d + 1).arg(2 * d + 2));
  }
  if (kind != Kind::Lower) {
    // Upper and All start the registry lists afresh, while Lower appends after Upper's. This keeps
    // channelBoxes in column order only if Upper is built first.
    reg.destinationPairViews.clear();
    reg.channelBoxes.clear();
  }
  for (const auto& [first, label] : pairs) {
    auto* dest = new DestinationPairView(registry, first, label, boxes_);
    bv->addWidget(dest);
    reg.destinationPairViews.push_back(dest);
    // Adding top then bottom keeps channelBoxes[c − 1] as the box of column c.
    reg.channelBoxes.push_back(dest->channelTop);
    reg.channelBoxes.push_back(dest->channelBot);
  }
  bv->addStretch();
  v->addWidget(boxes_, 1);

  // The grid: hardware rows above, virtual rows below, all rows in mode 2.
  std::vector<std::string> rows;
  int firstRow = 1;
  if (kind == Kind::Upper) {
    // With n = 8 and 16 labels, Upper shows rows 1..8 and Lower rows 9..16.
    rows.assign(layout.sourceLabels.begin(), layout.sourceLabels.begin() + n);
  } else if (kind == Kind::Lower) {
    rows.assign(layout.sourceLabels.begin() + n, layout.sourceLabels.end());
    firstRow = n + 1;
  } else {
    rows = layout.sourceLabels;
  }
  // All uses 23-point squares; split areas use cells 25 wide and 18 high in mode 1, 20 high
  // otherwise.
  const QSize cell = kind == Kind::All ? QSize(23, 23) : QSize(25, layout.mode == 1 ? 18 : 20);
  // Every grid gets all destination labels as its columns.
  grid_ = new CrosspointGrid(registry, rows, firstRow, layout.destinationLabels, n, cell, this);
  v->addWidget(grid_, 0, Qt::AlignHCenter | Qt::AlignTop);
  // The static startWithMatrix (box view by default) is shared by every MiddleArea and sets the
  // view each one starts in.
  showMatrix(startWithMatrix);
}

bool MiddleArea::startWithMatrix = false;

void MiddleArea::showMatrix(bool matrix) {
  matrix_ = matrix;
  grid_->setVisible(matrix);
  boxes_->setVisible(!matrix);
  // Only areas with buttons update icons: the button of the view on screen gets its _a icon, the
  // other its _b icon.
  if (leftBtn) {
    leftBtn->setIcon(assetIcon(matrix ? "stack_b" : "stack_a"));
    rightBtn->setIcon(assetIcon(matrix ? "matrix_a" : "matrix_b"));
  }
}

}  // namespace k5::ui
