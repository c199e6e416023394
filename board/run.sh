#!/usr/bin/env bash
# Boots the device board (board/build.sh builds it) and runs a job there,
# without network; results come back on the board's console, kept in
# build/board-image/NAME.log, and its figures are printed.
#   board/run.sh [test]   the device suite, the main job, the power cuts by
#                         emulation and the true power cuts (the test stage)
#   board/run.sh suite | cycle | powercut | truecut | flash | bench | shell
# Variables: QUILLET_POWER_CUTS (emulated cuts, 1000), QUILLET_TRUE_CUTS
# (true cuts, 20), QUILLET_KILLS (killed savers in the suite, 200),
# QUILLET_BOARD_SMP (processors of each board, up to 4).
set -euo pipefail
cd "$(dirname "$0")/.."
top=$PWD
cache=$top/build/board-image
what=${1:-test}

if [ "$what" = bench ] && [ ! -f /usr/lib/arm-linux-gnueabihf/libbenchmark.so ]; then
  # As scripts/bench.sh does: Debian's armhf Google Benchmark and SQLite.
  echo "board: installing Google Benchmark and SQLite for armhf"
  dpkg --add-architecture armhf
  apt-get -o DPkg::Lock::Timeout=900 update -q
  DEBIAN_FRONTEND=noninteractive apt-get -o DPkg::Lock::Timeout=900 install -y -q libbenchmark-dev:armhf libsqlite3-dev:armhf
  rm -rf build/board/CMakeCache.txt  # a fresh configure finds them
fi
board/build.sh
cores=$(nproc)
smp=${QUILLET_BOARD_SMP:-$((cores < 4 ? cores : 4))}

# boot NAME JOB SECONDS [qemu options...]: one boot; the job's variables
# come from the environment.
boot() {
  local name=$1 job=$2 seconds=$3 dir
  shift 3
  dir=$(mktemp -d)
  mkdir "$dir/board"
  {
    echo "job=$job"
    echo "build=$top/build/board"
    for var in QUILLET_POWER_CUTS QUILLET_KILLS QUILLET_SEED QUILLET_UBIFS_CUT_EVERY QUILLET_FLASH_SAVES \
               QUILLET_BENCH_MIN_TIME QUILLET_BENCH_REPETITIONS QUILLET_NANDSIM; do
      [ -z "${!var:-}" ] || echo "export $var='${!var}'"
    done
  } >"$dir/board/job"
  (cd "$dir" && find board | cpio -o -H newc --quiet -R 0:0) >"$dir/job.cpio"
  cat "$cache/base.cpio" "$cache/app.cpio" "$dir/job.cpio" >"$cache/$name.cpio"
  rm -rf "$dir"
  rm -f "$cache/$name.pid"
  timeout -k 5 "$seconds" qemu-system-arm -M virt -cpu cortex-a15 -smp "$smp" -m 1024 -no-reboot -nic none \
    -nographic -pidfile "$cache/$name.pid" -kernel "$cache/vmlinuz" -initrd "$cache/$name.cpio" \
    -append "console=ttyAMA0 quiet loglevel=1 panic=-1" "$@"
}

# The status a job printed last on the console log.
status_of() { sed -n 's/^==== board: status \([0-9]*\).*/\1/p' "$1" | tail -1 | grep . || echo 99; }

run_job() {  # name, job, seconds, qemu options...: boots, keeps the log, prints its lines; job's status
  local name=$1 log=$cache/$1.log
  boot "$@" </dev/null >"$log" 2>&1 || true
  tr -d '\r' <"$log" >"$log.txt" && mv "$log.txt" "$log"
  return "$(status_of "$log")"
}

suite() {
  local started=$SECONDS status=0
  QUILLET_KILLS=${QUILLET_KILLS:-200} run_job suite suite 2400 || status=$?
  grep -E '^suite: ' "$cache/suite.log" | grep -v '^suite: on qemu-arm' || true
  grep -c '^suite: on qemu-arm' "$cache/suite.log" | sed 's/^/suite: tests left to qemu-arm (Syscalls.*, they need strace): /'
  echo "suite: board boot to power-off $((SECONDS - started)) s"
  [ "$status" = 0 ] || { echo "board: the suite failed (status $status), log: $cache/suite.log"; tail -50 "$cache/suite.log"; }
  return "$status"
}

