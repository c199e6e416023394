#!/usr/bin/env bash
# Installs the build into a fresh prefix (with the manual pages and the
# completion), builds the consumer program against
# it through find_package(quillet) and through pkg-config, and runs both (and
# the installed tool) where /var is private to this test.
set -euo pipefail
build=$1 source=$2
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

cmake --install "$build" --prefix "$work/prefix" >/dev/null
for file in share/man/man1/quillet.1.gz share/man/man3/libquillet.3.gz share/bash-completion/completions/quillet; do
  [ -f "$work/prefix/$file" ] || { echo "not installed: $file"; exit 1; }
done
# Every header in our own folder; the pkg-config file names the prefix.
for file in include/quillet/quillet.h include/quillet/quillet_cfg.h include/quillet/platform/stringlist.h \
  include/quillet/platform/config_store.h; do
  [ -f "$work/prefix/$file" ] || { echo "not installed: $file"; exit 1; }
done
[ "$(ls "$work/prefix/include")" = quillet ] || { echo "headers outside include/quillet: $(ls "$work/prefix/include")"; exit 1; }
cflags=$(PKG_CONFIG_PATH="$work/prefix/lib/pkgconfig" pkg-config --cflags quillet)
[ "$cflags" = "-I$work/prefix/include " ] || [ "$cflags" = "-I$work/prefix/include" ] ||
  { echo "pkg-config --cflags quillet: $cflags"; exit 1; }
cmake -S "$source/tests/consumer" -B "$work/cmake" -G Ninja -DCMAKE_PREFIX_PATH="$work/prefix" >/dev/null
cmake --build "$work/cmake" >/dev/null
PKG_CONFIG_PATH="$work/prefix/lib/pkgconfig" \
  sh -c 'cc -Wall -Werror -o "$1/pkgconfig-consumer" "$2" $(pkg-config --cflags --libs quillet)' \
  sh "$work" "$source/tests/consumer/main.c"

unshare --mount --propagation private sh -eu -c '
  mount -t tmpfs tmpfs /var
  mkdir /var/flash
  "$1/cmake/consumer"
  LD_LIBRARY_PATH="$1/prefix/lib" "$1/pkgconfig-consumer"
  "$1/prefix/bin/quillet" status | grep -q "^reported at "
  echo "installed tool: ok"
' sh "$work"
