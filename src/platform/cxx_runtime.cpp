// The C++ library's allocation and error paths, for a program built without
// exceptions. The library's operator new throws std::bad_alloc, and
// libstdc++'s containers call its __throw_* helpers where they would throw
// (a length past max_size, an index out of range); the library's own
// definitions throw, and with them come its whole exception machinery and
// the demangling terminate handler, about 100 KiB of the static binaries.
// Defined here, in the program, the linker takes these first. The binaries
// an app ships (musl, cmake/toolchains/android-musl.cmake) link no C++
// runtime at all: there the header-only containers (std::string,
// std::vector) find them only here.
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

// Replaceable by the program (C++20 [new.delete]). Memory that cannot be had
// ends the process with the out-of-memory line, as every other allocation
// does.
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

// <cstddef> says which C++ library this is.
#if defined(__GLIBCXX__)
namespace std {

// The others than memory are faults of this program, never of its input,
// since every size is bounded before it reaches a container: they abort, as
// the library itself does when built without exceptions.
void __throw_bad_alloc() { shelfd::out_of_memory(); }
void __throw_bad_array_new_length() { shelfd::out_of_memory(); }
void __throw_length_error(const char*) { abort(); }
void __throw_logic_error(const char*) { abort(); }
void __throw_out_of_range(const char*) { abort(); }
void __throw_out_of_range_fmt(const char*, ...) { abort(); }
void __throw_invalid_argument(const char*) { abort(); }

#if defined(SHELFD_ANDROID_BUILD)
// The tag of operator new(size, nothrow), which std::stable_sort's buffer
// uses; the library that would define it is not linked.
extern const nothrow_t nothrow;
const nothrow_t nothrow{};
#endif

}  // namespace std
#endif
