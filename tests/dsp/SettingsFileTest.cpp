// The enciphered settings file: layout, key, round trip, and the import rules.
#include <openssl/evp.h>
#include <sys/resource.h>

#include <QSettings>
#include <algorithm>
#include <filesystem>
#include <fstream>
#include <limits>

#include "core/link/DeviceLink.h"
#include "core/state/NotificationNames.h"
#include "core/state/SettingsStore.h"
#include "core/state/DeviceState.h"
#include "dsp/SettingsFile.h"
#include "support/TestSupport.h"

namespace {

using namespace k5;
using nlohmann::json;
using Bytes = std::vector<std::uint8_t>;

// Reads the whole file as raw bytes; a missing or unreadable file gives an empty vector, because
// the stream iterator ends at once.
Bytes readFile(const std::string& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}
// Writes the bytes as they are, truncating any existing file; the stream is a temporary, so it is
// flushed and closed before the function returns.
void writeFile(const std::string& p, const Bytes& b) {
  std::ofstream(p, std::ios::binary).write(reinterpret_cast<const char*>(b.data()), b.size());
}

// Opens a sealed box with OpenSSL directly (AES-192-GCM, the passphrase padded with seven
// zeros), independently of the code under test.
std::optional<std::string> openIndependently(const Bytes& file) {
  // The layout is a 12-byte nonce, the ciphertext, then a 16-byte tag, so 28 bytes is the smallest
  // possible box, one holding an empty plaintext.
  if (file.size() < 28) return std::nullopt;
  // The literal fills the first 17 bytes and the rest of the 24-byte array is zero, giving the
  // AES-192 key size.
  unsigned char key[24] = "PanelCipherKey482";
  EVP_CIPHER_CTX* c = EVP_CIPHER_CTX_new();
  // GCM ciphertext is as long as its plaintext, so the buffer is the file minus nonce and tag: a
  // 100-byte file gives 72 bytes.
  std::string plain(file.size() - 28, '\0');
  int len = 0;
  Bytes tag(file.end() - 16, file.end());
  // The chain stops at the first failing call; the tag has to be set before EVP_DecryptFinal_ex,
  // which is where a changed nonce, ciphertext or tag byte is caught.
  bool ok = EVP_DecryptInit_ex(c, EVP_aes_192_gcm(), nullptr, key, file.data()) == 1 &&
            EVP_DecryptUpdate(c, reinterpret_cast<unsigned char*>(plain.data()), &len, file.data() + 12,
                              static_cast<int>(plain.size())) == 1 &&
            EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_GCM_SET_TAG, 16, tag.data()) == 1 &&
            EVP_DecryptFinal_ex(c, reinterpret_cast<unsigned char*>(plain.data()) + len, &len) == 1;
  // The context is freed on both the success and failure paths before the result is returned.
  EVP_CIPHER_CTX_free(c);
  if (!ok) return std::nullopt;
  return plain;
}

class SettingsFileTest : public k5test::CoreFixture {
 protected:
  // Every test starts from a K5 Pro, version 1.02, in firmware mode 1, and only the
  // settingsImported notification is recorded, so `posted` stays empty unless an import is
  // applied.
  void SetUp() override {
    CoreFixture::SetUp();
    auto& s = k5test::deviceState();
    s.deviceName = "K5 Pro";
    s.deviceVersion = "1.02";
    s.firmwareMode = 1;
    recordNotifications({notes::settingsImported});
  }
  // Seals chosen plaintext with the code under test, always to the same path, so each call
  // replaces the previous box; this yields authentic files whose contents no export would write.
  std::string seal(const std::string& plaintext) {
    const auto p = tmp->file("made.zel");
    EXPECT_TRUE(helper().encryptFile(std::span(reinterpret_cast<const std::uint8_t*>(plaintext.data()), plaintext.size()), p));
    return p;
  }
  // A function-local static, so every test in the process shares one SettingsFile bound to the
  // shared device state.
  static SettingsFile& helper() {
    static SettingsFile file(k5test::deviceState());
    return file;
  }
  static SettingsStore& store() { return SettingsStore::shared(); }
};

