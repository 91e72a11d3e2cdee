#pragma once
// Writing a file whole or not at all.

#include <span>
#include <string>

namespace k5 {

// Replaces the file at `path` by `bytes`: the old file stays as it was until the new one is
// complete on disk, and a failing write (a full disk, a quota) leaves it untouched.
// On failure returns false and puts the system's reason in `error`.
bool replaceFileWhole(const std::string& path, std::span<const char> bytes, std::string& error);

}  // namespace k5
