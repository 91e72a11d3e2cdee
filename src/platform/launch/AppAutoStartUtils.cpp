#include "platform/launch/AppAutoStartUtils.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>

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
    const std::string text = autostartEntryText(kHelperFileName, info.absoluteFilePath().toStdString());
    if (autostartEntryDisabled(entry)) {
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
