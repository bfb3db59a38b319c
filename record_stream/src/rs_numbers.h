// rs_numbers.h -- the library's number conversions: the 32-bit integer
// scans (inline, so that the getters convert without a call), the real
// conversion and the real formatting.  All of them read and write the text of
// the "C" locale, whatever locale the calling program has set.  numbers.cpp
// holds what is not inline.  Not installed.
#ifndef RS_NUMBERS_H
#define RS_NUMBERS_H

#include "rs_common.h"

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>
#include <type_traits>

// The 32-bit conversions under their C names (the tests call them too).
// strtol and strtoul with 32-bit results: optional sign, 0x prefix in base
// 16 or 0, base 0 or 2 to 36.  Overflow sets errno to ERANGE and gives the
// limit (INT32_MAX, INT32_MIN, UINT32_MAX); the unsigned form negates a value
// after a minus sign in 32 bits, as strtoul does.  When no number can be
// formed (or the base is invalid) the result is 0, *end is text, and errno is
// left alone.
extern "C" int32_t rs_strtol32(const char *text, char **end, int base);
extern "C" uint32_t rs_strtoul32(const char *text, char **end, int base);
// The same with 64-bit results and limits (INT64_MAX, INT64_MIN, UINT64_MAX),
// as strtoll and strtoull.
extern "C" int64_t rs_strtol64(const char *text, char **end, int base);
extern "C" uint64_t rs_strtoul64(const char *text, char **end, int base);

