#pragma once
// The preset list of the DSP window: a small item-driven table helper, the list entry and its
// cell (with the right-button menu: copy, delete, rename), the list view, the selection
// button, and the dialogs the operations ask through.
//
// The file work is PresetLibrary's; these views ask the user and show the result. Main
// thread only.
#include <QLabel>
#include <QTableWidget>
#include <QWidget>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "dsp/PresetLibrary.h"

namespace k5::ui {

// ---- table helper ----

struct ListTableItem {
  virtual ~ListTableItem() = default;
  virtual std::string typeName() const = 0;  // key of the table's classMap
  int cellHeight = 30;
  std::function<void()> selectCellHandler;
};

class ListTableCell : public QWidget {
  Q_OBJECT
 public:
  using QWidget::QWidget;
  virtual void setItem(const std::shared_ptr<ListTableItem>& item) { item_ = item; }
  std::shared_ptr<ListTableItem> item() const { return item_; }

 protected:
  std::shared_ptr<ListTableItem> item_;
};

struct ListTableColumn {
  std::vector<std::shared_ptr<ListTableItem>> mutiItems;
};

// Feeds a one-column table from `column`: one row per item, shown by the cell type the
// item's type name maps to; selecting a row runs the item's select handler.
class ListTable : public QObject {
  Q_OBJECT
 public:
  explicit ListTable(QTableWidget* table);
  QTableWidget* table;
  ListTableColumn column;
  std::map<std::string, std::function<ListTableCell*(QWidget* parent)>> classMap;
  void reloadData();
  // Removes the item's row, fading it out first.
  void removeItem(const std::shared_ptr<ListTableItem>& item);
  ListTableCell* cellAt(int row) const;
  // What a click on `row` does (also reachable from tests).
  void selectRow(int row);
};

// ---- dialogs ----

// The questions the preset operations ask. Each defaults to a Qt dialog with the library's
// texts; tests put their own answers in.
struct PresetDialogs {
  // Delete confirmation; true = delete.
  static std::function<bool(QWidget* parent, const DeleteQuestion& q)> confirmDelete;
  // Rename dialog holding `current`; nothing when cancelled.
  static std::function<std::optional<QString>(QWidget* parent, const QString& current)> askRename;
  // Save dialog opened on `folder` for "dsp5pro" files; empty when cancelled.
  static std::function<QString(QWidget* parent, const QString& folder)> chooseSaveFile;
  // Open dialog for "dsp5pro" files; empty when cancelled.
  static std::function<QString(QWidget* parent)> chooseOpenFile;
  // Restores the Qt dialogs.
  static void useQtDialogs();
};

// ---- the list ----

// One preset of the list.
struct PresetListItem : ListTableItem {
  std::string typeName() const override { return "ZELSelectItem"; }
  PresetEntry entry;
  QString fileUrl, title;
  std::function<void(const PresetListItem&)> chooseHandler;  // the preset was chosen
  std::function<void()> operatinoCallBack;                  // an operation changed the folder
};

class PresetListRow : public ListTableCell {
  Q_OBJECT
 public:
  explicit PresetListRow(QWidget* parent = nullptr);
  void setItem(const std::shared_ptr<ListTableItem>& item) override;
  QLabel* label;
  // The menu's entries, in order; none for the built-in preset.
  QStringList menuTitles() const;
  // The menu's actions.
  void copyFile();
  void deleteFile();
  void rename();

 protected:
  void mouseReleaseEvent(QMouseEvent* e) override;

 private:
  std::shared_ptr<PresetListItem> selectItem() const;
};

// The list of presets. Under the selection button it is a pop-up window: it opens on the
// screen where there is room, scrolls when it holds more than it shows, and closes on a
// click elsewhere or Escape; Up, Down and Enter choose from the keyboard.
class PresetPopup : public QWidget {
  Q_OBJECT
 public:
  explicit PresetPopup(QWidget* parent = nullptr);
  // Opens the list as a pop-up under (or, without room there, over) `anchor`.
  void popUp(QWidget* anchor);
  // The pop-up just closed because of a mouse press (on its own button, say): that press
  // should not open it again.
  bool closedByPressJustNow() const;
  QTableWidget* tableView;
  ListTable* manager;
  // Hands a chosen preset (name, setting) to the owner.
  std::function<void(const QString& name, const DSPSetting& setting)> callBack;
  // Rebuilds the list from the library folder; the height follows the entry count.
  void reloadList();
  void choosePreset(const PresetListItem& item);
  int entryCount() const { return tableView->rowCount(); }
  int listHeight() const { return listHeight_; }
  std::shared_ptr<PresetListItem> itemAt(int row) const;
  PresetListRow* cellAt(int row) const;

 protected:
  void keyPressEvent(QKeyEvent* e) override;
  void hideEvent(QHideEvent* e) override;

 private:
  void setKeyRow(int row);
  int listHeight_ = 0;
  int keyRow_ = -1;              // the row Up, Down and Enter work on
  qint64 closedByPressAt_ = -1;  // ms since the epoch
};

// The selection button: the chosen preset's name and a down arrow; a click runs
// `touchCallBack`.
class PresetButton : public QWidget {
  Q_OBJECT
 public:
  explicit PresetButton(QWidget* parent = nullptr);
  QLabel* label;
  QLabel* arrow;
  QString title;
  std::function<void()> touchCallBack;
  void setTitle(const QString& t);

 protected:
  void mouseReleaseEvent(QMouseEvent* e) override;
};

}  // namespace k5::ui
