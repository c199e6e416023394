# The board's jobs (sourced by /board/init). /board/job, written by
# board/run.sh, sets $job, $build (the board build's directory, at the same
# absolute path as on the host) and the jobs' variables. The record's and
# the stamp's paths are written out here; their home is quillet/paths.h.

load_modules() {  # group: insmod the modules listed in /lib/modules.GROUP, in order
  local module args
  while read -r module; do
    [ -d "/sys/module/$module" ] && continue  # (another group's too: crc16)
    args=
    # 32 MiB of NAND in 16 KiB erase blocks: room for two records of 1 MiB,
    # and small enough to attach again quickly after every cut.
    [ "$module" = nandsim ] && args=${QUILLET_NANDSIM:-id_bytes=0x20,0x75}
    insmod "/lib/$module.ko" $args || { echo "board: insmod $module failed"; return 1; }
  done <"/lib/modules.$1"
}

# /var/flash (or the directory given) on UBIFS over the simulated NAND.
flash_up() {
  load_modules flash &&
    ubiattach -m 0 >/dev/null &&
    ubimkvol /dev/ubi0 -N flash -m >/dev/null &&
    mount -t ubifs ubi0:flash "${1:-/var/flash}"
}

# /var/flash (or the directory given) on the ext4 of the virtual disk,
# which outlives the board.
disk_up() {
  load_modules disk || return 1
  # The disk shows up a moment later, however slow the host (the boot's own
  # time limit ends a board where it never does).
  while [ ! -b /dev/vda ]; do
    sleep 0.1
  done
  mount -t ext4 /dev/vda "${1:-/var/flash}" || { dmesg | tail -30; ls /dev /sys/bus/virtio/devices; return 1; }
}

# The device suite: every test in its own process (board/suite.sh).
job_suite() {
  sh /board/suite.sh "$build/tests/quillet_tests" "$build/tests/quillet_fault_tests" "$build/tests/quillet_alloc_tests"
}

# The report's promise cases (tests/tool_report_promise_test.cpp) on the
# device's file systems and kernel, which keeps coarse times: on each of
# $QUILLET_PROMISE_FS, UBIFS over the simulated NAND and ext4 on the
# virtual disk (128-byte inodes, made by board/run.sh). Each is mounted on
# /flash, outside /var: every case runs in a process of its own that binds
# a fresh directory of it on its private /var/flash (QUILLET_TEST_FLASH).
# QUILLET_PROMISE_ROUNDS rounds of every case on each.
job_promise() {
  local rounds=${QUILLET_PROMISE_ROUNDS:-5} program=$build/tests/quillet_tests fs round name started
  local runs failed skipped status=0 log=/tmp/promise.log
  "$program" --gtest_list_tests --gtest_filter='ToolReportPromise.*:Cases/ToolDuringTheSend.*' |
    awk '/^[^ ]/ { suite = $1 } /^  / { print suite $1 }' >/tmp/promise.list
  mkdir -p /flash
  for fs in ${QUILLET_PROMISE_FS:-ubifs ext4}; do
    case $fs in
      ubifs) flash_up /flash || return 1 ;;
      ext4) disk_up /flash || return 1 ;;
      *) echo "promise: no file system $fs"; return 1 ;;
    esac
    started=$(date +%s) runs=0 failed=0 skipped=0 round=0
    : >/tmp/promise.inodes
    while [ $round -lt "$rounds" ]; do
      round=$((round + 1))
      while read -r name; do
        runs=$((runs + 1))
        if ! QUILLET_TEST_FLASH=/flash "$program" --gtest_filter="$name" >$log 2>&1; then
          failed=$((failed + 1))
          echo "promise: FAILED $name on $fs, round $round"
          tail -40 $log
        fi
        grep -q '^\[  SKIPPED \]' $log && skipped=$((skipped + 1))
        grep "^the file's inode" $log >>/tmp/promise.inodes
        rm -rf /flash/promise-*
      done </tmp/promise.list
    done
    echo "promise: $fs ($(grep ' /flash ' /proc/mounts | cut -d' ' -f1,3)): $rounds rounds of" \
         "$(wc -l </tmp/promise.list) cases, $runs runs: $((runs - failed - skipped)) passed, $skipped skipped," \
         "$failed failed, $(($(date +%s) - started)) s"
    sort /tmp/promise.inodes | uniq -c | sed "s/^ *\([0-9]*\) \(.*\)/promise: $fs: \2: \1 of $rounds/"
    [ $failed = 0 ] || status=1
    umount /flash || return 1
  done
  return $status
}

# The main job: the whole report cycle with the tool, process after process,
# on the flash.
job_cycle() {
  flash_up || return 1
  local quillet=$build/tools/quillet failed=0
  step() {  # expected exit status, arguments...
    local expected=$1 status
    shift
    echo "\$ quillet $*"
    "$quillet" "$@"
    status=$?
    [ "$status" = "$expected" ] || { echo "cycle: quillet $* exited $status, not $expected"; failed=1; }
  }
  step 0 set '{"event":"boot","firmware":"1.4.2"}' '{"event":"update","ok":true,"took_s":12}'
  echo "--- /var/flash/quillet.cfg"; cat /var/flash/quillet.cfg
  step 0 needed
  step 0 json /var/report.json
  echo "--- /var/report.json"; cat /var/report.json; echo
  step 0 reported
  echo "--- /var/flash/quillet.cfg"; cat /var/flash/quillet.cfg
  step 0 status
  step 1 needed
  echo "cycle: $([ $failed = 0 ] && echo passed || echo FAILED) on $(grep ' /var/flash ' /proc/mounts | cut -d' ' -f3)"
  return $failed
}

