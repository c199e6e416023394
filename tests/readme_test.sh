#!/usr/bin/env bash
# The README's code blocks, so that they cannot rot.
#   readme_test.sh --extract README DIR
#       writes each fenced block to DIR: 1.c, 2.sh, ... (numbered in order)
#   readme_test.sh README INCLUDE_DIR LIBRARY PLATFORM_LIBRARY TOOL
#       builds each C block as C11 and as C++11 with warnings as errors
#       (-Wwrite-strings too in C++) against the headers in INCLUDE_DIR and
#       the two libraries, runs it where /var and /tmp are private to this
#       test (the tool then shows the notes reported), and checks each
#       shell block's syntax
set -euo pipefail

extract() {  # README, DIR
  mkdir -p "$2"
  awk -v dir="$2" '
    /^```[a-z]+$/ { n++; file = dir "/" n "." substr($0, 4); next }
    /^```$/ { if (file) close(file); file = ""; next }
    file { print > file }
  ' "$1"
}
if [ "${1:-}" = --extract ]; then
  extract "$2" "$3"
  exit 0
fi

readme=$1 include=$2 library=$3 platform=$4 tool=$5
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
extract "$readme" "$work/blocks"
libs=(-L"$(dirname "$library")" -L"$(dirname "$platform")" -lquillet -lquillet-hostplatform
  -Wl,-rpath,"$(dirname "$library")" -Wl,-rpath,"$(dirname "$platform")")
found=0
for block in "$work"/blocks/*; do
  case $block in
    *.c)
      name=$(basename "$block" .c)
      cc -std=c11 -Wall -Wextra -Werror -pedantic-errors -I"$include" -o "$work/$name-c" "$block" "${libs[@]}"
      c++ -std=c++11 -Wall -Wextra -Werror -Wwrite-strings -x c++ -I"$include" -o "$work/$name-cxx" "$block" \
        -x none "${libs[@]}"
      for program in "$work/$name-c" "$work/$name-cxx"; do
        unshare --mount --propagation private sh -eu -c '
          # Copied before /tmp is hidden: the checkout may lie under /tmp.
          mount -t tmpfs tmpfs /var && mkdir /var/flash /var/lib
          cp "$1" /var/example && cp "$2" /var/quillet
          cp "$3" /var/lib/libquillet.so.0 && cp "$4" /var/lib/libquillet-hostplatform.so.0
          mount -t tmpfs tmpfs /tmp
          export LD_LIBRARY_PATH=/var/lib
          /var/example && [ -s /tmp/report.json ] && /var/quillet status | grep -q "^reported at "
        ' sh "$program" "$tool" "$library" "$platform" || { echo "README block $name failed: $program"; exit 1; }
      done
      echo "README block $name (C): built as C11 and C++11, ran"
      found=$((found + 1)) ;;
    *.sh)
      sh -n "$block" || { echo "README block $(basename "$block"): not valid sh"; exit 1; }
      echo "README block $(basename "$block" .sh) (sh): valid" ;;
    *) echo "README block $(basename "$block"): no check for this language"; exit 1 ;;
  esac
done
[ "$found" -gt 0 ] || { echo "README: no C block found"; exit 1; }
