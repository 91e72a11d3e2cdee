#include "core/util/WholeFile.h"

#include <QSaveFile>

namespace k5 {

bool replaceFileWhole(const std::string& path, std::span<const char> bytes, std::string& error) {
  // QSaveFile writes beside the old file and renames on commit. Unbuffered, because a
  // buffered QSaveFile meets a failing write only when commit() flushes, and then still
  // replaces the old file with the cut-off new one.
  QSaveFile file(QString::fromStdString(path));
  const auto size = static_cast<qint64>(bytes.size());
  if (!file.open(QIODevice::WriteOnly | QIODevice::Unbuffered) || file.write(bytes.data(), size) != size ||
      !file.commit()) {
    error = file.errorString().toStdString();
    return false;
  }
  return true;
}

}  // namespace k5
