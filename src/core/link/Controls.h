#pragma once
// The interface's own controls as one table: name, range and the requests that read and
// write them. The command-line tool is built on it; its names are the tool's control names.
//
// Values are in the panel's units: input gains are gain steps 0..54, output volumes the
// panel's 0..100 (device byte minus 27), switches 0/1, the firmware mode 1..4.
#include <cstddef>
#include <optional>
#include <span>
#include <string>

namespace k5 {

// The rows of the table, in its order.
enum class ControlId {
  micGain, instGain, micMute, instMute, mic48v, inst48v,
  hpVolume, hpMute, hpHi, lineVolume, lineMute, firmwareMode, otg,
};
inline constexpr std::size_t kControlCount = 13;

struct Control {
  ControlId id;
  const char* name;
  const char* description;
  int min, max;
  bool writable;
  // Reads the device; nullopt when there is no device or the transfer failed.
  std::optional<int> (*read)();
  // Writes the device; false when there is no device or a transfer failed. The levels
  // (gains and output volumes) are also stored under the panel's settings keys
  // ("micIn1Volume", "micIn2Volume", "hoOutVolume", "LineOutVolume"), which the panel
  // sends at every connect; a failed write stores nothing.
  bool (*write)(int value);
  // Place in the panel's 0.1 s poll round (1 first), 0 for a control it does not poll.
  int pollRank;
};

std::span<const Control> controls();
const Control* findControl(const std::string& name);
const Control& control(ControlId id);
// The polled controls in the order of a poll round.
std::span<const Control* const> pollRound();

// Sends the levels the table's writes stored to the unit as they were stored (the volume
// bytes), without reading them back; a level never stored is not sent.
void sendStoredLevels();

// Name of a firmware mode, "ADAT 1-4", "ADAT 1-8", "DSP", "S/PDIF"; "" otherwise.
const char* firmwareModeName(int mode);

}  // namespace k5
