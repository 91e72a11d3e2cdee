#include "core/link/Discovery.h"

#include <cctype>
#include <cstdio>

#include "core/link/DeviceLink.h"
#include "core/link/UsbIds.h"
#include "core/state/NotificationCenter.h"
#include "core/state/NotificationNames.h"
#include "core/state/DeviceState.h"
#include "core/util/Diagnostics.h"

namespace k5 {

namespace {
std::shared_ptr<UsbBus> g_bus;
// Where an opened unit's identity goes.
DeviceState* g_identity = nullptr;
// Bus location of the unit the link has open, "" when none (or the bus cannot tell).
std::string g_openLocation;
// A unit is present that this user may not open (and none is open).
bool g_inaccessible = false;
}  // namespace

std::shared_ptr<UsbBus> currentBus() {
  return g_bus;
}

void registerHotPlug(std::shared_ptr<UsbBus> bus, DeviceState* identity) {
  if (g_bus && g_bus != bus) g_bus->stop();
  g_bus = std::move(bus);
  g_identity = identity;
  g_openLocation.clear();
  g_inaccessible = false;
  if (!g_bus) return;
  // Watch first, then look at what is present: a unit plugged in between is then both
  // present and announced (the second announcement is recognised by its bus location),
  // never neither.
  g_bus->watch([](std::vector<std::shared_ptr<UsbCandidate>> c) { deviceArrived(c); }, [] { deviceRemoved(); });
  deviceArrived(g_bus->present());
  deviceRemoved("remove");
}

void shutdownHotPlug() {
  DeviceLink::setInterface(nullptr);
  if (g_bus) g_bus->stop();
  g_bus.reset();
  g_identity = nullptr;
  g_openLocation.clear();
  g_inaccessible = false;
}

bool unitInaccessible() { return g_inaccessible; }

void deviceArrived(const std::vector<std::shared_ptr<UsbCandidate>>& candidates) {
  std::shared_ptr<ControlChannel> opened;
  std::string location, deniedLocation;
  for (const auto& c : candidates) {
    if (!c->location().empty() && c->location() == g_openLocation && DeviceLink::interface()) continue;
    diagLine("while .....1");
    if (c->vendorId() != kVendorId) {
      diagPrintf("Found unwanted device (vendor = %d, product = %d ，release = %d)\n", c->vendorId(), c->productId(),
                 c->release());
      continue;
    }
    int error = 0;
    UsbCandidate::Stage stage{};
    opened = c->open(error, stage);
    if (opened) {
      diagLine("create interface iterator");
      location = c->location();
      break;
    }
    switch (stage) {
      case UsbCandidate::Stage::Device:
        diagPrintf("Unable to create a plug-in (%08x)\n", error);
        if (error == kAccessDenied) deniedLocation = c->location().empty() ? "?" : c->location();
        break;
      case UsbCandidate::Stage::InterfaceList:
        diagPrintf("Unable to create interface iterator: %08x\n", error);
        break;
      case UsbCandidate::Stage::NoInterface:
        break;
      case UsbCandidate::Stage::Interface:
        diagPrintf("Couldn't create interface interface: (%08x)\n", error);
        break;
      case UsbCandidate::Stage::InterfaceNumber:
        diagPrintf("Could not retriev interface #: (%08x)\n", error);
        break;
    }
  }
  if (!opened) {
    // A unit the user may not open is there all the same: say so rather than "not connected".
    if (!deniedLocation.empty() && !DeviceLink::interface() && !g_inaccessible) {
      g_inaccessible = true;
      diagLine("The K5 Pro is present but this user may not open it: install the udev rule "
               "(70-k5-pro.rules) and plug the unit in again");
      NotificationCenter::defaultCenter().post(notes::deviceInaccessible);
    }
    return;
  }
  DeviceLink::setInterface(opened);
  g_openLocation = location;
  g_inaccessible = false;

  // The strings of the unit just opened, not of another one with the same IDs.
  if (g_identity) {
    auto& s = *g_identity;
    s.deviceName = g_bus ? g_bus->productName(kVendorId, kProductId, location) : std::string();
    const std::string version = DeviceLink::GetFirmwareVersion();
    s.hasOtgPort = true;
    s.deviceVersion = formatDeviceVersion(version);
    s.firmware = firmwareNumber(version);
    std::uint8_t serial[4] = {0, 0, 0, 0};
    DeviceLink::GetSN(serial);
    s.deviceSn = serialText(serial);
  }

  const std::string uid = g_bus ? g_bus->audioDeviceUid(kVendorId, kProductId, location) : std::string();
  NotificationCenter::defaultCenter().post(notes::rawDeviceAdded, {}, {{"uid", uid}});
}

void deviceRemoved(const char* context) {
  if (context && std::string_view(context) == "remove") return;
  g_openLocation.clear();
  g_inaccessible = false;
  NotificationCenter::defaultCenter().post(notes::rawDeviceRemoved);
}

std::string formatDeviceVersion(const std::string& text) {
  if (text.size() < 2) return text;
  return text.substr(0, 1) + "." + text.substr(1);
}

std::int64_t firmwareNumber(const std::string& text) {
  std::int64_t n = 0;
  for (char c : text) {
    if (!std::isdigit(static_cast<unsigned char>(c))) break;
    if (n > (INT64_MAX - 9) / 10) break;  // absurdly long text: keep what fits
    n = n * 10 + (c - '0');
  }
  return n;
}

std::string serialText(const std::uint8_t (&serial)[4]) {
  char text[9];
  std::snprintf(text, sizeof text, "%02X%02X%02X%02X", serial[0], serial[1], serial[2], serial[3]);
  return text;
}

std::string hex4(std::uint16_t id) {
  char text[5];
  std::snprintf(text, sizeof text, "%04X", id);
  return text;
}

bool matchesByUid(bool isUsb, const std::string& deviceUid, const std::string& announcedUid) {
  return isUsb && deviceUid == announcedUid;
}

bool matchesByModel(bool isUsb, const std::string& modelUid) {
  diagLine("item.modelUID==" + modelUid);
  if (!isUsb) return false;
  std::vector<std::string> parts;
  std::size_t start = 0;
  for (;;) {
    const auto colon = modelUid.find(':', start);
    parts.push_back(modelUid.substr(start, colon == std::string::npos ? std::string::npos : colon - start));
    if (colon == std::string::npos) break;
    start = colon + 1;
  }
  return parts.size() == 3 && parts[0] == hex4(kVendorId) && parts[1] == hex4(kProductId);
}

}  // namespace k5
