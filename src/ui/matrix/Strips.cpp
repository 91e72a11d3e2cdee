/*
 * Builds the strips that flank the routing views: source strips with two draggable source handles,
 * a link button, meters and an optional DSP button, and destination strips with meters and an
 * optional volume knob. A mouse drag on a SourceHandle goes to the registry's drag delegate: begin
 * once the pointer leaves the handle, then move, then end on release. The keyboard path instead
 * keeps one file-wide picked handle. Both strip kinds follow the session's RouteMatrix: source
 * strips outline handles whose row is routed, destination strips show the pair's volume, and both
 * reload the stored pair name when the matrix reloads.
 */
#include "ui/matrix/Strips.h"

#include <QApplication>
#include <QFontMetrics>
#include <algorithm>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QGridLayout>
#include <QVBoxLayout>

#include "core/state/NotificationNames.h"
#include "core/state/DeviceState.h"
#include "core/state/RouteSettings.h"
#include "core/util/MainQueue.h"
#include "session/RouteMatrix.h"
#include "session/Session.h"
#include "ui/logic/KnobLogic.h"
#include "ui/matrix/RoutingViews.h"
#include "ui/widgets/Assets.h"
#include "ui/widgets/Controls.h"
#include "ui/widgets/Knobs.h"

namespace k5::ui {

namespace {

// Hardware handles take the first tint and virtual ones the second. restyle uses the tint at alpha
// 128 for the background and, while the handle is not referenced, as its border colour.
const QColor kHardwareColour = QColor::fromRgbF(0.3843f, 0.2157f, 0.2667f);
const QColor kVirtualColour = QColor::fromRgbF(0.1216f, 0.3961f, 0.1843f);

// At most one handle is picked from the keyboard at a time. The QPointer reads as null once that
// handle is destroyed, so picked() never returns a dangling pointer.
QPointer<SourceHandle> g_picked;

// A flat icon button that shows where the keyboard is.
void showFocus(QPushButton* b) {
  b->setFocusPolicy(Qt::StrongFocus);
  b->setStyleSheet("QPushButton { border: 1px solid transparent; border-radius: 3px; background: transparent; }"
                   "QPushButton:focus { border-color: #78aaff; }");
}

// Returns -1 when the notification's map lacks `key`. Otherwise it returns the value narrowed to
// int, which the strip hover handler compares with its pair's two rows.
int rowOf(const Notification& n, const char* key) {
  auto m = n.objectAs<std::map<std::string, long long>>();
  auto it = m.find(key);
  return it == m.end() ? -1 : static_cast<int>(it->second);
}

}  // namespace

// `row` becomes actRowIndex, the row a drag or keyboard drop of this handle carries. restyle runs
// last so the first style already reflects the hardware flag.
SourceHandle::SourceHandle(const MatrixRegistry& registry, int row, const QString& text, bool hw, QWidget* parent)
    : QLabel(text, parent), actRowIndex(row), titleText(text), hardware(hw), registry_(registry) {
  setAlignment(Qt::AlignCenter);
  setFixedSize(18, 18);
  QFont f = font();
  f.setPointSizeF(10);
  setFont(f);
  setFocusPolicy(Qt::StrongFocus);
  setAccessibleName(tr("源 %1").arg(text));
  setToolTip(tr("拖到目标框中建立路由；或按空格键选中，再在目标框上按空格键"));
  restyle();
}

SourceHandle* SourceHandle::picked() { return g_picked; }

// The previous handle is captured before the global changes and restyled after, so only the new
// pick draws the dashed edge. A destroyed previous handle is skipped.
void SourceHandle::setPicked(SourceHandle* source) {
  QPointer<SourceHandle> before = g_picked;
  g_picked = source;
  if (before) before->restyle();
  if (source) source->restyle();
}

void SourceHandle::keyPressEvent(QKeyEvent* e) {
  switch (e->key()) {
    case Qt::Key_Space:
    case Qt::Key_Return:
    case Qt::Key_Enter:
      // Toggles the pick: on the picked handle it clears the pick, on any other it moves the pick
      // here. The drop itself is a key press on a destination box.
      setPicked(picked() == this ? nullptr : this);
      return;
    case Qt::Key_Escape:
      // Escape is consumed only when this handle holds the pick. In every other case it falls
      // through to QLabel so ancestors can still see it.
      if (picked() == this) {
        setPicked(nullptr);
        return;
      }
      break;
    default:
      break;
  }
  QLabel::keyPressEvent(e);
}

void SourceHandle::setReferenced(bool on) {
  referenced_ = on;
  restyle();
}

void SourceHandle::restyle() {
  const QColor c = hardware ? kHardwareColour : kVirtualColour;
  // A white border marks a routed row; SourceStrip::showRouted sets referenced_ from the route
  // matrix.
  const QColor border = referenced_ ? QColor(Qt::white) : c;
  // Picked up from the keyboard: a dashed yellow edge; with the focus: a blue one.
  const QString edge = g_picked == this ? "2px dashed #ffd24a" : "1px solid " + border.name();
  setStyleSheet(QString("QLabel { color: white; background: rgba(%1,%2,%3,128); border: %4; }"
                        "QLabel:focus { border: 2px solid #78aaff; }")
                    .arg(c.red())
                    .arg(c.green())
                    .arg(c.blue())
                    .arg(edge));
}

// Null until a RouteDrag installs itself in the registry. Until then mouse drags on handles do
// nothing.
SourceHandle::DragDelegate* SourceHandle::drag() const { return registry_.drag; }

// A press only resets the flag; the drag itself can begin only in mouseMoveEvent.
void SourceHandle::mousePressEvent(QMouseEvent*) { dragging_ = false; }

void SourceHandle::mouseMoveEvent(QMouseEvent* e) {
  DragDelegate* delegate = drag();
  if (!(e->buttons() & Qt::LeftButton) || !delegate) return;
  // begin runs once per drag. move then runs on every move event, including the one that started
  // the drag.
  if (!dragging_) {
    // The drag starts only once the pointer has left the button.
    if (rect().contains(e->position().toPoint())) return;
    dragging_ = true;
    delegate->begin(this, e->globalPosition().toPoint());
  }
  delegate->move(e->globalPosition().toPoint());
}

void SourceHandle::mouseReleaseEvent(QMouseEvent* e) {
  // end is sent only if a drag actually began, so a press and release inside the handle routes
  // nothing. The flag is cleared either way.
  if (DragDelegate* delegate = drag(); dragging_ && delegate) delegate->end(e->globalPosition().toPoint());
  dragging_ = false;
}

PairNameField::PairNameField(QWidget* parent) : QLineEdit(parent) {
  setFrame(false);
  setAlignment(Qt::AlignCenter);
  setPlaceholderText("</>");
  setStyleSheet("QLineEdit { background: transparent; color: #bdbdbd; border: none;"
                " border-bottom: 1px solid transparent; }"
                "QLineEdit:focus { border-bottom-color: #78aaff; }");
  // As long as a settings-file import takes a channel name.
  setMaxLength(128);
  // Text set while not editing, such as by reloadName, is scrolled back to its start and gets its
  // tooltip refreshed.
  connect(this, &QLineEdit::textChanged, this, [this] {
    if (!hasFocus()) showStart();
  });
  showStart();
}

void PairNameField::showStart() {
  // QLineEdit keeps the end of a long text in view (where typing ended); out of editing
  // the start is what names the pair.
  setCursorPosition(0);
  // The text counts as cut when it is wider than the contents minus 4 px. The tooltip then shows
  // the full name; an empty field shows a naming hint, and a name that fits shows none.
  const bool cut = fontMetrics().horizontalAdvance(text()) > contentsRect().width() - 4;
  setToolTip(text().isEmpty() ? tr("点击为这对通道命名") : cut ? text() : QString());
}

void PairNameField::resizeEvent(QResizeEvent* e) {
  QLineEdit::resizeEvent(e);
  if (!hasFocus()) showStart();
}

void PairNameField::focusInEvent(QFocusEvent* e) {
  QLineEdit::focusInEvent(e);
  // before_ is what Escape restores. The app-wide filter lives only while the field has focus and
  // is removed in focusOutEvent, so clicks elsewhere end editing.
  before_ = text();
  qApp->installEventFilter(this);
}

void PairNameField::focusOutEvent(QFocusEvent* e) {
  qApp->removeEventFilter(this);
  QLineEdit::focusOutEvent(e);
  showStart();
}

void PairNameField::keyPressEvent(QKeyEvent* e) {
  if (e->key() == Qt::Key_Escape && hasFocus()) {
    setText(before_);  // ending the edit then stores the name it had
    clearFocus();
    return;
  }
  QLineEdit::keyPressEvent(e);
}

bool PairNameField::eventFilter(QObject* watched, QEvent* e) {
  if (e->type() == QEvent::MouseButtonPress && hasFocus()) {
    auto* w = qobject_cast<QWidget*>(watched);
    if (w && w != this && !isAncestorOf(w)) clearFocus();  // ends editing: the name is stored
  }
  // Returning false lets the press still reach the widget that was clicked.
  return false;
}

// Builds the label, name field, meters and the empty meters_ container. Each subclass fills
// meters_ and then calls finishRow, which installs the strip's only layout.
ChannelStrip::ChannelStrip(Session& session, const StripSpec& s, layoutType t, QWidget* parent)
    : QWidget(parent), spec(s), type(t), session_(session) {
  setObjectName(QString::fromStdString(s.label));
  topL = new QLabel(QString::fromStdString(s.label), this);
  QFont f = topL->font();
  f.setPointSizeF(11);  // one size for every pair label, so the strips line up
  topL->setFont(f);
  // One name column width for every strip (the widest pair label), so that the meters
  // beside it have one length.
  const QFontMetrics fm(f);
  // Width is the largest of the sample label, this strip's label and 86 px, plus 2. Strips with
  // short labels therefore still match strips with the widest one.
  topL->setFixedWidth(std::max({fm.horizontalAdvance("ADAT Out 7-8"), fm.horizontalAdvance(topL->text()), 86}) + 2);
  topL->setStyleSheet("color: #e0e0e0;");
  softwareSourceView = new PairNameField(this);
  softwareSourceView->setFixedWidth(86);
  softwareSourceView->setAccessibleName(QString::fromStdString(s.label) + " name");
  topView = new LevelMeter(this);
  botView = new LevelMeter(this);
  meters_ = new QWidget(this);

  auto hover = [this](const Notification& n, bool on) {
    // Source strips match the notification's "row" and destination strips its "col". For example,
    // with spec.first 4, a value of 5 lights botView and a value of 4 lights topView.
    const int v = rowOf(n, isSource() ? "row" : "col");
    if (v == spec.first) topView->setHighlighted(on);
    if (v == spec.first + 1) botView->setHighlighted(on);
  };
  observers_.push_back(observe(notes::mouseEnteredChannelLabel, [hover](const Notification& n) { hover(n, true); }));
  observers_.push_back(observe(notes::mouseExitedChannelLabel, [hover](const Notification& n) { hover(n, false); }));
  // editingFinished fires on Return and on focus loss. The Escape path (restore before_, then
  // clearFocus) therefore stores the name the field had before editing.
  connect(softwareSourceView, &QLineEdit::editingFinished, this,
          [this] { routing::setPairName(nameKey(), softwareSourceView->text().toStdString()); });
}

void ChannelStrip::reloadName() {
  // The field changes only when a name is stored; with none, it keeps its current text.
  if (const auto name = routing::pairName(nameKey())) softwareSourceView->setText(QString::fromStdString(*name));
}

void ChannelStrip::setLevel(double top, double bottom) {
  topView->setLevel(top);
  botView->setLevel(bottom);
}

void ChannelStrip::finishRow(QWidget* extra) {
  // [label / name]   [button meter]x2   [extra]
  auto* row = new QHBoxLayout(this);
  row->setContentsMargins(6, 3, 6, 3);
  row->setSpacing(6);
  auto* names = new QVBoxLayout;
  names->setSpacing(0);
  names->addWidget(topL);
  names->addWidget(softwareSourceView);
  row->addLayout(names);
  row->addWidget(meters_, 1);
  if (extra) row->addWidget(extra);
  setFixedHeight(50);
}

SourceStrip::SourceStrip(Session& session, const MatrixRegistry& registry, const StripSpec& s, layoutType t,
                         QWidget* parent)
    : ChannelStrip(session, s, t, parent) {
  // Only TL-layout strips are hardware. The handles carry rows spec.first and spec.first + 1,
  // labelled with the pair's number and number + 1.
  const bool hw = t == layoutType::TL;
  topBtn = new SourceHandle(registry, s.first, QString::number(s.number), hw, meters_);
  botBtn = new SourceHandle(registry, s.first + 1, QString::number(s.number + 1), hw, meters_);
  linkBtn = new QPushButton(meters_);
  linkBtn->setCheckable(true);
  linkBtn->setFlat(true);
  linkBtn->setFixedSize(22, 22);
  linkBtn->setIcon(assetIcon("group_off"));
  linkBtn->setToolTip(tr("链接：拖动一个声道时带上这对通道的两个声道"));
  showFocus(linkBtn);
  connect(linkBtn, &QPushButton::toggled, this,
          [this](bool on) { linkBtn->setIcon(assetIcon(on ? "group_on" : "group_off")); });
  linkBtn->setAccessibleName(QString::fromStdString(s.label) + " link");
  // Both handles share a closure that reads the link button, so a drag from either one sees the
  // pair's current link state.
  topBtn->linked = botBtn->linked = [this] { return linkBtn->isChecked(); };

  auto* grid = new QGridLayout(meters_);
  grid->setContentsMargins(0, 0, 0, 0);
  grid->setSpacing(3);
  grid->addWidget(topBtn, 0, 0);
  grid->addWidget(topView, 0, 1);
  grid->addWidget(botBtn, 1, 0);
  grid->addWidget(botView, 1, 1);
  // The link button spans both meter rows in the third column.
  grid->addWidget(linkBtn, 0, 2, 2, 1);

  BTMute = new QPushButton("D", this);
  BTMute->setFixedSize(24, 24);
  BTMute->setAccessibleName("DSP window");
  BTMute->setToolTip(tr("打开 DSP 窗口（均衡、压缩、混响）"));
  // Strips without the button keep its room, so the meters of a quadrant line up.
  QSizePolicy keep = BTMute->sizePolicy();
  keep.setRetainSizeWhenHidden(true);
  BTMute->setSizePolicy(keep);
  BTMute->setVisible(s.dspButton);
  if (s.dspButton) {
    // The button flashes eight times before it can be used.
    BTMute->setEnabled(false);
    flash(0);
    connect(BTMute, &QPushButton::clicked, this, [this] {
      auto& state = session_.state();
      // Only one pop-up is allowed per session state, and nothing opens while no hook is set.
      // hasPopUpWindow records whether the hook returned a window.
      if (state.hasPopUpWindow || !openDspWindow) return;
      dspWindow_ = openDspWindow(this);
      state.hasPopUpWindow = dspWindow_ != nullptr;
    });
    // Closes an open DSP window when the raw device disappears; dspWindow_ is null when none was
    // opened.
    observers_.push_back(observe(notes::rawDeviceRemoved, [this](const Notification&) {
      if (dspWindow_) dspWindow_->close();
    }));
  }
  finishRow(BTMute);

  RouteMatrix& routes = session_.routes();
  // Only changes to this pair's two rows refresh the outlines. A reload refreshes both the
  // outlines and the stored name.
  connect(&routes, &RouteMatrix::routeChanged, this, [this](int row) {
    if (row == spec.first || row == spec.first + 1) showRouted();
  });
  connect(&routes, &RouteMatrix::reloaded, this, [this] {
    showRouted();
    reloadName();
  });
  showRouted();
  reloadName();
}

void SourceStrip::showRouted() {
  topBtn->setReferenced(session_.routes().isRouted(spec.first));
  botBtn->setReferenced(session_.routes().isRouted(spec.first + 1));
}

// Empty until assigned elsewhere; while it is empty the DSP button does nothing.
std::function<QWidget*(QWidget*)> SourceStrip::openDspWindow;

void SourceStrip::flash(int step) {
  // Half a second per colour change; after the eighth flash the button may be used.
  const QString focus = "QPushButton:focus { border: 2px solid #78aaff; }";
  // Even steps draw the red fill and odd steps the outline. Steps 0 to 14 give eight red phases,
  // and step 16 enables the button after eight seconds.
  BTMute->setStyleSheet((step % 2 ? "QPushButton { background: transparent; color: white; border: 1px solid #888; }"
                                  : "QPushButton { background: rgba(255,0,0,150); color: white; }") +
                        focus);
  if (step >= 16) {
    BTMute->setEnabled(true);
    return;
  }
  // The guard stops a pending step from touching a strip destroyed before the half-second timer
  // fires.
  QPointer<SourceStrip> self(this);
  MainQueue::main().after(0.5, [self, step] {
    if (self) self->flash(step + 1);
  });
}

// Sources and destinations use separate key functions, so a source pair and a destination pair
// starting at the same row keep separate names.
std::string SourceStrip::nameKey() const { return routing::sourcePairNameKey(spec.first + 1); }

DestinationStrip::DestinationStrip(Session& session, const StripSpec& s, layoutType t, QWidget* parent)
    : ChannelStrip(session, s, t, parent) {
  auto* grid = new QGridLayout(meters_);
  grid->setContentsMargins(0, 0, 0, 0);
  grid->setSpacing(3);
  auto* n1 = new QLabel(QString::number(s.number), meters_);
  auto* n2 = new QLabel(QString::number(s.number + 1), meters_);
  for (QLabel* l : {n1, n2}) {
    l->setFixedWidth(18);
    l->setAlignment(Qt::AlignCenter);
    l->setStyleSheet("color: #9a9a9a;");
  }
  grid->addWidget(n1, 0, 0);
  grid->addWidget(topView, 0, 1);
  grid->addWidget(n2, 1, 0);
  grid->addWidget(botView, 1, 1);

  QWidget* knobBox = new QWidget(this);
  auto* kb = new QHBoxLayout(knobBox);
  kb->setContentsMargins(0, 0, 0, 0);
  kb->setSpacing(2);
  volumeView = new StripKnob(knobBox);
  volumeView->setFixedSize(36, 36);
  volumeView->setAccessibleName(QString::fromStdString(s.label) + " volume");
  volumeLabel = new QLabel(knobBox);
  volumeLabel->setFixedWidth(26);
  volumeLabel->setStyleSheet("color: #c8c8c8;");
  kb->addWidget(volumeView);
  kb->addWidget(volumeLabel);
  // Strips without a knob keep its room, so every meter of a quadrant has one length.
  QSizePolicy keep = knobBox->sizePolicy();
  keep.setRetainSizeWhenHidden(true);
  knobBox->setSizePolicy(keep);
  knobBox->setVisible(s.smallKnob);
  // Knob turns pass through volumeChanged, which updates the label and then the session.
  volumeView->callBack = [this](int v) { volumeChanged(v); };
  finishRow(knobBox);
  // The session keeps the pair's volume on the engine; the knob and label show it.
  RouteMatrix& routes = session_.routes();
  // The first value comes from the session, so a new strip shows the engine's current pair volume.
  showVolume(routes.pairVolume(spec.first));
  connect(&routes, &RouteMatrix::pairVolumeChanged, this, [this](int firstColumn, int v) {
    if (firstColumn == spec.first) showVolume(v);
  });
  connect(&routes, &RouteMatrix::reloaded, this, [this] {
    reloadName();
    showVolume(session_.routes().pairVolume(spec.first));
  });
  reloadName();
}

std::string DestinationStrip::nameKey() const { return routing::destinationPairNameKey(spec.first + 1); }

void DestinationStrip::volumeChanged(int v) {
  volumeLabel->setText(QString::number(v));  // without units the label alone follows the knob
  session_.routes().setPairVolume(spec.first, v);
}

void DestinationStrip::showVolume(int v) {
  // Shows a value coming from the session; unlike volumeChanged, it does not itself call
  // setPairVolume.
  volumeView->setValue(static_cast<double>(v));
  volumeLabel->setText(QString::number(v));
}

}  // namespace k5::ui
