#pragma once
// A playback unit: drives one output channel of one device with the sum of the capture
// units routed to it. One chain (a stage) per capture unit of the system reads that unit's
// ring at a sample-time offset and passes through a variable-speed stage (zita-resampler
// VResampler), or is copied when writer and reader share one clock; the stages live in the
// device's StageBank, shared by all units of the device and rendered once per cycle, and
// each unit's matrix mixer sums the stages it enables onto the device channel. Every
// 100 ms a controller per stage compares how far the capture unit's writing runs ahead of
// the stage's reading with a safety margin and sets the stage's rate, within ±0.2 % of the
// ratio of the two devices' measured rates, so that the ring neither overflows nor runs dry.
//
// Two control laws exist side by side (the benchmarks compare them):
//  - DriftLaw::locked (the default): both positions come from per-device time estimates
//    (DeviceClock) evaluated at one host instant, the reader's including what the
//    variable-speed stage holds; rate = ratio of the estimated device rates + Kp·e + Ki·Σe
//    with e = lead − safety offset in frames, critically damped, the integral frozen while
//    the rate sits at the band's edge; a lead outside (0, ring capacity) or a changed
//    safety offset (a new device period) resynchronises the chain instead. The fast part
//    (ratio + Kp·e) passes a short low-pass, so that the estimates' noise does not step
//    the rate from tick to tick.
//  - DriftLaw::blockStamp: the lead from the last block stamps of writer and chain, a
//    10-tick mean, error = 1 − safety/mean, a step of 0.0001·error + 0.001·Δerror per
//    tick. It rings (ζ ≈ 0.1, 25 s period) and runs away once the mean lead reaches 0, so it
//    is kept only as the reference the benchmarks measure the other against.
//
// Threads:
//  - main thread: construction, markStarted/startPlayout, enabledSources, isStart, isMute,
//    mixer gains, stop;
//  - the device's real-time thread: ioCycle (every chain's input procedure and the
//    mixer's post-render handler); writes chain times, offsets, safety offsets and, on a
//    failed ring read, that chain's rate and integral;
//  - the audio system's background queue: the controller steps; they write the history,
//    controller state and rates.
// Shared values are single atomics written whole; the resampler itself is touched only by
// the render thread, which applies the latest rate at the start of each cycle.
#include <array>
#include <atomic>
#include <cstdint>
#include <limits>
#include <memory>
#include <vector>

#include <zita-resampler/vresampler.h>

#include "core/state/DeviceState.h"
#include "engine/AudioHardware.h"
#include "engine/DeviceClock.h"
#include "engine/CaptureUnit.h"
#include "engine/MatrixMixer.h"

