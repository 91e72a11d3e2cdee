#!/usr/bin/env bash
# Runs a command beside a private PipeWire daemon: its own session bus, its own
# XDG_RUNTIME_DIR, pipewire with k5-test-pipewire.conf and wireplumber. Everything it
# started is stopped when the command ends, also when it fails or is killed.
#   private-pipewire.sh COMMAND [ARGS...]
# The command sees XDG_RUNTIME_DIR, PIPEWIRE_RUNTIME_DIR and DBUS_SESSION_BUS_ADDRESS of
# the private daemon, K5_TEST_SYSFS (a sysfs tree in which card 7 is "K5Pro"), and
# K5_TEST_PIPEWIRE_PID / K5_TEST_PIPEWIRE_CONF (the daemon and its configuration).
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
for tool in pipewire wireplumber dbus-daemon; do
  command -v "$tool" >/dev/null || { echo "private-pipewire: $tool is not installed" >&2; exit 2; }
done

run_dir="$(mktemp -d "${TMPDIR:-/tmp}/k5-pw.XXXXXX")"
pids=()
cleanup() {
  local rc=$?
  for ((i=${#pids[@]}-1; i>=0; i--)); do kill "${pids[i]}" 2>/dev/null || true; done
  for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null || true; done
  rm -rf "$run_dir"
  exit "$rc"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

mkdir -p "$run_dir/runtime" "$run_dir/home" "$run_dir/sys/class/sound/card7" "$run_dir/state"
chmod 700 "$run_dir/runtime"
echo K5Pro >"$run_dir/sys/class/sound/card7/id"
export XDG_RUNTIME_DIR="$run_dir/runtime" PIPEWIRE_RUNTIME_DIR="$run_dir/runtime"
export XDG_STATE_HOME="$run_dir/state" XDG_CONFIG_HOME="$run_dir/home/.config"
export K5_TEST_SYSFS="$run_dir/sys"
unset PIPEWIRE_REMOTE PULSE_SERVER JACK_DEFAULT_SERVER
export DBUS_SESSION_BUS_ADDRESS="unix:path=$run_dir/runtime/bus"

dbus-daemon --session --nofork --nopidfile --address="$DBUS_SESSION_BUS_ADDRESS" >/dev/null 2>&1 &
pids+=($!)
# The session manager gives up on a bus that does not answer yet: wait for its socket.
for _ in $(seq 100); do [ -S "$run_dir/runtime/bus" ] && break; sleep 0.05; done
[ -S "$run_dir/runtime/bus" ] || { echo "private-pipewire: the session bus did not start" >&2; exit 2; }
pipewire -c "$here/k5-test-pipewire.conf" >"$run_dir/pipewire.log" 2>&1 &
pids+=($!)
# A test may stop the daemon and start it again with the same configuration.
export K5_TEST_PIPEWIRE_PID=$! K5_TEST_PIPEWIRE_CONF="$here/k5-test-pipewire.conf"
for _ in $(seq 100); do [ -S "$run_dir/runtime/pipewire-0" ] && break; sleep 0.05; done
[ -S "$run_dir/runtime/pipewire-0" ] || { echo "private-pipewire: the daemon did not start" >&2; cat "$run_dir/pipewire.log" >&2; exit 2; }
wireplumber >"$run_dir/wireplumber.log" 2>&1 &
pids+=($!)
# The session manager is ready once it has published the default-device metadata.
for _ in $(seq 100); do
  pw-metadata -n default 2>/dev/null | grep -q "Found \"default\" metadata" && break
  sleep 0.05
done
set +e
"$@"
rc=$?
set -e
if [ "$rc" -ne 0 ] && [ -n "${K5_PW_SHOW_LOGS:-}" ]; then
  cat "$run_dir/pipewire.log" "$run_dir/wireplumber.log" >&2
fi
exit "$rc"
