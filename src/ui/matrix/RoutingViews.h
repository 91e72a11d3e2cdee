#pragma once
// The routing views of the middle column: grids of crosspoints, destination boxes that hold
// route chips, the drag of a source channel (or a linked pair) into a box, and the toggle
// between the stack view (boxes) and the matrix view (grids).
#include <QAbstractButton>
#include <QLabel>
#include <QPointer>
#include <QWidget>
#include <functional>
#include <vector>

#include "core/state/NotificationCenter.h"
#include "ui/logic/ModeLayout.h"
#include "ui/matrix/Strips.h"

class QPushButton;

namespace k5 {
class RouteMatrix;
}

namespace k5::ui {

class ChannelBox;
class DestinationPairView;

// What the route views of one mixer panel share: the session's routes, which the boxes and
// grids switch and follow, and the panel's boxes in column order (filled when the middle
// areas are built). The panel owns it and hands it to every route view it builds.
struct MatrixRegistry {
  explicit MatrixRegistry(RouteMatrix& r) : routes(r) {}
  RouteMatrix& routes;
  std::vector<QPointer<DestinationPairView>> destinationPairViews;  // box d: columns 2d-1, 2d
  std::vector<QPointer<ChannelBox>> channelBoxes;              // entry k: column k+1
  int hardwareChannels = 8;
  // Runs the drag of a source from a strip (the panel's RouteDrag, once made).
  SourceHandle::DragDelegate* drag = nullptr;
  ChannelBox* channel(int column) const;  // 1-based; nullptr when missing
};

// One crosspoint (row, column) of a grid.
class HoverButton : public QAbstractButton {
  Q_OBJECT
 public:
  HoverButton(MatrixRegistry& registry, int row, int col, bool hardware, QWidget* parent);
  const int row, col;
  const bool hardware;
  float volume = 100;
  QLabel* gainLabel;
  bool hovered = false;
  bool shaded = false;
  std::function<void(HoverButton*, bool entered)> observer;

  void setGain(float gain);  // sets, applies and shows
  void click();              // as a mouse click does
  void wheelBy(double dy);
  void setOnQuietly(bool on);

 protected:
  void paintEvent(QPaintEvent*) override;
  void enterEvent(QEnterEvent*) override;
  void leaveEvent(QEvent*) override;
  void hideEvent(QHideEvent*) override;
  void wheelEvent(QWheelEvent* e) override;
  void nextCheckState() override;

 private:
  MatrixRegistry& registry_;
};

class CrosspointGrid : public QWidget {
  Q_OBJECT
 public:
  // Rows `firstRow`.. with `rowLabels`, one column per destination label.
  CrosspointGrid(MatrixRegistry& registry, const std::vector<std::string>& rowLabels, int firstRow,
                 const std::vector<std::string>& colLabels, int hardwareChannels, QSize cell, QWidget* parent);
  HoverButton* button(int row, int col) const;
  void changeBtnState();  // from the stored map

 private:
  void hover(HoverButton* b, bool entered);
  static void showGain(HoverButton* b, float gain);
  MatrixRegistry& registry_;
  std::vector<HoverButton*> buttons_;
  int firstRow_, rows_, cols_;
  std::vector<ObserverToken> observers_;
};

// A route chip inside a channel box.
class RouteChip : public QLabel {
  Q_OBJECT
 public:
  RouteChip(MatrixRegistry& registry, int row, int col, QWidget* parent);
  const int actRowIndex;
  int actColIndex;
  bool hardware() const { return hardware_; }
  void doubleClick();  // removes the route
  void removeRoute();

 protected:
  void mouseDoubleClickEvent(QMouseEvent*) override;
  void mousePressEvent(QMouseEvent*) override;
  void mouseMoveEvent(QMouseEvent*) override;
  void mouseReleaseEvent(QMouseEvent*) override;
  // Space, Enter, Delete or Backspace remove the route, as a double-click does.
  void keyPressEvent(QKeyEvent* e) override;
  void enterEvent(QEnterEvent*) override;
  void leaveEvent(QEvent*) override;
  void hideEvent(QHideEvent*) override;