namespace k5 {

enum class DriftLaw { locked, blockStamp };

class PlaybackUnit : public IoClient, public std::enable_shared_from_this<PlaybackUnit> {
 public:
  static constexpr int kMaxChains = 22;
  static constexpr std::size_t kInitialEnableEntries = 24;
  static constexpr std::size_t kEnableSlots = 64;  // flags the render thread can see
  static constexpr double kControllerPeriod = 0.1;
  static constexpr std::size_t kHistoryLength = 10;
  static constexpr double kProportionalGain = 0.0001;
  static constexpr double kIntegralGain = 0.0;
  static constexpr double kDerivativeGain = 0.0001;
  static constexpr float kLowestFactor = 0.998f;
  static constexpr float kHighestFactor = 1.002f;
  static constexpr double kPlayoutDelay = 0.2;
  // The locked law: time constant of the lead's (double) pole, short while the chain
  // locks and growing to the long one over the first minute, when the device time
  // estimates have settled and the loop should pass as little of their noise as it can.
  static constexpr double kLockTimeConstant = 4.0;
  static constexpr double kHoldTimeConstant = 20.0;
  static constexpr double kTimeConstantGrowth = 0.25;  // seconds of τ per second locked
  // Time constant of the low-pass on ratio + Kp·e, as a fraction of τ. At τ/10 the loop's
  // poles stay real (−0.68/τ, −2/τ, −7.3/τ: still no overshoot) while the tick-to-tick
  // steps the two clock estimates' noise makes in the rate drop about sevenfold.
  static constexpr double kSmoothingFraction = 0.1;
  // A lead short of the target by more than the band makes up in this long (a writer that
  // lost its place) starts the chain over instead, as a lead outside the ring does.
  static constexpr double kLongestSlew = 5.0;  // seconds
  // Any other lead more than kSlewStart frames off its target (a smaller device period, so
  // a smaller margin; a writer whose count lost a period) is played back to it without a
  // break: the chain runs this much faster or slower than the clocks' ratio until the lead
  // is within kSlewEnd frames of its target, and the law takes over from there. (The law
  // alone would take minutes and overshoot a step of a few hundred frames.)
  static constexpr double kSlewSpeed = 0.0015;
  static constexpr double kSlewStart = 32.0;
  static constexpr double kSlewEnd = 8.0;
  // Reads that find nothing of the ring for this long mean the chain's reading and its
  // writer no longer share a time (a device restarted into another): start the chain over.
  static constexpr double kLostReadingTime = 0.5;  // seconds
  // Frames the variable-speed stage pulls from its input procedure at a time.
  static constexpr std::uint32_t kPullFrames = 32;
  // Half-length of the resampler's filter, in input samples. 16 keeps a 1 kHz tone's
  // noise and distortion near −130 dB at half the cost of 32 (bench/tone_bench,
  // bench/route_cpu_bench).
  static constexpr unsigned kResamplerHalfLength = 16;

  // Number of chains of a firmware mode: 18 (mode 1), 22 (mode 2), 16 (others).
  static int chainCountForMode(std::optional<std::int64_t> mode);
  // The law units made from now on use (benchmarks compare the two).
  static void setDefaultLaw(DriftLaw law);
  static DriftLaw defaultLaw();
  // Whether units made from now on copy routes within one clock from the ring instead of
  // passing them through the variable-speed stage (on unless a benchmark compares).
  static void setDefaultCopyWithinOneClock(bool on);
  static bool defaultCopyWithinOneClock();

  // The variable-speed stages of one device: one per source (a ring reader, the stage and
  // its speed controller), rendered once per device cycle while any playback unit of the
  // device enables that source, and shared by all of them; each unit mixes the stages it
  // enables with its own gains. A unit made without one has its own (one stage per route).
  struct StageBank;
  static std::shared_ptr<StageBank> makeStageBank();
  // Whether the device manager gives the units of one device one bank (on unless a
  // benchmark compares with a bank per unit).
  static void setDefaultSharedStages(bool on);
  static bool defaultSharedStages();

  // The devices and the firmware mode a unit is built for.
  struct Layout {
    std::shared_ptr<AudioDevice> interfaceDevice, loopbackDevice;
    int firmwareMode = 0;
  };
  // Channel `channel` of `device` (the interface or the loopback device of `layout`).
  // `inputUnits` are all capture units of the system.
  // `bank`: the stages of `device` this unit shares with the device's other units (all
  // built for the same capture units and layout); none: its own.
  static std::shared_ptr<PlaybackUnit> create(std::shared_ptr<AudioDevice> device,
                                              std::shared_ptr<const CaptureUnitList> inputUnits,
                                              std::uint32_t channel, const Layout& layout,
                                              std::shared_ptr<StageBank> bank = nullptr);
  ~PlaybackUnit() override;
  PlaybackUnit(const PlaybackUnit&) = delete;
  PlaybackUnit& operator=(const PlaybackUnit&) = delete;

  // Marks the unit started and schedules startPlayout 200 ms later on the main queue.
  void markStarted();
  // Starts the device I/O and the controller timer; the mixer keeps the levels set on it.
  void startPlayout();
  // Stops the device I/O and the controller timer.
  void stop();

  // Routes: entry i true = chain i plays here. Main thread.
  std::vector<bool> enabledSources() const { return enableArray_; }
  void setEnabledSources(const std::vector<bool>& flags);
  // Sets entry `source`; an entry past the end (a list taken from a shorter stored map)
  // is added. Indices ≥ kEnableSlots are ignored; returns whether the entry was set.
  bool setEnabled(std::size_t source, bool on);
  bool anyEnabled() const;