// Material is padded with zeros up to the next AES key size of 16, 24 or 32 bytes, and cut to 32
// when longer: 17 bytes become 24 with seven zeros, and 40 become the first 32.
TEST(SettingsKey, FitKeyPadsOrCuts) {
  const std::pair<std::size_t, std::size_t> cases[] = {{0, 16}, {5, 16}, {15, 16}, {16, 24}, {17, 24},
                                                       {23, 24}, {24, 32}, {31, 32}, {32, 32}, {40, 32}};
  for (const auto& [in, out] : cases) {
    Bytes material(in, 0xAB);
    const auto key = SettingsFile::fitKey(material);
    ASSERT_EQ(key.size(), out) << in;
    for (std::size_t i = 0; i < out; ++i) EXPECT_EQ(key[i], i < in ? 0xAB : 0) << in << " @" << i;
  }
  // The file key is the 17-byte passphrase fitted the same way, which is why it ends in seven zero
  // bytes.
  const auto key = SettingsFile::fileKey();
  ASSERT_EQ(key.size(), 24u);
  EXPECT_EQ(std::string(key.begin(), key.begin() + 17), "PanelCipherKey482");
  EXPECT_EQ(Bytes(key.begin() + 17, key.end()), Bytes(7, 0));
}

TEST_F(SettingsFileTest, ExportWritesEveryMemberSealedWithAFreshNonce) {
  auto& s = k5test::deviceState();
  s.micGain = 30;
  s.headphoneVolume = 72.5;
  s.hpHiState = 1;
  s.setSampleRate("48000Hz");
  store().setBoolMatrix("k5pProChannel10MapArray", {{true, false}, {false, true}});
  store().setString("channelRowName4", "Guitar");
  store().setInt("outputVolume7", 42);

  // Two exports of unchanged state must match in length yet differ in their first 12 bytes, so
  // each export draws a new nonce.
  const auto a = tmp->file("a.zel"), b = tmp->file("b.zel");
  {
    // The captured output must be exactly the path, then the success line, with nothing else
    // printed.
    k5test::StdoutCapture out;
    ASSERT_TRUE(helper().exportFile(a));
    EXPECT_EQ(out.take(), a + "\nFile encrypted successfully.\n");
  }
  ASSERT_TRUE(helper().exportFile(b));
  const Bytes fa = readFile(a), fb = readFile(b);
  EXPECT_EQ(fa.size(), fb.size());
  EXPECT_NE(fa, fb);
  EXPECT_NE(Bytes(fa.begin(), fa.begin() + 12), Bytes(fb.begin(), fb.begin() + 12));

  // Decrypting with OpenSSL directly checks the file format itself, independently of
  // SettingsFile's own import.
  const auto plain = openIndependently(fa);
  ASSERT_TRUE(plain.has_value());
  EXPECT_EQ(fa.size(), plain->size() + 28);
  const json j = json::parse(*plain);
  EXPECT_EQ(j.at("name"), "K5 Pro");
  EXPECT_EQ(j.at("version"), "1.02");
  EXPECT_EQ(j.at("micIn1volume"), 30.0);
  EXPECT_EQ(j.at("micOutVolume"), 72.5);
  EXPECT_TRUE(j.at("hpHiState").is_number_integer());
  EXPECT_EQ(j.at("sampleRate"), "48000Hz");
  EXPECT_EQ(j.at("ext1"), "");
  // The matrix written under "array" is the map of the current mode, which for mode 1 is
  // k5pProChannel10MapArray; the other modes' maps are written under their own keys, empty when
  // unset.
  EXPECT_EQ(j.at("array"), json::parse("[[true,false],[false,true]]")) << "the current mode's map";
  EXPECT_EQ(j.at("k5pProChannel38MapArray"), json::array());
  EXPECT_EQ(j.at("channelRowName4"), "Guitar");
  EXPECT_FALSE(j.contains("channelRowName2")) << "names are written only when stored";
  EXPECT_EQ(j.at("outputVolume7"), 42);
  EXPECT_EQ(j.at("outputVolume21"), 0);
  // The expected total is 31 members: 21 always-written members, the one stored row name, and nine
  // output volumes; adding or dropping an exported member changes this count.
  EXPECT_EQ(j.size(), 21u + 1u + 9u);
}

