// The library's layer over the C library: allocation and atexit with fault
// injection, 32-bit number conversions, and the line read.

#include "rs_chars.h"
#include "rs_platform.h"

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

// Fault injection: fail the fault_at-th allocation counted from the last arm
// (and every later one when persistent).  0 means disarmed.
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

// Value of each byte as a digit (0-9, a-z and A-Z for 10-35), 99 for the
// rest: one load per character in the scan loop.
struct DigitTable {
    unsigned char value[256];
    constexpr DigitTable() : value() {
        for (int c = 0; c < 256; ++c) {
            value[c] = 99;
        }
        for (int c = '0'; c <= '9'; ++c) {
            value[c] = static_cast<unsigned char>(c - '0');
        }
        for (int c = 'a'; c <= 'z'; ++c) {
            value[c] = static_cast<unsigned char>(c - 'a' + 10);
            value[c - 'a' + 'A'] = static_cast<unsigned char>(c - 'a' + 10);
        }
    }
};

constexpr DigitTable kDigits;

inline unsigned digit_value(char c) { return kDigits.value[static_cast<unsigned char>(c)]; }

// Shared scanner of rs_strtol32 and rs_strtoul32.  Reads white space, a sign,
// a prefix and digits; the magnitude saturates at limit (with *overflow set).
// Returns false when no number can be formed.
bool scan_integer(const char *text, int base, uint32_t limit, const char **stop, bool *negative,
                  uint32_t *magnitude, bool *overflow) {
    if (base < 0 || base == 1 || base > 36) {
        return false;
    }
    const char *p = text;
    while (rs_is_white(*p)) {
        ++p;
    }
    *negative = false;
    if (*p == '+' || *p == '-') {
        *negative = *p == '-';
        ++p;
    }
    // A 0x prefix counts only when a hex digit follows it; otherwise the 0
    // alone is the number and the scan stops at the x.
    if ((base == 0 || base == 16) && p[0] == '0' && (p[1] == 'x' || p[1] == 'X') &&
        digit_value(p[2]) < 16) {
        p += 2;
        base = 16;
    } else if (base == 0) {
        base = p[0] == '0' ? 8 : 10;
    }
    const auto ubase = static_cast<uint32_t>(base);
    const char *digits = p;
    // A 64-bit accumulator holds value * base + digit for any value up to
    // the limit, so overflow is a comparison, not a division per digit.
    uint64_t value = 0;
    bool over = false;
    for (unsigned d; (d = digit_value(*p)) < ubase; ++p) {
        value = value * ubase + d;
        if (value > limit) {
            over = true;
            value = limit;
        }
    }
    if (p == digits) {
        return false;
    }
    *stop = p;
    *magnitude = over ? limit : static_cast<uint32_t>(value);
    *overflow = over;
    return true;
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

int32_t rs_strtol32(const char *text, char **end, int base) {
    const char *stop = text;
    bool negative = false;
    bool overflow = false;
    uint32_t magnitude = 0;
    // The negative side reaches one further than the positive side.
    const bool ok =
        scan_integer(text, base, UINT32_C(2147483648), &stop, &negative, &magnitude, &overflow);
    if (end != nullptr) {
        *end = const_cast<char *>(ok ? stop : text);
    }
    if (!ok) {
        return 0;
    }
    if (negative) {
        if (overflow) {
            errno = ERANGE;
            return INT32_MIN;
        }
        return static_cast<int32_t>(0 - static_cast<int64_t>(magnitude));
    }
    if (overflow || magnitude > UINT32_C(2147483647)) {
        errno = ERANGE;
        return INT32_MAX;
    }
    return static_cast<int32_t>(magnitude);
}

uint32_t rs_strtoul32(const char *text, char **end, int base) {
    const char *stop = text;
    bool negative = false;
    bool overflow = false;
    uint32_t magnitude = 0;
    const bool ok = scan_integer(text, base, UINT32_MAX, &stop, &negative, &magnitude, &overflow);
    if (end != nullptr) {
        *end = const_cast<char *>(ok ? stop : text);
    }
    if (!ok) {
        return 0;
    }
    if (overflow) {
        errno = ERANGE;
        return UINT32_MAX;
    }
    return negative ? 0u - magnitude : magnitude;
}

size_t rs_read_line(FILE *f, char *buf, size_t n) {
    if (n < 2) {
        if (n == 1) {
            buf[0] = '\0';
        }
        return 0;
    }
    // fgets does the work (it scans stdio's buffer in bulk), but it does not
    // say how many bytes it stored, and a NUL byte read from the file looks
    // like its terminator.  So the part of buf it may write is first filled
    // with a non-zero byte: the last NUL there is the one fgets stored.  The
    // pieces start small and double, so that a short line in a large buffer
    // costs little.
    size_t count = 0;
    size_t piece = 128;
    while (count < n - 1) {
        const size_t room = n - count;
        const size_t ask = room < piece ? room : piece;
        std::memset(buf + count, '\n', ask);
        if (std::fgets(buf + count, static_cast<int>(ask), f) == nullptr) {
            break;
        }
        const void *end = memrchr(buf + count, '\0', ask);
        const size_t got = static_cast<size_t>(static_cast<const char *>(end) - (buf + count));
        count += got;
        if ((got > 0 && buf[count - 1] == '\n') || got < ask - 1) {
            break; // the line is complete, or the input ended
        }
        piece *= 2;
    }
    buf[count] = '\0';
    return count;
}

} // extern "C"
