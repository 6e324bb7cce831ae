// What the library needs from the platform: for the registry lock, an atomic
// exchange of a 32-bit word that gives back the previous value and a way to
// give up the rest of the time slice; cache hints; for the address index,
// zeroed pages from the operating system; and, where processes fork,
// handlers run around a fork. Chosen here, and only here.
#ifndef ZEMBRIX_PLATFORM_H
#define ZEMBRIX_PLATFORM_H

#if defined(_WIN32)
#include "platform_win32.h"
#else
#include "platform_posix.h"
#endif

// The printf dialect the library's formatting follows, for format checks.
#ifndef ZBX_PRINTF_FORMAT
#define ZBX_PRINTF_FORMAT printf
#endif

#endif
