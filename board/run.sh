#!/usr/bin/env bash
# Boots the device board (board/build.sh builds it) and runs a job there,
# without network; results come back on the board's console, kept in
# build/board-image/NAME.log, and its figures are printed.
#   board/run.sh [test]   the device suite, the main job, the report's
#                         promise cases on the board's file systems, the
#                         power cuts by emulation and the true power cuts
#                         (the test stage)
#   board/run.sh suite | cycle | promise | powercut | truecut | flash | bench | shell
#   board/run.sh exec COMMAND   one shell command on the board
# Variables: QUILLET_POWER_CUTS (emulated cuts, 1000), QUILLET_TRUE_CUTS
# (true cuts, 20), QUILLET_KILLS (killed savers in the suite, 200),
# QUILLET_PROMISE_ROUNDS (rounds of the promise cases on each file system, 5),
# QUILLET_BOARD_SMP (processors of each board, 1), QUILLET_SUITE_BOARDS and
# QUILLET_POWER_CUT_BOARDS (boards side by side: 4 with 12 processors or
# more, 2 with 4 or more, else 1), QUILLET_SEED (the run's seed: drawn
# when unset; printed by every randomised stage, which derives its boards'
# and cuts' seeds from it, so the same seed with the same counts replays a
# run).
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
# One processor a board: with more (MTTCG), every new mount namespace, which
# each test makes, takes seconds instead of milliseconds.
smp=${QUILLET_BOARD_SMP:-1}
# Boards of one processor side by side, for the jobs that are shared.
board_count() { echo $((cores >= 12 ? 4 : cores >= 4 ? 2 : 1)); }
run_seed=${QUILLET_SEED:-$(($(od -An -N4 -tu4 /dev/urandom) % 2147483646 + 1))}
# The seed of board or cut $1, from the run's seed.
derived_seed() { echo $(((run_seed * 48271 + $1 * 1000003) % 2147483647)); }

# boot NAME JOB SECONDS [qemu options...]: one boot; the job's variables
# come from the environment. SECONDS only ends a board that hangs: the suite's
# and the power cuts' grow as their boards share out less of the work (on a
# machine of 2 processors, one board runs a suite of 780 s).
boot() {
  local name=$1 job=$2 seconds=$3 dir
  shift 3
  dir=$(mktemp -d)
  mkdir "$dir/board"
  {
    echo "job=$job"
    echo "build=$top/build/board"
    for var in QUILLET_POWER_CUTS QUILLET_KILLS QUILLET_SEED QUILLET_UBIFS_CUT_EVERY QUILLET_FLASH_SAVES \
               QUILLET_BENCH_MIN_TIME QUILLET_BENCH_REPETITIONS QUILLET_NANDSIM QUILLET_BOARD_COMMAND \
               QUILLET_SUITE_SHARD QUILLET_PROMISE_ROUNDS QUILLET_PROMISE_FS; do
      [ -z "${!var:-}" ] || echo "export $var='${!var}'"
    done
  } >"$dir/board/job"
  (cd "$dir" && find board | cpio -o -H newc --quiet -R 0:0) >"$dir/job.cpio"
  cat "$cache/base.cpio" "$cache/app.cpio" "$dir/job.cpio" >"$cache/$name.cpio"
  rm -rf "$dir"
  rm -f "$cache/$name.pid"
  timeout -k 5 "$seconds" qemu-system-arm -M virt -cpu cortex-a15 -smp "$smp" -m 1024 -no-reboot -nic none \
    -nographic -pidfile "$cache/$name.pid" -kernel "$cache/vmlinuz" -initrd "$cache/$name.cpio" \
    -append "console=ttyAMA0 quiet loglevel=1 panic=-1 ${QUILLET_BOARD_APPEND:-}" "$@"
}

# The status a job printed last on the console log.
status_of() { sed -n 's/^==== board: status \([0-9]*\).*/\1/p' "$1" | tail -1 | grep . || echo 99; }

run_job() {  # name, job, seconds, qemu options...: boots, keeps the log, prints its lines; job's status
  local name=$1 log=$cache/$1.log
  boot "$@" </dev/null >"$log" 2>&1 || true
  tr -d '\r' <"$log" >"$log.txt" && mv "$log.txt" "$log"
  return "$(status_of "$log")"
}

