#pragma once
// The per-user settings store: booleans, integers, floats, strings and arrays of arrays of
// booleans under string keys, kept in a QSettings INI file under the XDG config directory
// ("$XDG_CONFIG_HOME/ZEL/K5 Pro Controller.conf").
//
// Tests and the command-line tool point it at another file with useFile(), or with the
// environment variable K5_SETTINGS_FILE. Each setter writes through to the file at once,
// so a crash never leaves a value half-written.
//
// Thread-safety: every call takes an internal mutex. The main thread is the usual caller;
// the audio device manager also writes the routing map from its background queue.
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

class QSettings;

namespace k5 {

using BoolMatrix = std::vector<std::vector<bool>>;

class SettingsStore {
 public:
  static SettingsStore& shared();

  // Redirects the shared store to `path` (created on first write). An empty path returns
  // to the default per-user file.
  static void useFile(const std::string& path);
  // The file the shared store currently reads and writes.
  std::string fileName() const;

  bool contains(const std::string& key) const;
  void remove(const std::string& key);

  // Readers give `fallback` when the key is missing or holds something unreadable as the
  // requested type.
  bool boolValue(const std::string& key, bool fallback = false) const;
  std::int64_t intValue(const std::string& key, std::int64_t fallback = 0) const;
  double doubleValue(const std::string& key, double fallback = 0.0) const;
  std::string stringValue(const std::string& key, const std::string& fallback = {}) const;
  // A matrix is stored as a list of rows, each a string of '0' and '1'. Missing → empty.
  BoolMatrix boolMatrix(const std::string& key) const;

  void setBool(const std::string& key, bool v);
  void setInt(const std::string& key, std::int64_t v);
  void setDouble(const std::string& key, double v);
  void setString(const std::string& key, const std::string& v);
  void setBoolMatrix(const std::string& key, const BoolMatrix& m);

  // Every key currently stored (sorted).
  std::vector<std::string> keys() const;

  ~SettingsStore();

 private:
  SettingsStore();
  void open(const std::string& path);
  void flush();

  mutable std::mutex mutex_;
  std::unique_ptr<QSettings> settings_;
};

}  // namespace k5
