// The preset list in the DSP window: entries and height, choosing, the context menu's copy,
// delete and rename through their dialogs, export and import.
#include <QApplication>
#include <QClipboard>
#include <QMimeData>
#include <QKeyEvent>
#include <QPointer>
#include <QScreen>
#include <QScrollBar>
#include <QSpontaneKeyEvent>
#include <QTranslator>
#include <QWheelEvent>
#include <QUrl>
#include <filesystem>
#include <fstream>

#include "DspFixture.h"
#include "ui/dsp/EQView.h"
#include "ui/dsp/MainView.h"
#include "ui/dsp/PresetList.h"
#include "ui/dsp/DspWindow.h"

namespace {

using namespace k5;
using namespace k5::ui;
namespace fs = std::filesystem;

class PresetList : public k5test::DspFixture {
 protected:
  // Each dialog hook is replaced with a lambda that records what was asked and returns the answer
  // the test set, so no real dialog opens.
  void SetUp() override {
    DspFixture::SetUp();
    // The temporary folder serves as the preset library; the export test checks that the save
    // dialog opens here.
    folder = tmp->file("ZELNova");
    PresetDialogs::confirmDelete = [this](QWidget*, const DeleteQuestion& q) {
      questions.push_back(q);
      return deleteAnswer;
    };
    PresetDialogs::askRename = [this](QWidget*, const QString& current) -> std::optional<QString> {
      renameShown.push_back(current);
      return renameAnswer;
    };
    PresetDialogs::chooseSaveFile = [this](QWidget*, const QString& where) {
      saveOpenedAt = where;
      return savePath;
    };
    PresetDialogs::chooseOpenFile = [this](QWidget*) { return openPath; };
  }
  void TearDown() override {
    // window is a QPointer, so this deletes nothing when the window has already gone.
    delete window.data();
    // Restores the real dialogs so the hooks, which capture this fixture, do not outlive it.
    PresetDialogs::useQtDialogs();
    DspFixture::TearDown();
  }
  // Writes the setting's encoded bytes under name in dir, creating the folder first, and returns
  // the full path.
  std::string writePreset(const std::string& dir, const std::string& name, const DSPSetting& s) {
    fs::create_directories(dir);
    const std::string path = dir + "/" + name;
    const auto img = s.encode();
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(img.data()), img.size());
    return path;
  }
  // The factory image differs between presets only in MainOut, which makes the applied preset easy
  // to spot in the device image.
  DSPSetting preset(float mainOut) {
    DSPSetting s = DSPSetting::decode(EmulatedK5Pro::factoryDspImage());
    s.others.MainOut = mainOut;
    return s;
  }
  DspWindow* openWindow() {
    window = new DspWindow(k5test::deviceState());
    window->show();
    // Waits past the initial read so export, apply and the list work on a live window.
    queue.advance(2.0);
    return window;
  }
  QStringList titles(const PresetPopup& v) {
    QStringList t;
    for (int r = 0; r < v.entryCount(); ++r) t << v.itemAt(r)->title;
    return t;
  }

  std::string folder;
  std::vector<DeleteQuestion> questions;
  bool deleteAnswer = true;
  std::vector<QString> renameShown;
  std::optional<QString> renameAnswer;
  QString saveOpenedAt, savePath, openPath;
};

TEST_F(PresetList, EntriesAndHeight) {
  PresetPopup list;
  list.reloadList();
  // The list is reloaded explicitly; an empty library still lists the built-in preset.
  EXPECT_EQ(titles(list), QStringList{"默认配置"}) << "an empty library offers the built-in preset";
  EXPECT_EQ(list.listHeight(), 30);
  EXPECT_TRUE(list.cellAt(0)->menuTitles().isEmpty()) << "no menu on the built-in preset";

  writePreset(folder, "a.dsp5pro", preset(-6));
  // Only the lower-case extension counts; the upper-case, .txt and hidden files are all left out
  // below.
  writePreset(folder, "b.DSP5PRO", preset(-6));
  writePreset(folder, "c.txt", preset(-6));
  writePreset(folder, ".hidden.dsp5pro", preset(-6));
  list.reloadList();
  // Library presets come first with their extension dropped; the built-in preset is last.
  EXPECT_EQ(titles(list), (QStringList{"a", "默认配置"}));
  // 30 points per entry while the list is short: one entry 30, two entries 60.
  EXPECT_EQ(list.listHeight(), 60);
  EXPECT_EQ(list.cellAt(0)->menuTitles(), (QStringList{"复制", "删除", "重命名"}));

  writePreset(folder, "d.dsp5pro", preset(-6));
  writePreset(folder, "e.dsp5pro", preset(-6));
  list.reloadList();
  EXPECT_EQ(list.entryCount(), 4);
  // Four entries at 30 points would be 120, so the height stops at 100 and the rest scrolls.
  EXPECT_EQ(list.listHeight(), 100) << "three presets and the default scroll in 100 points";
}

