#pragma once
// Source strips (hardware inputs, software playback) and destination strips (hardware
// outputs, loopback): a pair label, an editable pair name, two channel buttons, two level
// meters and, per kind, a link toggle, the "D" button or a small volume knob.
#include <QLabel>
#include <QLineEdit>
#include <QPointer>
#include <QPushButton>
#include <QWidget>
#include <functional>
#include <vector>

#include "core/state/NotificationCenter.h"
#include "ui/logic/ModeLayout.h"

namespace k5 {
class Session;
}

namespace k5::ui {

class LevelMeter;
class StripKnob;
struct MatrixRegistry;

enum class layoutType { TL, TR, BL, BR };

// A source channel button from which a route is dragged. The drag itself is run by the
// panel's routing views (the registry's `drag`, a RouteDrag). From the keyboard: Space or
// Enter picks the source up (Escape puts it down), and Space or Enter on a destination box
// drops it there.
class SourceHandle : public QLabel {
  Q_OBJECT
 public:
  SourceHandle(const MatrixRegistry& registry, int row, const QString& titleText, bool hardware, QWidget* parent);
  int actRowIndex;
  QString titleText;
  bool hardware;
  std::function<bool()> linked;  // the strip's link toggle
  void setReferenced(bool on);
  bool referenced() const { return referenced_; }
  // The source picked up from the keyboard, if any.
  static SourceHandle* picked();
  static void setPicked(SourceHandle* source);

  struct DragDelegate {
    virtual ~DragDelegate() = default;
    virtual void begin(SourceHandle* source, QPoint globalPos) = 0;
    virtual void move(QPoint globalPos) = 0;
    virtual void end(QPoint globalPos) = 0;
  };

 protected:
  void mousePressEvent(QMouseEvent* e) override;
  void mouseMoveEvent(QMouseEvent* e) override;
  void mouseReleaseEvent(QMouseEvent* e) override;
  void keyPressEvent(QKeyEvent* e) override;

 private:
  void restyle();
  DragDelegate* drag() const;
  const MatrixRegistry& registry_;
  bool dragging_ = false;
  bool referenced_ = false;
};

// A pair name field; ends editing when the user clicks elsewhere. A click on a label or
// an empty part of the window takes no focus, so while the field is edited it watches every
// mouse press of the program and gives the focus up at one outside itself.
// Escape puts back the name the field had when editing began and ends editing. A name too
// long for the field shows from its start, the whole of it in the tooltip.
class PairNameField : public QLineEdit {
  Q_OBJECT
 public:
  explicit PairNameField(QWidget* parent = nullptr);

 protected:
  void focusInEvent(QFocusEvent* e) override;
  void focusOutEvent(QFocusEvent* e) override;
  void keyPressEvent(QKeyEvent* e) override;
  void resizeEvent(QResizeEvent* e) override;
  bool eventFilter(QObject* watched, QEvent* e) override;

 private:
  void showStart();
  QString before_;  // the name when editing began
};

class ChannelStrip : public QWidget {
  Q_OBJECT
 public:
  ChannelStrip(Session& session, const StripSpec& spec, layoutType type, QWidget* parent);
  const StripSpec spec;
  const layoutType type;
  int actTopChannelIndex() const { return spec.first; }
  QLabel* topL;
  LevelMeter *topView, *botView;
  PairNameField* softwareSourceView;
  void setLevel(double top, double bottom);
  // The settings key of the pair's name.
  virtual std::string nameKey() const = 0;
  void reloadName();

 protected:
  void finishRow(QWidget* extra);
  Session& session_;
  QWidget* meters_;
  std::vector<ObserverToken> observers_;
  bool isSource() const { return type == layoutType::TL || type == layoutType::BL; }
};

class SourceStrip : public ChannelStrip {
  Q_OBJECT
 public:
  SourceStrip(Session& session, const MatrixRegistry& registry, const StripSpec& spec, layoutType type,
              QWidget* parent);
  SourceHandle *topBtn, *botBtn;
  QPushButton* linkBtn;
  QPushButton* BTMute;  // "D": opens the DSP window
  std::string nameKey() const override;
  // Opens the DSP window; installed by whoever provides it.
  static std::function<QWidget*(QWidget* owner)> openDspWindow;

 private:
  void flash(int step);
  // The handles' "routed" border, from the session's routes.
  void showRouted();
  QPointer<QWidget> dspWindow_;
};

class DestinationStrip : public ChannelStrip {
  Q_OBJECT
 public:
  DestinationStrip(Session& session, const StripSpec& spec, layoutType type, QWidget* parent);
  StripKnob* volumeView = nullptr;
  QLabel* volumeLabel = nullptr;
  bool isShowVolume() const { return !spec.smallKnob; }
  std::string nameKey() const override;
  // Small knob turned: the session sets the pair's volume; the label shows it either way.
  void volumeChanged(int v);

 private:
  void showVolume(int v);
};

}  // namespace k5::ui
