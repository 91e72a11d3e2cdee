#pragma once
// The settings file: the mixer-side state (levels, switches, sample rate, the routing maps
// of every firmware mode, channel-pair names, output-strip levels) as a JSON object sealed
// with AES-GCM.
//
// File layout: 12-byte nonce ‖ ciphertext ‖ 16-byte tag, no header, no associated data.
// Key: "PanelCipherKey482" fitted to 24 bytes (zero-padded), AES-192. Files made by any
// program with this layout and key open here and the other way round, so neither may change.
//
// The file chooser belongs to the caller; these functions start after the user chose a
// path. Main thread only.
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace k5 {

// The alert shown when an import is refused: by default the model mismatch; a file that
// could not be deciphered or holds no settings object says so instead. The texts are
// localisation keys as well as the default texts.
struct ImportAlert {
  static constexpr const char* kModelMismatchText = "导入的文件设备与当前设备型号不符！";
  static constexpr const char* kDamagedText = "文件已损坏或不是设置文件！";
  std::string messageText = "警告";
  std::string informativeText = kModelMismatchText;
  std::string button = "确定";
};

struct ImportResult {
  bool applied = false;  // false: nothing changed, show `alert`
  ImportAlert alert;
};

class DeviceState;

// Reads and writes the settings of `state` (and the settings store).
class SettingsFile {
 public:
  explicit SettingsFile(DeviceState& state) : state_(state) {}

  static constexpr const char* kPassphrase = "PanelCipherKey482";
  static constexpr const char* kExtension = "zel";
  static constexpr std::size_t kNonceSize = 12;
  static constexpr std::size_t kTagSize = 16;

  // Key material brought to an AES key length: <16 → 16, <24 → 24, <32 → 32 bytes by
  // appending zeros; 32 as is; longer → the first 32.
  static std::vector<std::uint8_t> fitKey(std::span<const std::uint8_t> material);
  static std::vector<std::uint8_t> fileKey();

  // The JSON object of the current device state and settings store.
  nlohmann::json buildExportObject() const;

  // Save-panel completion: prints the location, builds the JSON, seals and writes it.
  // Prints "File encrypted successfully." or the failure ("Error: …", "Error encrypting
  // file: …"). Returns whether the file was written; on failure `reason` (when given)
  // receives the cause as the system or library words it.
  bool exportFile(const std::string& path, std::string* reason = nullptr);

  // Seals `plaintext` with a fresh random nonce and writes nonce ‖ ciphertext ‖ tag to
  // `path`, replacing an existing file only once the new one is complete.
  bool encryptFile(std::span<const std::uint8_t> plaintext, const std::string& path,
                   std::string* reason = nullptr);
  // nonce ‖ ciphertext ‖ tag of `plaintext`, or nothing with `error` set.
  static std::optional<std::vector<std::uint8_t>> seal(std::span<const std::uint8_t> plaintext, std::string& error);

  // Opens the sealed file and parses its JSON object; an empty object on any failure, with
  // the diagnostic of the failed step. Anyone can seal a file with the public key, so a file
  // larger than a settings file can be (256 KiB) or nested deeper than one is refused.
  nlohmann::json decryptFile(const std::string& path);
  // The same for bytes already read (the fuzz target and tests use it).
  nlohmann::json decryptBytes(std::span<const std::uint8_t> file);

  // Open-panel completion: decrypts, checks the model against the attached device's name,
  // applies the members to the device state and settings store, posts
  // "entranceFileSuccesName". Sends nothing to the device (the observers do, see
  // pushStateToDevice). Of the names and levels only the keys the export writes are stored
  // (channelRowName/channelName 2…22 even, outputVolume 5…21 odd), names of at most 128
  // characters.
  ImportResult importFile(const std::string& path);
  ImportResult applyImport(const nlohmann::json& dict);

 private:
  DeviceState& state_;
};

// Sends `state`'s levels and switches to the device, as after an import: input
// gains, both output pairs' volumes, then 48 V, mutes and the Hi switch. Values outside the
// controls' ranges are clamped to them (a gain of 300 would not fit the request's byte).
// Returns whether every request succeeded.
bool pushStateToDevice(const DeviceState& state);

// Reads the device's levels, switches and firmware mode into `state` (what the
// panel's poll keeps current; the command-line tool calls it before an export).
bool pullStateFromDevice(DeviceState& state);

}  // namespace k5
