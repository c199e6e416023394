#!/usr/bin/env bash
# Prints the median and the largest window of "quillet report" between its
# last check and its marking's rename, the wait for the savers' turn
# included (report_window.c), over 50 reports: with /var on a tmpfs and on
# the file system of this directory (where the marking's sync costs what a
# disk's does), each alone and with another process saving a 1 MiB note
# over and over meanwhile (the marking then waits for its turn).
# Usage: report_window.sh TOOL
set -euo pipefail
tool=$(realpath "$1")
work=$(mktemp -d "$PWD/build/report-window.XXXXXX")
trap 'rm -rf "$work"' EXIT
cc -O2 -shared -fPIC -o "$work/window.so" "$(dirname "$0")/report_window.c" -ldl
unshare --mount --propagation private bash -euo pipefail -c '
  tool=$1 work=$2
  { printf "\""; head -c 1048576 /dev/zero | tr "\\0" x; printf "\"\n"; } >"$work/large.json"
  for where in tmpfs disk; do
    if [ $where = tmpfs ]; then mount -t tmpfs tmpfs /var; else mkdir "$work/var"; mount --bind "$work/var" /var; fi
    mkdir -p /var/flash
    for saver in alone "with a 1 MiB saver"; do
      pid=
      if [ "$saver" != alone ]; then
        rm -f "$work/stop"
        (while [ ! -e "$work/stop" ]; do "$tool" set - <"$work/large.json" >/dev/null 2>&1 || :; done) & pid=$!
      fi
      for i in $(seq 50); do
        "$tool" set "{\"n\":$i}" "[2]" 2>/dev/null || :
        { LD_PRELOAD=$work/window.so "$tool" report -- true 2>&1 || :; } | sed -n "s/^report window: //p"
      done | sort -n | awk -v where="$where" -v saver="$saver" "{ us[NR] = \$1 } END { printf \"report window (/var on %s, %s): median %.0f us, largest %.0f us, %d reports marked\n\", where, saver, us[int((NR + 1) / 2)], us[NR], NR }"
      if [ -n "$pid" ]; then touch "$work/stop"; wait $pid; fi
    done
    umount /var
  done
' bash "$tool" "$work"
