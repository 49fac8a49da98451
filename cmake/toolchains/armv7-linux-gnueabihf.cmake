# Cross build for 32-bit ARMv7 (the machine of Android's armeabi-v7a) with
# Debian's cross compiler (package g++-arm-linux-gnueabihf) against its glibc.
# Its hard-float calling convention differs from armeabi-v7a's, which does not
# matter for a static binary. The top-level CMakeLists decides between
# static-pie and plain static (this glibc has no static-pie support).
#
#   cmake -S . -B build-armv7 \
#     -DCMAKE_TOOLCHAIN_FILE=cmake/toolchains/armv7-linux-gnueabihf.cmake -DSHELFD_TESTS=OFF

set(CMAKE_SYSTEM_PROCESSOR armv7-a)
set(SHELFD_CROSS_TRIPLE arm-linux-gnueabihf)
set(SHELFD_CROSS_QEMU qemu-arm)
include(${CMAKE_CURRENT_LIST_DIR}/debian-cross.cmake)
