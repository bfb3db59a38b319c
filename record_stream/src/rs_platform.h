/*
 * rs_platform.h -- the library's thin layer over the C library.
 *
 * Heap allocation and atexit go through here, so that the copy of the
 * library that the tests link (compiled with RS_FAULT_INJECTION set) can make
 * them fail on demand; the line read is here too.  The number conversions
 * are in rs_numbers.h.  Not installed.
 */
#ifndef RS_PLATFORM_H
#define RS_PLATFORM_H

#include <stddef.h>
#include <stdint.h>
#include <stdio.h>

#ifdef __cplusplus
extern "C" {
#endif

/* ---- Allocation and atexit ----------------------------------------------- */

void *rs_mem_calloc(size_t count, size_t size);
void *rs_mem_realloc(void *p, size_t size);
void rs_mem_free(void *p);
int rs_mem_atexit(void (*fn)(void));

#if defined(RS_FAULT_INJECTION) && RS_FAULT_INJECTION
/* Fault injection, in the library the tests link only.  rs_fault_arm(n,
 * persistent) makes the n-th allocation (calloc or realloc) from now fail,
 * counting from 1; with persistent set, every later one fails too.  n = 0 disarms.  A failed
 * allocation changes nothing and returns null. */
void rs_fault_arm(long nth, int persistent);
/* Allocations attempted since the last rs_fault_arm(), and how many of them
 * were made to fail. */
long rs_fault_attempts(void);
long rs_fault_injected(void);
/* Calls hook (if non-null) each time a fault is injected, before the failed
 * allocation returns: a test can look at the state the failure meets. */
void rs_fault_hook(void (*hook)(void));
/* Makes rs_mem_atexit refuse (non-zero) or accept (zero) registrations. */
void rs_fault_atexit(int refuse);

/* Counters kept since program start: allocations that succeeded (calloc or
 * realloc), and blocks currently allocated through this layer. */
long rs_mem_allocations(void);
long rs_mem_live_blocks(void);
#endif /* RS_FAULT_INJECTION */

/* ---- Line read --------------------------------------------------------- */

/* The end-of-file and error indicators of f.  The library is
 * single-threaded, so where the C library has the forms that take no lock
 * (glibc and musl, as inline tests of a flag), they are used: a record read
 * looks at both. */
#if defined(__GLIBC__) || defined(__linux__)
#define rs_file_eof(f) feof_unlocked(f)
#define rs_file_error(f) ferror_unlocked(f)
#else
#define rs_file_eof(f) feof(f)
#define rs_file_error(f) ferror(f)
#endif

/* Reads at most n - 1 bytes from f into buf, stopping after a line feed, and
 * stores a NUL after them.  Returns the number of bytes read (NUL bytes read
 * count like any other); 0 at end of input.  *failed is set to 1 when a read
 * error (EINTR, EAGAIN, EIO, ...) stopped the read before a line feed, the
 * end of input or the n - 1 bytes: every byte read before it is in buf all
 * the same, errno says why, and the rest of the line is still to come.
 * Otherwise *failed is set to 0. */
size_t rs_read_line(FILE *f, char *buf, size_t n, int *failed);

#ifdef __cplusplus
}
#endif

#endif /* RS_PLATFORM_H */
