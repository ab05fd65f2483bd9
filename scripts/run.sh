#!/usr/bin/env bash
# Sets up and builds velmora, then starts it. It sends to the JACK graph of the session: to
# jackd when one answers, else to PipeWire's graph (most desktops run it) through its own
# libjack; with neither it runs with no MIDI ports.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh build
if ! jack_wait -c 2>/dev/null | grep -qx running && timeout 5 pw-cli info 0 >/dev/null 2>&1; then
  exec pw-jack build/app/velmora "$@"
fi
exec build/app/velmora "$@"