TEST_F(SettingsFileTest, RoundTripRestoresStateAndStoreAndPosts) {
  auto& s = k5test::deviceState();
  s.instGain = 12;
  s.lineVolume = 55;
  s.instMuteState = 1;
  s.mic48VState = 1;
  s.setSampleRate("96000Hz");
  store().setBoolMatrix("k5pProChannel10MapArray", {{true}, {false}});
  store().setString("channelName6", "Monitors");
  store().setInt("outputVolume5", 80);
  const auto f = tmp->file("rt.zel");
  ASSERT_TRUE(helper().exportFile(f));

  // After the export every value is changed or removed, so each assertion below can pass only if
  // the import restored it.
  s.instGain = s.lineVolume = 0;
  s.instMuteState = s.mic48VState = 0;
  s.setSampleRate("");
  store().setBoolMatrix("k5pProChannel10MapArray", {});
  store().remove("channelName6");
  store().setInt("outputVolume5", 1);

  const auto r = helper().importFile(f);
  EXPECT_TRUE(r.applied);
  EXPECT_EQ(s.instGain, 12);
  EXPECT_EQ(s.lineVolume, 55);
  EXPECT_EQ(s.instMuteState, 1);
  EXPECT_EQ(s.mic48VState, 1);
  EXPECT_EQ(s.sampleRate(), "96000Hz");
  EXPECT_EQ(store().boolMatrix("k5pProChannel10MapArray"), (BoolMatrix{{true}, {false}}));
  EXPECT_EQ(store().stringValue("channelName6"), "Monitors");
  EXPECT_EQ(store().intValue("outputVolume5"), 80);
  // A successful import posts exactly one notification.
  EXPECT_EQ(posted, std::vector<std::string>{"entranceFileSuccesName"});
}

TEST_F(SettingsFileTest, UnreadableFilesChangeNothingAndAskForTheAlert) {
  const auto good = tmp->file("good.zel");
  k5test::deviceState().micGain = 7;
  ASSERT_TRUE(helper().exportFile(good));
  const Bytes g = readFile(good);
  Bytes flipped = g;
  // Byte 20 lies past the 12-byte nonce, so this flips a ciphertext bit.
  flipped[20] ^= 1;
  Bytes badTag = g;
  badTag.back() ^= 0x80;
  Bytes badNonce = g;
  badNonce[0] ^= 1;
  // Each case fails authentication or the length check: one byte short of the minimum, empty, one
  // byte cut or added, and single bit flips in ciphertext, tag and nonce.
  const std::pair<const char*, Bytes> cases[] = {
      {"27 bytes", Bytes(g.begin(), g.begin() + 27)},
      {"empty", Bytes()},
      {"truncated", Bytes(g.begin(), g.end() - 1)},
      {"over-long", [&] { Bytes b = g; b.push_back(0); return b; }()},
      {"ciphertext bit", flipped},
      {"tag bit", badTag},
      {"nonce bit", badNonce},
      {"random", Bytes(200, 0x5A)},
  };
  // The state is changed after the export, so a damaged file applied by mistake would show as
  // micGain 7.
  k5test::deviceState().micGain = 3;
  store().setString("channelName2", "kept");
  for (const auto& [name, bytes] : cases) {
    const auto p = tmp->file("bad.zel");
    writeFile(p, bytes);
    k5test::StdoutCapture out;
    const auto r = helper().importFile(p);
    const std::string text = out.take();
    EXPECT_FALSE(r.applied) << name;
    EXPECT_EQ(text.rfind("Error decrypting file: ", 0), 0u) << name << ": " << text;
    EXPECT_EQ(text.find("File decrypted successfully."), std::string::npos) << name;
    EXPECT_EQ(r.alert.messageText, "警告");
    // Damage must give the damaged-file text, never the other-model text, since no name could be
    // read.
    EXPECT_EQ(r.alert.informativeText, ImportAlert::kDamagedText) << name << ": not a file of another model";
    EXPECT_EQ(r.alert.button, "确定");
  }
  k5test::StdoutCapture out;
  // A missing file takes the same path and prints the same prefix as a damaged one.
  EXPECT_FALSE(helper().importFile(tmp->file("absent.zel")).applied);
  EXPECT_EQ(out.take().rfind("Error decrypting file: ", 0), 0u);
  EXPECT_EQ(k5test::deviceState().micGain, 3);
  EXPECT_EQ(store().stringValue("channelName2"), "kept");
  EXPECT_TRUE(posted.empty());
}

