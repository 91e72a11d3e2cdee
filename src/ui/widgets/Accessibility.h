#pragma once
// Keyboard and screen-reader access to the custom-drawn controls (knobs): they take the
// focus, follow the keys as Qt's own sliders do, and present themselves to assistive
// technology as dials with a name and a value.
#include <QString>
#include <optional>

class QKeyEvent;
class QPainter;
class QRectF;
class QWidget;

namespace k5::ui {

// A control whose value the keyboard and a screen reader read and set.
class ValueControl {
 public:
  virtual ~ValueControl() = default;
  virtual double controlValue() const = 0;
  virtual double controlMinimum() const = 0;
  virtual double controlMaximum() const = 0;
  virtual double controlStep() const = 0;
  // The value as the control's own text shows it (units included where it has them).
  virtual QString controlText() const;
  // Sets the value as a user would: shown, and sent the way the control sends.
  virtual void setControlValue(double v) = 0;
};

// What a key does to a value control, as with Qt's sliders: arrows one step (up and right
// increase), Page Up/Down one page, Home/End the ends. Nothing for other keys.
enum class KeyMove { stepUp, stepDown, pageUp, pageDown, toMinimum, toMaximum };
std::optional<KeyMove> keyMove(int key);

// The value a key move leads to from `value`, clamped to the control's range; a page is ten
// steps, or a tenth of the range when that is more.
double movedValue(const ValueControl& c, KeyMove move);

// Handles a key press for `c`: sets the new value as the user would and accepts the event.
// Returns false (event left alone) for keys that are not ours.
bool handleValueKey(ValueControl& c, QKeyEvent* e);

// Makes a widget a keyboard-focusable value control and registers the accessible interface
// (role Dial, value interface) of every ValueControl widget.
void makeValueControl(QWidget* w, const QString& accessibleName);

// A focus ring around `r` (keyboard users see where they are).
void paintFocusRing(QPainter& p, const QRectF& r);

}  // namespace k5::ui
