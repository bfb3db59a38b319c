// The number conversions that are not inline in rs_numbers.h: the 32-bit
// integer conversions under their C names, str_to_ulong_nonneg, the real
// conversion and the real formatting.  The texts are those of the "C"
// locale, whatever locale the calling program has set.

#include "record_stream.h"
#include "rs_common.h"
#include "rs_numbers.h"
#include "rs_pow5_table.h"

#include <atomic>
#include <cerrno>
#include <cfloat>
#include <clocale>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <locale.h>

// The library links no C++ runtime (C programs link it with a C compiler), so
// nothing here uses std::from_chars, std::to_chars or a guarded static; the
// one std::atomic is a pointer, whose operations are inline.

namespace {

using rs_detail::is_digit;

// The "C" locale, made on first use; the C library hands out one static
// object for it.  Null until it can be had.  Atomic (a lock-free pointer, no
// runtime call), as threads that each convert under a locale of their own
// may make it at the same time.
std::atomic<locale_t> c_locale_object{static_cast<locale_t>(nullptr)};

// The "C" locale, or null when newlocale fails; a failure leaves errno as it
// was and is tried again on the next call.  Of two threads that make it at
// once, the second frees its own and takes the first one's.
locale_t c_locale() {
    locale_t c = c_locale_object.load(std::memory_order_acquire);
    if (c == nullptr) {
        const int caller_errno = errno;
        c = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(nullptr));
        locale_t first = static_cast<locale_t>(nullptr);
        if (c != nullptr &&
            !c_locale_object.compare_exchange_strong(first, c, std::memory_order_acq_rel)) {
            freelocale(c);
            c = first;
        }
        errno = caller_errno;
    }
    return c;
}

// The exact path of the real conversion: strtod itself, with the "C" locale
// in force on this thread and the caller's locale (LC_GLOBAL_LOCALE or its
// own) put back afterwards, keeping the errno strtod left.  Without the "C"
// locale nothing is converted: ENOMEM, 0 and *end = text.
double strtod_exact(const char *text, const char **end) {
    const locale_t c = c_locale();
    if (c == nullptr) {
        *end = text;
        errno = ENOMEM;
        return 0.0;
    }
    const locale_t caller = uselocale(c);
    char *stop = nullptr;
    const double value = std::strtod(text, &stop);
    if (caller != nullptr) {
        const int call_errno = errno;
        uselocale(caller);
        errno = call_errno;
    }
    *end = stop;
    return value;
}

// Where double arithmetic rounds each operation once to double (SSE2, and
// every target but x87), a product or quotient of two exact doubles is
// correctly rounded; under x87's extended precision it is rounded twice.
#if defined(FLT_EVAL_METHOD) && FLT_EVAL_METHOD == 0
#define RS_REAL_FAST_PATH 1
#else
#define RS_REAL_FAST_PATH 0
#endif

#if RS_REAL_FAST_PATH
// The powers of ten that doubles hold exactly.
constexpr double kPowers[] = {1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,
                              1e8,  1e9,  1e10, 1e11, 1e12, 1e13, 1e14, 1e15,
                              1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22};
constexpr int kMaxPower = 22;
constexpr uint64_t kExactMantissa = UINT64_C(1) << 53;

#if defined(__SIZEOF_INT128__)
__extension__ typedef unsigned __int128 uint128;

// The double nearest to w * 10^q, for w > 0 and q within the table, by
// Eisel and Lemire's method: w times a 128-bit approximation of 5^q gives
// the leading bits of the product, and 2^q goes into the exponent.  The
// approximation is tight enough that the 55 leading bits decide the
// rounding except in the case tested below, where it gives up.  False, with
// nothing stored, for that case and for a result that is not a normal finite
// double (a subnormal, zero or an infinity).
bool eisel_lemire(uint64_t w, int q, double *value) {
    const int lz = __builtin_clzll(w);
    w <<= lz;
    const uint64_t *pow5 = rs_detail::kPow5 + 2 * (q - rs_detail::kSmallestPow5);
    const uint128 first = static_cast<uint128>(w) * pow5[0];
    uint64_t high = static_cast<uint64_t>(first >> 64);
    uint64_t low = static_cast<uint64_t>(first);
    constexpr uint64_t kMask = UINT64_C(0x1FF); // the bits below the 55 leading ones
    if ((high & kMask) == kMask) {
        const uint64_t second = static_cast<uint64_t>((static_cast<uint128>(w) * pow5[1]) >> 64);
        low += second;
        if (second > low) {
            ++high;
        }
        if (low == ~UINT64_C(0) && (q < -27 || q > 55)) {
            return false; // the product's low bits are not known well enough
        }
    }
    const int upper = static_cast<int>(high >> 63);
    const int shift = upper + 64 - 52 - 3;
    uint64_t mantissa = high >> shift;
    // floor(log2(10^q)) + 63, plus the bias 1023.
    int power2 = (((152170 + 65536) * q) >> 16) + 63 + upper - lz + 1023;
    if (power2 <= 0) {
        return false;
    }
    // Halfway between two doubles, which only exact products can be: round
    // to even.
    if (low <= 1 && q >= -4 && q <= 23 && (mantissa & 3) == 1 && (mantissa << shift) == high) {
        mantissa &= ~UINT64_C(1);
    }
    mantissa += mantissa & 1;
    mantissa >>= 1;
    if (mantissa >= UINT64_C(2) << 52) {
        mantissa = UINT64_C(1) << 52;
        ++power2;
    }
    if (power2 >= 0x7FF) {
        return false;
    }
    const uint64_t bits = (mantissa & ~(UINT64_C(1) << 52)) | static_cast<uint64_t>(power2) << 52;
    std::memcpy(value, &bits, sizeof bits);
    return true;
}
#endif