TEST_F(SettingsFileTest, AuthenticPlaintextThatIsNotAnObjectIsUnreadable) {
  // Each box opens, but its plaintext is not a JSON object with a usable name. The cases are
  // invalid UTF-8, JSON that is cut off or empty, a non-object, and an empty object. Each must
  // fail with its own diagnostic, and "{}" fails only the name check.
  const std::pair<std::string, const char*> cases[] = {
      {"\xff\xfe{\"name\":\"K5 Pro\"}", "Failed to convert JSON string to data."},
      {"{\"name\":\"K5 \xc0\xaf\"}", "Failed to convert JSON string to data."},
      {"{\"name\":", "Error: "},
      {"", "Error: "},
      {"[1,2,3]", "Failed to convert JSON string to dictionary."},
      {"\"K5 Pro\"", "Failed to convert JSON string to dictionary."},
      {"{}", ""},
  };
  for (const auto& [plain, message] : cases) {
    const auto p = seal(plain);
    k5test::StdoutCapture out;
    const auto r = helper().importFile(p);
    const std::string text = out.take();
    EXPECT_FALSE(r.applied) << plain;
    EXPECT_EQ(r.alert.informativeText, ImportAlert::kDamagedText) << plain;
    // The printed text must begin with the expected diagnostic yet still contain the decrypt
    // success line; an empty expected diagnostic matches any start.
    EXPECT_EQ(text.rfind(message, 0), 0u) << plain << ": " << text;
    EXPECT_NE(text.find("File decrypted successfully.\n"), std::string::npos) << plain;
  }
  EXPECT_TRUE(posted.empty());
}

TEST_F(SettingsFileTest, ModelCheckOnName) {
  auto& s = k5test::deviceState();
  s.micGain = 1;
  // Another model's name asks for the mismatch alert; no usable name means no settings file.
  const std::pair<const char*, const char*> cases[] = {
      {R"({"micIn1volume":40})", ImportAlert::kDamagedText},
      {R"({"name":"K7","micIn1volume":40})", ImportAlert::kModelMismatchText},
      {R"({"name":5,"micIn1volume":40})", ImportAlert::kDamagedText},
      {R"({"name":"k5 pro","micIn1volume":40})", ImportAlert::kModelMismatchText},
  };
  // A missing or non-string name reads as damage. A string that differs, even only in letter case,
  // reads as another model. Neither applies anything.
  for (const auto& [doc, alert] : cases) {
    const auto r = helper().applyImport(json::parse(doc));
    EXPECT_FALSE(r.applied) << doc;
    EXPECT_EQ(r.alert.informativeText, alert) << doc;
    EXPECT_EQ(s.micGain, 1) << doc;
  }
  EXPECT_TRUE(posted.empty());
  EXPECT_TRUE(helper().applyImport(json::parse(R"({"name":"K5 Pro","micIn1volume":40})")).applied);
  EXPECT_EQ(s.micGain, 40);
}

