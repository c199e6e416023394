#!/usr/bin/env bash
# Installs from Debian's packages whatever the builds, tests and benchmarks
# need and the machine lacks. Does nothing when all is there.
#   scripts/install-deps.sh         everything the test command needs
#   scripts/install-deps.sh build   only what a plain build of the library
#                                   and the tool needs (scripts/demo.sh)
set -euo pipefail

need=()
have_cmd() { command -v "$1" >/dev/null 2>&1; }
have_cmd cmake || need+=(cmake)
have_cmd ninja || need+=(ninja-build)
have_cmd g++ || need+=(g++)
have_cmd unshare || need+=(util-linux)
[ -f /usr/include/nlohmann/json.hpp ] || need+=(nlohmann-json3-dev)
if [ "${1:-}" != build ]; then
  have_cmd clang++ || need+=(clang)
  have_cmd arm-linux-gnueabihf-g++ || need+=(g++-arm-linux-gnueabihf)
  have_cmd qemu-arm || need+=(qemu-user)
  have_cmd valgrind || need+=(valgrind)
  have_cmd strace || need+=(strace)
  have_cmd curl || need+=(curl)
  have_cmd pkg-config || need+=(pkg-config)
  have_cmd mandoc || need+=(mandoc)
  have_cmd lintian || need+=(lintian)
  have_cmd dpkg-shlibdeps || need+=(dpkg-dev)
  have_cmd objdump || need+=(binutils)
  [ -f /usr/include/gtest/gtest.h ] || need+=(libgtest-dev)
  [ -d /usr/src/googletest/googletest ] || need+=(googletest)
  [ -f /usr/include/benchmark/benchmark.h ] || need+=(libbenchmark-dev)
  [ -f /usr/include/sqlite3.h ] || need+=(libsqlite3-dev)
  compgen -G '/usr/lib/llvm-*/lib/clang/*/lib/linux/libclang_rt.fuzzer-x86_64.a' >/dev/null || need+=(libclang-rt-dev)
  have_cmd busybox || need+=(busybox)          # the init script under busybox (packages)
  have_cmd systemd-analyze || need+=(systemd)  # the unit's check (packages)
fi

if [ ${#need[@]} -gt 0 ]; then
  echo "installing: ${need[*]}"
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -q
  apt-get install -y -q "${need[@]}"
fi