# Power cuts by UBI's and UBIFS's emulation (board/powercut.cpp).
job_powercut() {
  flash_up || return 1
  "$build/board/quillet_powercut" cuts "${QUILLET_POWER_CUTS:-1000}" "${QUILLET_SEED:-1}"
}

# True power cuts: saves until the host kills the board; the next boot
# checks what the disk kept (job_truecheck for the last one).
job_truecut() {
  disk_up || return 1
  "$build/board/quillet_powercut" truecut "${QUILLET_SEED:-1}"
}
job_truecheck() {
  disk_up || return 1
  "$build/board/quillet_powercut" check
}

# What saves write to the flash: UBI's writes (bytes) and erases, counted
# by kernel probes, for records of several sizes.
job_flash() {
  flash_up || return 1
  local tracing=/sys/kernel/tracing saves=${QUILLET_FLASH_SAVES:-20}
  mount -t tracefs tracefs "$tracing" 2>/dev/null
  # ubi_io_write(ubi, buf, pnum, offset, len): len is the fifth argument,
  # the first on the stack.
  echo 'p:ubi_write ubi:ubi_io_write len=$stack0:s32' >>"$tracing/kprobe_events" &&
    echo 'p:ubi_erase ubi:ubi_io_sync_erase' >>"$tracing/kprobe_events" || return 1
  echo 'hist:keys=len' >"$tracing/events/kprobes/ubi_write/trigger"
  echo 'hist:keys=common_pid' >"$tracing/events/kprobes/ubi_erase/trigger"
  totals() {  # bytes written and erases so far
    sync
    sleep 1  # UBI erases in its background thread
    awk '/^\{ len:/ { gsub(/[{}:]/, " "); bytes += $2 * $4 } END { printf "%d ", bytes }' \
      "$tracing/events/kprobes/ubi_write/hist"
    awk '/hitcount:/ { n += $NF } END { print n + 0 }' "$tracing/events/kprobes/ubi_erase/hist"
  }
  local block size
  block=$(cat /sys/class/ubi/ubi0/eraseblock_size)
  echo "flash: $saves saves a size; UBI erase block $block bytes, write unit $(cat /sys/class/ubi/ubi0/min_io_size) bytes"
  for size in "1 40" "10 100" "100 100" "16 1000" "64 16000"; do
    set -- $size
    rm -f /var/flash/quillet.cfg
    "$build/board/quillet_powercut" save "$1" "$2" 1 || return 1  # the file exists before
    set -- $size $(totals)
    "$build/board/quillet_powercut" save "$1" "$2" "$saves" || return 1
    set -- "$@" $(totals) $(stat -c %s /var/flash/quillet.cfg)
    awk -v notes="$1" -v bytes="$2" -v w0="$3" -v e0="$4" -v w1="$5" -v e1="$6" -v file="$7" -v n="$saves" \
      'BEGIN { w = (w1 - w0) / n; e = (e1 - e0) / n
               printf "flash: %d notes of %d bytes, file %d bytes: %.0f bytes written a save (%.2f times the file), %.2f erase blocks a save\n",
                      notes, bytes, file, w, w / file, e }'
  done
}

# The benchmarks, as they are, in their private /var.
job_bench() {
  echo "bench: $(uname -m), $(nproc) processors, $(grep -m1 '^model name' /proc/cpuinfo | cut -d: -f2)"
  "$build/bench/quillet_bench" --benchmark_min_time="${QUILLET_BENCH_MIN_TIME:-0.05}" \
    --benchmark_repetitions="${QUILLET_BENCH_REPETITIONS:-1}" --benchmark_report_aggregates_only=true \
    --benchmark_color=false
}

# The reporter service from the armhf packages (/debs: built by
# tests/package_test.sh device), installed with busybox's dpkg: its init
# script started under busybox, the loop waiting in quillet report, then
# stopped, leaving none of its processes (board/run.sh exec job_service).
job_service() {
  local tries=0 left
  mkdir -p /var/lib/dpkg/info /var/lib/dpkg/updates && touch /var/lib/dpkg/status &&
    busybox dpkg -i -F depends /debs/libquillet0_*.deb /debs/libquillet-hostplatform0_*.deb /debs/quillet_*.deb \
      >/dev/null || { echo "service: the packages did not install"; return 1; }
  # (No network and no sender here: the loop only waits for notes.)
  sed -i 's|^RECEIVER=.*|RECEIVER=http://127.0.0.1:9/notes|' /etc/default/quillet-report
  service_processes() {  # the loop, quillet report and curl, by their first words
    local dir words
    for dir in /proc/[0-9]*; do
      words=$({ tr '\0' '\n' <"$dir/cmdline"; } 2>/dev/null | head -3 | tr '\n' ' ')
      case $words in
        */quillet-report-loop* | quillet\ report* | */quillet\ report* | curl* | */curl*) echo "${dir#/proc/}: $words" ;;
      esac
    done
  }
  /etc/init.d/quillet-report start && /etc/init.d/quillet-report status || return 1
  until service_processes | grep -q 'quillet report --wait'; do
    [ $tries -lt 1200 ] || { echo "service: no quillet report --wait after two minutes"; return 1; }
    sleep 0.1
    tries=$((tries + 1))
  done
  /etc/init.d/quillet-report stop
  left=$(service_processes)
  [ -z "$left" ] || { echo "service: left behind after stop: $left"; return 1; }
  echo "service: started and stopped by its init script under busybox, nothing left behind"
}

# A shell on the board's console (board/run.sh shell).
job_shell() {
  flash_up
  setsid cttyhack sh
}

# One command on the board, with the flash mounted (board/run.sh exec CMD).
job_exec() {
  flash_up || return 1
  eval "$QUILLET_BOARD_COMMAND"
}
