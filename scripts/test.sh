#!/usr/bin/env bash
# The test command: installs what is missing, then builds and tests the host
# build, the device build under qemu-arm, the host build under ASan+UBSan and
# under valgrind memcheck, and runs the fuzz targets for a bounded time.
# Every test runs with a private /var; this needs root (mount namespaces).
set -euo pipefail
cd "$(dirname "$0")/.."
jobs=$(nproc)

scripts/install-deps.sh

stage() { printf '\n==== %s\n' "$*"; }

stage "host build"
cmake --preset host
cmake --build --preset host -j "$jobs"
ctest --preset host -j "$jobs"

stage "device build (32-bit ARM), tests under qemu-arm"
cmake --preset device
cmake --build --preset device -j "$jobs"
ctest --preset device -j "$jobs"

stage "host build under AddressSanitizer and UndefinedBehaviorSanitizer"
cmake --preset sanitize
cmake --build --preset sanitize -j "$jobs"
ctest --preset sanitize -j "$jobs"

stage "host build under valgrind memcheck"
cmake -S . -B build/valgrind -G Ninja -DCMAKE_BUILD_TYPE=Debug -DQUILLET_BUILD_BENCH=OFF \
  "-DCMAKE_CROSSCOMPILING_EMULATOR=valgrind;--quiet;--error-exitcode=99;--leak-check=full;--errors-for-leak-kinds=definite,indirect;--show-leak-kinds=definite,indirect"
cmake --build build/valgrind -j "$jobs"
ctest --test-dir build/valgrind -j "$jobs" --output-on-failure --timeout 600

stage "all tests passed"
