// Record reading and field extraction: buffer growth, the line read with its
// continuation chunks, delimited and fixed-width fields, trimming, skipping,
// and replacement of the field text.

#include "record_stream_internal.h"
#include "rs_chars.h"
#include "rs_fields.h"
#include "rs_platform.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace {

using rs_detail::add_saturated;
using rs_detail::find_stop;
using rs_detail::take_plain;

#if defined(__GNUC__)
#define RS_ALWAYS_INLINE inline __attribute__((always_inline))
#define RS_NOINLINE __attribute__((noinline))
#else
#define RS_ALWAYS_INLINE inline
#define RS_NOINLINE
#endif

constexpr uint32_t kMaxCapacity = 65534;
constexpr uint32_t kFirstRecordCapacity = 80;
constexpr uint32_t kFirstFieldCapacity = 20;
constexpr uint32_t kChunk = 20;

// c matches a trim character: ' ' stands for any white space.
bool trim_match(char ch, int c) {
    const int code = static_cast<signed char>(ch);
    return c == ' ' ? rs_is_white(code) : code == c;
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

// Trims [*b, *e) from the back, then the front, of characters matching c:
// what trim_both does, without measuring the text again.
template <typename Match>
RS_ALWAYS_INLINE void trim_range_by(const char **b, const char **e, Match match) {
    while (*e > *b && match(static_cast<signed char>((*e)[-1]))) {
        --*e;
    }
    while (*b < *e && match(static_cast<signed char>(**b))) {
        ++*b;
    }
}

inline void trim_range(const char **b, const char **e, int c) {
    if (c == ' ') {
        trim_range_by(b, e, [](int x) { return rs_is_white(x); });
    } else if (c != 0) {
        trim_range_by(b, e, [c](int x) { return x == c; });
    }
}

constexpr uint32_t kNoNul = UINT32_MAX;          // the scan saw no NUL byte
constexpr uint32_t kNulUnknown = UINT32_MAX - 1; // the scan did not look for one

// Where a delimited field ends (the index of its field delimiter, or the
// record's length) and the first NUL byte before that, if the scan knows it.
struct FieldSpan {
    uint32_t end;
    uint32_t nul;
};

// The usual case: fd a printable or control code other than NUL and ' ', td
// another such code or ' ' for none.  Outside text the field ends at the
// field delimiter, and a text delimiter jumps to its partner; an unpaired one
// carries the field to the end of the record.  NUL bytes outside text are
// noted on the way; text is skipped with memchr, which does not look for them.
RS_ALWAYS_INLINE FieldSpan span_plain(const char *text, uint32_t i, uint32_t end, uint32_t readable,
                                      unsigned char fd, int td) {
    uint32_t nul = kNoNul;
    const unsigned char quote = td == ' ' ? fd : static_cast<unsigned char>(td);
    for (;;) {
        if (i < end) {
            const auto c = static_cast<unsigned char>(text[i]);
            if (c != fd && c != quote) {
                i = find_stop(text, i, end, readable, fd, quote);
            }
        }
        if (i == end || static_cast<unsigned char>(text[i]) == fd) {
            return {i, nul};
        }
        if (text[i] == '\0') {
            nul = nul == kNoNul ? i : nul;
            ++i;
            continue;
        }
        // An opening text delimiter: find its partner.
        if (nul == kNoNul) {
            nul = kNulUnknown;
        }
        const void *close = std::memchr(text + i + 1, quote, end - i - 1);
        if (close == nullptr) {
            return {end, nul};
        }
        i = static_cast<uint32_t>(static_cast<const char *>(close) - text) + 1;
    }
}

// The field starting at start (start < end) of rs's record.
RS_ALWAYS_INLINE FieldSpan field_span(const RSTREAM *rs, uint32_t start, uint32_t end) {
    const char *text = rs->record_buffer;
    uint32_t i = start;
    while (i < end && rs_is_white(text[i])) {
        ++i;
    }
    // Delimiter codes are 0 to 127 and bytes from 0x80 up are negative as
    // signed characters, so plain comparisons never match a high byte.
    const int fd = rs->field_delimiter;
    const int td = rs->text_delimiter;
    const bool field_white = fd == ' ';
    if (fd > 0 && fd < 128 && !field_white && fd != td && (td == ' ' || (td > 0 && td < 128))) {
        const uint32_t readable = static_cast<uint32_t>(rs->record_capacity) + 1;
        return span_plain(text, i, end, readable, static_cast<unsigned char>(fd), td);
    }
    if (td == ' ') {
        // No text delimiter: the field ends at the next field delimiter.
        if (field_white) {
            while (i < end && !rs_is_white(text[i])) {
                ++i;
            }
        } else {
            const void *hit = std::memchr(text + i, fd, end - i);
            i = hit != nullptr ? static_cast<uint32_t>(static_cast<const char *>(hit) - text) : end;
        }
    } else if (!field_white && fd != td) {
        for (; i < end; ++i) {
            const int c = static_cast<signed char>(text[i]);
            if (c == fd) {
                break;
            }
            if (c == td) {
                const void *close = std::memchr(text + i + 1, td, end - i - 1);
                if (close == nullptr) {
                    i = end;
                    break;
                }
                i = static_cast<uint32_t>(static_cast<const char *>(close) - text);
            }
        }
    } else {
        bool in_text = false;
        for (; i < end; ++i) {
            const int c = static_cast<signed char>(text[i]);
            in_text ^= c == td;
            if (!in_text && (field_white ? rs_is_white(c) : c == fd)) {
                break;
            }
        }
    }
    return {i, kNulUnknown};
}

// Every field: delimited (width 0) or fixed-width.
RS_NOINLINE char *take_field(RSTREAM *rs, uint16_t width) {
    // The field is the record's text from column, at most w characters and
    // up to the record's terminator.  The record buffer holds a NUL at
    // record_length, so nothing past it is looked at.
    const bool delimited = width == 0;
    uint32_t w = 0;
    FieldSpan span{0, kNulUnknown};
    if (delimited) {
        if (rs->record_buffer != nullptr && rs->column < rs->record_length) {
            span = field_span(rs, rs->column, rs->record_length);
            w = span.end - rs->column + 1;
        }
    } else if (rs->column <= rs->record_length) {
        w = width;
    }
    if (rs->field_buffer == nullptr || rs->field_capacity < w) {
        if (rs_grow_field_buffer(rs, w) != 0) {
            return nullptr;
        }
        span.nul = kNulUnknown; // the error handler may have changed the record
    }
    const uint32_t column = rs->column;
    const uint32_t record_length = rs->record_length;
    const char *src = rs->record_buffer;
    size_t length = 0;
    if (src != nullptr && w > 0 && column <= record_length) {
        src += column;
        if (span.nul != kNulUnknown) {
            // The scan has measured the text already: it stops at its first
            // NUL, else takes the delimiter too, or the terminator's place.
            if (span.nul != kNoNul) {
                length = span.nul - column;
            } else {
                length = (span.end < record_length || src[w - 1] != '\0') ? w : w - 1;
            }
        } else {
            const size_t available = static_cast<size_t>(record_length - column) + 1;
            const size_t limit = w < available ? w : available;
            const void *nul = std::memchr(src, '\0', limit);
            length =
                nul != nullptr ? static_cast<size_t>(static_cast<const char *>(nul) - src) : limit;
        }
    }
    // A delimited field is trimmed where it stands, and only what is left
    // is copied; the field buffer is cleared up to position w behind it.
    const char *b = src;
    const char *e = src + length;
    if (delimited) {
        trim_range(&b, &e, rs->field_delimiter);
        trim_range(&b, &e, ' ');
        trim_range(&b, &e, rs->text_delimiter);
    }
    const auto n = static_cast<size_t>(e - b);
    char *dst = rs->field_buffer;
    if (n > 0) {
        std::memcpy(dst, b, n);
    }
    dst[n] = '\0';
    if (w > n) {
        dst[w] = '\0';
        if (w - n - 1 <= 8) {
            for (size_t k = n + 1; k < w; ++k) {
                dst[k] = '\0';
            }
        } else {
            std::memset(dst + n + 1, 0, w - n - 1);
        }
    }
    // The column moves past the field (at least one character, and only
    // while it is within the record) and the field is counted.
    if (column <= record_length) {
        rs->column = add_saturated(rs->column, w > 1 ? w : 1);
    }
    rs->field_number = add_saturated(rs->field_number, 1);
    return dst;
}

} // namespace