# The device suite, shared among boards of one processor each that run side
# by side.
suite() {
  local started=$SECONDS status=0 boards b pids=()
  boards=${QUILLET_SUITE_BOARDS:-$(board_count)}
  rm -f "$cache"/suite-*.log  # the figures add up this run's boards only
  for ((b = 0; b < boards; b++)); do
    QUILLET_KILLS=${QUILLET_KILLS:-200} QUILLET_SUITE_SHARD=$b/$boards \
      run_job "suite-$b" suite $((9600 / boards)) & pids+=($!)
  done
  for ((b = 0; b < boards; b++)); do
    wait "${pids[b]}" || { status=1; echo "board: the suite failed on board $b, log: $cache/suite-$b.log"; }
    sed -n '/^suite: FAILED/,/^suite: /p' "$cache/suite-$b.log" | grep -v '^suite: [^F]' || true
  done
  grep -hE '^suite: (fault harness|killed savers|soak):' "$cache"/suite-*.log || true
  grep -h '^suite: the longest' "$cache"/suite-*.log | sed 's/^suite: the longest: //' | tr ',' '\n' |
    sed 's/^ //' | sort -t' ' -k2 -n -r | head -5 | tr '\n' ',' | sed 's/,$//; s/,/, /g; s/^/suite: the longest: /; s/$/\n/'
  cat "$cache"/suite-*.log | awk '/^suite: [0-9]+ tests in their own processes/ { t += $2; p += $8; f += $10; if ($12 > s) s = $12 }
    END { printf "suite: %d tests in their own processes, %d passed, %d failed, on %d boards of %d processor(s), the slowest board %d s\n", t, p, f, n, smp, s }' \
    n="$boards" smp="$smp"
  echo "suite: left to the device build under qemu-arm, since they need strace:" \
    "$(sed -n 's/^suite: on qemu-arm only (needs strace): //p' "$cache"/suite-*.log | tr '\n' ' ')"
  echo "suite: boot to power-off $((SECONDS - started)) s"
  return "$status"
}

cycle() {  # [brief]: only the verdict
  local status=0
  run_job cycle cycle 300 || status=$?
  if [ "${1:-}" = brief ]; then grep '^cycle:' "$cache/cycle.log"; else sed -n '/^\$ quillet/,/^cycle:/p' "$cache/cycle.log"; fi
  [ "$status" = 0 ] || echo "board: the main job failed, log: $cache/cycle.log"
  return "$status"
}

# The report's promise cases, on two boards side by side: one on UBIFS, one
# on ext4 on a virtual disk, made here with 128-byte inodes (times in whole
# seconds, as images made by older tools have; the board has no mkfs.ext4).
promise() {
  local disk=$cache/promise.img started=$SECONDS status=0 made fs pids=()
  rm -f "$disk"
  truncate -s 64M "$disk"
  # (mkfs.ext4 warns that such inodes end in 2038.)
  made=$(mkfs.ext4 -q -F -I 128 "$disk" 2>&1) || { echo "promise: mkfs.ext4 failed: $made"; return 1; }
  QUILLET_PROMISE_FS=ubifs run_job promise-ubifs promise 3600 & pids+=($!)
  QUILLET_PROMISE_FS=ext4 run_job promise-ext4 promise 3600 -drive "file=$disk,format=raw,if=none,id=flash" \
    -device virtio-blk-device,drive=flash & pids+=($!)
  for fs in ubifs ext4; do
    wait "${pids[0]}" || { status=1; echo "board: the promise cases failed on $fs, log: $cache/promise-$fs.log"; }
    pids=("${pids[@]:1}")
    grep -A40 '^promise: FAILED' "$cache/promise-$fs.log" || true
    grep '^promise: [^F]' "$cache/promise-$fs.log" || true
  done
  echo "promise: 2 boards side by side, boot to power-off $((SECONDS - started)) s"
  return "$status"
}

