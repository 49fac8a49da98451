# Cross build for 32-bit ARMv7 (the machine of Android's armeabi-v7a) with
# Debian's cross compiler (package g++-arm-linux-gnueabihf) against its glibc.
# Its hard-float calling convention differs from armeabi-v7a's, which does not
# matter for a static binary. The top-level CMakeLists decides between
# static-pie and plain static (this glibc has no static-pie support).
#
#   cmake -S . -B build-armv7 \
#     -DCMAKE_TOOLCHAIN_FILE=cmake/toolchains/armv7-linux-gnueabihf.cmake -DSHELFD_TESTS=OFF

set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR armv7-a)

set(SHELFD_CROSS_TRIPLE arm-linux-gnueabihf)
set(CMAKE_C_COMPILER ${SHELFD_CROSS_TRIPLE}-gcc)
set(CMAKE_CXX_COMPILER ${SHELFD_CROSS_TRIPLE}-g++)

# Libraries and headers come only from the target's tree (a host GTest must
# not be picked up); programs are the host's.
set(CMAKE_FIND_ROOT_PATH /usr/${SHELFD_CROSS_TRIPLE})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# Lets CMake and CTest run target programs when qemu-user is installed.
find_program(SHELFD_CROSS_EMULATOR NAMES qemu-arm qemu-arm-static)
if(SHELFD_CROSS_EMULATOR)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${SHELFD_CROSS_EMULATOR})
endif()
