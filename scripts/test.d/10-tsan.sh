#!/usr/bin/env bash
# ThreadSanitizer build of the audio engine's tests and of the backends' tests where their
# servers run here: the ring buffer's writer and readers, the routing engine on real device
# threads, the PipeWire backend's threads against a private daemon and the JACK backend's
# against real servers. Each group of tests must name at least one test (a renamed suite
# fails here instead of leaving a smaller run that passes). The runs go through CTest in
# build-tsan, whose junit.xml the skip report of scripts/test reads.
set -euo pipefail
cmake -S . -B build-tsan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DK5_SANITIZE=thread \
  -DK5_BUILD_GUI=OFF -DK5_BUILD_BENCH=OFF >/dev/null
targets=(engine_tests)
groups=('^(CircularBufferStress|SimBackendTest|ManagerTest|ControllerTest)\.')
known_targets="$(cmake --build build-tsan --target help)"
has_target() { grep -q "^$1:" <<<"$known_targets"; }
# The backends' threads, in the tests that bring devices and streams up and down. The
# tests of real-clock figures (a minute of tone, measured rates, the time code across a
# daemon restart) stay in the main run: under ThreadSanitizer's slowdown the servers cannot
# keep time. So do the JACK tests that record through the test's own client: it reads
# libjack's lock-free ring buffer, which is not built with ThreadSanitizer and so shows as a
# race in libjack.
if has_target pipewire_tests; then
  targets+=(pipewire_tests)
  groups+=('^PipeWireTest\.(DevicesFromTheRegistry|NodeRemovalPostsRemovedDevices|ArrivalPostsAddedDevicesOnce|AggregateRateAndListener|RateChangeRebuildsTheManagersUnits|StreamsCallClientsWithTheDevicesChannels)$')
fi
if has_target jack_backend_tests; then
  targets+=(jack_backend_tests k5-jack-bridge)
  groups+=('^JackServersTest\.(AServerThatIsNotRunningIsNoDeviceUntilItStarts|AHangingBridgeIsReplaced|AServerRestartedAgainAndAgainIsPickedUpEveryTime)$')
fi
cmake --build build-tsan -j "${K5_JOBS:-2}" --target "${targets[@]}"

# setarch -R: ThreadSanitizer cannot map its shadow memory under full address-space
# randomisation on recent kernels. The tests inherit it from CTest.
export TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1"
cd build-tsan
for group in "${groups[@]}"; do
  n=$(setarch "$(uname -m)" -R ctest -N -R "$group" | sed -n 's/^Total Tests: //p')
  if [ "${n:-0}" -eq 0 ]; then
    echo "ThreadSanitizer step: no test matches $group" >&2
    exit 1
  fi
done
all=$(IFS='|'; echo "${groups[*]}")
setarch "$(uname -m)" -R ctest --output-on-failure -R "$all" --output-junit junit.xml
