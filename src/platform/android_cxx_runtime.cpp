// The few parts of the C++ runtime library that the Android build needs.
//
// The binaries an app ships link no C++ runtime library (the toolchain,
// cmake/toolchains/android-musl.cmake, gives libstdc++'s headers only). The
// header-only containers the catalog's book readers use (std::string,
// std::vector) still call operator new and delete, and, where the library
// would throw, one of its __throw_* functions. Both are defined here: memory
// comes from malloc, and a failed allocation ends the process with the
// out-of-memory line as every other allocation does; the __throw_* functions
// (a length past max_size, an index out of range: faults of this program,
// never of its input, since every size is bounded before it reaches a
// container) abort, as the library itself does when built without
// exceptions. Built only into the Android binaries (CMakeLists.txt).
#if defined(SHELFD_ANDROID_BUILD)

#include <cstddef>
#include <cstdlib>
#include <new>

#include "core/text_buffer.h"

namespace {

void* allocate(std::size_t size) {
    void* block = malloc(size == 0 ? 1 : size);
    if (block == nullptr) shelfd::out_of_memory();
    return block;
}

}  // namespace

void* operator new(std::size_t size) { return allocate(size); }
void* operator new[](std::size_t size) { return allocate(size); }
void* operator new(std::size_t size, const std::nothrow_t&) noexcept { return malloc(size == 0 ? 1 : size); }
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept { return malloc(size == 0 ? 1 : size); }
void operator delete(void* block) noexcept { free(block); }
void operator delete[](void* block) noexcept { free(block); }
void operator delete(void* block, std::size_t) noexcept { free(block); }
void operator delete[](void* block, std::size_t) noexcept { free(block); }
void operator delete(void* block, const std::nothrow_t&) noexcept { free(block); }
void operator delete[](void* block, const std::nothrow_t&) noexcept { free(block); }

namespace std {

void __throw_bad_alloc() { shelfd::out_of_memory(); }
void __throw_bad_array_new_length() { shelfd::out_of_memory(); }
void __throw_length_error(const char*) { abort(); }
void __throw_logic_error(const char*) { abort(); }
void __throw_out_of_range(const char*) { abort(); }
void __throw_out_of_range_fmt(const char*, ...) { abort(); }
void __throw_invalid_argument(const char*) { abort(); }

}  // namespace std

#endif