 private:
  MatrixRegistry& registry_;
  bool hardware_;
  bool hovered_ = false;
  bool dragging_ = false;
  QPointer<QWidget> image_;
};

// One channel box of a destination pair.
class ChannelBox : public QWidget {
  Q_OBJECT
 public:
  ChannelBox(MatrixRegistry& registry, int column, QWidget* parent);
  const int actColIndex;
  std::vector<RouteChip*> chips;
  bool hasRow(int row) const;
  // Shows a route the session switched on: a chip for `row` after the others.
  RouteChip* addChip(int row);
  // Takes away the chip of a route the session switched off.
  void removeRow(int row);
  // Asks the session for the route from `row` into this box (a drop).
  void requestRoute(int row);
  void removeChip(RouteChip* chip);
  void removeAll();
  void layoutChips();
  // Lit while a dragged source would land here.
  void setDropTarget(bool on);
  bool isDropTarget() const { return dropTarget_; }

 protected:
  void enterEvent(QEnterEvent*) override;
  void leaveEvent(QEvent*) override;
  // Space or Enter drops the source picked up from the keyboard here.
  void keyPressEvent(QKeyEvent* e) override;

 private:
  void restyle();
  MatrixRegistry& registry_;
  bool dropTarget_ = false;
};

class DestinationPairView : public QWidget {
  Q_OBJECT
 public:
  DestinationPairView(MatrixRegistry& registry, int firstColumn, const QString& label, QWidget* parent);
  const int actTopChannelIndex;
  ChannelBox *channelTop, *channelBot;
};

// Runs the drag of a source channel from a strip: the floating image, the hit test and the
// drop. Installed as SourceHandle's delegate while a panel exists.
class RouteDrag : public SourceHandle::DragDelegate {
 public:
  // Runs the drags of `registry`'s panel (it installs itself as the registry's `drag`).
  RouteDrag(MatrixRegistry& registry, QWidget* window);
  ~RouteDrag() override;
  void begin(SourceHandle* source, QPoint globalPos) override;
  void move(QPoint globalPos) override;
  void end(QPoint globalPos) override;

  // The hit test: does an image of `labels` labels whose top-left is `origin` (window
  // coordinates) fall on `box`?
  static bool hits(const QWidget* box, QPoint origin, int labels, const QWidget* window);
  // The rows (numbered from 1) a drag of `source` carries: its own, or with the link on its
  // pair, top first; `bottom` 0 for one channel.
  static void rowsOf(const SourceHandle* source, int& top, int& bottom, bool& grabbedTop);
  // Drops rows on `box`: one channel into the box, a pair into the box's pair. Rows the
  // boxes already hold are not added again.
  static void drop(ChannelBox* box, int top, int bottom);

 private:
  // The boxes an image at origin_ would land in (none, one, or a pair's two).
  std::vector<ChannelBox*> targets() const;
  void lightTargets(const std::vector<ChannelBox*>& boxes);
  MatrixRegistry& registry_;
  std::vector<QPointer<ChannelBox>> lit_;
  QPointer<QWidget> window_;
  QPointer<QWidget> image_;
  int topRow_ = 0, botRow_ = 0;  // 0: that label is absent
  bool grabbedTop_ = true;
  QPoint origin_;
};

// The middle areas. The upper one (every mode but 2) holds the hardware boxes, the
// hardware-source grid and the view toggle; the lower one the loopback boxes and the
// virtual-source grid; mode 2 has one area with everything.
class MiddleArea : public QWidget {
  Q_OBJECT
 public:
  enum class Kind { Upper, Lower, All };
  MiddleArea(MatrixRegistry& registry, Kind kind, const ModeLayout& layout, QWidget* parent);
  void showMatrix(bool matrix);
  // Whether new middle areas start on the matrix view (screenshots); the stack view otherwise.
  static bool startWithMatrix;
  bool matrixShown() const { return matrix_; }
  CrosspointGrid* grid() const { return grid_; }
  QPushButton *leftBtn = nullptr, *rightBtn = nullptr;

 private:
  Kind kind_;
  bool matrix_ = false;
  QWidget* boxes_;
  CrosspointGrid* grid_;
  std::vector<ObserverToken> observers_;
};

}  // namespace k5::ui
