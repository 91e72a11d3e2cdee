#pragma once
// The emulated K5 Pro: answers the whole vendor command set from its own state, as the
// unit does over USB, and can inject faults. Together with EmulatedBus it is the demo
// mode's device and the fixture of most tests.
//
// Behaviour worth knowing:
//  - SetFirmwareMode takes effect only after a restart: the device asks its restart
//    hook (EmulatedBus: removal, then arrival with the new mode) and meanwhile keeps
//    answering with the old mode. Without a hook the mode applies at the next load().
//  - DSP parameters are a 284-byte image: SetDspParam writes one value at the offset of
//    its address (the unit's own map; an address without a parameter stalls), GetDspBlock
//    returns slices of it, block 0x85 returns twelve moving meter levels.
//  - Faults: failNext(n) fails the next n transfers, shortNext(n) makes the next n reads
//    move one byte less than asked, setRemoved(true) fails every transfer, setWedged(true)
//    lets every transfer time out (kTransferTimedOut) as a unit that stopped answering.
//
// Thread-safety: every public call takes an internal mutex.
#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/link/ControlChannel.h"

namespace k5 {

// UID and model UID of the emulated unit's audio device; the simulated audio backend
// creates its device with these.
inline constexpr const char* kEmulatedAudioUid = "sim:K5Pro";

struct EmulatedState {
  std::array<std::uint8_t, 2> inputVolume{20, 0};         // gain steps 0..54
  std::array<std::uint8_t, 4> outputVolume{77, 77, 87, 87};  // bytes 27..127
  std::array<std::uint8_t, 2> inputMute{0, 0};
  std::array<std::uint8_t, 4> outputMute{0, 0, 0, 0};
  std::array<std::uint8_t, 2> phantom{0, 0};
  std::uint8_t hi = 0;
  std::uint8_t otg = 0;
  std::array<std::uint8_t, 4> serial{0x1A, 0x2B, 0x3C, 0x4D};
  std::uint16_t bcdDevice = 0x0102;
  std::string productName = "K5 Pro";
  std::uint8_t firmwareMode = 2;
  std::uint8_t pendingMode = 0;  // set by SetFirmwareMode, applied at restart
  std::uint8_t dspEditing = 0;
  std::uint8_t btEnable = 0;
  std::uint8_t backupState = 0;
  std::array<std::uint8_t, 284> dspImage{};
  std::array<std::uint8_t, 284> dspStored{};  // what SaveDSP1Params kept

  bool operator==(const EmulatedState&) const = default;
};

class EmulatedK5Pro {
 public:
  EmulatedK5Pro();

  // One control transfer, as the USB stack would carry it. 0 = success.
  int handle(const ControlSetup& setup, std::uint8_t* data, std::uint32_t& moved);

  EmulatedState state() const;
  void setState(const EmulatedState& s);
  // Channel count per direction of a firmware mode (1→10, 2→14, 3→8, 4→8; else 0).
  static int channelCount(int mode);
  int channelCount() const;

  // Faults.
  void failNext(int count);
  void shortNext(int count);
  void setRemoved(bool removed);
  bool removed() const;
  void setWedged(bool wedged);

  // Called when the device restarts itself after SetFirmwareMode.
  void setRestartHook(std::function<void()> hook);
  // Asks for firmware mode `mode` (1..4) as the SetFirmwareMode request does: pending until
  // the restart, which the restart hook starts.
  void requestFirmwareMode(std::uint8_t mode);
  // Applies a pending firmware mode (the device has restarted).
  void completeRestart();

  // Persistence for the demo: JSON state file. load() of a missing file keeps the factory
  // state and returns true; a corrupt file returns false with `error`.
  bool load(const std::string& path, std::string& error);
  bool save(const std::string& path, std::string& error) const;
  // The state file the command-line tool's --demo and the demo panel share: $K5_DEMO_STATE,
  // else $XDG_STATE_HOME/k5-pro-controller/demo-device.json (~/.local/state without it).
  static std::string defaultStatePath();

  // Counts of transfers seen (tests).
  int transfers() const;

  static std::array<std::uint8_t, 284> factoryDspImage();

 private:
  int vendorWrite(const ControlSetup& s, const std::uint8_t* data);
  int vendorRead(const ControlSetup& s, std::uint8_t* data, std::uint32_t& moved);
  void meterBlock(std::uint8_t* out) const;

  mutable std::mutex mutex_;
  EmulatedState s_;
  int failNext_ = 0;
  int shortNext_ = 0;
  bool removed_ = false;
  bool wedged_ = false;
  int transfers_ = 0;
  std::function<void()> restartHook_;
};

// The control channel onto an emulated unit.
class EmulatedChannel : public ControlChannel {
 public:
  explicit EmulatedChannel(std::shared_ptr<EmulatedK5Pro> device) : device_(std::move(device)) {}
  int controlTransfer(const ControlSetup& setup, std::uint8_t* data, std::uint32_t& moved) override {
    return device_->handle(setup, data, moved);
  }

 private:
  std::shared_ptr<EmulatedK5Pro> device_;
};

}  // namespace k5
