#pragma once
// Where discovery finds K5 Pro units: the real USB bus (LibusbBus) or the emulated one
// (EmulatedBus). Discovery itself (Discovery.h) is written once against this interface.
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/link/ControlChannel.h"

namespace k5 {

// A matching device as the bus reports it, not yet opened.
class UsbCandidate {
 public:
  virtual ~UsbCandidate() = default;
  virtual std::uint16_t vendorId() const = 0;
  virtual std::uint16_t productId() const = 0;
  virtual std::uint16_t release() const = 0;  // bcdDevice
  // Where the device sits on the bus ("1-7": bus and address), unique while it is plugged;
  // "" when the bus cannot tell. Tells a second announcement of one device from a new one.
  virtual std::string location() const { return {}; }
  // Opens the device and its first interface for control requests on the default pipe,
  // claiming nothing exclusively. On failure returns nullptr and sets `error` to the
  // stack's status code and `stage` to which step failed.
  enum class Stage { Device, InterfaceList, NoInterface, Interface, InterfaceNumber };
  virtual std::shared_ptr<ControlChannel> open(int& error, Stage& stage) = 0;
};

class UsbBus {
 public:
  virtual ~UsbBus() = default;

  // Devices matching vendor/product that are present now.
  virtual std::vector<std::shared_ptr<UsbCandidate>> present() = 0;

  // Starts watching for arrivals and removals of matching devices. Both callbacks run on
  // the main queue. Returns false (with a diagnostic) when watching cannot start.
  virtual bool watch(std::function<void(std::vector<std::shared_ptr<UsbCandidate>>)> arrived,
                     std::function<void()> removed) = 0;
  // Ends the watch: no callback is posted after it returns. Threads the bus runs are joined.
  virtual void stop() {}

  // Product name ("USB Product Name") of the device with these IDs at `location` (as
  // UsbCandidate::location() gives it), or "". With an empty location: the last present one.
  virtual std::string productName(std::uint16_t vendor, std::uint16_t product, const std::string& location) = 0;
  // UID that the audio layer gives the audio device of that device, or "" when it carries none.
  virtual std::string audioDeviceUid(std::uint16_t vendor, std::uint16_t product, const std::string& location) = 0;
};

}  // namespace k5
