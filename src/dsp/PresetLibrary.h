#pragma once
// The preset library: DSP presets as 284-byte files with the extension "dsp5pro" in the
// folder "ZELNova" of the user's documents folder, plus one built-in default preset shipped
// inside the program. These are the file operations behind the DSP window's preset list and
// the command-line tool; dialogs belong to the views, which pass the user's answers in.
//
// Every outcome is reported as the fixed diagnostic lines below on standard output; a failed
// step leaves the folder as it was. Main thread only.
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "dsp/DSPSetting.h"

namespace k5 {

// One list entry (the list view's PresetListItem without its handlers).
struct PresetEntry {
  std::string fileUrl;  // file path; the built-in preset's is a resource path (":/…")
  std::string title;    // file name without extension
  int cellHeight = 30;
  bool builtIn = false;  // no context menu, cannot be renamed or deleted
};

// Texts of the delete confirmation (button order: delete first).
struct DeleteQuestion {
  std::string message, informativeText, deleteButton, cancelButton;
};

class PresetLibrary {
 public:
  static constexpr const char* kExtension = "dsp5pro";
  static constexpr const char* kFolderName = "ZELNova";
  static constexpr const char* kDefaultName = "默认配置";
  static constexpr int kRowHeight = 30;

  // The library folder: Documents/ZELNova, or the override (tests, and programs that let the
  // user choose). An empty override returns to the documents folder.
  static std::string folder();
  static void setFolderOverride(const std::string& path);
  // Where the built-in default preset lives; readable with readPreset.
  static std::string builtInPath();

  // Creates the folder (with missing parents) when absent: "文件夹创建成功：" + path, or
  // "创建文件夹失败: " + error and false. When it exists and `reportExisting`:
  // "文件夹已存在：" + path.
  static bool ensureFolder(bool reportExisting);

  // The list: the folder's non-hidden "dsp5pro" files in listing order, then the built-in
  // preset. Nothing (after "创建文件夹失败: …" or "读取目录失败: …") when the folder cannot
  // be made or read.
  static std::optional<std::vector<PresetEntry>> reloadList();
  // Height of the list: 30 per entry below three entries, else 100 (it scrolls).
  static int listHeight(std::size_t entries);

  // Reads one preset file. A file that cannot be read, is not exactly 284 bytes, or holds a
  // value that is not a finite number is refused with "读取文件失败: " + the reason.
  // Out-of-range values are accepted: the whole-setting write brings them into range.
  static std::optional<DSPSetting> readPreset(const std::string& path);
  static std::optional<DSPSetting> choosePreset(const PresetEntry& entry) { return readPreset(entry.fileUrl); }

  // Writes `setting` to `path` (inside or outside the library), replacing an existing file
  // whole. Makes sure the library folder exists first, as the save panel opens there.
  // Failure: "Error: " + the error. A setting holding a value that is not a finite number
  // is refused the same way (readPreset could not read it back). The built-in preset's name is refused
  // (reservedNameLine()), like a rename to it: the library never holds a second "默认配置".
  static bool exportPreset(const DSPSetting& setting, const std::string& path);

  // Reads `path`, hands the setting to `apply`, prints it, then files a copy in the library
  // under the file's own name unless one exists there already ("文件Copy success: " + path,
  // or "读取文件失败: " + the error). A file named like the built-in preset is applied but
  // not filed (reservedNameLine()). Nothing when the file cannot be read.
  static std::optional<DSPSetting> importPreset(const std::string& path,
                                                const std::function<void(const DSPSetting&)>& apply);

  enum class Result {
    done,       // the folder changed; rebuild the list
    cancelled,  // the user said no
    missing,    // the file no longer exists
    reserved,   // rename to the built-in preset's name: silently nothing
    refused,    // the request would harm the library (message given)
    failed,     // the file system said no (message given)
  };

  static DeleteQuestion deleteQuestion(const PresetEntry& entry);
  // `confirmed` is the user's answer to deleteQuestion.
  static Result deletePreset(const PresetEntry& entry, bool confirmed);
  // `newName` is what the user typed, or nothing when the dialog was cancelled. A name that
  // is empty, hidden, holds a path separator or control characters, or names an existing
  // preset is refused with "重命名文件时出错: " + the reason: a rename never moves a file out
  // of its folder and never replaces another preset.
  static Result renamePreset(const PresetEntry& entry, const std::optional<std::string>& newName);

  // The line written when the built-in preset's name is refused on export or import.
  static std::string reservedNameLine();

  // Finds an entry of the current list by name (tests and the command-line tool).
  static std::optional<PresetEntry> findEntry(const std::string& title);
};

}  // namespace k5
