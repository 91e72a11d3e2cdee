#include "engine/CaptureUnit.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "core/util/Diagnostics.h"
#include "engine/Level.h"

namespace k5 {

namespace {
constexpr std::size_t kMaxCycleFrames = 8192;

std::int64_t ringCapacity(const AudioDevice& device) {
  return device.bufferFrameSize(Direction::output) ? CaptureUnit::kRingFrames : 0;
}
}  // namespace

CaptureUnit::CaptureUnit(std::shared_ptr<AudioDevice> device, std::uint32_t channel)
    : device_(std::move(device)), channel_(channel), buffer_(1, device_ ? ringCapacity(*device_) : 0) {
  if (!device_) return;
  const std::uint32_t inputs = device_->channels(Direction::input);
  channelMap_.assign(inputs, -1);
  if (channel_ % 2 < channelMap_.size()) channelMap_[channel_ % 2] = static_cast<std::int32_t>(channel_);
  // Room for the largest cycle a device may switch to while running (PipeWire quanta go
  // up to 8192 frames).
  silence_.assign(std::max<std::size_t>(device_->bufferFrameSize(Direction::input).value_or(0) * 2, kMaxCycleFrames),
                  0.0f);
  nominalRate_ = device_->nominalSampleRate().value_or(48000.0);
  if (!device_->hardware()->startIo(device_->deviceID, this)) {
    diagPrintf("Error: %d -> %s:%d\n", -1, __FILE__, __LINE__);
    return;
  }
  running_ = true;
}

CaptureUnit::~CaptureUnit() { stop(); }

void CaptureUnit::stop() {
  if (!running_.exchange(false)) return;
  device_->hardware()->stopIo(device_->deviceID, this);
}

int CaptureUnit::renderCallback(std::uint32_t flags, double sampleTime, std::uint32_t frames,
                           const AudioBufferList* list) noexcept {
  if (flags != kRenderActionPostRender) return 0;
  // A timestamp that is not a usable frame number stores nothing.
  if (!std::isfinite(sampleTime) || sampleTime < 0 ||
      sampleTime >= static_cast<double>(std::numeric_limits<std::int64_t>::max() / 2))
    return 0;
  const std::int64_t start = static_cast<std::int64_t>(sampleTime);
  // The ring holds the captured channel alone: the other side is silence by construction.
  FixedBufferList<1> captured;
  float* data = list && list->buffers && list->numberBuffers > side()
                    ? static_cast<float*>(list->buffers[side()].data)
                    : nullptr;
  if (!data && frames > silence_.size()) return 0;
  captured.add(data ? data : silence_.data(), frames);
  if (buffer_.store(captured.get(), start, start + frames) != CircularBufferError::noError) return 0;
  meterLevel_.store(computeLevel(list), std::memory_order_relaxed);
  lastSampleTime_.store(sampleTime, std::memory_order_release);
  return 0;
}

void CaptureUnit::ioCycle(double sampleTime, std::uint32_t frames, const float* const* in, std::uint32_t inCount,
                     float* const*, std::uint32_t) noexcept {
  if (frames > silence_.size()) return;  // a cycle larger than any the device announced
  // Engine channel e carries device channel map[e]; the captured channel sits on side k mod 2.
  FixedBufferList<2> list;
  for (std::uint32_t e = 0; e < 2; ++e) {
    std::int32_t src = e < channelMap_.size() ? channelMap_[e] : -1;
    const float* data = (src >= 0 && static_cast<std::uint32_t>(src) < inCount) ? in[src] : silence_.data();
    list.add(const_cast<float*>(data), frames);
  }
  renderCallback(kRenderActionPreRender, sampleTime, frames, list.get());
  renderCallback(kRenderActionPostRender, sampleTime, frames, list.get());
}

void CaptureUnit::timedIoCycle(double hostTime, double sampleTime, std::uint32_t frames, const float* const* in,
                          std::uint32_t inCount, float* const* out, std::uint32_t outCount) noexcept {
  clock_.update(hostTime, sampleTime, nominalRate_);
  ioCycle(sampleTime, frames, in, inCount, out, outCount);
}

}  // namespace k5
