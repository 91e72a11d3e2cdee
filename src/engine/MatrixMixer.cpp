/*
 * Keeps each volume of the mixer as an atomic float and maps a scope and element to its slot;
 * setVolume and volume both resolve through slot, so an element the mixer lacks is refused by
 * both, as kInvalidElement or no value.
 */
#include "engine/MatrixMixer.h"

namespace k5 {

// A fresh matrix mixer is silent until its levels are set, as the unit it stands for.
MatrixMixer::MatrixMixer(std::uint32_t inputs, std::uint32_t outputs)
    : inputs_(inputs),
      outputs_(outputs),
      in_(new std::atomic<float>[inputs]),
      out_(new std::atomic<float>[outputs]),
      xpt_(new std::atomic<float>[static_cast<std::size_t>(inputs) * outputs]) {
  for (std::uint32_t i = 0; i < inputs; ++i) in_[i] = 0.0f;
  for (std::uint32_t o = 0; o < outputs; ++o) out_[o] = 0.0f;
  for (std::size_t k = 0; k < static_cast<std::size_t>(inputs) * outputs; ++k) xpt_[k] = 0.0f;
}

std::atomic<float>* MatrixMixer::slot(MixerScope scope, std::uint32_t element) const {
  switch (scope) {
    case MixerScope::global: {
      // Master is matched first: 0xFFFFFFFF would otherwise split into input 0xFFFF, output
      // 0xFFFF.
      if (element == kMasterElement) return &master_;
      // Crosspoint elements pack the input above bit 16, e.g. 0x00030001 with 2 outputs is input
      // 3, output 1, slot 7.
      std::uint32_t i = element >> 16, o = element & 0xFFFF;
      if (i < inputs_ && o < outputs_) return &xpt_[static_cast<std::size_t>(i) * outputs_ + o];
      return nullptr;
    }
    case MixerScope::input:
      return element < inputs_ ? &in_[element] : nullptr;
    case MixerScope::output:
      return element < outputs_ ? &out_[element] : nullptr;
  }
  // Reached only for a scope value outside the three enumerators.
  return nullptr;
}

int MatrixMixer::setVolume(MixerScope scope, std::uint32_t element, float value) {
  auto* s = slot(scope, element);
  if (!s) return kInvalidElement;
  s->store(value, std::memory_order_relaxed);
  return 0;
}

std::optional<float> MatrixMixer::volume(MixerScope scope, std::uint32_t element) const {
  auto* s = slot(scope, element);
  if (!s) return std::nullopt;
  return s->load(std::memory_order_relaxed);
}

}  // namespace k5