TEST_F(PresetList, ChoosingAPresetAppliesItAtOnce) {
  writePreset(folder, "loud.dsp5pro", preset(-3));
  auto* w = openWindow();
  w->mainView->toggleList();
  ASSERT_TRUE(w->mainView->selectView->isVisible());
  ASSERT_EQ(titles(*w->mainView->selectView).front(), "loud");
  // The log is cleared after the initial read so writes() counts only what choosing sends.
  channel->log.clear();
  // Selecting a row applies the preset at once, sets the button's title and hides the list.
  w->mainView->selectView->manager->selectRow(0);
  EXPECT_EQ(w->mainView->sbtn->title, "loud");
  EXPECT_FALSE(w->mainView->selectView->isVisible());
  EXPECT_EQ(writes().size(), 63u);
  EXPECT_EQ(image().others.MainOut, -3.0f);
  EXPECT_EQ(w->mainView->titleLabel->text(), "-3.0dB");
  w->mainView->toggleList();
  EXPECT_TRUE(w->mainView->selectView->isVisible());
  w->mainView->toggleList();
  EXPECT_FALSE(w->mainView->selectView->isVisible());
}

// The list opens as a pop-up window of its own under the selection button, wholly on the
// screen wherever the DSP window stands, and scrolls (wheel, keys) through every preset.
TEST_F(PresetList, TheListIsAPopUpOnTheScreenThatScrollsThroughEveryPreset) {
  // Twelve presets plus the built-in one make 13 entries, more than the list shows at a time.
  for (int i = 0; i < 12; ++i) writePreset(folder, "p" + std::to_string(10 + i) + ".dsp5pro", preset(-6));
  auto* w = openWindow();
  PresetPopup* list = w->mainView->selectView;
  const QRect screen = w->screen()->availableGeometry();
  // Room below the button, and the button just above the screen's bottom edge.
  const int buttonBottom = w->mainView->sbtn->mapTo(w, QPoint(0, w->mainView->sbtn->height())).y();
  // Two positions: the window at the screen's top, and moved down until the button's bottom is 20
  // points above the screen's bottom, where the list must open elsewhere to stay on screen.
  for (int y : {screen.top(), screen.bottom() - 20 - buttonBottom}) {
    SCOPED_TRACE(y);
    w->move(screen.left(), y);
    // Lets the move take effect before the list positions itself from the button's global place.
    QApplication::processEvents();
    w->mainView->toggleList();
    ASSERT_TRUE(list->isVisible());
    EXPECT_TRUE(list->isWindow());
    EXPECT_TRUE(list->windowFlags().testFlag(Qt::Popup));
    EXPECT_TRUE(screen.contains(list->frameGeometry())) << "not cut off by the screen's edge";
    const QRect button(w->mainView->sbtn->mapToGlobal(QPoint(0, 0)), w->mainView->sbtn->size());
    EXPECT_FALSE(list->geometry().intersects(button)) << "beside the button, not over it";
    EXPECT_EQ(list->entryCount(), 13);

    QScrollBar* bar = list->tableView->verticalScrollBar();
    ASSERT_GT(bar->maximum(), 0) << "more presets than rows shown";
    QWidget* cell = list->cellAt(0);
    const QPointF at(5, 5);
    // A wheel delta of -120 is one notch downward.
    QWheelEvent wheel(at, cell->mapToGlobal(at), QPoint(), QPoint(0, -120), Qt::NoButton, Qt::NoModifier,
                      Qt::NoScrollPhase, false);
    // Marked spontaneous so the event is handled like one from the user.
    QSpontaneKeyEvent::setSpontaneous(&wheel);
    // Sent to an entry's cell rather than the scroll bar, so the wheel must reach the list from
    // inside a cell.
    qApp->notify(cell, &wheel);
    EXPECT_GT(bar->value(), 0) << "the wheel over an entry scrolls the list";

    QKeyEvent escape(QEvent::KeyPress, Qt::Key_Escape, Qt::NoModifier);
    QApplication::sendEvent(list, &escape);
    EXPECT_FALSE(list->isVisible()) << "Escape closes it";
  }

  // From the keyboard: Down to the second entry, Enter chooses it.
  w->mainView->toggleList();
  // The first two titles differ, so the title chosen by Down then Enter can be told from the first
  // entry's.
  ASSERT_NE(titles(*list).value(1), titles(*list).value(0));
  for (int key : {Qt::Key_Down, Qt::Key_Return}) {
    QKeyEvent press(QEvent::KeyPress, key, Qt::NoModifier);
    QApplication::sendEvent(list, &press);
  }
  EXPECT_EQ(w->mainView->sbtn->title, titles(*list).value(1));
  EXPECT_FALSE(list->isVisible());
}

