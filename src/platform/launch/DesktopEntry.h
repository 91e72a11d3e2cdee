#pragma once
// Desktop entries: finding an installed program by its desktop-file id, starting it, and
// writing the helper's autostart entry.
#include <optional>
#include <string>
#include <vector>

namespace k5::platform {

// The desktop file of `desktopId` ("<id>.desktop") in the XDG applications folders
// ($XDG_DATA_HOME/applications first, then each of $XDG_DATA_DIRS), or nothing.
std::optional<std::string> locateDesktopFile(const std::string& desktopId);

// The value of `key` in the [Desktop Entry] group of a desktop file, its string escapes
// undone; nothing when the file cannot be read or has no such key.
std::optional<std::string> desktopEntryValue(const std::string& desktopFile, const std::string& key);

// Whether the user turned an autostart entry off in the desktop's settings: "Hidden=true"
// or "X-GNOME-Autostart-enabled=false".
bool autostartEntryDisabled(const std::string& desktopFile);

// The command line of a desktop file's "Exec" key in [Desktop Entry]: program and arguments,
// with the value's escapes and quoting undone and field codes (%f, %U, ...) dropped.
// Nothing when the file cannot be read or has no usable Exec.
std::optional<std::vector<std::string>> desktopExecCommand(const std::string& desktopFile);

// Starts the program of `desktopFile` detached from this process. On failure `error` says why.
bool launchDesktopFile(const std::string& desktopFile, std::string* error = nullptr,
                       const std::vector<std::string>& extraArguments = {});

// "$XDG_CONFIG_HOME/autostart" (default ~/.config/autostart).
std::string autostartDirectory();

// The text of an autostart entry that starts `program` at login; the session skips it
// when `program` is gone (TryExec).
std::string autostartEntryText(const std::string& name, const std::string& program);

}  // namespace k5::platform
