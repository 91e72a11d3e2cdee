#pragma once
// A capture unit: records one input channel of one device into its own (mono) ring, stamped with
// the device's sample time, and measures a level for the meters. Playback units read the
// ring by sample time and steer their speed against lastSampleTime().
//
// Threads: constructed, stopped and destroyed on the main thread (or the manager's
// listener thread). renderCallback runs on the device's real-time thread and is the only
// writer of the ring, meterLevel and lastSampleTime; those two cross threads as
// atomics, read by playback render threads, controller timers and the meters.
#include <atomic>
#include <cstdint>
#include <memory>
#include <vector>

#include "engine/AudioBufferList.h"
#include "engine/AudioHardware.h"
#include "engine/CircularBuffer.h"
#include "engine/DeviceClock.h"

namespace k5 {

// Render-notification flags.
inline constexpr std::uint32_t kRenderActionPreRender = 4;
inline constexpr std::uint32_t kRenderActionPostRender = 8;

class CaptureUnit : public IoClient {
 public:
  // Frames the ring holds, whatever the device's period: 1.4 s at 48 kHz, room for the
  // largest margin (two 8192-frame periods and the devices' safety offsets) with the
  // slack a route steering down from it needs. One channel of floats: 256 KiB a unit.
  static constexpr std::int64_t kRingFrames = 65536;

  // Builds and starts capturing device channel k. A device that reports no buffer frame
  // size gets a ring that holds nothing (its readers hear silence); a device that cannot
  // be bound prints the usual "Error: " line and captures nothing.
  CaptureUnit(std::shared_ptr<AudioDevice> device, std::uint32_t channel);
  ~CaptureUnit() override;
  CaptureUnit(const CaptureUnit&) = delete;
  CaptureUnit& operator=(const CaptureUnit&) = delete;

  // The post-render handler: acts only on flags == 8 exactly. Real-time thread.
  int renderCallback(std::uint32_t flags, double sampleTime, std::uint32_t frames, const AudioBufferList* list) noexcept;

  double lastSampleTime() const { return lastSampleTime_.load(std::memory_order_acquire); }
  double meterLevel() const { return meterLevel_.load(std::memory_order_relaxed); }
  void setMeterLevel(double v) { meterLevel_.store(v, std::memory_order_relaxed); }
  const CircularBuffer& buffer() const { return buffer_; }
  CircularBuffer& buffer() { return buffer_; }
  bool isRunning() const { return running_.load(std::memory_order_acquire); }
  const std::shared_ptr<AudioDevice>& device() const { return device_; }
  std::uint32_t channel() const { return channel_; }
  // The input channel map: engine channel e takes device channel map[e], −1 = silence.
  const std::vector<std::int32_t>& channelMap() const { return channelMap_; }
  // Engine channel (0 or 1) that carries the captured channel.
  std::uint32_t side() const { return channel_ % 2; }

  // Stops the graph: the device no longer calls this unit.
  void stop();

  void ioCycle(double sampleTime, std::uint32_t frames, const float* const* in, std::uint32_t inCount,
               float* const* out, std::uint32_t outCount) noexcept override;
  // Also steps the capture device's time estimate.
  void timedIoCycle(double hostTime, double sampleTime, std::uint32_t frames, const float* const* in,
                    std::uint32_t inCount, float* const* out, std::uint32_t outCount) noexcept override;
  // The capture device's clock: where its writing stands at any host instant.
  const DeviceClock& clock() const { return clock_; }

 private:
  std::shared_ptr<AudioDevice> device_;
  std::uint32_t channel_;
  std::atomic<double> lastSampleTime_{-1.0};
  std::atomic<double> meterLevel_{0.0};
  CircularBuffer buffer_;
  std::vector<std::int32_t> channelMap_;
  std::vector<float> silence_;  // the unmapped engine channel, sized to one device cycle
  std::atomic<bool> running_{false};
  double nominalRate_ = 48000.0;
  DeviceClock clock_;
};

}  // namespace k5
