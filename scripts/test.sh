#!/usr/bin/env bash
# The test command. Without arguments it runs every stage, in the order that
# --help lists them: this is what CI runs (.ci/run). Given stage names it
# runs those, in the order given; "quick" is the everyday tier (the host
# build, its tests, the manual pages' lint and the completion test).
#   scripts/test.sh [--help | quick | STAGE...]
# It installs what the machine lacks first. Every test runs with a private
# /var; this needs root (mount namespaces).
set -euo pipefail
cd "$(dirname "$0")/.."
jobs=$(nproc)

all_stages=(host outside device board sanitize valgrind pages packages window fuzz)
# Stages run only when named: too long for every run.
named_stages=(explore)
usage() {
  cat <<'EOF'
usage: scripts/test.sh              every stage below, in this order (what CI runs)
       scripts/test.sh quick        the everyday tier: host (without the hand-run test), then pages
       scripts/test.sh STAGE...     the stages named, in the order given
stages:
  host      host build (preset host), all its tests, the harnesses' figures
  outside   the library built against a device SDK's own headers and libraries (preset
            outside: the stand-in of tests/standin_sdk), all its tests under ASan+UBSan
  device    device build (32-bit ARM, preset device), all its tests under qemu-arm
  board     the emulated device board: its suite, the main job, the promise cases, power cuts (board/run.sh test)
  sanitize  host build under ASan+UBSan (preset sanitize), all its tests
  valgrind  host build, every test process under valgrind memcheck (preset valgrind)
  pages     mandoc -T lint of the manual pages; the bash completion test
  packages  an integrator's build without the test-only packages; the Debian packages,
            amd64 and armhf (tests/package_test.sh host, device)
  window    the window between quillet report's last check and its marking, timed
            (tests/report_window.sh; needs the host build)
  fuzz      the fuzz build's ctest (kept corpora and crashes), then each fuzz target
            for QUILLET_FUZZ_SECONDS (60) seconds
only when named:
  explore   the schedule explorer (tests/explore/) with its long search: report, add and
            set, three processes, up to 2 preemptions (QUILLET_EXPLORE_PREEMPTIONS to
            change; about 25 minutes); its figures (the host stage runs the rest; needs
            the host build)
EOF
}

stage() { printf '\n==== %s\n' "$*"; }

# The harnesses (failures in turn, killed savers, the soak, system calls, the
# schedule explorer) run apart from the rest so that their figures can be shown.
harnesses='(^|/)(Faults|Crashes|Soak|Syscalls)\.|^Schedules/Explore\.'
with_figures() {  # ctest arguments...
  local log
  log=$(mktemp)
  if ! ctest "$@" -R "$harnesses" -V >"$log" 2>&1; then
    cat "$log"
    rm -f "$log"
    return 1
  fi
  grep -E '^[0-9]+: (fault harness|killed savers|soak|explorer):|% tests passed' "$log" | sed 's/^[0-9]*: /  /'
  rm -f "$log"
}

# Each stage's commands.
stage_host() {
stage "host build"
cmake --preset host
cmake --build --preset host -j "$jobs"
# (The quick tier leaves out the test that runs the whole binary again by
# hand, which alone takes longer than the rest together.)
ctest --preset host -j "$jobs" -E "$harnesses${quick:+|^hand_run_}"
with_figures --preset host -j 4
}

stage_outside() {
stage "the library built against a device SDK's own headers and libraries (the stand-in of tests/standin_sdk, whose generator is laid out unlike ours), the suite under ASan and UBSan"
cmake --preset outside
cmake --build --preset outside -j "$jobs"
ctest --preset outside -j "$jobs"
}

stage_device() {
stage "device build (32-bit ARM), tests under qemu-arm"
cmake --preset device
cmake --build --preset device -j "$jobs"
ctest --preset device -j "$jobs" -E "$harnesses"
with_figures --preset device -j 4
}

stage_board() {
stage "device board: the suite, the main job, the report's promise cases and power cuts on an emulated 32-bit ARM machine"
board/run.sh test
}

