// Settings files from anywhere: decryption, then the import into the device state, the
// settings store and the device. The first byte picks what the rest is:
//   even: a whole file as read from disk (mostly exercises the length and tag checks);
//   odd:  a plaintext, sealed here with the program's key, so that the JSON parser and the
//         import rules see arbitrary authenticated content.
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <span>
#include <string>
#include <unistd.h>

#include "core/emu/EmulatedK5Pro.h"
#include "core/link/DeviceLink.h"
#include "core/state/SettingsStore.h"
#include "core/state/DeviceState.h"
#include "core/util/Diagnostics.h"
#include "dsp/SettingsFile.h"

namespace {

std::string g_dir;
int g_runs = 0;
int g_store = 0;

// The store keeps whatever imports put there; switch to a fresh file now and then so that
// its size does not slow the run down.
void freshStore() {
  const std::string path = g_dir + "/settings" + std::to_string(g_store ^= 1) + ".conf";
  std::error_code ec;
  std::filesystem::remove(path, ec);
  k5::SettingsStore::useFile(path);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  g_dir = (std::filesystem::temp_directory_path() / ("k5fuzz-settings-" + std::to_string(::getpid()))).string();
  std::filesystem::create_directories(g_dir);
  freshStore();
  k5::setDiagnosticStream(nullptr);
  k5::DeviceLink::setInterface(std::make_shared<k5::EmulatedChannel>(std::make_shared<k5::EmulatedK5Pro>()));
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  if (++g_runs % 512 == 0) freshStore();
  k5::DeviceState s;
  s.deviceName = "K5 Pro";
  s.firmwareMode = 1 + data[0] / 2 % 5;  // 1..4 and one unknown mode
  k5::SettingsFile helper(s);
  const std::span<const std::uint8_t> rest(data + 1, size - 1);

  nlohmann::json dict;
  if (data[0] % 2 == 0) {
    dict = helper.decryptBytes(rest);
  } else {
    std::string error;
    const auto sealed = k5::SettingsFile::seal(rest, error);
    if (!sealed) std::abort();
    dict = helper.decryptBytes(*sealed);
  }
  if (!dict.is_object()) std::abort();  // failures give an empty object, never anything else
  if (helper.applyImport(dict).applied) k5::pushStateToDevice(s);
  return 0;
}
