#include "dsp/SettingsFile.h"

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <QFile>
#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <stdexcept>

#include "core/link/Controls.h"
#include "core/state/NotificationCenter.h"
#include "core/state/NotificationNames.h"
#include "core/state/SettingsStore.h"
#include "core/state/DeviceState.h"
#include "core/util/Diagnostics.h"
#include "core/util/WholeFile.h"

namespace k5 {

using nlohmann::json;

namespace {

// Routing-map keys in firmware-mode order; every one is exported, the current mode's is
// imported.
constexpr const char* kMapKeys[] = {"k5pProChannel10MapArray", "k5pProChannel14MapArray",
                                    "k5pProChannel38MapArray", "k5pProChannel48MapArray"};

// A routing map has at most 22 destinations of at most 24 sources; anything far larger is
// not a map this program wrote and is skipped like a member of the wrong type.
constexpr std::size_t kMaxMapSide = 64;

// The key is public, so a file that opens may still come from anyone: what it holds is
// bounded by what this program writes. Four maps of the largest side, names and levels
// come to well under 128 KiB; deeper than an object of arrays of arrays is never written.
constexpr std::size_t kMaxFileBytes = 256 * 1024;
constexpr std::size_t kMaxDepth = 8;
// Characters of one channel-pair name (the strips' name fields take no more).
constexpr std::size_t kMaxNameLength = 128;

// The names and levels a file may carry: those of the channel strips the export writes.
bool isNameKey(const std::string& key) {
  for (int n = 2; n <= 22; n += 2)
    if (key == "channelRowName" + std::to_string(n) || key == "channelName" + std::to_string(n)) return true;
  return false;
}
bool isLevelKey(const std::string& key) {
  for (int n = 5; n <= 21; n += 2)
    if (key == "outputVolume" + std::to_string(n)) return true;
  return false;
}
std::size_t characters(const std::string& utf8) {
  std::size_t n = 0;
  for (unsigned char c : utf8) n += (c & 0xC0) != 0x80;
  return n;
}

struct CipherCtx {
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  ~CipherCtx() { EVP_CIPHER_CTX_free(ctx); }
};

const EVP_CIPHER* cipherFor(std::size_t keyLength) {
  switch (keyLength) {
    case 16: return EVP_aes_128_gcm();
    case 24: return EVP_aes_192_gcm();
    default: return EVP_aes_256_gcm();
  }
}

std::string opensslError(const char* what) {
  const unsigned long e = ERR_get_error();
  if (e == 0) return what;
  char buf[256];
  ERR_error_string_n(e, buf, sizeof buf);
  ERR_clear_error();
  return std::string(what) + " (" + buf + ")";
}

// Strict UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF.
bool validUtf8(std::string_view s) {
  std::size_t i = 0;
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  while (i < s.size()) {
    const unsigned char c = p[i];
    if (c < 0x80) {
      ++i;
      continue;
    }
    int n;
    std::uint32_t cp;
    if (c >= 0xC2 && c <= 0xDF) n = 1, cp = c & 0x1F;
    else if (c >= 0xE0 && c <= 0xEF) n = 2, cp = c & 0x0F;
    else if (c >= 0xF0 && c <= 0xF4) n = 3, cp = c & 0x07;
    else return false;
    if (i + static_cast<std::size_t>(n) >= s.size()) return false;
    for (int k = 1; k <= n; ++k) {
      if ((p[i + k] & 0xC0) != 0x80) return false;
      cp = cp << 6 | (p[i + k] & 0x3F);
    }
    if ((n == 2 && cp < 0x800) || (n == 3 && (cp < 0x10000 || cp > 0x10FFFF)) || (cp >= 0xD800 && cp <= 0xDFFF))
      return false;
    i += n + 1;
  }
  return true;
}

json matrixJson(const BoolMatrix& m) {
  json a = json::array();
  for (const auto& row : m) {
    json r = json::array();
    for (bool b : row) r.push_back(b);
    a.push_back(std::move(r));
  }
  return a;
}

// An array of arrays of booleans, or nothing.
std::optional<BoolMatrix> matrixFrom(const json& v) {
  if (!v.is_array() || v.size() > kMaxMapSide) return std::nullopt;
  BoolMatrix m;
  for (const auto& row : v) {
    if (!row.is_array() || row.size() > kMaxMapSide) return std::nullopt;
    std::vector<bool> r;
    for (const auto& b : row) {
      if (!b.is_boolean()) return std::nullopt;
      r.push_back(b.get<bool>());
    }
    m.push_back(std::move(r));
  }
  return m;
}

// A JSON integer that fits a signed 64-bit value (not a float, not a boolean).
std::optional<std::int64_t> integerFrom(const json& v) {
  if (v.is_number_unsigned()) {
    const auto u = v.get<std::uint64_t>();
    if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
    return static_cast<std::int64_t>(u);
  }
  if (v.is_number_integer()) return v.get<std::int64_t>();
  return std::nullopt;
}

}  // namespace

std::vector<std::uint8_t> SettingsFile::fitKey(std::span<const std::uint8_t> material) {
  std::vector<std::uint8_t> key(material.begin(), material.end());
  const std::size_t k = key.size();
  if (k < 16)
    key.resize(16, 0);
  else if (k < 24)
    key.resize(24, 0);
  else if (k < 32)
    key.resize(32, 0);
  else
    key.resize(32);
  return key;
}

std::vector<std::uint8_t> SettingsFile::fileKey() {
  return fitKey(std::span(reinterpret_cast<const std::uint8_t*>(kPassphrase), std::strlen(kPassphrase)));
}

json SettingsFile::buildExportObject() const {
  auto& s = state_;
  auto& store = SettingsStore::shared();
  json j = json::object();
  j["version"] = s.deviceVersion;
  j["name"] = s.deviceName;
  j["array"] = matrixJson(s.routeMap());
  j["micIn1volume"] = s.micGain;
  j["micIn2volume"] = s.instGain;
  j["micOutVolume"] = s.headphoneVolume;
  j["lineOut34Volume"] = s.lineVolume;
  j["sampleRate"] = s.sampleRate();
  j["micMuteState"] = s.micMuteState;
  j["mic48VState"] = s.mic48VState;
  j["inst48VState"] = s.inst48VState;
  j["instMuteState"] = s.instMuteState;
  j["hpMuteState"] = s.hpMuteState;
  j["hpHiState"] = s.hpHiState;
  j["lineOutMuteState"] = s.lineOutMuteState;
  j["ext1"] = "";
  j["ext2"] = "";
  for (const char* key : kMapKeys) j[key] = matrixJson(store.boolMatrix(key));
  for (int n = 2; n <= 22; n += 2) {
    for (const std::string prefix : {"channelRowName", "channelName"}) {
      const std::string key = prefix + std::to_string(n);
      if (store.contains(key)) j[key] = store.stringValue(key);
    }
  }
  for (int n = 5; n <= 21; n += 2) {
    const std::string key = "outputVolume" + std::to_string(n);
    j[key] = store.intValue(key, 0);
  }
  return j;
}

bool SettingsFile::exportFile(const std::string& path, std::string* reason) {
  diagLine(path);
  std::string text;
  try {
    text = buildExportObject().dump();
  } catch (const std::exception& e) {
    // dump() refuses strings that are not UTF-8, e.g. a product name read off the wire.
    diagLine(std::string("Error: ") + e.what());
    if (reason) *reason = e.what();
    return false;
  }
  if (!validUtf8(text)) {
    diagLine("Failed to convert JSON data to string");
    if (reason) *reason = "Failed to convert JSON data to string";
    return false;
  }
  return encryptFile(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()), path, reason);
}

