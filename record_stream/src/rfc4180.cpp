// The RFC 4180 dialect: CSV as spreadsheets, scripts and other programs write
// it.  Python's csv.reader with strict=True is the reference; Go's
// encoding/csv agrees with it except where noted here:
//  - Every field delimiter ends exactly one field, whatever the delimiter
//    (a space or a tab too): no runs, no white space skipped or trimmed.
//  - A field that begins with the text delimiter is in text delimiters: it
//    ends at a text delimiter that is not doubled, a doubled one stands for
//    one, and field delimiters and line ends inside it are data, kept byte
//    for byte (CR LF stays CR LF; Go makes it LF).
//  - After the closing text delimiter only the field delimiter or the end of
//    the record may follow; anything else, and the end of the input inside
//    text delimiters, makes the field malformed (both peers fail there).
//  - In a field that does not begin with it, the text delimiter is data (Go
//    refuses such a "bare" quote).
//  - An empty line is a record without fields (Go skips it).
//  - A record ends at LF or CR LF, or at the end of the input (a CR just
//    before it is dropped, as both peers do).  A CR alone outside text
//    delimiters is data, as Go has it: Python, reading with newline='', ends
//    the record there.
//  - A UTF-8 byte-order mark at the start of the input is no part of the
//    first field (Python drops it with the utf-8-sig encoding).
//  - A text delimiter of ' ', or one equal to the field delimiter, means
//    that fields have none.

#include "record_stream_internal.h"
#include "rs_common.h"
#include "rs_plain_field.h"
#include "rs_rfc4180.h"

#include <cstring>