TEST_F(PresetList, TheBuiltInPresetShowsItsTranslationAndKeepsItsName) {
  QTranslator english;
  // The English translation is loaded from the application's resources; the test stops if it is
  // missing.
  ASSERT_TRUE(english.load(":/k5/i18n/k5panel_en.qm"));
  QApplication::installTranslator(&english);
  auto* w = openWindow();
  w->mainView->toggleList();
  PresetPopup* list = w->mainView->selectView;
  EXPECT_EQ(list->cellAt(0)->label->text(), "Default");
  // The cell shows the translated text while the entry keeps its stored name.
  EXPECT_EQ(list->itemAt(0)->title, "默认配置") << "the stored name stays";
  list->manager->selectRow(0);
  EXPECT_EQ(w->mainView->sbtn->title, "默认配置");
  EXPECT_EQ(w->mainView->sbtn->label->text(), "Default");
  QApplication::removeTranslator(&english);
}

TEST_F(PresetList, ChoosingTheBuiltInPreset) {
  auto* w = openWindow();
  w->mainView->toggleList();
  // The built-in preset is always the last entry.
  const int last = w->mainView->selectView->entryCount() - 1;
  w->mainView->selectView->manager->selectRow(last);
  EXPECT_EQ(w->mainView->sbtn->title, "默认配置");
  EXPECT_EQ(writes().size(), 63u);
}

TEST_F(PresetList, APresetThatVanishedIsRefusedWithAMessage) {
  const std::string path = writePreset(folder, "gone.dsp5pro", preset(-3));
  auto* w = openWindow();
  w->mainView->toggleList();
  // The file is removed after the list was filled, so the entry points at nothing when chosen.
  fs::remove(path);
  channel->log.clear();
  k5test::StdoutCapture out;
  w->mainView->selectView->manager->selectRow(0);
  // The printed message must start with this prefix; rfind from position 0 checks only the start.
  EXPECT_EQ(out.take().rfind("读取文件失败: ", 0), 0u);
  EXPECT_TRUE(writes().empty());
  EXPECT_EQ(w->mainView->sbtn->title, "");
  // After the failure the list is read again and shows only what exists on disk now.
  EXPECT_EQ(titles(*w->mainView->selectView), QStringList{"默认配置"}) << "the list shows what is there now";
}

