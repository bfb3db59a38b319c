// The number conversions that are not inline in rs_numbers.h: the 32-bit
// integer conversions under their C names, str_to_ulong_nonneg, the real
// conversion and the real formatting.  Nothing here looks at the calling
// program's locale: the texts are those of the "C" locale.

#include "record_stream.h"
#include "rs_common.h"
#include "rs_numbers.h"
#include "rs_pow5_table.h"

#include <cerrno>
#include <cfloat>
#include <clocale>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <locale.h>

// The library links no C++ runtime (C programs link it with a C compiler), so
// nothing here uses std::from_chars, std::to_chars or a guarded static.

namespace {

// The "C" locale, made on first use; the C library hands out one static
// object for it.  Null if it cannot be had, and then the calls below run in
// the caller's locale.
locale_t c_locale_object = nullptr;

// Runs call() with the "C" locale in force on this thread, and keeps the
// errno that call() left.
template <typename Call> auto in_c_locale(Call call) {
    if (c_locale_object == nullptr) {
        c_locale_object = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(nullptr));
    }
    const locale_t caller = c_locale_object != nullptr ? uselocale(c_locale_object) : nullptr;
    const auto result = call();
    if (caller != nullptr) {
        const int call_errno = errno;
        uselocale(caller);
        errno = call_errno;
    }
    return result;
}

// The exact path of the real conversion: strtod itself.
double strtod_exact(const char *text, const char **end) {
    char *stop = nullptr;
    const double value = in_c_locale([&] { return std::strtod(text, &stop); });
    *end = stop;
    return value;
}

inline bool is_digit(char c) { return static_cast<unsigned>(c - '0') <= 9; }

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
    constexpr uint64_t kScale[] = {1, 10, 100, 1000, 10000, 100000, 1000000, 10000000, 100000000};
    while (readable != nullptr && readable - p >= 8) {
        uint64_t x;
        std::memcpy(&x, p, sizeof x);
        const unsigned n = rs_detail::leading_digits(x);
        if (n == 0) {
            *m = v;
            return p;
        }
        v = v * kScale[n] + rs_detail::digits_value(x, n);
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
// it.  It assumes the default rounding to nearest.  Returns false, having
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
    if (!any || digits > 19 || q < -100000) {
        return false;
    }
    if (*p == 'e' || *p == 'E') {
        const char *x = p + 1;
        const bool minus = *x == '-';
        x += (*x == '-' || *x == '+') ? 1 : 0;
        if (is_digit(*x)) {
            int written = 0;
            for (; is_digit(*x); ++x) {
                if (written < 100000) {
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
#endif

} // namespace

namespace rs_detail {

double strtod_c(const char *text, const char **end, const char *readable) {
#if RS_REAL_FAST_PATH
    const char *p = skip_white(text);
    const bool negative = *p == '-';
    p += (*p == '-' || *p == '+') ? 1 : 0;
    double value;
    if (strtod_fast(p, readable, negative, end, &value)) {
        return value;
    }
#else
    (void)readable;
#endif
    return strtod_exact(text, end);
}

char *format_real(double value, int precision, char *buffer) {
    in_c_locale([&] { return std::snprintf(buffer, kRealTextSize, "%.*E", precision, value); });
    char *e = std::strchr(buffer, 'E');
    if (e != nullptr && e > buffer) {
        std::memmove(e - 1, e, std::strlen(e) + 1);
    }
    return buffer;
}

} // namespace rs_detail

extern "C" {

int32_t rs_strtol32(const char *text, char **end, int base) {
    const char *stop = text;
    const int32_t value = rs_detail::strtol32(text, &stop, base);
    if (end != nullptr) {
        *end = const_cast<char *>(stop);
    }
    return value;
}

uint32_t rs_strtoul32(const char *text, char **end, int base) {
    const char *stop = text;
    const uint32_t value = rs_detail::strtoul32(text, &stop, base);
    if (end != nullptr) {
        *end = const_cast<char *>(stop);
    }
    return value;
}

uint32_t str_to_ulong_nonneg(const char *text, char **end, int base) {
    errno = 0;
    const char *stop = text;
    const uint32_t value = rs_detail::strtoul32_nonneg(text, &stop, base);
    if (end != nullptr) {
        *end = const_cast<char *>(stop);
    }
    return value;
}

} // extern "C"
