// Preset files from anywhere: reading and checking, then the whole-setting write to the
// emulated unit and the read back. A preset that is accepted must reach the device exactly
// as sanitised, field by field.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <unistd.h>

#include "core/emu/EmulatedK5Pro.h"
#include "core/link/DeviceLink.h"
#include "core/util/Diagnostics.h"
#include "dsp/DspSync.h"
#include "dsp/PresetLibrary.h"

namespace {
std::string g_file;

std::uint32_t bits(float f) {
  std::uint32_t b;
  std::memcpy(&b, &f, 4);
  return b;
}
}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  g_file = (std::filesystem::temp_directory_path() / ("k5fuzz-preset-" + std::to_string(::getpid()) + ".dsp5pro"))
               .string();
  k5::setDiagnosticStream(nullptr);
  k5::DeviceLink::setInterface(std::make_shared<k5::EmulatedChannel>(std::make_shared<k5::EmulatedK5Pro>()));
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // Sub-record decoding of any length: a wrong length zeroes only that record.
  k5::DSPSetting scratch{};
  for (auto r : k5::kSubRecords) k5::decodeSubRecord(scratch, r, std::span(data, size));

  {
    std::ofstream out(g_file, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
  }
  const auto preset = k5::PresetLibrary::readPreset(g_file);
  if (size != k5::DSPSetting::kSize) {
    if (preset) std::abort();  // only 284-byte files are presets
    return 0;
  }
  const k5::DSPSetting raw = k5::DSPSetting::decode(std::span<const std::uint8_t, 284>(data, 284));
  if (std::memcmp(raw.encode().data(), data, 284) != 0) std::abort();
  if (!preset) return 0;

  const k5::DSPSetting sane = preset->sanitised();
  if (sane.sanitised() != sane) std::abort();
  (void)sane.describe();
  if (k5::dsp::writeAll(*preset) != 63) std::abort();
  const k5::DSPSetting back = k5::dsp::readAll();
  for (const auto& p : k5::dspParams())
    if (bits(k5::fieldValue(back, *p.field)) != bits(k5::fieldValue(sane, *p.field))) std::abort();
  return 0;
}
