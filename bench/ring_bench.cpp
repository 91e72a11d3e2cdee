// Ring buffer store + fetch throughput, against a plain memcpy of the same data in the
// same run, one line per block size; then the memory the capture units' rings take in
// firmware mode 2 (22 units) at each device period, against rings of 512 periods × 2
// channels as they were sized before.
#include <chrono>
#include <cstdio>
#include <cstring>
#include <vector>

#include "engine/CircularBuffer.h"
#include "engine/CaptureUnit.h"
#include "engine/backends/sim/SimAudioHardware.h"

int main() {
  using Clock = std::chrono::steady_clock;
  std::printf("block_frames,ring_MBps,memcpy_MBps,ring_over_memcpy\n");
  for (std::uint32_t block : {64u, 256u, 1024u}) {
    const std::int64_t capacity = 512 * 256;
    k5::CircularBuffer ring(2, capacity);
    std::vector<float> inL(block, 0.5f), inR(block, -0.5f), outL(block), outR(block);
    k5::FixedBufferList<2> in, out;
    in.add(inL.data(), block);
    in.add(inR.data(), block);
    out.add(outL.data(), block);
    out.add(outR.data(), block);
    const std::int64_t blocks = (1ll << 28) / (block * 8);  // 256 MB through the ring each way
    volatile float sink = 0;

    auto t0 = Clock::now();
    for (std::int64_t n = 0; n < blocks; ++n) {
      std::int64_t t = n * block;
      ring.store(in.get(), t, t + block);
      ring.fetch(out.get(), t - 4096, t - 4096 + block);
    }
    double ringSeconds = std::chrono::duration<double>(Clock::now() - t0).count();
    sink = sink + outL[0];

    std::vector<float> plain(2 * static_cast<std::size_t>(capacity));
    t0 = Clock::now();
    for (std::int64_t n = 0; n < blocks; ++n) {
      std::size_t p = static_cast<std::size_t>((n * block) % capacity);
      std::memcpy(plain.data() + p, inL.data(), block * 4);
      std::memcpy(plain.data() + capacity + p, inR.data(), block * 4);
      std::size_t q = static_cast<std::size_t>(((n * block) + capacity - 4096) % capacity);
      std::memcpy(outL.data(), plain.data() + q, block * 4);
      std::memcpy(outR.data(), plain.data() + capacity + q, block * 4);
      asm volatile("" : : "r"(outL.data()), "r"(plain.data()) : "memory");
    }
    double copySeconds = std::chrono::duration<double>(Clock::now() - t0).count();
    sink = sink + outR[0];
    const double mb = blocks * block * 8.0 * 2 / 1e6;  // bytes stored plus bytes fetched
    std::printf("%u,%.0f,%.0f,%.2f\n", block, mb / ringSeconds, mb / copySeconds, copySeconds / ringSeconds);
  }

  std::printf("\nperiod_frames,mode2_ring_MiB,mode2_ring_MiB_before\n");
  for (std::uint32_t period : {32u, 256u, 1024u, 8192u}) {
    auto hw = std::make_shared<k5::SimAudioHardware>();
    auto config = k5::SimAudioHardware::interfaceConfig(2);
    config.bufferFrames = period;
    auto iface = hw->deviceByID(hw->addDevice(config));
    auto loop = hw->deviceByID(hw->addDevice(k5::SimAudioHardware::loopbackConfig()));
    double bytes = 0;
    int units = 0;
    for (const auto& device : {iface, loop})
      for (std::uint32_t c = 0; c < device->channels(k5::Direction::input); ++c, ++units) {
        k5::CaptureUnit unit(device, c);
        bytes += static_cast<double>(unit.buffer().capacity() * unit.buffer().channelCount()) * sizeof(float);
      }
    const double before = units * 512.0 * period * 2 * sizeof(float);
    std::printf("%u,%.1f,%.1f\n", period, bytes / 1048576.0, before / 1048576.0);
  }
  return 0;
}
