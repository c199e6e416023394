#!/usr/bin/env bash
# Builds the device board: an emulated 32-bit ARM machine (qemu-system-arm,
# -M virt, Cortex-A15) booting Debian's armhf kernel with an initramfs of
# busybox, the kernel modules for UBIFS over a simulated NAND and for a
# virtual disk, UBI's tools, the cross toolchain's C and C++ runtime, and
# the `board` build (library, host platform layer, tool, test programs).
#
# Everything lands in build/board-image; a second run downloads, extracts
# and packs again only what changed. Prints nothing but progress lines.
#   board/build.sh
set -euo pipefail
cd "$(dirname "$0")/.."
top=$PWD
cache=$top/build/board-image
apt_get() { DEBIAN_FRONTEND=noninteractive apt-get -o DPkg::Lock::Timeout=900 -q "$@"; }

# --- host tools and the device build's own dependencies
scripts/install-deps.sh
need=()
command -v qemu-system-arm >/dev/null || need+=(qemu-system-arm)
command -v cpio >/dev/null || need+=(cpio)
command -v mkfs.ext4 >/dev/null || need+=(e2fsprogs)  # the disk of the true power cuts
if [ ${#need[@]} -gt 0 ]; then
  echo "board: installing ${need[*]}"
  apt_get update
  apt_get install -y --no-install-recommends "${need[@]}"
fi

# --- Debian's armhf packages, downloaded and unpacked into the cache (not
# installed on the host)
mkdir -p "$cache/debs" "$cache/pkgs"
if ! dpkg --print-foreign-architectures | grep -qx armhf; then
  dpkg --add-architecture armhf
  apt_get update
fi
if ! compgen -G "$cache/debs/linux-image-*_armhf.deb" >/dev/null ||
   ! compgen -G "$cache/debs/busybox-static_*_armhf.deb" >/dev/null ||
   ! compgen -G "$cache/debs/mtd-utils_*_armhf.deb" >/dev/null; then
  kernel=$(apt-cache depends linux-image-armmp:armhf 2>/dev/null | awk '/Depends: linux-image-[0-9]/ {print $2; exit}')
  if [ -z "$kernel" ]; then
    apt_get update
    kernel=$(apt-cache depends linux-image-armmp:armhf | awk '/Depends: linux-image-[0-9]/ {print $2; exit}')
  fi
  echo "board: downloading $kernel busybox-static mtd-utils (armhf)"
  # apt's sandbox user cannot write into the cache: download as root.
  (cd "$cache/debs" && apt-get -q -o APT::Sandbox::User=root download "$kernel" busybox-static:armhf mtd-utils:armhf)
fi
for deb in "$cache"/debs/*.deb; do
  name=$(basename "$deb" .deb)
  if [ ! -f "$cache/pkgs/$name.done" ]; then
    rm -rf "$cache/pkgs/$name"
    dpkg-deb -x "$deb" "$cache/pkgs/$name"
    touch "$cache/pkgs/$name.done"
  fi
done
pkg() { compgen -G "$cache/pkgs/$1_*_armhf" | head -1; }
kernel_pkg=$(compgen -G "$cache/pkgs/linux-image-*_armhf" | head -1)
vmlinuz=$(compgen -G "$kernel_pkg/boot/vmlinuz-*" | head -1)
modules=$(compgen -G "$kernel_pkg/lib/modules/*" | head -1)
ln -sf "$vmlinuz" "$cache/vmlinuz"

# --- the board build: the device toolchain, no emulator, build/board
cmake --preset board >/dev/null
cmake --build --preset board -j "${QUILLET_BOARD_JOBS:-6}"

# --- the base image: busybox, UBI's tools, the C and C++ runtime, modules
base=$cache/base
mkdir -p "$base"/{bin,sbin,lib,proc,sys,dev,var,tmp,root,etc,mnt}
cp -pu "$(pkg busybox-static)/bin/busybox" "$base/bin/busybox"
for tool in ubiattach ubidetach ubimkvol ubinfo; do
  cp -pu "$(pkg mtd-utils)/usr/sbin/$tool" "$base/sbin/$tool"
done
for lib in ld-linux-armhf.so.3 libc.so.6 libm.so.6 libstdc++.so.6 libgcc_s.so.1 libdl.so.2 libpthread.so.0; do
  cp -puL "/usr/arm-linux-gnueabihf/lib/$lib" "$base/lib/$lib"
done
# Kernel modules with everything they need, in loading order. The image has
# no depmod: each module names its dependencies in its .modinfo section.
modinfo_depends() {
  arm-linux-gnueabihf-objcopy -O binary --only-section=.modinfo "$1" /dev/stdout |
    tr '\0' '\n' | sed -n 's/^depends=//p' | tr ',' ' '
}
module_path() { find "$modules/kernel" -name "$1.ko" -o -name "$(echo "$1" | tr _ -).ko" | head -1; }
declare -A copied=()
modules_in_order() {  # module: it and what it needs, needed ones first
  local name=$1 path dep
  [ -n "${listed[$name]:-}" ] && return
  listed[$name]=1
  path=$(module_path "$name")
  [ -n "$path" ] || { echo "board: no module $name" >&2; exit 1; }
  for dep in $(modinfo_depends "$path"); do
    modules_in_order "$dep"
  done
  [ -n "${copied[$name]:-}" ] || cp -pu "$path" "$base/lib/$name.ko"
  copied[$name]=1
  echo "$name"
}
write_if_changed() {  # file: from standard input, touched only when it changes
  local new
  new=$(cat)
  [ "$(cat "$1" 2>/dev/null)" = "$new" ] || printf '%s\n' "$new" >"$1"
}
# UBIFS over the simulated NAND (UBIFS refuses to mount while the zstd
# compressor is missing), and a disk that outlives the board.
declare -A listed=()
for module in zstd_compress zstd deflate crc16 nandsim ubi ubifs; do modules_in_order $module; done |
  write_if_changed "$base/lib/modules.flash"
listed=()
# ext4 asks the crypto layer for crc32c by name, which nothing loads here.
for module in virtio_mmio virtio_blk crc32c_generic ext4; do modules_in_order $module; done |
  write_if_changed "$base/lib/modules.disk"

# --- the application image: the board build at its own absolute paths (the
# tests have the peer's and the tool's paths compiled in), and the board's
# scripts
app=$cache/app
mkdir -p "$app/board"
cp -pu board/init "$app/init"
for file in jobs.sh suite.sh; do
  cp -pu "board/$file" "$app/board/$file"
done
is_elf() { [ "$(head -c 4 "$1" | od -An -c | tr -d ' ')" = '177ELF' ]; }
while IFS= read -r file; do
  is_elf "$file" || continue
  dest=$app$file
  if [ ! -e "$dest" ] || [ "$file" -nt "$dest" ]; then
    mkdir -p "$(dirname "$dest")"
    arm-linux-gnueabihf-strip -o "$dest" "$file"
    touch -r "$file" "$dest"
  fi
done < <(find "$top/build/board" \( -path '*/CMakeFiles' -o -path '*/googletest' \) -prune -o \
           -type f \( -name '*.so*' -o -perm -u+x \) -print)
# Shared libraries are found by the names the build links them as.
(cd "$top/build/board" && find . \( -path '*/CMakeFiles' -o -path '*/googletest' \) -prune -o -type l -name '*.so*' -print) |
  while IFS= read -r link; do
    target=$(readlink "$top/build/board/$link")
    dest=$app$top/build/board/${link#./}
    mkdir -p "$(dirname "$dest")"  # (build/board/lib holds links alone)
    [ "$(readlink "$dest" 2>/dev/null)" = "$target" ] || ln -sfn "$target" "$dest"
  done

# The armhf Debian packages, when they were built (tests/package_test.sh
# device installs them on the board).
mkdir -p "$app/debs"
for deb in "$top"/build/deb-device/packages/*.deb; do
  [ -e "$deb" ] && cp -pu "$deb" "$app/debs/"
done

# Libraries that the build links from Debian's armhf packages (the
# benchmarks' Google Benchmark and SQLite, when the host has them).
{ find "$app" -type f -exec arm-linux-gnueabihf-readelf -d {} + 2>/dev/null || true; } |
  sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p' | sort -u | while read -r lib; do
    if [ ! -e "$base/lib/$lib" ] && [ -e "/usr/lib/arm-linux-gnueabihf/$lib" ]; then
      cp -puL "/usr/lib/arm-linux-gnueabihf/$lib" "$base/lib/$lib"
    fi
  done

# --- the archives, packed again only when their contents changed
pack() {  # dir, archive
  local sum
  sum=$(cd "$1" && find . -printf '%P %y %l\n' | sort && find . -type f -print0 | sort -z | xargs -0 sha256sum)
  sum=$(printf '%s' "$sum" | sha256sum | cut -d' ' -f1)
  if [ ! -f "$2" ] || [ "$(cat "$2.sum" 2>/dev/null)" != "$sum" ]; then
    echo "board: packing $(basename "$2")"
    (cd "$1" && find . | sort | cpio -o -H newc --quiet -R 0:0) >"$2.new"
    mv "$2.new" "$2"
    echo "$sum" >"$2.sum"
  fi
}
pack "$base" "$cache/base.cpio"
pack "$app" "$cache/app.cpio"
echo "board: image ready in $cache"
