#include "ui/shell/DemoWorld.h"

#include <QFileInfo>
#include <algorithm>
#include <cmath>

#include "core/state/NotificationNames.h"
#include "core/util/Diagnostics.h"
#include "core/state/SettingsStore.h"
#include "core/state/DeviceState.h"
#include "dsp/DspSync.h"
#include "engine/RoutingModel.h"
#include "engine/backends/sim/SimAudioHardware.h"

namespace k5::ui {

namespace {
// The gain step the demo's signals are pitched for (the unit's factory gain).
constexpr int kReferenceGainStep = 20;
// The gain a step stands for, as the panel labels it: 0 dB at step 0, step + 9 dB above.
double gainDb(int step) { return step == 0 ? 0.0 : step + 9.0; }
}  // namespace

SimSignal DemoWorld::inputSignal(bool interface, std::uint32_t channel, const EmulatedState& unit) {
  // Something to see on the meters: tones and noise of different levels on every input.
  SimSignal sig;
  sig.kind = channel % 3 == 1 ? SimSignal::Kind::noise : SimSignal::Kind::tone;
  sig.frequency = 220.0 * (channel + 1);
  sig.amplitude = 0.15f + 0.06f * static_cast<float>(channel % 8);
  if (interface && channel < unit.inputVolume.size()) {
    if (unit.inputMute[channel] != 0) {
      sig.amplitude = 0;
    } else {
      const double db = gainDb(unit.inputVolume[channel]) - gainDb(kReferenceGainStep);
      sig.amplitude = static_cast<float>(std::min(1.0, sig.amplitude * std::pow(10.0, db / 20.0)));
    }
  }
  return sig;
}

void DemoWorld::feedSignals() {
  seen_ = device->state();
  for (const char* uid : {kEmulatedAudioUid, kLoopbackDeviceUid}) {
    const auto id = audio->findByUid(uid);
    if (!id) continue;
    const auto channels = audio->channels(*id, Direction::input).value_or(0);
    for (std::uint32_t k = 0; k < channels; ++k)
      audio->setInputSignal(*id, k, inputSignal(std::string_view(uid) == kEmulatedAudioUid, k, seen_));
  }
}

void DemoWorld::applyInputLevels(const EmulatedState& unit) {
  if (const auto id = audio->findByUid(kEmulatedAudioUid))
    for (std::uint32_t k = 0; k < unit.inputVolume.size(); ++k)
      audio->setInputSignal(*id, k, inputSignal(true, k, unit));
}

void DemoWorld::followUnit() {
  const EmulatedState now = device->state();
  if (now == seen_) return;
  const bool levels = now.inputVolume != seen_.inputVolume || now.inputMute != seen_.inputMute;
  seen_ = now;
  if (levels) applyInputLevels(now);
  saveFile();
}

void DemoWorld::saveFile() {
  if (statePath_.empty()) return;
  std::string error;
  if (!device->save(statePath_, error)) diagLine(error);
}

void DemoWorld::takeUpFile() {
  if (statePath_.empty() || !QFileInfo::exists(QString::fromStdString(statePath_))) return;
  // Read into a unit of its own first: load() completes a pending mode change, as the
  // command-line tool's next run would.
  EmulatedK5Pro file;
  std::string error;
  if (!file.load(statePath_, error)) {
    diagLine(error);
    return;
  }
  EmulatedState next = file.state();
  const EmulatedState now = device->state();
  next.dspEditing = now.dspEditing;  // not kept in the file
  seen_.dspEditing = now.dspEditing;
  if (next == seen_) return;  // what this world wrote itself
  const std::uint8_t mode = next.firmwareMode;
  // A new firmware mode takes a restart, as on the unit; everything else applies at once.
  next.firmwareMode = now.firmwareMode;
  next.pendingMode = 0;
  device->setState(next);
  seen_ = device->state();
  applyInputLevels(seen_);
  if (mode != now.firmwareMode) device->requestFirmwareMode(mode);
}

void DemoWorld::seedRoutes(int count) {
  for (int mode = 1; mode <= 4; ++mode) {
    const int n = routing::hardwareChannels(mode);
    const int channels = n + routing::kLoopbackChannels;
    BoolMatrix map(static_cast<std::size_t>(channels), std::vector<bool>(static_cast<std::size_t>(channels), false));
    // (source, destination), numbered from 1: hardware sources first, then the loopback's.
    const int routes[8][2] = {{1, n + 1}, {2, n + 2}, {n + 1, 1}, {n + 2, 2},
                              {3, n + 3}, {4, n + 4}, {n + 3, 3}, {n + 4, 4}};
    for (int k = 0; k < std::min(count, 8); ++k)
      map[static_cast<std::size_t>(routes[k][1] - 1)][static_cast<std::size_t>(routes[k][0] - 1)] = true;
    SettingsStore::shared().setBoolMatrix(DeviceState::routeMapKey(mode), map);
  }
}

DemoWorld::DemoWorld(int firmwareMode, std::string statePath)
    : audioMode_(firmwareMode), statePath_(std::move(statePath)) {
  device = std::make_shared<EmulatedK5Pro>();
  std::string error;
  if (!statePath_.empty() && !device->load(statePath_, error)) diagLine(error + "; the demo starts from factory state");
  auto st = device->state();
  st.firmwareMode = static_cast<std::uint8_t>(firmwareMode);
  st.pendingMode = 0;
  device->setState(st);
  saveFile();
  if (!statePath_.empty()) {
    // The folder, not the file: a save replaces the file, which ends a watch on it.
    const QString folder = QFileInfo(QString::fromStdString(statePath_)).absolutePath();
    watcher_.addPath(folder);
    QObject::connect(&watcher_, &QFileSystemWatcher::directoryChanged, &watcher_, [this] { takeUpFile(); });
  }
  bus = EmulatedBus::create(device);
  audio = SimAudioHardware::startDemoWorld(firmwareMode);
  feedSignals();
  tick_.setInterval(100);
  QObject::connect(&tick_, &QTimer::timeout, &tick_, [this] { followUnit(); });
  tick_.start();
  // Registered before the main window's observers, so the simulated interface already has
  // the channel counts of the mode the unit restarted in when the window looks for it.
  followMode_ = observe(notes::rawDeviceAdded, [this](const Notification&) {
    const int mode = device->state().firmwareMode;
    if (mode != audioMode_) {
      audio->setInterfaceMode(mode);
      audioMode_ = mode;
      feedSignals();
    }
  });
}

DemoWorld::~DemoWorld() {
  tick_.stop();
  followMode_.reset();
  if (audio) audio->stopRealTime();
}

}  // namespace k5::ui