std::optional<std::vector<std::uint8_t>> SettingsFile::seal(std::span<const std::uint8_t> plaintext,
                                                                    std::string& error) {
  const auto key = fileKey();
  if (plaintext.size() > static_cast<std::size_t>(std::numeric_limits<int>::max() / 2)) {
    error = "the settings are too large";
    return std::nullopt;
  }
  std::vector<std::uint8_t> out(kNonceSize + plaintext.size() + kTagSize);
  if (RAND_bytes(out.data(), static_cast<int>(kNonceSize)) != 1) {
    error = opensslError("no random nonce");
    return std::nullopt;
  }
  CipherCtx c;
  int len = 0;
  if (!c.ctx || EVP_EncryptInit_ex(c.ctx, cipherFor(key.size()), nullptr, nullptr, nullptr) != 1 ||
      EVP_CIPHER_CTX_ctrl(c.ctx, EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(kNonceSize), nullptr) != 1 ||
      EVP_EncryptInit_ex(c.ctx, nullptr, nullptr, key.data(), out.data()) != 1 ||
      EVP_EncryptUpdate(c.ctx, out.data() + kNonceSize, &len, plaintext.data(), static_cast<int>(plaintext.size())) !=
          1 ||
      EVP_EncryptFinal_ex(c.ctx, out.data() + kNonceSize + len, &len) != 1 ||
      EVP_CIPHER_CTX_ctrl(c.ctx, EVP_CTRL_GCM_GET_TAG, static_cast<int>(kTagSize),
                          out.data() + kNonceSize + plaintext.size()) != 1) {
    error = opensslError("sealing failed");
    return std::nullopt;
  }
  return out;
}

