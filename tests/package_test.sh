#!/usr/bin/env bash
# The Debian packages as a user meets them. Usage: package_test.sh host|device
# Builds them (preset deb-host: amd64, deb-device: armhf) and checks them with
# lintian (no error or warning) and their names, contents and control files
# (the maintainer scripts also with shellcheck -s sh). amd64 also:
# dependencies as dpkg-shlibdeps finds them; then installed with dpkg -i,
# used, built against, the reporter service started and stopped by the
# maintainer scripts, and removed, all where /usr, /etc and /var are
# overlays private to this run, so the machine itself never changes.
set -euo pipefail
cd "$(dirname "$0")/.."
preset=deb-$1
out=build/$preset/packages
# The test's own packages name this test as their maintainer, unless the
# one who runs it names theirs (QUILLET_DEB_MAINTAINER, or DEBFULLNAME and
# DEBEMAIL).
maintainer=${QUILLET_DEB_MAINTAINER:-${DEBEMAIL:+${DEBFULLNAME:-} <$DEBEMAIL>}}
cmake --preset "$preset" -DQUILLET_DEB_MAINTAINER="${maintainer:-quillet package test <package-test@quillet.test>}" >/dev/null
cmake --build --preset "$preset" -j "${QUILLET_JOBS:-6}" >/dev/null
rm -rf "$out"
(cd "build/$preset" && cpack -B packages >/dev/null)
arch=$([ "$1" = device ] && echo armhf || dpkg --print-architecture)
lib=usr/$(sed -n 's/^CMAKE_INSTALL_LIBDIR:[A-Z]*=//p' "build/$preset/CMakeCache.txt")  # multiarch: lib/TRIPLET

