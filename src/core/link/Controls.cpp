#include "core/link/Controls.h"

#include <algorithm>
#include <array>
#include <cassert>
#include <vector>
#include <cstdint>

#include "core/link/DeviceLink.h"
#include "core/state/SettingsStore.h"

namespace k5 {

namespace {

using namespace DeviceLink;

// The settings keys of the stored levels: the input gains as steps, the output pairs as
// volume bytes.
constexpr const char* kInputGainKeys[] = {"micIn1Volume", "micIn2Volume"};
constexpr const char* kOutputVolumeKeys[] = {"hoOutVolume", "LineOutVolume"};

template <std::uint8_t Ch>
std::optional<int> readInputGain() {
  std::uint8_t v;
  return GetVolume(kDirInput, Ch, v) ? std::optional<int>(v) : std::nullopt;
}
// The levels are also kept in the settings store under the panel's keys: the panel sends
// the stored ones at every connect, so a level set here and not stored would be undone by
// the next replug.
template <std::uint8_t Ch>
bool writeInputGain(int v) {
  if (!SetVolume(kDirInput, Ch, static_cast<std::uint8_t>(v))) return false;
  SettingsStore::shared().setInt(kInputGainKeys[Ch - 1], v);
  return true;
}

// Output pairs: both channels are written alike; the first channel is read back.
template <std::uint8_t First>
std::optional<int> readOutputVolume() {
  std::uint8_t v;
  return GetVolume(kDirOutput, First, v) ? std::optional<int>(int(v) - kOutputVolumeOffset) : std::nullopt;
}
template <std::uint8_t First>
bool writeOutputVolume(int v) {
  const auto byte = static_cast<std::uint8_t>(v + kOutputVolumeOffset);
  const bool a = SetVolume(kDirOutput, First, byte);
  const bool b = SetVolume(kDirOutput, First + 1, byte);
  if (!a || !b) return false;
  SettingsStore::shared().setInt(kOutputVolumeKeys[First / 2], byte);
  return true;
}

template <std::uint8_t Dir, std::uint8_t Ch>
std::optional<int> readMute() {
  std::uint8_t v;
  return GetMute(Dir, Ch, v) ? std::optional<int>(v) : std::nullopt;
}
template <std::uint8_t Ch>
bool writeInputMute(int v) {
  return SetMute(kDirInput, Ch, static_cast<std::uint8_t>(v));
}
template <std::uint8_t First>
bool writeOutputMute(int v) {
  const bool a = SetMute(kDirOutput, First, static_cast<std::uint8_t>(v));
  const bool b = SetMute(kDirOutput, First + 1, static_cast<std::uint8_t>(v));
  return a && b;
}

template <std::uint16_t In>
std::optional<int> read48V() {
  std::uint8_t v;
  return Get48V(In, v) ? std::optional<int>(v) : std::nullopt;
}
template <std::uint16_t In>
bool write48V(int v) {
  return Set48V(In, static_cast<std::uint8_t>(v));
}

std::optional<int> readHi() {
  std::uint8_t v;
  return Get4DBu(1, v) ? std::optional<int>(v) : std::nullopt;
}
bool writeHi(int v) { return Set4DBu(1, static_cast<std::uint8_t>(v)); }

std::optional<int> readOtg() {
  std::uint8_t v;
  return GetOTG(1, v) ? std::optional<int>(v) : std::nullopt;
}

std::optional<int> readMode() {
  std::uint8_t v;
  return GetFirmwareMode(v) ? std::optional<int>(v) : std::nullopt;
}
bool writeMode(int v) { return SetFirmwareMode(static_cast<std::uint8_t>(v)); }

// One row per control. The poll round reads the OTG port first, then the four levels, then
// the switches input by input and output by output.
const std::array<Control, kControlCount> kControls{{
    {ControlId::micGain, "mic-gain", "input 1 (microphone) gain step; shown as step+9 dB, 0 as 0 dB", 0, 54, true,
     readInputGain<1>, writeInputGain<1>, 2},
    {ControlId::instGain, "inst-gain", "input 2 (instrument) gain step", 0, 54, true, readInputGain<2>,
     writeInputGain<2>, 3},
    {ControlId::micMute, "mic-mute", "input 1 mute", 0, 1, true, readMute<kDirInput, 1>, writeInputMute<1>, 7},
    {ControlId::instMute, "inst-mute", "input 2 mute", 0, 1, true, readMute<kDirInput, 2>, writeInputMute<2>, 9},
    {ControlId::mic48v, "mic-48v", "input 1 48 V phantom power", 0, 1, true, read48V<1>, write48V<1>, 6},
    {ControlId::inst48v, "inst-48v", "input 2 48 V phantom power", 0, 1, true, read48V<2>, write48V<2>, 8},
    {ControlId::hpVolume, "hp-volume", "headphone pair (outputs 1-2) volume", 0, 100, true, readOutputVolume<1>,
     writeOutputVolume<1>, 4},
    {ControlId::hpMute, "hp-mute", "headphone pair mute", 0, 1, true, readMute<kDirOutput, 1>, writeOutputMute<1>, 11},
    {ControlId::hpHi, "hp-hi", "headphone pair \"Hi\" (+4 dBu) switch", 0, 1, true, readHi, writeHi, 10},
    {ControlId::lineVolume, "line-volume", "line-out pair (outputs 3-4) volume", 0, 100, true, readOutputVolume<3>,
     writeOutputVolume<3>, 5},
    {ControlId::lineMute, "line-mute", "line-out pair mute", 0, 1, true, readMute<kDirOutput, 3>,
     writeOutputMute<3>, 12},
    {ControlId::firmwareMode, "firmware-mode", "1 ADAT 1-4, 2 ADAT 1-8, 3 DSP, 4 S/PDIF; the unit restarts to apply it",
     1, 4, true, readMode, writeMode, 0},
    {ControlId::otg, "otg", "a device is connected on the OTG port (read-only)", 0, 1, false, readOtg, nullptr, 1},
}};

// The polled rows by rank.
const std::vector<const Control*> kPollRound = [] {
  std::vector<const Control*> round;
  for (const auto& c : kControls)
    if (c.pollRank > 0) round.push_back(&c);
  std::sort(round.begin(), round.end(), [](const Control* a, const Control* b) { return a->pollRank < b->pollRank; });
  return round;
}();

}  // namespace

std::span<const Control> controls() { return kControls; }

const Control& control(ControlId id) {
  const auto& c = kControls[static_cast<std::size_t>(id)];
  assert(c.id == id && "the table's rows are in the order of ControlId");
  return c;
}

std::span<const Control* const> pollRound() { return kPollRound; }

const Control* findControl(const std::string& name) {
  for (const auto& c : kControls)
    if (name == c.name) return &c;
  return nullptr;
}

const char* firmwareModeName(int mode) {
  switch (mode) {
    case 1: return "ADAT 1-4";
    case 2: return "ADAT 1-8";
    case 3: return "DSP";
    case 4: return "S/PDIF";
    default: return "";
  }
}

void sendStoredLevels() {
  auto& store = SettingsStore::shared();
  auto send = [&](const char* key, std::uint8_t direction, std::initializer_list<std::uint8_t> channels) {
    const std::int64_t v = store.intValue(key, 0);
    // Volume bytes are 1..255; 0 means never set, and a larger value in a hand-edited
    // store is not sent.
    if (v < 1 || v > 255) return;
    for (std::uint8_t channel : channels) SetVolume(direction, channel, static_cast<std::uint8_t>(v));
  };
  send(kInputGainKeys[0], kDirInput, {1});
  send(kInputGainKeys[1], kDirInput, {2});
  send(kOutputVolumeKeys[0], kDirOutput, {1, 2});
  send(kOutputVolumeKeys[1], kDirOutput, {3, 4});
}

}  // namespace k5
