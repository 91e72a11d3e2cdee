/*
 * Builds the preset list of the DSP window. ListTable fills a one-column QTableWidget from
 * column.mutiItems, makes each row's cell through classMap keyed by the item's typeName, and sends
 * clicks to the item's selectCellHandler. PresetPopup::reloadList wraps each PresetLibrary entry
 * in a PresetListItem whose handlers lead back to the popup: choosePreset when picked, and a
 * reload after a delete or rename. PresetListRow asks the user through the replaceable
 * PresetDialogs functions before PresetLibrary does the file work. PresetButton shows the chosen
 * title and reports clicks.
 */
#include "ui/dsp/PresetList.h"

#include <QApplication>
#include <QClipboard>
#include <QCoreApplication>
#include <QDateTime>
#include <QDialog>
#include <QDialogButtonBox>
#include <QFileDialog>
#include <QGraphicsOpacityEffect>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QKeyEvent>
#include <QLineEdit>
#include <QMenu>
#include <QMessageBox>
#include <QMimeData>
#include <QMouseEvent>
#include <QPointer>
#include <QPropertyAnimation>
#include <QPushButton>
#include <QScreen>
#include <QUrl>
#include <QVBoxLayout>

#include "ui/widgets/Assets.h"
#include "ui/widgets/ScreenFit.h"