fail() { echo "package test: $*" >&2; exit 1; }
lint=$(lintian --fail-on error,warning "$out"/*.deb 2>&1) || fail "lintian: $lint"
grep -v 'running with root privileges' <<<"$lint" | sed 's/^/lintian: /' || true
deb() { echo "$out/$1_0.1.0_$arch.deb"; }
has() {  # package, paths...: each path is in the package
  local list
  list=$(dpkg-deb -c "$(deb "$1")" | awk '{print $6}')
  for path in "${@:2}"; do grep -qx "./$path" <<<"$list" || fail "$1 lacks $path"; done
}
for package in libquillet0 libquillet-hostplatform0 libquillet-dev quillet; do
  [ -f "$(deb $package)" ] || fail "no package $package for $arch"
  [ "$(dpkg-deb -f "$(deb $package)" Architecture)" = "$arch" ] || fail "$package is not $arch"
  has $package usr/share/doc/$package/copyright usr/share/doc/$package/changelog.gz
done
has libquillet0 $lib/libquillet.so.0 $lib/libquillet.so.0.1.0
has libquillet-hostplatform0 $lib/libquillet-hostplatform.so.0 $lib/libquillet-hostplatform.so.0.1.0
has libquillet-dev $lib/libquillet.so usr/include/quillet/quillet.h usr/include/quillet/quillet_cfg.h \
  usr/include/quillet/platform/stringlist.h usr/include/quillet/platform/config_store.h $lib/pkgconfig/quillet.pc \
  $lib/cmake/quillet/quilletConfig.cmake usr/share/man/man3/libquillet.3.gz
has quillet usr/bin/quillet usr/share/man/man1/quillet.1.gz usr/share/bash-completion/completions/quillet \
  usr/libexec/quillet/quillet-report-loop usr/lib/systemd/system/quillet-report.service etc/init.d/quillet-report \
  etc/default/quillet-report

control() {  # package, file
  dpkg-deb --ctrl-tarfile "$(deb "$1")" | tar -xO "./$2"
}
[ "$(control quillet conffiles)" = "$(printf '/etc/default/quillet-report\n/etc/init.d/quillet-report')" ] ||
  fail "quillet's conffiles"
for package in libquillet0 libquillet-hostplatform0 libquillet-dev; do
  [ "$(dpkg-deb -f "$(deb $package)" Multi-Arch)" = same ] || fail "$package is not Multi-Arch: same"
done
if command -v shellcheck >/dev/null; then
  for script in postinst prerm postrm; do
    control quillet $script | shellcheck -s sh - || fail "quillet's $script under shellcheck -s sh"
  done
fi
[ "$(control libquillet0 shlibs)" = "libquillet 0 libquillet0 (>= 0.1.0)" ] || fail "libquillet0's shlibs"
control libquillet0 symbols | grep -q '^ Quillet_SetNotes@Base 0.1.0$' || fail "libquillet0's symbols"
grep -q 'libquillet0 (>= 0.1.0)' <<<"$(dpkg-deb -f "$(deb quillet)" Depends)" || fail "quillet's dependencies"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
dpkg-deb -x "$(deb libquillet0)" "$work/root"
readelf -d "$work/root/$lib/libquillet.so.0.1.0" | grep -q 'SONAME.*\[libquillet\.so\.0\]' || fail "soname"
for package in libquillet0 libquillet-hostplatform0 libquillet-dev quillet; do
  echo "$package ($arch): $(dpkg-deb -f "$(deb $package)" Depends)"
done
# The newest C library and GCC runtime symbol versions used are the
# minimum versions the packages declare.
newest() {  # prefix: the newest PREFIX_x.y version the binaries use
  objdump -T "$work/root/$lib"/*.so.0.1.0 "$work/root/usr/bin/quillet" | grep -o "$1_[0-9.]*" | sort -V | tail -1
}
for package in libquillet-hostplatform0 quillet; do dpkg-deb -x "$(deb $package)" "$work/root"; done
depends=$(dpkg-deb -f "$(deb quillet)" Depends)
grep -qF "libc6 (>= $(newest GLIBC | sed 's/GLIBC_//'))" <<<"$depends" || fail "libc6 version: $(newest GLIBC)"
grep -qF "libgcc-s1 (>= $(newest GCC | sed 's/GCC_//'))" <<<"$depends" || fail "libgcc-s1 version: $(newest GCC)"
[ -z "$(dpkg-deb -c "$(deb libquillet-dev)" | awk '{print $6}' | grep '^./usr/include/.' | grep -v '^./usr/include/quillet/')" ] ||
  fail "libquillet-dev has headers outside usr/include/quillet"
# The headers are exactly those callers need.
headers=$(dpkg-deb -c "$(deb libquillet-dev)" | awk '{print $6}' | grep '^./usr/include/.*\.h$' | LC_ALL=C sort | tr '\n' ' ')
[ "$headers" = "./usr/include/quillet/platform/config_store.h ./usr/include/quillet/platform/stringlist.h ./usr/include/quillet/quillet.h ./usr/include/quillet/quillet_cfg.h " ] ||
  fail "libquillet-dev's headers: $headers"
# The README's program, built with pkg-config alone against the packages
# unpacked in a folder of their own (for armhf a cross build: the sysroot
# holds only the packages), and run.
tests/readme_test.sh --extract README.md "$work/readme"
dpkg-deb -x "$(deb libquillet-dev)" "$work/root"
if [ "$1" = device ]; then cross=arm-linux-gnueabihf-; else cross=; fi
flags=$(PKG_CONFIG_SYSROOT_DIR="$work/root" PKG_CONFIG_LIBDIR="$work/root/$lib/pkgconfig" pkg-config --cflags --libs quillet)
grep -q -- "-I$work/root/usr/include" <<<"$flags" || fail "pkg-config with a sysroot: $flags"
${cross}gcc -std=c11 -Wall -Werror -o "$work/readme-example" "$work/readme/1.c" $flags ||
  fail "the README's program does not build against the packages: pkg-config gave $flags"
unshare --mount --propagation private sh -eu -c '
  mount -t tmpfs tmpfs /var && mkdir /var/flash /var/example
  cp "$1/readme-example" "$1/root/$2"/*.so.0 /var/example  # (before /tmp is hidden)
  mount -t tmpfs tmpfs /tmp
  if [ "$3" = device ]; then run="qemu-arm -L /usr/arm-linux-gnueabihf"; else run=; fi
  LD_LIBRARY_PATH=/var/example $run /var/example/readme-example && [ -s /tmp/report.json ]
' sh "$work" "$lib" "$1" || fail "the README's program, built against the packages, failed"
echo "packages ($arch): the README's program built against them through pkg-config alone, and run"
if [ "$1" = device ]; then
  readelf -h "$work/root/$lib/libquillet.so.0.1.0" | grep -q 'Machine:.*ARM' || fail "not built for ARM"
  # On the device board (when it has been built, as the test command does
  # first): installed with the board's dpkg (busybox's, which has no
  # database of the system's own packages, hence -F depends), used, removed.
  if [ -d build/board-image ]; then
    board/run.sh exec 'mkdir -p /var/lib/dpkg/info /var/lib/dpkg/updates && touch /var/lib/dpkg/status &&
      busybox dpkg -i -F depends /debs/libquillet0_*.deb /debs/libquillet-hostplatform0_*.deb /debs/quillet_*.deb >/dev/null &&
      quillet set "{\"from\":\"armhf\"}" && [ "$(quillet status)" = "pending: 1 note to report" ] &&
      [ "$(quillet report -- cat {})" = "[{\"from\":\"armhf\"}]" ] && ! quillet needed &&
      busybox dpkg -r quillet libquillet0 libquillet-hostplatform0 >/dev/null &&
      [ ! -e /usr/bin/quillet ] && [ ! -e /usr/lib/arm-linux-gnueabihf/libquillet.so.0 ] &&
      echo "packages (armhf): installed on the device board, used and removed"' |
      grep -q '^packages (armhf): installed on the device board' || fail "armhf packages on the board"
    echo "packages (armhf): installed on the device board, used and removed"
    # The reporter service there: its init script under busybox.
    board/run.sh exec job_service | grep '^service: ' | grep -q 'nothing left behind' ||
      fail "the reporter service on the board (build/board-image/exec.log)"
    echo "packages (armhf): the reporter service started and stopped on the device board, nothing left behind"
  fi
  exit 0
fi

# What the binaries need of the system must be what the packages declare.
for package in libquillet0 libquillet-hostplatform0 libquillet-dev quillet; do
  dpkg-deb -x "$(deb $package)" "$work/root"
  mkdir -p "$work/debian/$package"
  dpkg-deb -e "$(deb $package)" "$work/debian/$package/DEBIAN"
done
printf 'Source: quillet\n\nPackage: quillet\nArchitecture: any\n' >"$work/debian/control"
found=$(cd "$work" && dpkg-shlibdeps -O -xlibquillet0 -xlibquillet-hostplatform0 -Sroot \
  -lroot/$lib root/usr/bin/quillet root/$lib/*.so.0.1.0 2>/dev/null | sed 's/^shlibs:Depends=//')
for package in libquillet0 quillet; do
  grep -qF "$found" <<<"$(dpkg-deb -f "$(deb $package)" Depends)" || fail "$package should depend on $found"
done

# Installed as a user would, used, built against, removed; the reporter
# service started, restarted and stopped by the maintainer scripts, under
# sysvinit and (with a stand-in for deb-systemd-invoke that records what it
# is asked) systemd.
# The processes and the network are private too.
unshare --mount --pid --fork --mount-proc --net --propagation private bash -euo pipefail -c '
  work=$1 out=$2 lib=$3 source=$PWD
  mount -t tmpfs tmpfs "$work/overlay" 2>/dev/null || { mkdir -p "$work/overlay"; mount -t tmpfs tmpfs "$work/overlay"; }
  for dir in usr etc var; do
    mkdir -p "$work/overlay/$dir-upper" "$work/overlay/$dir-work"
    mount -t overlay overlay -o "lowerdir=/$dir,upperdir=$work/overlay/$dir-upper,workdir=$work/overlay/$dir-work" "/$dir"
  done
  mount -t tmpfs tmpfs /run
  touch "$work/console" && mount --bind "$work/console" /dev/console  # (where the service writes without syslog)
  rm -f /var/flash/quillet.cfg /var/quillet.change  # (the fixed paths; their home is quillet/paths.h)
  # Services may start here (a machine that denies it, as a container does,
  # says so in policy-rc.d).
  printf "#!/bin/sh\nexit 0\n" >/usr/sbin/policy-rc.d
  quiet() { local log; log=$("$@" 2>&1) || { echo "$log" >&2; return 1; }; }
  mkdir -p /var/flash
  # The development files alone (with what they depend on) serve a build.
  dpkg -i "$out"/libquillet0_*.deb "$out"/libquillet-hostplatform0_*.deb "$out"/libquillet-dev_*.deb >/dev/null
  cmake -S "$source/tests/consumer" -B "$work/consumer" -G Ninja >/dev/null
  cmake --build "$work/consumer" >/dev/null
  "$work/consumer/consumer" "$work/consumer.json"
  ! pkg-config --cflags quillet | grep -q -- "-I/usr/include"  # (the compiler'"'"'s own; passing it would reorder the search)
  cc -Wall -Werror -o "$work/pkgconfig-consumer" "$source/tests/consumer/main.c" $(pkg-config --cflags --libs quillet)
  "$work/pkgconfig-consumer" "$work/consumer.json"
  [ "$(gzip -dc /usr/share/man/man3/libquillet.3.gz | head -1)" = "$(head -1 "$source/man/libquillet.3")" ]
  # As on a fresh Debian machine: no /var/flash until the quillet package makes it.
  rm -rf /var/flash /var/quillet.change
  quiet dpkg -i "$out"/quillet_*.deb
  [ -d /var/flash ] && [ "$(quillet status)" = "nothing stored" ]
  MANPATH=/usr/share/man systemd-analyze verify /usr/lib/systemd/system/quillet-report.service
  [ -x /usr/libexec/quillet/quillet-report-loop ] && ! /usr/libexec/quillet/quillet-report-loop --configured 2>/dev/null
  quillet set "{\"from\":\"package\"}" >/dev/null
  [ "$(quillet status)" = "pending: 1 note to report" ]
  quillet report -- cp {} "$work/sent.json"
  [ "$(cat "$work/sent.json")" = "[{\"from\":\"package\"}]" ]
  bash -c "source /usr/share/bash-completion/completions/quillet; complete -p quillet" >/dev/null
  [ "$(gzip -dc /usr/share/man/man1/quillet.1.gz | head -1)" = "$(head -1 "$source/man/quillet.1")" ]
  # It renders at 80 columns without a warning, and its footer names the tool and its version.
  [ -z "$(MANWIDTH=80 man quillet 2>&1 >/dev/null)" ] || { MANWIDTH=80 man quillet >/dev/null; exit 1; }
  MANWIDTH=80 man quillet 2>/dev/null | tail -1 | grep -q "^quillet $(dpkg-query -W -f "\${Version}" quillet) "
  # The service under sysvinit: started at installation (nothing runs
  # without a receiver), restarted at an upgrade, stopped at removal.
  loops() { ps -e -o args= | grep -c "^/bin/sh /usr/libexec/quillet/quillet-report-loop" || true; }
  [ "$(loops)" = 0 ] || { echo "the service runs without a receiver" >&2; exit 1; }
  printf "RECEIVER=http://127.0.0.1:9/notes\nRETRY=1\n" >/etc/default/quillet-report
  quiet dpkg -i --force-confold "$out"/quillet_*.deb
  first=$(/etc/init.d/quillet-report status) && [ "$(loops)" = 1 ] || { echo "not started: $first" >&2; exit 1; }
  quiet dpkg -i --force-confold "$out"/quillet_*.deb
  second=$(/etc/init.d/quillet-report status) && [ "$(loops)" = 1 ] && [ "$second" != "$first" ] ||
    { echo "not restarted at the upgrade: $first, then $second" >&2; exit 1; }
  quiet dpkg -r quillet
  [ "$(loops)" = 0 ] || { echo "the service runs after dpkg -r" >&2; exit 1; }
  echo "packages: the maintainer scripts started, restarted and stopped the service (sysvinit)"
  # Under systemd (here a stand-in for deb-systemd-invoke, which asks it):
  # the unit enabled and started, restarted, stopped before removal; the
  # init script is left to systemd.
  mkdir -p /run/systemd/system
  printf "#!/bin/sh\necho \"\$*\" >>%s/systemd.log\n" "$work" >/usr/bin/deb-systemd-invoke
  quiet dpkg -P quillet
  rm -f "$work/systemd.log"
  quiet dpkg -i "$out"/quillet_*.deb
  quiet dpkg -i "$out"/quillet_*.deb
  [ -L /etc/systemd/system/multi-user.target.wants/quillet-report.service ] || { echo "the unit is not enabled" >&2; exit 1; }
  quiet dpkg -P quillet
  [ ! -e /etc/systemd/system/multi-user.target.wants/quillet-report.service ] || { echo "the unit is enabled after purge" >&2; exit 1; }
  expected="start quillet-report.service
restart quillet-report.service
stop quillet-report.service"
  [ "$(cat "$work/systemd.log")" = "$expected" ] && [ "$(loops)" = 0 ] ||
    { echo "under systemd the maintainer scripts asked:" >&2; cat "$work/systemd.log" >&2; exit 1; }
  rmdir /run/systemd/system
  echo "packages: the maintainer scripts enabled, started, restarted, stopped and purged the unit (systemd)"
  dpkg -r libquillet-dev libquillet0 libquillet-hostplatform0 >/dev/null
  ! command -v quillet >/dev/null
  [ ! -e "/$lib/libquillet.so.0" ]
  echo "packages ($(dpkg --print-architecture)): installed, used, built against and removed"
' bash "$work" "$out" "$lib"
