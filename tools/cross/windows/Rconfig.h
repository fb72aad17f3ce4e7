/* Rconfig.h for compiling the package's sources for 64-bit Windows with a
   MinGW-w64 cross compiler against another platform's R headers (make
   builds, tools/builds): the definitions R's own Rconfig.h makes on that
   platform, as far as the package's sources see them.  R's headers other
   than this one are the same on every platform.  Not used by any real
   build: R on Windows (Rtools) brings its own. */
#ifndef R_RCONFIG_H
#define R_RCONFIG_H

#ifndef R_CONFIG_H

#define HAVE_F77_UNDERSCORE 1
#define IEEE_754 1
/* #undef WORDS_BIGENDIAN */
#define R_INLINE inline
/* No HAVE_VISIBILITY_ATTRIBUTE: a Windows DLL exports what it declares. */
#define SUPPORT_UTF8 1
#define SUPPORT_MBCS 1
#define ENABLE_NLS 1
/* #undef HAVE_AQUA */
#ifdef USE_FC_LEN_T
#define FC_LEN_T size_t
#endif
#define SIZEOF_SIZE_T 8
/* #undef HAVE_ALLOCA_H */
#define HAVE_UINTPTR_T 1

#endif /* not R_CONFIG_H */

#endif /* not R_RCONFIG_H */
