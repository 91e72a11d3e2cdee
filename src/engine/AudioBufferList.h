#pragma once
// A list of per-channel sample buffers, as the render procedures of the audio layer hand
// them around: planar 32-bit float, one buffer per channel, each with its size in bytes
// and a data pointer that may be null. The list does not own the memory.
#include <cstddef>
#include <cstdint>

namespace k5 {

struct AudioBuffer {
  std::uint32_t numberChannels = 1;
  std::uint32_t dataByteSize = 0;
  void* data = nullptr;
};

struct AudioBufferList {
  std::uint32_t numberBuffers = 0;
  AudioBuffer* buffers = nullptr;
};

// A list with room for N buffers that lives on the stack or inside a unit, so that render
// paths never allocate one.
template <std::size_t N>
struct FixedBufferList {
  AudioBuffer storage[N]{};
  AudioBufferList list{0, storage};

  void clear() { list.numberBuffers = 0; }
  // Appends a buffer of `frames` floats at `data` (data may be null).
  void add(float* data, std::uint32_t frames) {
    if (list.numberBuffers >= N) return;
    storage[list.numberBuffers++] = AudioBuffer{1, static_cast<std::uint32_t>(frames * sizeof(float)), data};
  }
  AudioBufferList* get() { return &list; }
};

// Writes zeros into the first `frames` frames of every buffer (clipped to each buffer's size).
inline void silenceList(AudioBufferList* list, std::uint32_t frames) {
  if (!list || !list->buffers) return;
  for (std::uint32_t b = 0; b < list->numberBuffers; ++b) {
    AudioBuffer& buf = list->buffers[b];
    if (!buf.data) continue;
    std::uint32_t n = buf.dataByteSize / sizeof(float);
    if (n > frames) n = frames;
    float* p = static_cast<float*>(buf.data);
    for (std::uint32_t i = 0; i < n; ++i) p[i] = 0.0f;
  }
}

}  // namespace k5
