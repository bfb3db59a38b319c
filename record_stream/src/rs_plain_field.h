// rs_plain_field.h -- the fast path for plain delimited fields, inline in
// the getters, its word search, and the entry every getter takes its field
// through.  The field rule itself is stated in fields.cpp; this path gives
// what the rule gives, for the fields it takes.  Not installed.
#ifndef RS_PLAIN_FIELD_H
#define RS_PLAIN_FIELD_H

#include "record_stream.h"
#include "rs_common.h"
#include "rs_numbers.h"
#include "rs_rfc4180.h"

#include <cstdint>
#include <cstring>

namespace rs_detail {

// Takes the next field by the rule, the slow way (fields.cpp): every field
// the fast paths do not take.
char *take_field_by_rule(RSTREAM *rs, uint16_t width);

// The shortcut for a delimited field in text delimiters (quoted_field.cpp),
// under its own contract: the field buffer, or null having changed nothing.
char *take_quoted_field(RSTREAM *rs);

// ---- The word search ----------------------------------------------------------

// The text delimiter of a stream that has none: equal to no character code.
constexpr int kNoQuote = 0x100;

#if RS_LITTLE_ENDIAN
constexpr uint64_t kOnes = UINT64_C(0x0101010101010101);
constexpr uint64_t kHighs = UINT64_C(0x8080808080808080);

// High bit set in each zero byte of y; no bit is set below the first one, so
// the lowest bit set marks the first zero byte exactly.
inline uint64_t zero_bytes(uint64_t y) { return (y - kOnes) & ~y & kHighs; }
#endif

// The first index in [i, end) holding a NUL byte, the byte quote (kNoQuote
// for none) or a field delimiter (fd ' ': any white space), else end.  Where
// the field delimiter is one byte, eight bytes are looked at a time while
// they lie within the first readable bytes of text.
RS_ALWAYS_INLINE uint32_t find_stop(const char *text, uint32_t i, uint32_t end, uint32_t readable,
                                    int fd, int quote) {
#if RS_LITTLE_ENDIAN
    if (fd != ' ') {
        // kNoQuote stands for the NUL byte here.
        const unsigned q = quote == kNoQuote ? 0u : static_cast<unsigned>(quote);
        const uint64_t field_word = kOnes * (static_cast<unsigned>(fd) & 0xFF);
        const uint64_t quote_word = kOnes * (q & 0xFF);
        const uint32_t words_end = readable < 8 ? 0 : readable - 7 < end ? readable - 7 : end;
        while (i < words_end) {
            uint64_t x;
            std::memcpy(&x, text + i, sizeof x);
            const uint64_t hits =
                zero_bytes(x ^ field_word) | zero_bytes(x ^ quote_word) | zero_bytes(x);
            if (hits != 0) {
                const uint32_t j = i + static_cast<uint32_t>(__builtin_ctzll(hits)) / 8;
                return j < end ? j : end;
            }
            i += 8;
        }
    }
#else
    (void)readable;
#endif
    for (; i < end; ++i) {
        const int c = code_at(text + i);
        if (c == 0 || c == quote || rs_detail::matches(c, fd)) {
            return i;
        }
    }
    return end;
}

// ---- The copy -----------------------------------------------------------------

// Positions from to w (both included) of dst, a buffer of room bytes,
// become NUL: eight at a time while the buffer holds them (the zeros may run
// past w), then one by one.
RS_ALWAYS_INLINE void clear_tail(char *dst, uint32_t from, uint32_t w, uint32_t room) {
    const uint64_t zero = 0;
    uint32_t k = from;
    while (k <= w && room - k >= 8) {
        std::memcpy(dst + k, &zero, sizeof zero);
        k += 8;
    }
    for (; k <= w; ++k) {
        dst[k] = '\0';
    }
}

// The text [b, b + n), which lies in the record buffer, moves into the field
// buffer, whose positions up to and including w are NUL behind it.
RS_ALWAYS_INLINE char *copy_text(RSTREAM *rs, const char *b, size_t n, uint32_t w) {
    char *dst = rs->field_buffer;
    const uint32_t room = uint32_t(rs->field_capacity) + 1;
#if RS_LITTLE_ENDIAN
    // A text of up to 16 bytes moves as two words, when both buffers hold 16
    // bytes there; the bytes behind it are stored as zeros.
    if (n <= 16 && room >= 16 &&
        static_cast<size_t>(rs->record_buffer + rs->record_capacity + 1 - b) >= 16) {
        uint64_t x[2];
        std::memcpy(x, b, sizeof x);
        if (n < 8) {
            x[0] &= (UINT64_C(1) << (8 * n)) - 1;
            x[1] = 0;
        } else if (n < 16) {
            x[1] &= (UINT64_C(1) << (8 * (n - 8))) - 1;
        }
        std::memcpy(dst, x, sizeof x);
        clear_tail(dst, 16, w, room);
        return dst;
    }
#endif
    if (n > 0) {
        std::memcpy(dst, b, n);
    }
    clear_tail(dst, static_cast<uint32_t>(n), w, room);
    return dst;
}

// The tail of the delimited shortcuts, the field's end found: where the
// field buffer holds w = stop - column + 1 characters, the text [b, b + n)
// of the record buffer moves into it with NUL in every position up to and
// including w, column becomes stop + 1 and field_number grows by 1
// (stopping at RS_MAX_COUNT); the result is the field buffer.  Otherwise it
// returns null, having changed nothing.  The quoted shortcut, out of line,
// ends with it; the plain, decimal and real shortcuts, inline in every
// getter, write the same steps out at their ends, as their contracts say
// (folded into this one, they cost 5 instructions per record of eight
// fields and up to 113 bytes of each getter), and the field model test
// holds all four to the rule.
RS_ALWAYS_INLINE char *finish_field(RSTREAM *rs, const char *b, size_t n, uint32_t column,
                                    uint32_t stop) {
    const uint32_t w = stop - column + 1;
    if (rs->field_buffer == nullptr || rs->field_capacity < w) {
        return nullptr;
    }
    char *dst = copy_text(rs, b, n, w);
    rs->column = static_cast<uint16_t>(stop + 1); // at most record_length + 1
    rs->field_number = add_saturated(rs->field_number, 1);
    return dst;
}

// ---- The plain field -------------------------------------------------------------

/*
   take_plain_field() takes the next delimited field when it is plain: from
   its first character after the leading white space up to the field
   delimiter (or the end of the record) that ends it, there is no text
   delimiter and no NUL byte.  Most fields are; the rule's loop would find
   the same end and, of its three trims, only the white space at the ends
   and the field delimiter itself would take anything.

   Entry assumptions:
        rs is live and open for reading, with no error pending (the
          getter's mode test has passed)
        the field asked for is delimited (width 0)
        every field of the stream lies in record_buffer, which holds
          record_capacity + 1 readable bytes, with NUL at record_length

   It checks, and returns null having changed nothing, unless:
        a record has been read (record_number != 0) and its buffer exists
        column < record_length
        the field is plain, its end found by find_stop() at index stop:
          stop == record_length, or
          text[stop] is a field delimiter that is neither NUL nor the text
            delimiter, or
          text[stop] is the NUL at record_length - 1 (where the line feed
            stood), and neither delimiter is NUL
        field_capacity >= w, w = stop - column + 1 (stop = record_length
          where the record ended first)

   On return, when the field was taken:
        field_buffer holds the text from the first non-white character to
          stop, less the white space at its back, NUL-terminated, with NUL
          in every position up to and including w
        column = stop + 1 (at most record_length + 1)
        field_number has grown by 1 (stopping at 65535)
        the result is field_buffer
   which is what take_field_by_rule() leaves for the same field.
 */
RS_ALWAYS_INLINE char *take_plain_field(RSTREAM *rs) {
    const char *text = rs->record_buffer;
    const uint32_t column = rs->column;
    const uint32_t length = rs->record_length;
    if (rs->record_number == 0 || text == nullptr || column >= length) {
        return nullptr;
    }
    const int fd = rs->field_delimiter;
    const int td = rs->text_delimiter;
    const int quote = td == ' ' ? kNoQuote : td;
    const uint32_t first = skip_white(text, column, length);
    const uint32_t readable = uint32_t(rs->record_capacity) + 1;
    uint32_t stop = find_stop(text, first, length, readable, fd, quote);
    const uint32_t text_end = stop;
    if (stop < length) {
        const int c = code_at(text + stop);
        if (c == 0) {
            if (stop + 1 != length || fd == 0 || td == 0) {
                return nullptr;
            }
            stop = length; // the field runs on to the end; its text ends here
        } else if (c == quote) {
            return nullptr;
        }
    }
    // finish_field(), written out.
    const uint32_t w = stop - column + 1;
    if (rs->field_buffer == nullptr || rs->field_capacity < w) {
        return nullptr;
    }
    const char *b = text + first;
    const char *e = text + text_end;
    while (e > b && is_white(code_at(e - 1))) {
        --e;
    }
    char *dst = copy_text(rs, b, static_cast<size_t>(e - b), w);
    rs->column = static_cast<uint16_t>(stop + 1); // at most record_length + 1
    rs->field_number = add_saturated(rs->field_number, 1);
    return dst;
}

// ---- The decimal field ------------------------------------------------------------

/*
   take_decimal_field() takes the next delimited field and converts it in
   one pass when it is a short decimal number: its text, from its first
   character after the leading white space (index first) on, is an optional
   minus sign (when minus is set) and one to sixteen decimal digits, ended by
   the field delimiter or by the end of the record.  Such a field is plain
   and has nothing to trim at its back, so take_plain_field() would take the
   same text; the digits are read as one or two words of the record buffer
   while they are found.

   Entry assumptions: those of take_plain_field(), and the caller's base is
   10.

   It checks, and returns null having changed nothing, unless:
        the byte order is little-endian (elsewhere it always declines)
        a record has been read (record_number != 0) and its buffer exists
        column < record_length
        the text delimiter is not a digit, and neither delimiter is '-'
          where the text has a minus sign
        the text at first is as above, read in words of eight bytes that
          lie within the first record_capacity + 1 bytes, and the byte
          behind its last digit (index end) is:
            the field delimiter, not NUL and not the text delimiter
              (stop = end), or
            where the field delimiter is not a digit: the NUL at
              record_length (stop = record_length), or the NUL at
              record_length - 1 where the line feed stood, with neither
              delimiter NUL (stop = record_length)
        field_capacity >= w, w = stop - column + 1

   On return, when the field was taken:
        everything take_plain_field() leaves for the same field: the text
          from first to end in field_buffer, NUL in every position up to
          and including w, column = stop + 1, field_number grown by 1
        *magnitude holds the value of the digits (below 10^16) and
          *negative whether a minus sign stood before them: the caller
          compares them with its limits
        the result is field_buffer
 */
RS_ALWAYS_INLINE char *take_decimal_field(RSTREAM *rs, bool minus, uint64_t *magnitude,
                                          bool *negative) {
#if RS_LITTLE_ENDIAN
    const char *text = rs->record_buffer;
    const uint32_t column = rs->column;
    const uint32_t length = rs->record_length;
    const int fd = rs->field_delimiter;
    const int td = rs->text_delimiter;
    if (rs->record_number == 0 || text == nullptr || column >= length || is_digit(td)) {
        return nullptr;
    }
    const uint32_t first = skip_white(text, column, length);
    uint32_t p = first;
    const bool minus_sign = text[p] == '-';
    if (minus_sign) {
        if (!minus || fd == '-' || td == '-') {
            return nullptr;
        }
        ++p;
    }
    // p <= record_length < readable.
    const uint32_t readable = uint32_t(rs->record_capacity) + 1;
    if (readable - p < 8) {
        return nullptr;
    }
    uint64_t value;
    unsigned behind;
    const unsigned n = read_short_decimal(text + p, readable - p, &value, &behind);
    if (n == 0) {
        return nullptr;
    }
    const uint32_t end = p + n;
    uint32_t stop = end;
    // A byte that is not a digit ended the digits: a field delimiter found
    // there is no digit either.
    if (behind != static_cast<unsigned>(fd) || behind == 0 || fd == td) {
        // The NUL where the line feed stood ends the record, unless a NUL
        // delimiter makes it a field delimiter: then the rule gives a field
        // ending there, and one more after it.
        if (behind != 0 || is_digit(fd) ||
            (end != length && (end + 1 != length || td == 0 || fd == 0))) {
            return nullptr;
        }
        stop = length;
    }
    // finish_field(), written out.
    const uint32_t w = stop - column + 1;
    if (rs->field_buffer == nullptr || rs->field_capacity < w) {
        return nullptr;
    }
    char *dst = copy_text(rs, text + first, end - first, w);
    rs->column = static_cast<uint16_t>(stop + 1); // at most record_length + 1
    rs->field_number = add_saturated(rs->field_number, 1);
    *magnitude = value;
    *negative = minus_sign;
    return dst;
#else
    (void)rs;
    (void)minus;
    (void)magnitude;
    (void)negative;
    return nullptr;
#endif
}

// c is a character the text of a decimal real may hold.
inline bool in_real_text(int c) {
    return is_digit(c) || c == '.' || c == '+' || c == '-' || c == 'e' || c == 'E';
}

/*
   take_real_field() takes the next delimited field and converts it in one
   pass when it is a decimal real that the real conversion's fast path reads
   (strtod_c_quick): from its first character after the leading white space
   (index first) on, a number up to index end, ended by the field delimiter
   or by the end of the record.  Such a field is plain and has nothing to
   trim at its back, so take_plain_field() would take the same text, and
   strtod_c would give the same value for it, with nothing behind it.

   Entry assumptions: those of take_plain_field().

   It checks, and returns null having changed nothing, unless:
        the byte order is little-endian (elsewhere it always declines)
        a record has been read (record_number != 0) and its buffer exists
        column < record_length
        neither delimiter is NUL, the two differ, and neither is a
          character a decimal real may hold (digits . + - e E)
        strtod_c_quick converts the text at first (reading no further than
          the first record_capacity + 1 bytes), and the byte at end is:
            a field delimiter (matches()) that is not the text delimiter
              (stop = end), or
            the NUL at record_length, or the NUL at record_length - 1 where
              the line feed stood (stop = record_length)
        field_capacity >= w, w = stop - column + 1

   On return, when the field was taken:
        everything take_plain_field() leaves for the same field: the text
          from first to end in field_buffer, NUL in every position up to
          and including w, column = stop + 1, field_number grown by 1
        *value holds the value strtod gives for the text, which set no
          errno: the caller compares it with its range
        the result is field_buffer
 */
RS_ALWAYS_INLINE char *take_real_field(RSTREAM *rs, double *value) {
#if RS_LITTLE_ENDIAN
    const char *text = rs->record_buffer;
    const uint32_t column = rs->column;
    const uint32_t length = rs->record_length;
    const int fd = rs->field_delimiter;
    const int td = rs->text_delimiter;
    if (rs->record_number == 0 || text == nullptr || column >= length || fd == 0 || td == 0 ||
        fd == td || in_real_text(fd) || in_real_text(td)) {
        return nullptr;
    }
    const uint32_t first = skip_white(text, column, length);
    const char *number_end = nullptr;
    double v = 0;
    if (!strtod_c_quick(text + first, text + rs->record_capacity + 1, &number_end, &v)) {
        return nullptr;
    }
    // The number holds no NUL byte, so it ends at record_length at the latest.
    const uint32_t end = static_cast<uint32_t>(number_end - text);
    const int quote = td == ' ' ? kNoQuote : td;
    const int behind = code_at(number_end);
    uint32_t stop = end;
    if (behind == 0) {
        if (end != length && end + 1 != length) {
            return nullptr;
        }
        stop = length;
    } else if (behind == quote || !matches(behind, fd)) {
        return nullptr;
    }
    // finish_field(), written out.
    const uint32_t w = stop - column + 1;
    if (rs->field_buffer == nullptr || rs->field_capacity < w) {
        return nullptr;
    }
    char *dst = copy_text(rs, text + first, end - first, w);
    rs->column = static_cast<uint16_t>(stop + 1); // at most record_length + 1
    rs->field_number = add_saturated(rs->field_number, 1);
    *value = v;
    return dst;
#else
    (void)rs;
    (void)value;
    return nullptr;
#endif
}

// ---- The RFC 4180 field ----------------------------------------------------------

/*
   take_rfc_quick() takes the next field of an RFC 4180 record when it is
   plain or simply quoted, the dialect's commonest fields: the rule
   (take_rfc_field, rfc4180.cpp) gives the same.

   Entry assumptions: those of take_plain_field(), and the current record
   is of the RFC 4180 dialect: its text, without its line end, is
   text_length (T) bytes, NUL behind them.

   It checks, and returns null having changed nothing, unless:
        a record has been read and its buffer exists; column < T
        the field delimiter is neither ' ' (which means white space to the
          plain shortcuts) nor NUL
        the byte at column is the text delimiter, the field has text
          delimiters (rfc_quoting) and take_quoted_field() takes it: no
          white space is skipped before a text delimiter, and what that
          shortcut accepts (a closing text delimiter, not doubled, followed
          by the field delimiter or the end of the record) is a
          well-formed field of the dialect, ending where the rule ends it;
        or it is not the text delimiter and, from column, the first field
          delimiter or NUL byte is the field delimiter, or there is neither
          before T (stop = T)
        field_capacity >= stop - column

   On return, when the field was taken by the second way:
        field_buffer holds the bytes from column to stop, NUL-terminated
        column = stop + 1 when stop < T, else record_length + 1
        field_number has grown by 1 (stopping at 65535)
        the result is field_buffer
 */
RS_ALWAYS_INLINE char *take_rfc_quick(RSTREAM *rs) {
    const char *text = rs->record_buffer;
    const uint32_t column = rs->column;
    const uint32_t end = rs_state(rs)->text_length;
    const int fd = rs->field_delimiter;
    const int td = rs->text_delimiter;
    if (rs->record_number == 0 || text == nullptr || column >= end || fd == ' ' || fd == 0) {
        return nullptr;
    }
    if (code_at(text + column) == td && rfc_quoting(fd, td)) {
        return take_quoted_field(rs);
    }
    const uint32_t readable = uint32_t(rs->record_capacity) + 1;
    const uint32_t stop = find_stop(text, column, end, readable, fd, kNoQuote);
    if (stop < end && text[stop] == '\0') {
        return nullptr; // a NUL byte in the field
    }
    const uint32_t n = stop - column;
    if (rs->field_buffer == nullptr || rs->field_capacity < n) {
        return nullptr;
    }
    char *dst = copy_text(rs, text + column, n, n);
    rs->column = static_cast<uint16_t>(stop < end ? stop + 1 : uint32_t(rs->record_length) + 1);
    rs->field_number = add_saturated(rs->field_number, 1);
    return dst;
}

// The next field of an RFC 4180 record begins a number that the one-pass
// takes of a decimal integer or real may take: no white space is skipped
// before it, and the field delimiter is neither ' ' nor NUL.
inline bool rfc_number_ahead(const RSTREAM *rs) {
    const int fd = rs->field_delimiter;
    if (rs->record_number == 0 || rs->record_buffer == nullptr || fd == ' ' || fd == 0 ||
        rs->column >= rs_state(rs)->text_length) {
        return false;
    }
    const int c = code_at(rs->record_buffer + rs->column);
    return is_digit(c) || c == '-' || c == '+' || c == '.';
}

// The next field of an RFC 4180 record, out of the plain path's line
// (rfc4180.cpp): take_rfc_quick(), else take_rfc_field().
char *take_rfc_next(RSTREAM *rs);

// The entry every getter, and rs_take_field, takes its field through:
// delimited (width 0) and trimmed, or fixed-width and untrimmed; a
// delimited field of an RFC 4180 record by its own rule (take_rfc_field).  Reads the
// first record if none was read.  Returns the field buffer, or null.
RS_ALWAYS_INLINE char *take_field(RSTREAM *rs, uint16_t width) {
    if (width == 0) {
        if (RS_UNLIKELY(rs_rfc_record(rs))) {
            return take_rfc_next(rs);
        }
        if (char *field = take_plain_field(rs)) {
            return field;
        }
        if (char *field = take_quoted_field(rs)) {
            return field;
        }
    }
    return take_field_by_rule(rs, width);
}

} // namespace rs_detail

#endif // RS_PLAIN_FIELD_H