extern "C" {

int rs_grow_record_buffer(RSTREAM *rs, uint32_t size) {
    return grow_buffer(rs, &rs->record_buffer, &rs->record_capacity, size, kFirstRecordCapacity);
}

int rs_grow_field_buffer(RSTREAM *rs, uint32_t size) {
    if (rs->field_buffer != nullptr && rs->field_capacity >= size) {
        return 0; // the common case: big enough already
    }
    return grow_buffer(rs, &rs->field_buffer, &rs->field_capacity, size, kFirstFieldCapacity);
}

int rs_is_field_delim(const RSTREAM *rs, int c) {
    if (static_cast<unsigned>(c) >= 128) {
        return 0;
    }
    return rs->field_delimiter == ' ' ? rs_is_white(c) : c == rs->field_delimiter;
}

int rs_is_text_delim(const RSTREAM *rs, int c) {
    if (static_cast<unsigned>(c) >= 128) {
        return 0;
    }
    return rs->text_delimiter == ' ' ? rs_is_white(c) : c == rs->text_delimiter;
}

char *rs_read_record(RSTREAM *rs) {
    if (rs_check_read(rs) != 0) {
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
    // The stream's own end-of-input flag decides whether to read: once it is
    // cleared, the file is read again even where stdio's indicator is sticky.
    if (std::feof(rs->fp)) {
        std::clearerr(rs->fp);
    }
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
    if (rs->record_buffer == nullptr || start >= end) {
        return 0;
    }
    return static_cast<uint16_t>(field_span(rs, start, end).end - start + 1);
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
    if (width == 0) {
        char *plain = take_plain(rs);
        if (plain != nullptr) {
            return plain;
        }
    }
    return take_field(rs, width);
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

} // extern "C"