cycle() {
  local status=0
  run_job cycle cycle 300 || status=$?
  sed -n '/^\$ quillet/,/^cycle:/p' "$cache/cycle.log"
  [ "$status" = 0 ] || echo "board: the main job failed, log: $cache/cycle.log"
  return "$status"
}

powercut() {
  local started=$SECONDS status=0
  run_job powercut powercut 3600 || status=$?
  grep -E '^(power cuts|powercut):' "$cache/powercut.log" || true
  echo "power cuts: board boot to power-off $((SECONDS - started)) s"
  [ "$status" = 0 ] || { echo "board: the power cuts failed (status $status), log: $cache/powercut.log"; tail -30 "$cache/powercut.log"; }
  return "$status"
}

# True power cuts: a save loop on ext4 on a virtual disk, the board killed
# from outside at a random moment; the next boot checks the disk.
truecut() {
  local cuts=${QUILLET_TRUE_CUTS:-20} disk=$cache/truecut.img started=$SECONDS i pid waited
  rm -f "$disk" "$cache/truecut-all.log"
  truncate -s 256M "$disk"
  mkfs.ext4 -q -F "$disk"
  local drive=(-drive "file=$disk,format=raw,if=none,id=flash" -device virtio-blk-device,drive=flash)
  for ((i = 0; i < cuts; i++)); do
    QUILLET_SEED=$i boot truecut truecut 300 "${drive[@]}" </dev/null >"$cache/truecut.log" 2>&1 &
    pid=$!
    waited=0
    until grep -q '^true cut: saving' "$cache/truecut.log" 2>/dev/null || [ $waited -gt 1200 ]; do
      sleep 0.1
      waited=$((waited + 1))
    done
    # A random moment within the next three seconds of saving.
    sleep "$((RANDOM % 3)).$((RANDOM % 10))"
    kill -KILL "$(cat "$cache/truecut.pid")" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
    tr -d '\r' <"$cache/truecut.log" >>"$cache/truecut-all.log"
  done
  boot truecut truecheck 300 "${drive[@]}" </dev/null >"$cache/truecut.log" 2>&1 || true
  tr -d '\r' <"$cache/truecut.log" >>"$cache/truecut-all.log"
  local checks failed
  checks=$(grep -c '^true cut: [0-9]* operations' "$cache/truecut-all.log" || true)
  failed=$(grep -c '^true cut: .*FAILED' "$cache/truecut-all.log" || true)
  grep '^true cut: .*FAILED' "$cache/truecut-all.log" || true
  echo "true power cuts: $cuts kills of the board while saving to ext4 on a virtual disk, $checks files checked after" \
       "a boot: $(grep -c 'holds the old record' "$cache/truecut-all.log" || true) old," \
       "$(grep -c 'holds the new record' "$cache/truecut-all.log" || true) new," \
       "$(grep -c 'holds the wrong record' "$cache/truecut-all.log" || true) other;" \
       "$(grep -c 'temporaries: none' "$cache/truecut-all.log" || true) with no temporary," \
       "$(grep -c 'temporaries: quillet.cfg.tmp;\|temporaries: quillet.cfg.tmp$' "$cache/truecut-all.log" || true) with one; $((SECONDS - started)) s"
  [ "$checks" = "$cuts" ] && [ "$failed" = 0 ]
}

flash() {
  local status=0
  run_job flash flash 900 || status=$?
  grep '^flash: ' "$cache/flash.log" || true
  return "$status"
}

bench() {
  local status=0
  run_job bench bench 3600 || status=$?
  sed -n '/^bench: /,/^==== board: status/p' "$cache/bench.log" | grep -v '^==== board'
  return "$status"
}

case $what in
  test)
    # The boards run side by side; each prints its figures when done.
    suite >"$cache/suite.out" 2>&1 & suite_pid=$!
    powercut >"$cache/powercut.out" 2>&1 & powercut_pid=$!
    status=0
    cycle || status=1
    truecut || status=1
    wait "$suite_pid" || status=1
    cat "$cache/suite.out"
    wait "$powercut_pid" || status=1
    cat "$cache/powercut.out"
    exit "$status"
    ;;
  suite | cycle | powercut | truecut | flash | bench) "$what" ;;
  shell) boot shell shell 86400 ;;
  *) echo "usage: board/run.sh [test|suite|cycle|powercut|truecut|flash|bench|shell]" >&2; exit 2 ;;
esac
