// Record reading and field extraction: buffer growth, the line read with its
// continuation chunks, delimited and fixed-width fields, trimming, skipping,
// and replacement of the field text.

#include "record_stream_internal.h"
#include "rs_common.h"
#include "rs_fields.h"
#include "rs_platform.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace {

using rs_detail::add_saturated;

constexpr uint32_t kMaxCapacity = 65534;
constexpr uint32_t kFirstRecordCapacity = 80;
constexpr uint32_t kFirstFieldCapacity = 20;
constexpr uint32_t kChunk = 20;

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
                // A refused registration runs the warning handler, which
                // might close the stream.
                rs_register_cleanup(rs);
                if (!rs_live(rs)) {
                    return EINVAL;
                }
            }
            return 0;
        }
        const int result = rs_raise_error(rs, RS_ERR_NO_MEMORY);
        if (result != 0) {
            return result;
        }
    }
}

// A field in text delimiters, with nothing but white space around them,
// has the text between them once trimmed: no NUL byte and no other text
// delimiter in it, a text delimiter that is printable and not the field
// delimiter.  Returns false for every other field.
bool quoted_field(const char *text, uint32_t first, uint32_t end, uint32_t readable,
                  const rs_detail::Stops &stops, rs_detail::Span *span) {
    const int quote = stops.quote;
    if (quote <= ' ' || quote >= 127 || quote == stops.fd ||
        rs_detail::code_at(text + first) != quote) {
        return false;
    }
    const uint32_t close = stops.next(text, first + 1, end, readable, true);
    if (close == end || rs_detail::code_at(text + close) != quote) {
        return false;
    }
    // Most often the field delimiter follows at once.
    const bool next_is_fd =
        close + 1 < end && rs_detail::code_at(text + close + 1) == stops.fd && stops.fd != 0;
    uint32_t k = next_is_fd ? close + 1 : stops.next(text, close + 1, end, readable, false);
    uint32_t stop = k + 1;
    if (k == end) {
        stop = end;
    } else if (text[k] == '\0') {
        // Only where it stands for the line feed, with the record's end next.
        if (stops.fd == 0) {
            stop = k;
        } else if (k + 1 == end) {
            stop = k;
            k = end;
        } else {
            return false;
        }
    } else if (rs_detail::code_at(text + k) == quote ||
               (rs_detail::code_at(text + k) != stops.fd && stops.fd != ' ')) {
        return false; // another text delimiter, or only a candidate byte
    }
    for (uint32_t j = close + 1; j < stop && j < k; ++j) {
        if (!rs_detail::is_white(text[j])) {
            return false;
        }
    }
    *span = {k, stop, first + 1, close, rs_detail::Span::kQuoted};
    return true;
}

// How a line read ended.
enum class Line {
    kRecord, // a record is in the buffer, its line feeds removed
    kEnd,    // no record: the end of input, or a read error
    kLost,   // the buffer could not grow to hold the line
};

// A read that stopped short of a line feed because of a read error (EAGAIN on
// a non-blocking input, say): the line is incomplete, and is no record.
bool cut_short(FILE *f) { return std::ferror(f) != 0; }

// Reads the next line into the record buffer, growing it by a chunk at a
// time until the line feed arrives.  The count of bytes read, not strlen,
// measures the line, so that a NUL byte in the line cannot make the rest of
// it look like a new record.  stdio's end-of-file indicator is left as it
// is: once it is set, the next read meets the end at once (a terminal's
// second end-of-file after a partial line ends the input), whatever the C
// library's fgets makes of it, until the caller clears the stream's
// end-of-input flag.
Line read_line(RSTREAM *rs) {
    if (std::feof(rs->fp)) {
        return Line::kEnd;
    }
    size_t length = rs_read_line(rs->fp, rs->record_buffer, rs->record_capacity);
    if (length == 0) {
        return Line::kEnd;
    }
    for (;;) {
        rs->record_length = static_cast<uint16_t>(length);
        if (rs->record_buffer[length - 1] == '\n') {
            break;
        }
        char chunk[kChunk + 1];
        const size_t got = std::feof(rs->fp) ? 0 : rs_read_line(rs->fp, chunk, sizeof chunk);
        if (got == 0) {
            if (cut_short(rs->fp)) {
                return Line::kEnd;
            }
            break; // the last line, without a line feed
        }
        if (rs_grow_record_buffer(rs, rs->record_capacity + kChunk) != 0) {
            return Line::kLost;
        }
        std::memcpy(rs->record_buffer + length, chunk, got + 1);
        length += got;
    }
    while (length > 0 && rs->record_buffer[length - 1] == '\n') {
        rs->record_buffer[--length] = '\0';
    }
    return Line::kRecord;
}