// The export writes every mode's map, but the import applies only the current firmware mode's key:
// 10 for mode 1, 38 for mode 3, and 48 when the mode is unknown.
TEST_F(SettingsFileTest, OnlyTheCurrentModesMapIsImported) {
  // Exported in mode 1, imported in mode 3: the file's mode-3 map applies.
  store().setBoolMatrix("k5pProChannel10MapArray", {{true, true}});
  store().setBoolMatrix("k5pProChannel38MapArray", {{false, true, false}});
  const auto f = tmp->file("modes.zel");
  ASSERT_TRUE(helper().exportFile(f));
  store().setBoolMatrix("k5pProChannel10MapArray", {});
  store().setBoolMatrix("k5pProChannel38MapArray", {});

  k5test::deviceState().firmwareMode = 3;
  ASSERT_TRUE(helper().importFile(f).applied);
  EXPECT_EQ(store().boolMatrix("k5pProChannel38MapArray"), (BoolMatrix{{false, true, false}}));
  EXPECT_TRUE(store().boolMatrix("k5pProChannel10MapArray").empty());

  // An unknown mode uses the S/PDIF key; a map that is not booleans is skipped.
  k5test::deviceState().firmwareMode.reset();
  // A single non-boolean element rejects the whole map. Rows of unequal length, including an empty
  // row, are accepted as they are.
  helper().applyImport(json::parse(R"({"name":"K5 Pro","k5pProChannel48MapArray":[[true,1]]})"));
  EXPECT_FALSE(store().contains("k5pProChannel48MapArray"));
  helper().applyImport(json::parse(R"({"name":"K5 Pro","k5pProChannel48MapArray":[[true],[]]})"));
  EXPECT_EQ(store().boolMatrix("k5pProChannel48MapArray"), (BoolMatrix{{true}, {}}));
}

TEST_F(SettingsFileTest, MembersApplyOnlyWithTheirType) {
  auto& s = k5test::deviceState();
  store().setString("channelRowName8", "untouched");
  // Each member is applied only with its expected JSON type. Levels take any finite number, so
  // 12.5 and 60 apply. State flags take only integers in range, so 1.0, true and 2^64−1 are
  // dropped. Volumes take integers, names take strings, and the sample rate takes a string.
  json doc = json::parse(R"({
    "name": "K5 Pro",
    "sampleRate": 44100,
    "micIn1volume": "loud", "micIn2volume": 12.5, "micOutVolume": 60,
    "micMuteState": 1.0, "hpMuteState": 1, "hpHiState": true, "lineOutMuteState": 18446744073709551615,
    "outputVolume9": 3.5, "outputVolume11": 3, "outputVolume13": "4", "outputVolumeX": 6, "outputVolume6": 1,
    "channelName2": "Main", "channelRowName10": 5, "channelFoo": "bar", "channelName3": "odd"
  })");
  doc["lineOut34Volume"] = std::numeric_limits<double>::infinity();  // no JSON text parses as this
  s.setSampleRate("48000Hz");
  ASSERT_TRUE(helper().applyImport(doc).applied);
  EXPECT_EQ(s.sampleRate(), "48000Hz");
  EXPECT_EQ(s.micGain, 0);
  EXPECT_EQ(s.instGain, 12.5);
  EXPECT_EQ(s.headphoneVolume, 60);
  EXPECT_EQ(s.lineVolume, 0) << "an infinite level";
  EXPECT_EQ(s.micMuteState, 0) << "1.0 is not an integer";
  EXPECT_EQ(s.hpMuteState, 1);
  EXPECT_EQ(s.hpHiState, 0) << "a boolean is not an integer";
  EXPECT_EQ(s.lineOutMuteState, 0) << "out of the integer range";
  EXPECT_FALSE(store().contains("outputVolume9"));
  EXPECT_EQ(store().intValue("outputVolume11"), 3);
  EXPECT_FALSE(store().contains("outputVolume13"));
  EXPECT_EQ(store().stringValue("channelName2"), "Main");
  EXPECT_FALSE(store().contains("channelRowName10"));
  // Keys the export never writes are not stored.
  for (const char* key : {"outputVolumeX", "outputVolume6", "channelFoo", "channelName3"})
    EXPECT_FALSE(store().contains(key)) << key;
  EXPECT_EQ(store().stringValue("channelRowName8"), "untouched");
}

