/*
 * Maps a USB device's sysfs directory to the lowest ALSA card number under its interfaces, and
 * maps a card number to an "alsa:" UID read from sysfs.
 */
#include "core/link/AlsaCardUid.h"

#include <filesystem>
#include <fstream>

namespace k5 {

namespace fs = std::filesystem;

std::string alsaCardUid(int cardIndex, const std::string& sysRoot) {
  if (cardIndex < 0) return {};
  std::ifstream in(sysRoot + "/class/sound/card" + std::to_string(cardIndex) + "/id");
  std::string id;
  // Only the first whitespace-separated word of the id file is used; an unreadable file gives "".
  if (!(in >> id) || id.empty()) return {};
  return "alsa:" + id;
}

int alsaCardOfUsbDevice(const std::string& usbDeviceDir) {
  std::error_code ec;
  const fs::path dir(usbDeviceDir);
  const std::string prefix = dir.filename().string() + ":";
  int best = -1;
  for (const auto& iface : fs::directory_iterator(dir, ec)) {
    if (iface.path().filename().string().rfind(prefix, 0) != 0) continue;
    std::error_code ec2;
    for (const auto& snd : fs::directory_iterator(iface.path() / "sound", ec2)) {
      const std::string name = snd.path().filename().string();
      if (name.rfind("card", 0) != 0) continue;
      try {
        const int n = std::stoi(name.substr(4));
        // Keeps the lowest card number; names whose remainder does not start with a number are
        // skipped.
        if (best < 0 || n < best) best = n;
      } catch (...) {
      }
    }
  }
  return best;
}

}  // namespace k5
