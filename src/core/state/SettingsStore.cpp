#include "core/state/SettingsStore.h"

#include <QDir>
#include <QFile>
#include <QSet>
#include <QSettings>
#include <QStandardPaths>
#include <QStringList>
#include <sys/stat.h>

#include <cmath>
#include <cstdlib>
#include <utility>
#include <vector>

#include "core/util/Diagnostics.h"

namespace k5 {

namespace {

QString defaultPath() {
  if (const char* env = std::getenv("K5_SETTINGS_FILE"); env && *env) return QString::fromUtf8(env);
  QString base = QString::fromLocal8Bit(qgetenv("XDG_CONFIG_HOME"));
  if (base.isEmpty()) base = QDir::homePath() + "/.config";
  return base + "/ZEL/K5 Pro Controller.conf";
}

QString q(const std::string& s) { return QString::fromStdString(s); }

}  // namespace

SettingsStore& SettingsStore::shared() {
  static SettingsStore store;
  return store;
}

namespace {
// Every write is flushed to disk at once; a value that is already stored is not written
// again (a panel restoring hundreds of stored gains would otherwise sync the file for each).
bool unchanged(const QSettings& settings, const QString& key, const QVariant& v) {
  if (!settings.contains(key)) return false;
  const QVariant stored = settings.value(key);
  // The INI file gives strings back; compare in the written value's type.
  QVariant converted = stored;
  return converted.convert(v.metaType()) && converted == v;
}
}  // namespace

SettingsStore::SettingsStore() { open(defaultPath().toStdString()); }
SettingsStore::~SettingsStore() = default;

void SettingsStore::open(const std::string& path) {
  settings_ = std::make_unique<QSettings>(q(path), QSettings::IniFormat);
  saveProblem_.clear();
  rememberFileStamp();
}

void SettingsStore::useFile(const std::string& path) {
  auto& s = shared();
  std::lock_guard lock(s.mutex_);
  s.settings_->sync();
  s.open(path.empty() ? defaultPath().toStdString() : path);
}

std::string SettingsStore::fileName() const {
  std::lock_guard lock(mutex_);
  return settings_->fileName().toStdString();
}

void SettingsStore::flush() {
  if (batchDepth_ > 0) {
    dirty_ = true;
    return;
  }
  syncAndCheck();
}

bool SettingsStore::fileHoldsEverything() const {
  // Read as bytes: another QSettings on the same path would answer from the cache it shares
  // with this one. The INI writer puts one "key=value" line per key and ends every line, so
  // a cut-off file lacks its last line end or some key.
  QFile file(settings_->fileName());
  const QStringList keys = settings_->allKeys();
  if (!file.open(QIODevice::ReadOnly)) return keys.isEmpty();
  const QByteArray raw = file.readAll();
  if (!raw.isEmpty() && !raw.endsWith('\n')) return false;
  QSet<QString> present;
  QString section;
  for (const QByteArray& line : raw.split('\n')) {
    if (line.startsWith('[') && line.endsWith(']')) {
      section = QString::fromUtf8(QByteArray::fromPercentEncoding(line.mid(1, line.size() - 2)));
      continue;
    }
    const qsizetype eq = line.indexOf('=');
    if (eq <= 0) continue;
    const QString key = QString::fromUtf8(QByteArray::fromPercentEncoding(line.left(eq).trimmed()));
    present.insert(section.isEmpty() || section == QLatin1String("General") ? key : section + '/' + key);
  }
  for (const QString& key : keys)
    if (!present.contains(key)) return false;
  return true;
}

void SettingsStore::syncAndCheck() {
  // After a failed write the file may be cut off, and QSettings rewrites only what changed
  // since: every value goes out again. QSettings also keeps its first error for good, so
  // the values move to a fresh object that can tell whether this write works.
  if (!saveProblem_.empty()) {
    std::vector<std::pair<QString, QVariant>> values;
    for (const QString& key : settings_->allKeys()) values.emplace_back(key, settings_->value(key));
    auto fresh = std::make_unique<QSettings>(settings_->fileName(), QSettings::IniFormat);
    for (const auto& [key, value] : values) fresh->setValue(key, value);
    settings_ = std::move(fresh);
  }
  settings_->sync();
  ++writes_;
  rememberFileStamp();
  // QSettings writes through a buffered QSaveFile, which meets a full disk only on its last
  // flush and then still puts the cut-off file in place with no error: read it back.
  if (settings_->status() == QSettings::NoError && fileHoldsEverything()) {
    if (!saveProblem_.empty()) diagLine("The settings are saved again to " + settings_->fileName().toStdString());
    saveProblem_.clear();
    return;
  }
  // QSettings gives no reason; a full disk or quota is by far the likeliest.
  const bool first = saveProblem_.empty();
  saveProblem_ = "the settings could not be written to " + settings_->fileName().toStdString() +
                 " (is the disk full?); they are kept until a write succeeds";
  if (first) diagLine("Settings not saved: " + saveProblem_);
}

std::string SettingsStore::saveProblem() const {
  std::lock_guard lock(mutex_);
  return saveProblem_;
}

bool SettingsStore::retrySave() {
  std::lock_guard lock(mutex_);
  if (saveProblem_.empty()) return true;
  syncAndCheck();
  return saveProblem_.empty();
}

void SettingsStore::rememberFileStamp() const {
  struct stat st {};
  if (::stat(settings_->fileName().toLocal8Bit().constData(), &st) != 0) {
    stampTime_ = stampSize_ = -1;
    return;
  }
  stampTime_ = std::int64_t(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
  stampSize_ = std::int64_t(st.st_size);
}

void SettingsStore::refreshIfChanged() const {
  const std::int64_t time = stampTime_, size = stampSize_;
  rememberFileStamp();
  if (time == stampTime_ && size == stampSize_) return;
  // sync() rereads what another process wrote and keeps what this one changed meanwhile.
  settings_->sync();
  rememberFileStamp();
}

SettingsStore::Batch::Batch() {
  auto& s = shared();
  std::lock_guard lock(s.mutex_);
  ++s.batchDepth_;
}

SettingsStore::Batch::~Batch() {
  auto& s = shared();
  std::lock_guard lock(s.mutex_);
  if (--s.batchDepth_ > 0 || !s.dirty_) return;
  s.dirty_ = false;
  s.flush();
}

std::uint64_t SettingsStore::writeCount() const {
  std::lock_guard lock(mutex_);
  return writes_;
}

bool SettingsStore::contains(const std::string& key) const {
  std::lock_guard lock(mutex_);
  refreshIfChanged();
  return settings_->contains(q(key));
}

void SettingsStore::remove(const std::string& key) {
  std::lock_guard lock(mutex_);
  settings_->remove(q(key));
  flush();
}

bool SettingsStore::boolValue(const std::string& key, bool fallback) const {
  std::lock_guard lock(mutex_);
  refreshIfChanged();
  QVariant v = settings_->value(q(key));
  if (!v.isValid()) return fallback;
  const QString s = v.toString().trimmed().toLower();
  if (s == "true" || s == "1") return true;
  if (s == "false" || s == "0") return false;
  return fallback;
}

std::int64_t SettingsStore::intValue(const std::string& key, std::int64_t fallback) const {
  std::lock_guard lock(mutex_);
  refreshIfChanged();
  QVariant v = settings_->value(q(key));
  if (!v.isValid()) return fallback;
  bool ok = false;
  const qlonglong i = v.toString().toLongLong(&ok);
  if (ok) return i;
  const double d = v.toString().toDouble(&ok);
  return ok && std::isfinite(d) ? static_cast<std::int64_t>(d) : fallback;
}

double SettingsStore::doubleValue(const std::string& key, double fallback) const {
  std::lock_guard lock(mutex_);
  refreshIfChanged();
  QVariant v = settings_->value(q(key));
  if (!v.isValid()) return fallback;
  bool ok = false;
  const double d = v.toString().toDouble(&ok);
  // The file is text anyone can edit, and "nan" or "inf" read as numbers.
  return ok && std::isfinite(d) ? d : fallback;
}

std::string SettingsStore::stringValue(const std::string& key, const std::string& fallback) const {
  std::lock_guard lock(mutex_);
  refreshIfChanged();
  QVariant v = settings_->value(q(key));
  return v.isValid() ? v.toString().toStdString() : fallback;
}

BoolMatrix SettingsStore::boolMatrix(const std::string& key) const {
  std::lock_guard lock(mutex_);
  refreshIfChanged();
  BoolMatrix m;
  const QStringList rows = settings_->value(q(key)).toStringList();
  for (const QString& row : rows) {
    std::vector<bool> r;
    r.reserve(row.size());
    for (QChar c : row) r.push_back(c == QLatin1Char('1'));
    m.push_back(std::move(r));
  }
  return m;
}

void SettingsStore::setBool(const std::string& key, bool v) {
  std::lock_guard lock(mutex_);
  refreshIfChanged();  // compare with what another process may have written
  if (unchanged(*settings_, q(key), QVariant(v))) return;
  settings_->setValue(q(key), v);
  flush();
}

void SettingsStore::setInt(const std::string& key, std::int64_t v) {
  std::lock_guard lock(mutex_);
  refreshIfChanged();  // compare with what another process may have written
  if (unchanged(*settings_, q(key), QVariant(static_cast<qlonglong>(v)))) return;
  settings_->setValue(q(key), static_cast<qlonglong>(v));
  flush();
}

void SettingsStore::setDouble(const std::string& key, double v) {
  std::lock_guard lock(mutex_);
  refreshIfChanged();  // compare with what another process may have written
  if (unchanged(*settings_, q(key), QVariant(v))) return;
  settings_->setValue(q(key), v);
  flush();
}

void SettingsStore::setString(const std::string& key, const std::string& v) {
  std::lock_guard lock(mutex_);
  refreshIfChanged();  // compare with what another process may have written
  if (unchanged(*settings_, q(key), QVariant(q(v)))) return;
  settings_->setValue(q(key), q(v));
  flush();
}

void SettingsStore::setBoolMatrix(const std::string& key, const BoolMatrix& m) {
  std::lock_guard lock(mutex_);
  QStringList rows;
  for (const auto& r : m) {
    QString s;
    s.reserve(static_cast<int>(r.size()));
    for (bool b : r) s += b ? QLatin1Char('1') : QLatin1Char('0');
    rows << s;
  }
  // An empty list would be read back as a single empty string by the INI format.
  settings_->setValue(q(key), rows.isEmpty() ? QVariant(QStringList{}) : QVariant(rows));
  flush();
}

std::vector<std::string> SettingsStore::keys() const {
  std::lock_guard lock(mutex_);
  refreshIfChanged();
  std::vector<std::string> out;
  for (const QString& k : settings_->allKeys()) out.push_back(k.toStdString());
  return out;
}

}  // namespace k5
