#pragma once
// The interface's own controls as one table: name, range and the requests that read and
// write them. The command-line tool is built on it; its names are the tool's control names.
//
// Values are in the panel's units: input gains are gain steps 0..54, output volumes the
// panel's 0..100 (device byte minus 27), switches 0/1, the firmware mode 1..4.
#include <optional>
#include <span>
#include <string>

namespace k5 {

struct Control {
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
};

std::span<const Control> controls();
const Control* findControl(const std::string& name);

// Name of a firmware mode, "ADAT 1-4", "ADAT 1-8", "DSP", "S/PDIF"; "" otherwise.
const char* firmwareModeName(int mode);

}  // namespace k5
