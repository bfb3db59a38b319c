// The field rule: how a record splits into delimited fields and how each is
// trimmed, stated once, one character at a time.  Also fixed-width fields,
// advancing and skipping, the trims, the delimiter tests and the replacement
// of the field text.  A plain field is taken by the inline path of
// rs_plain_field.h and a quoted one by quoted_field.cpp, each under a
// contract to give what this rule gives; every other field is taken here.

#include "record_stream_internal.h"
#include "rs_common.h"
#include "rs_plain_field.h"
#include "rs_rfc4180.h"

#include <cstring>

namespace {

using rs_detail::add_saturated;
using rs_detail::code_at;
using rs_detail::matches;

// The delimiter test: no code from 128 up is a delimiter.
bool is_delim(int c, int d) { return static_cast<unsigned>(c) < 128 && matches(c, d); }

// Where the scan of the delimited field that starts at column stops: the
// first index from there, after the leading white space, holding a field
// delimiter outside text, else the record's length.  Each text delimiter
// flips the in-text state, so a field delimiter between two of them does not
// end the field, and an unpaired one carries the field to the end of the
// record.  A stream whose text delimiter is ' ' has none.
uint32_t field_stop(const char *text, uint32_t column, uint32_t length, int fd, int td) {
    uint32_t i = rs_detail::skip_white(text, column, length);
    bool in_text = false;
    for (; i < length; ++i) {
        const int c = code_at(text + i);
        if (td != ' ' && is_delim(c, td)) {
            in_text = !in_text;
        }
        if (!in_text && is_delim(c, fd)) {
            break;
        }
    }
    return i;
}

// [b, e) loses every character matching c at its back, then at its front;
// c == 0 trims nothing.
void trim_range(const char *&b, const char *&e, int c) {
    if (c == 0) {
        return;
    }
    while (e > b && matches(code_at(e - 1), c)) {
        --e;
    }
    while (b < e && matches(code_at(b), c)) {
        ++b;
    }
}

// A delimited field's trims, in their order: field delimiters, white space,
// then text delimiters.  So white space just inside text delimiters stays.
void trim_field(const char *&b, const char *&e, int fd, int td) {
    trim_range(b, e, fd);
    trim_range(b, e, ' ');
    trim_range(b, e, td);
}

} // namespace

char *rs_detail::take_field_by_rule(RSTREAM *rs, uint16_t width) {
    if (rs->record_number == 0 && rs_read_record(rs) == nullptr) {
        return nullptr;
    }
    const bool delimited = width == 0;
    uint32_t w = 0;
    if (delimited) {
        w = rs_next_field_width(rs);
    } else if (rs->column <= rs->record_length) {
        w = width; // not cut down to what is left of the record
    }
    if (rs_grow_field_buffer(rs, w) != 0) {
        return nullptr;
    }
    // The text: at most w characters from column, ended by the first NUL
    // (the record's terminator stands at record_length).  The growth may have
    // run the error handler, so the record is looked at afresh.
    const char *b = rs->record_buffer;
    const char *e = b;
    if (b != nullptr && w > 0 && rs->column <= rs->record_length) {
        b += rs->column;
        const size_t available = static_cast<size_t>(rs->record_length - rs->column) + 1;
        const size_t limit = w < available ? w : available;
        const void *nul = std::memchr(b, '\0', limit);
        e = nul != nullptr ? static_cast<const char *>(nul) : b + limit;
    }
    if (delimited) {
        trim_field(b, e, rs->field_delimiter, rs->text_delimiter);
    }
    // Positions past the text, up to and including w, hold NUL.
    const auto n = static_cast<size_t>(e - b);
    char *dst = rs->field_buffer;
    if (n > 0) {
        std::memmove(dst, b, n);
    }
    std::memset(dst + n, 0, w + 1 - n);
    rs_advance_field(rs, static_cast<uint16_t>(w > 0 ? w : 1));
    return dst;
}

