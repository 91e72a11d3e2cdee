// The preset library's file operations on a real folder.
#include <cmath>
#include <cstring>
#include <fstream>
#include <limits>

#include "dsp/PresetLibrary.h"
#include "support/TestSupport.h"

namespace {

using namespace k5;
namespace fs = std::filesystem;
using Result = PresetLibrary::Result;

// Points the library at a temporary Documents/ZELNova folder for each test. TearDown removes the
// override so it does not reach other tests.
class Presets : public k5test::CoreFixture {
 protected:
  void SetUp() override {
    CoreFixture::SetUp();
    lib = tmp->path() / "Documents" / "ZELNova";
    PresetLibrary::setFolderOverride(lib.string());
  }
  void TearDown() override {
    PresetLibrary::setFolderOverride({});
    CoreFixture::TearDown();
  }
  // The built-in preset with rbs.Lowcut changed. Different lowcut values give settings that
  // compare unequal, so tests can tell which export a file holds.
  static DSPSetting sample(float lowcut = 150.0f) {
    DSPSetting s = *PresetLibrary::readPreset(PresetLibrary::builtInPath());
    s.rbs.Lowcut = lowcut;
    return s;
  }
  static void writeBytes(const fs::path& p, const std::string& bytes) {
    std::ofstream(p, std::ios::binary) << bytes;
  }
  static std::string readBytes(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
  }
  // Sorted so the comparison does not depend on listing order. value() throws if the folder could
  // not be read, so this helper is only for readable folders.
  std::vector<std::string> titles() {
    std::vector<std::string> t;
    const auto list = PresetLibrary::reloadList();
    for (const auto& e : list.value()) t.push_back(e.title);
    std::sort(t.begin(), t.end());
    return t;
  }
  // Dereferences without a check, so it is only called for names known to be listed.
  PresetEntry entry(const std::string& name) { return *PresetLibrary::findEntry(name); }

