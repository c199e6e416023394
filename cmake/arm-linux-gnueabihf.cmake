# The device: 32-bit ARM (hard float) with 64-bit file offsets and time.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR arm)
set(CMAKE_C_COMPILER arm-linux-gnueabihf-gcc)
set(CMAKE_CXX_COMPILER arm-linux-gnueabihf-g++)
set(CMAKE_C_FLAGS_INIT "-D_FILE_OFFSET_BITS=64 -D_TIME_BITS=64")
set(CMAKE_CXX_FLAGS_INIT "-D_FILE_OFFSET_BITS=64 -D_TIME_BITS=64")
# The loader and the C library must come from the same tree: point the
# library path at the cross toolchain's, so that a C library of Debian's
# armhf packages (if installed, e.g. for the benchmarks) is not mixed in.
set(CMAKE_CROSSCOMPILING_EMULATOR qemu-arm -L /usr/arm-linux-gnueabihf -E LD_LIBRARY_PATH=/usr/arm-linux-gnueabihf/lib)
# Libraries come from the cross toolchain's root or from Debian's armhf
# packages (multiarch: /usr/lib/arm-linux-gnueabihf).
set(CMAKE_LIBRARY_ARCHITECTURE arm-linux-gnueabihf)
set(CMAKE_FIND_ROOT_PATH /usr/arm-linux-gnueabihf /)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE BOTH)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# With the device's own platform libraries: -DQUILLET_DEVICE_SYSROOT=DIR
# (the device's root file system with its headers and libraries).
if(QUILLET_DEVICE_SYSROOT)
  set(CMAKE_SYSROOT ${QUILLET_DEVICE_SYSROOT})
  set(CMAKE_FIND_ROOT_PATH ${QUILLET_DEVICE_SYSROOT})
  set(CMAKE_CROSSCOMPILING_EMULATOR qemu-arm -L ${QUILLET_DEVICE_SYSROOT} -E LD_LIBRARY_PATH=${QUILLET_DEVICE_SYSROOT}/lib)
endif()
