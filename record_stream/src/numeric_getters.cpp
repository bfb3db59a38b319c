// The numeric getters: convert the next field, check what follows the number
// and the type's range, and re-parse whatever text an error handler installs.

#include "record_stream_internal.h"
#include "rs_common.h"
#include "rs_plain_field.h"
#include "rs_integer.h"
#include "rs_platform.h"

#include <cerrno>
#include <cfloat>
#include <cmath>
#include <cstdlib>

namespace {

// The loop every numeric getter runs.  convert(text, &end, readable) converts
// with errno cleared beforehand, and convert.whole(text, readable, &value) is
// its shortcut for the most common texts (false where it does not apply);
// accept(value) is the type's range test.
template <typename T, typename Convert, typename Accept>
T get_number(RSTREAM *rs, Convert convert, Accept accept) {
    if (rs_check_read(rs) != 0) {
        return T(0);
    }
    char *text = rs_detail::take_field(rs, 0);
    while (text != nullptr) {
        int code = RS_ERR_MISSING_DATA;
        if (*text != '\0') {
            errno = 0;
            // The field buffer may be read up to its allocated size.
            const char *readable =
                text == rs->field_buffer ? text + rs->field_capacity + 1 : nullptr;
            decltype(convert(text, nullptr, nullptr)) quick;
            if (convert.whole(text, readable, &quick) && accept(quick)) {
                return static_cast<T>(quick);
            }
            const char *end = text;
            const auto value = convert(text, &end, readable);
            while (rs_detail::is_white(*end)) {
                ++end;
            }
            const int conversion_errno = errno;
            if (conversion_errno != ERANGE && *end != '\0') {
                code = RS_ERR_INVALID_DATA;
            } else if (conversion_errno != 0 || !accept(value)) {
                code = RS_ERR_OUT_OF_RANGE;
            } else {
                return static_cast<T>(value);
            }
        }
        text = rs_field_error(rs, code);
    }
    return T(0);
}

// Zero of either sign, or a magnitude from min to max; a NaN and an infinity
// are neither.
bool real_in_range(double v, double min, double max) {
    const double magnitude = std::fabs(v);
    return v == 0.0 || (magnitude >= min && magnitude <= max);
}

// str_to_ulong_nonneg without its errno clearing, inline for the getters.
RS_ALWAYS_INLINE uint32_t ulong_nonneg(const char *text, const char **end, int base,
                                       const char *readable = nullptr) {
    const char *p = text;
    while (rs_detail::is_white(*p)) {
        ++p;
    }
    if (*p == '-') {
        *end = p;
        return 0;
    }
    return rs_detail::strtoul32(text, end, base, readable);
}

// The conversions in the form get_number takes: (text, &end, readable),
// inline in it.
struct signed32 {
    int base;
    RS_ALWAYS_INLINE int32_t operator()(const char *t, const char **e, const char *r) const {
        return rs_detail::strtol32(t, e, base, r);
    }
    // A decimal text that is digits alone, with or without a minus sign:
    // the value strtol32 would give, without its scan.
    RS_ALWAYS_INLINE bool whole(const char *t, const char *r, int32_t *v) const {
        const bool negative = *t == '-';
        uint32_t m = 0;
        if (base != 10 || !rs_detail::short_decimal(t + (negative ? 1 : 0), r, &m)) {
            return false;
        }
        *v = negative ? -static_cast<int32_t>(m) : static_cast<int32_t>(m);
        return true;
    }
};

struct unsigned32 {
    int base;
    RS_ALWAYS_INLINE uint32_t operator()(const char *t, const char **e, const char *r) const {
        return ulong_nonneg(t, e, base, r);
    }
    RS_ALWAYS_INLINE bool whole(const char *t, const char *r, uint32_t *v) const {
        return base == 10 && rs_detail::short_decimal(t, r, v);
    }
};

struct real_text {
    RS_ALWAYS_INLINE double operator()(const char *t, const char **e, const char *) const {
        char *stop = nullptr;
        const double v = std::strtod(t, &stop);
        *e = stop;
        return v;
    }
    RS_ALWAYS_INLINE bool whole(const char *, const char *, double *) const { return false; }
};

} // namespace

extern "C" {

uint32_t str_to_ulong_nonneg(const char *text, char **end, int base) {
    errno = 0;
    const char *stop = text;
    const uint32_t value = ulong_nonneg(text, &stop, base);
    if (end != nullptr) {
        *end = const_cast<char *>(stop);
    }
    return value;
}

int16_t rs_get_int(RSTREAM *rs, int base) {
    return get_number<int16_t>(rs, signed32{base},
                               [](int32_t v) { return v >= INT16_MIN && v <= INT16_MAX; });
}

uint16_t rs_get_uint(RSTREAM *rs, int base) {
    return get_number<uint16_t>(rs, unsigned32{base}, [](uint32_t v) { return v <= UINT16_MAX; });
}

int32_t rs_get_long(RSTREAM *rs, int base) {
    return get_number<int32_t>(rs, signed32{base}, [](int32_t) { return true; });
}

uint32_t rs_get_ulong(RSTREAM *rs, int base) {
    return get_number<uint32_t>(rs, unsigned32{base}, [](uint32_t) { return true; });
}

float rs_get_float(RSTREAM *rs) {
    return get_number<float>(rs, real_text{},
                             [](double v) { return real_in_range(v, FLT_MIN, FLT_MAX); });
}

double rs_get_double(RSTREAM *rs) {
    return get_number<double>(rs, real_text{},
                              [](double v) { return real_in_range(v, DBL_MIN, DBL_MAX); });
}

} // extern "C"
