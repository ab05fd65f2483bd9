#!/usr/bin/env bash
# Sets up, builds and runs every test: a plain build, an AddressSanitizer + UBSan build, and a
# ThreadSanitizer build of the MIDI layer's tests. Tests that need JACK start and stop a private
# dummy-driver server (or a private headless PipeWire) of their own; GUI tests use Qt's offscreen
# platform or Xvfb.
set -euo pipefail
cd "$(dirname "$0")/.."
export QT_QPA_PLATFORM=${QT_QPA_PLATFORM:-offscreen}
jobs=$(nproc)

scripts/setup.sh build
ctest --test-dir build --output-on-failure -j"$jobs" --timeout 600

scripts/setup.sh build-asan -DVELMORA_SANITIZE=address
ASAN_OPTIONS=detect_leaks=1 \
UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
LSAN_OPTIONS=suppressions=$PWD/tests/lsan.supp \
  ctest --test-dir build-asan --output-on-failure -j"$jobs" --timeout 900 -LE benchmark

# Not on PipeWire: its libjack hands memory between threads in ways TSan can't see, and the
# layer's own threading is the same on jackd.
scripts/setup.sh build-tsan -DVELMORA_SANITIZE=thread
TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1 suppressions=$PWD/tests/tsan.supp" \
  ctest --test-dir build-tsan --output-on-failure -j"$jobs" --timeout 900 -L midi -LE pipewire