stage_sanitize() {
stage "host build under AddressSanitizer and UndefinedBehaviorSanitizer"
cmake --preset sanitize
cmake --build --preset sanitize -j "$jobs"
ctest --preset sanitize -j "$jobs"
}

stage_valgrind() {
stage "host build under valgrind memcheck"
cmake --preset valgrind
cmake --build --preset valgrind -j "$jobs"
# Every process starts slowly under valgrind: the preset runs the killed-saver
# harness for 50 rounds (QUILLET_KILLS; 1000 in the other stages).
ctest --preset valgrind -j "$jobs"
}

stage_pages() {
stage "manual pages (mandoc -T lint) and bash completion"
mandoc -T lint -W warning man/quillet.1 man/libquillet.3
tests/completion_test.sh completion/quillet.bash
}

stage_packages() {
stage "an integrator's build (tests and benchmarks off, every test-only package hidden), then the Debian packages: amd64 (lintian, installed, used, built against, removed) and armhf (lintian, contents)"
# A plain configure and build with the tests and benchmarks off needs none
# of the packages that only they use (none of them is even looked for:
# hence --no-warn-unused-cli).
cmake -S . -B build/integrator -G Ninja --no-warn-unused-cli -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQUILLET_BUILD_TESTS=OFF -DQUILLET_BUILD_BENCH=OFF \
  -DCMAKE_DISABLE_FIND_PACKAGE_GTest=ON -DCMAKE_DISABLE_FIND_PACKAGE_benchmark=ON \
  -DCMAKE_DISABLE_FIND_PACKAGE_SQLite3=ON >/dev/null
cmake --build build/integrator -j "$jobs" >/dev/null
echo "integrator's build: configured and built without GoogleTest, Google Benchmark and SQLite"
QUILLET_JOBS=$jobs tests/package_test.sh host
QUILLET_JOBS=$jobs tests/package_test.sh device
}

stage_window() {
stage "the window between quillet report's last check and its marking (figures)"
tests/report_window.sh build/host/tools/quillet
}

stage_explore() {
stage "the report cycle under every order of its calls on /var, and three processes up to ${QUILLET_EXPLORE_PREEMPTIONS:-2} preemptions (figures)"
local log
log=$(mktemp)
if ! QUILLET_EXPLORE_LONG=1 ctest --preset host -j "$jobs" -R '^Schedules/Explore\.' -V >"$log" 2>&1; then
  cat "$log"
  rm -f "$log"
  return 1
fi
grep -E '^[0-9]+: explorer:|% tests passed' "$log" | sed 's/^[0-9]*: /  /'
rm -f "$log"
}

stage_fuzz() {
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
}

case ${1:-} in
  -h | --help) usage; exit 0 ;;
esac
[ $# -gt 0 ] || set -- "${all_stages[@]}"
chosen=()
quick=
for name in "$@"; do
  if [ "$name" = quick ]; then
    chosen+=(host pages)
    quick=1
  elif [[ " ${all_stages[*]} ${named_stages[*]} " == *" $name "* ]]; then
    chosen+=("$name")
  else
    echo "scripts/test.sh: no stage '$name'" >&2
    usage >&2
    exit 2
  fi
done
# (The window is timed on the host build's tool; the explorer runs its tests.)
for name in "${chosen[@]}"; do
  if [[ ( $name == window || $name == explore ) && " ${chosen[*]} " != *" host "* && ! -e build/host/tools/quillet ]]; then
    echo "scripts/test.sh: the $name stage needs the host build: run the host stage first, or with it" >&2
    exit 2
  fi
done

scripts/install-deps.sh
started=$SECONDS
for name in "${chosen[@]}"; do
  "stage_$name"
done
if [ "${chosen[*]}" = "${all_stages[*]}" ]; then
  stage "all tests passed ($((SECONDS - started)) s)"
else
  stage "passed: ${chosen[*]} ($((SECONDS - started)) s)"
fi
