#include "engine/PlaybackUnit.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <utility>

#include "core/util/Diagnostics.h"
#include "core/util/MainQueue.h"
#include "engine/Level.h"

namespace k5 {

namespace {
// The largest device cycle played (PipeWire quanta go up to 8192 frames).
constexpr std::uint32_t kDefaultMaxFrames = 8192;
std::atomic<DriftLaw> gDefaultLaw{DriftLaw::locked};
std::atomic<bool> gDefaultCopy{true};
std::atomic<bool> gDefaultShared{true};

int hardChainsForMode(std::int64_t mode) {
  switch (mode) {
    case 1: return 10;
    case 2: return 14;
    default: return 8;
  }
}

// Ratio of a source device's measured rate to the playback device's, as a 32-bit float;
// 1 when either cannot be read.
float measuredRatio(const std::shared_ptr<AudioDevice>& source, const AudioDevice& device) {
  if (!source) return 1.0f;
  auto a = source->actualSampleRate();
  auto b = device.actualSampleRate();
  if (!a || !b || !(*a > 0) || !(*b > 0) || !std::isfinite(*a / *b)) return 1.0f;
  return static_cast<float>(*a / *b);
}
}  // namespace

void PlaybackUnit::setDefaultLaw(DriftLaw law) { gDefaultLaw.store(law); }
DriftLaw PlaybackUnit::defaultLaw() { return gDefaultLaw.load(); }
void PlaybackUnit::setDefaultCopyWithinOneClock(bool on) { gDefaultCopy.store(on); }
bool PlaybackUnit::defaultCopyWithinOneClock() { return gDefaultCopy.load(); }
void PlaybackUnit::setDefaultSharedStages(bool on) { gDefaultShared.store(on); }
bool PlaybackUnit::defaultSharedStages() { return gDefaultShared.load(); }

PlaybackUnit::StageBank::StageBank() : chains(new Chain[kMaxChains]) {
  law = gDefaultLaw.load();
  copyWithinOneClock = gDefaultCopy.load();
}

std::shared_ptr<PlaybackUnit::StageBank> PlaybackUnit::makeStageBank() { return std::make_shared<StageBank>(); }

int PlaybackUnit::chainCountForMode(std::optional<std::int64_t> mode) {
  if (mode && *mode == 1) return 18;
  if (mode && *mode == 2) return 22;
  return 16;
}

std::shared_ptr<PlaybackUnit> PlaybackUnit::create(std::shared_ptr<AudioDevice> device,
                                                   std::shared_ptr<const CaptureUnitList> inputUnits,
                                                   std::uint32_t channel, const Layout& layout,
                                                   std::shared_ptr<StageBank> bank) {
  if (!bank) bank = makeStageBank();
  std::shared_ptr<PlaybackUnit> o(
      new PlaybackUnit(std::move(device), std::move(inputUnits), channel, layout, std::move(bank)));
  o->setUpGraph();
  return o;
}

PlaybackUnit::PlaybackUnit(std::shared_ptr<AudioDevice> device, std::shared_ptr<const CaptureUnitList> inputUnits,
               std::uint32_t channel, const Layout& layout, std::shared_ptr<StageBank> bank)
    : device_(std::move(device)),
      inputUnits_(std::move(inputUnits)),
      channel_(channel),
      safetyHardOffset_(bank->safetyHardOffset),
      safetyNullOffset_(bank->safetyNullOffset),
      bank_(bank),
      law_(bank->law),
      copyWithinOneClock_(bank->copyWithinOneClock),
      clock_(bank->clock),
      resyncs_(bank->resyncs),
      chains_(bank->chains.get()),
      overloads_(bank->overloads),
      overruns_(bank->overruns),
      underruns_(bank->underruns) {
  hardwareDevice_ = layout.interfaceDevice;
  nullDevice_ = layout.loopbackDevice;
  mode_ = layout.firmwareMode;
  chainCount_ = chainCountForMode(layout.firmwareMode);
  hardChains_ = hardChainsForMode(mode_);
  enableArray_.assign(kInitialEnableEntries, false);
  for (auto& e : enabled_) e.store(false);
  // The mixer is made in place, every level at unity; its graph is set up straight after
  // (setUpGraph). The gains the router sets later stay when play-out starts.
  mixer_ = std::make_unique<MatrixMixer>(2 * static_cast<std::uint32_t>(chainCount_), 2);
  auto [inputs, outputs] = mixer_->dimensions();
  mixer_->setVolume(MixerScope::global, MatrixMixer::kMasterElement, 1.0f);
  for (std::uint32_t i = 0; i < inputs; ++i) mixer_->setVolume(MixerScope::input, i, 1.0f);
  for (std::uint32_t o = 0; o < outputs; ++o) mixer_->setVolume(MixerScope::output, o, 1.0f);
  for (std::uint32_t i = 0; i < inputs; ++i)
    for (std::uint32_t o = 0; o < outputs; ++o) mixer_->setVolume(MixerScope::global, (i << 16) | o, 1.0f);
}

PlaybackUnit::~PlaybackUnit() {
  stop();
  countUsers(enableArray_, {});
}

void PlaybackUnit::countUsers(const std::vector<bool>& before, const std::vector<bool>& after) {
  for (std::size_t i = 0; i < static_cast<std::size_t>(kMaxChains); ++i) {
    const bool was = i < before.size() && before[i], is = i < after.size() && after[i];
    if (was != is) bank_->users[i].fetch_add(is ? 1 : -1);
  }
}

void PlaybackUnit::stopController() {
  timerGeneration_.fetch_add(1);
  bank_->controllerStopped.store(true);
}

void PlaybackUnit::setUpGraph() {
  if (!device_) return;
  const float hwRatio = measuredRatio(hardwareDevice_, *device_);
  const float nullRatio = measuredRatio(nullDevice_, *device_);
  initialHardRate_ = hwRatio;
  initialNullRate_ = nullRatio;
  lowestHardRate_ = hwRatio * kLowestFactor;
  highestHardRate_ = hwRatio * kHighestFactor;
  lowestNullRate_ = nullRatio * kLowestFactor;
  highestNullRate_ = nullRatio * kHighestFactor;

  nominalRate_ = device_->nominalSampleRate().value_or(48000.0);
  maxFrames_ = std::max(device_->bufferFrameSize(Direction::output).value_or(0), kDefaultMaxFrames);
  if (bank_->outputs.empty()) {
    bank_->maxFrames = maxFrames_;
    bank_->outputs.assign(static_cast<std::size_t>(kMaxChains) * maxFrames_, 0.0f);
  }
  mix_[0].assign(maxFrames_, 0.0f);
  mix_[1].assign(maxFrames_, 0.0f);

  for (int i = 0; i < chainCount_ && !bank_->prepared; ++i) {
    Chain& ch = chains_[i];
    float r = isHardwareChain(i) ? hwRatio : nullRatio;
    ch.rate.store(r);
    ch.appliedRate = r;
    // The resampler's ratio is output rate over input rate: the inverse of the chain's
    // speed. Rate changes act through set_rratio around it, smoothed over ~20 ms so that
    // a step every 100 ms is inaudible.
    ch.resamplerReady = ch.resampler.setup(1.0 / r, 1, kResamplerHalfLength) == 0;
    if (ch.resamplerReady) ch.resampler.set_rrfilt(1000.0);
  }
  bank_->prepared = true;

  const std::uint32_t outs = device_->channels(Direction::output);
  outputChannelMap_.assign(outs, -1);
  if (channel_ < outs) outputChannelMap_[channel_] = static_cast<std::int32_t>(channel_ % 2);
}

void PlaybackUnit::setEnabledSources(const std::vector<bool>& flags) {
  countUsers(enableArray_, flags);
  enableArray_ = flags;
  for (std::size_t i = 0; i < kEnableSlots; ++i) enabled_[i].store(i < flags.size() && flags[i]);
}

bool PlaybackUnit::setEnabled(std::size_t source, bool on) {
  if (source >= kEnableSlots) return false;
  if (source >= enableArray_.size()) enableArray_.resize(source + 1, false);
  if (source < static_cast<std::size_t>(kMaxChains) && enableArray_[source] != on)
    bank_->users[source].fetch_add(on ? 1 : -1);
  enableArray_[source] = on;
  enabled_[source].store(on);
  return true;
}

bool PlaybackUnit::anyEnabled() const {
  for (const auto& e : enabled_)
    if (e.load(std::memory_order_relaxed)) return true;
  return false;
}

std::vector<double> PlaybackUnit::history(int i) const {
  const Chain& ch = chains_[i];
  return std::vector<double>(ch.history.begin(), ch.history.begin() + static_cast<std::ptrdiff_t>(ch.historySize));
}

void PlaybackUnit::markStarted() {
  isStart_ = true;
  std::weak_ptr<PlaybackUnit> weak = weak_from_this();
  MainQueue::main().after(kPlayoutDelay, [weak] {
    if (auto self = weak.lock()) self->startPlayout();
  });
}

void PlaybackUnit::startPlayout() {
  if (!device_) return;
  if (!running_.load()) {
    if (device_->hardware()->startIo(device_->deviceID, this))
      running_ = true;
    else
      diagPrintf("Error: %d -> %s:%d\n", -1, __FILE__, __LINE__);
  }
  startTimer();
}

void PlaybackUnit::stop() {
  timerGeneration_.fetch_add(1);
  if (running_.exchange(false) && device_) device_->hardware()->stopIo(device_->deviceID, this);
}

void PlaybackUnit::startTimer() {
  if (!device_) return;
  const std::uint64_t generation = timerGeneration_.fetch_add(1) + 1;
  TaskQueue& queue = device_->hardware()->backgroundQueue();
  std::weak_ptr<PlaybackUnit> weak = weak_from_this();
  // A tick holds the unit only weakly: a released unit ends the work, and a newer timer
  // (a later start) retires this one.
  // Ticks are due at fixed times from the start, so that the work of a tick and a late
  // queue do not stretch the period; a tick more than a period late skips ahead.
  auto tick = std::make_shared<std::function<void()>>();
  auto due = std::make_shared<double>(queue.now());
  *tick = [weak, generation, &queue, due, tickWeak = std::weak_ptr<std::function<void()>>(tick)] {
    auto self = weak.lock();
    if (!self || self->timerGeneration_.load() != generation) return;
    self->timerTick();
    *due += kControllerPeriod;
    const double now = queue.now();
    if (*due < now - kControllerPeriod) *due = now;
    if (auto t = tickWeak.lock()) queue.after(std::max(0.0, *due - now), [t] { (*t)(); });
  };
  queue.post([tick] { (*tick)(); });
}

void PlaybackUnit::timerTick() {
  StageBank& b = *bank_;
  if (b.controllerStopped.load()) return;
  // Every started unit of the device has a timer; the first of each period steps the
  // stages, the others find them stepped.
  const double now = device_->hardware()->backgroundQueue().now();
  if (now - b.lastTick.load() < 0.75 * kControllerPeriod) return;
  b.lastTick.store(now);
  controllerTick();
}

void PlaybackUnit::controllerTick() {
  // (The locked law's margins follow the devices' periods at every render cycle.)
  for (int i = 0; i < chainCount_; ++i) controllerStep(i);
}

void PlaybackUnit::controllerStep(int i) {
  if (i < 0 || i >= chainCount_) return;
  if (law_.load() == DriftLaw::locked)
    controllerStepLocked(i);
  else
    controllerStepBlockStamp(i);
}

PlaybackUnit::ClockReadings PlaybackUnit::clocks(const CaptureUnit& e) const noexcept {
  // A capture unit on this unit's own device, or on a device the same clock drives (one
  // audio-server driver for both), writes on the very clock this unit estimates. Two
  // estimates of one clock started at different cycles disagree until both have settled
  // (for a minute on a timer-driven clock that stumbles), and their ratio would steer the
  // chain off 1 by hundreds of ppm; one estimate for both gives exactly 1. And one reading
  // of it: two could straddle an update and differ by its correction, a fraction of a
  // frame that the law would then steer out at a rate off 1.
  const auto reader = clock_.estimate();
  return {onOneClock(e) ? reader : e.clock().estimate(), reader};
}

bool PlaybackUnit::onOneClock(const CaptureUnit& e) const noexcept {
  const std::uint64_t domain = clockDomain.load(std::memory_order_relaxed);
  return (domain != 0 && e.clockDomain.load(std::memory_order_relaxed) == domain) || sameDevice(e.device(), device_);
}

bool PlaybackUnit::copies(int i, const CaptureUnit& e) const noexcept {
  // At a rate of exactly 1 on one clock the reading moves by whole frames, as the writer
  // does: the stage would only delay and filter what the ring holds.
  return law_.load(std::memory_order_relaxed) == DriftLaw::locked &&
         copyWithinOneClock_.load(std::memory_order_relaxed) &&
         chains_[i].rate.load(std::memory_order_relaxed) == 1.0 && onOneClock(e);
}

std::optional<double> PlaybackUnit::readerPosition(int i, double devicePosition) const {
  if (i < 0 || i >= chainCount_) return std::nullopt;
  auto r = chains_[i].reader.load();
  if (!r) return std::nullopt;
  const auto [endPosition, ringPosition, rate, safetyUsed] = *r;
  // A larger safety offset since (a longer device period) moves the reading back by the
  // change on the next cycle; the position given is where it will be. A smaller one leaves
  // the reading where it is.
  return ringPosition + (devicePosition - endPosition) * rate - std::max(0.0, safety(i) - safetyUsed);
}

std::optional<double> PlaybackUnit::measuredLead(int i) const {
  if (i < 0 || i >= chainCount_ || !inputUnits_ || inputUnits_->size() < static_cast<std::size_t>(i) + 1)
    return std::nullopt;
  const CaptureUnit* e = (*inputUnits_)[static_cast<std::size_t>(i)].get();
  if (!e) return std::nullopt;
  return measuredLead(i, clocks(*e));
}

std::optional<double> PlaybackUnit::measuredLead(int i, const ClockReadings& c) const {
  const auto& w = c.writer;
  const auto& o = c.reader;
  if (!w || !o) return std::nullopt;
  // One instant for both: the later of the two clocks' newest cycles.
  const double t = std::max(w->hostTime, o->hostTime);
  auto reading = readerPosition(i, o->positionAt(t));
  if (!reading) return std::nullopt;
  return w->positionAt(t) - *reading;
}

void PlaybackUnit::controllerStepLocked(int i) {
  Chain& ch = chains_[i];
  if (ch.lastSampleTime.load() == -1.0 || !inputUnits_ || inputUnits_->size() < static_cast<std::size_t>(i) + 1)
    return;
  const CaptureUnit* e = (*inputUnits_)[static_cast<std::size_t>(i)].get();
  if (!e) return;
  const ClockReadings c = clocks(*e);
  const auto& w = c.writer;
  const auto& o = c.reader;
  auto measured = measuredLead(i, c);
  if (!w || !o || !measured) return;
  const double lead = *measured;
  std::copy_backward(ch.history.begin(), ch.history.begin() + static_cast<std::ptrdiff_t>(ch.historySize),
                     ch.history.begin() + static_cast<std::ptrdiff_t>(ch.historySize) + 1);
  ch.history[0] = lead;
  ch.historySize = std::min(ch.historySize + 1, kHistoryLength);

  const double target = safety(i);
  const double ratio = w->rate() / o->rate();
  const float lo = lowestRate(i), hi = highestRate(i);
  const auto clampRate = [&](double r) { return std::clamp(r, double(lo), double(hi)); };
  const double capacity = static_cast<double>(e->buffer().capacity());
  const double slewable = (hi - lo) / 2.0 * o->rate() * kLongestSlew;
  if (!(lead > 0.0 && lead < capacity) || lead - target < -slewable) {
    // Steering cannot repair this within the band, or only slowly (a writer that lost
    // more than the lead, a reader lapped by the writer): start the chain over at the
    // target. What moving the reading back would play again plays as silence.
    ch.integral.store(0.0);
    ch.lockedFor = 0.0;
    ch.slewing = false;
    ch.rate.store(clampRate(ratio));
    ch.resyncRequested.store(true);
    resyncs_.fetch_add(1, std::memory_order_relaxed);
    return;
  }
  const double offTarget = lead - target;
  if (std::abs(offTarget) > kSlewStart || (ch.slewing && std::abs(offTarget) > kSlewEnd)) {
    // Skipping ahead would drop audio and moving back would repeat it (or leave a gap), so
    // the chain plays the difference out a little faster or slower than the clocks' ratio,
    // its integral held, and the law takes over near the target.
    ch.slewing = true;
    ch.rate.store(clampRate(ratio + ch.integral.load() + (offTarget > 0 ? kSlewSpeed : -kSlewSpeed)));
    return;
  }
  // Back from a slew, the low-pass starts from the law's own value, as at a start.
  const bool slewEnded = std::exchange(ch.slewing, false);
  if (copyWithinOneClock_.load() && onOneClock(*e)) {
    // One clock: the ratio is exactly 1 and the lead cannot drift, so there is nothing to
    // steer. At 1 the chain copies from the ring; what is left of a lead (within the
    // slew's end) stays as it is.
    ch.integral.store(0.0);
    ch.fastTerm = 1.0;
    ch.lockedFor += kControllerPeriod;
    ch.rate.store(1.0);
    return;
  }
  // The lead integrates (writer rate − rate × reader rate); with both gains scaled by the
  // reader's rate the loop has a double pole at −1/τ: critically damped, no overshoot.
  // The integral is kept as its share of the rate, so that τ may change under it.
  const double tau = std::min(kHoldTimeConstant, kLockTimeConstant + kTimeConstantGrowth * ch.lockedFor);
  const double fo = o->rate();
  const double kp = 2.0 / (tau * fo);
  const double ki = 1.0 / (tau * tau * fo);
  const double error = offTarget;
  // Both estimates move by a few hundredths of a frame between ticks; through Kp and the
  // ratio that alone would step the rate by up to a quarter of a ppm.
  const double fast = ratio + kp * error;
  if (ch.lockedFor == 0.0 || slewEnded)
    ch.fastTerm = fast;
  else
    ch.fastTerm += std::min(1.0, kControllerPeriod / (kSmoothingFraction * tau)) * (fast - ch.fastTerm);
  ch.lockedFor += kControllerPeriod;
  const double integral = ch.integral.load();
  const double next = integral + ki * error * kControllerPeriod;
  const double r = ch.fastTerm + next;
  if (r >= lo && r <= hi) {
    ch.integral.store(next);
    ch.rate.store(r);
  } else {
    // At the band's edge the integral stays where it is, so that it does not wind up
    // and overshoot once the lead comes back.
    ch.rate.store(clampRate(ch.fastTerm + integral));
  }
}

void PlaybackUnit::controllerStepBlockStamp(int i) {
  Chain& ch = chains_[i];
  const double last = ch.lastSampleTime.load();
  if (last == -1.0 || !inputUnits_ || inputUnits_->size() < static_cast<std::size_t>(i) + 1) return;
  const CaptureUnit* e = (*inputUnits_)[static_cast<std::size_t>(i)].get();
  if (!e) return;
  const double s = safety(i);
  const double lead = e->lastSampleTime() - (last + ch.sampleOffset.load() - s);

  std::copy_backward(ch.history.begin(), ch.history.begin() + static_cast<std::ptrdiff_t>(ch.historySize),
                     ch.history.begin() + static_cast<std::ptrdiff_t>(ch.historySize) + 1);
  ch.history[0] = lead;
  ch.historySize = std::min(ch.historySize + 1, kHistoryLength);
  double sum = 0;
  for (std::size_t k = 0; k < ch.historySize; ++k) sum += ch.history[k];
  const double avg = sum / static_cast<double>(ch.historySize);

  const double error = 1.0 - s / avg;
  // A zero average lead gives no usable error (division by zero); the rate stays.
  if (!std::isfinite(error)) return;
  ch.integral.store(ch.integral.load() + error * kControllerPeriod);
  const double derivative = (error - ch.prevError) / kControllerPeriod * kDerivativeGain;
  ch.prevError = error;
  const float delta = static_cast<float>(error * kProportionalGain + ch.integral.load() * kIntegralGain + derivative);
  // This law steps a 32-bit rate, as it always has.
  float r = static_cast<float>(ch.rate.load()) + delta;
  if (r < lowestRate(i))
    r = lowestRate(i);
  else if (highestRate(i) < r)
    r = highestRate(i);
  ch.rate.store(r);
}

void PlaybackUnit::computeSafetyOffsets() {
  auto sum = [this](const std::shared_ptr<AudioDevice>& source) {
    std::uint32_t total = 0;
    if (source) {
      total += source->safetyOffset(Direction::input).value_or(0);
      total += source->bufferFrameSize(Direction::input).value_or(0);
    }
    total += device_->safetyOffset(Direction::output).value_or(0);
    total += device_->bufferFrameSize(Direction::output).value_or(0);
    return static_cast<double>(total);
  };
  safetyHardOffset_.store(sum(hardwareDevice_));
  safetyNullOffset_.store(sum(nullDevice_));
}

void PlaybackUnit::resynchronise() {
  computeSafetyOffsets();
  if (!inputUnits_ || inputUnits_->size() < 12) return;
  for (int j = 0; j < chainCount_ && static_cast<std::size_t>(j) < inputUnits_->size(); ++j) {
    const CaptureUnit* e = (*inputUnits_)[static_cast<std::size_t>(j)].get();
    if (!e) continue;
    chains_[j].sampleOffset.store(e->lastSampleTime() - chains_[j].lastSampleTime.load());
  }
}

void PlaybackUnit::resyncChain(int i, const CaptureUnit& e, double deviceTime) noexcept {
  Chain& ch = chains_[i];
  // Where the writer stands at this cycle's host time; its last block start when its
  // clock has not run yet.
  double writer = e.lastSampleTime();
  if (const auto c = clocks(e); c.writer && c.reader) {
    const auto& o = *c.reader;
    writer = c.writer->positionAt(o.hostTime + (deviceTime - o.position) * o.secondsPerFrame);
  }
  // The variable-speed stage starts empty; its filter then holds `held` frames of the
  // reading, which the offset makes up for so that the lead starts at the target.
  double held = 0.0;
  if (ch.resamplerReady && !copies(i, e)) {
    ch.resampler.reset();
    ch.resampler.inp_count = 0;
    held = ch.resampler.inpdist();
  }
  // Whole frames: the ring is read from whole frames, and the reading the controller
  // measures must be the one the fetch makes (a fraction kept only in the bookkeeping
  // would set chains of one source up to a frame apart).
  ch.sampleOffset.store(std::round(writer - ch.inputTime + held), std::memory_order_relaxed);
  ch.marginSeen = safety(i);
  ch.missedFrames = 0.0;
  ch.idleAccumulator = 0.0;
  ch.wasActive = false;
  ch.copying = false;
}

void PlaybackUnit::followMargin(int i) noexcept {
  Chain& ch = chains_[i];
  const double margin = safety(i);
  if (margin == ch.marginSeen) return;
  // The reading is inputTime + sampleOffset − margin: keep it for a smaller margin.
  if (margin < ch.marginSeen)
    ch.sampleOffset.store(ch.sampleOffset.load(std::memory_order_relaxed) - (ch.marginSeen - margin),
                          std::memory_order_relaxed);
  ch.marginSeen = margin;
}

void PlaybackUnit::pull(int i, const CaptureUnit& e, double deviceTime, std::uint32_t frames, float* into) noexcept {
  Chain& ch = chains_[i];
  const double prev = ch.lastSampleTime.load(std::memory_order_relaxed);
  if (prev == -1.0) ch.inputTime = deviceTime;
  const double t = ch.inputTime;
  ch.inputTime += frames;
  ch.lastSampleTime.store(t, std::memory_order_relaxed);
  if (prev == -1.0) {
    resynchronise();
    if (into) std::fill(into, into + frames, 0.0f);
    return;
  }
  if (!into) return;
  const double startTime = t + ch.sampleOffset.load(std::memory_order_relaxed) - readMargin(i);
  if (!std::isfinite(startTime)) {
    std::fill(into, into + frames, 0.0f);
    return;
  }
  const std::int64_t start = static_cast<std::int64_t>(startTime);
  // The chain plays the side of the ring that carries its source; the other side holds
  // silence by construction, so it is not read.
  // Reads outside what the ring holds are counted: before its start the writer has
  // lapped the chain (overrun), past its end the chain ran dry (underrun).
  const auto held = e.buffer().getTimeBounds();
  if (held) {
    const bool overrun = start < held->first, underrun = !overrun && start + frames > held->second;
    if (overrun) overruns_.fetch_add(1, std::memory_order_relaxed);
    if (underrun) underruns_.fetch_add(1, std::memory_order_relaxed);
    ch.missedFrames = overrun || underrun ? ch.missedFrames + frames : 0.0;
    if (ch.missedFrames > kLostReadingTime * nominalRate_ && law_.load(std::memory_order_relaxed) == DriftLaw::locked) {
      ch.missedFrames = 0.0;
      ch.resyncRequested.store(true, std::memory_order_relaxed);
      resyncs_.fetch_add(1, std::memory_order_relaxed);
    }
  }
  FixedBufferList<1> list;
  list.add(into, frames);
  if (e.buffer().fetch(list.get(), start, start + frames) != CircularBufferError::noError) {
    std::fill(into, into + frames, 0.0f);
    overloads_.fetch_add(1, std::memory_order_relaxed);
    ch.integral.store(0.0);
    ch.rate.store(initialRate(i));
    resynchronise();
    return;
  }
  if (!held) return;
  // Nothing of the ring plays twice: what a reading moved back (a longer margin, a chain
  // started over behind where it stood) finds already played is silence. A ring whose
  // time went back (its device started over) holds nothing this chain played.
  if (ch.playedUpTo > held->second) ch.playedUpTo = std::numeric_limits<std::int64_t>::min();
  if (start < ch.playedUpTo) {
    const std::int64_t repeated = std::min<std::int64_t>(ch.playedUpTo - start, frames);
    std::fill(into, into + repeated, 0.0f);
  }
  const std::int64_t playedEnd = std::min<std::int64_t>(start + frames, held->second);
  if (playedEnd > held->first) ch.playedUpTo = std::max(ch.playedUpTo, playedEnd);
}

bool PlaybackUnit::renderChain(int i, double deviceTime, std::uint32_t frames) noexcept {
  Chain& ch = chains_[i];
  if (!inputUnits_ || inputUnits_->size() < static_cast<std::size_t>(i) + 1) return false;
  const CaptureUnit* e = (*inputUnits_)[static_cast<std::size_t>(i)].get();
  if (!e || e->lastSampleTime() == -1.0 || !e->isRunning()) {
    ch.wasActive = false;
    return false;
  }
  // The locked law synchronises a chain here, before its stage runs: on its first cycle
  // with a running source, and when the controller asks.
  if (law_.load(std::memory_order_relaxed) == DriftLaw::locked) {
    const bool first = ch.lastSampleTime.load(std::memory_order_relaxed) == -1.0;
    if (first) {
      ch.inputTime = deviceTime;
      ch.lastSampleTime.store(deviceTime, std::memory_order_relaxed);
    }
    if (ch.resyncRequested.exchange(false, std::memory_order_acq_rel) || first) resyncChain(i, *e, deviceTime);
    followMargin(i);
  }
  // A stage plays while any unit of the device enables its source.
  const bool active = ch.resamplerReady && bank_->users[static_cast<std::size_t>(i)].load(std::memory_order_relaxed) > 0;
  const double r = ch.rate.load(std::memory_order_relaxed);
  if (!active) {
    // Silent chains keep their timing without resampling: their input time moves on by
    // what the stage would have consumed at the current rate.
    ch.idleAccumulator += frames * r;
    const double whole = std::floor(ch.idleAccumulator);
    ch.idleAccumulator -= whole;
    pull(i, *e, deviceTime, static_cast<std::uint32_t>(whole), nullptr);
    ch.wasActive = false;
    ch.reader.store({deviceTime + frames, readTime(i) + ch.idleAccumulator, r, readMargin(i)});
    return false;
  }
  if (copies(i, *e)) {
    if (ch.wasActive && !ch.copying) {
      // From the stage to the copy: the copy goes on from where the stage's output
      // stood (to the nearest frame), so the frames it held play once, now.
      const double stood = readTime(i) - ch.resampler.inp_count - ch.resampler.inpdist();
      const double back = readTime(i) - std::round(stood);
      ch.sampleOffset.store(ch.sampleOffset.load(std::memory_order_relaxed) - back, std::memory_order_relaxed);
      ch.playedUpTo = std::min(ch.playedUpTo, static_cast<std::int64_t>(std::floor(readTime(i))));
      ch.resampler.inp_count = 0;
    }
    ch.wasActive = true;
    ch.copying = true;
    ch.copyingSeen.store(true, std::memory_order_relaxed);
    pull(i, *e, deviceTime, frames, stageOutput(i));
    ch.reader.store({deviceTime + frames, readTime(i), 1.0, readMargin(i)});
    return true;
  }
  if (!ch.wasActive || ch.copying) {
    ch.resampler.reset();
    ch.resampler.inp_count = 0;
    ch.appliedRate = 0.0;
    if (ch.wasActive) {
      // From the copy to the stage: an empty stage reads half its filter before its first
      // output. Its reading moves back by that much, and those frames (already played by
      // the copy) fill the filter again, so that the output goes on where the copy stood.
      const double ahead = -ch.resampler.inpdist();
      ch.sampleOffset.store(ch.sampleOffset.load(std::memory_order_relaxed) - ahead, std::memory_order_relaxed);
      ch.playedUpTo = std::min(ch.playedUpTo, static_cast<std::int64_t>(std::floor(readTime(i))));
    }
    ch.wasActive = true;
    ch.copying = false;
    ch.copyingSeen.store(false, std::memory_order_relaxed);
  }
  if (r != ch.appliedRate && r > 0) {
    ch.resampler.set_rratio(initialRate(i) / r);
    ch.appliedRate = r;
  }
  VResampler& vr = ch.resampler;
  vr.out_data = stageOutput(i);
  vr.out_count = frames;
  // Bounded: each pass either consumes a whole block or fills the output.
  for (int guard = 0; vr.out_count > 0 && guard < 4096; ++guard) {
    if (vr.inp_count == 0) {
      pull(i, *e, deviceTime, kPullFrames, ch.block.data());
      vr.inp_data = ch.block.data();
      vr.inp_count = kPullFrames;
    }
    vr.process();
  }
  // What the stage holds: the rest of the pulled block, and the filter's own distance
  // from its newest input to the output it makes.
  ch.reader.store({deviceTime + frames, readTime(i) - vr.inp_count - vr.inpdist(), r, readMargin(i)});
  return true;
}

double PlaybackUnit::readTime(int i) const noexcept {
  const Chain& ch = chains_[i];
  return ch.inputTime + ch.sampleOffset.load(std::memory_order_relaxed) - readMargin(i);
}

double PlaybackUnit::readMargin(int i) const noexcept {
  // The locked law moves a reading only when it follows a new margin (followMargin), so
  // that a margin the controller thread computes mid-cycle cannot move it unseen.
  return law_.load(std::memory_order_relaxed) == DriftLaw::locked ? chains_[i].marginSeen : safety(i);
}

bool PlaybackUnit::claimCycle(double sampleTime) noexcept {
  // The first unit of the device to run a cycle renders the stages; a unit that already
  // mixed the bank's last render is in a new cycle, whatever its position says.
  StageBank& b = *bank_;
  const bool render = !(b.renderedAt == sampleTime) || mixedAt_ == b.renderedAt;
  if (render) b.renderedAt = sampleTime;
  mixedAt_ = sampleTime;
  return render;
}

void PlaybackUnit::timedIoCycle(double hostTime, double sampleTime, std::uint32_t frames, const float* const*,
                                std::uint32_t, float* const* out, std::uint32_t outCount) noexcept {
  if (frames == 0 || frames > maxFrames_ || frames > bank_->maxFrames || !std::isfinite(sampleTime)) return;
  const bool render = claimCycle(sampleTime);
  if (render) clock_.update(hostTime, sampleTime, nominalRate_);
  cycle(render, sampleTime, frames, out, outCount);
}

void PlaybackUnit::ioCycle(double sampleTime, std::uint32_t frames, const float* const*, std::uint32_t, float* const* out,
                           std::uint32_t outCount) noexcept {
  if (frames == 0 || frames > maxFrames_ || frames > bank_->maxFrames || !std::isfinite(sampleTime)) return;
  cycle(claimCycle(sampleTime), sampleTime, frames, out, outCount);
}

void PlaybackUnit::cycle(bool render, double sampleTime, std::uint32_t frames, float* const* out,
                         std::uint32_t outCount) noexcept {
  StageBank& b = *bank_;
  if (render) {
    // Cycles the device lost (its clock moved on without calling us): the chains skip the
    // input those cycles would have played, so that their reading stays on the clock and
    // the lead is what it was.
    const double lost = b.expectedPosition >= 0 ? sampleTime - b.expectedPosition : 0.0;
    b.expectedPosition = sampleTime + frames;
    // A period change shows in the margins at the cycle it takes effect, not up to a
    // controller tick later, when the reading would already have run dry.
    if (law_.load(std::memory_order_relaxed) == DriftLaw::locked && device_) computeSafetyOffsets();
    if (lost > 0 && lost < 1e7 && law_.load(std::memory_order_relaxed) == DriftLaw::locked) {
      for (int i = 0; i < chainCount_; ++i) {
        Chain& ch = chains_[i];
        if (ch.lastSampleTime.load(std::memory_order_relaxed) == -1.0) continue;
        ch.idleAccumulator += lost * ch.rate.load(std::memory_order_relaxed);
        const double whole = std::floor(ch.idleAccumulator);
        ch.idleAccumulator -= whole;
        ch.inputTime += whole;
      }
    }
    for (int i = 0; i < chainCount_; ++i) b.rendered[static_cast<std::size_t>(i)] = renderChain(i, sampleTime, frames);
  }
  float* m0 = mix_[0].data();
  float* m1 = mix_[1].data();
  std::memset(m0, 0, frames * sizeof(float));
  std::memset(m1, 0, frames * sizeof(float));
  const bool muted = isMute_.load(std::memory_order_relaxed);
  for (int i = 0; i < chainCount_ && !muted; ++i) {
    if (!b.rendered[static_cast<std::size_t>(i)] || !enabled_[static_cast<std::size_t>(i)].load(std::memory_order_relaxed))
      continue;
    const std::uint32_t input = 2 * static_cast<std::uint32_t>(i) + (*inputUnits_)[static_cast<std::size_t>(i)]->side();
    const float g0 = mixer_->inputGain(input, 0), g1 = mixer_->inputGain(input, 1);
    const float* x = stageOutput(i);
    for (std::uint32_t n = 0; n < frames; ++n) {
      m0[n] += g0 * x[n];
      m1[n] += g1 * x[n];
    }
  }
  const float o0 = mixer_->outputGain(0), o1 = mixer_->outputGain(1);
  for (std::uint32_t n = 0; n < frames; ++n) {
    m0[n] *= o0;
    m1[n] *= o1;
  }
  // Post-render handler of the mixer.
  FixedBufferList<2> mixed;
  mixed.add(m0, frames);
  mixed.add(m1, frames);
  if (!(isStart_.load(std::memory_order_relaxed) && anyEnabled())) silenceList(mixed.get(), frames);
  meterLevel_.store(computeLevel(mixed.get()), std::memory_order_relaxed);

  // Output channel map: device channel c takes engine channel c mod 2.
  for (std::uint32_t c = 0; c < outCount && c < outputChannelMap_.size(); ++c) {
    const std::int32_t src = outputChannelMap_[c];
    if (src < 0) continue;
    const float* m = src == 0 ? m0 : m1;
    float* dst = out[c];
    for (std::uint32_t n = 0; n < frames; ++n) dst[n] += m[n];
  }
}

}  // namespace k5
