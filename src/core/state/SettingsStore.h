#pragma once
// The per-user settings store: booleans, integers, floats, strings and arrays of arrays of
// booleans under string keys, kept in a QSettings INI file under the XDG config directory
// ("$XDG_CONFIG_HOME/ZEL/K5 Pro Controller.conf").
//
// Tests and the command-line tool point it at another file with useFile(), or with the
// environment variable K5_SETTINGS_FILE. Each setter writes through to the file at once,
// so a crash never leaves a value half-written (a write that fails is reported, see
// saveProblem()); a Batch holds those writes back until it
// ends, for callers that store many values at a time (a settings import).
//
// Other processes share the file (the command-line tool writes the stored volumes while
// the panel runs): a read first picks up a file that changed on disk since it was last
// read or written here.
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
  // requested type (for doubleValue also a value that is not a finite number).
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

  // While a Batch lives, setters change the store in memory only; the file is written once
  // when the last Batch ends. Batches nest; other threads' writes wait for the same write.
  class Batch {
   public:
    Batch();
    ~Batch();
    Batch(const Batch&) = delete;
    Batch& operator=(const Batch&) = delete;
  };

  // How many times the file has been written (tests).
  std::uint64_t writeCount() const;

  // Why the last write of the file failed (a full disk, a quota, a folder that cannot be
  // written), or "" while the file holds everything. A failure is said once as a diagnostic
  // line; the values stay in memory and every later write, or retrySave(), tries again.
  std::string saveProblem() const;
  // Writes the file again if the last write failed. True when the file now holds everything.
  bool retrySave();

  ~SettingsStore();

 private:
  SettingsStore();
  void open(const std::string& path);
  void flush();
  // Writes the file and notes whether that worked (mutex held).
  void syncAndCheck();
  // Whether the file on disk holds every value as it is in memory (mutex held).
  bool fileHoldsEverything() const;
  // Rereads the file when another process changed it (mutex held).
  void refreshIfChanged() const;
  void rememberFileStamp() const;

  mutable std::mutex mutex_;
  std::unique_ptr<QSettings> settings_;
  int batchDepth_ = 0;
  bool dirty_ = false;
  std::uint64_t writes_ = 0;
  std::string saveProblem_;
  // Modification time (ns) and size of the file as last read or written here.
  mutable std::int64_t stampTime_ = -1;
  mutable std::int64_t stampSize_ = -1;
};

}  // namespace k5
