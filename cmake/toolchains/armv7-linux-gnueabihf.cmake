# Cross build for Linux on 32-bit ARMv7 with Debian's cross compiler (package
# g++-arm-linux-gnueabihf) against its glibc: not for Android, whose app filter
# kills glibc's start-up (android-musl.cmake is). The top-level CMakeLists
# decides between static-pie and plain static (this glibc has no static-pie
# support).
#
#   cmake --preset linux-armv7      (CMakePresets.json: build-armv7/)

set(CMAKE_SYSTEM_PROCESSOR armv7-a)
set(SHELFD_CROSS_TRIPLE arm-linux-gnueabihf)
set(SHELFD_CROSS_QEMU qemu-arm)
include(${CMAKE_CURRENT_LIST_DIR}/debian-cross.cmake)