bool SettingsFile::encryptFile(std::span<const std::uint8_t> plaintext, const std::string& path,
                                      std::string* reason) {
  std::string error;
  const auto sealed = seal(plaintext, error);
  const bool written =
      sealed && replaceFileWhole(path, {reinterpret_cast<const char*>(sealed->data()), sealed->size()}, error);
  if (!written) {
    diagLine("Error encrypting file: " + error);
    if (reason) *reason = error;
    return false;
  }
  diagLine("File encrypted successfully.");
  return true;
}

json SettingsFile::decryptFile(const std::string& path) {
  QFile file(QString::fromStdString(path));
  if (!file.open(QIODevice::ReadOnly)) {
    diagLine("Error decrypting file: " + file.errorString().toStdString());
    return json::object();
  }
  // A settings file is a few kilobytes; anything beyond this is not one of ours.
  if (file.size() > qint64(kMaxFileBytes)) {
    diagLine("Error decrypting file: the file is too large to be a settings file");
    return json::object();
  }
  const QByteArray bytes = file.readAll();
  if (file.error() != QFileDevice::NoError) {
    diagLine("Error decrypting file: " + file.errorString().toStdString());
    return json::object();
  }
  return decryptBytes(std::span(reinterpret_cast<const std::uint8_t*>(bytes.constData()),
                                static_cast<std::size_t>(bytes.size())));
}

json SettingsFile::decryptBytes(std::span<const std::uint8_t> data) {
  if (data.size() < kNonceSize + kTagSize) {
    diagLine("Error decrypting file: the file holds " + std::to_string(data.size()) +
             " bytes, fewer than a sealed box's 28");
    return json::object();
  }
  if (data.size() > kMaxFileBytes) {
    diagLine("Error decrypting file: the file is too large to be a settings file");
    return json::object();
  }
  const auto key = fileKey();
  const std::size_t n = data.size() - kNonceSize - kTagSize;
  std::string plain(n, '\0');
  std::uint8_t tag[kTagSize];
  std::memcpy(tag, data.data() + kNonceSize + n, kTagSize);
  CipherCtx c;
  int len = 0;
  auto* out = reinterpret_cast<unsigned char*>(plain.data());
  const bool opened =
      c.ctx && EVP_DecryptInit_ex(c.ctx, cipherFor(key.size()), nullptr, nullptr, nullptr) == 1 &&
      EVP_CIPHER_CTX_ctrl(c.ctx, EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(kNonceSize), nullptr) == 1 &&
      EVP_DecryptInit_ex(c.ctx, nullptr, nullptr, key.data(), data.data()) == 1 &&
      EVP_DecryptUpdate(c.ctx, out, &len, data.data() + kNonceSize, static_cast<int>(n)) == 1 &&
      EVP_CIPHER_CTX_ctrl(c.ctx, EVP_CTRL_GCM_SET_TAG, static_cast<int>(kTagSize), tag) == 1 &&
      EVP_DecryptFinal_ex(c.ctx, out + len, &len) == 1;
  if (!opened) {
    diagLine("Error decrypting file: " + opensslError("authentication failed"));
    return json::object();
  }

  json result = json::object();
  if (!validUtf8(plain)) {
    diagLine("Failed to convert JSON string to data.");
  } else {
    json parsed;
    bool ok = true;
    // Deep nesting ends the parse as soon as it is met, before it costs memory.
    const json::parser_callback_t depthLimit = [](int depth, json::parse_event_t event, json&) {
      if ((event == json::parse_event_t::object_start || event == json::parse_event_t::array_start) &&
          static_cast<std::size_t>(depth) >= kMaxDepth)
        throw std::length_error("the file nests deeper than a settings file");
      return true;
    };
    try {
      parsed = json::parse(plain, depthLimit);
    } catch (const std::exception& e) {
      diagLine(std::string("Error: ") + e.what());
      ok = false;
    }
    if (ok) {
      if (parsed.is_object())
        result = std::move(parsed);
      else
        diagLine("Failed to convert JSON string to dictionary.");
    }
  }
  diagLine("File decrypted successfully.");
  return result;
}

ImportResult SettingsFile::importFile(const std::string& path) { return applyImport(decryptFile(path)); }

