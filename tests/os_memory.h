// The operating system's memory calls for the test support that maps pages
// itself (guard pages, the huge text): <windows.h> trimmed to what they need,
// or the POSIX headers.
#ifndef ZEMBRIX_TESTS_OS_MEMORY_H
#define ZEMBRIX_TESTS_OS_MEMORY_H

#if defined(_WIN32)
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
#else
#include <sys/mman.h>
#include <unistd.h>
#endif

#endif