// Reads up to and including the next line feed, or to the end of input.
void skip_rest_of_line(FILE *f) {
    char buffer[256];
    for (;;) {
        const size_t got = rs_read_line(f, buffer, sizeof buffer);
        if (got == 0 || buffer[got - 1] == '\n') {
            return;
        }
    }
}

} // namespace

rs_detail::Span rs_detail::scan_on(const char *text, uint32_t first, uint32_t i, uint32_t end,
                                   uint32_t readable, int fd, int td) {
    const Stops stops(fd, td == ' ' ? kNoQuote : td);
    Span span;
    if (i == first && quoted_field(text, first, end, readable, stops, &span)) {
        return span;
    }
    if (text[i] == '\0' && i + 1 == end && stops.fd != 0 && stops.quote != 0) {
        // The NUL that stands for the line feed: a plain field to the end.
        return {end, i, first, i, Span::kPlain};
    }
    uint32_t nul = UINT32_MAX;
    bool in_text = false;
    for (;;) {
        const int c = code_at(text + i);
        if (c == 0 && nul == UINT32_MAX) {
            nul = i;
        }
        if (c == stops.quote) {
            in_text = !in_text;
        }
        if (!in_text && is_delim(c, stops.fd)) {
            break;
        }
        i = stops.next(text, i + 1, end, readable, in_text);
        if (i == end) {
            break; // the byte at the record's length is its terminator
        }
    }
    const uint32_t stop = i < end ? i + 1 : end;
    return {i, nul < stop ? nul : stop, first, first, Span::kTrim};
}

char *rs_detail::take_other(RSTREAM *rs, uint16_t width, const Start *scanned) {
    if (rs->record_number == 0 && rs_read_record(rs) == nullptr) {
        return nullptr;
    }
    const char *text = rs->record_buffer;
    const uint32_t column = rs->column;
    const uint32_t length = rs->record_length;
    const bool delimited = width == 0;
    uint32_t w = 0;
    Span span{column, column, 0, 0, Span::kQuoted}; // no field left: an empty text
    if (scanned != nullptr) {
        span = span_from(text, *scanned, length, uint32_t(rs->record_capacity) + 1,
                         rs->field_delimiter, rs->text_delimiter);
        w = span.end - column + 1;
    } else if (!delimited) {
        w = column <= length ? width : 0;
    } else if (text != nullptr && column < length) {
        span = scan_field(text, column, length, uint32_t(rs->record_capacity) + 1,
                          rs->field_delimiter, rs->text_delimiter);
        w = span.end - column + 1;
    }
    const char *b = text;
    const char *e = text;
    if (!delimited || text == nullptr || rs->field_buffer == nullptr || rs->field_capacity < w) {
        if (rs->field_buffer == nullptr || rs->field_capacity < w) {
            if (rs_grow_field_buffer(rs, w) != 0) {
                return nullptr;
            }
        }
        // The growth may have run the error handler: the text is measured
        // afresh, at most w characters from column up to the first NUL byte.
        const uint32_t now = rs->column;
        const uint32_t now_length = rs->record_length;
        b = rs->record_buffer;
        e = b;
        if (b != nullptr && w > 0 && now <= now_length) {
            b += now;
            const size_t available = static_cast<size_t>(now_length - now) + 1;
            const size_t limit = w < available ? w : available;
            const void *nul = std::memchr(b, '\0', limit);
            e = nul != nullptr ? static_cast<const char *>(nul) : b + limit;
        }
        if (delimited) {
            trim_field(b, e, rs->field_delimiter, rs->text_delimiter);
        }
    } else {
        trimmed_text(text, column, span, rs->field_delimiter, rs->text_delimiter, b, e);
    }
    return store_field(rs, b, static_cast<size_t>(e - b), w);
}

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
    return rs_detail::is_delim(c, rs->field_delimiter);
}