// The import collects every store change and writes the store once. The file already holds the
// values when the notification is posted, so an observer reading the file on disk sees them.
TEST_F(SettingsFileTest, AnImportWritesTheStoreOnceWhateverItsSize) {
  json doc = {{"name", "K5 Pro"}, {"k5pProChannel10MapArray", json::array({json::array({true})})}};
  // This adds eleven even-numbered name pairs from 2 to 22, then nine odd-numbered volumes from 5
  // to 21.
  for (int i = 2; i <= 22; i += 2) {
    doc["channelName" + std::to_string(i)] = "pair " + std::to_string(i);
    doc["channelRowName" + std::to_string(i)] = "row " + std::to_string(i);
  }
  for (int i = 5; i <= 21; i += 2) doc["outputVolume" + std::to_string(i)] = i;
  bool storedWhenPosted = false;
  observers.push_back(observe(notes::settingsImported, [&](const Notification&) {
    // The observers read the imported names back from the file's store.
    QSettings file(QString::fromStdString(store().fileName()), QSettings::IniFormat);
    storedWhenPosted = file.value("channelName22").toString() == "pair 22";
  }));
  const auto before = store().writeCount();
  ASSERT_TRUE(helper().applyImport(doc).applied);
  EXPECT_EQ(store().writeCount() - before, 1u);
  EXPECT_TRUE(storedWhenPosted);
  EXPECT_EQ(store().stringValue("channelRowName2"), "row 2");
  EXPECT_EQ(store().intValue("outputVolume21"), 21);

  // Outside an import every value is written through at once.
  store().setString("channelName2", "again");
  EXPECT_EQ(store().writeCount() - before, 2u);
}

// The file's key is public: a file that opens is no proof of who made it. Whatever one
// holds, reading it costs bounded memory and stores only what the export itself writes.
TEST_F(SettingsFileTest, HostileFilesCostBoundedMemoryAndStoreNothingForeign) {
  // ru_maxrss is the process's peak resident size in KiB on Linux and only ever rises, so the
  // difference counts only growth beyond the highest earlier peak.
  auto peakKiB = [] {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return u.ru_maxrss;
  };
  const auto keysBefore = store().keys();
  struct Case {
    const char* what;
    std::string plaintext;
    const char* line;  // the diagnostic that refuses it, or "" when it opens
  };
  // The flood fills more than 200 KiB with keys the export never writes. It then adds one valid
  // volume and a 129-character name, so the file opens but only the volume may be stored.
  std::string flood = R"({"name": "K5 Pro")";
  for (int i = 0; flood.size() < 200 * 1024; ++i)
    flood += ",\"channelName" + std::to_string(i) + "x\": \"" + std::string(40, 'n') + "\"";
  flood += ",\"outputVolume5\": 7, \"channelName4\": \"" + std::string(129, 'L') + "\"}";
  const Case cases[] = {
      {"nested arrays", R"({"name": "K5 Pro", "x": )" + std::string(100 * 1024, '[') + std::string(100 * 1024, ']') + "}",
       "nests deeper than a settings file"},
      {"larger than any settings file", R"({"name": "K5 Pro", "ext1": ")" + std::string(300 * 1024, 'x') + "\"}",
       "too large to be a settings file"},
      {"a flood of keys and an over-long name", flood, ""},
  };
  for (const auto& c : cases) {
    const auto path = seal(c.plaintext);
    const long before = peakKiB();
    k5test::StdoutCapture out;
    const ImportResult r = helper().importFile(path);
    const std::string printed = out.take();
    // A few megabytes of working memory at most; the nesting alone once took hundreds.
    EXPECT_LT(peakKiB() - before, 64 * 1024) << c.what;
    // An empty expected line marks a case that must open and be applied.
    if (*c.line) {
      EXPECT_FALSE(r.applied) << c.what;
      EXPECT_NE(printed.find(c.line), std::string::npos) << c.what << ": " << printed;
    } else {
      EXPECT_TRUE(r.applied) << c.what << ": " << printed;
      EXPECT_NE(printed.find("channelName4 is longer than 128 characters"), std::string::npos) << printed;
    }
  }
  // Of the flood only the one level of the format was stored.
  auto keys = store().keys();
  // Keys that existed before the loop are removed, leaving only those the three imports added.
  std::erase_if(keys, [&](const std::string& k) { return std::ranges::count(keysBefore, k) > 0; });
  EXPECT_EQ(keys, std::vector<std::string>{"outputVolume5"});
}

