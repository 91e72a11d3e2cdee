#include "session/Session.h"

#include <QPointer>
#include <algorithm>
#include <cstdlib>

#include "core/link/DeviceLink.h"
#include "core/link/Discovery.h"
#include "core/state/DeviceState.h"
#include "core/state/NotificationNames.h"
#include "core/util/MainQueue.h"
#include "dsp/SettingsFile.h"
#include "engine/AudioRouter.h"
#include "engine/RoutingModel.h"
#include "session/RouteMatrix.h"

namespace k5 {

namespace {

// The device state keeps the last value of each level and switch (the settings file
// exports them); the session reads and writes them through here.
std::optional<int> mirrored(const DeviceState& s, ControlId id) {
  switch (id) {
    case ControlId::micGain: return static_cast<int>(s.micGain);
    case ControlId::instGain: return static_cast<int>(s.instGain);
    case ControlId::hpVolume: return static_cast<int>(s.headphoneVolume);
    case ControlId::lineVolume: return static_cast<int>(s.lineVolume);
    case ControlId::micMute: return static_cast<int>(s.micMuteState);
    case ControlId::instMute: return static_cast<int>(s.instMuteState);
    case ControlId::mic48v: return static_cast<int>(s.mic48VState);
    case ControlId::inst48v: return static_cast<int>(s.inst48VState);
    case ControlId::hpMute: return static_cast<int>(s.hpMuteState);
    case ControlId::hpHi: return static_cast<int>(s.hpHiState);
    case ControlId::lineMute: return static_cast<int>(s.lineOutMuteState);
    case ControlId::firmwareMode:
    case ControlId::otg: break;
  }
  return std::nullopt;
}

void setMirrored(DeviceState& s, ControlId id, int v) {
  switch (id) {
    case ControlId::micGain: s.micGain = v; break;
    case ControlId::instGain: s.instGain = v; break;
    case ControlId::hpVolume: s.headphoneVolume = v; break;
    case ControlId::lineVolume: s.lineVolume = v; break;
    case ControlId::micMute: s.micMuteState = v; break;
    case ControlId::instMute: s.instMuteState = v; break;
    case ControlId::mic48v: s.mic48VState = v; break;
    case ControlId::inst48v: s.inst48VState = v; break;
    case ControlId::hpMute: s.hpMuteState = v; break;
    case ControlId::hpHi: s.hpHiState = v; break;
    case ControlId::lineMute: s.lineOutMuteState = v; break;
    case ControlId::firmwareMode:
    case ControlId::otg: break;
  }
}

}  // namespace

const char* connectionName(Connection c) {
  switch (c) {
    case Connection::noUnit: return "no unit";
    case Connection::noAccess: return "no access";
    case Connection::waitingForAudio: return "waiting for audio";
    case Connection::checkingMode: return "checking the firmware mode";
    case Connection::running: return "running";
    case Connection::controlsOnly: return "controls only";
    case Connection::wrongMode: return "wrong mode";
  }
  return "";
}

Session::Session(DeviceState& state, std::shared_ptr<UsbBus> bus, std::shared_ptr<AudioHardware> audio,
                 QObject* parent)
    : QObject(parent),
      state_(state),
      bus_(std::move(bus)),
      audio_(std::move(audio)),
      routes_(std::make_unique<RouteMatrix>(*this)) {
  pollTimer_.setInterval(kPollIntervalMs);
  connect(&pollTimer_, &QTimer::timeout, this, &Session::pollOnce);
  observers_.push_back(
      observe(notes::rawDeviceAdded, [this](const Notification& n) { unitArrived(n.info<std::string>("uid")); }));
  observers_.push_back(observe(notes::rawDeviceRemoved, [this](const Notification&) { unitLeft(); }));
  observers_.push_back(observe(notes::deviceInaccessible, [this](const Notification&) {
    if (!unitPresent_) setConnection(Connection::noAccess);
  }));
  observers_.push_back(observe(notes::deviceListChanged, [this](const Notification& n) {
    audioDevicesRemoved(n.info<AudioDeviceList>("removedDevices"));
    audioDevicesAdded(n.info<AudioDeviceList>("addedDevices"));
  }));
  observers_.push_back(observe(notes::settingsImported, [this](const Notification&) {
    if (unitPresent_) applyImportedSettings();
  }));
}

Session::~Session() {
  observers_.clear();
  pollTimer_.stop();
}

void Session::start() {
  registerHotPlug(bus_, &state_);
  pollTimer_.start();
}

RoutingGap Session::routingGap() const {
  if (!audio_) return RoutingGap::noAudioServer;
  if (!interfaceDevice_) return RoutingGap::interfaceNotListed;
  if (!loopbackDevice_) return RoutingGap::noLoopback;
  if (!aggregateDevice_) return RoutingGap::noAggregate;
  return RoutingGap::none;
}

void Session::setConnection(Connection c) {
  if (c == connection_) return;
  connection_ = c;
  emit connectionChanged(c);
}

// --- the connect sequence ---------------------------------------------------------------

void Session::unitArrived(const std::string& uid) {
  state_.timestamp = MainQueue::main().now();
  unitPresent_ = true;
  announcedUid_ = uid;
  setConnection(Connection::waitingForAudio);
  if (interfaceDevice_) return;
  // The audio device may be listed already (a replug the audio server did not see, a unit
  // present at start): by the card the USB device announced, or by model where the
  // announcement could not name one.
  if (findInterfaceAudioDevice(/*byModel=*/announcedUid_.empty())) {
    connectAudio();
    return;
  }
  // The unit's own controls need no audio device. The audio server usually lists the
  // interface a moment after the USB arrival (audioDevicesAdded then connects it); if it
  // has not by then, start on the controls alone and let routing join later.
  const unsigned arrival = ++generation_;
  QPointer<Session> self(this);
  MainQueue::main().after(kAudioDeviceWaitSeconds, [self, arrival] {
    if (self && self->generation_ == arrival) self->startWithoutAudioDevice();
  });
}

bool Session::findInterfaceAudioDevice(bool byModel) {
  if (!audio_ || (announcedUid_.empty() && !byModel)) return false;
  for (const auto& d : audio_->allDevices()) {
    const bool usb = d->transportType() == TransportType::usb;
    if ((!announcedUid_.empty() && matchesByUid(usb, d->uid().value_or(""), announcedUid_)) ||
        (announcedUid_.empty() && matchesByModel(usb, d->modelUID().value_or("")))) {
      interfaceDevice_ = d;
      return true;
    }
  }
  return false;
}

void Session::audioDevicesAdded(const AudioDeviceList& added) {
  if (added.empty() || !unitPresent_ || !audio_) return;
  const bool loopback = std::any_of(added.begin(), added.end(), [](const auto& d) { return d->uid() == kLoopbackUid; });
  // The loopback device (re)appeared after the interface's: the routes can start now.
  if (interfaceDevice_) {
    if (!loopbackDevice_ && loopback) connectAudio();
    return;
  }
  for (const auto& d : added) {
    if (matchesByModel(d->transportType() == TransportType::usb, d->modelUID().value_or(""))) {
      interfaceDevice_ = d;
      connectAudio();
      return;
    }
  }
  // The loopback device came back alone, beside an interface that stayed listed.
  if (loopback && findInterfaceAudioDevice(/*byModel=*/true)) connectAudio();
}

void Session::audioDevicesRemoved(const AudioDeviceList& removed) {
  auto lost = [&](const std::shared_ptr<AudioDevice>& device) {
    return device && std::any_of(removed.begin(), removed.end(),
                                 [&](const auto& d) { return d->deviceID == device->deviceID; });
  };
  if (!unitPresent_ || !(lost(interfaceDevice_) || lost(loopbackDevice_))) return;
  // The audio server no longer lists the interface or the loopback device (it stopped or is
  // restarting): the routes stop until both are listed again; the unit's controls go on.
  dropAudio();
  loopbackDevice_.reset();
  state_.poll.setOpen(true);
  setConnection(Connection::controlsOnly);
}

void Session::attachAudioHardware(std::shared_ptr<AudioHardware> hardware) {
  if (audio_) return;
  audio_ = std::move(hardware);
  if (unitPresent_ && !interfaceDevice_ && findInterfaceAudioDevice(/*byModel=*/true)) connectAudio();
}

void Session::startWithoutAudioDevice() {
  if (!unitPresent_ || interfaceDevice_) return;
  checkFirmwareMode();
  const unsigned connect = generation_;
  QPointer<Session> self(this);
  MainQueue::main().after(kModeCheckDelay, [self, connect] {
    if (self && self->unitPresent_ && self->generation_ == connect) emit self->menusDue(self->firmwareMode_);
  });
}

void Session::connectAudio() {
  const unsigned connect = ++generation_;  // a pending start without the audio device is not needed now
  const std::string aggUid = "aggregation" + interfaceDevice_->uid().value_or("");
  aggregateDevice_.reset();
  loopbackDevice_.reset();
  for (const auto& d : audio_->allDevices()) {
    const auto uid = d->uid();
    if (uid == aggUid) aggregateDevice_ = d;
    if (uid == kLoopbackUid) loopbackDevice_ = d;
  }
  // Without the loopback device there is nothing to route: the controls start alone.
  if (loopbackDevice_ &&
      (!aggregateDevice_ || (!previousAggregateUid_.empty() && previousAggregateUid_ != aggUid))) {
    aggregateDevice_ = audio_->createAggregateDevice(*interfaceDevice_, loopbackDevice_.get(), kAggregateName, aggUid);
    previousAggregateUid_ = aggUid;
  }
  setConnection(Connection::checkingMode);
  QPointer<Session> self(this);
  MainQueue::main().after(kModeCheckDelay, [self, connect] {
    if (self && self->generation_ == connect) self->checkFirmwareMode();
  });
  MainQueue::main().after(kMenusDelay, [self, connect] {
    if (self && self->generation_ == connect) emit self->menusDue(self->firmwareMode_);
  });
}

void Session::checkFirmwareMode() {
  // A removal meanwhile: this connect is over.
  if (!unitPresent_) return;
  std::uint8_t mode = 0;
  DeviceLink::GetFirmwareMode(mode);
  firmwareMode_ = mode;
  const auto expectedOutputs = static_cast<std::uint32_t>(routing::hardwareChannels(mode));
  if (interfaceDevice_ && expectedOutputs != interfaceDevice_->channels(Direction::output)) {
    setConnection(Connection::wrongMode);
    return;
  }
  auto& s = state_;
  s.firmwareMode = mode;
  const bool routing = routingGap() == RoutingGap::none;
  if (routing) {
    if (router_) {
      if (aggregateDevice_->subDevices().size() >= 2) {
        MainQueue::main().after(kVolumeRestoreDelay, [self = QPointer<Session>(this)] {
          if (self && self->unitPresent_) sendStoredLevels();
        });
        router_->reconfigure(aggregateDevice_, loopbackDevice_, interfaceDevice_);
      }
    } else {
      router_ = AudioRouter::create(state_, aggregateDevice_, loopbackDevice_, interfaceDevice_);
      // Every build starts the units at unity gain: the stored gains go back on them.
      router_->onUnitsBuilt = [self = QPointer<Session>(this)] {
        if (self) self->routes_->applyStoredGains();
      };
      routes_->applyStoredGains();
    }
  }
  // The unit's controls are read from now on, with or without routes (the units, when
  // there are routes, are built by now).
  state_.poll.setOpen(true);
  setConnection(routing ? Connection::running : Connection::controlsOnly);
  NotificationCenter::defaultCenter().post(notes::panelReady);
}

void Session::unitLeft() {
  state_.timestamp = MainQueue::main().now();
  state_.poll.setOpen(false);
  unitPresent_ = false;
  dropAudio();
  setConnection(Connection::noUnit);
}

void Session::dropAudio() {
  ++generation_;
  // Until the next build hands its units over, a rate change rebuilds nothing.
  state_.unitsReady = false;
  interfaceDevice_.reset();
  aggregateDevice_.reset();
  auto quiet = [](const auto& units) {
    if (!units) return;
    for (const auto& u : *units) {
      u->setMeterLevel(0);
      u->stop();
    }
  };
  quiet(state_.inputUnits());
  quiet(state_.outputUnits());
}

// --- controls ---------------------------------------------------------------------------

bool Session::pollEnabled() const { return state_.poll.mayRead(); }
void Session::holdPoll(const void* holder, bool held) { state_.poll.setHeld(holder, held); }

std::optional<int> Session::value(ControlId id) const {
  if (const auto kept = mirrored(state_, id)) return kept;
  return values_[static_cast<std::size_t>(id)];
}

void Session::remember(ControlId id, int v) {
  const auto before = mirrored(state_, id);
  if (!before) {
    // Not kept in the device state (the OTG port, the firmware mode): announced at every read.
    values_[static_cast<std::size_t>(id)] = v;
    emit controlChanged(id, v);
    return;
  }
  if (*before == v) return;
  setMirrored(state_, id, v);
  emit controlChanged(id, v);
}

std::optional<int> Session::read(ControlId id) {
  const auto v = control(id).read();
  if (v) remember(id, *v);
  return v;
}

std::vector<std::optional<int>> Session::readRound(std::span<const ControlId> ids) {
  std::vector<std::optional<int>> values(ids.size());
  const DeviceLink::PollRound round;
  for (std::size_t k = 0; k < ids.size(); ++k) {
    values[k] = control(ids[k]).read();
    if (round.gaveUp()) return values;
    if (values[k]) remember(ids[k], *values[k]);
  }
  return values;
}

bool Session::write(ControlId id, int v) {
  const Control& c = control(id);
  if (!c.writable || v < c.min || v > c.max) return false;
  if (!c.write(v)) return false;
  remember(id, v);
  return true;
}

void Session::pollOnce() {
  // A knob let go after the unit left turns polling back on; there is nothing to read.
  if (!pollEnabled() || !unitPresent_) return;
  auto& s = state_;
  // After the first timeout the rest of the round sends nothing and changes nothing: a
  // wedged unit costs one transfer timeout per round instead of a dozen, and the values
  // stay the last ones read rather than the zeros of a read that never came.
  const DeviceLink::PollRound round;
  bool serialAsked = false;
  for (const Control* c : pollRound()) {
    // A serial number that was not readable at the connect is asked for once more, after
    // the OTG port and before the levels.
    if (c->id != ControlId::otg && !serialAsked) {
      serialAsked = true;
      if (s.deviceSn == "00000000") {
        std::uint8_t sn[4] = {0, 0, 0, 0};
        DeviceLink::GetSN(sn);
        if (round.gaveUp()) return;
        s.deviceSn = serialText(sn);
        NotificationCenter::defaultCenter().post(notes::serialNumberRead);
      }
    }
    if (c->id == ControlId::otg && !s.hasOtgPort) continue;
    const auto v = c->read();
    if (round.gaveUp()) return;
    if (v) remember(c->id, *v);
  }
}

void Session::applyImportedSettings() {
  // The poll would show the unit's old values between the writes.
  const bool wasOpen = state_.poll.isOpen();
  state_.poll.setOpen(false);
  pushStoredStateToUnit();
  applyImportedSampleRate();
  routes_->reloadStored();
  state_.poll.setOpen(wasOpen);
}

void Session::applyImportedSampleRate() {
  auto& s = state_;
  if (!aggregateDevice_) return;
  NotificationCenter::defaultCenter().post(notes::sampleRateShown);
  std::string text = s.sampleRate();
  if (auto pos = text.find("Hz"); pos != std::string::npos) text.erase(pos);
  char* end = nullptr;
  const double rate = std::strtod(text.c_str(), &end);
  if (end == text.c_str() || !(rate > 0)) return;  // nothing readable to apply
  const auto current = aggregateDevice_->nominalSampleRate();
  if (!current || *current != rate) aggregateDevice_->setNominalSampleRate(rate);
}

bool Session::pushStoredStateToUnit() {
  const bool ok = pushStateToDevice(state_);
  for (const Control& c : controls())
    if (const auto v = mirrored(state_, c.id)) emit controlChanged(c.id, *v);
  return ok;
}

}  // namespace k5