int rs_is_text_delim(const RSTREAM *rs, int c) {
    return rs_detail::is_delim(c, rs->text_delimiter);
}

char *rs_read_record(RSTREAM *rs) {
    if (rs_check_read(rs) != 0) {
        return nullptr;
    }
    if (rs->record_buffer == nullptr && rs_grow_record_buffer(rs, kFirstRecordCapacity) != 0) {
        return nullptr;
    }
    for (;;) {
        rs->field_number = 0;
        rs->column = 0;
        ++rs->record_number;
        rs->record_length = 0;
        rs->record_buffer[0] = '\0';
        if (rs->flags & RS_FLAG_EOF) {
            return nullptr;
        }
        switch (read_line(rs)) {
        case Line::kRecord:
            return rs->record_buffer;
        case Line::kEnd:
            rs->record_length = 0;
            rs->record_buffer[0] = '\0';
            rs->flags |= RS_FLAG_EOF;
            return nullptr;
        case Line::kLost:
            break;
        }
        // The record buffer could not hold the line.  No part of it is a
        // record: the rest of it is read and dropped, and the record stays
        // empty.  With the error pending the read fails; a handler that
        // cleared it lets the read go on with the next line, the lost record
        // keeping its number.
        if (!rs_live(rs)) {
            return nullptr; // the handler closed the stream
        }
        rs->record_length = 0;
        rs->record_buffer[0] = '\0';
        skip_rest_of_line(rs->fp);
        if (rs_error_field(rs) != 0) {
            return nullptr;
        }
    }
}

uint16_t rs_next_field_width(RSTREAM *rs) {
    const uint32_t start = rs->column;
    const uint32_t end = rs->record_length;
    if (rs->record_buffer == nullptr || start >= end) {
        return 0;
    }
    const rs_detail::Span span =
        rs_detail::scan_field(rs->record_buffer, start, end, uint32_t(rs->record_capacity) + 1,
                              rs->field_delimiter, rs->text_delimiter);
    return static_cast<uint16_t>(span.end - start + 1);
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

char *rs_trim_trailing(char *s, int c) {
    if (s == nullptr) {
        return s;
    }
    const char *end = s + std::strlen(s);
    const char *e = end;
    rs_detail::trim_back(s, e, c);
    std::memset(s + (e - s), 0, static_cast<size_t>(end - e));
    return s;
}

char *rs_trim_leading(char *s, int c) {
    if (s == nullptr) {
        return s;
    }
    const char *b = s;
    const char *e = s + std::strlen(s);
    rs_detail::trim_front(b, e, c);
    if (b != s) {
        std::memmove(s, b, static_cast<size_t>(e - b) + 1);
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
    rs_detail::trim_field(b, e, rs->field_delimiter, rs->text_delimiter);
    const auto n = static_cast<size_t>(e - b);
    std::memmove(s, b, n);
    s[n] = '\0';
    return s;
}

char *rs_take_field(RSTREAM *rs, uint16_t width) { return rs_detail::take_field(rs, width); }

int rs_set_field_text(RSTREAM *rs, const char *text) {
    if (!rs_live(rs)) {
        return rs_raise_einval();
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
    if (!rs_live(rs)) {
        return rs_raise_einval();
    }
    return rs_grow_record_buffer(rs, size);
}

int rs_set_field_size(RSTREAM *rs, uint16_t size) {
    if (!rs_live(rs)) {
        return rs_raise_einval();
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
