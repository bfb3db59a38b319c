// rs_field_types.h -- each numeric field type described once: the C type its
// getter returns, how its text is scanned, the values the getter accepts, and
// how its best guess clamps and writes a value.  The getters
// (numeric_getters.cpp) and the best guesses (guesses.cpp) are each one use
// of a description, and state no limit of their own.  Not installed.
#ifndef RS_FIELD_TYPES_H
#define RS_FIELD_TYPES_H

#include "rs_common.h"
#include "rs_numbers.h"

#include <cfloat>
#include <cmath>
#include <cstdint>

namespace rs_detail {

// How a field's text is scanned.  scan(text, &end, base, readable) is the
// conversion (errno as it documents); digits_alone(text, base, readable,
// &value) is its shortcut for a text of decimal digits alone, the commonest:
// false where it does not apply, true with the value scan would give
// otherwise.  An integer scan also says whether a decimal field may have a
// minus sign (kTakesMinus) and gives the value of a decimal field's digits
// (decimal), for the getters' one-pass take of a decimal field
// (take_decimal_field, rs_plain_field.h).  readable, when set, is the end of
// the memory that may be read behind text.

// The integer scans' digits_alone: a decimal text that is digits alone
// (below 10^16), behind a minus sign where S takes one, with the value
// S::decimal gives for them.
template <typename S>
RS_ALWAYS_INLINE bool decimal_digits_alone(const char *t, int base, const char *r,
                                           typename S::value_type *v) {
    const bool negative = S::kTakesMinus && *t == '-';
    uint64_t m = 0;
    return base == 10 && short_decimal(t + (negative ? 1 : 0), r, &m) && S::decimal(m, negative, v);
}

// strtol for 32 bits.  A guess writes a minus zero as "0".
struct SignedScan {
    using value_type = int32_t;
    RS_ALWAYS_INLINE static int32_t scan(const char *t, const char **e, int base, const char *r) {
        return strtol32(t, e, base, r);
    }
    // A minus sign may stand before a decimal field's digits.
    static constexpr bool kTakesMinus = true;
    // The value of the digits m (below 10^16) behind a minus sign or not,
    // when it lies within 32 bits: what scan gives for their text.
    RS_ALWAYS_INLINE static bool decimal(uint64_t m, bool negative, int32_t *v) {
        if (m > (negative ? UINT64_C(2147483648) : UINT64_C(2147483647))) {
            return false;
        }
        *v = static_cast<int32_t>(negative ? 0 - static_cast<int64_t>(m) : static_cast<int64_t>(m));
        return true;
    }
    // A decimal text that is digits alone, with or without a minus sign,
    // within 32 bits.
    RS_ALWAYS_INLINE static bool digits_alone(const char *t, int base, const char *r, int32_t *v) {
        return decimal_digits_alone<SignedScan>(t, base, r, v);
    }
};

// strtoul for 32 bits that refuses a minus sign (str_to_ulong_nonneg).
struct UnsignedScan {
    using value_type = uint32_t;
    RS_ALWAYS_INLINE static uint32_t scan(const char *t, const char **e, int base, const char *r) {
        return strtoul32_nonneg(t, e, base, r);
    }
    // A minus sign stops the scan: a decimal field never has one.
    static constexpr bool kTakesMinus = false;
    // The value of the digits m (below 10^16), when it lies within 32 bits:
    // what scan gives for their text.
    RS_ALWAYS_INLINE static bool decimal(uint64_t m, bool, uint32_t *v) {
        if (m > UINT32_MAX) {
            return false;
        }
        *v = static_cast<uint32_t>(m);
        return true;
    }
    // A decimal text that is digits alone, within 32 bits.
    RS_ALWAYS_INLINE static bool digits_alone(const char *t, int base, const char *r, uint32_t *v) {
        return decimal_digits_alone<UnsignedScan>(t, base, r, v);
    }
};

// strtoll for 64 bits, whatever the width of long.  A guess writes a minus
// zero as "0".
struct Signed64Scan {
    using value_type = int64_t;
    RS_ALWAYS_INLINE static int64_t scan(const char *t, const char **e, int base, const char *r) {
        return strtol64(t, e, base, r);
    }
    static constexpr bool kTakesMinus = true;
    // Digits below 10^16 always lie within 64 bits.
    RS_ALWAYS_INLINE static bool decimal(uint64_t m, bool negative, int64_t *v) {
        *v = negative ? 0 - static_cast<int64_t>(m) : static_cast<int64_t>(m);
        return true;
    }
    RS_ALWAYS_INLINE static bool digits_alone(const char *t, int base, const char *r, int64_t *v) {
        return decimal_digits_alone<Signed64Scan>(t, base, r, v);
    }
};

// strtoull for 64 bits that refuses a minus sign.
struct Unsigned64Scan {
    using value_type = uint64_t;
    RS_ALWAYS_INLINE static uint64_t scan(const char *t, const char **e, int base, const char *r) {
        return strtoul64_nonneg(t, e, base, r);
    }
    static constexpr bool kTakesMinus = false;
    RS_ALWAYS_INLINE static bool decimal(uint64_t m, bool, uint64_t *v) {
        *v = m;
        return true;
    }
    RS_ALWAYS_INLINE static bool digits_alone(const char *t, int base, const char *r, uint64_t *v) {
        return decimal_digits_alone<Unsigned64Scan>(t, base, r, v);
    }
};

// strtod in the "C" locale; there is no base.
struct RealScan {
    using value_type = double;
    static double scan(const char *t, const char **e, int, const char *r) {
        return strtod_c(t, e, r);
    }
    static bool digits_alone(const char *, int, const char *, double *) { return false; }
};

// An integer field: the getter accepts min to max and its guess clamps to
// them; the guess writes the value in the caller's base.
template <typename C, typename Scan> struct IntegerField {
    using c_type = C;
    using scan = Scan;
    using value_type = typename Scan::value_type;
    value_type min;
    value_type max;

    constexpr bool accepts(value_type v) const { return v >= min && v <= max; }
    constexpr value_type clamp(value_type v) const { return v < min ? min : v > max ? max : v; }
};

// A real field: the getter accepts zero of either sign and the magnitudes
// from min (the smallest normal value) to max (the largest finite one), both
// included, compared in double precision; a NaN and an infinity are out of
// range.  Its guess clamps to -max..max, makes anything strictly between -min
// and min (and a NaN) positive zero, and writes precision significant digits.
template <typename C> struct RealField {
    using c_type = C;
    using scan = RealScan;
    using value_type = double;
    double min;
    double max;
    int precision;

    bool accepts(double v) const {
        const double magnitude = std::fabs(v);
        return v == 0.0 || (magnitude >= min && magnitude <= max);
    }
    double clamp(double v) const {
        if (std::isnan(v)) {
            return 0.0;
        }
        if (v > max) {
            v = max;
        } else if (v < -max) {
            v = -max;
        }
        return std::fabs(v) < min ? 0.0 : v;
    }
};

// The eight numeric field types.
inline constexpr IntegerField<int16_t, SignedScan> kIntField{INT16_MIN, INT16_MAX};
inline constexpr IntegerField<uint16_t, UnsignedScan> kUintField{0, UINT16_MAX};
inline constexpr IntegerField<int32_t, SignedScan> kLongField{INT32_MIN, INT32_MAX};
inline constexpr IntegerField<uint32_t, UnsignedScan> kUlongField{0, UINT32_MAX};
inline constexpr IntegerField<int64_t, Signed64Scan> kInt64Field{INT64_MIN, INT64_MAX};
inline constexpr IntegerField<uint64_t, Unsigned64Scan> kUint64Field{0, UINT64_MAX};
inline constexpr RealField<float> kFloatField{FLT_MIN, FLT_MAX, 6};
inline constexpr RealField<double> kDoubleField{DBL_MIN, DBL_MAX, 15};

} // namespace rs_detail

#endif // RS_FIELD_TYPES_H
