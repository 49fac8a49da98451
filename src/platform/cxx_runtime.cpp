// The C++ library's error paths, for a program built without exceptions.
// Its operator new throws where memory cannot be had, and libstdc++'s containers call these helpers where they would throw (a
// length past max_size, memory that cannot be had); its own definitions
// throw, and with them comes its whole exception machinery and the
// demangling terminate handler, about 100 KiB of the static binaries.
// Defined here, the linker takes these first: shelfd ends as it does on any
// other out-of-memory.
// Any header of the C++ library says which library it is.
#include <cstddef>
#include <cstdlib>
#include <new>

#include "core/text_buffer.h"

// The global allocation functions (replaceable by the program, C++20
// [new.delete]): the library's operator new throws std::bad_alloc.
void* operator new(std::size_t size) {
    void* block = malloc(size != 0 ? size : 1);
    if (block == nullptr) shelfd::out_of_memory();
    return block;
}
void* operator new[](std::size_t size) { return operator new(size); }
void* operator new(std::size_t size, const std::nothrow_t&) noexcept { return malloc(size != 0 ? size : 1); }
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept { return malloc(size != 0 ? size : 1); }
void operator delete(void* block, const std::nothrow_t&) noexcept { free(block); }
void operator delete[](void* block, const std::nothrow_t&) noexcept { free(block); }
void operator delete(void* block) noexcept { free(block); }
void operator delete[](void* block) noexcept { free(block); }
void operator delete(void* block, std::size_t) noexcept { free(block); }
void operator delete[](void* block, std::size_t) noexcept { free(block); }

#if defined(__GLIBCXX__)

namespace std {

void __throw_bad_alloc() { shelfd::out_of_memory(); }
void __throw_length_error(const char*) { shelfd::out_of_memory(); }
void __throw_logic_error(const char*) { shelfd::out_of_memory(); }
void __throw_out_of_range(const char*) { shelfd::out_of_memory(); }
void __throw_out_of_range_fmt(const char*, ...) { shelfd::out_of_memory(); }
void __throw_invalid_argument(const char*) { shelfd::out_of_memory(); }
void __throw_bad_array_new_length() { shelfd::out_of_memory(); }

}  // namespace std


#if defined(SHELFD_ANDROID_BUILD)
// The binaries an app ships link no C++ library at all (the toolchain file
// says why): the two things its headers still ask of one.

#include <cstdio>

#include "platform/platform.h"

namespace std {

// The tag of operator new(size, nothrow), which std::stable_sort's buffer uses.
extern const nothrow_t nothrow;
const nothrow_t nothrow{};

// A failed check of the library's assertions (_GLIBCXX_ASSERTIONS): a bug,
// reported and ended at once.
void __glibcxx_assert_fail(const char* file, int line, const char* function, const char* condition) noexcept {
    char message[512];
    snprintf(message, sizeof message, "shelfd: %s:%d: %s: assertion \"%s\" failed\n", file, line, function,
             condition);
    shelfd::platform_write_text(2, message);
    abort();
}

}  // namespace std
#endif
#endif
