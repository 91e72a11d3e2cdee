#pragma once
// What the matrix panel shows in each firmware mode: channel counts, grid labels, the
// strips of the four quadrants and the window size.
#include <string>
#include <vector>

namespace k5::ui {

struct StripSpec {
  std::string label;   // pair label, e.g. "Line In 3-4"
  int first = 1;       // source row / destination column of the pair's first channel
  int number = 1;      // channel-button number of the first channel
  bool dspButton = false;
  bool smallKnob = true;   // destination strips: the strip's own volume knob
};

struct ModeLayout {
  int mode = 0;
  int hardwareChannels = 8;  // N: hardware sources and destinations
  std::vector<std::string> sourceLabels;       // N + 8 grid row labels
  std::vector<std::string> destinationLabels;  // N + 8 grid column labels
  std::vector<StripSpec> hardwareInputs, softwareSources, hardwareOutputs, loopbackDestinations;
  int windowWidth = 1000, windowHeight = 820;

  int firstVirtual() const { return hardwareChannels + 1; }
  int channelCount() const { return hardwareChannels + 8; }
  // Index of the first software-source / loopback meter unit.
  int firstVirtualUnit() const { return hardwareChannels; }
};

// Layout of a firmware mode; any value other than 1..4 lays out as mode 4.
ModeLayout layoutFor(int mode);

// Output channel count the interface's audio device has in a mode (1→10, 2→14, 3/4→8, else 0).
int expectedChannelCount(int mode);

// Sample-rate menu titles of a mode.
std::vector<std::string> sampleRateTitles(int mode);

// Firmware-mode menu entries in menu order: title (the first is localised) and mode.
struct ModeItem {
  const char* title;
  int mode;
};
const std::vector<ModeItem>& firmwareModeItems();

// Window size before a connect.
inline constexpr int kInitialWidth = 1100, kInitialHeight = 790;

}  // namespace k5::ui
