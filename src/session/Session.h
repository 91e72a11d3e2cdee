#pragma once
// The panel's session, without any widget: it follows the unit on the USB bus and its audio
// devices through the connect sequence, polls the unit's controls ten times a second and
// carries out their writes, and owns the audio router and the route matrix. The window,
// the session bus and the tests all drive this one object, so routing runs whether a window
// is shown or not.
//
//   noUnit ── arrival ──▶ waitingForAudio ──(audio device listed, or 2 s)──▶ checkingMode
//   checkingMode ──(1 s, firmware mode read)──▶ running | controlsOnly | wrongMode
//   any ── removal ──▶ noUnit          noUnit ── refused open ──▶ noAccess
//   running ── the audio server drops the interface or loopback ──▶ controlsOnly
//   controlsOnly ── both listed again ──▶ checkingMode
//
// Threads: main thread only; the signals are emitted there.
#include <QObject>
#include <QTimer>
#include <array>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/link/Controls.h"
#include "core/state/NotificationCenter.h"
#include "dsp/SettingsFile.h"
#include "engine/AudioHardware.h"

namespace k5 {

class AudioRouter;
class DeviceState;
class UsbBus;
class RouteMatrix;

enum class Connection {
  noUnit,           // no unit on the bus, or it just left
  noAccess,         // a unit is present that this user may not open
  waitingForAudio,  // the unit arrived; the audio server has not listed its audio device yet
  checkingMode,     // about to read the firmware mode
  running,          // controls and routes
  controlsOnly,     // the unit's controls without routes (see routingGap())
  wrongMode,        // the audio device's channels are not those of the firmware mode
};
const char* connectionName(Connection c);

// Why a connected unit has no routes.
enum class RoutingGap { none, noAudioServer, interfaceNotListed, noLoopback, noAggregate };

class Session : public QObject {
  Q_OBJECT
 public:
  // Seconds the audio server may take to list the interface after its USB arrival before
  // the session starts on the unit's controls alone.
  static constexpr double kAudioDeviceWaitSeconds = 2.0;
  // From the connect to the firmware-mode read, and to the menus' refresh.
  static constexpr double kModeCheckDelay = 1.0;
  static constexpr double kMenusDelay = 2.0;
  static constexpr int kPollIntervalMs = 100;
  // The loopback device's UID and the aggregate device's name.
  static constexpr const char* kLoopbackUid = "ZEL Nova Device_UID";
  static constexpr const char* kAggregateName = "ZEL Nova Aggregation K5 P";

  // After a reconnect of the routes, the stored levels go to the unit this much later.
  static constexpr double kVolumeRestoreDelay = 1.5;

  // `state`: what is known of the unit and its routes (it outlives the session); `bus`:
  // where the unit is found (libusb, or the emulated bus of the demo and tests); `audio`:
  // the audio layer, or nullptr while no audio server answers.
  Session(DeviceState& state, std::shared_ptr<UsbBus> bus, std::shared_ptr<AudioHardware> audio,
          QObject* parent = nullptr);
  ~Session() override;

  // Starts following the bus (a unit already plugged in arrives now) and the poll.
  void start();

  DeviceState& state() { return state_; }
  // The settings file (export and import) of this session's state.
  SettingsFile settingsFile() { return SettingsFile(state_); }
  const DeviceState& state() const { return state_; }
  Connection connection() const { return connection_; }
  bool unitPresent() const { return unitPresent_; }
  // Firmware mode read at the last connect (0 before any).
  int firmwareMode() const { return firmwareMode_; }
  RoutingGap routingGap() const;
  // What was looked for when no audio server answered ("PipeWire: …"), for the notice.
  std::string audioLookedFor;

  // An audio layer found after start-up: a unit running on its controls alone gets routes.
  void attachAudioHardware(std::shared_ptr<AudioHardware> hardware);
  const std::shared_ptr<AudioHardware>& audioHardware() const { return audio_; }
  const std::shared_ptr<AudioRouter>& router() const { return router_; }
  const std::shared_ptr<AudioDevice>& aggregateDevice() const { return aggregateDevice_; }
  const std::shared_ptr<AudioDevice>& loopbackDevice() const { return loopbackDevice_; }
  const std::shared_ptr<AudioDevice>& interfaceDevice() const { return interfaceDevice_; }
  RouteMatrix& routes() { return *routes_; }

  // --- the unit's controls (the rows of controls()) ---
  // The value last read or written: for the levels and switches the device state's copy
  // (which a settings import sets too), for the others nothing before the first read.
  std::optional<int> value(ControlId id) const;
  // Reads one control now; a changed value is announced.
  std::optional<int> read(ControlId id);
  // Reads `ids` in order as one round: after a transfer timeout the rest is not asked and
  // stays empty, like every read that failed.
  std::vector<std::optional<int>> readRound(std::span<const ControlId> ids);
  // Writes one control; on success the value is kept (and announced when it changed).
  bool write(ControlId id, int value);
  // One poll round while polling is on: every polled control in order; after a transfer
  // timeout the rest of the round sends nothing. Runs by itself every 0.1 s.
  void pollOnce();
  // Whether the poll reads now: the session opens it once a connected unit's firmware mode
  // is known and shuts it while no unit is connected and during a settings import; a
  // control the user moves holds it meanwhile (PollGate).
  bool pollEnabled() const;
  void holdPoll(const void* holder, bool held);
  // Sends the kept levels and switches to the unit (after a settings import) and announces
  // them; false when the unit did not take every one.
  bool pushStoredStateToUnit();
  // After a settings import: the levels and switches go to the unit, the imported sample
  // rate to the aggregate device, the imported routes to the engine and the views.
  void applyImportedSettings();

 signals:
  void connectionChanged(k5::Connection state);
  void controlChanged(k5::ControlId id, int value);
  // The menus' rates and firmware mode are due to be refreshed (2 s after a connect).
  void menusDue(int mode);

 private:
  void unitArrived(const std::string& uid);
  void unitLeft();
  void audioDevicesAdded(const AudioDeviceList& added);
  void audioDevicesRemoved(const AudioDeviceList& removed);
  // The unit or its audio devices left: pending connect steps end, the engine's units stop
  // and their meters fall to zero, and no rate change rebuilds them until the next build.
  void dropAudio();
  bool findInterfaceAudioDevice(bool byModel);
  void connectAudio();
  void startWithoutAudioDevice();
  void checkFirmwareMode();
  void setConnection(Connection c);
  void remember(ControlId id, int value);
  void applyImportedSampleRate();

  DeviceState& state_;
  std::shared_ptr<UsbBus> bus_;
  std::shared_ptr<AudioHardware> audio_;
  std::shared_ptr<AudioRouter> router_;
  std::shared_ptr<AudioDevice> aggregateDevice_, loopbackDevice_, interfaceDevice_;
  std::string previousAggregateUid_;
  std::unique_ptr<RouteMatrix> routes_;
  Connection connection_ = Connection::noUnit;
  bool unitPresent_ = false;
  std::string announcedUid_;
  // Bumped by every arrival, connect and removal: delayed steps of an earlier one stop.
  unsigned generation_ = 0;
  int firmwareMode_ = 0;
  // The last values of the controls the device state does not keep.
  std::array<std::optional<int>, kControlCount> values_{};
  QTimer pollTimer_;
  std::vector<ObserverToken> observers_;
};

}  // namespace k5
