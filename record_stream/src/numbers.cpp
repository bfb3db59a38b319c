// The number conversions that are not inline in rs_numbers.h: the 32-bit
// integer conversions under their C names, str_to_ulong_nonneg, the real
// conversion and the real formatting.  Nothing here looks at the calling
// program's locale: the texts are those of the "C" locale.

#include "record_stream.h"
#include "rs_common.h"
#include "rs_numbers.h"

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

// Fast path of the real conversion.  On entry p is the text after the white
// space and the sign.  It reads a plain decimal number as strtod reads it:
// digits, at most one point, digits (a digit on one side at least), and an
// exponent only where 'e' or 'E', an optional sign and a digit follow.  It
// gives the value when the significant digits (leading zeros not counted)
// number at most 19 and form a mantissa m of at most 2^53, and the decimal
// exponent e left after them lies within -22..22; then m and 10^|e| are exact
// doubles, and m * 10^e or m / 10^-e, rounded once, is the correctly rounded
// value that strtod gives, a normal one that sets no errno.  A mantissa of
// zero gives zero (of the sign) whatever the exponent, as strtod does.  It
// assumes the default rounding to nearest.  Returns false, having stored
// nothing, for every other text (a hexadecimal prefix, inf, nan, no digit)
// and every other value: strtod then converts.  *end is set to the place
// after the number on success.  Checked against strtod by the differential
// test in test_numbers.cpp.
bool strtod_fast(const char *p, bool negative, const char **end, double *value) {
    uint64_t m = 0;
    int digits = 0;   // significant digits in m
    int exponent = 0; // decimal exponent of m's last digit
    bool any = false;
    const char *start = p;
    if (p[0] == '0' && (p[1] == 'x' || p[1] == 'X')) {
        return false;
    }
    for (; is_digit(*p); ++p) {
        any = true;
        if (m != 0 || *p != '0') {
            m = m * 10 + static_cast<unsigned>(*p - '0');
            ++digits;
        }
        if (digits > 19) {
            return false;
        }
    }
    if (*p == '.') {
        ++p;
        for (; is_digit(*p); ++p) {
            any = true;
            if (m != 0 || *p != '0') {
                m = m * 10 + static_cast<unsigned>(*p - '0');
                ++digits;
            }
            if (digits > 19) {
                return false;
            }
            --exponent;
        }
    }
    if (!any || p == start) {
        return false;
    }
    if (*p == 'e' || *p == 'E') {
        const char *q = p + 1;
        const bool minus = *q == '-';
        q += (*q == '-' || *q == '+') ? 1 : 0;
        if (is_digit(*q)) {
            int written = 0;
            for (; is_digit(*q); ++q) {
                if (written < 100000) {
                    written = written * 10 + (*q - '0');
                }
            }
            exponent += minus ? -written : written;
            p = q;
        }
    }
    double v = 0;
    if (m != 0) {
        if (m > kExactMantissa || exponent < -kMaxPower || exponent > kMaxPower) {
            return false;
        }
        v = static_cast<double>(m);
        v = exponent < 0 ? v / kPowers[-exponent] : v * kPowers[exponent];
    }
    *end = p;
    *value = negative ? -v : v;
    return true;
}
#endif

} // namespace

namespace rs_detail {

double strtod_c(const char *text, const char **end) {
#if RS_REAL_FAST_PATH
    const char *p = skip_white(text);
    const bool negative = *p == '-';
    p += (*p == '-' || *p == '+') ? 1 : 0;
    double value;
    if (strtod_fast(p, negative, end, &value)) {
        return value;
    }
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
