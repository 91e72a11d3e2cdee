#!/usr/bin/env bash
# ThreadSanitizer build of the audio engine's tests only: the ring buffer's writer and
# readers, and the routing engine running on real device threads.
set -euo pipefail
cmake -S . -B build-tsan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DK5_SANITIZE=thread \
  -DK5_BUILD_GUI=OFF -DK5_BUILD_BENCH=OFF
cmake --build build-tsan -j "${K5_JOBS:-2}" --target engine_tests
# setarch -R: ThreadSanitizer cannot map its shadow memory under full address-space
# randomisation on recent kernels.
TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1" \
  setarch "$(uname -m)" -R build-tsan/tests/engine/engine_tests \
  --gtest_filter='CircularBufferStress.*:SimBackendTest.*:ManagerTest.*:ControllerTest.*'
