#!/usr/bin/env bash
# Prints the median and the largest window between "quillet report"'s last
# check and its marking's rename, over 50 reports, with /var on a tmpfs and
# on the file system of this directory (where the marking's sync costs what
# a disk's does). Usage: report_window.sh TOOL
set -euo pipefail
tool=$(realpath "$1")
work=$(mktemp -d "$PWD/build/report-window.XXXXXX")
trap 'rm -rf "$work"' EXIT
cc -O2 -shared -fPIC -o "$work/window.so" "$(dirname "$0")/report_window.c" -ldl
unshare --mount --propagation private bash -euo pipefail -c '
  tool=$1 work=$2
  for where in tmpfs disk; do
    if [ $where = tmpfs ]; then mount -t tmpfs tmpfs /var; else mkdir "$work/var"; mount --bind "$work/var" /var; fi
    mkdir -p /var/flash
    for i in $(seq 50); do
      "$tool" set "{\"n\":$i}" "[2]"
      LD_PRELOAD=$work/window.so "$tool" report -- true 2>&1 | sed -n "s/^report window: //p"
    done | sort -n | awk -v where=$where "{ us[NR] = \$1 } END { printf \"report window (/var on %s): median %.0f us, largest %.0f us\n\", where, us[int((NR + 1) / 2)], us[NR] }"
    umount /var
  done
' bash "$tool" "$work"