namespace k5::ui {

namespace {
// Every string here is looked up under the one context "k5::ui::PresetDialogs", whichever class
// uses it.
QString tr(const char* text) { return QCoreApplication::translate("k5::ui::PresetDialogs", text); }
QString q(const std::string& s) { return QString::fromStdString(s); }
// The built-in preset keeps its stored name everywhere but on screen, where it is translated.
QString shownTitle(const QString& title) {
  // Only an exact match with kDefaultName is translated; a user preset with any other title is
  // shown as stored.
  return title == QString::fromUtf8(PresetLibrary::kDefaultName) ? tr(PresetLibrary::kDefaultName) : title;
}
// Shared by the open and save dialogs; chooseSaveFile also appends the extension when it is
// missing.
const QString kFilter = QStringLiteral("DSP preset (*.dsp5pro)");
}  // namespace

// ---- table helper ----

ListTable::ListTable(QTableWidget* t) : QObject(t), table(t) {
  table->setColumnCount(1);
  // The column argument is dropped: any click on a row goes through selectRow, like Enter in the
  // popup.
  connect(table, &QTableWidget::cellClicked, this, [this](int row, int) { selectRow(row); });
}

// Rebuilds every row from column.mutiItems, so row r always shows mutiItems[r] once this returns.
void ListTable::reloadData() {
  // Old cells may be running the menu action that led here: let Qt delete them later.
  for (int r = 0; r < table->rowCount(); ++r)
    if (QWidget* w = table->cellWidget(r, 0)) {
      table->removeCellWidget(r, 0);
      w->deleteLater();
    }
  table->setRowCount(static_cast<int>(column.mutiItems.size()));
  for (int r = 0; r < table->rowCount(); ++r) {
    const auto& item = column.mutiItems[static_cast<std::size_t>(r)];
    table->setRowHeight(r, item->cellHeight);
    auto it = classMap.find(item->typeName());
    // An item whose typeName has no factory keeps its row and height but gets no cell widget.
    if (it == classMap.end()) continue;
    ListTableCell* cell = it->second(table);
    cell->setItem(item);
    table->setCellWidget(r, 0, cell);
  }
}

// The item leaves mutiItems at once, but its row stays in the table for the 200 ms fade, so during
// the fade rows below it sit one past their item index.
void ListTable::removeItem(const std::shared_ptr<ListTableItem>& item) {
  auto& items = column.mutiItems;
  auto it = std::find(items.begin(), items.end(), item);
  if (it == items.end()) return;
  const int row = static_cast<int>(it - items.begin());
  items.erase(it);
  QWidget* cell = table->cellWidget(row, 0);
  // A row without a cell widget has nothing to fade and goes at once.
  if (!cell) {
    table->removeRow(row);
    return;
  }
  // The effect and the animation are children of the cell, so they go away with it.
  auto* effect = new QGraphicsOpacityEffect(cell);
  cell->setGraphicsEffect(effect);
  auto* fade = new QPropertyAnimation(effect, "opacity", cell);
  fade->setDuration(200);
  fade->setStartValue(1.0);
  fade->setEndValue(0.0);
  // The guard turns null if the cell is deleted, for instance by reloadData's deleteLater during
  // the fade.
  QPointer<QWidget> guard(cell);
  connect(fade, &QPropertyAnimation::finished, this, [this, guard] {
    if (!guard) return;  // the list was rebuilt meanwhile
    // The row is searched for again because rows may have moved during the fade.
    for (int r = 0; r < table->rowCount(); ++r)
      if (table->cellWidget(r, 0) == guard) {
        table->removeRow(r);
        return;
      }
  });
  fade->start(QAbstractAnimation::DeleteWhenStopped);
}

ListTableCell* ListTable::cellAt(int row) const {
  // Null for an empty row or a row out of range, since cellWidget then gives null.
  return qobject_cast<ListTableCell*>(table->cellWidget(row, 0));
}

void ListTable::selectRow(int row) {
  // Also absorbs keyRow_ = -1 from Enter on an empty list.
  if (row < 0 || row >= static_cast<int>(column.mutiItems.size())) return;
  // Keep the item alive: its handler may rebuild the list.
  const auto item = column.mutiItems[static_cast<std::size_t>(row)];
  if (auto handler = item->selectCellHandler) handler();
}

// ---- dialogs ----

std::function<bool(QWidget*, const DeleteQuestion&)> PresetDialogs::confirmDelete;
// These stay empty until useQtDialogs runs; callers check before calling.
std::function<std::optional<QString>(QWidget*, const QString&)> PresetDialogs::askRename;
std::function<QString(QWidget*, const QString&)> PresetDialogs::chooseSaveFile;
std::function<QString(QWidget*)> PresetDialogs::chooseOpenFile;

void PresetDialogs::useQtDialogs() {
  confirmDelete = [](QWidget* parent, const DeleteQuestion& question) {
    QMessageBox box(parent);
    box.setIcon(QMessageBox::Warning);
    // The library's message is the translation key.
    box.setText(tr(question.message.c_str()));
    // The informative text names the preset; its frame is what gets translated.
    QString name = q(question.informativeText);
    if (name.startsWith(QStringLiteral("确定要删除")) && name.endsWith(QStringLiteral("吗？")))
      name = name.mid(5, name.size() - 7);
    box.setInformativeText(tr("确定要删除%1吗？").arg(name));
    QPushButton* del = box.addButton(tr(question.deleteButton.c_str()), QMessageBox::DestructiveRole);
    box.addButton(tr(question.cancelButton.c_str()), QMessageBox::RejectRole);
    // Delete is the default button, so Enter confirms the deletion.
    box.setDefaultButton(del);
    box.exec();
    // Any way of closing other than the delete button answers false.
    return box.clickedButton() == del;
  };
  askRename = [](QWidget* parent, const QString& current) -> std::optional<QString> {
    QDialog dialog(parent);
    dialog.setWindowTitle(tr("重命名"));
    auto* v = new QVBoxLayout(&dialog);
    auto* heading = new QLabel(tr("重命名"), &dialog);
    auto* field = new QLineEdit(current, &dialog);
    field->setFixedSize(200, 24);
    auto* buttons = new QDialogButtonBox(&dialog);
    buttons->addButton(tr("确定"), QDialogButtonBox::AcceptRole);
    buttons->addButton(tr("取消"), QDialogButtonBox::RejectRole);
    QObject::connect(buttons, &QDialogButtonBox::accepted, &dialog, &QDialog::accept);
    QObject::connect(buttons, &QDialogButtonBox::rejected, &dialog, &QDialog::reject);
    v->addWidget(heading);
    v->addWidget(field);
    v->addWidget(buttons);
    // Cancel or closing gives nothing; an accepted empty field is still returned, and
    // PresetLibrary decides about it.
    if (dialog.exec() != QDialog::Accepted) return std::nullopt;
    return field->text();
  };
  chooseSaveFile = [](QWidget* parent, const QString& folder) {
    QString path = QFileDialog::getSaveFileName(parent, tr("导出"), folder, kFilter);
    // For example "a/b" becomes "a/b.dsp5pro"; an empty path from a cancel stays empty.
    if (!path.isEmpty() && !path.endsWith(QStringLiteral(".dsp5pro"))) path += QStringLiteral(".dsp5pro");
    return path;
  };
  chooseOpenFile = [](QWidget* parent) { return QFileDialog::getOpenFileName(parent, tr("导入"), QString(), kFilter); };
}

namespace {
// The comma operator runs useQtDialogs during this file's static initialization; the bool exists
// only to carry that call.
const bool kDialogsInstalled = (PresetDialogs::useQtDialogs(), true);
}

// ---- cells ----

PresetListRow::PresetListRow(QWidget* parent) : ListTableCell(parent) {
  auto* h = new QHBoxLayout(this);
  h->setContentsMargins(8, 0, 4, 0);
  label = new QLabel(this);
  label->setStyleSheet("color: #e6e6e6;");
  h->addWidget(label);
  // Painted only while the cell is the keyboard's row.
  QPalette pal = palette();
  // This colour shows only when setKeyRow turns on autoFillBackground.
  pal.setColor(QPalette::Window, QColor(0x3a, 0x3d, 0x47));
  setPalette(pal);
}

void PresetListRow::setItem(const std::shared_ptr<ListTableItem>& item) {
  ListTableCell::setItem(item);
  if (auto s = selectItem()) label->setText(s->entry.builtIn ? shownTitle(s->title) : s->title);
}

// Null when the cell holds no item or one that is not a PresetListItem.
std::shared_ptr<PresetListItem> PresetListRow::selectItem() const { return std::dynamic_pointer_cast<PresetListItem>(item_); }

QStringList PresetListRow::menuTitles() const {
  auto s = selectItem();
  // An empty list means no menu appears at all (see mouseReleaseEvent).
  if (!s || s->entry.builtIn) return {};
  return {tr("复制"), tr("删除"), tr("重命名")};
}

void PresetListRow::mouseReleaseEvent(QMouseEvent* e) {
  if (e->button() == Qt::LeftButton) {
    // Ignoring passes the release up to the table, which emits cellClicked.
    e->ignore();  // the table turns the click into a row selection
    return;
  }
  if (e->button() != Qt::RightButton || menuTitles().isEmpty()) return;
  QMenu menu(this);
  QAction* copy = menu.addAction(tr("复制"));
  QAction* del = menu.addAction(tr("删除"));
  QAction* ren = menu.addAction(tr("重命名"));
  // menu.exec runs its own event loop, in which the list may be rebuilt and this cell deleted.
  QPointer<PresetListRow> self(this);
  QAction* chosen = menu.exec(e->globalPosition().toPoint());
  if (!self || !chosen) return;
  if (chosen == copy) copyFile();
  if (chosen == del) deleteFile();
  if (chosen == ren) rename();
}

void PresetListRow::copyFile() {
  auto s = selectItem();
  if (!s) return;
  QClipboard* clipboard = QApplication::clipboard();
  // The clipboard takes ownership of the new QMimeData.
  clipboard->clear();
  auto* data = new QMimeData;
  data->setUrls({QUrl::fromLocalFile(s->fileUrl)});
  clipboard->setMimeData(data);
}

void PresetListRow::deleteFile() {
  auto s = selectItem();
  if (!s || s->entry.builtIn) return;
  const auto question = PresetLibrary::deleteQuestion(s->entry);
  // Without a confirmDelete function the library receives false.
  const bool yes = PresetDialogs::confirmDelete && PresetDialogs::confirmDelete(window(), question);
  if (PresetLibrary::deletePreset(s->entry, yes) != PresetLibrary::Result::done) return;
  // The cell's parent is the table's viewport, whose parent is the QTableWidget that the ListTable
  // is a child of.
  if (auto* view = qobject_cast<QTableWidget*>(parentWidget() ? parentWidget()->parentWidget() : nullptr)) {
    if (auto* manager = view->findChild<ListTable*>()) manager->removeItem(s);
  }
  // For popup rows this reloads the list, whose reloadData deletes this cell later; removeItem's
  // guard then skips the finished fade.
  if (auto done = s->operatinoCallBack) done();
}

void PresetListRow::rename() {
  auto s = selectItem();
  if (!s || s->entry.builtIn) return;
  // Stays empty when there is no dialog or it is cancelled, and renamePreset receives that.
  std::optional<std::string> name;
  if (PresetDialogs::askRename)
    if (auto typed = PresetDialogs::askRename(window(), s->title)) name = typed->toStdString();
  if (PresetLibrary::renamePreset(s->entry, name) != PresetLibrary::Result::done) return;
  if (auto done = s->operatinoCallBack) done();
}

// ---- list view ----

PresetPopup::PresetPopup(QWidget* parent) : QWidget(parent) {
  auto* v = new QVBoxLayout(this);
  v->setContentsMargins(0, 0, 0, 0);
  tableView = new QTableWidget(this);
  tableView->horizontalHeader()->hide();
  tableView->verticalHeader()->hide();
  tableView->horizontalHeader()->setStretchLastSection(true);
  tableView->setSelectionMode(QAbstractItemView::NoSelection);
  tableView->setEditTriggers(QAbstractItemView::NoEditTriggers);
  tableView->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  tableView->setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
  tableView->setVerticalScrollMode(QAbstractItemView::ScrollPerPixel);
  tableView->setShowGrid(false);
  // The keys reach the list itself (see keyPressEvent).
  tableView->setFocusPolicy(Qt::NoFocus);
  tableView->setStyleSheet("QTableWidget { background: #1b1c20; border: 1px solid #4a4d57; }");
  v->addWidget(tableView);
  // The pop-up is at most 130 px wide; popUp uses this width.
  setMaximumWidth(130);
  manager = new ListTable(tableView);
  // The key matches PresetListItem::typeName, so every preset row gets a PresetListRow.
  manager->classMap["ZELSelectItem"] = [](QWidget* parent) -> ListTableCell* { return new PresetListRow(parent); };
}

void PresetPopup::reloadList() {
  // An empty result leaves the table with no rows.
  auto list = PresetLibrary::reloadList();
  manager->column.mutiItems.clear();
  if (list) {
    for (const auto& entry : *list) {
      auto item = std::make_shared<PresetListItem>();
      item->entry = entry;
      item->fileUrl = q(entry.fileUrl);
      item->title = q(entry.title);
      item->cellHeight = entry.cellHeight;
      // The select handler holds only a weak pointer, since the item owns the handler and a strong
      // capture would keep the item alive through itself.
      std::weak_ptr<PresetListItem> weak = item;
      item->chooseHandler = [this](const PresetListItem& chosen) { choosePreset(chosen); };
      item->selectCellHandler = [weak] {
        if (auto self = weak.lock(); self && self->chooseHandler) self->chooseHandler(*self);
      };
      // A deleted popup makes the callback do nothing.
      QPointer<PresetPopup> view(this);
      item->operatinoCallBack = [view] {
        if (view) view->reloadList();
      };
      manager->column.mutiItems.push_back(item);
    }
  }
  manager->reloadData();
  // The old key row points into replaced rows.
  keyRow_ = -1;
  listHeight_ = PresetLibrary::listHeight(manager->column.mutiItems.size());
  // The extra 2 px leave room for the table's 1 px border above and below.
  setFixedHeight(listHeight_ + 2);
}

void PresetPopup::popUp(QWidget* anchor) {
  // Flags are set only once, since setWindowFlags hides the widget each time it is called.
  if (!(windowFlags() & Qt::Popup)) setWindowFlags(Qt::Popup | Qt::FramelessWindowHint);
  const QRect button(anchor->mapToGlobal(QPoint(0, 0)), anchor->size());
  const QScreen* screen = anchor->screen() ? anchor->screen() : QGuiApplication::primaryScreen();
  // With no screen at all, the area starts at the button and is 10000 px tall, so the list goes
  // below it.
  const QRect area = screen ? screen->availableGeometry() : QRect(button.topLeft(), QSize(width(), 10000));
  const QRect where = dropDownGeometry(button, QSize(width(), listHeight_ + 2), area);
  // This height may be less than the full list; the table then scrolls.
  setFixedHeight(where.height());
  move(where.topLeft());
  show();
  raise();
  activateWindow();
  setFocus(Qt::PopupFocusReason);
  // The first row is lit on opening; an empty list gets -1.
  setKeyRow(entryCount() > 0 ? 0 : -1);
}

void PresetPopup::setKeyRow(int row) {
  // The keyboard's row shows as a lit cell (the table selects nothing: a click chooses).
  for (int r : {keyRow_, row})
    if (auto* cell = cellAt(r)) cell->setAutoFillBackground(r == row);
  keyRow_ = row;
  if (row >= 0) tableView->scrollTo(tableView->model()->index(row, 0));
}

bool PresetPopup::closedByPressJustNow() const {
  // For example, a close at t and a press-open at t + 250 ms is refused, and one at t + 300 ms is
  // not.
  return closedByPressAt_ >= 0 && QDateTime::currentMSecsSinceEpoch() - closedByPressAt_ < 300;
}

void PresetPopup::hideEvent(QHideEvent* e) {
  QWidget::hideEvent(e);
  // The time is kept only when the hide happened as a window with a mouse button held down, which
  // is how an outside press closes a Qt pop-up.
  closedByPressAt_ =
      isWindow() && QGuiApplication::mouseButtons() != Qt::NoButton ? QDateTime::currentMSecsSinceEpoch() : -1;
}

void PresetPopup::keyPressEvent(QKeyEvent* e) {
  const int rows = entryCount();
  switch (e->key()) {
    case Qt::Key_Escape:
      hide();
      return;
    case Qt::Key_Up:
    case Qt::Key_Down:
      // Up from -1 gives 0 and Down on the last row stays there: for example with 3 rows, row 2
      // plus one clamps to 2.
      if (rows > 0) setKeyRow(std::clamp(keyRow_ + (e->key() == Qt::Key_Down ? 1 : -1), 0, rows - 1));
      return;
    case Qt::Key_Return:
    case Qt::Key_Enter:
    case Qt::Key_Space:
      // A keyRow_ of -1 is ignored by selectRow.
      manager->selectRow(keyRow_);
      return;
    default:
      QWidget::keyPressEvent(e);
  }
}

void PresetPopup::choosePreset(const PresetListItem& item) {
  // The title is copied first because reloadList below may destroy the item that `item` refers to.
  const QString name = item.title;
  // A file removed behind the list's back is refused by the reader with its message.
  auto setting = PresetLibrary::choosePreset(item.entry);
  if (!setting) {
    // The reload drops the row of the file that could not be read.
    reloadList();
    return;
  }
  if (callBack) callBack(name, *setting);
}

std::shared_ptr<PresetListItem> PresetPopup::itemAt(int row) const {
  // Null for rows out of range, such as keyRow_ = -1.
  if (row < 0 || row >= static_cast<int>(manager->column.mutiItems.size())) return nullptr;
  return std::dynamic_pointer_cast<PresetListItem>(manager->column.mutiItems[static_cast<std::size_t>(row)]);
}

PresetListRow* PresetPopup::cellAt(int row) const { return qobject_cast<PresetListRow*>(manager->cellAt(row)); }

// ---- selection button ----

PresetButton::PresetButton(QWidget* parent) : QWidget(parent) {
  auto* h = new QHBoxLayout(this);
  h->setContentsMargins(8, 0, 6, 0);
  label = new QLabel(this);
  label->setStyleSheet("color: #e6e6e6;");
  arrow = new QLabel(this);
  arrow->setPixmap(asset("down", QSize(12, 12)));
  h->addWidget(label, 1);
  h->addWidget(arrow);
  setCursor(Qt::PointingHandCursor);
  // The object name scopes the style sheet to this widget, so the labels inside do not inherit the
  // border.
  setObjectName("selectBtn");
  setAttribute(Qt::WA_StyledBackground);
  setStyleSheet("#selectBtn { background: #1b1c20; border: 1px solid #4a4d57; border-radius: 4px; }");
  setFixedHeight(26);
}

void PresetButton::setTitle(const QString& t) {
  title = t;
  // title keeps the stored name; only the label shows the translated one.
  label->setText(shownTitle(t));
}

void PresetButton::mouseReleaseEvent(QMouseEvent* e) {
  // A release outside the button, after dragging off it, is not a click.
  if (e->button() == Qt::LeftButton && rect().contains(e->position().toPoint()) && touchCallBack) touchCallBack();
}

}  // namespace k5::ui
