#!/usr/bin/env bash
# The benchmarks: builds them for the host and for the device, runs both
# (the device's under qemu-arm) in a private /var, and prints each run's
# table of ratios (ours over the floor, or over SQLite doing the same
# work), from the medians of five runs, the runs of all the benchmarks
# interleaved in random order (a shared machine's load then weighs on a
# benchmark and its floor alike).
# Not part of the tests.
#   scripts/bench.sh [host|device]    (both when not given)
#   scripts/bench.sh storage          the host build with /var/flash on real
#                                     storage: ext4, and f2fs where the kernel
#                                     and mkfs.f2fs have it, each in a 1 GiB
#                                     image on a loop device in the
#                                     benchmark's private namespace
#   scripts/bench.sh ext4|f2fs        one of them
set -euo pipefail
cd "$(dirname "$0")/.."
which=${1:-both}

scripts/install-deps.sh
if { [ "$which" = device ] || [ "$which" = both ]; } && { [ ! -f /usr/include/arm-linux-gnueabihf/sqlite3.h ] ||
   [ ! -f /usr/lib/arm-linux-gnueabihf/libbenchmark.so ]; }; then
  echo "installing Google Benchmark and SQLite for armhf"
  dpkg --add-architecture armhf
  apt-get -o DPkg::Lock::Timeout=900 update -q
  DEBIAN_FRONTEND=noninteractive apt-get -o DPkg::Lock::Timeout=900 install -y -q \
    libbenchmark-dev:armhf libsqlite3-dev:armhf
fi

run() {  # preset, command prefix...
  local preset=$1; shift
  cmake --preset "$preset" >/dev/null
  # A fresh configure finds the benchmark libraries installed just now.
  cmake --build --preset "$preset" --target quillet_bench >/dev/null
  printf '\n==== %s: %s, %s\n' "$preset" "$(uname -m)" "$(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2 | sed 's/^ //')"
  "$@" "build/$preset/bench/quillet_bench" --benchmark_min_time="${QUILLET_BENCH_MIN_TIME:-0.2}" \
    --benchmark_repetitions="${QUILLET_BENCH_REPETITIONS:-5}" --benchmark_report_aggregates_only=true \
    --benchmark_color=false --benchmark_filter="${filter:-.}" --benchmark_enable_random_interleaving=true
}

# The saves beside their floors and SQLite, the reload and the cached check
# beside SQLite's, and the race window, with /var/flash on a new file system
# of this kind in an image beside the build (a real disk, not a tmpfs).
storage() {  # kind
  local kind=$1 missing=""
  grep -qw "$kind" /proc/filesystems || missing="this kernel ($(uname -r)) has no $kind"
  command -v "mkfs.$kind" >/dev/null || missing="${missing:+$missing, }no mkfs.$kind"
  if [ -n "$missing" ]; then
    printf '\n==== %s: skipped: %s\n' "$kind" "$missing"
    return 0
  fi
  filter='^(set_notes|durable_floor|durable_stamp_floor|write_floor|sqlite_save|reload|plain_read_floor|sqlite_reload|cached_check|stamp_read_floor|sqlite_check|race_window)' \
    QUILLET_BENCH_STORAGE=$kind QUILLET_BENCH_IMAGE=$PWD/build/host/bench/$kind.img run host
}

case $which in
  host) run host ;;
  device | both)
    [ "$which" = device ] || run host
    QUILLET_BENCH_MIN_TIME=${QUILLET_BENCH_MIN_TIME:-0.05} run device \
      qemu-arm -L /usr/arm-linux-gnueabihf -E LD_LIBRARY_PATH=/usr/arm-linux-gnueabihf/lib ;;
  storage) storage ext4; storage f2fs ;;
  ext4 | f2fs) storage "$which" ;;
  *) echo "usage: scripts/bench.sh [host|device|storage|ext4|f2fs]" >&2; exit 2 ;;
esac