ImportResult SettingsFile::applyImport(const json& dict) {
  auto& s = state_;
  auto& store = SettingsStore::shared();
  ImportResult result;
  // A file that could not be opened, or opened to something without a model name, is not
  // a settings file (or no longer one): saying it was made for another model would send
  // the user looking for another device.
  const auto name = dict.find("name");  // end() for anything but an object
  if (name == dict.end() || !name->is_string()) {
    result.alert.informativeText = ImportAlert::kDamagedText;
    return result;
  }
  if (name->get<std::string>() != s.deviceName) return result;

  {
    // Every stored value would otherwise rewrite the whole store file: a file with many
    // members took time quadratic in its size. The store is written once, here at the end
    // of the scope, before the observers read it back.
    SettingsStore::Batch batch;
    if (auto it = dict.find(DeviceState::routeMapKey(s.firmwareMode)); it != dict.end())
      if (auto m = matrixFrom(*it)) s.setRouteMap(*m);
    if (auto it = dict.find("sampleRate"); it != dict.end() && it->is_string()) s.setSampleRate(it->get<std::string>());

    const std::pair<const char*, double*> volumes[] = {{"micIn1volume", &s.micGain},
                                                       {"micIn2volume", &s.instGain},
                                                       {"micOutVolume", &s.headphoneVolume},
                                                       {"lineOut34Volume", &s.lineVolume}};
    // Only finite levels: the JSON parser gives none other, but an object built in code may.
    for (const auto& [key, field] : volumes)
      if (auto it = dict.find(key); it != dict.end() && it->is_number() && std::isfinite(it->get<double>()))
        *field = it->get<double>();

    const std::pair<const char*, std::int64_t*> states[] = {
        {"micMuteState", &s.micMuteState}, {"mic48VState", &s.mic48VState}, {"instMuteState", &s.instMuteState},
        {"inst48VState", &s.inst48VState}, {"hpMuteState", &s.hpMuteState}, {"hpHiState", &s.hpHiState},
        {"lineOutMuteState", &s.lineOutMuteState}};
    for (const auto& [key, field] : states)
      if (auto it = dict.find(key); it != dict.end())
        if (auto v = integerFrom(*it)) *field = *v;

    // Only the strips' own names and levels: any other key would be stored for good.
    for (const auto& [key, value] : dict.items()) {
      if (isNameKey(key) && value.is_string()) {
        const std::string name = value.get<std::string>();
        if (characters(name) <= kMaxNameLength)
          store.setString(key, name);
        else
          diagLine("Import: " + key + " is longer than " + std::to_string(kMaxNameLength) + " characters; skipped");
      } else if (isLevelKey(key)) {
        if (auto v = integerFrom(value)) store.setInt(key, *v);
      }
    }
  }

  NotificationCenter::defaultCenter().post(notes::settingsImported);
  result.applied = true;
  return result;
}

namespace {

bool writeControl(const char* name, double value) {
  const Control* c = findControl(name);
  if (!c || !c->write) return false;
  // Clamp before narrowing: a volume from a file could be anything a JSON number holds.
  const double v = std::isnan(value) ? c->min : std::clamp(value, double(c->min), double(c->max));
  return c->write(static_cast<int>(v));
}

bool writeSwitch(const char* name, std::int64_t state) { return writeControl(name, state == 1 ? 1 : 0); }

}  // namespace

bool pushStateToDevice(const DeviceState& s) {
  bool ok = true;
  ok &= writeControl("mic-gain", s.micGain);
  ok &= writeControl("inst-gain", s.instGain);
  ok &= writeControl("hp-volume", s.headphoneVolume);
  ok &= writeControl("line-volume", s.lineVolume);
  ok &= writeSwitch("mic-48v", s.mic48VState);
  ok &= writeSwitch("mic-mute", s.micMuteState);
  ok &= writeSwitch("inst-48v", s.inst48VState);
  ok &= writeSwitch("inst-mute", s.instMuteState);
  ok &= writeSwitch("hp-mute", s.hpMuteState);
  ok &= writeSwitch("hp-hi", s.hpHiState);
  ok &= writeSwitch("line-mute", s.lineOutMuteState);
  return ok;
}

bool pullStateFromDevice(DeviceState& s) {
  bool ok = true;
  auto read = [&](const char* name) -> std::optional<int> {
    const Control* c = findControl(name);
    auto v = c ? c->read() : std::nullopt;
    ok &= v.has_value();
    return v;
  };
  if (auto v = read("mic-gain")) s.micGain = *v;
  if (auto v = read("inst-gain")) s.instGain = *v;
  if (auto v = read("hp-volume")) s.headphoneVolume = *v;
  if (auto v = read("line-volume")) s.lineVolume = *v;
  if (auto v = read("mic-mute")) s.micMuteState = *v;
  if (auto v = read("mic-48v")) s.mic48VState = *v;
  if (auto v = read("inst-mute")) s.instMuteState = *v;
  if (auto v = read("inst-48v")) s.inst48VState = *v;
  if (auto v = read("hp-mute")) s.hpMuteState = *v;
  if (auto v = read("hp-hi")) s.hpHiState = *v;
  if (auto v = read("line-mute")) s.lineOutMuteState = *v;
  if (auto v = read("firmware-mode")) s.firmwareMode = *v;
  return ok;
}

}  // namespace k5