  bool isStart() const { return isStart_.load(); }
  void setIsStart(bool v) { isStart_.store(v); }
  bool isMute() const { return isMute_.load(); }
  void setIsMute(bool v) { isMute_.store(v); }
  double meterLevel() const { return meterLevel_.load(std::memory_order_relaxed); }
  void setMeterLevel(double v) { meterLevel_.store(v, std::memory_order_relaxed); }
  MatrixMixer* mixerUnit() { return mixer_.get(); }
  bool isRunning() const { return running_.load(); }

  const std::shared_ptr<AudioDevice>& device() const { return device_; }
  std::uint32_t channel() const { return channel_; }
  std::int64_t mode() const { return mode_; }
  int chainCount() const { return chainCount_; }
  bool isHardwareChain(int i) const { return i < hardChains_; }
  const std::vector<std::int32_t>& outputChannelMap() const { return outputChannelMap_; }

  // Chain state, readable from any thread. The rate is a double: a float's step near 1.0
  // (0.06–0.12 ppm) would be most of what a tick may change it by.
  double rate(int i) const { return chains_[i].rate.load(); }
  void setRate(int i, double r) { chains_[i].rate.store(r); }
  double lastSampleTime(int i) const { return chains_[i].lastSampleTime.load(); }
  double sampleOffset(int i) const { return chains_[i].sampleOffset.load(); }
  double integral(int i) const { return chains_[i].integral.load(); }
  double safety(int i) const { return isHardwareChain(i) ? safetyHardOffset_.load() : safetyNullOffset_.load(); }
  double safetyHardOffset() const { return safetyHardOffset_.load(); }
  double safetyNullOffset() const { return safetyNullOffset_.load(); }
  float initialRate(int i) const { return isHardwareChain(i) ? initialHardRate_ : initialNullRate_; }
  float lowestRate(int i) const { return isHardwareChain(i) ? lowestHardRate_ : lowestNullRate_; }
  float highestRate(int i) const { return isHardwareChain(i) ? highestHardRate_ : highestNullRate_; }
  std::vector<double> history(int i) const;  // newest first (call between ticks)

  // Stops the controller timer; rates stay where they are. For measurements of the
  // variable-speed stage on its own (benchmarks), never used by the program.
  void stopController();
  // One controller step of chain i (normally run by the timer every 100 ms).
  void controllerStep(int i);
  DriftLaw law() const { return law_.load(); }
  void setLaw(DriftLaw law) { law_.store(law); }
  // Routes within one clock (writer and reader on one device, or on two devices one
  // driver runs) run at exactly 1 with their reading on whole frames: the locked law
  // copies them from the ring, without the stage's filter or its delay, except while a
  // lead is played back to its target.
  bool copiesWithinOneClock() const { return copyWithinOneClock_.load(); }
  // Whether chain i played its last cycle by copying from the ring.
  bool isCopying(int i) const { return chains_[i].copyingSeen.load(std::memory_order_relaxed); }
  // The lead of chain i, measured at one host instant from the two devices' time
  // estimates: where the writer stands minus where the chain's reading stands, including
  // what the variable-speed stage holds. Nothing before both clocks have run.
  std::optional<double> measuredLead(int i) const;
  // Where chain i's reading stands, in ring time, when its device's clock is at
  // `devicePosition` (benchmarks compare it with the true clocks).
  std::optional<double> readerPosition(int i, double devicePosition) const;
  const DeviceClock& clock() const { return clock_; }
  // Chains resynchronised by the controller (lead out of range, new device period).
  std::uint64_t resyncs() const { return resyncs_.load(); }
  // One tick: every chain of the mode once.
  void controllerTick();
  // Computes the safety offsets and, with at least 12 capture units, every chain's offset.
  void resynchronise();
  // Counters of the render path (tests and benchmarks).
  std::uint64_t overloads() const { return overloads_.load(); }
  std::uint64_t overruns() const { return overruns_.load(); }
  std::uint64_t underruns() const { return underruns_.load(); }

