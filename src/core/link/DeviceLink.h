#pragma once
// The device link: one function per vendor control request of the K5 Pro, sharing one
// process-wide interface handle that discovery sets when the device is found.
//
// Contract of every request function (main thread only):
//  - no interface handle: returns false at once; nothing is sent, printed or written
//    (GetFirmwareVersion gives "4");
//  - failed transfer: one diagnostic line on standard output, outputs left as the caller
//    set them, returns false. A read whose reply is shorter than asked counts as failed
//    (GetDspBlock excepted: it hands the count back and its callers check it);
//  - success: returns true; reads write their outputs.
// Callers that follow the device's own convention ignore the result; the command-line
// tool uses it for its exit status.
//
// Wire encoding: vendor writes are bmRequestType 0x40 / bRequest 0x03, vendor reads
// 0xC0 / 0x00; wIndex names the command, wValue the channel or sub-item. Volume bytes
// travel complemented (~v).
#include <cstdint>
#include <memory>
#include <string>

#include "core/link/ControlChannel.h"

namespace k5::DeviceLink {

inline constexpr std::uint8_t kVendorWrite = 0x40;
inline constexpr std::uint8_t kVendorRead = 0xC0;
inline constexpr std::uint8_t kStandardRead = 0x80;
inline constexpr std::uint8_t kVendorWriteRequest = 0x03;
inline constexpr std::uint8_t kVendorReadRequest = 0x00;
inline constexpr std::uint8_t kGetDescriptor = 0x06;

// Direction byte of the volume and mute commands.
inline constexpr std::uint8_t kDirOutput = 0;
inline constexpr std::uint8_t kDirInput = 1;

// Output values 0..100 of the panel travel as volume bytes 27..127.
inline constexpr int kOutputVolumeOffset = 27;

// The interface handle. Discovery replaces it on each arrival; a removal leaves it (each
// request then only prints its diagnostic until the next arrival).
void setInterface(std::shared_ptr<ControlChannel> channel);
std::shared_ptr<ControlChannel> interface();

// A wedged device answers no request and each one blocks the main thread for the whole
// transfer timeout; the 0.1 s poll makes about a dozen of them per tick. While a PollRound
// lives, the first request that times out ends the round: every later request of it
// returns false at once without a transfer and without a diagnostic line. The next round
// tries again with its first request.
class PollRound {
 public:
  PollRound();
  ~PollRound();
  PollRound(const PollRound&) = delete;
  PollRound& operator=(const PollRound&) = delete;
  // Whether a request of this round timed out (the rest of it is skipped).
  bool gaveUp() const;
};

// Whether the device's last transfer timed out and no transfer has been answered since (a
// new interface starts answered). Readers that can wait for the device to recover (the
// DSP meters) skip their reads meanwhile.
bool deviceUnanswered();

bool SetVolume(std::uint8_t dir, std::uint8_t ch, std::uint8_t volume);
bool GetVolume(std::uint8_t dir, std::uint8_t ch, std::uint8_t& volume);
bool SetMute(std::uint8_t dir, std::uint8_t ch, std::uint8_t muted);
bool GetMute(std::uint8_t dir, std::uint8_t ch, std::uint8_t& muted);
bool Set48V(std::uint16_t input, std::uint8_t on);
bool Get48V(std::uint16_t input, std::uint8_t& on);
bool Set4DBu(std::uint16_t output, std::uint8_t on);
bool Get4DBu(std::uint16_t output, std::uint8_t& on);
bool GetOTG(std::uint16_t port, std::uint8_t& connected);
bool GetSN(std::uint8_t (&serial)[4]);
bool SetDspParam(std::uint8_t feature, std::uint8_t channel, std::uint8_t function, std::uint8_t no, float value);
// `count` receives the bytes moved after every attempted transfer.
bool GetDspBlock(std::uint8_t block, std::uint8_t sub, std::uint8_t* buffer, std::uint32_t& count, std::uint16_t length);
bool SetDSP1State(std::uint8_t state);
bool SaveDSP1Params();
bool SetFirmwareMode(std::uint8_t mode);
bool GetFirmwareMode(std::uint8_t& mode);
// bcdDevice of the device descriptor as "%02x" text: 0x0102 → "102". A read that fails or
// comes back short gives "" (unknown), not the text of an all-zero descriptor.
std::string GetFirmwareVersion();

// Requests of the device's command set that no operation of the panel issues.
bool SetBTEnable(std::uint8_t on);
bool GetBTEnable(std::uint8_t& on);
bool GetBTA2DPStatus(std::uint8_t& status);
bool GetBTMac(std::uint16_t& mac);
bool SetBackupState(std::uint8_t state);
bool GetBackupState(std::uint8_t& state);
bool GetDSP(std::uint16_t selector, std::uint8_t* buffer, std::uint32_t& count, std::uint16_t length);

}  // namespace k5::DeviceLink