namespace rs_detail {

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

inline constexpr DigitTable kDigits;

inline unsigned digit_value(char c) { return kDigits.value[static_cast<unsigned char>(c)]; }

// What a scan found: the magnitude (of 32 or 64 bits) saturates at the limit
// given, with overflow set.  ok is false when no number can be formed.
template <typename U> struct BasicScan {
    const char *stop;
    U magnitude;
    bool negative;
    bool overflow;
    bool ok;
};
using Scan = BasicScan<uint32_t>;
using Scan64 = BasicScan<uint64_t>;

// Digits of base ubase from p on, accumulated in 64 bits: value * base +
// digit stays exact for any value up to the limit, so overflow is a
// comparison, not a division per digit.
RS_ALWAYS_INLINE const char *scan_digits(const char *p, uint32_t ubase, uint32_t limit,
                                         uint64_t value, Scan *s) {
    for (unsigned d; (d = digit_value(*p)) < ubase; ++p) {
        value = value * ubase + d;
        if (value > limit) {
            s->overflow = true;
            value = limit;
        }
    }
    s->magnitude = static_cast<uint32_t>(value);
    return p;
}

// The same for 64 bits, where value * base + digit can pass any limit: the
// overflow is tested before the arithmetic, against the limit divided by
// the base once per scan.
RS_ALWAYS_INLINE const char *scan_digits(const char *p, uint32_t ubase, uint64_t limit,
                                         uint64_t value, Scan64 *s) {
    const uint64_t cutoff = limit / ubase;
    const unsigned cutlim = static_cast<unsigned>(limit % ubase);
    for (unsigned d; (d = digit_value(*p)) < ubase; ++p) {
        if (value > cutoff || (value == cutoff && d > cutlim)) {
            s->overflow = true;
            value = limit;
        } else {
            value = value * ubase + d;
        }
    }
    s->magnitude = value;
    return p;
}

#if RS_LITTLE_ENDIAN
constexpr uint64_t kZeros = UINT64_C(0x3030303030303030);
constexpr uint64_t kNibbles = UINT64_C(0xF0F0F0F0F0F0F0F0);

// How many of the eight characters in x (the first in the lowest byte) are
// decimal digits before the first one that is not.  A byte is a digit when
// its high nibble is 3 both as it is and with 6 added; a carry out of a
// byte from 0xFA up only disturbs the bytes after it.
RS_ALWAYS_INLINE unsigned leading_digits(uint64_t x) {
    const uint64_t bad =
        ((x & kNibbles) ^ kZeros) | (((x + UINT64_C(0x0606060606060606)) & kNibbles) ^ kZeros);
    return bad == 0 ? 8 : static_cast<unsigned>(__builtin_ctzll(bad)) / 8;
}

// The value of the n (1 to 8) leading digits of x: they are moved to the
// top bytes, below which zeros stand for leading zeros, and combined in
// pairs, fours and eights.
RS_ALWAYS_INLINE uint32_t digits_value(uint64_t x, unsigned n) {
    uint64_t v = (x - kZeros) << (8 * (8 - n));
    v = v * 10 + (v >> 8);
    v = ((v & UINT64_C(0x000000FF000000FF)) * (100 + (UINT64_C(1000000) << 32)) +
         ((v >> 16) & UINT64_C(0x000000FF000000FF)) * (1 + (UINT64_C(10000) << 32))) >>
        32;
    return static_cast<uint32_t>(v);
}
#endif

// 10^n for n from 0 to 8: the scale of a word of n digits read behind others.
inline constexpr uint32_t kPowersOfTen[] = {1,      10,      100,      1000,     10000,
                                            100000, 1000000, 10000000, 100000000};

#if RS_LITTLE_ENDIAN
// The sixteen-digit read that the decimal shortcuts share.  On entry room
// bytes may be read at p, at least eight.  It reads p as one word, and a
// second one when the first holds eight digits (which needs room >= 16).
// It returns n, the count of the decimal digits at p (1 to 16), with their
// value (below 10^16) in *value and the byte behind them in *behind; or 0,
// having stored nothing, when there is no digit at p, when the first word
// is all digits and fewer than sixteen bytes may be read, or when sixteen
// digits are followed by another.
RS_ALWAYS_INLINE unsigned read_short_decimal(const char *p, size_t room, uint64_t *value,
                                             unsigned *behind) {
    uint64_t x;
    std::memcpy(&x, p, sizeof x);
    const unsigned n = leading_digits(x);
    if (n == 0) {
        return 0;
    }
    if (n < 8) {
        *behind = static_cast<unsigned>(x >> (8 * n)) & 0xFF;
        *value = digits_value(x, n);
        return n;
    }
    if (room < 16) {
        return 0;
    }
    uint64_t y;
    std::memcpy(&y, p + 8, sizeof y);
    const unsigned k = leading_digits(y);
    if (k == 8) {
        return 0;
    }
    *behind = static_cast<unsigned>(y >> (8 * k)) & 0xFF;
    const uint64_t high = digits_value(x, 8);
    *value = k == 0 ? high : high * kPowersOfTen[k] + digits_value(y, k);
    return 8 + k;
}
#endif

// Fast path of the decimal scans.  On entry text is a field's text and
// readable the end of the memory that may be read behind it (or null).  When
// the text is one to sixteen decimal digits and nothing else (the NUL byte
// right behind them), read as one or two words where sixteen bytes may be
// read at text, it stores their value, which is then below 10^16, and
// returns true.  It returns false, storing nothing, for every other text,
// which the full scan then reads.  The value is what the scan would find
// before its limits: the caller compares it with them.  Checked against
// strtoll by the integer model test in test_numbers.cpp.
RS_ALWAYS_INLINE bool short_decimal(const char *text, const char *readable, uint64_t *value) {
#if RS_LITTLE_ENDIAN
    if (readable == nullptr || readable - text < 16) {
        return false;
    }
    uint64_t v;
    unsigned behind;
    if (read_short_decimal(text, 16, &v, &behind) == 0 || behind != 0) {
        return false;
    }
    *value = v;
    return true;
#else
    (void)text;
    (void)readable;
    (void)value;
    return false;
#endif
}

// Decimal digits from p on, the first nine (which stay below 10^9, inside
// 32 bits and below every limit) without an overflow test.  With readable
// set, the bytes up to it may be read: eight digits are then taken at once.
template <typename U>
RS_ALWAYS_INLINE const char *scan_decimal(const char *p, U limit, const char *readable,
                                          BasicScan<U> *s) {
    const char *digits = p;
    uint32_t value = 0;
#if RS_LITTLE_ENDIAN
    if (readable != nullptr && readable - p >= 8) {
        uint64_t x;
        std::memcpy(&x, p, sizeof x);
        const unsigned n = leading_digits(x);
        if (n == 0) {
            return p;
        }
        s->magnitude = digits_value(x, n);
        if (n < 8) {
            return p + n;
        }
        if constexpr (sizeof(U) == 8) {
            // Sixteen digits stay below 10^16, inside every 64-bit limit:
            // the second eight are taken at once too.
            if (readable - p >= 16) {
                std::memcpy(&x, p + 8, sizeof x);
                const unsigned k = leading_digits(x);
                if (k == 0) {
                    return p + 8;
                }
                s->magnitude = s->magnitude * kPowersOfTen[k] + digits_value(x, k);
                if (k < 8) {
                    return p + 8 + k;
                }
                return scan_digits(p + 16, 10, limit, s->magnitude, s);
            }
        }
        return scan_digits(p + 8, 10, limit, s->magnitude, s);
    }
#else
    (void)readable;
#endif
    unsigned d = 0;
    while (p - digits < 9 && (d = static_cast<unsigned char>(*p) - '0') <= 9) {
        value = value * 10 + d;
        ++p;
    }
    s->magnitude = value;
    if (p - digits == 9) {
        p = scan_digits(p, 10, limit, value, s);
    }
    return p;
}

// Reads white space, a sign, a prefix and digits, for 32-bit magnitudes up
// to limit (U = uint32_t) or 64-bit ones (U = uint64_t).  readable, when
// set, is the end of the memory that may be read behind text (see
// scan_decimal).
template <typename U>
RS_ALWAYS_INLINE BasicScan<U> scan_integer(const char *text, int base, U limit,
                                           const char *readable = nullptr) {
    BasicScan<U> s{text, 0, false, false, false};
    if (base < 0 || base == 1 || base > 36) {
        return s;
    }
    const char *p = skip_white(text);
    if (*p == '+' || *p == '-') {
        s.negative = *p == '-';
        ++p;
    }
    const char *digits = p;
    if (base == 10) {
        p = scan_decimal(p, limit, readable, &s);
    } else {
        // A 0x prefix counts only when a hex digit follows it; otherwise the
        // 0 alone is the number and the scan stops at the x.
        if ((base == 0 || base == 16) && p[0] == '0' && (p[1] == 'x' || p[1] == 'X') &&
            digit_value(p[2]) < 16) {
            p += 2;
            digits = p;
            base = 16;
        } else if (base == 0) {
            base = p[0] == '0' ? 8 : 10;
        }
        p = scan_digits(p, static_cast<uint32_t>(base), limit, 0, &s);
    }
    if (p != digits) {
        s.stop = p;
        s.ok = true;
    }
    return s;
}

// strtol for the width of T (int32_t or int64_t, whatever the width of
// long): the negative side reaches one further than the positive side.
// errno is ERANGE after an overflow, untouched otherwise.
template <typename T>
RS_ALWAYS_INLINE T strtol_of(const char *text, const char **end, int base, const char *readable) {
    using U = std::make_unsigned_t<T>;
    constexpr U kMax = static_cast<U>(std::numeric_limits<T>::max());
    const BasicScan<U> s = scan_integer<U>(text, base, U{kMax + 1}, readable);
    *end = s.stop;
    if (!s.ok) {
        return 0;
    }
    if (s.negative) {
        if (s.overflow) {
            errno = ERANGE;
            return std::numeric_limits<T>::min();
        }
        // 0 - magnitude in U, then the pattern as signed: the lowest value included.
        return static_cast<T>(U{0} - s.magnitude);
    }
    if (s.overflow || s.magnitude > kMax) {
        errno = ERANGE;
        return std::numeric_limits<T>::max();
    }
    return static_cast<T>(s.magnitude);
}

// strtoul for the width of U (uint32_t or uint64_t), negating a value after
// a minus sign as strtoul does.
template <typename U>
RS_ALWAYS_INLINE U strtoul_of(const char *text, const char **end, int base, const char *readable) {
    constexpr U kMax = std::numeric_limits<U>::max();
    const BasicScan<U> s = scan_integer<U>(text, base, kMax, readable);
    *end = s.stop;
    if (!s.ok) {
        return 0;
    }
    if (s.overflow) {
        errno = ERANGE;
        return kMax;
    }
    return s.negative ? U{0} - s.magnitude : s.magnitude;
}

// str_to_ulong_nonneg without its errno clearing, for the width of U: a
// minus sign after the white space stops the scan at the sign, with 0;
// anything else is strtoul_of.
template <typename U>
RS_ALWAYS_INLINE U strtoul_nonneg_of(const char *text, const char **end, int base,
                                     const char *readable) {
    const char *p = skip_white(text);
    if (*p == '-') {
        *end = p;
        return 0;
    }
    return strtoul_of<U>(text, end, base, readable);
}

RS_ALWAYS_INLINE int32_t strtol32(const char *text, const char **end, int base,
                                  const char *readable = nullptr) {
    return strtol_of<int32_t>(text, end, base, readable);
}
RS_ALWAYS_INLINE uint32_t strtoul32(const char *text, const char **end, int base,
                                    const char *readable = nullptr) {
    return strtoul_of<uint32_t>(text, end, base, readable);
}
RS_ALWAYS_INLINE uint32_t strtoul32_nonneg(const char *text, const char **end, int base,
                                           const char *readable = nullptr) {
    return strtoul_nonneg_of<uint32_t>(text, end, base, readable);
}
RS_ALWAYS_INLINE int64_t strtol64(const char *text, const char **end, int base,
                                  const char *readable = nullptr) {
    return strtol_of<int64_t>(text, end, base, readable);
}
RS_ALWAYS_INLINE uint64_t strtoul64(const char *text, const char **end, int base,
                                    const char *readable = nullptr) {
    return strtoul_of<uint64_t>(text, end, base, readable);
}
RS_ALWAYS_INLINE uint64_t strtoul64_nonneg(const char *text, const char **end, int base,
                                           const char *readable = nullptr) {
    return strtoul_nonneg_of<uint64_t>(text, end, base, readable);
}

// strtod in the "C" locale: white space, an optional sign, then a decimal
// number with the point '.' and an optional exponent, a hexadecimal one
// (0x, 'p' exponent), or inf, infinity, nan or nan(chars) in either case.
// *end is the place after the number, or text when there is none (value 0).
// errno is set to ERANGE exactly where strtod sets it (overflow, with
// HUGE_VAL of the sign; underflow to zero or into the subnormals), and left
// alone otherwise.  The texts the fast path leaves to strtod are read under
// the "C" locale; where that locale cannot be had (newlocale fails), such a
// text gives 0, *end = text and errno ENOMEM, and the next call tries again.
// readable, when set, is the end of the memory that may be read behind text
// (see scan_decimal).
double strtod_c(const char *text, const char **end, const char *readable = nullptr);

// The real conversion's fast path alone, for a text with no leading white
// space: where strtod_c would convert text by it (a plain decimal number
// read while the rounding is to nearest, whose value is zero or a normal
// finite double, see numbers.cpp), it stores that value and the end and
// returns true, leaving errno alone, as strtod leaves it for such a value.
// Otherwise it returns false, having stored nothing.  readable is as for
// strtod_c.  Always false where doubles are not rounded once (x87).
bool strtod_c_quick(const char *text, const char *readable, const char **end, double *value);

// The longest text format_real writes, and room for its NUL.
constexpr size_t kRealTextSize = 32;

// snprintf(buffer, kRealTextSize, "%.*E", precision, value) as in the "C"
// locale, for a finite value and a precision from 1 to 17, then the last
// mantissa digit cut (the one just before the 'E'): the text has precision
// significant digits, the value rounded to one digit more and then cut.
// Needs no locale object and cannot fail.  Returns buffer.
char *format_real(double value, int precision, char *buffer);

} // namespace rs_detail

#endif // RS_NUMBERS_H