TEST_F(SettingsFileTest, ExportOfANameThatIsNotUtf8FailsBeforeWriting) {
  // Byte 0xFF cannot be UTF-8, so serialising the JSON fails and no file is created.
  k5test::deviceState().deviceName = "K5\xff";
  k5test::StdoutCapture out;
  const auto p = tmp->file("never.zel");
  EXPECT_FALSE(helper().exportFile(p));
  EXPECT_NE(out.take().find("Error: "), std::string::npos);
  EXPECT_FALSE(std::filesystem::exists(p));
}

TEST_F(SettingsFileTest, ExportToAnUnwritablePlaceReportsAndKeepsTheOldFile) {
  {
    k5test::StdoutCapture out;
    std::string reason;
    // The parent folders do not exist and are not created; the cause is both printed after the
    // prefix and returned through `reason`.
    EXPECT_FALSE(helper().exportFile(tmp->file("no/dir/x.zel"), &reason));
    EXPECT_NE(out.take().find("Error encrypting file: " + reason), std::string::npos);
    EXPECT_FALSE(reason.empty()) << "the caller gets the cause to show";
    EXPECT_FALSE(std::filesystem::exists(tmp->file("no")));
  }

  // A disk that fills up during the write: the earlier export stays whole and nothing of
  // the failed one is left beside it.
  const std::filesystem::path dir = tmp->path() / "out";
  std::filesystem::create_directory(dir);
  const auto p = (dir / "x.zel").string();
  {
    k5test::StdoutCapture quiet;
    ASSERT_TRUE(helper().exportFile(p));
  }
  const Bytes old = readFile(p);
  k5test::deviceState().deviceName = "Another name";
  // With the disk full, the old file must stay byte for byte, and the folder must hold only x.zel,
  // so a failed export leaves no partial file behind.
  k5test::FullDisk full(64);  // far less than a settings file
  const bool written = helper().exportFile(p);
  const std::string diagnostics = full.diagnostics();
  EXPECT_FALSE(written);
  EXPECT_NE(diagnostics.find("Error encrypting file: "), std::string::npos) << diagnostics;
  EXPECT_EQ(readFile(p), old);
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(dir)) names.push_back(e.path().filename().string());
  EXPECT_EQ(names, std::vector<std::string>{"x.zel"});
}

TEST_F(SettingsFileTest, PushSendsTheMirrorsClampedToTheControls) {
  auto device = std::make_shared<EmulatedK5Pro>();
  DeviceLink::setInterface(std::make_shared<EmulatedChannel>(device));
  auto& s = k5test::deviceState();
  // Values outside the controls' ranges must be clamped when sent; the gain of 300 reaches the
  // unit as 54.
  s.micGain = 300;  // from a file: beyond the gain steps
  s.instGain = 10;
  s.headphoneVolume = 50;
  s.lineVolume = -5;
  s.hpMuteState = 1;
  s.mic48VState = 1;
  s.hpHiState = 2;  // only 1 means on
  s.lineOutMuteState = 1;
  EXPECT_TRUE(pushStateToDevice(k5test::deviceState()));
  const auto st = device->state();
  EXPECT_EQ(st.inputVolume, (std::array<std::uint8_t, 2>{54, 10}));
  EXPECT_EQ(st.outputVolume, (std::array<std::uint8_t, 4>{77, 77, 27, 27}));
  EXPECT_EQ(st.outputMute, (std::array<std::uint8_t, 4>{1, 1, 1, 1}));
  // The 48 V state reaches only the first phantom channel, and an hpHiState of 2 is sent as off.
  EXPECT_EQ(st.phantom, (std::array<std::uint8_t, 2>{1, 0}));
  EXPECT_EQ(st.hi, 0);

  s.micGain = 0;
  // Pulling reads back the clamped gain of 54, not the 300 that was set, along with the emulated
  // unit's firmware mode 2.
  EXPECT_TRUE(pullStateFromDevice(k5test::deviceState()));
  EXPECT_EQ(s.micGain, 54);
  EXPECT_EQ(s.firmwareMode, 2);
}

}  // namespace
