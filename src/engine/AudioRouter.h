#pragma once
// The audio device manager: builds one capture unit per input channel and one playback
// unit per output channel of the interface (hardware device) and the virtual loopback
// device (null device), hands them to the device state it was given, restores the routes
// the user had, follows the aggregate device's sample rate and carries out route changes.
// It sends nothing to the unit itself.
//
// Threads: everything here runs on the main thread: construction, reconfigure, setRoute,
// and every rebuild, also the one after a sample-rate change, which the
// listener (on the audio system's background queue) only passes on to the main queue. So a
// rebuild, which replaces the unit lists, never overlaps a route change that reads them.
// The hand-over of the new units to the device state runs on the background queue, in the
// order of the builds; `state` must outlive the router and the tasks it queued.
#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "core/state/DeviceState.h"
#include "engine/AudioHardware.h"
#include "engine/CaptureUnit.h"
#include "engine/PlaybackUnit.h"

namespace k5 {

class AudioRouter : public std::enable_shared_from_this<AudioRouter> {
 public:
  static constexpr double kSampleRateQuietTime = 3.0;

  // The first connection: installs the sample-rate listener on the aggregate device and
  // builds the units with the stored routes of `state`'s firmware mode.
  static std::shared_ptr<AudioRouter> create(DeviceState& state, std::shared_ptr<AudioDevice> aggregateDevice,
                                                std::shared_ptr<AudioDevice> loopbackDevice,
                                                std::shared_ptr<AudioDevice> interfaceDevice);
  ~AudioRouter();

  // Later connections: rebuilds, keeping
  // started units' routes (not the stored map) when the firmware mode and channel layout
  // are those of the current units; after a mode change the new mode's stored map is
  // restored instead.
  void reconfigure(std::shared_ptr<AudioDevice> aggregateDevice, std::shared_ptr<AudioDevice> loopbackDevice,
                   std::shared_ptr<AudioDevice> interfaceDevice);
  void setDevices(std::shared_ptr<AudioDevice> aggregateDevice, std::shared_ptr<AudioDevice> loopbackDevice,
                  std::shared_ptr<AudioDevice> interfaceDevice, bool restore);
  void buildUnits(bool restore);
  // Switches 0-based `source` into (on = 1) or out of (on = 0) playback unit `destination`
  // and rewrites the stored map. Out-of-range indices are ignored (the map is still
  // rewritten when the destination exists).
  void setRoute(std::int64_t source, std::int64_t destination, int on);
  // Sets the gain (0..100) of 1-based source `row` on 1-based destination `column`'s mixer
  // (its input elements 2(row−1) and 2(row−1)+1). False without an aggregate device, or
  // for a column or row outside the units; a failed element write prints "Error: " and the
  // status, and the other element is still written.
  bool setCrosspointGain(int row, int column, float gain);
  // Sets the linear gain of destination columns `firstColumn` and `firstColumn + 1` (their
  // mixers' master element). False, with nothing changed, when either is missing.
  bool setPairGain(int firstColumn, double gain);
  // Runs on the main thread at the end of every build, once the new units exist (their
  // hand-over to the device state may still be on its way): the owner puts the gains the
  // new units start without back.
  std::function<void()> onUnitsBuilt;
  // The property-listener procedure (audio system's background queue): hands the change
  // to the main queue.
  static int onSampleRateProperty(AudioObjectID id, std::uint32_t count, const PropertyAddress* addresses, void* context);

  const CaptureUnitList& inputUnits() const { return inputUnits_; }
  const PlaybackUnitList& outputUnits() const { return outputUnits_; }
  std::shared_ptr<AudioDevice> aggregateDevice() const { return aggregationDevice_; }
  std::shared_ptr<AudioDevice> loopbackDevice() const { return nullAudioDevice_; }
  std::shared_ptr<AudioDevice> interfaceDevice() const { return hardwareDevice_; }
  // Re-marks the sample-rate menu after a rate change (main thread); set by the shell.
  std::function<void(double rate)> onSampleRateMenu;

 private:
  explicit AudioRouter(DeviceState& state) : state_(state) {}
  void storeChannelMap();
  // A sample-rate change of the aggregate device (main thread).
  void sampleRateChanged();

  DeviceState& state_;
  CaptureUnitList inputUnits_;
  PlaybackUnitList outputUnits_;
  // The firmware mode and source count the current units were built for; their routes
  // are stored under that mode's key.
  std::optional<std::int64_t> builtMode_;
  std::size_t builtSources_ = 0;
  std::shared_ptr<AudioDevice> aggregationDevice_, nullAudioDevice_, hardwareDevice_;
  PropertyAddress propAddress_{PropertySelector::nominalSampleRate};
  // A rate change is on its way to the main queue (set by the listener, cleared there).
  std::atomic<bool> rateChangePending_{false};
  // The listener's context: a weak reference kept for the whole run (the listener is
  // never removed).
  std::weak_ptr<AudioRouter>* listenerContext_ = nullptr;
};

}  // namespace k5
