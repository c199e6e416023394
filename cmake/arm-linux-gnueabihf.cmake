# The device: 32-bit ARM (hard float) with 64-bit file offsets and time.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR arm)
set(CMAKE_C_COMPILER arm-linux-gnueabihf-gcc)
set(CMAKE_CXX_COMPILER arm-linux-gnueabihf-g++)
# The initial flags only: a build that sets CMAKE_C_FLAGS or CMAKE_CXX_FLAGS
# itself (the deb-device preset) replaces them and must carry both defines,
# or the library does not compile (its static_assert on time_t).
set(CMAKE_C_FLAGS_INIT "-D_FILE_OFFSET_BITS=64 -D_TIME_BITS=64")
set(CMAKE_CXX_FLAGS_INIT "-D_FILE_OFFSET_BITS=64 -D_TIME_BITS=64")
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
endif()

# The emulator that runs the device's programs on the host (tests and
# benchmarks): qemu-arm with the loader and the C library from one tree, the
# device's root or the cross toolchain's (so that a C library of Debian's
# armhf packages, if installed for the benchmarks, is not mixed in). A build
# that sets CMAKE_CROSSCOMPILING_EMULATOR itself keeps its own: the board
# preset sets it empty, since there the programs run on the board.
if(QUILLET_DEVICE_SYSROOT)
  set(quillet_device_root ${QUILLET_DEVICE_SYSROOT})
else()
  set(quillet_device_root /usr/arm-linux-gnueabihf)
endif()
if(NOT DEFINED CMAKE_CROSSCOMPILING_EMULATOR)
  set(CMAKE_CROSSCOMPILING_EMULATOR qemu-arm -L ${quillet_device_root} -E LD_LIBRARY_PATH=${quillet_device_root}/lib)
endif()
