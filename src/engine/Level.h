#pragma once
// The level shown by the meters for one block of audio.
#include <cmath>

#include "engine/AudioBufferList.h"

namespace k5 {

// The square root of the sum of squares of every sample of the block (not divided by the
// sample count, so longer blocks read louder), folded into 0..1: above 2 it is quartered,
// then above 1 halved, then clamped. Buffers with no data or fewer than 4 bytes are skipped.
inline double computeLevel(const AudioBufferList* list) {
  double s = 0.0;
  if (list && list->buffers) {
    for (std::uint32_t b = 0; b < list->numberBuffers; ++b) {
      const AudioBuffer& buf = list->buffers[b];
      if (!buf.data || buf.dataByteSize < 4) continue;
      const float* p = static_cast<const float*>(buf.data);
      const std::uint32_t n = buf.dataByteSize / sizeof(float);
      for (std::uint32_t i = 0; i < n; ++i) s += static_cast<double>(p[i]) * p[i];
    }
  }
  double level = std::sqrt(s);
  if (level > 2.0) level *= 0.25;
  if (level > 1.0) level *= 0.5;
  if (!(level >= 0.0)) level = 0.0;  // also catches NaN from a corrupt block
  if (level > 1.0) level = 1.0;
  return level;
}

}  // namespace k5