// The library decides what an answer does (cancel, a file already gone, a reserved or
// escaping name: its own tests); here, that each menu action asks its dialog with the
// library's texts and that a yes shows in the list.
TEST_F(PresetList, DeleteAsksTheLibrarysQuestionAndAYesLeavesTheList) {
  const std::string path = writePreset(folder, "old.dsp5pro", preset(-3));
  PresetPopup list;
  list.reloadList();
  // The expected texts come from the library itself, so the test follows any change to its
  // wording.
  const DeleteQuestion asked = PresetLibrary::deleteQuestion(*PresetLibrary::findEntry("old"));
  list.cellAt(0)->deleteFile();
  ASSERT_EQ(questions.size(), 1u);
  EXPECT_EQ(questions[0].message, asked.message);
  EXPECT_EQ(questions[0].informativeText, asked.informativeText);
  EXPECT_EQ(questions[0].deleteButton, asked.deleteButton);
  EXPECT_EQ(questions[0].cancelButton, asked.cancelButton);
  EXPECT_FALSE(fs::exists(path));
  // Old cells are removed by deferred delete, so pending deletions run before titles are read.
  QApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  EXPECT_EQ(titles(list), QStringList{"默认配置"});
}

TEST_F(PresetList, RenameAsksWithTheCurrentNameAndTheListShowsTheNewOne) {
  const std::string path = writePreset(folder, "old.dsp5pro", preset(-3));
  PresetPopup list;
  list.reloadList();
  // The rename hook answers "new"; the file is moved to new.dsp5pro.
  renameAnswer = QString("new");
  list.cellAt(0)->rename();
  EXPECT_EQ(renameShown, std::vector<QString>{"old"}) << "the dialog starts with the current name";
  EXPECT_FALSE(fs::exists(path));
  EXPECT_TRUE(fs::exists(folder + "/new.dsp5pro"));
  QApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  EXPECT_EQ(titles(list), (QStringList{"new", "默认配置"}));
}

TEST_F(PresetList, CopyPutsTheFileOnTheClipboard) {
  const std::string path = writePreset(folder, "mine.dsp5pro", preset(-3));
  PresetPopup list;
  list.reloadList();
  list.cellAt(0)->copyFile();
  const QMimeData* data = QApplication::clipboard()->mimeData();
  ASSERT_TRUE(data && data->hasUrls());
  // The clipboard holds the preset as a local file URL, not as its contents.
  EXPECT_EQ(data->urls().value(0), QUrl::fromLocalFile(QString::fromStdString(path)));
}

TEST_F(PresetList, ExportWritesWhatTheEditorsShow) {
  auto* w = openWindow();
  // editEnded simulates typing a value into the editor, so export must take the editor's value
  // rather than the last read.
  w->eqView->topView->freq4->editEnded("1234");
  savePath = QString::fromStdString(tmp->file("elsewhere.dsp5pro"));
  w->exportPreset();
  EXPECT_EQ(saveOpenedAt.toStdString(), folder) << "the save dialog opens on the library";
  const auto saved = PresetLibrary::readPreset(savePath.toStdString());
  ASSERT_TRUE(saved);
  EXPECT_EQ(saved->eq0s.c1Freq3, 1234.0f);
  // The saved file equals collectSetting in full, not only the edited field.
  EXPECT_EQ(*saved, *w->collectSetting());
  // A file outside the library does not appear in the list.
  w->mainView->toggleList();
  EXPECT_EQ(titles(*w->mainView->selectView), QStringList{"默认配置"});
}

TEST_F(PresetList, ExportBeforeTheFirstReadDoesNothing) {
  // Opened without advancing the clock, so the initial read has not happened yet.
  window = new DspWindow(k5test::deviceState());
  window->show();
  savePath = QString::fromStdString(tmp->file("early.dsp5pro"));
  window->exportPreset();
  // No read means nothing to export, so even the save dialog is not asked for.
  EXPECT_TRUE(saveOpenedAt.isEmpty());
  EXPECT_FALSE(fs::exists(savePath.toStdString()));
}

TEST_F(PresetList, ImportAppliesAndFilesACopy) {
  auto* w = openWindow();
  const std::string outside = writePreset(tmp->file("outside"), "x.dsp5pro", preset(-9));
  openPath = QString::fromStdString(outside);
  channel->log.clear();
  w->importPreset();
  // Importing applies the file like a choice from the list: all 63 parameter writes.
  EXPECT_EQ(writes().size(), 63u);
  EXPECT_EQ(image().others.MainOut, -9.0f);
  // A copy lands in the library under the file's own name.
  EXPECT_TRUE(fs::exists(folder + "/x.dsp5pro"));
  EXPECT_EQ(w->mainView->sbtn->title, "") << "importing does not change the selection's title";
}

}  // namespace
