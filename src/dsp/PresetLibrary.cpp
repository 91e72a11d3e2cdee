/*
 * Manages the folder of preset files, each of them an exact 284-byte DSPSetting image, together
 * with one built-in preset stored as a Qt resource. Listing, lookup by title, reading and deletion
 * all start from folder(), which a process-wide override can redirect. Reading checks the size and
 * then that every value is finite; exporting applies the same check before writing, and it writes
 * through replaceFileWhole. Importing applies the setting first and then copies the file into the
 * folder. Each operation reports through diagnostic lines and returns a Result or an optional,
 * without throwing on filesystem errors.
 */
#include "dsp/PresetLibrary.h"

#include <QFile>
#include <QStandardPaths>
#include <cmath>
#include <filesystem>
#include <system_error>

#include "core/util/Diagnostics.h"
#include "core/util/WholeFile.h"

namespace k5 {

namespace fs = std::filesystem;

namespace {

// An empty value means the default Documents location; setFolderOverride("") brings that default
// back.
std::string g_folderOverride;

QString q(const std::string& s) { return QString::fromStdString(s); }

fs::path u8path(const std::string& s) { return fs::path(s); }

// Name of a file without its last extension ("x.dsp5pro" → "x").
std::string stemOf(const std::string& path) { return u8path(path).stem().string(); }

// All read failures share this diagnostic prefix.
void readFailed(const std::string& why) { diagLine("读取文件失败: " + why); }

// Why a rename target is unsafe, or "" when it is fine.
std::string badNameReason(const std::string& name) {
  // The checks run in order, so "." and ".." get their own message before the leading-dot rule
  // applies. "a/b" is refused for its separator, and ".x" is refused as hidden.
  if (name.empty()) return "the new name is empty";
  if (name == "." || name == "..") return "\"" + name + "\" is not a file name";
  if (name.find('/') != std::string::npos || name.find('\\') != std::string::npos)
    return "the new name \"" + name + "\" holds a path separator; a preset stays in its folder";
  if (name.front() == '.') return "a name beginning with \".\" would hide the preset";
  for (unsigned char c : name)
    if (c < 0x20 || c == 0x7F) return "the new name holds control characters";
  return {};
}

}  // namespace

// The built-in preset's name is refused both as an export stem and as a rename target, so titles
// in the list stay unambiguous.
std::string PresetLibrary::reservedNameLine() {
  return std::string("Error: \"") + kDefaultName + "\" is the built-in preset's name; choose another";
}

// Whatever the override holds is used unchanged, without appending kFolderName.
std::string PresetLibrary::folder() {
  if (!g_folderOverride.empty()) return g_folderOverride;
  const QString docs = QStandardPaths::writableLocation(QStandardPaths::DocumentsLocation);
  return (docs + "/" + kFolderName).toStdString();
}

void PresetLibrary::setFolderOverride(const std::string& path) { g_folderOverride = path; }

// The ":/" prefix makes this a path inside the Qt resource system: QFile can open it, but
// std::filesystem cannot see it.
std::string PresetLibrary::builtInPath() { return std::string(":/presets/") + kDefaultName + "." + kExtension; }

// An error from exists (for example, no permission) reads as "absent" and leads to a creation
// attempt. create_directories returning false without an error (the folder appeared in the
// meantime) counts as success.
bool PresetLibrary::ensureFolder(bool reportExisting) {
  const std::string dir = folder();
  std::error_code ec;
  if (fs::exists(u8path(dir), ec)) {
    if (reportExisting) diagLine("文件夹已存在：" + dir);
    return true;
  }
  if (!fs::create_directories(u8path(dir), ec) && ec) {
    diagLine("创建文件夹失败: " + ec.message());
    return false;
  }
  diagLine("文件夹创建成功：" + dir);
  return true;
}

// If the folder has to be created, the result holds only the built-in entry. A nullopt result
// means the folder could neither be listed nor created.
std::optional<std::vector<PresetEntry>> PresetLibrary::reloadList() {
  const std::string dir = folder();
  std::vector<std::string> files;
  std::error_code ec;
  if (!fs::exists(u8path(dir), ec)) {
    if (!ensureFolder(false)) return std::nullopt;
  } else {
    fs::directory_iterator it(u8path(dir), ec);
    if (ec) {
      diagLine("读取目录失败: " + ec.message());
      return std::nullopt;
    }
    // Listing order as the file system gives it, on purpose: the list is not sorted.
    for (; it != fs::directory_iterator(); it.increment(ec)) {
      if (ec) {
        diagLine("读取目录失败: " + ec.message());
        return std::nullopt;
      }
      // Names starting with a dot, other extensions and non-regular files are skipped.
      // is_regular_file follows symlinks, so a link to a preset file is listed.
      const fs::path& p = it->path();
      const std::string name = p.filename().string();
      if (name.empty() || name.front() == '.') continue;
      if (p.extension() != std::string(".") + kExtension) continue;
      std::error_code fec;
      if (!it->is_regular_file(fec)) continue;
      files.push_back(p.string());
    }
  }
  std::vector<PresetEntry> entries;
  for (const auto& f : files) entries.push_back({f, stemOf(f), kRowHeight, false});
  // The built-in entry is always last, and only when the resource is present.
  if (QFile::exists(q(builtInPath()))) entries.push_back({builtInPath(), kDefaultName, kRowHeight, true});
  return entries;
}

// Fewer than three rows take their own height (2 → 2·kRowHeight); three or more take a fixed 100.
int PresetLibrary::listHeight(std::size_t entries) {
  return entries < 3 ? static_cast<int>(entries) * kRowHeight : 100;
}

std::optional<DSPSetting> PresetLibrary::readPreset(const std::string& path) {
  QFile file(q(path));
  if (!file.open(QIODevice::ReadOnly)) {
    readFailed(file.errorString().toStdString());
    return std::nullopt;
  }
  // Refuse by size before reading, so a huge file costs nothing.
  const qint64 size = file.size();
  if (size != static_cast<qint64>(DSPSetting::kSize)) {
    readFailed("\"" + path + "\" holds " + std::to_string(size) + " bytes; a preset is exactly 284 bytes");
    return std::nullopt;
  }
  DSPSetting::Image img{};
  if (file.read(reinterpret_cast<char*>(img.data()), img.size()) != static_cast<qint64>(img.size())) {
    readFailed(file.errorString().toStdString());
    return std::nullopt;
  }
  // The flag word converts to a finite float whatever its value, so only the f32 fields can fail
  // the check below.
  const DSPSetting s = DSPSetting::decode(img);
  // Clamping brings out-of-range values back, but a NaN or infinity has no place in the
  // range and would reach the processor unchanged.
  for (const auto& f : dspFields()) {
    if (!std::isfinite(fieldValue(s, f))) {
      readFailed("\"" + path + "\": " + f.qualifiedName() + " is not a finite number");
      return std::nullopt;
    }
  }
  return s;
}

bool PresetLibrary::exportPreset(const DSPSetting& setting, const std::string& path) {
  // The folder is ensured even when `path` lies elsewhere. The checks run in order: folder,
  // reserved name, finite values, then the write.
  if (!ensureFolder(true)) return false;
  // A second preset of that name would stand beside the built-in one in the list, and
  // "apply", "rename" and "delete" by name would each pick a different one.
  if (stemOf(path) == kDefaultName) {
    diagLine(reservedNameLine());
    return false;
  }
  // A preset that readPreset would refuse is never written.
  for (const auto& f : dspFields()) {
    if (!std::isfinite(fieldValue(setting, f))) {
      diagLine("Error: " + f.qualifiedName() + " is not a finite number; the preset was not saved");
      return false;
    }
  }
  const auto img = setting.encode();
  std::string error;
  if (!replaceFileWhole(path, {reinterpret_cast<const char*>(img.data()), img.size()}, error)) {
    diagLine("Error: " + error);
    return false;
  }
  return true;
}

// The setting is applied and described before any copying, so a failed or skipped copy still
// returns it, and copy failures only produce diagnostic lines.
std::optional<DSPSetting> PresetLibrary::importPreset(const std::string& path,
                                                      const std::function<void(const DSPSetting&)>& apply) {
  auto setting = readPreset(path);
  if (!setting) return std::nullopt;
  if (apply) apply(*setting);
  diagLine(setting->describe());

  if (!ensureFolder(false)) return setting;
  if (stemOf(path) == kDefaultName) {
    diagLine(reservedNameLine());
    return setting;
  }
  // When `path` is already in the folder, dest equals path, so the exists check below returns
  // without copying.
  const std::string dest = (u8path(folder()) / (stemOf(path) + "." + kExtension)).string();
  std::error_code ec;
  // An existing preset of the same name is kept as it is and never overwritten by an import.
  if (fs::exists(u8path(dest), ec)) return setting;
  if (!fs::copy_file(u8path(path), u8path(dest), fs::copy_options::none, ec)) {
    readFailed(ec.message());
    return setting;
  }
  diagLine("文件Copy success: " + dest);
  return setting;
}

DeleteQuestion PresetLibrary::deleteQuestion(const PresetEntry& entry) {
  return {"删除文件", "确定要删除" + entry.title + "吗？", "删除", "取消"};
}

// The checks run in order: confirmation, built-in, presence, removal. A file that vanishes between
// exists and remove makes remove return false with no error code, which leads to the generic
// message.
PresetLibrary::Result PresetLibrary::deletePreset(const PresetEntry& entry, bool confirmed) {
  if (!confirmed) {
    diagLine("操作已取消");
    return Result::cancelled;
  }
  if (entry.builtIn) {
    diagLine("删除文件时出错: the built-in preset cannot be deleted");
    return Result::refused;
  }
  std::error_code ec;
  if (!fs::exists(u8path(entry.fileUrl), ec)) {
    diagLine("文件不存在：" + entry.fileUrl);
    return Result::missing;
  }
  if (!fs::remove(u8path(entry.fileUrl), ec)) {
    diagLine("删除文件时出错: " + (ec ? ec.message() : std::string("the file could not be removed")));
    return Result::failed;
  }
  return Result::done;
}

// A reserved name returns `reserved` with no diagnostic line, ahead of the built-in and name
// checks; callers can print reservedNameLine.
PresetLibrary::Result PresetLibrary::renamePreset(const PresetEntry& entry, const std::optional<std::string>& newName) {
  if (!newName) {
    diagLine("用户取消了输入");
    return Result::cancelled;
  }
  if (*newName == kDefaultName) return Result::reserved;
  if (entry.builtIn) {
    diagLine("重命名文件时出错: the built-in preset cannot be renamed");
    return Result::refused;
  }
  if (const std::string why = badNameReason(*newName); !why.empty()) {
    diagLine("重命名文件时出错: " + why);
    return Result::refused;
  }
  std::error_code ec;
  const fs::path from = u8path(entry.fileUrl);
  if (!fs::exists(from, ec)) {
    diagLine("文件不存在：" + entry.fileUrl);
    return Result::missing;
  }
  const fs::path to = from.parent_path() / (*newName + "." + kExtension);
  // is_symlink catches a dangling link, for which exists returns false, so the new name cannot
  // reuse such a link.
  if (fs::exists(to, ec) || fs::is_symlink(to, ec)) {
    diagLine("重命名文件时出错: a preset named \"" + *newName + "\" already exists");
    return Result::refused;
  }
  // QFile::rename never replaces an existing file, so a name taken in the meantime is safe.
  QFile file(q(from.string()));
  if (!file.rename(q(to.string()))) {
    diagLine("重命名文件时出错: " + file.errorString().toStdString());
    return Result::failed;
  }
  diagLine("文件成功重命名为: " + to.string());
  return Result::done;
}

// The folder is re-listed on every call, and the first entry with a matching title wins; user
// files come before the built-in entry.
std::optional<PresetEntry> PresetLibrary::findEntry(const std::string& title) {
  auto list = reloadList();
  if (!list) return std::nullopt;
  for (const auto& e : *list)
    if (e.title == title) return e;
  return std::nullopt;
}

}  // namespace k5
