// rs_fields.h -- the field scanner: the rules that split a record into
// delimited fields (field and text delimiters, an unpaired text delimiter,
// NUL bytes) and trim them, written once.  rs_take_field and every getter
// take their fields through take_field below; rs_next_field_width,
// rs_trim_field, the rs_trim_* functions and the delimiter tests are thin
// wrappers over the same pieces.  Not installed.
#ifndef RS_FIELDS_H
#define RS_FIELDS_H

#include "record_stream.h"
#include "rs_common.h"

#include <cstdint>
#include <cstring>

namespace rs_detail {

// field_number and column stop at 65535 instead of wrapping.
inline uint16_t add_saturated(uint16_t a, uint32_t b) {
    const uint32_t sum = a + b;
    return sum > 65535 ? uint16_t(65535) : static_cast<uint16_t>(sum);
}

// ---- Characters and delimiters ----------------------------------------------

// The character code c (a byte taken as a signed character) matches the
// delimiter or trim character d: ' ' stands for any white space.
inline bool matches(int c, int d) { return d == ' ' ? is_white(c) : c == d; }

// The delimiter tests: no code from 128 up is a delimiter.
inline bool is_delim(int c, int d) { return static_cast<unsigned>(c) < 128 && matches(c, d); }

inline int code_at(const char *p) { return static_cast<signed char>(*p); }

// The text delimiter of a stream that has none: equal to no character code.
constexpr int kNoQuote = 0x100;

// ---- Trimming ---------------------------------------------------------------

// [b, e) loses every character matching c at its back, then at its front;
// c == 0 trims nothing.
template <typename Match>
RS_ALWAYS_INLINE void trim_back_by(const char *b, const char *&e, Match m) {
    while (e > b && m(code_at(e - 1))) {
        --e;
    }
}

template <typename Match>
RS_ALWAYS_INLINE void trim_front_by(const char *&b, const char *e, Match m) {
    while (b < e && m(code_at(b))) {
        ++b;
    }
}

RS_ALWAYS_INLINE void trim_back(const char *b, const char *&e, int c) {
    if (c == ' ') {
        trim_back_by(b, e, [](int x) { return is_white(x); });
    } else if (c != 0) {
        trim_back_by(b, e, [c](int x) { return x == c; });
    }
}

RS_ALWAYS_INLINE void trim_front(const char *&b, const char *e, int c) {
    if (c == ' ') {
        trim_front_by(b, e, [](int x) { return is_white(x); });
    } else if (c != 0) {
        trim_front_by(b, e, [c](int x) { return x == c; });
    }
}

RS_ALWAYS_INLINE void trim_range(const char *&b, const char *&e, int c) {
    trim_back(b, e, c);
    trim_front(b, e, c);
}

// A delimited field's trims, in their order: field delimiters, white space,
// then text delimiters.  So white space just inside text delimiters stays.
RS_ALWAYS_INLINE void trim_field(const char *&b, const char *&e, int fd, int td) {
    trim_range(b, e, fd);
    trim_range(b, e, ' ');
    trim_range(b, e, td);
}

// ---- Finding the end of a field -----------------------------------------------

#if RS_LITTLE_ENDIAN
constexpr uint64_t kOnes = UINT64_C(0x0101010101010101);
constexpr uint64_t kHighs = UINT64_C(0x8080808080808080);

// High bit set in each zero byte of y; no bit is set below the first one.
inline uint64_t zero_bytes(uint64_t y) { return (y - kOnes) & ~y & kHighs; }
#endif

// Finds the bytes that may end a field's scan: a NUL byte, the text
// delimiter (kNoQuote for none), and, outside text, a field delimiter.
// Where the field delimiter is one byte, eight bytes are looked at a time
// while they lie within the readable size of the buffer.
struct Stops {
    int fd;
    int quote;
#if RS_LITTLE_ENDIAN
    bool words;
    uint64_t field_word;
    uint64_t quote_word;
#endif

