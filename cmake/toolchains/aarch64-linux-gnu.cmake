# Cross build for 64-bit ARM (Android's arm64-v8a) with Debian's cross
# compiler (package g++-aarch64-linux-gnu) against its glibc. The top-level
# CMakeLists decides between static-pie and plain static.
#
#   cmake -S . -B build-aarch64 \
#     -DCMAKE_TOOLCHAIN_FILE=cmake/toolchains/aarch64-linux-gnu.cmake -DSHELFD_TESTS=OFF

set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)

set(SHELFD_CROSS_TRIPLE aarch64-linux-gnu)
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
find_program(SHELFD_CROSS_EMULATOR NAMES qemu-aarch64 qemu-aarch64-static)
if(SHELFD_CROSS_EMULATOR)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${SHELFD_CROSS_EMULATOR})
endif()
