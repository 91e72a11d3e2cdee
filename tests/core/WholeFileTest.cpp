// Files written whole or not at all: what the settings export, presets, crash reports and
// login entries rely on.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <set>
#include <sstream>

#include "core/util/WholeFile.h"
#include "support/TestSupport.h"

namespace fs = std::filesystem;

namespace {

// Reads the file back as raw bytes, so the check compares exactly what was written, byte for byte,
// with no newline translation.
std::string contents(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

TEST(WholeFile, ReplacesTheFileOrLeavesItAsItWas) {
  const k5test::TempDir dir;
  const std::string before = "the old file, complete\n";
  struct Case {
    const char* what;
    std::string name;
    std::size_t diskRoom;  // 0: room enough
    std::string text;
    bool written;
  };
  // Room 100 against 5000 bytes of text makes the disk run out partway through the write. The
  // missing-folder case fails before any byte is written.
  const Case cases[] = {
      {"fits", "a.txt", 0, std::string(5000, 'n'), true},
      {"empty text", "b.txt", 0, "", true},
      {"disk fills during the write", "c.txt", 100, std::string(5000, 'n'), false},
      {"folder missing", "missing/d.txt", 0, "text", false},
  };
  for (const auto& c : cases) {
    const fs::path path = dir.path() / c.name;
    // Seeds the target with `before` so a failed write can be shown to leave the old file intact.
    // It is skipped when the folder is absent, as nothing can be written there.
    if (fs::exists(path.parent_path())) std::ofstream(path, std::ios::binary) << before;
    std::string error;
    bool ok;
    {
      // A FullDisk exists only for cases that set a room. The enclosing braces end its life before
      // the file is read back, so contents() reads with the disk as normal.
      std::optional<k5test::FullDisk> full;
      if (c.diskRoom) full.emplace(c.diskRoom);
      ok = k5::replaceFileWhole(path.string(), c.text, error);
    }
    EXPECT_EQ(ok, c.written) << c.what;
    if (c.written) {
      EXPECT_EQ(contents(path), c.text) << c.what;
    } else {
      EXPECT_FALSE(error.empty()) << c.what;
      // For the missing-folder case there is neither folder nor file, so the only check left is
      // that an error message came back.
      if (fs::exists(path.parent_path())) EXPECT_EQ(contents(path), before) << c.what;
    }
  }
  // No temporary file is left beside them.
  std::set<std::string> names;
  // Only the three seeded names may remain. "missing" was never created, and any leftover
  // temporary name from a write would break the equality.
  for (const auto& e : fs::directory_iterator(dir.path())) names.insert(e.path().filename().string());
  EXPECT_EQ(names, (std::set<std::string>{"a.txt", "b.txt", "c.txt"}));
}

}  // namespace