extern "C" {

int rs_is_field_delim(const RSTREAM *rs, int c) { return is_delim(c, rs->field_delimiter); }

int rs_is_text_delim(const RSTREAM *rs, int c) { return is_delim(c, rs->text_delimiter); }

uint16_t rs_next_field_width(RSTREAM *rs) {
    const uint32_t column = rs->column;
    const uint32_t length = rs->record_length;
    if (rs->record_buffer == nullptr || column >= length) {
        return 0;
    }
    const uint32_t stop =
        field_stop(rs->record_buffer, column, length, rs->field_delimiter, rs->text_delimiter);
    // The delimiter that ends the field is counted; where the record ends
    // first, the width reaches one position past it (its terminator).
    return static_cast<uint16_t>(stop - column + 1);
}

int rs_advance_field(RSTREAM *rs, uint16_t width) {
    if (width == 0 && rs_rfc_record(rs)) {
        return rs_detail::rfc_advance(rs);
    }
    if (width == 0) {
        width = rs_next_field_width(rs);
    }
    int result = -1;
    if (rs->column <= rs->record_length) {
        rs->column = add_saturated(rs->column, width > 1 ? width : 1);
        result = 0;
    }
    rs->field_number = add_saturated(rs->field_number, 1);
    return result;
}

int rs_field_count(RSTREAM *rs) {
    if (!rs_live(rs)) {
        rs_raise_einval();
        return -1;
    }
    // Every record read has a byte at least; a read that found none leaves
    // record_length 0.
    if (rs->record_length == 0 || rs->record_buffer == nullptr) {
        return 0;
    }
    if (rs_rfc_record(rs)) {
        return rs_detail::rfc_field_count(rs);
    }
    // As rs_get_string would take them: a field at every column up to
    // record_length, each moving the column past its delimiter.
    const uint32_t length = rs->record_length;
    int count = 0;
    for (uint32_t column = 0; column <= length; ++count) {
        const uint32_t stop = column < length ? field_stop(rs->record_buffer, column, length,
                                                           rs->field_delimiter, rs->text_delimiter)
                                              : column;
        column = stop + 1;
    }
    return count;
}

char *rs_take_field(RSTREAM *rs, uint16_t width) {
    if (rs_check_read(rs) != 0) {
        return nullptr;
    }
    return rs_detail::take_field(rs, width);
}

int rs_skip_width(RSTREAM *rs, uint16_t width) {
    if (rs_check_read(rs) != 0) {
        return -1;
    }
    return rs_advance_field(rs, width > 1 ? width : 1) == 0 ? 1 : 0;
}

uint16_t rs_field_length(RSTREAM *rs) {
    // The text never exceeds the buffer's capacity, which fits 16 bits.
    return rs_live(rs) && rs->field_buffer != nullptr
               ? static_cast<uint16_t>(std::strlen(rs->field_buffer))
               : 0;
}

int rs_skip_fields(RSTREAM *rs, uint16_t count) {
    if (rs_check_read(rs) != 0) {
        return -1;
    }
    int skipped = 0;
    for (uint32_t k = 0; k < count; ++k) {
        if (rs_advance_field(rs, 0) != 0) {
            break;
        }
        ++skipped;
    }
    return skipped;
}

char *rs_trim_trailing(char *s, int c) {
    if (s == nullptr) {
        return s;
    }
    char *e = s + std::strlen(s);
    while (e > s && c != 0 && matches(code_at(e - 1), c)) {
        *--e = '\0';
    }
    return s;
}

char *rs_trim_leading(char *s, int c) {
    if (s == nullptr) {
        return s;
    }
    const char *b = s;
    while (*b != '\0' && c != 0 && matches(code_at(b), c)) {
        ++b;
    }
    if (b != s) {
        std::memmove(s, b, std::strlen(b) + 1);
    }
    return s;
}

char *rs_trim_both(char *s, int c) { return rs_trim_leading(rs_trim_trailing(s, c), c); }

char *rs_trim_field(RSTREAM *rs, char *s) {
    if (s == nullptr) {
        return s;
    }
    const char *b = s;
    const char *e = s + std::strlen(s);
    trim_field(b, e, rs->field_delimiter, rs->text_delimiter);
    const auto n = static_cast<size_t>(e - b);
    std::memmove(s, b, n);
    s[n] = '\0';
    return s;
}

int rs_set_field_text(RSTREAM *rs, const char *text) {
    if (!rs_live(rs)) {
        return rs_raise_einval();
    }
    if (text == nullptr) {
        return rs_raise_error(rs, RS_ERR_INVALID_ARGUMENT);
    }
    const size_t length = std::strlen(text);
    if (rs->field_buffer == nullptr || rs->field_capacity < length) {
        // A length past the largest capacity is refused by the growth.
        const uint32_t size =
            length > RS_MAX_CAPACITY ? RS_MAX_CAPACITY + 1 : static_cast<uint32_t>(length);
        const int result = rs_grow_field_buffer(rs, size);
        if (result != 0) {
            return result;
        }
    }
    std::memmove(rs->field_buffer, text, length + 1);
    rs_clear_error(rs);
    return 0;
}

} // extern "C"
