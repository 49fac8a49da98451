/* Included first in every C++ file of the musl build: the libstdc++ headers
 * of Debian's GCC were configured for glibc and ask for its version, which
 * musl does not have, and its name of the locale handle. No glibc feature is
 * assumed. */
#define __GLIBC_PREREQ(major, minor) 0
/* <string> reaches libstdc++'s generic locale header, which names glibc's
 * __locale_t; musl's locale_t is the same kind of handle. */
#include <locale.h>
typedef locale_t __locale_t;
