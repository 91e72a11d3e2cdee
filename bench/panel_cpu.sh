#!/usr/bin/env bash
# CPU of the running panel per thread, in % of one core, on a real window (Xvfb):
#   demo, no route       the panel at rest
#   demo, 8 routes       eight routes carrying the demo's tones
#   PipeWire             the panel beside a private PipeWire daemon (no unit attached: the
#                        not-connected view with the PipeWire backend's threads)
# The simulated devices' own threads (k5-sim-audio) stand in for the audio server in the
# demo; they are listed, and left out of the panel's total.
#   bench/panel_cpu.sh [PANEL] [SECONDS]     (default build/bin/k5-pro-controller, 20 s)
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
panel="$(realpath "${1:-$root/build/bin/k5-pro-controller}")"
seconds="${2:-20}"
settle=6
tick=$(getconf CLK_TCK)
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT

# Per thread name: user + system clock ticks of the process's threads.
snapshot() {
  for t in /proc/"$1"/task/*; do
    [ -r "$t/stat" ] || continue
    printf '%s\t%s\n' "$(cat "$t/comm" 2>/dev/null)" "$(sed 's/.*) //' "$t/stat" | awk '{print $12 + $13}')"
  done | awk -F'\t' '{a[$1] += $2} END {for (k in a) print k "\t" a[k]}' | sort
}

# measure LABEL COMMAND...: starts the command, waits, reports the window's figures.
measure() {
  local label="$1"
  shift
  "$@" >"$work/log" 2>&1 &
  local runner=$!
  local pid=""
  for _ in $(seq 100); do
    pid="$(pgrep -n -f "^$panel" || true)"
    [ -n "$pid" ] && break
    sleep 0.1
  done
  [ -n "$pid" ] || { echo "$label: the panel did not start" >&2; cat "$work/log" >&2; return 1; }
  sleep "$settle"
  snapshot "$pid" >"$work/a"
  sleep "$seconds"
  snapshot "$pid" >"$work/b"
  kill "$pid" 2>/dev/null || true
  wait "$runner" 2>/dev/null || true
  echo "== $label ($seconds s)"
  join -t $'\t' "$work/a" "$work/b" | awk -F'\t' -v s="$seconds" -v hz="$tick" '
    { pct = ($3 - $2) / hz / s * 100; printf "  %-18s %6.2f %%\n", $1, pct
      if ($1 !~ /^k5-sim-audio/) panel += pct }
    END { printf "  %-18s %6.2f %%\n", "panel total", panel }'
}

xvfb() { xvfb-run -a -s "-screen 0 1920x1080x24" "$@"; }

measure "demo, no route" xvfb "$panel" --demo --settings "$work/rest.conf" --demo-routes 0
measure "demo, 8 routes" xvfb "$panel" --demo --settings "$work/routes.conf" --demo-routes 8
if command -v pipewire >/dev/null && command -v wireplumber >/dev/null; then
  measure "PipeWire, no unit" "$root/tests/engine/pipewire/private-pipewire.sh" \
    xvfb-run -a -s "-screen 0 1920x1080x24" "$panel" --settings "$work/pw.conf"
fi
