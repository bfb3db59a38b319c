// Best-guess substitutes: derive a value of the getter's type from the text
// it rejected, clamp it to the type, and install it as the field's new text.

#include "record_stream_internal.h"
#include "rs_common.h"
#include "rs_platform.h"

#include <cfloat>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

// Shared by every guess; the longest text is 32 base-2 digits.
char rs_guess_buffer[40];

// The text a guess starts from.  An invalid stream, or one without a field
// buffer, has no current field: its text counts as empty.
const char *field_text(const RSTREAM *rs) {
    return rs_live(rs) && rs->field_buffer != nullptr ? rs->field_buffer : "";
}

char *ulong_to_text(uint32_t value, char *buffer, int base) {
    if (base < 2 || base > 36) {
        buffer[0] = '\0';
        return buffer;
    }
    char digits[33];
    int n = 0;
    do {
        const auto d = static_cast<int>(value % static_cast<uint32_t>(base));
        digits[n++] = static_cast<char>(d < 10 ? '0' + d : 'a' + d - 10);
        value /= static_cast<uint32_t>(base);
    } while (value != 0);
    for (int i = 0; i < n; ++i) {
        buffer[i] = digits[n - 1 - i];
    }
    buffer[n] = '\0';
    return buffer;
}

// Base 10 writes a sign and the magnitude; other bases write the 32-bit two's
// complement pattern as an unsigned number.
char *long_to_text(int32_t value, char *buffer, int base) {
    if (base == 10 && value < 0) {
        buffer[0] = '-';
        ulong_to_text(0u - static_cast<uint32_t>(value), buffer + 1, base);
        return buffer;
    }
    return ulong_to_text(static_cast<uint32_t>(value), buffer, base);
}

// "%.*E" with one significant digit more than precision asks for, then that
// last mantissa digit cut: so a value at a type's upper limit is not written
// as a text that rounds above the limit.
char *format_real(double value, int precision, char *buffer) {
    std::snprintf(buffer, sizeof rs_guess_buffer, "%.*E", precision, value);
    char *e = std::strchr(buffer, 'E');
    if (e != nullptr && e > buffer) {
        std::memmove(e - 1, e, std::strlen(e) + 1);
    }
    return buffer;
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
    const char *p = field_text(rs);
    while (rs_detail::is_white(*p)) {
        ++p;
    }
    if (*p != '-') {
        return 0;
    }
    ++p;
    while (*p == '0') {
        ++p;
    }
    return *p >= '0' && *p <= '9' ? 0 : 1;
}

int install_signed(RSTREAM *rs, int32_t value, int base) {
    const char *text = field_is_minus_zero(rs) ? "0" : long_to_text(value, rs_guess_buffer, base);
    return rs_set_field_text(rs, text);
}

int install_unsigned(RSTREAM *rs, uint32_t value, int base) {
    return rs_set_field_text(rs, ulong_to_text(value, rs_guess_buffer, base));
}

double real_text_value(const RSTREAM *rs) {
    const double v = std::strtod(field_text(rs), nullptr);
    // A NaN carries no usable number: it is guessed as zero.
    return std::isnan(v) ? 0.0 : v;
}

// A real clamped to -max..max (an infinity to the limit of its sign), and
// made positive zero when it lies strictly between -min and min (a negative
// zero included); a magnitude of exactly min stays.
double clamp_real(double v, double min, double max) {
    if (v > max) {
        v = max;
    } else if (v < -max) {
        v = -max;
    }
    return std::fabs(v) < min ? 0.0 : v;
}

} // namespace

extern "C" {

int rs_guess_int_base(RSTREAM *rs, int base) {
    int32_t v = rs_strtol32(field_text(rs), nullptr, base);
    if (v > INT16_MAX) {
        v = INT16_MAX;
    } else if (v < INT16_MIN) {
        v = INT16_MIN;
    }
    return install_signed(rs, v, base);
}

int rs_guess_uint_base(RSTREAM *rs, int base) {
    uint32_t v = str_to_ulong_nonneg(field_text(rs), nullptr, base);
    if (v > UINT16_MAX) {
        v = UINT16_MAX;
    }
    return install_unsigned(rs, v, base);
}

int rs_guess_long_base(RSTREAM *rs, int base) {
    return install_signed(rs, rs_strtol32(field_text(rs), nullptr, base), base);
}

int rs_guess_ulong_base(RSTREAM *rs, int base) {
    return install_unsigned(rs, str_to_ulong_nonneg(field_text(rs), nullptr, base), base);
}

int rs_guess_int(RSTREAM *rs) { return rs_guess_int_base(rs, 10); }
int rs_guess_uint(RSTREAM *rs) { return rs_guess_uint_base(rs, 10); }
int rs_guess_long(RSTREAM *rs) { return rs_guess_long_base(rs, 10); }
int rs_guess_ulong(RSTREAM *rs) { return rs_guess_ulong_base(rs, 10); }

int rs_guess_float(RSTREAM *rs) {
    const double v = clamp_real(real_text_value(rs), FLT_MIN, FLT_MAX);
    return rs_set_field_text(rs, format_real(v, 6, rs_guess_buffer));
}

int rs_guess_double(RSTREAM *rs) {
    const double v = clamp_real(real_text_value(rs), DBL_MIN, DBL_MAX);
    return rs_set_field_text(rs, format_real(v, 15, rs_guess_buffer));
}

int rs_guess_char(RSTREAM *rs) {
    return rs_set_field_text(rs,
                             char_to_text(str_to_char(field_text(rs), nullptr), rs_guess_buffer));
}

} // extern "C"
