#include "platform/launch/DesktopEntry.h"

#include <QFile>
#include <QProcess>
#include <QStandardPaths>
#include <QStringList>

namespace k5::platform {

std::optional<std::string> locateDesktopFile(const std::string& desktopId) {
  const QString found = QStandardPaths::locate(QStandardPaths::ApplicationsLocation,
                                               QString::fromStdString(desktopId) + ".desktop");
  if (found.isEmpty()) return std::nullopt;
  return found.toStdString();
}

namespace {

// Undoes the string-level escapes of a desktop-entry value (\s \n \t \r \\).
std::string unescapeValue(const std::string& v) {
  std::string out;
  for (size_t i = 0; i < v.size(); ++i) {
    if (v[i] != '\\' || i + 1 == v.size()) {
      out += v[i];
      continue;
    }
    const char c = v[++i];
    switch (c) {
      case 's': out += ' '; break;
      case 'n': out += '\n'; break;
      case 't': out += '\t'; break;
      case 'r': out += '\r'; break;
      case '\\': out += '\\'; break;
      default: out += '\\'; out += c; break;
    }
  }
  return out;
}

// Splits an Exec value into arguments: double quotes group, and inside them a backslash
// escapes the next character.
std::vector<std::string> splitExec(const std::string& v) {
  std::vector<std::string> args;
  std::string cur;
  bool inArg = false, quoted = false;
  for (size_t i = 0; i < v.size(); ++i) {
    const char c = v[i];
    if (quoted) {
      if (c == '\\' && i + 1 < v.size()) cur += v[++i];
      else if (c == '"') quoted = false;
      else cur += c;
    } else if (c == '"') {
      quoted = inArg = true;
    } else if (c == ' ' || c == '\t') {
      if (inArg) args.push_back(cur);
      cur.clear();
      inArg = false;
    } else {
      cur += c;
      inArg = true;
    }
  }
  if (inArg) args.push_back(cur);
  return args;
}

// Field codes expand to files, URLs, the icon...; a program started at login gets none.
std::vector<std::string> dropFieldCodes(const std::vector<std::string>& args) {
  std::vector<std::string> out;
  for (const auto& a : args) {
    if (a.size() == 2 && a[0] == '%' && a[1] != '%') continue;
    std::string b;
    for (size_t i = 0; i < a.size(); ++i) {
      if (a[i] == '%' && i + 1 < a.size()) {
        if (a[i + 1] == '%') b += '%';
        ++i;
        continue;
      }
      b += a[i];
    }
    out.push_back(b);
  }
  return out;
}

}  // namespace

std::optional<std::string> desktopEntryValue(const std::string& desktopFile, const std::string& wanted) {
  QFile f(QString::fromStdString(desktopFile));
  if (!f.open(QIODevice::ReadOnly | QIODevice::Text)) return std::nullopt;
  bool inMain = false;
  while (!f.atEnd()) {
    std::string line = f.readLine(64 * 1024).toStdString();
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
    if (line.empty() || line[0] == '#') continue;
    if (line[0] == '[') {
      inMain = line == "[Desktop Entry]";
      continue;
    }
    if (!inMain) continue;
    const auto eq = line.find('=');
    if (eq == std::string::npos) continue;
    std::string key = line.substr(0, eq);
    while (!key.empty() && key.back() == ' ') key.pop_back();
    if (key != wanted) continue;
    size_t start = eq + 1;
    while (start < line.size() && line[start] == ' ') ++start;
    return unescapeValue(line.substr(start));
  }
  return std::nullopt;
}

std::optional<std::vector<std::string>> desktopExecCommand(const std::string& desktopFile) {
  const auto exec = desktopEntryValue(desktopFile, "Exec");
  if (!exec) return std::nullopt;
  auto args = dropFieldCodes(splitExec(*exec));
  if (args.empty() || args[0].empty()) return std::nullopt;
  return args;
}

bool autostartEntryDisabled(const std::string& desktopFile) {
  auto isTrue = [](const std::optional<std::string>& v) { return v && *v == "true"; };
  auto isFalse = [](const std::optional<std::string>& v) { return v && *v == "false"; };
  return isTrue(desktopEntryValue(desktopFile, "Hidden")) ||
         isFalse(desktopEntryValue(desktopFile, "X-GNOME-Autostart-enabled"));
}

bool launchDesktopFile(const std::string& desktopFile, std::string* error,
                       const std::vector<std::string>& extraArguments) {
  const auto cmd = desktopExecCommand(desktopFile);
  if (!cmd) {
    if (error) *error = "no Exec line in " + desktopFile;
    return false;
  }
  QStringList args;
  for (size_t i = 1; i < cmd->size(); ++i) args << QString::fromStdString((*cmd)[i]);
  for (const auto& a : extraArguments) args << QString::fromStdString(a);
  if (QProcess::startDetached(QString::fromStdString((*cmd)[0]), args)) return true;
  if (error) *error = "cannot start " + (*cmd)[0];
  return false;
}

std::string autostartDirectory() {
  return QStandardPaths::writableLocation(QStandardPaths::GenericConfigLocation).toStdString() + "/autostart";
}

namespace {
// The string escapes every value takes: a backslash, and the characters a line cannot hold.
std::string escapeValue(const std::string& v) {
  std::string out;
  for (char c : v) {
    switch (c) {
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\t': out += "\\t"; break;
      case '\r': out += "\\r"; break;
      default: out += c;
    }
  }
  return out;
}

// An Exec argument: quoted (the path may hold spaces or characters special to the format),
// inside the quotes " ` $ and \ take a backslash, and a literal % is written %% so that it
// is not read as a field code. The string escapes of every value come on top.
std::string quoteExec(const std::string& program) {
  std::string q = "\"";
  for (char c : program) {
    if (c == '"' || c == '`' || c == '$' || c == '\\') (q += '\\') += c;
    else if (c == '%') q += "%%";
    else q += c;
  }
  return escapeValue(q + "\"");
}
}  // namespace

std::string autostartEntryText(const std::string& name, const std::string& program) {
  // TryExec: once the program is gone (the package removed) the session skips the entry
  // instead of failing to start it.
  return "[Desktop Entry]\n"
         "Type=Application\n"
         "Name=" + escapeValue(name) + "\n"
         "TryExec=" + escapeValue(program) + "\n"
         "Exec=" + quoteExec(program) + "\n"
         "NoDisplay=true\n"
         "Terminal=false\n"
         "X-GNOME-Autostart-enabled=true\n";
}

}  // namespace k5::platform
