#!/usr/bin/env bash
# Quits the program during playback on a private PipeWire, over and over, at quanta 64, 256 and
# 1024, with two peers (the one chosen with MIDI, and one patched in from outside); prints per
# quantum and peer how many quits left notes on, and how many notes. The figures are the quit
# test's own lines (what each peer heard), not the program's word.
#   bench/quit_matrix.sh [build dir] [quits per quantum]
#   ../shared/tools/under-build-load bench/quit_matrix.sh
set -u
cd "$(dirname "$0")/.."
build=${1:-build}
quits=${2:-20}
test=$build/tests/e2e/e2e_fault_test
[ -x "$test" ] || { echo "quit_matrix: $test missing; build first" >&2; exit 1; }
log=$(mktemp "${TMPDIR:-/tmp}/quit-matrix.XXXXXX.log")
echo "load $(cut -d' ' -f1-3 /proc/loadavg); test output in $log"
for quantum in 64 256 1024; do
  out=$(VELMORA_TEST_GRAPH=pipewire VELMORA_QUIT_QUANTUM=$quantum \
        pw-jack "$test" --gtest_filter='*QuitDuringPlayback*/SIGTERM' --gtest_repeat="$quits" 2>&1)
  echo "$out" >>"$log"
  failed=$(grep -c '^\[  FAILED  \] ProgramFaults.* ms)$' <<<"$out")
  awk -v q="$quantum" -v failed="$failed" '
    /^peer / { p = $2; sub(":", "", p); n[p]++
               for (i = 1; i <= NF; i++) if ($i == "left" && $(i+1) == "on") { k = $(i+2) + 0 }
               left[p] += k; if (k > 0) quits[p]++ }
    END { for (p in n) printf "quantum %s, peer %s: %d quits heard, %d left notes on (%d notes)\n", q, p, n[p], quits[p], left[p]
          printf "quantum %s: %d test failures\n", q, failed }' <<<"$out"
done
echo "load $(cut -d' ' -f1-3 /proc/loadavg)"