// The decimal digits from p on, appended to *m (which wraps beyond 19
// digits: the caller counts them).  Eight at a time where eight bytes may be
// read, that is before readable.
RS_ALWAYS_INLINE const char *read_digits(const char *p, const char *readable, uint64_t *m) {
    uint64_t v = *m;
#if RS_LITTLE_ENDIAN
    while (readable != nullptr && readable - p >= 8) {
        uint64_t x;
        std::memcpy(&x, p, sizeof x);
        const unsigned n = rs_detail::leading_digits(x);
        if (n == 0) {
            *m = v;
            return p;
        }
        v = v * rs_detail::kPowersOfTen[n] + rs_detail::digits_value(x, n);
        p += n;
        if (n < 8) {
            *m = v;
            return p;
        }
    }
#else
    (void)readable;
#endif
    for (; is_digit(*p); ++p) {
        v = v * 10 + static_cast<unsigned>(*p - '0');
    }
    *m = v;
    return p;
}

// Fast path of the real conversion.  On entry p is the text after the white
// space and the sign, and readable (or null) the end of the memory that may
// be read behind it.  It reads a plain decimal number as strtod reads it:
// digits, at most one point, digits (a digit on one side at least), and an
// exponent only where 'e' or 'E', an optional sign and a digit follow.  The
// value is m * 10^q, m the significant digits (leading zeros not counted).
// It converts when m has at most 19 digits (so it is exact in 64 bits), and
// - m is 0: zero of the sign, whatever q, as strtod gives it;
// - m is at most 2^53 and q within -22..22: m and 10^|q| are exact doubles,
//   and m * 10^q or m / 10^-q, rounded once, is the correctly rounded value;
// - otherwise, where 128-bit products are at hand, by eisel_lemire when it
//   finds a normal finite value: correctly rounded too.
// A normal value or zero is what strtod gives, and strtod sets no errno for
// it.  It is called only while the rounding is to nearest (rounds_to_nearest
// below), which the Clinger and Eisel-Lemire steps assume.  Returns false, having
// stored nothing, for every other text (a hexadecimal prefix, inf, nan, no
// digit, more than 19 significant digits) and every other value (overflow,
// underflow, a subnormal): strtod then converts.  *end is set to the place
// after the number on success.  Checked against strtod by the differential
// tests in test_numbers.cpp.
bool strtod_fast(const char *p, const char *readable, bool negative, const char **end,
                 double *value) {
    uint64_t m = 0;
    int q = 0; // decimal exponent of m's last digit
    const char *start = p;
    if (p[0] == '0' && (p[1] == 'x' || p[1] == 'X')) {
        return false;
    }
    while (*p == '0') {
        ++p;
    }
    const char *significant = p;
    p = read_digits(p, readable, &m);
    long digits = p - significant;
    bool any = p != start;
    if (*p == '.') {
        const char *fraction = ++p;
        if (digits == 0) {
            while (*p == '0') {
                ++p;
            }
        }
        significant = p;
        p = read_digits(p, readable, &m);
        digits += p - significant;
        q = -static_cast<int>(p - fraction);
        any = any || p != fraction;
    }
    constexpr int kLongestFraction = 100000;
    if (!any || digits > 19 || q < -kLongestFraction) {
        return false;
    }
    if (*p == 'e' || *p == 'E') {
        const char *x = p + 1;
        const bool minus = *x == '-';
        x += (*x == '-' || *x == '+') ? 1 : 0;
        if (is_digit(*x)) {
            // The written exponent saturates ten times above the longest
            // fraction, so that a saturated one still leaves q far outside
            // the doubles' range, whatever the fraction took from it.
            int written = 0;
            for (; is_digit(*x); ++x) {
                if (written < 10 * kLongestFraction) {
                    written = written * 10 + (*x - '0');
                }
            }
            q += minus ? -written : written;
            p = x;
        }
    }
    double v = 0;
    if (m != 0) {
        if (m <= kExactMantissa && q >= -kMaxPower && q <= kMaxPower) {
            v = static_cast<double>(m);
            v = q < 0 ? v / kPowers[-q] : v * kPowers[q];
        } else {
#if defined(__SIZEOF_INT128__)
            if (q < rs_detail::kSmallestPow5 || q > rs_detail::kLargestPow5 ||
                !eisel_lemire(m, q, &v)) {
                return false;
            }
#else
            return false;
#endif
        }
    }
    *end = p;
    *value = negative ? -v : v;
    return true;
}

