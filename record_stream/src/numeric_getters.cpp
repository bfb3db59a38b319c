// The numeric getters: convert the next field, check what follows the number
// and the type's range, and re-parse whatever text an error handler installs.
// Each getter is get_number on its field type's description
// (rs_field_types.h).

#include "record_stream_internal.h"
#include "rs_common.h"
#include "rs_field_types.h"
#include "rs_plain_field.h"

#include <cerrno>
#include <type_traits>

namespace {

// The loop every numeric getter runs on the field's text, on the description
// of its field type: the scan (with errno cleared beforehand, and its
// shortcut for the commonest texts first) and the range test.  A real
// conversion that could not have the "C" locale is out of memory, tried
// again when the handler clears it.
template <typename Field>
typename Field::c_type convert_field(RSTREAM *rs, const Field &field, int base, char *text) {
    using T = typename Field::c_type;
    using Scan = typename Field::scan;
    while (text != nullptr) {
        int code = RS_ERR_MISSING_DATA;
        if (*text != '\0') {
            errno = 0;
            // The field buffer may be read up to its allocated size.
            const char *readable =
                text == rs->field_buffer ? text + rs->field_capacity + 1 : nullptr;
            typename Field::value_type quick;
            if (Scan::digits_alone(text, base, readable, &quick) && field.accepts(quick)) {
                return static_cast<T>(quick);
            }
            const char *end = text;
            const auto value = Scan::scan(text, &end, base, readable);
            end = rs_detail::skip_white(end);
            const int conversion_errno = errno;
            if (conversion_errno == ENOMEM) {
                code = RS_ERR_NO_MEMORY; // no "C" locale for the real conversion
            } else if (conversion_errno != ERANGE && *end != '\0') {
                code = RS_ERR_INVALID_DATA;
            } else if (conversion_errno != 0 || !field.accepts(value)) {
                code = RS_ERR_OUT_OF_RANGE;
            } else {
                return static_cast<T>(value);
            }
        }
        text = rs_field_error(rs, code);
    }
    return T(0);
}

// A numeric getter's field taken and converted, once its mode test has
// passed.  An integer getter in base 10 first tries the one-pass take of a decimal field,
// whose value, when the type accepts it, is what convert_field would give
// for the same text; any other value goes through convert_field on the text
// taken, for its error code.  A real getter does the same with the one-pass
// take of a decimal real field, whose value strtod_c would give.
template <typename Field>
RS_ALWAYS_INLINE typename Field::c_type next_number(RSTREAM *rs, const Field &field, int base) {
    using T = typename Field::c_type;
    using Scan = typename Field::scan;
    if constexpr (!std::is_floating_point_v<typename Field::value_type>) {
        if (base == 10) {
            uint64_t magnitude = 0;
            bool negative = false;
            if (char *text =
                    rs_detail::take_decimal_field(rs, Scan::kTakesMinus, &magnitude, &negative)) {
                typename Field::value_type value;
                if (Scan::decimal(magnitude, negative, &value) && field.accepts(value)) {
                    errno = 0; // as after a conversion that did not overflow
                    return static_cast<T>(value);
                }
                return convert_field(rs, field, base, text);
            }
        }
    } else {
        double value = 0;
        if (char *text = rs_detail::take_real_field(rs, &value)) {
            if (field.accepts(value)) {
                errno = 0; // as after a conversion that set no errno
                return static_cast<T>(value);
            }
            return convert_field(rs, field, base, text);
        }
    }
    return convert_field(rs, field, base, rs_detail::take_field(rs, 0));
}

// A numeric getter on an RFC 4180 record.  Its fields are taken out of the
// plain getters' line (take_rfc_next): inline, the compiler laid the plain
// path out 30% slower.  A field that
// begins a number may be taken in one pass as in the plain format: neither
// skips white space in front of it then, and both end it at the field
// delimiter.
template <typename Field>
RS_ALWAYS_INLINE typename Field::c_type rfc_number(RSTREAM *rs, const Field &field, int base) {
    if (!rs_detail::rfc_number_ahead(rs)) {
        return convert_field(rs, field, base, rs_detail::take_field(rs, 0));
    }
    return next_number(rs, field, base);
}

template <typename Field>
typename Field::c_type get_number(RSTREAM *rs, const Field &field, int base) {
    using T = typename Field::c_type;
    if (rs_check_read(rs) != 0) {
        return T(0);
    }
    if (RS_UNLIKELY(rs_rfc_record(rs))) {
        return rfc_number(rs, field, base);
    }
    return next_number(rs, field, base);
}

} // namespace

extern "C" {

int16_t rs_get_int(RSTREAM *rs, int base) { return get_number(rs, rs_detail::kIntField, base); }
uint16_t rs_get_uint(RSTREAM *rs, int base) { return get_number(rs, rs_detail::kUintField, base); }
int32_t rs_get_long(RSTREAM *rs, int base) { return get_number(rs, rs_detail::kLongField, base); }
uint32_t rs_get_ulong(RSTREAM *rs, int base) {
    return get_number(rs, rs_detail::kUlongField, base);
}
int64_t rs_get_int64(RSTREAM *rs, int base) { return get_number(rs, rs_detail::kInt64Field, base); }
uint64_t rs_get_uint64(RSTREAM *rs, int base) {
    return get_number(rs, rs_detail::kUint64Field, base);
}
float rs_get_float(RSTREAM *rs) { return get_number(rs, rs_detail::kFloatField, 0); }
double rs_get_double(RSTREAM *rs) { return get_number(rs, rs_detail::kDoubleField, 0); }

} // extern "C"
