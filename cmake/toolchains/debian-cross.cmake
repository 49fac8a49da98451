# Shared part of the Debian cross toolchains: set SHELFD_CROSS_TRIPLE,
# CMAKE_SYSTEM_PROCESSOR and SHELFD_CROSS_QEMU before including this file.

set(CMAKE_SYSTEM_NAME Linux)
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
find_program(SHELFD_CROSS_EMULATOR NAMES ${SHELFD_CROSS_QEMU} ${SHELFD_CROSS_QEMU}-static)
if(SHELFD_CROSS_EMULATOR)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${SHELFD_CROSS_EMULATOR})
endif()
