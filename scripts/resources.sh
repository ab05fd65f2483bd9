#!/usr/bin/env bash
# Prints what the running program costs: time from start to its window, CPU while stopped and
# while playing at 120 BPM, resident memory after start, after a warm-up of clicks, and what
# 10 000 more clicks add, stopped and while playing. Runs it on a private Xvfb display (xcb, as
# users see it) with a private JACK server (dummy driver) and jack_midi_dump as the destination.
# Prints figures; asserts nothing.
# Usage: scripts/resources.sh [build-dir, default build]   (build it first: scripts/setup.sh)
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}
program=$build/app/velmora
probe=$build/tests/e2e/e2e_probe
for f in "$program" "$probe"; do [ -x "$f" ] || { echo "resources: $f missing; build first" >&2; exit 1; }; done

work=$(mktemp -d)
pids=()
cleanup() {
  for ((i = ${#pids[@]} - 1; i >= 0; i--)); do kill "${pids[i]}" 2>/dev/null || true; wait "${pids[i]}" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT

# X server on a free display.
exec 3>"$work/display"
Xvfb -displayfd 3 -screen 0 1280x1024x24 -nolisten tcp >/dev/null 2>&1 &
pids+=($!)
exec 3>&-
for _ in $(seq 100); do [ -s "$work/display" ] && break; sleep 0.1; done
export DISPLAY=:$(head -n1 "$work/display")
export QT_QPA_PLATFORM=xcb QT_STYLE_OVERRIDE=Fusion XDG_RUNTIME_DIR=$work

# JACK server and a MIDI destination.
export JACK_DEFAULT_SERVER=velmora-resources-$$ JACK_NO_AUDIO_RESERVATION=1
jackd --no-realtime -n "$JACK_DEFAULT_SERVER" -d dummy -r 48000 -p 256 >/dev/null 2>&1 &
pids+=($!)
jack_wait -w -t 10 >/dev/null 2>&1
jack_midi_dump >/dev/null 2>&1 &
pids+=($!)
for _ in $(seq 100); do jack_lsp 2>/dev/null | grep -q midi && break; sleep 0.1; done

# Where the controls are, relative to the window.
"$probe" layout >"$work/layout"
centre() { awk -v n="$1" '{ nm = $1; for (i = 2; i <= NF - 4; i++) nm = nm " " $i;
                           if (nm == n) printf "%d %d\n", $(NF-3) + $(NF-1) / 2, $(NF-2) + $NF / 2 }' "$work/layout"; }

ticks=$(getconf CLK_TCK)
cpu() { awk '{ print $14 + $15 }' "/proc/$1/stat"; }
# Resident memory, and the part of it that is anonymous (the program's own heap) and shared
# memory (the JACK server's segments, mapped by every client).
rss() { awk '/VmRSS/ { r = $2 } /RssAnon/ { a = $2 } /RssShmem/ { s = $2 }
             END { printf "%d kB (anonymous %d kB, shared memory %d kB)\n", r, a, s }' "/proc/$1/status"; }

t0=$(date +%s%N)
"$program" >"$work/out" 2>"$work/err" &
app=$!
pids+=($app)
win=$(xdotool search --sync --onlyvisible --pid "$app" | head -n1)
t1=$(date +%s%N)
echo "start to shown window: $(((t1 - t0) / 1000000)) ms"
eval "$(xdotool getwindowgeometry --shell "$win")"
wx=$X wy=$Y
click() { local x y; read -r x y < <(centre "$1"); xdotool mousemove --sync $((wx + x)) $((wy + y)) click 1; }

sleep 1
echo "resident memory after start: $(rss "$app")"

c0=$(cpu "$app"); sleep 10; c1=$(cpu "$app")
echo "CPU stopped and idle for 10 s: $(awk -v d=$((c1 - c0)) -v t="$ticks" 'BEGIN { printf "%.2f%%", 100 * d / t / 10 }')"

for _ in 1 2 3 4 5 6; do
  click MIDI; sleep 0.3
  tail -n1 "$work/out" | grep -q "midi" && break
done
echo "port chosen: $(tail -n1 "$work/out")"
echo "resident memory with the JACK client open: $(rss "$app")"
click PLAY
sleep 1
c0=$(cpu "$app"); sleep 10; c1=$(cpu "$app")
echo "CPU playing at 120 BPM for 10 s: $(awk -v d=$((c1 - c0)) -v t="$ticks" 'BEGIN { printf "%.2f%%", 100 * d / t / 10 }')"
click STOP

# Clicks on one cell, one every 10 ms, so that the program handles and draws each click before
# the next comes (in a burst it would draw only the last of several); then waits until the
# program is idle again (under 2% CPU over 0.5 s).
wait_idle() {
  for _ in $(seq 240); do
    local c0 c1; c0=$(cpu "$app"); sleep 0.5; c1=$(cpu "$app")
    [ $(((c1 - c0) * 100 * 2)) -lt $((2 * ticks)) ] && return
  done
}
read -r cx cy < <(centre bass2)
hundred=()
for _ in $(seq 100); do hundred+=(mousedown 1 mouseup 1 sleep 0.01); done
clicks() {
  xdotool mousemove --sync $((wx + cx)) $((wy + cy))
  for _ in $(seq $(($1 / 100))); do xdotool "${hundred[@]}"; done
  wait_idle
}
rss_kb() { awk '/VmRSS/ { print $2 }' "/proc/$1/status"; }
# What 10 000 clicks add once the program has warmed up with 1000 of its own.
measure_clicks() {
  clicks 1000
  echo "resident memory after 1000 clicks of warm-up, $1: $(rss "$app")"
  local r0 r1 t0 t1; r0=$(rss_kb "$app"); t0=$(date +%s%N)
  clicks 10000
  t1=$(date +%s%N); r1=$(rss_kb "$app")
  echo "resident memory after 10000 more clicks, $1: $(rss "$app")"
  echo "  10000 clicks $1 added $((r1 - r0)) kB ($(awk -v d=$((r1 - r0)) 'BEGIN { printf "%.2f", d / 10000 }') kB a click) in $(((t1 - t0) / 1000000)) ms"
}
measure_clicks stopped
click PLAY
measure_clicks "while playing"
click STOP
c0=$(cpu "$app"); sleep 5; c1=$(cpu "$app")
echo "CPU stopped, JACK client open, 5 s: $(awk -v d=$((c1 - c0)) -v t="$ticks" 'BEGIN { printf "%.2f%%", 100 * d / t / 5 }')"
[ -s "$work/err" ] && { echo "program's stderr:"; cat "$work/err"; }
exit 0
