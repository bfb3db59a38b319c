// rs_common.h -- what every source of the library shares: the one definition
// of white space, its skips and the delimiter match, the decimal digit,
// bytes as character codes, the saturating count, the always-inline macro
// and the byte-order test.  Not installed.
#ifndef RS_COMMON_H
#define RS_COMMON_H

#if defined(__GNUC__)
#define RS_ALWAYS_INLINE inline __attribute__((always_inline))
#define RS_NOINLINE __attribute__((noinline))
#else
#define RS_ALWAYS_INLINE inline
#define RS_NOINLINE
#endif

// A condition that is rarely true, for the compiler's layout of the code.
#if defined(__GNUC__)
#define RS_UNLIKELY(x) __builtin_expect(!!(x), 0)
#else
#define RS_UNLIKELY(x) (x)
#endif

// RS_LITTLE_ENDIAN is 1 where eight bytes loaded into a 64-bit word put the
// first byte in the lowest bits, and the compiler offers the bit-scan
// builtins; the word-at-a-time searches depend on both.  Elsewhere the byte
// loops that stand beside them do the work.
#if defined(__GNUC__) && defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
#define RS_LITTLE_ENDIAN 1
#else
#define RS_LITTLE_ENDIAN 0
#endif

#include "record_stream.h"

#include <cstdint>

namespace rs_detail {

// HT, LF, VT, FF, CR and space.  A byte from 0x80 up, taken as a signed
// character, is negative and never white space.
inline bool is_white(int c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

// c (a byte taken as a signed character) matches the delimiter or trim
// character d: ' ' stands for any white space.
inline bool matches(int c, int d) { return d == ' ' ? is_white(c) : c == d; }

// The first character at or after p that is not white space.
inline const char *skip_white(const char *p) {
    while (is_white(*p)) {
        ++p;
    }
    return p;
}

// The byte at p as a character code: a signed character.
inline int code_at(const char *p) { return static_cast<signed char>(*p); }

// The first index from i on, below length, whose byte in text is not white
// space; length when there is none.  Where a field's text begins.
RS_ALWAYS_INLINE uint32_t skip_white(const char *text, uint32_t i, uint32_t length) {
    while (i < length && is_white(code_at(text + i))) {
        ++i;
    }
    return i;
}

// c (a character code) is a decimal digit.
inline bool is_digit(int c) { return static_cast<unsigned>(c - '0') < 10; }

// field_number and column stop at RS_MAX_COUNT instead of wrapping.
inline uint16_t add_saturated(uint16_t a, uint32_t b) {
    const uint32_t sum = a + b;
    return sum > RS_MAX_COUNT ? uint16_t(RS_MAX_COUNT) : static_cast<uint16_t>(sum);
}

} // namespace rs_detail

#endif // RS_COMMON_H
