/*
 * Turns a firmware mode number into the mixer layout: channel count and labels from the routing
 * model, the hardware input and output pairs, four software output and loopback pairs numbered
 * after the hardware channels, and the window size. Also gives the sample rates each mode offers
 * and the firmware-mode menu.
 */
#include "ui/logic/ModeLayout.h"

#include "engine/RoutingModel.h"

namespace k5::ui {

int expectedChannelCount(int mode) { return routing::hardwareChannels(mode); }

ModeLayout layoutFor(int mode) {
  ModeLayout l;
  // Any mode outside 1..4 is treated as 4; for example 0 and 7 both give the S/PDIF layout.
  l.mode = (mode >= 1 && mode <= 4) ? mode : 4;
  l.hardwareChannels = expectedChannelCount(l.mode);
  const int n = l.hardwareChannels;

  l.sourceLabels = routing::sourceLabels(l.mode);
  l.destinationLabels = routing::destinationLabels(l.mode);

  l.hardwareInputs = {{"Mic/Inst 1-2", 1, 1}, {"Line In 3-4", 3, 3}, {"OTG In 5-6", 5, 5}};
  // The last entry leaves its two flags to their defaults.
  l.hardwareOutputs = {{"HP", 1, 1, false, false}, {"Line Out 3-4", 3, 3, false, false},
                       {"OTG Out 5-6", 5, 5}};
  switch (l.mode) {
    case 1:
    case 2:
      l.hardwareInputs.push_back({"ADAT In 1-2", 7, 7});
      l.hardwareInputs.push_back({"ADAT In 3-4", 9, 9});
      l.hardwareOutputs.push_back({"ADAT Out 1-2", 7, 7});
      l.hardwareOutputs.push_back({"ADAT Out 3-4", 9, 9});
      if (l.mode == 2) {
        l.hardwareInputs.push_back({"ADAT In 5-6", 11, 11});
        l.hardwareInputs.push_back({"ADAT In 7-8", 13, 13});
        l.hardwareOutputs.push_back({"ADAT Out 5-6", 11, 11});
        l.hardwareOutputs.push_back({"ADAT Out 7-8", 13, 13});
      }
      break;
    case 3:
      // Only this input sets the fourth field to true.
      l.hardwareInputs.push_back({"DSP In 7-8", 7, 7, true});
      l.hardwareOutputs.push_back({"DSP In 7-8", 7, 7});
      break;
    default:
      l.hardwareInputs.push_back({"SPDIF In 7-8", 7, 7});
      l.hardwareOutputs.push_back({"SPDIF In 7-8", 7, 7});
      break;
  }
  for (int k = 0; k < 4; ++k) {
    const std::string pair = std::to_string(2 * k + 1) + "-" + std::to_string(2 * k + 2);
    // With n = 8, "Output 1-2" starts at channel 9, "3-4" at 11, "5-6" at 13 and "7-8" at 15; the
    // second number counts pairs from 1 regardless of n.
    l.softwareSources.push_back({"Output " + pair, n + 1 + 2 * k, 2 * k + 1});
    l.loopbackDestinations.push_back({"Loopback " + pair, n + 1 + 2 * k, 2 * k + 1});
  }

  switch (l.mode) {
    // Mode 2 has the most hardware pairs and gets the widest window.
    case 2: l.windowWidth = 1245, l.windowHeight = 820; break;
    case 1: l.windowWidth = 1000, l.windowHeight = 830; break;
    default: l.windowWidth = 1000, l.windowHeight = 820; break;
  }
  return l;
}

std::vector<std::string> sampleRateTitles(int mode) {
  switch (mode) {
    case 2:
    // The 44.1k–48k modes offer two rates, mode 4 goes to 192 kHz, and mode 1 or any other value
    // gets four.
    case 3: return {"44100Hz", "48000Hz"};
    case 4: return {"44100Hz", "48000Hz", "88200Hz", "96000Hz", "176400Hz", "192000Hz"};
    default: return {"44100Hz", "48000Hz", "88200Hz", "96000Hz"};
  }
}

const std::vector<ModeItem>& firmwareModeItems() {
  // The menu order (3, 4, 1, 2) is not the numeric one, so a position in it is not a mode number.
  static const std::vector<ModeItem> items = {{"DSP模式(44.1K-48K)", 3},
                                              {"S/PDIF(44.1K-192K)", 4},
                                              {"ADAT 1-4(44.1K-96K)", 1},
                                              {"ADAT 1-8(44.1K-48K)", 2}};
  return items;
}

}  // namespace k5::ui