  fs::path lib;
};

TEST_F(Presets, EmptyLibraryIsCreatedAndOffersOnlyTheDefault) {
  k5test::StdoutCapture out;
  // The first reload creates the missing folder and reports it on one line.
  const auto list = PresetLibrary::reloadList();
  EXPECT_EQ(out.take(), "文件夹创建成功：" + lib.string() + "\n");
  ASSERT_TRUE(list.has_value());
  ASSERT_EQ(list->size(), 1u);
  EXPECT_EQ((*list)[0].title, "默认配置");
  EXPECT_TRUE((*list)[0].builtIn);
  EXPECT_EQ((*list)[0].cellHeight, 30);
  // The built-in entry is always present, with a height of 30, and one row gives a list height of
  // 30.
  EXPECT_EQ(PresetLibrary::listHeight(list->size()), 30);
  EXPECT_TRUE(fs::is_directory(lib));
}

TEST_F(Presets, ListsOnlyExactExtensionAndVisibleFilesWithTheDefaultLast) {
  // A folder named like a preset must not be listed.
  fs::create_directories(lib / "sub.dsp5pro");
  for (const char* n : {"a.dsp5pro", "b.dsp5pro", "c.d.dsp5pro", "x.DSP5PRO", "y.txt", ".hidden.dsp5pro", "dsp5pro"})
    PresetLibrary::exportPreset(sample(), (lib / n).string());
  const auto list = PresetLibrary::reloadList();
  ASSERT_TRUE(list.has_value());
  // Only the visible regular files ending exactly in lowercase ".dsp5pro" are listed, plus the
  // built-in entry: 3 + 1. The uppercase, .txt, dot-leading and bare "dsp5pro" names are left out;
  // "c.d" keeps its inner dot.
  ASSERT_EQ(list->size(), 4u);
  EXPECT_EQ(list->back().title, "默认配置");
  EXPECT_EQ(titles(), (std::vector<std::string>{"a", "b", "c.d", "默认配置"}));
  // The height is not 30 per row throughout: two rows give 60 but four give 100.
  EXPECT_EQ(PresetLibrary::listHeight(list->size()), 100);
  EXPECT_EQ(PresetLibrary::listHeight(2), 60);
}

TEST_F(Presets, AFolderThatCannotBeMadeOrReadShowsNothing) {
  // A plain file at the library's own path makes reading fail.
  fs::create_directories(lib.parent_path());
  writeBytes(lib, "not a folder");  // the library path is taken by a file
  {
    k5test::StdoutCapture out;
    // The folder cannot be read and no list is returned; the diagnostic starts with the
    // read-failure prefix.
    EXPECT_FALSE(PresetLibrary::reloadList().has_value());
    EXPECT_EQ(out.take().rfind("读取目录失败: ", 0), 0u);
  }
  // Now the library sits below that file, so creating it fails, with the creation-failure prefix.
  PresetLibrary::setFolderOverride((lib / "deeper").string());
  k5test::StdoutCapture out;
  EXPECT_FALSE(PresetLibrary::reloadList().has_value());
  // Neither attempt touches the file in the way.
  EXPECT_EQ(out.take().rfind("创建文件夹失败: ", 0), 0u);
  EXPECT_EQ(readBytes(lib), "not a folder");
}

TEST_F(Presets, ExportThenChooseRoundTripsAndReplacesWhole) {
  const auto path = (lib / "mine.dsp5pro").string();
  {
    k5test::StdoutCapture out;
    // The first export creates the folder; the second only reports that it exists.
    ASSERT_TRUE(PresetLibrary::exportPreset(sample(111), path));
    EXPECT_EQ(out.take(), "文件夹创建成功：" + lib.string() + "\n");
  }
  {
    k5test::StdoutCapture out;
    ASSERT_TRUE(PresetLibrary::exportPreset(sample(222), path));
    EXPECT_EQ(out.take(), "文件夹已存在：" + lib.string() + "\n");
  }
  // The second export replaced the file whole: it holds one 284-byte image, and choosing it gives
  // the later setting.
  EXPECT_EQ(fs::file_size(path), 284u);
  const auto s = PresetLibrary::choosePreset(entry("mine"));
  ASSERT_TRUE(s.has_value());
  EXPECT_EQ(*s, sample(222));

  // A folder outside the library works, and does not show in the list.
  const auto outside = tmp->file("elsewhere.dsp5pro");
  // Exporting outside the library succeeds, but only the library folder is listed.
  EXPECT_TRUE(PresetLibrary::exportPreset(sample(), outside));
  EXPECT_TRUE(fs::exists(outside));
  EXPECT_FALSE(PresetLibrary::findEntry("elsewhere").has_value());

  {
    k5test::StdoutCapture out;
    EXPECT_FALSE(PresetLibrary::exportPreset(sample(), tmp->file("no/such/dir/x.dsp5pro")));
    EXPECT_NE(out.take().find("Error: "), std::string::npos);
  }

  // A setting that could not be read back is not written, and the earlier preset stays.
  for (const float bad : {std::numeric_limits<float>::quiet_NaN(), std::numeric_limits<float>::infinity()}) {
    DSPSetting s = sample(333);
    s.drcs.c2Ratio = bad;
    k5test::StdoutCapture out;
    // A non-finite value is refused before writing, with the field's qualified name in the
    // message, and the earlier file still reads back as sample(222).
    EXPECT_FALSE(PresetLibrary::exportPreset(s, path)) << bad;
    EXPECT_NE(out.take().find("drcs.c2Ratio is not a finite number"), std::string::npos) << bad;
    EXPECT_EQ(*PresetLibrary::choosePreset(entry("mine")), sample(222)) << bad;
  }

  // A disk that fills up during the write keeps the earlier preset whole.
  k5test::FullDisk full(100);
  EXPECT_FALSE(PresetLibrary::exportPreset(sample(333), path));
  EXPECT_NE(full.diagnostics().find("Error: "), std::string::npos);
  EXPECT_EQ(*PresetLibrary::choosePreset(entry("mine")), sample(222));
  EXPECT_EQ(fs::file_size(path), 284u);
}

TEST_F(Presets, FilesThatAreNotPresetsAreRefused) {
  fs::create_directories(lib);
  // Builds a valid image, then puts a NaN into one of its words.
  std::string nanImage(reinterpret_cast<const char*>(sample().encode().data()), 284);
  const float nan = std::numeric_limits<float>::quiet_NaN();
  std::memcpy(nanImage.data() + 236, &nan, 4);
  const std::pair<const char*, std::string> cases[] = {
      {"short", std::string(283, '\0')},
      {"long", std::string(285, '\0')},
      {"empty", std::string()},
      {"nan", nanImage},
  };
  for (const auto& [name, bytes] : cases) {
    const auto p = lib / (std::string(name) + ".dsp5pro");
    writeBytes(p, bytes);
    k5test::StdoutCapture out;
    // Any length other than 284, including zero, is refused, and so is a correctly sized image
    // holding a non-finite value.
    EXPECT_FALSE(PresetLibrary::readPreset(p.string()).has_value()) << name;
    EXPECT_EQ(out.take().rfind("读取文件失败: ", 0), 0u) << name;
    // A refused read leaves the file's bytes as they were.
    EXPECT_EQ(readBytes(p), bytes) << name;
  }
  k5test::StdoutCapture out;
  // A missing file gives the same read-failure prefix.
  EXPECT_FALSE(PresetLibrary::readPreset((lib / "missing.dsp5pro").string()).has_value());
  EXPECT_EQ(out.take().rfind("读取文件失败: ", 0), 0u);
}

TEST_F(Presets, OutOfRangeValuesAreReadAndLeftToTheWriteToClamp) {
  fs::create_directories(lib);
  DSPSetting s = sample();
  s.others.MainOut = 40.0f;
  PresetLibrary::exportPreset(s, (lib / "loud.dsp5pro").string());
  const auto r = PresetLibrary::readPreset((lib / "loud.dsp5pro").string());
  ASSERT_TRUE(r.has_value());
  // Reading does not clamp: 40 stays 40, and only sanitising brings it to 12.
  EXPECT_EQ(r->others.MainOut, 40.0f);
  EXPECT_EQ(r->sanitised().others.MainOut, 12.0f);
}

TEST_F(Presets, ImportAppliesAndFilesOneCopy) {
  const auto src = tmp->file("x.dsp5pro");
  PresetLibrary::exportPreset(sample(333), src);
  int applied = 0;
  DSPSetting got{};
  auto apply = [&](const DSPSetting& s) {
    ++applied;
    got = s;
  };
  {
    k5test::StdoutCapture out;
    // Import applies the setting through the callback, then copies the source into the library
    // under the same file name.
    ASSERT_TRUE(PresetLibrary::importPreset(src, apply).has_value());
    EXPECT_NE(out.take().find("文件Copy success: " + (lib / "x.dsp5pro").string()), std::string::npos);
  }
  EXPECT_EQ(applied, 1);
  EXPECT_EQ(got, sample(333));
  EXPECT_EQ(readBytes(lib / "x.dsp5pro"), readBytes(src));

  // A second import applies again and leaves the library copy alone.
  PresetLibrary::exportPreset(sample(444), src);
  {
    k5test::StdoutCapture out;
    // The source now holds sample(444). It is applied again, but the existing library copy is not
    // replaced, so it still reads as sample(333).
    ASSERT_TRUE(PresetLibrary::importPreset(src, apply).has_value());
    EXPECT_EQ(out.take().find("文件Copy success"), std::string::npos);
  }
  EXPECT_EQ(applied, 2);
  EXPECT_EQ(got, sample(444));
  EXPECT_EQ(*PresetLibrary::readPreset((lib / "x.dsp5pro").string()), sample(333));

  // A file that is not a preset applies nothing and files nothing.
  writeBytes(tmp->file("bad.dsp5pro"), "short");
  // An unreadable source calls neither the callback nor the copy.
  EXPECT_FALSE(PresetLibrary::importPreset(tmp->file("bad.dsp5pro"), apply).has_value());
  EXPECT_EQ(applied, 2);
  EXPECT_FALSE(fs::exists(lib / "bad.dsp5pro"));
}

TEST_F(Presets, DeleteAsksRemovesAndReportsVanishedFiles) {
  PresetLibrary::exportPreset(sample(), (lib / "gone.dsp5pro").string());
  const PresetEntry e = entry("gone");
  // The confirmation texts come from the entry's title.
  const auto q = PresetLibrary::deleteQuestion(e);
  EXPECT_EQ(q.message, "删除文件");
  EXPECT_EQ(q.informativeText, "确定要删除gone吗？");
  EXPECT_EQ(q.deleteButton, "删除");
  EXPECT_EQ(q.cancelButton, "取消");
  {
    k5test::StdoutCapture out;
    // Passing false stands for the user declining: nothing is removed and the cancellation is
    // printed.
    EXPECT_EQ(PresetLibrary::deletePreset(e, false), Result::cancelled);
    EXPECT_EQ(out.take(), "操作已取消\n");
  }
  EXPECT_TRUE(fs::exists(e.fileUrl));
  EXPECT_EQ(PresetLibrary::deletePreset(e, true), Result::done);
  EXPECT_FALSE(fs::exists(e.fileUrl));
  k5test::StdoutCapture out;
  // Deleting an entry whose file is already gone reports it as missing, with the path.
  EXPECT_EQ(PresetLibrary::deletePreset(e, true), Result::missing);
  EXPECT_EQ(out.take(), "文件不存在：" + e.fileUrl + "\n");
  // The built-in entry can never be deleted.
  EXPECT_EQ(PresetLibrary::deletePreset(entry("默认配置"), true), Result::refused);
}

TEST_F(Presets, TheBuiltInNameIsRefusedOnExportAndImport) {
  const std::string reserved = std::string(PresetLibrary::kDefaultName) + ".dsp5pro";
  {
    k5test::StdoutCapture out;
    // Exporting under the built-in entry's file name is refused with the reserved-name line, and
    // nothing is written.
    EXPECT_FALSE(PresetLibrary::exportPreset(sample(), (lib / reserved).string()));
    EXPECT_NE(out.take().find(PresetLibrary::reservedNameLine()), std::string::npos);
  }
  EXPECT_FALSE(fs::exists(lib / reserved));

  // A file of that name made elsewhere still applies, but no copy joins the library.
  fs::create_directories(tmp->path() / "elsewhere");
  const auto bytes = sample(321).encode();
  writeBytes(tmp->path() / "elsewhere" / reserved, std::string(bytes.begin(), bytes.end()));
  int applied = 0;
  {
    k5test::StdoutCapture out;
    // A reserved-name file from elsewhere still applies once. The reserved-name line is printed in
    // place of a copy message, and no copy is made.
    ASSERT_TRUE(PresetLibrary::importPreset((tmp->path() / "elsewhere" / reserved).string(),
                                            [&](const DSPSetting&) { ++applied; }));
    const std::string text = out.take();
    EXPECT_NE(text.find(PresetLibrary::reservedNameLine()), std::string::npos) << text;
    EXPECT_EQ(text.find("文件Copy success"), std::string::npos) << text;
  }
  EXPECT_EQ(applied, 1);
  EXPECT_FALSE(fs::exists(lib / reserved));
  // The library still lists only the built-in entry.
  EXPECT_EQ(titles(), std::vector<std::string>{PresetLibrary::kDefaultName});
}

TEST_F(Presets, RenameMovesWithinTheFolderOnly) {
  // The fixture's library folder is not made beforehand; the exports below create it.
  for (const char* n : {"one", "two"}) PresetLibrary::exportPreset(sample(), (lib / (std::string(n) + ".dsp5pro")).string());
  const std::string twoBytes = readBytes(lib / "two.dsp5pro");
  const PresetEntry one = entry("one");
  struct Case {
    std::optional<std::string> name;
    Result result;
    const char* message;  // start of the diagnostic, "" for none
  } cases[] = {
      {std::nullopt, Result::cancelled, "用户取消了输入"},
      {"默认配置", Result::reserved, ""},
      {"two", Result::refused, "重命名文件时出错: "},
      {"", Result::refused, "重命名文件时出错: "},
      {"..", Result::refused, "重命名文件时出错: "},
      {"../escaped", Result::refused, "重命名文件时出错: "},
      {"sub/inner", Result::refused, "重命名文件时出错: "},
      {".hidden", Result::refused, "重命名文件时出错: "},
      {"tab\there", Result::refused, "重命名文件时出错: "},
  };
  // A cancelled input gives no rename, and the reserved name is refused silently. An existing
  // name, an empty name, "..", names with a path separator, a leading dot or a control character
  // are all refused with the rename-error prefix.
  for (const auto& c : cases) {
    k5test::StdoutCapture out;
    EXPECT_EQ(PresetLibrary::renamePreset(one, c.name), c.result) << c.name.value_or("(cancel)");
    const std::string text = out.take();
    if (*c.message)
      EXPECT_EQ(text.rfind(c.message, 0), 0u) << text;
    else
      EXPECT_EQ(text, "");
  }
  EXPECT_EQ(titles(), (std::vector<std::string>{"one", "two", "默认配置"}));
  EXPECT_EQ(readBytes(lib / "two.dsp5pro"), twoBytes);
  // No refused name moved the file: "two" keeps its bytes and nothing reached the parent folder.
  EXPECT_FALSE(fs::exists(lib.parent_path() / "escaped.dsp5pro"));

  {
    k5test::StdoutCapture out;
    // A valid new name moves the file within the library and prints its new path.
    EXPECT_EQ(PresetLibrary::renamePreset(one, "three"), Result::done);
    EXPECT_EQ(out.take(), "文件成功重命名为: " + (lib / "three.dsp5pro").string() + "\n");
  }
  EXPECT_EQ(titles(), (std::vector<std::string>{"three", "two", "默认配置"}));
  k5test::StdoutCapture out;
  // The old entry still names the moved file, so renaming it again finds nothing.
  EXPECT_EQ(PresetLibrary::renamePreset(one, "four"), Result::missing);
  EXPECT_EQ(out.take(), "文件不存在：" + one.fileUrl + "\n");
  // The built-in entry cannot be renamed.
  EXPECT_EQ(PresetLibrary::renamePreset(entry("默认配置"), "mine"), Result::refused);
}

}  // namespace
