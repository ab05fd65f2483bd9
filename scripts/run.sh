#!/usr/bin/env bash
# Sets up and builds velmora, then starts it. It sends to the JACK graph of the session
# (PipeWire serves it on most desktops); without a JACK server it runs with no MIDI ports.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh build
exec build/app/velmora "$@"
