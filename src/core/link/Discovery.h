#pragma once
// Device discovery: follows arrivals and removals of the K5 Pro on a UsbBus, opens the
// device for the link, fills the identity fields of the device state it was given and
// posts "rawDeviceAdded" (userInfo "uid") and "rawDeviceRemoved". Main thread only.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "core/link/UsbBus.h"

namespace k5 {

class DeviceState;

// Starts watching `bus` (kept for the life of the process, or until the next call). An
// opened unit's name, serial number and firmware version go to `identity` (none when
// nullptr), which must outlive the watch. A device already present is handled at once
// like an arrival; the first removal pass posts nothing.
void registerHotPlug(std::shared_ptr<UsbBus> bus, DeviceState* identity = nullptr);
// The bus registerHotPlug was given, or nullptr.
std::shared_ptr<UsbBus> currentBus();
// Whether a K5 Pro is present that this user may not open (a missing udev rule), with no
// unit open. Set by an arrival whose open is refused ("deviceInaccessible" is posted once),
// cleared by a removal or a unit that opens.
bool unitInaccessible();
// Ends the USB side in a fixed order: the link's channel is closed, the watch ends (its
// thread joined, nothing more posted) and the bus is let go. Safe to call again.
void shutdownHotPlug();

// Calls shutdownHotPlug() on the way out of a program's main(). Declare it after the main
// queue is installed, so that the bus thread, which posts to that queue, ends first.
class UsbShutdown {
 public:
  UsbShutdown() = default;
  ~UsbShutdown() { shutdownHotPlug(); }
  UsbShutdown(const UsbShutdown&) = delete;
  UsbShutdown& operator=(const UsbShutdown&) = delete;
};

// The handlers, public so that tests can drive the exact sequences.
void deviceArrived(const std::vector<std::shared_ptr<UsbCandidate>>& candidates);
// `context` "remove" marks the arming call at start-up, which posts nothing.
void deviceRemoved(const char* context = nullptr);

// Identity formation.
// "102" → "1.02", "12" → "1.2"; a text of fewer than two characters is returned as is.
std::string formatDeviceVersion(const std::string& versionText);
// The integer of the leading decimal digits: "102" → 102, "10a" → 10, "" → 0.
std::int64_t firmwareNumber(const std::string& versionText);
// Four serial bytes as upper-case hex: 1A 2B 00 FF → "1A2B00FF".
std::string serialText(const std::uint8_t (&serial)[4]);
// Four upper-case hex digits, as the model rule and the crash report write the IDs.
std::string hex4(std::uint16_t id);

// The rules by which the interface is recognised among the audio system's devices.
// isUsb: the device's transport type is USB.
bool matchesByUid(bool isUsb, const std::string& deviceUid, const std::string& announcedUid);
// Writes "item.modelUID==<modelUid>" before testing; the model UID split at ':' must have
// exactly three parts, the first two the vendor and product IDs as four upper-case hex digits.
bool matchesByModel(bool isUsb, const std::string& modelUid);

}  // namespace k5