  void ioCycle(double sampleTime, std::uint32_t frames, const float* const* in, std::uint32_t inCount,
               float* const* out, std::uint32_t outCount) noexcept override;
  void timedIoCycle(double hostTime, double sampleTime, std::uint32_t frames, const float* const* in,
                    std::uint32_t inCount, float* const* out, std::uint32_t outCount) noexcept override;

 private:
  PlaybackUnit(std::shared_ptr<AudioDevice> device, std::shared_ptr<const CaptureUnitList> inputUnits, std::uint32_t channel,
               const Layout& layout, std::shared_ptr<StageBank> bank);
  void setUpGraph();
  void startTimer();
  // A tick of this unit's timer: steps the bank's stages unless another unit's timer did
  // within the last half period.
  void timerTick();
  // Whether this unit's cycle at `sampleTime` is the bank's first of that cycle (the one
  // that renders the stages), rather than one after another unit of the device rendered.
  bool claimCycle(double sampleTime) noexcept;
  void cycle(bool render, double sampleTime, std::uint32_t frames, float* const* out, std::uint32_t outCount) noexcept;
  // Counts this unit's enables of sources into the bank's users of each stage.
  void countUsers(const std::vector<bool>& before, const std::vector<bool>& after);
  void controllerStepBlockStamp(int i);
  void controllerStepLocked(int i);
  // Safety offsets from the devices' current periods and safety offsets.
  void computeSafetyOffsets();
  // The time estimate of the clock the capture unit `e` writes on.
  // The writer's and this unit's clock estimates for a chain fed by `e`, read together.
  struct ClockReadings {
    std::optional<DeviceClock::Estimate> writer, reader;
  };
  ClockReadings clocks(const CaptureUnit& e) const noexcept;
  // Whether the capture unit `e` writes on the clock this unit plays on.
  bool onOneClock(const CaptureUnit& e) const noexcept;
  // Whether chain i, fed by `e`, plays this cycle by copying from the ring.
  bool copies(int i, const CaptureUnit& e) const noexcept;
  std::optional<double> measuredLead(int i, const ClockReadings& c) const;
  // The locked law's resynchronisation of one chain on the render thread: its reading
  // restarts one safety offset behind where the writer stands now.
  void resyncChain(int i, const CaptureUnit& e, double deviceTime) noexcept;
  // Ring time of the next frame chain i pulls.
  double readTime(int i) const noexcept;
  // The margin chain i's reading stands behind its writer with.
  double readMargin(int i) const noexcept;
  // The locked law's answer to a new margin (a device period changed), on the render
  // thread: a larger one moves the reading back by the difference (what is already played
  // is not played again: one gap of silence), a smaller one leaves the reading where it is
  // and the controller plays the longer lead down.
  void followMargin(int i) noexcept;
  // What stage i rendered in the bank's last cycle.
  float* stageOutput(int i) noexcept { return bank_->outputs.data() + static_cast<std::size_t>(i) * bank_->maxFrames; }
  // Renders chain i into its stage output; false when it produced nothing but silence.
  bool renderChain(int i, double deviceTime, std::uint32_t frames) noexcept;
  // The chain's input procedure: advances its time by `frames` and, given `into`, reads
  // that many frames of the source ring there (the chain's input block, or the output
  // itself when the chain copies).
  void pull(int i, const CaptureUnit& e, double deviceTime, std::uint32_t frames, float* into) noexcept;

