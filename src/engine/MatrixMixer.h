#pragma once
// The matrix mixer of a playback unit: every output channel o is the sum over the input
// channels i of input(i) × inputVolume(i) × crosspoint(i, o) × outputVolume(o) × master.
// Volumes are set from the main thread and read by the render thread as atomics.
#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <utility>

namespace k5 {

enum class MixerScope { global, input, output };

class MatrixMixer {
 public:
  static constexpr std::uint32_t kMasterElement = 0xFFFFFFFF;
  // Status of a write to an element the mixer does not have.
  static constexpr int kInvalidElement = -10877;

  MatrixMixer(std::uint32_t inputs, std::uint32_t outputs);

  // (input channels, output channels)
  std::pair<std::uint32_t, std::uint32_t> dimensions() const { return {inputs_, outputs_}; }

  // Volume parameter 0: global scope element 0xFFFFFFFF = master, (i << 16) | o = crosspoint;
  // input scope element n = input channel n; output scope element n = output channel n.
  // Returns 0, or kInvalidElement for an element the mixer does not have.
  int setVolume(MixerScope scope, std::uint32_t element, float value);
  std::optional<float> volume(MixerScope scope, std::uint32_t element) const;

  // Render thread: the gain of input i into output o without master and output volume.
  float inputGain(std::uint32_t i, std::uint32_t o) const {
    return in_[i].load(std::memory_order_relaxed) * xpt_[i * outputs_ + o].load(std::memory_order_relaxed);
  }
  float outputGain(std::uint32_t o) const {
    return out_[o].load(std::memory_order_relaxed) * master_.load(std::memory_order_relaxed);
  }

 private:
  std::atomic<float>* slot(MixerScope scope, std::uint32_t element) const;

  std::uint32_t inputs_, outputs_;
  mutable std::atomic<float> master_{0.0f};
  std::unique_ptr<std::atomic<float>[]> in_, out_, xpt_;
};

}  // namespace k5
