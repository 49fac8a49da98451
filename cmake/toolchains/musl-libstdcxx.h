/* Included first in every C++ file of the musl build: the libstdc++ headers
 * of Debian's GCC were configured for glibc and ask for its version, which
 * musl does not have. No glibc feature is assumed. */
#define __GLIBC_PREREQ(major, minor) 0

#ifdef __cplusplus
/* <string>, <memory> and the containers, header-only: libstdc++'s GNU
 * locale model names glibc's spelling of the locale type (musl's locale_t
 * is the same pointer) and glibc's character class bits (<memory> brings
 * in <ostream>; no locale facet is ever used here, so their values do not
 * matter), and <memory> declares a glibc wait with a clock that nothing
 * here calls. With _GLIBCXX_ASSERTIONS (set by the toolchain file) the
 * basic_string members are instantiated where used, not taken from a
 * libstdc++ that is not linked; its checks end the program with abort. */
#include <pthread.h>
#include <time.h>
typedef struct __locale_struct* __locale_t;
enum {
    _ISupper = 1 << 0, _ISlower = 1 << 1, _ISalpha = 1 << 2, _ISdigit = 1 << 3,
    _ISxdigit = 1 << 4, _ISspace = 1 << 5, _ISprint = 1 << 6, _ISgraph = 1 << 7,
    _ISblank = 1 << 8, _IScntrl = 1 << 9, _ISpunct = 1 << 10, _ISalnum = 1 << 11
};
extern "C" int pthread_cond_clockwait(pthread_cond_t*, pthread_mutex_t*, clockid_t, const struct timespec*);
#endif
