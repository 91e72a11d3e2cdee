#!/usr/bin/env bash
# Prints the PipeWire routes' figures (latency, dropouts per hour, CPU share) against a
# private daemon.   bench-routes.sh BUILD_DIR [SECONDS]
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
build="${1:?build directory}"
exec "$here/private-pipewire.sh" "$build/tests/engine/pipewire/pipewire_route_bench" "${2:-30}"
