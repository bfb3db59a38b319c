// The library's layer over the C library: allocation and atexit (the exit
// cleanup's registration), and the line read.  Compiled twice: plain for the
// installed library, and with RS_FAULT_INJECTION set for the copy that the
// tests and harnesses link, where allocations can be made to fail.

#include "rs_platform.h"

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

// The last NUL byte in [p, p + n), which holds one: fgets stored it after
// the bytes it read, and behind it stands the fill byte '\n' alone.  A NUL
// just after a line feed is that one, since fgets stops after the first line
// feed; that is the usual case.  Otherwise the fill is passed over from the
// back, whole words first: comparing a word with a word of fill does not
// depend on the byte order.
const char *last_nul(const char *p, size_t n) {
    const auto *first = static_cast<const char *>(std::memchr(p, '\0', n));
    if (first > p && first[-1] == '\n') {
        return first;
    }
    constexpr uint64_t kFill = UINT64_C(0x0a0a0a0a0a0a0a0a);
    const char *e = p + n;
    while (e - p >= 8) {
        uint64_t x;
        std::memcpy(&x, e - 8, sizeof x);
        if (x != kFill) {
            break;
        }
        e -= 8;
    }
    do {
        --e;
    } while (*e != '\0');
    return e;
}

} // namespace

#if RS_FAULT_INJECTION

// The test build's layer: allocations that fail on demand, a refusing
// atexit, and counters of allocations and live blocks.
namespace {

// Fail the fault_at-th allocation counted from the last arm (and every later
// one when persistent).  0 means disarmed.
long fault_at = 0;
int fault_persistent = 0;
long fault_attempts = 0;
long fault_injected = 0;
int atexit_refuse = 0;
void (*fault_hook)(void) = nullptr;

long allocations = 0;
long live_blocks = 0;

bool inject_fault() {
    if (fault_at == 0) {
        return false;
    }
    ++fault_attempts;
    if (fault_attempts == fault_at || (fault_persistent && fault_attempts > fault_at)) {
        ++fault_injected;
        if (fault_hook != nullptr) {
            fault_hook();
        }
        return true;
    }
    return false;
}

} // namespace

extern "C" {

void *rs_mem_calloc(size_t count, size_t size) {
    if (inject_fault()) {
        return nullptr;
    }
    void *p = std::calloc(count, size);
    if (p != nullptr) {
        ++allocations;
        ++live_blocks;
    }
    return p;
}

void *rs_mem_realloc(void *p, size_t size) {
    if (inject_fault()) {
        return nullptr;
    }
    void *q = std::realloc(p, size);
    if (q != nullptr) {
        ++allocations;
        if (p == nullptr) {
            ++live_blocks;
        }
    }
    return q;
}

void rs_mem_free(void *p) {
    if (p != nullptr) {
        --live_blocks;
        std::free(p);
    }
}

int rs_mem_atexit(void (*fn)(void)) {
    if (atexit_refuse) {
        return -1;
    }
    return std::atexit(fn);
}

void rs_fault_arm(long nth, int persistent) {
    fault_at = nth > 0 ? nth : 0;
    fault_persistent = persistent;
    fault_attempts = 0;
    fault_injected = 0;
}

long rs_fault_attempts(void) { return fault_attempts; }
long rs_fault_injected(void) { return fault_injected; }
void rs_fault_atexit(int refuse) { atexit_refuse = refuse; }

void rs_fault_hook(void (*hook)(void)) { fault_hook = hook; }
long rs_mem_allocations(void) { return allocations; }
long rs_mem_live_blocks(void) { return live_blocks; }

} // extern "C"

#else // the installed library's plain layer

extern "C" {

void *rs_mem_calloc(size_t count, size_t size) { return std::calloc(count, size); }
void *rs_mem_realloc(void *p, size_t size) { return std::realloc(p, size); }
void rs_mem_free(void *p) { std::free(p); }
int rs_mem_atexit(void (*fn)(void)) { return std::atexit(fn); }

} // extern "C"

#endif // RS_FAULT_INJECTION

extern "C" {

size_t rs_read_line(FILE *f, char *buf, size_t n, int *failed) {
    *failed = 0;
    if (n < 2) {
        if (n == 1) {
            buf[0] = '\0';
        }
        return 0;
    }
    // fgets does the work (it scans stdio's buffer in bulk), but it does not
    // say how many bytes it stored, and a NUL byte read from the file looks
    // like its terminator.  So the part of buf it may write is first filled
    // with line feeds: after a success the last NUL there is the one fgets
    // stored.  The pieces start small and double, so that a short line in a
    // large buffer costs little.
    //
    // A read error (EINTR, EAGAIN, EIO) met after some bytes makes fgets
    // return null in glibc and musl, with the bytes it took from the file
    // stored and no terminator after them.  They hold no line feed (fgets
    // stops after one without reading on), so the first line feed of the
    // fill marks their end: they are counted, not lost.  An error is told by
    // what the call did (no line feed, no full piece, and not the end of
    // input), never by the error indicator, which an earlier failure may
    // have left set.
    size_t count = 0;
    size_t piece = 128;
    while (count < n - 1) {
        const size_t room = n - count;
        const size_t ask = room < piece ? room : piece;
        std::memset(buf + count, '\n', ask);
        if (std::fgets(buf + count, static_cast<int>(ask), f) == nullptr) {
            if (!rs_file_eof(f)) {
                const auto *end =
                    static_cast<const char *>(std::memchr(buf + count, '\n', ask - 1));
                count += end != nullptr ? static_cast<size_t>(end - (buf + count)) : ask - 1;
                *failed = 1;
            }
            break;
        }
        const auto got = static_cast<size_t>(last_nul(buf + count, ask) - (buf + count));
        count += got;
        if (got > 0 && buf[count - 1] == '\n') {
            break; // the line is complete
        }
        if (got < ask - 1) {
            // The input ended, or a read error stopped fgets (which glibc
            // reports with the bytes for EAGAIN).
            *failed = rs_file_eof(f) == 0;
            break;
        }
        piece *= 2;
    }
    buf[count] = '\0';
    return count;
}

} // extern "C"
