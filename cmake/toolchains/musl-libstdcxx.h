/* Included first in every C++ file of the musl build: the libstdc++ headers
 * of Debian's GCC were configured for glibc and ask for its version, which
 * musl does not have, and its name of the locale handle. No glibc feature is
 * assumed. */
#define __GLIBC_PREREQ(major, minor) 0

#ifdef __cplusplus
/* <string> reaches libstdc++'s generic locale header, which names glibc's
 * __locale_t (musl's locale_t is the same kind of handle); <memory> brings
 * in <ostream>, which names glibc's character class bits (no locale facet
 * is ever used here, so their values do not matter), and a glibc wait with
 * a clock that nothing here calls. */
#include <locale.h>
#include <pthread.h>
#include <time.h>
typedef locale_t __locale_t;
enum {
    _ISupper = 1 << 0, _ISlower = 1 << 1, _ISalpha = 1 << 2, _ISdigit = 1 << 3,
    _ISxdigit = 1 << 4, _ISspace = 1 << 5, _ISprint = 1 << 6, _ISgraph = 1 << 7,
    _ISblank = 1 << 8, _IScntrl = 1 << 9, _ISpunct = 1 << 10, _ISalnum = 1 << 11
};
extern "C" int pthread_cond_clockwait(pthread_cond_t*, pthread_mutex_t*, clockid_t, const struct timespec*);
#endif
