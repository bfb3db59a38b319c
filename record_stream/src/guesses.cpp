// Best-guess substitutes: derive a value of the getter's type from the text
// it rejected, clamp it to the type, and install it as the field's new text.
// Each guess is guess_integer or guess_real on its field type's description
// (rs_field_types.h).

#include "record_stream_internal.h"
#include "rs_common.h"
#include "rs_field_types.h"
#include "rs_numbers.h"

#include <cerrno>
#include <type_traits>

namespace {

// Shared by every guess; the longest text is 64 base-2 digits.
char rs_guess_buffer[72];
static_assert(sizeof rs_guess_buffer >= rs_detail::kRealTextSize, "room for a real guess");

// The text a guess starts from.  An invalid stream, or one without a field
// buffer, has no current field: its text counts as empty.
const char *field_text(const RSTREAM *rs) {
    return rs_live(rs) && rs->field_buffer != nullptr ? rs->field_buffer : "";
}

// The digits of value in base, most significant first, without a sign or a
// prefix; the empty text for a base outside 2 to 36.
template <typename U> char *ulong_to_text(U value, char *buffer, int base) {
    if (base < 2 || base > 36) {
        buffer[0] = '\0';
        return buffer;
    }
    char digits[65];
    int n = 0;
    do {
        const auto d = static_cast<int>(value % static_cast<U>(base));
        digits[n++] = static_cast<char>(d < 10 ? '0' + d : 'a' + d - 10);
        value /= static_cast<U>(base);
    } while (value != 0);
    for (int i = 0; i < n; ++i) {
        buffer[i] = digits[n - 1 - i];
    }
    buffer[n] = '\0';
    return buffer;
}

// Base 10 writes a sign and the magnitude; other bases write the two's
// complement pattern of the value's width (32 or 64 bits) as an unsigned
// number.
template <typename S> char *long_to_text(S value, char *buffer, int base) {
    using U = std::make_unsigned_t<S>;
    if (base == 10 && value < 0) {
        buffer[0] = '-';
        ulong_to_text(U(0) - static_cast<U>(value), buffer + 1, base);
        return buffer;
    }
    return ulong_to_text(static_cast<U>(value), buffer, base);
}

char *char_to_text(int code, char *buffer) {
    int n = 0;
    if (code > 0) {
        buffer[n++] = static_cast<char>(code);
    }
    buffer[n] = '\0';
    return buffer;
}

int field_is_minus_zero(const RSTREAM *rs) {
    const char *p = rs_detail::skip_white(field_text(rs));
    if (*p != '-') {
        return 0;
    }
    ++p;
    while (*p == '0') {
        ++p;
    }
    return *p >= '0' && *p <= '9' ? 0 : 1;
}

// An integer guess: the field text scanned as its type's getter scans it
// (what follows the number ignored, an overflow giving the scan's limit),
// clamped to the type, and written in base; a signed type writes a minus zero
// as "0".
template <typename Field> int guess_integer(RSTREAM *rs, const Field &field, int base) {
    const char *text = field_text(rs);
    const char *end = text;
    errno = 0;
    const auto value = field.clamp(Field::scan::scan(text, &end, base, nullptr));
    if constexpr (std::is_signed_v<typename Field::value_type>) {
        return rs_set_field_text(
            rs, field_is_minus_zero(rs) ? "0" : long_to_text(value, rs_guess_buffer, base));
    } else {
        return rs_set_field_text(rs, ulong_to_text(value, rs_guess_buffer, base));
    }
}

// A real guess: the field text converted, clamped to the type and written
// with its precision.  A conversion that could not have the "C" locale is
// out of memory: raised (which, under a pending error, only returns the
// code) and tried again for as long as the handler clears it.
template <typename Field> int guess_real(RSTREAM *rs, const Field &field) {
    const char *end = nullptr;
    double value = 0.0;
    for (;;) {
        errno = 0;
        value = rs_detail::strtod_c(field_text(rs), &end);
        if (errno != ENOMEM || !rs_live(rs)) {
            break;
        }
        const int result = rs_raise_error(rs, RS_ERR_NO_MEMORY);
        if (result != 0) {
            return result;
        }
    }
    return rs_set_field_text(
        rs, rs_detail::format_real(field.clamp(value), field.precision, rs_guess_buffer));
}

} // namespace

extern "C" {

int rs_guess_int_base(RSTREAM *rs, int base) {
    return guess_integer(rs, rs_detail::kIntField, base);
}
int rs_guess_uint_base(RSTREAM *rs, int base) {
    return guess_integer(rs, rs_detail::kUintField, base);
}
int rs_guess_long_base(RSTREAM *rs, int base) {
    return guess_integer(rs, rs_detail::kLongField, base);
}
int rs_guess_ulong_base(RSTREAM *rs, int base) {
    return guess_integer(rs, rs_detail::kUlongField, base);
}

int rs_guess_int64_base(RSTREAM *rs, int base) {
    return guess_integer(rs, rs_detail::kInt64Field, base);
}
int rs_guess_uint64_base(RSTREAM *rs, int base) {
    return guess_integer(rs, rs_detail::kUint64Field, base);
}

int rs_guess_int(RSTREAM *rs) { return rs_guess_int_base(rs, 10); }
int rs_guess_uint(RSTREAM *rs) { return rs_guess_uint_base(rs, 10); }
int rs_guess_long(RSTREAM *rs) { return rs_guess_long_base(rs, 10); }
int rs_guess_ulong(RSTREAM *rs) { return rs_guess_ulong_base(rs, 10); }
int rs_guess_int64(RSTREAM *rs) { return rs_guess_int64_base(rs, 10); }
int rs_guess_uint64(RSTREAM *rs) { return rs_guess_uint64_base(rs, 10); }

int rs_guess_float(RSTREAM *rs) { return guess_real(rs, rs_detail::kFloatField); }
int rs_guess_double(RSTREAM *rs) { return guess_real(rs, rs_detail::kDoubleField); }

int rs_guess_char(RSTREAM *rs) {
    return rs_set_field_text(rs,
                             char_to_text(str_to_char(field_text(rs), nullptr), rs_guess_buffer));
}

} // extern "C"
