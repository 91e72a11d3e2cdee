#!/usr/bin/env bash
# CPU of the running panel per thread, in % of one core, on a real window (Xvfb):
#   demo, no route       the panel at rest
#   demo, 8 routes       eight routes carrying the demo's tones
#   PipeWire, no unit    the panel beside a private PipeWire daemon, no unit attached: the
#                        not-connected view with the PipeWire backend's threads
#   PipeWire and a unit  the same daemon presenting the unit's audio nodes, the unit itself
#                        presented by umockdev on the libusb path (bench/unit_on_umockdev):
#                        no route, then eight routes in the stored routing map, then the
#                        eight routes with no window (--background, as at login)
# Listed but left out of the panel's total: the simulated devices' own threads (k5-sim-audio),
# which stand in for the audio server in the demo; the private daemon's processes
# ("[daemon]"); and, on umockdev, the libusb event thread (k5-usb-device): umockdev's
# device node is a socket that is always writable, so libusb's poll for completed
# transfers never sleeps there, where a real usbfs node signals only a finished transfer.
#   bench/panel_cpu.sh [PANEL] [SECONDS]     (default build/bin/k5-pro-controller, 20 s)
# The umockdev case needs unit_on_umockdev built beside the panel (the benchmarks target)
# and umockdev-wrapper.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
panel="$(realpath "${1:-$root/build/bin/k5-pro-controller}")"
seconds="${2:-20}"
settle=6
unit_runner="$(dirname "$panel")/../bench/unit_on_umockdev"
tick=$(getconf CLK_TCK)
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT

# Per thread name: user + system clock ticks of the process's threads. The main thread is
# listed as "(main)"; threads that libraries start without a name of their own keep the
# program's name (k5-pro-controll), e.g. the audio server client's data thread.
snapshot() {
  for t in /proc/"$1"/task/*; do
    [ -r "$t/stat" ] || continue
    local name
    name="$(cat "$t/comm" 2>/dev/null)"
    [ "${t##*/}" = "$1" ] && name="(main)"
    printf '%s\t%s\n' "$name" "$(sed 's/.*) //' "$t/stat" | awk '{print $12 + $13}')"
  done | awk -F'\t' '{a[$1] += $2} END {for (k in a) print k "\t" a[k]}' | sort
}

# User + system clock ticks of a whole process.
total() { sed 's/.*) //' "/proc/$1/stat" 2>/dev/null | awk '{print $12 + $13}'; }

# The links in the private daemon's graph, in the environment of the panel ($pid).
count_links() {
  local env
  env="$(tr '\0' '\n' <"/proc/$pid/environ" | grep -E '^(XDG_RUNTIME_DIR|PIPEWIRE_RUNTIME_DIR)=')"
  echo "$(env $env pw-link -l | grep -c -- '|->') port links between the panel's nodes and the interface's"
}

# measure LABEL COMMAND...: starts the command, waits, reports the window's figures.
measure() {
  local label="$1"
  shift
  "$@" >"$work/log" 2>&1 &
  local runner=$!
  local routes=""
  local pid=""
  for _ in $(seq 100); do
    pid="$(pgrep -n -f "^$panel" || true)"
    [ -n "$pid" ] && break
    sleep 0.1
  done
  [ -n "$pid" ] || { echo "$label: the panel did not start" >&2; cat "$work/log" >&2; return 1; }
  sleep "$settle"
  # The private daemon's processes: children of the wrapper script that started them.
  local daemons=()
  for name in pipewire wireplumber; do
    local d
    d="$(pgrep -x -P "$runner" "$name" || true)"
    [ -n "$d" ] && daemons+=("$name:$d")
  done
  snapshot "$pid" >"$work/a"
  for d in "${daemons[@]}"; do printf '[daemon] %s\t%s\n' "${d%%:*}" "$(total "${d#*:}")"; done >>"$work/a"
  sleep "$seconds"
  [ -n "${routes_check:-}" ] && routes="$($routes_check 2>/dev/null || true)"
  snapshot "$pid" >"$work/b"
  for d in "${daemons[@]}"; do printf '[daemon] %s\t%s\n' "${d%%:*}" "$(total "${d#*:}")"; done >>"$work/b"
  sort -o "$work/a" "$work/a"
  sort -o "$work/b" "$work/b"
  kill "$pid" 2>/dev/null || true
  wait "$runner" 2>/dev/null || true
  echo "== $label ($seconds s)"
  [ -n "${routes:-}" ] && echo "  ($routes)"
  join -t $'\t' "$work/a" "$work/b" | awk -F'\t' -v s="$seconds" -v hz="$tick" -v apart="${apart:-^k5-sim-audio}" '
    { pct = ($3 - $2) / hz / s * 100; name = $1
      if ($1 ~ apart) name = "[emulation] " $1
      printf "  %-24s %6.2f %%\n", name, pct
      if (name !~ /^\[/) panel += pct }
    END { printf "  %-24s %6.2f %%\n", "panel total", panel }'
}

xvfb() { xvfb-run -a -s "-screen 0 1920x1080x24" "$@"; }
# The demo's unit of its own, not the one the user's k5ctl --demo shares.
export K5_DEMO_STATE="$work/demo-device.json"

measure "demo, no route" xvfb "$panel" --demo --settings "$work/rest.conf" --demo-routes 0
measure "demo, 8 routes" xvfb "$panel" --demo --settings "$work/routes.conf" --demo-routes 8
if command -v pipewire >/dev/null && command -v wireplumber >/dev/null; then
  measure "PipeWire, no unit" "$root/tests/engine/pipewire/private-pipewire.sh" \
    xvfb-run -a -s "-screen 0 1920x1080x24" "$panel" --settings "$work/pw.conf"
  if [ -x "$unit_runner" ] && command -v umockdev-wrapper >/dev/null; then
    # The unit in firmware mode 2 (the daemon's nodes carry mode 2's 14 channels); the
    # routing maps of demo runs with no route and with eight. The links the panel made in
    # the daemon's graph (its audio path, with or without routes) are counted at the end of
    # each run.
    routes_check="count_links" apart="^k5-usb-device$"
    for n in 0 8; do
      xvfb "$panel" --demo --settings "$work/pw-$n.conf" --demo-routes "$n" --exit-after 3000 >/dev/null 2>&1
      measure "PipeWire and a unit on umockdev, $n routes" "$root/tests/engine/pipewire/private-pipewire.sh" \
        bash -c "exec umockdev-wrapper '$unit_runner' --mode 2 \
          xvfb-run -a -s '-screen 0 1920x1080x24' '$panel' --settings '$work/pw-$n.conf'"
    done
    # The same eight routes with the window closed (as started at login): routing and the
    # poll without painting or meters.
    measure "PipeWire and a unit on umockdev, 8 routes, no window" "$root/tests/engine/pipewire/private-pipewire.sh" \
      bash -c "exec umockdev-wrapper '$unit_runner' --mode 2 \
        xvfb-run -a -s '-screen 0 1920x1080x24' '$panel' --settings '$work/pw-8.conf' --background"
    routes_check="" apart=""
  else
    echo "== PipeWire and a unit on umockdev: skipped (build the benchmarks target for unit_on_umockdev; umockdev-wrapper)"
  fi
fi