  struct Chain {
    VResampler resampler;
    bool resamplerReady = false;
    double appliedRate = 1.0;
    bool wasActive = false;
    bool copying = false;         // render thread: the last active cycle copied from the ring
    std::atomic<bool> copyingSeen{false};
    double inputTime = 0.0;       // time of the next frame the chain pulls
    double idleAccumulator = 0.0; // fractional input frames consumed while not resampling
    // Render thread → controller: device position at the end of the last cycle, the ring
    // time the chain's reading stood at then, the rate it played at and the safety offset
    // its reading used.
    PublishedValues<4> reader;
    std::atomic<bool> resyncRequested{false};
    // Render thread: the margin the reading was placed with, the end of what the chain
    // has played from the ring (never played twice: a reading moved back hears silence
    // there), and frames read in a row that the ring did not hold.
    double marginSeen = 0.0;
    std::int64_t playedUpTo = std::numeric_limits<std::int64_t>::min();
    double missedFrames = 0.0;
    bool slewing = false;  // controller thread: playing a lead back to its target
    double lockedFor = 0.0;  // controller thread: seconds since the chain (re)started
    double fastTerm = 0.0;   // controller thread: low-passed ratio + Kp·e (locked law)
    std::array<float, kPullFrames> block{};
    std::atomic<double> rate{0.0};
    static_assert(std::atomic<double>::is_always_lock_free, "the render thread reads the rate");
    std::atomic<double> lastSampleTime{-1.0};
    std::atomic<double> sampleOffset{0.0};
    std::atomic<double> integral{0.0};
    // controller thread only
    double prevError = 0.0;
    std::array<double, kHistoryLength + 1> history{};
    std::size_t historySize = 0;
  };

 public:
  struct StageBank {
    StageBank();
    std::unique_ptr<Chain[]> chains;
    std::atomic<DriftLaw> law{DriftLaw::locked};
    std::atomic<bool> copyWithinOneClock{true};
    DeviceClock clock;  // the device's time estimate, stepped by the rendering unit
    std::atomic<std::uint64_t> resyncs{0}, overloads{0}, overruns{0}, underruns{0};
    std::atomic<double> safetyHardOffset{0.0}, safetyNullOffset{0.0};
    // Main thread: how many units enable each source.
    std::array<std::atomic<int>, kMaxChains> users{};
    // Render thread: the cycle last rendered, which stages played in it and what.
    double expectedPosition = -1.0;
    double renderedAt = std::numeric_limits<double>::quiet_NaN();
    std::array<bool, kMaxChains> rendered{};
    std::uint32_t maxFrames = 0;
    std::vector<float> outputs;  // kMaxChains × maxFrames
    // Controller: when the stages were last stepped (any unit's timer may).
    std::atomic<double> lastTick{-1e300};
    std::atomic<bool> controllerStopped{false};
    bool prepared = false;  // main thread: the stages are set up
  };

 private:

  std::shared_ptr<AudioDevice> device_;
  std::shared_ptr<AudioDevice> hardwareDevice_;
  std::shared_ptr<AudioDevice> nullDevice_;
  std::shared_ptr<const CaptureUnitList> inputUnits_;
  std::uint32_t channel_;
  std::int64_t mode_ = 0;
  int chainCount_ = 16;
  int hardChains_ = 8;

  std::vector<bool> enableArray_;
  std::array<std::atomic<bool>, kEnableSlots> enabled_{};
  std::atomic<bool> isStart_{false};
  std::atomic<bool> isMute_{false};
  std::atomic<bool> running_{false};
  std::atomic<double> meterLevel_{0.0};
  std::unique_ptr<MatrixMixer> mixer_;
  std::vector<std::int32_t> outputChannelMap_;

  std::atomic<double>& safetyHardOffset_;
  std::atomic<double>& safetyNullOffset_;
  float initialHardRate_ = 0, initialNullRate_ = 0;
  float lowestHardRate_ = 0, highestHardRate_ = 0, lowestNullRate_ = 0, highestNullRate_ = 0;

  std::shared_ptr<StageBank> bank_;
  std::atomic<DriftLaw>& law_;
  std::atomic<bool>& copyWithinOneClock_;
  double nominalRate_ = 48000.0;
  DeviceClock& clock_;
  std::atomic<std::uint64_t>& resyncs_;
  double mixedAt_ = std::numeric_limits<double>::quiet_NaN();  // render thread: the cycle this unit last mixed

  Chain* chains_;
  std::uint32_t maxFrames_ = 0;
  std::vector<float> mix_[2];
  std::atomic<std::uint64_t> timerGeneration_{0};
  std::atomic<std::uint64_t>& overloads_;
  std::atomic<std::uint64_t>& overruns_;
  std::atomic<std::uint64_t>& underruns_;
};

}  // namespace k5
