#!/usr/bin/env bash
# Short libFuzzer runs over the parsers of untrusted files (settings files, presets).
# A clang build of the libraries with AddressSanitizer + UndefinedBehaviorSanitizer in
# build-fuzz; each target runs for K5_FUZZ_SECONDS (default 45) from the checked-in seeds.
# New inputs go to build-fuzz/corpus, never into the source tree.
set -euo pipefail
seconds="${K5_FUZZ_SECONDS:-45}"
CC=clang CXX=clang++ cmake -S . -B build-fuzz -G Ninja -DCMAKE_BUILD_TYPE=Debug \
  -DK5_SANITIZE=address,undefined -DK5_FUZZ=ON -DBUILD_TESTING=OFF -DK5_BUILD_GUI=OFF -DK5_BUILD_BENCH=OFF >/dev/null
cmake --build build-fuzz -j "${K5_JOBS:-2}" --target fuzz_settings_file fuzz_preset
export UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1
for target in settings_file preset; do
  seeds="fuzz/corpus/${target%_file}"
  work="build-fuzz/corpus/${target}"
  mkdir -p "$work"
  echo "== fuzz_${target}: ${seconds}s"
  build-fuzz/fuzz/fuzz_${target} -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 \
    -max_len=4096 -print_final_stats=1 -artifact_prefix=build-fuzz/ "$work" "$seeds"
done