// Whether the floating-point rounding mode is to nearest, the mode strtod
// then rounds in too (it follows any mode that fesetround set; libm, which
// holds fegetround, is not linked).  1 + 0.75 ulp and -1 - 0.75 ulp both
// leave the integers only when rounded to nearest: upward the second stays
// -1, downward and toward zero the first stays 1.  The volatile operand keeps
// the compiler from folding the sums in its own rounding.
volatile const double three_quarters_ulp = 0x1.8p-53;

inline bool rounds_to_nearest() {
    const double tiny = three_quarters_ulp;
    return 1.0 + tiny != 1.0 && -1.0 - tiny != -1.0;
}
#endif

} // namespace

namespace rs_detail {

double strtod_c(const char *text, const char **end, const char *readable) {
#if RS_REAL_FAST_PATH
    const char *p = skip_white(text);
    const bool negative = *p == '-';
    p += (*p == '-' || *p == '+') ? 1 : 0;
    double value;
    if (rounds_to_nearest() && strtod_fast(p, readable, negative, end, &value)) {
        return value;
    }
#else
    (void)readable;
#endif
    return strtod_exact(text, end);
}

bool strtod_c_quick(const char *text, const char *readable, const char **end, double *value) {
#if RS_REAL_FAST_PATH
    const bool negative = *text == '-';
    const char *p = text + ((*text == '-' || *text == '+') ? 1 : 0);
    return rounds_to_nearest() && strtod_fast(p, readable, negative, end, value);
#else
    (void)text;
    (void)readable;
    (void)end;
    (void)value;
    return false;
#endif
}

char *format_real(double value, int precision, char *buffer) {
    // Written in the caller's locale, whose decimal point (one byte or more)
    // is then replaced by '.': "%E" is the same in every locale but for that
    // point, so the text is the "C" locale's without a switch that could fail.
    char text[2 * kRealTextSize];
    std::snprintf(text, sizeof text, "%.*E", precision, value);
    const char *p = text;
    char *out = buffer;
    char *const last = buffer + kRealTextSize - 1;
    if (*p == '-') {
        *out++ = *p++;
    }
    if (is_digit(*p)) {
        *out++ = *p++;
        const char *point = p;
        while (*p != '\0' && *p != 'E' && !is_digit(*p)) {
            ++p;
        }
        if (p != point) {
            *out++ = '.';
        }
    }
    const char *e = std::strchr(p, 'E');
    for (; *p != '\0' && out < last; ++p) {
        if (p + 1 != e) { // the mantissa's last digit, just before the 'E', is cut
            *out++ = *p;
        }
    }
    *out = '\0';
    return buffer;
}

// Hands a scanner's stop back through a char **, as the C library's strto*
// functions do: end may be null.
template <typename T>
T scan_with_end(T (*scan)(const char *, const char **, int, const char *), const char *text,
                char **end, int base) {
    const char *stop = text;
    const T value = scan(text, &stop, base, nullptr);
    if (end != nullptr) {
        *end = const_cast<char *>(stop);
    }
    return value;
}

} // namespace rs_detail

extern "C" {

int32_t rs_strtol32(const char *text, char **end, int base) {
    return rs_detail::scan_with_end(rs_detail::strtol32, text, end, base);
}

uint32_t rs_strtoul32(const char *text, char **end, int base) {
    return rs_detail::scan_with_end(rs_detail::strtoul32, text, end, base);
}

int64_t rs_strtol64(const char *text, char **end, int base) {
    return rs_detail::scan_with_end(rs_detail::strtol64, text, end, base);
}

uint64_t rs_strtoul64(const char *text, char **end, int base) {
    return rs_detail::scan_with_end(rs_detail::strtoul64, text, end, base);
}

uint32_t str_to_ulong_nonneg(const char *text, char **end, int base) {
    errno = 0;
    return rs_detail::scan_with_end(rs_detail::strtoul32_nonneg, text, end, base);
}

} // extern "C"
