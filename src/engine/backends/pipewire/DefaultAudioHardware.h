#pragma once
// Choosing the audio layer of a program that runs on real hardware (not the demo).
//
// createDefaultAudioHardware() returns the PipeWire backend, with the loopback device
// already made, when this build has it and a PipeWire daemon answers; otherwise nullptr,
// and the caller goes on with the next backend it knows. Either way it writes one line to
// the log saying which, and `description` (when given) gets the same text for status
// output ("PipeWire (pipewire-0)", "none: <reason>").
//
// $K5_AUDIO_BACKEND=none skips PipeWire (for running beside another backend on purpose).
// $K5_AUDIO_BACKEND=jack, or $K5_JACK_SERVERS set without K5_AUDIO_BACKEND, chooses the
// JACK backend with the servers of $K5_JACK_SERVERS ("server=interface,server=loopback").
#include <memory>
#include <string>

#include "engine/AudioHardware.h"

namespace k5 {

std::shared_ptr<AudioHardware> createDefaultAudioHardware(std::string* description = nullptr);

// Whether this build carries the PipeWire backend.
bool pipeWireBackendBuilt();

}  // namespace k5