# The emulated power cuts, shared among boards that run side by side (the
# harness runs one process at a time).
powercut() {
  local started=$SECONDS status=0 total=${QUILLET_POWER_CUTS:-1000} boards b pids=()
  boards=${QUILLET_POWER_CUT_BOARDS:-$(board_count)}
  rm -f "$cache"/powercut-*.log  # the figures add up this run's boards only
  echo "power cuts: seed $run_seed (QUILLET_SEED=$run_seed QUILLET_POWER_CUTS=$total" \
       "QUILLET_POWER_CUT_BOARDS=$boards replays the run)"
  for ((b = 1; b <= boards; b++)); do
    QUILLET_POWER_CUTS=$(((total + boards - b) / boards)) QUILLET_SEED=$(derived_seed "$b") \
      run_job "powercut-$b" powercut $((14400 / boards)) & pids+=($!)
  done
  for ((b = 1; b <= boards; b++)); do
    wait "${pids[b - 1]}" || { status=1; echo "board: power cuts failed on board $b, log: $cache/powercut-$b.log"; }
    grep -E '^powercut:' "$cache/powercut-$b.log" || true
  done
  # One line of figures: the boards' first lines, number by number added up.
  cat "$cache"/powercut-*.log | grep -E '^power cuts: [0-9]+ rounds' |
    awk '{ for (i = 1; i <= NF; i++)
             if ($i ~ /^[(]?[0-9]+$/) {
               n = $i; pre[i] = sub(/^[(]/, "", n) ? "(" : ""
               # "at most N temporaries": the largest, not the sum
               sum[i] = $(i - 1) == "most" ? (n > sum[i] ? n : sum[i]) : sum[i] + n
             } else word[i] = $i
           nf = NF }
         END { for (i = 1; i <= nf; i++) printf "%s%s", (i > 1 ? " " : ""), (i in sum ? pre[i] sum[i] : word[i]); print "" }'
  grep -hE '^power cuts: [0-9]+ operations' "$cache"/powercut-*.log | sed "s/^power cuts: /power cuts, one board: /"
  echo "power cuts: $boards boards side by side, boot to power-off $((SECONDS - started)) s"
  return "$status"
}

# True power cuts: a save loop on ext4 on a virtual disk, the board killed
# from outside at a random moment; the next boot checks the disk.
truecut() {
  local cuts=${QUILLET_TRUE_CUTS:-20} disk=$cache/truecut.img started=$SECONDS i pid
  rm -f "$disk" "$cache/truecut-all.log"
  truncate -s 256M "$disk"
  mkfs.ext4 -q -F "$disk"
  local drive=(-drive "file=$disk,format=raw,if=none,id=flash" -device virtio-blk-device,drive=flash)
  echo "true power cuts: seed $run_seed (QUILLET_SEED=$run_seed QUILLET_TRUE_CUTS=$cuts replays the run's choices)"
  RANDOM=$run_seed  # the moments of the kills
  for ((i = 0; i < cuts; i++)); do
    rm -f "$cache/truecut.log" "$cache/truecut.pid"  # nothing of the last boot is taken for this one
    QUILLET_SEED=$(derived_seed "$i") boot truecut truecut 300 "${drive[@]}" </dev/null >"$cache/truecut.log" 2>&1 &
    pid=$!
    # Until it saves, or the boot has ended (its time limit too).
    until grep -q '^true cut: saving' "$cache/truecut.log" 2>/dev/null || ! kill -0 "$pid" 2>/dev/null; do
      sleep 0.1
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
       "$(grep -c 'holds the last returned record' "$cache/truecut-all.log" || true) the last operation's, which had returned," \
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
  # (Without colours, whatever the benchmark library thinks of the console.)
  sed -n '/^bench: /,/^==== board: status/p' "$cache/bench.log" | grep -v '^==== board' | sed 's/\x1b\[[0-9;]*m//g'
  return "$status"
}

case $what in
  test)
    # The boards run side by side; each prints its figures when done.
    suite >"$cache/suite.out" 2>&1 & suite_pid=$!
    powercut >"$cache/powercut.out" 2>&1 & powercut_pid=$!
    promise >"$cache/promise.out" 2>&1 & promise_pid=$!
    status=0
    cycle brief || status=1
    truecut || status=1
    wait "$promise_pid" || status=1
    cat "$cache/promise.out"
    wait "$suite_pid" || status=1
    cat "$cache/suite.out"
    wait "$powercut_pid" || status=1
    cat "$cache/powercut.out"
    exit "$status"
    ;;
  suite | cycle | promise | powercut | truecut | flash | bench) "$what" ;;
  shell) boot shell shell 86400 ;;
  exec) QUILLET_BOARD_COMMAND=$2 run_job exec exec 3600 || status=$?; grep -v '^\[ *[0-9.]*\]' "$cache/exec.log"; exit "${status:-0}" ;;
  *) echo "usage: board/run.sh [test|suite|cycle|promise|powercut|truecut|flash|bench|shell]" >&2; exit 2 ;;
esac
