/* Included first in every C++ file of the musl build: the libstdc++ headers
 * of Debian's GCC were configured for glibc and ask for its version, which
 * musl does not have. No glibc feature is assumed. */
#define __GLIBC_PREREQ(major, minor) 0
