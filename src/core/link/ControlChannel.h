#pragma once
// One synchronous USB control transfer on endpoint 0: the whole of what the device link
// needs from a USB stack. Implemented over libusb (LibusbControlChannel) and by the
// emulated K5 Pro (EmulatedChannel).
#include <cstdint>

namespace k5 {

// Status of a transfer the device did not answer within the timeout (libusb's
// LIBUSB_ERROR_TIMEOUT; the emulated unit reports the same).
inline constexpr int kTransferTimedOut = -7;
// The device may not be opened by this user (libusb's LIBUSB_ERROR_ACCESS).
inline constexpr int kAccessDenied = -3;

struct ControlSetup {
  std::uint8_t bmRequestType = 0;
  std::uint8_t bRequest = 0;
  std::uint16_t wValue = 0;
  std::uint16_t wIndex = 0;
  std::uint16_t wLength = 0;
};

class ControlChannel {
 public:
  virtual ~ControlChannel() = default;
  // Carries out one transfer with `data` as the data stage (wLength bytes; direction from
  // bmRequestType bit 7). Returns 0 on success, another value on failure (libusb's status
  // codes, kTransferTimedOut among them). `moved` is set
  // to the number of data bytes actually moved, also on failure.
  virtual int controlTransfer(const ControlSetup& setup, std::uint8_t* data, std::uint32_t& moved) = 0;
};

}  // namespace k5
