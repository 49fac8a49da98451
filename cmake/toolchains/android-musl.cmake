# The binaries an Android app ships: static-pie programs linked against musl
# (Debian's musl-dev for the machine), compiled with the same GCC as the
# glibc builds (the host's for x86_64, Debian's cross compilers for the ARM
# machines), with libstdc++'s headers but no C++ runtime library: the server
# uses only header-only parts of the C++ library, and a dependency on the
# runtime shows up as a link error here.
#
#   cmake --preset android-arm64-v8a      (CMakePresets.json: build-android-arm64-v8a/)
#
# SHELFD_ANDROID_ABI: arm64-v8a, armeabi-v7a or x86_64, one preset each.
# scripts/build-android.sh builds all three.

set(CMAKE_SYSTEM_NAME Linux)
# try_compile runs this file again: hand it the ABI.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES SHELFD_ANDROID_ABI)

if(SHELFD_ANDROID_ABI STREQUAL "arm64-v8a")
  set(CMAKE_SYSTEM_PROCESSOR aarch64)
  set(gnu_triple aarch64-linux-gnu)
  set(musl_triple aarch64-linux-musl)
  set(SHELFD_CROSS_QEMU qemu-aarch64)
elseif(SHELFD_ANDROID_ABI STREQUAL "armeabi-v7a")
  set(CMAKE_SYSTEM_PROCESSOR armv7-a)
  set(gnu_triple arm-linux-gnueabihf)
  set(musl_triple arm-linux-musleabihf)
  set(SHELFD_CROSS_QEMU qemu-arm)
elseif(SHELFD_ANDROID_ABI STREQUAL "x86_64")
  set(CMAKE_SYSTEM_PROCESSOR x86_64)
  set(gnu_triple x86_64-linux-gnu)
  set(musl_triple x86_64-linux-musl)
else()
  message(FATAL_ERROR "SHELFD_ANDROID_ABI must be arm64-v8a, armeabi-v7a or x86_64 (is '${SHELFD_ANDROID_ABI}')")
endif()

# Read by CMakeLists.txt: the Android build's platform layer and link.
set(SHELFD_ANDROID_MUSL ON)

set(CMAKE_C_COMPILER ${gnu_triple}-gcc)
set(CMAKE_CXX_COMPILER ${gnu_triple}-g++)

set(musl_include /usr/include/${musl_triple})
set(musl_lib /usr/lib/${musl_triple})
if(NOT EXISTS ${musl_lib}/libc.a OR NOT EXISTS ${musl_include}/stdio.h)
  message(FATAL_ERROR "musl for ${SHELFD_ANDROID_ABI} is missing (scripts/install-deps.sh android-bin)")
endif()

# The compiler's own places, asked of the compiler itself.
execute_process(COMMAND ${CMAKE_CXX_COMPILER} -print-file-name=include
                OUTPUT_VARIABLE gcc_include OUTPUT_STRIP_TRAILING_WHITESPACE)
execute_process(COMMAND ${CMAKE_CXX_COMPILER} -print-libgcc-file-name
                OUTPUT_VARIABLE libgcc OUTPUT_STRIP_TRAILING_WHITESPACE)
execute_process(COMMAND ${CMAKE_CXX_COMPILER} -print-file-name=crtbeginS.o
                OUTPUT_VARIABLE crtbegin OUTPUT_STRIP_TRAILING_WHITESPACE)
execute_process(COMMAND ${CMAKE_CXX_COMPILER} -print-file-name=crtendS.o
                OUTPUT_VARIABLE crtend OUTPUT_STRIP_TRAILING_WHITESPACE)
execute_process(COMMAND ${CMAKE_CXX_COMPILER} -dumpversion
                OUTPUT_VARIABLE gcc_version OUTPUT_STRIP_TRAILING_WHITESPACE)
if(gnu_triple STREQUAL "x86_64-linux-gnu")
  set(cxx_include /usr/include/c++/${gcc_version})
  set(cxx_target_include /usr/include/${gnu_triple}/c++/${gcc_version})
else()
  set(cxx_include /usr/${gnu_triple}/include/c++/${gcc_version})
  set(cxx_target_include ${cxx_include}/${gnu_triple})
endif()

# Headers: libstdc++'s, then musl's, then the compiler's own (intrinsics);
# never the glibc headers of /usr/include.
set(include_flags "-include ${CMAKE_CURRENT_LIST_DIR}/musl-libstdcxx.h -nostdinc -isystem ${cxx_include} -isystem ${cxx_target_include} -isystem ${musl_include} -isystem ${gcc_include}")
# -fPIE for every object, the static library's too: code for one program.
set(CMAKE_C_FLAGS_INIT "-fPIE -nostdinc -isystem ${musl_include} -isystem ${gcc_include}")
set(CMAKE_CXX_FLAGS_INIT "-fPIE ${include_flags}")

# static-pie: musl's self-relocating start file (rcrt1.o), no interpreter,
# no shared library; libgcc for the compiler's helpers (64-bit division on
# 32-bit ARM). Spelled out for the linker, since the armhf GCC ignores
# -static-pie (its glibc has none).
set(link_start "${musl_lib}/rcrt1.o ${musl_lib}/crti.o ${crtbegin}")
set(link_end "${musl_lib}/libc.a ${libgcc} ${musl_lib}/libc.a ${crtend} ${musl_lib}/crtn.o")
# The C library for a pass of its own inside the program's libraries
# (CMakeLists.txt: the catalog after it).
set(SHELFD_MUSL_LIBC ${musl_lib}/libc.a)
foreach(lang C CXX)
  set(CMAKE_${lang}_LINK_EXECUTABLE
      "<CMAKE_${lang}_COMPILER> <FLAGS> <CMAKE_${lang}_LINK_FLAGS> <LINK_FLAGS> -static -Wl,-pie,--no-dynamic-linker,-z,text -nostdlib ${link_start} <OBJECTS> -o <TARGET> <LINK_LIBRARIES> ${link_end}")
endforeach()

set(CMAKE_FIND_ROOT_PATH /usr/${musl_triple})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

if(SHELFD_CROSS_QEMU)
  find_program(SHELFD_CROSS_EMULATOR NAMES ${SHELFD_CROSS_QEMU} ${SHELFD_CROSS_QEMU}-static)
  if(SHELFD_CROSS_EMULATOR)
    set(CMAKE_CROSSCOMPILING_EMULATOR ${SHELFD_CROSS_EMULATOR})
  endif()
endif()
