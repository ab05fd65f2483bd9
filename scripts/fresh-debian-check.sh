#!/usr/bin/env bash
# Tries the README's commands in a fresh Debian 12 root made with debootstrap, as root.
# Usage: scripts/fresh-debian-check.sh [test|run] [root-dir]
#   test: runs `bash scripts/test.sh` in the fresh root (default)
#   run:  runs `bash scripts/run.sh` under xvfb-run until the program is up, then ends it
# Needs debootstrap and mount rights. The root is made anew on every run.
set -euo pipefail
cd "$(dirname "$0")/.."
what=${1:-test}
root=${2:-/var/tmp/velmora-fresh-root}

command -v debootstrap >/dev/null || apt-get install -y -qq debootstrap
rm -rf "$root"
time debootstrap --variant=minbase bookworm "$root" http://deb.debian.org/debian
cp /etc/resolv.conf "$root/etc/resolv.conf"
rm -rf "$root/velmora" && mkdir -p "$root/velmora"
git archive HEAD | tar -x -C "$root/velmora"

mounts=(proc sys dev dev/shm dev/pts)
cleanup() { for m in dev/pts dev/shm dev sys proc; do umount -l "$root/$m" 2>/dev/null || true; done; }
trap cleanup EXIT
mount -t proc proc "$root/proc"
mount --rbind /sys "$root/sys"
mount --rbind /dev "$root/dev"

case "$what" in
  test) time chroot "$root" /usr/bin/env -i HOME=/root PATH=/usr/sbin:/usr/bin:/sbin:/bin \
          bash -c 'cd /velmora && bash scripts/test.sh' ;;
  run)  time chroot "$root" /usr/bin/env -i HOME=/root PATH=/usr/sbin:/usr/bin:/sbin:/bin \
          bash -c 'cd /velmora && apt-get update -qq && apt-get install -y -qq xvfb xauth >/dev/null &&
                   { xvfb-run -a bash scripts/run.sh > /tmp/run.out 2>&1 & } &&
                   for i in $(seq 1200); do pgrep -x velmora >/dev/null && break; sleep 1; done &&
                   sleep 5 && pgrep -x velmora >/dev/null && echo "velmora started and is running" &&
                   pkill -x velmora || { echo "velmora did not start"; cat /tmp/run.out; exit 1; }' ;;
  *) echo "usage: $0 [test|run] [root-dir]" >&2; exit 2 ;;
esac
