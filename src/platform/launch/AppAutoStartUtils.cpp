#include "platform/launch/AppAutoStartUtils.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "core/util/Diagnostics.h"
#include "core/util/WholeFile.h"
#include "platform/AppIdentity.h"
#include "platform/launch/DesktopEntry.h"
#include "platform/launch/SessionBus.h"

namespace k5::platform {

namespace {
std::string g_helperPath;

std::string runningProgramDir() {
  // applicationDirPath needs the application object; /proc/self/exe does not.
  if (QCoreApplication::instance()) return QCoreApplication::applicationDirPath().toStdString();
  return QFileInfo(QFile::symLinkTarget("/proc/self/exe")).absolutePath().toStdString();
}

bool writeEntry(const std::string& path, const std::string& text, std::string& error) {
  const QFileInfo info(QString::fromStdString(path));
  if (!QDir().mkpath(info.absolutePath())) {
    error = "cannot create the folder " + info.absolutePath().toStdString();
    return false;
  }
  std::string reason;
  if (!replaceFileWhole(info.absoluteFilePath().toStdString(), text, reason)) {
    error = "cannot write " + path + ": " + reason;
    return false;
  }
  return true;
}

std::string readEntry(const std::string& path) {
  QFile f(QString::fromStdString(path));
  if (!f.open(QIODevice::ReadOnly)) return {};
  return f.readAll().toStdString();
}

bool removeEntry(const std::string& path, std::string& error) {
  QFile f(QString::fromStdString(path));
  if (!f.exists() || f.remove()) return true;
  error = "cannot remove " + path + ": " + f.errorString().toStdString();
  return false;
}
}  // namespace

std::string AppAutoStartUtils::helperTrustProblem(const std::string& path) {
  const QString canonical = QFileInfo(QString::fromStdString(path)).canonicalFilePath();
  if (canonical.isEmpty()) return path + " cannot be resolved";
  const QString installed = QFileInfo(QString::fromStdString(installedHelperPath())).canonicalFilePath();
  if (!installed.isEmpty() && canonical == installed) return {};

  // The path is resolved, so no link below can be swapped; what remains is who may write.
  const uid_t self = ::geteuid();
  std::string p = canonical.toStdString();
  for (bool file = true;; file = false) {
    struct stat st {};
    if (::lstat(p.c_str(), &st) != 0) return "cannot inspect " + p + ": " + std::strerror(errno);
    if (st.st_uid != 0 && st.st_uid != self) return p + " belongs to another user";
    const bool othersWrite = st.st_mode & (S_IWGRP | S_IWOTH);
    // In a sticky folder others may add entries but not replace this one.
    const bool closedSticky = !file && (st.st_mode & S_ISVTX);
    if (othersWrite && !closedSticky)
      return p + (file ? " can be changed by other users" : " is a folder other users can write to");
    if (p == "/") return {};
    p = QFileInfo(QString::fromStdString(p)).absolutePath().toStdString();
  }
}

std::string AppAutoStartUtils::defaultHelperPath() {
  return QDir::cleanPath(QString::fromStdString(runningProgramDir() + "/" + helperRelativeDir() + "/" +
                                                kHelperFileName))
      .toStdString();
}

void AppAutoStartUtils::setHelperPath(const std::string& path) { g_helperPath = path; }

std::string AppAutoStartUtils::helperPath() { return g_helperPath.empty() ? defaultHelperPath() : g_helperPath; }

std::string AppAutoStartUtils::autostartEntryPath() {
  return autostartDirectory() + "/" + kHelperId + ".desktop";
}

void AppAutoStartUtils::setAutoStart(bool enabled) {
  const std::string helper = helperPath();
  const QFileInfo info(QString::fromStdString(helper));
  if (!info.exists()) {
    diagLine("launcherApp no exist");
    diagLine("(" + helper + ")");
    return;
  }

  std::string error;
  const std::string entry = autostartEntryPath();
  if (enabled) {
    // The very file that was checked, not a link to it that might be pointed elsewhere.
    const std::string text = autostartEntryText(kHelperFileName, info.canonicalFilePath().toStdString());
    if (const std::string problem = helperTrustProblem(helper); !problem.empty()) {
      // Whoever can replace that file would run code as this user at every login.
      diagLine("auto start not registered: " + problem);
    } else if (autostartEntryDisabled(entry)) {
      // The user turned launching at login off in the desktop's settings, which marks this
      // very file; writing it again would turn it back on at every start.
      diagLine("auto start left off: the autostart entry was turned off by the user");
    } else if (readEntry(entry) == text || writeEntry(entry, text, error)) {
      diagLine("auto start register ok");
    } else {
      diagLine(error);
    }
  } else {
    if (removeEntry(entry, error))
      diagLine("auto start unregister ok");
    else
      diagLine(error);
  }

  // A helper still running is the one that started us at login; it waits for this.
  std::string busError;
  if (!sessionBusAvailable(&busError)) {
    diagLine("session bus not available: " + busError);
    return;
  }
  if (isRunning(kHelperId)) postNotification(kTerminateHelperName, kMainProgramId);
}

}  // namespace k5::platform