namespace rs_detail {
namespace {

// The bytes [i, n) of t hold c at the returned index, else n.
uint32_t find(const char *t, uint32_t i, uint32_t n, int c) {
    if (i >= n) {
        return n;
    }
    const void *p = std::memchr(t + i, c, n - i);
    return p != nullptr ? static_cast<uint32_t>(static_cast<const char *>(p) - t) : n;
}

// A field of the record text [0, text_length): its raw bytes [begin, end),
// where the next field begins (length + 1 when this is the last; length is
// record_length), and whether it is malformed.  For a well-formed field in
// text delimiters, close is the index of the closing one.
struct Span {
    uint32_t begin;
    uint32_t end;
    uint32_t next;
    uint32_t close;
    bool quoted;
    bool malformed;
};

// The field at column c, which is at most text_length.
Span span_at(const char *t, uint32_t text_length, uint32_t length, uint32_t c, int fd, int td) {
    Span s{c, text_length, length + 1u, 0, false, false};
    uint32_t from = c;
    if (c < text_length && rfc_quoting(fd, td) && t[c] == static_cast<char>(td)) {
        uint32_t i = c + 1;
        for (;;) {
            const uint32_t j = find(t, i, text_length, td);
            if (j == text_length) {
                s.malformed = true; // no closing text delimiter
                return s;
            }
            if (j + 1 < text_length && t[j + 1] == static_cast<char>(td)) {
                i = j + 2; // a doubled text delimiter
                continue;
            }
            if (j + 1 == text_length) {
                s.quoted = true;
                s.close = j;
                return s;
            }
            if (t[j + 1] == static_cast<char>(fd)) {
                s.quoted = true;
                s.close = j;
                s.end = j + 1;
                s.next = j + 2;
                return s;
            }
            // Something else follows the closing text delimiter: the field
            // runs on, malformed, to the next field delimiter.
            s.malformed = true;
            from = j + 1;
            break;
        }
    }
    const uint32_t d = find(t, from, text_length, fd);
    if (d < text_length) {
        s.end = d;
        s.next = d + 1;
    }
    return s;
}

Span span_of_next(const RSTREAM *rs) {
    return span_at(rs->record_buffer, rs_state(rs)->text_length, rs->record_length, rs->column,
                   rs->field_delimiter, rs->text_delimiter);
}

// The text of a well-formed quoted field, [begin + 1, close) with each
// doubled text delimiter made one, into dst; its length.
size_t undouble(const char *t, const Span &s, int td, char *dst) {
    size_t n = 0;
    uint32_t i = s.begin + 1;
    while (i < s.close) {
        const uint32_t j = find(t, i, s.close, td);
        const uint32_t stop = j < s.close ? j + 1 : s.close; // one of the pair is kept
        std::memcpy(dst + n, t + i, stop - i);
        n += stop - i;
        i = stop + (j < s.close ? 1 : 0);
    }
    return n;
}

} // namespace

Quote rfc_scan(const char *t, uint32_t i, uint32_t n, int fd, int td, Quote q) {
    if (!rfc_quoting(fd, td)) {
        return Quote::kBare;
    }
    // From one text delimiter to the next: only they change whether the
    // scan stands in text.
    const char f = static_cast<char>(fd);
    const char d = static_cast<char>(td);
    while (i < n) {
        if (q == Quote::kInText) {
            const uint32_t j = find(t, i, n, td);
            if (j == n) {
                return q;
            }
            q = Quote::kAfterText;
            i = j + 1;
        } else if (q == Quote::kAfterText) {
            // A second text delimiter stands for one; anything else closes.
            q = t[i] == d ? Quote::kInText : t[i] == f ? Quote::kStart : Quote::kBare;
            ++i;
        } else {
            const uint32_t j = find(t, i, n, td);
            if (j == n) {
                return t[n - 1] == f ? Quote::kStart : Quote::kBare;
            }
            // It opens text at the start of a field, and is data elsewhere.
            const bool opens = j == i ? q == Quote::kStart : t[j - 1] == f;
            q = opens ? Quote::kInText : Quote::kBare;
            i = j + 1;
        }
    }
    return q;
}

bool rfc_has_field(const RSTREAM *rs) {
    const uint32_t text_length = rs_state(rs)->text_length;
    return text_length > 0 && rs->column <= text_length && rs->record_buffer != nullptr;
}

char *take_rfc_field(RSTREAM *rs) {
    if (rs->record_number == 0 && rs_read_record(rs) == nullptr) {
        return nullptr;
    }
    if (!rfc_has_field(rs)) {
        // No field left, or an empty line: an empty text, the column where
        // it is.
        if (rs_grow_field_buffer(rs, 0) != 0) {
            return nullptr;
        }
        rs->field_buffer[0] = '\0';
        rs->field_number = add_saturated(rs->field_number, 1);
        return rs->field_buffer;
    }
    Span s = span_of_next(rs);
    while (rs->field_buffer == nullptr || rs->field_capacity < s.end - s.begin) {
        if (rs_grow_field_buffer(rs, s.end - s.begin) != 0) {
            return nullptr;
        }
        // The growth may have run the error handler: the record is looked
        // at afresh.
        if (!rfc_has_field(rs)) {
            return take_rfc_field(rs);
        }
        s = span_of_next(rs);
    }
    const char *t = rs->record_buffer;
    char *dst = rs->field_buffer;
    size_t n = 0;
    if (s.quoted) {
        n = undouble(t, s, rs->text_delimiter, dst);
    } else {
        n = s.end - s.begin;
        std::memcpy(dst, t + s.begin, n);
    }
    dst[n] = '\0';
    rs->column = static_cast<uint16_t>(s.next); // at most record_length + 1
    rs->field_number = add_saturated(rs->field_number, 1);
    if (s.malformed) {
        // The raw text is in the field buffer while the handler runs.
        return rs_field_error(rs, RS_ERR_INVALID_DATA);
    }
    return dst;
}

char *take_rfc_next(RSTREAM *rs) {
    if (char *field = take_rfc_quick(rs)) {
        return field;
    }
    return take_rfc_field(rs);
}

int rfc_advance(RSTREAM *rs) {
    int result = -1;
    if (rfc_has_field(rs)) {
        rs->column = static_cast<uint16_t>(span_of_next(rs).next);
        result = 0;
    }
    rs->field_number = add_saturated(rs->field_number, 1);
    return result;
}

int rfc_field_count(const RSTREAM *rs) {
    const uint32_t text_length = rs_state(rs)->text_length;
    if (text_length == 0 || rs->record_buffer == nullptr) {
        return 0;
    }
    int count = 0;
    for (uint32_t c = 0; c <= text_length; ++count) {
        c = span_at(rs->record_buffer, text_length, rs->record_length, c, rs->field_delimiter,
                    rs->text_delimiter)
                .next;
    }
    return count;
}

} // namespace rs_detail
