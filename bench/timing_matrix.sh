#!/usr/bin/env bash
# Plays the program on jackd and on PipeWire at periods 1024, 256 and 128, with a change from
# 1024 to 256 halfway, and on a 44.1 kHz graph; then the restart runs. Prints each run's summary
# line as it ends; the full blocks go to a log. Idle, or beside a build:
#   bench/timing_matrix.sh [build dir] [seconds per run]
#   ../shared/tools/under-build-load bench/timing_matrix.sh
# PATTERNS (default "start bass") picks the patterns: the launch one, and the bass on every step.
set -u
cd "$(dirname "$0")/.."
build=${1:-build}
seconds=${2:-8}
patterns=${PATTERNS:-start bass}
log=$(mktemp "${TMPDIR:-/tmp}/timing-matrix.XXXXXX.log")
echo "load $(cut -d' ' -f1-3 /proc/loadavg); full blocks in $log"

conditions=(
  "1024|--period 1024"
  "256|--period 256"
  "128|--period 128"
  "1024-256|--period 1024 --bufsize 256"
  "44k1|--rate 44100"
)
run() {  # label, arguments...
  local label=$1; shift
  local out
  out=$("$@" --label "$label" 2>&1)
  echo "$out" >>"$log"
  local line
  line=$(grep '^summary' <<<"$out") || line="summary $label: no figures ($(tail -1 <<<"$out"))"
  echo "$line"
}
for graph in jackd pipewire; do
  flag=; [ "$graph" = pipewire ] && flag=--pipewire
  for pattern in $patterns; do
    for c in "${conditions[@]}"; do
      # shellcheck disable=SC2086
      run "$graph-$pattern-${c%%|*}" "$build/bench/program_timing" "$seconds" --pattern "$pattern" $flag ${c#*|}
    done
  done
  if [ -x "$build/bench/restart_timing" ]; then
    if [ "$graph" = pipewire ]; then
      run "$graph-restarts" env VELMORA_TEST_GRAPH=pipewire pw-jack "$build/bench/restart_timing"
    else
      run "$graph-restarts" "$build/bench/restart_timing"
    fi
  fi
done
echo "load $(cut -d' ' -f1-3 /proc/loadavg)"
