# Cross build for Linux on 64-bit ARM with Debian's cross compiler (package
# g++-aarch64-linux-gnu) against its glibc: not for Android, whose app filter
# kills glibc's start-up (android-musl.cmake is). The top-level CMakeLists
# decides between static-pie and plain static.
#
#   cmake --preset linux-arm64      (CMakePresets.json: build-aarch64/)

set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(SHELFD_CROSS_TRIPLE aarch64-linux-gnu)
set(SHELFD_CROSS_QEMU qemu-aarch64)
include(${CMAKE_CURRENT_LIST_DIR}/debian-cross.cmake)
