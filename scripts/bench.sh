#!/usr/bin/env bash
# The benchmarks: builds them for the host and for the device, runs both
# (the device's under qemu-arm) in a private /var, and prints each run's
# table of ratios (ours over the floor, or over SQLite doing the same
# work), from the medians of five runs.
# Not part of the tests.
#   scripts/bench.sh [host|device]    (both when not given)
set -euo pipefail
cd "$(dirname "$0")/.."
which=${1:-both}

scripts/install-deps.sh
if [ "$which" != host ] && { [ ! -f /usr/include/arm-linux-gnueabihf/sqlite3.h ] ||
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
    --benchmark_color=false
}
[ "$which" = device ] || run host
[ "$which" = host ] || QUILLET_BENCH_MIN_TIME=${QUILLET_BENCH_MIN_TIME:-0.05} run device \
  qemu-arm -L /usr/arm-linux-gnueabihf -E LD_LIBRARY_PATH=/usr/arm-linux-gnueabihf/lib
