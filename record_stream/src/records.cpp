// Record reading and field extraction: buffer growth, the line read with its
// continuation chunks, delimited and fixed-width fields, trimming, skipping,
// and replacement of the field text.

#include "record_stream_internal.h"
#include "rs_platform.h"

#include <cerrno>
#include <cstring>

namespace {

constexpr uint32_t kMaxCapacity = 65534;
constexpr uint32_t kFirstRecordCapacity = 80;
constexpr uint32_t kFirstFieldCapacity = 20;
constexpr uint32_t kChunk = 20;
constexpr uint16_t kCounterMax = 65535;

bool is_white(int c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

// c matches a trim character: ' ' stands for any white space.
bool trim_match(char ch, int c) {
    const int code = static_cast<signed char>(ch);
    return c == ' ' ? is_white(code) : code == c;
}

uint16_t add_saturated(uint16_t a, uint32_t b) {
    const uint32_t sum = a + b;
    return sum > kCounterMax ? kCounterMax : static_cast<uint16_t>(sum);
}

// One growth algorithm for both buffers.
int grow_buffer(RSTREAM *rs, char **buffer, uint16_t *capacity, uint32_t size, uint32_t least) {
    if (*buffer != nullptr && *capacity >= size) {
        return 0;
    }
    const bool creating = *buffer == nullptr;
    if (creating && size < least) {
        size = least;
    }
    if (size > kMaxCapacity) {
        // No retry can ever produce such a buffer, so a handler that clears
        // the error does not make this loop forever: the growth fails.
        const int result = rs_raise_error(rs, RS_ERR_NO_MEMORY);
        return result != 0 ? result : RS_ERR_NO_MEMORY;
    }
    for (;;) {
        char *p = creating ? static_cast<char *>(rs_mem_calloc(size + 1, 1))
                           : static_cast<char *>(rs_mem_realloc(*buffer, size + 1));
        if (p != nullptr) {
            *buffer = p;
            *capacity = static_cast<uint16_t>(size);
            if (creating) {
                rs_register_cleanup(rs);
            }
            return 0;
        }
        const int result = rs_raise_error(rs, RS_ERR_NO_MEMORY);
        if (result != 0) {
            return result;
        }
    }
}

int raise_einval() { return rs_raise_error(nullptr, EINVAL); }

// A stream's two delimiter tests, resolved once for a scan of many
// characters.  Bytes from 0x80 up are negative here and match neither.
struct Delims {
    int field;
    int text;
    bool field_is_white;
    bool text_is_white;
    bool no_text_delim;

    bool is_field(char ch) const {
        const int c = static_cast<signed char>(ch);
        return field_is_white ? is_white(c) : c == field;
    }
    bool is_text(char ch) const {
        const int c = static_cast<signed char>(ch);
        return text_is_white ? is_white(c) : c == text;
    }
};

Delims delims_of(const RSTREAM *rs) {
    const bool text_white = rs->text_delimiter == ' ';
    return {rs->field_delimiter, rs->text_delimiter, rs->field_delimiter == ' ', text_white,
            text_white};
}

// Trims [*b, *e) from the back, then the front, of characters matching c:
// what trim_both does, without measuring the text again.
inline void trim_range(const char **b, const char **e, int c) {
    if (c == 0) {
        return;
    }
    while (*e > *b && trim_match((*e)[-1], c)) {
        --*e;
    }
    while (*b < *e && trim_match(**b, c)) {
        ++*b;
    }
}

// The three trims of a delimited field on a text of known length.
void trim_field_text(const RSTREAM *rs, char *s, size_t length) {
    const char *b = s;
    const char *e = s + length;
    trim_range(&b, &e, rs->field_delimiter);
    trim_range(&b, &e, ' ');
    trim_range(&b, &e, rs->text_delimiter);
    const auto n = static_cast<size_t>(e - b);
    if (b != s) {
        std::memmove(s, b, n);
    }
    s[n] = '\0';
}

} // namespace

extern "C" {

int rs_grow_record_buffer(RSTREAM *rs, uint32_t size) {
    return grow_buffer(rs, &rs->record_buffer, &rs->record_capacity, size, kFirstRecordCapacity);
}

int rs_grow_field_buffer(RSTREAM *rs, uint32_t size) {
    return grow_buffer(rs, &rs->field_buffer, &rs->field_capacity, size, kFirstFieldCapacity);
}

int rs_is_field_delim(const RSTREAM *rs, int c) {
    if (static_cast<unsigned>(c) >= 128) {
        return 0;
    }
    return rs->field_delimiter == ' ' ? is_white(c) : c == rs->field_delimiter;
}

int rs_is_text_delim(const RSTREAM *rs, int c) {
    if (static_cast<unsigned>(c) >= 128) {
        return 0;
    }
    return rs->text_delimiter == ' ' ? is_white(c) : c == rs->text_delimiter;
}

char *rs_read_record(RSTREAM *rs) {
    if (rs_check_mode(rs, 0) != 0) {
        return nullptr;
    }
    if (rs->record_buffer == nullptr && rs_grow_record_buffer(rs, kFirstRecordCapacity) != 0) {
        return nullptr;
    }
    rs->field_number = 0;
    rs->column = 0;
    ++rs->record_number;
    rs->record_length = 0;
    rs->record_buffer[0] = '\0';
    if (rs->flags & RS_FLAG_EOF) {
        return nullptr;
    }
    // The count of bytes read, not strlen, measures the line, so that a NUL
    // byte in the line cannot make the rest of it look like a new record.
    size_t length = rs_read_line(rs->fp, rs->record_buffer, rs->record_capacity);
    if (length == 0) {
        rs->flags |= RS_FLAG_EOF;
        return nullptr;
    }
    for (;;) {
        rs->record_length = static_cast<uint16_t>(length);
        if (rs->record_buffer[length - 1] == '\n') {
            break;
        }
        char chunk[kChunk + 1];
        const size_t got = rs_read_line(rs->fp, chunk, sizeof chunk);
        if (got == 0) {
            break;
        }
        if (rs_grow_record_buffer(rs, rs->record_capacity + kChunk) != 0) {
            return nullptr;
        }
        std::memcpy(rs->record_buffer + length, chunk, got + 1);
        length += got;
    }
    while (length > 0 && rs->record_buffer[length - 1] == '\n') {
        rs->record_buffer[--length] = '\0';
    }
    return rs->record_buffer;
}

uint16_t rs_next_field_width(RSTREAM *rs) {
    const uint32_t start = rs->column;
    const uint32_t end = rs->record_length;
    const char *text = rs->record_buffer;
    if (text == nullptr || start >= end) {
        return 0;
    }
    const Delims d = delims_of(rs);
    uint32_t i = start;
    while (i < end && is_white(text[i])) {
        ++i;
    }
    if (d.no_text_delim) {
        while (i < end && !d.is_field(text[i])) {
            ++i;
        }
    } else {
        bool in_text = false;
        for (; i < end; ++i) {
            const char c = text[i];
            if (d.is_text(c)) {
                in_text = !in_text;
            }
            if (!in_text && d.is_field(c)) {
                break;
            }
        }
    }
    return static_cast<uint16_t>(i - start + 1);
}

int rs_advance_field(RSTREAM *rs, uint16_t width) {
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

char *trim_trailing(char *s, int c) {
    if (s == nullptr || *s == '\0' || c == 0) {
        return s;
    }
    size_t n = std::strlen(s);
    while (n > 0 && trim_match(s[n - 1], c)) {
        s[--n] = '\0';
    }
    return s;
}

char *trim_leading(char *s, int c) {
    if (s == nullptr || *s == '\0' || c == 0) {
        return s;
    }
    size_t skip = 0;
    while (s[skip] != '\0' && trim_match(s[skip], c)) {
        ++skip;
    }
    if (skip > 0) {
        std::memmove(s, s + skip, std::strlen(s + skip) + 1);
    }
    return s;
}

char *trim_both(char *s, int c) { return trim_leading(trim_trailing(s, c), c); }

char *rs_trim_field(RSTREAM *rs, char *s) {
    trim_both(s, rs->field_delimiter);
    trim_both(s, ' ');
    trim_both(s, rs->text_delimiter);
    return s;
}

char *rs_take_field(RSTREAM *rs, uint16_t width) {
    if (rs->record_number == 0 && rs_read_record(rs) == nullptr) {
        return nullptr;
    }
    uint16_t w = 0;
    if (width == 0) {
        w = rs_next_field_width(rs);
    } else if (rs->column <= rs->record_length) {
        w = width;
    }
    if (rs_grow_field_buffer(rs, w) != 0) {
        return nullptr;
    }
    // Copy at most w characters, stopping at the record's terminator; the
    // rest of the field buffer up to position w is cleared.
    // The record buffer holds its text and a NUL at record_length, so no
    // more than the positions up to there are looked at.  Fields are short:
    // plain loops beat the library calls here.
    size_t copied = 0;
    char *dst = rs->field_buffer;
    if (rs->record_buffer != nullptr && w > 0 && rs->column <= rs->record_length) {
        const char *src = rs->record_buffer + rs->column;
        const size_t available = static_cast<size_t>(rs->record_length - rs->column) + 1;
        const size_t limit = w < available ? w : available;
        while (copied < limit && src[copied] != '\0') {
            dst[copied] = src[copied];
            ++copied;
        }
    }
    for (size_t k = copied; k <= w; ++k) {
        dst[k] = '\0';
    }
    rs_advance_field(rs, w > 0 ? w : 1);
    if (width == 0) {
        trim_field_text(rs, rs->field_buffer, copied);
    }
    return rs->field_buffer;
}

int rs_set_field_text(RSTREAM *rs, const char *text) {
    if (!rs_valid(rs)) {
        return raise_einval();
    }
    if (text == nullptr) {
        return rs_raise_error(rs, RS_ERR_INVALID_ARGUMENT);
    }
    const size_t length = std::strlen(text);
    if (rs->field_buffer == nullptr || rs->field_capacity < length) {
        const uint32_t size =
            length > kMaxCapacity ? kMaxCapacity + 1 : static_cast<uint32_t>(length);
        const int result = rs_grow_field_buffer(rs, size);
        if (result != 0) {
            return result;
        }
    }
    std::memmove(rs->field_buffer, text, length + 1);
    rs_clear_error(rs);
    return 0;
}

int rs_set_record_size(RSTREAM *rs, uint16_t size) {
    if (!rs_valid(rs)) {
        return raise_einval();
    }
    return rs_grow_record_buffer(rs, size);
}

int rs_set_field_size(RSTREAM *rs, uint16_t size) {
    if (!rs_valid(rs)) {
        return raise_einval();
    }
    return rs_grow_field_buffer(rs, size);
}

int rs_skip_fields(RSTREAM *rs, uint16_t count) {
    if (rs_check_mode(rs, 0) != 0) {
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

} // extern "C"
