#!/usr/bin/env bash
# The test command: installs what is missing, then builds and tests the host
# build, the device build under qemu-arm and on the emulated device board
# (board/run.sh), the host build under ASan+UBSan and
# under valgrind memcheck, and runs the fuzz targets for a bounded time.
# Every test runs with a private /var; this needs root (mount namespaces).
set -euo pipefail
cd "$(dirname "$0")/.."
jobs=$(nproc)

scripts/install-deps.sh

stage() { printf '\n==== %s\n' "$*"; }

# The harnesses (failures in turn, killed savers, the soak, system calls) run
# apart from the rest so that their figures can be shown.
harnesses='^(Faults|Crashes|Soak|Syscalls)\.'
with_figures() {  # ctest arguments...
  local log
  log=$(mktemp)
  if ! ctest "$@" -R "$harnesses" -V >"$log" 2>&1; then
    cat "$log"
    rm -f "$log"
    return 1
  fi
  grep -E '^[0-9]+: (fault harness|killed savers|soak):|% tests passed' "$log" | sed 's/^[0-9]*: /  /'
  rm -f "$log"
}

stage "host build"
cmake --preset host
cmake --build --preset host -j "$jobs"
ctest --preset host -j "$jobs" -E "$harnesses"
with_figures --preset host -j 4

stage "the library built against a device SDK's own headers and libraries (the stand-in of tests/standin_sdk, whose generator is laid out unlike ours), the suite under ASan and UBSan"
cmake --preset outside
cmake --build --preset outside -j "$jobs"
ctest --preset outside -j "$jobs"

stage "device build (32-bit ARM), tests under qemu-arm"
cmake --preset device
cmake --build --preset device -j "$jobs"
ctest --preset device -j "$jobs" -E "$harnesses"
with_figures --preset device -j 4

stage "device board: the suite, the main job and power cuts on an emulated 32-bit ARM machine"
board/run.sh test

stage "host build under AddressSanitizer and UndefinedBehaviorSanitizer"
cmake --preset sanitize
cmake --build --preset sanitize -j "$jobs"
ctest --preset sanitize -j "$jobs"

stage "host build under valgrind memcheck"
cmake --preset valgrind
cmake --build --preset valgrind -j "$jobs"
# Every process starts slowly under valgrind: the preset runs the killed-saver
# harness for 50 rounds (QUILLET_KILLS; 1000 in the other stages).
ctest --preset valgrind -j "$jobs"

stage "manual pages (mandoc -T lint) and bash completion"
mandoc -T lint -W warning man/quillet.1 man/libquillet.3
tests/completion_test.sh completion/quillet.bash

stage "Debian packages: amd64 (lintian, installed, used, built against, removed) and armhf (lintian, contents)"
QUILLET_JOBS=$jobs tests/package_test.sh host
QUILLET_JOBS=$jobs tests/package_test.sh device

stage "the window between quillet report's last check and its marking (figures)"
tests/report_window.sh build/host/tools/quillet

stage "fuzzing the store's parser, the generator's checking and the tool's, ${QUILLET_FUZZ_SECONDS:-60} s each"
cmake --preset fuzz
cmake --build --preset fuzz -j "$jobs"
ctest --preset fuzz  # the kept corpus and the crashes kept before, once each
fuzz_work=$(mktemp -d)
trap 'rm -rf "$fuzz_work"' EXIT
# Starts from the kept corpus and the crashes kept before (new inputs go to a
# scratch directory); a new crash is kept in fuzz/crashes/<name>/, for the
# next run and the repository.
fuzz() {  # name, extra options
  mkdir -p "$fuzz_work/$1" "fuzz/crashes/$1"
  build/fuzz/fuzz/$1 -max_total_time="${QUILLET_FUZZ_SECONDS:-60}" -print_final_stats=1 \
    -artifact_prefix="fuzz/crashes/$1/" "${@:2}" "$fuzz_work/$1" "fuzz/corpus/${1%_fuzz}" "fuzz/crashes/$1" \
    >"$fuzz_work/$1.log" 2>&1 || { tail -40 "$fuzz_work/$1.log"; return 1; }
  grep -E '^(stat::number_of_executed_units|Done)' "$fuzz_work/$1.log" | sed "s/^/$1: /"
}
fuzz store_fuzz -dict=fuzz/store.dict & store_pid=$!
fuzz json_fuzz -dict=fuzz/json.dict & json_pid=$!
fuzz note_check_fuzz & note_pid=$!
wait $store_pid
wait $json_pid
wait $note_pid

stage "all tests passed"