    RS_ALWAYS_INLINE Stops(int field_delim, int text_quote) : fd(field_delim), quote(text_quote) {
#if RS_LITTLE_ENDIAN
        // kNoQuote stands for the NUL byte here.  The bytes found are only
        // candidates: the scan compares each with the codes themselves.
        const unsigned q = quote == kNoQuote ? 0u : static_cast<unsigned>(quote);
        words = fd != ' ';
        field_word = kOnes * (static_cast<unsigned>(fd) & 0xFF);
        quote_word = kOnes * (q & 0xFF);
#endif
    }

    // The first index in [i, end) holding such a byte, else end.
    RS_ALWAYS_INLINE uint32_t next(const char *text, uint32_t i, uint32_t end, uint32_t readable,
                                   bool in_text) const {
#if RS_LITTLE_ENDIAN
        if (words || in_text) {
            const uint64_t outside = in_text ? quote_word : field_word;
            const uint32_t words_end = readable < 8 ? 0 : readable - 7 < end ? readable - 7 : end;
            while (i < words_end) {
                uint64_t x;
                std::memcpy(&x, text + i, sizeof x);
                const uint64_t hits =
                    zero_bytes(x ^ outside) | zero_bytes(x ^ quote_word) | zero_bytes(x);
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
            if (c == 0 || c == quote || (!in_text && is_delim(c, fd))) {
                return i;
            }
        }
        return end;
    }
};

// Where the delimited field that starts at start (< end, the record's length)
// ends, and where its text lies.
struct Span {
    enum Text : uint8_t {
        kPlain,  // [b, e) less the white space at its back
        kQuoted, // [b, e) as it is
        kTrim,   // [start, stop) with the three trims applied
    };
    uint32_t end;  // the index of the field delimiter that ends it, or the record's length
    uint32_t stop; // the first NUL byte in [start, end], else end + 1 (the delimiter)
    uint32_t b;
    uint32_t e;
    Text text;
};

// The rest of a scan that met a text delimiter or a NUL byte at i, with the
// in-text state flipping at each text delimiter (defined in records.cpp).
Span scan_on(const char *text, uint32_t first, uint32_t i, uint32_t end, uint32_t readable, int fd,
             int td);

// The start of a field's scan: the first character after the leading white
// space, and the first byte from there that may end the scan.
struct Start {
    uint32_t first;
    uint32_t stop;
};

// Leading white space is skipped whatever the delimiters are.
RS_ALWAYS_INLINE Start first_stop(const char *text, uint32_t start, uint32_t end, uint32_t readable,
                                  int fd, int td) {
    uint32_t i = start;
    while (i < end && is_white(text[i])) {
        ++i;
    }
    const Stops stops(fd, td == ' ' ? kNoQuote : td);
    return {i, stops.next(text, i, end, readable, false)};
}

// The scan ends at its first stop: the record's end or a field delimiter, no
// text delimiter or NUL byte before it.  The field is then plain.
RS_ALWAYS_INLINE bool ends_plain(const char *text, uint32_t stop, uint32_t end, int fd, int td) {
    if (stop == end) {
        return true; // the record's terminator stands at end
    }
    const int c = code_at(text + stop);
    return c != (td == ' ' ? kNoQuote : td) && c != 0 && (c == fd || fd == ' ');
}

// Then, with no text delimiter (td ' '), the field runs to the next field
// delimiter; otherwise each text delimiter flips an in-text state first, and
// a field delimiter ends the field only outside text, so an unpaired text
// delimiter carries the field to the end of the record.  A NUL byte ends no
// field (unless it is the field delimiter), but the field's text stops there.
RS_ALWAYS_INLINE Span span_from(const char *text, Start s, uint32_t end, uint32_t readable, int fd,
                                int td) {
    if (ends_plain(text, s.stop, end, fd, td)) {
        return {s.stop, s.stop < end ? s.stop + 1 : end, s.first, s.stop, Span::kPlain};
    }
    return scan_on(text, s.first, s.stop, end, readable, fd, td);
}

RS_ALWAYS_INLINE Span scan_field(const char *text, uint32_t start, uint32_t end, uint32_t readable,
                                 int fd, int td) {
    return span_from(text, first_stop(text, start, end, readable, fd, td), end, readable, fd, td);
}

// The text of a scanned field once trimmed.  In a plain field (no text
// delimiter and no NUL byte after the leading white space) the trims find
// nothing to take but the white space at both ends and the field delimiter:
// trimming field delimiters from the front would need one before the
// first character, where only white space stands, and text delimiters there
// would be white space too.  A quoted field's text is known from the scan.
RS_ALWAYS_INLINE void trimmed_text(const char *text, uint32_t column, const Span &span, int fd,
                                   int td, const char *&b, const char *&e) {
    b = text + span.b;
    e = text + span.e;
    if (span.text == Span::kPlain) {
        trim_back(b, e, ' ');
    } else if (span.text == Span::kTrim) {
        b = text + column;
        e = text + span.stop;
        trim_field(b, e, fd, td);
    }
}

// ---- Taking a field ------------------------------------------------------------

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

// The field text [b, b + n) moves into the field buffer, whose positions up to
// and including w are NUL behind it.
RS_ALWAYS_INLINE char *copy_text(RSTREAM *rs, const char *b, size_t n, uint32_t w) {
    char *dst = rs->field_buffer;
    const uint32_t room = uint32_t(rs->field_capacity) + 1;
#if RS_LITTLE_ENDIAN
    // A text of up to 16 bytes from the record buffer moves as two words,
    // when both buffers hold 16 bytes there; the bytes behind it are stored
    // as zeros.
    const char *record = rs->record_buffer;
    if (n <= 16 && room >= 16 && record != nullptr && b >= record &&
        static_cast<size_t>(record + rs->record_capacity + 1 - b) >= 16) {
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
    } else
#endif
    {
        if (n > 0) {
            std::memcpy(dst, b, n);
        }
        clear_tail(dst, static_cast<uint32_t>(n), w, room);
    }
    return dst;
}

// copy_text, then the column moves past the field (by at least one, while it
// is within the record) and the field is counted.
RS_ALWAYS_INLINE char *store_field(RSTREAM *rs, const char *b, size_t n, uint32_t w) {
    char *dst = copy_text(rs, b, n, w);
    if (rs->column <= rs->record_length) {
        rs->column = add_saturated(rs->column, w > 1 ? w : 1);
    }
    rs->field_number = add_saturated(rs->field_number, 1);
    return dst;
}

// Every field that take_field does not take inline (defined in records.cpp):
// a fixed-width one, one taken before the first record was read, one whose
// text needs more than trimming white space from its back, and one whose
// field buffer must grow first.  scanned is the start of the delimited
// field's scan, or null when there was none.
char *take_other(RSTREAM *rs, uint16_t width, const Start *scanned);

// Takes the next field into the field buffer: delimited (width 0), then
// trimmed, or fixed-width, untrimmed.  Reads the first record if none was
// read.  Returns the field buffer, or null.  A plain delimited field is
// taken here, inline in the getters.
RS_ALWAYS_INLINE char *take_field(RSTREAM *rs, uint16_t width) {
    const char *text = rs->record_buffer;
    const uint32_t column = rs->column;
    const uint32_t length = rs->record_length;
    if (width != 0 || rs->record_number == 0 || text == nullptr || column >= length) {
        return take_other(rs, width, nullptr);
    }
    const int fd = rs->field_delimiter;
    const int td = rs->text_delimiter;
    const Start s = first_stop(text, column, length, uint32_t(rs->record_capacity) + 1, fd, td);
    const uint32_t w = s.stop - column + 1;
    if (!ends_plain(text, s.stop, length, fd, td) || rs->field_buffer == nullptr ||
        rs->field_capacity < w) {
        return take_other(rs, width, &s);
    }
    const char *b = text + s.first;
    const char *e = text + s.stop;
    trim_back(b, e, ' ');
    char *dst = copy_text(rs, b, static_cast<size_t>(e - b), w);
    // column + w is at most record_length + 1, which fits 16 bits.
    rs->column = static_cast<uint16_t>(s.stop + 1);
    rs->field_number = add_saturated(rs->field_number, 1);
    return dst;
}

} // namespace rs_detail

#endif // RS_FIELDS_H
