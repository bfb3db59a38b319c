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

extern "C" char *rs_read_record(RSTREAM *rs);

namespace rs_detail {

// field_number and column stop at 65535 instead of wrapping.
inline uint16_t add_saturated(uint16_t a, uint32_t b) {
    const uint32_t sum = a + b;
    return sum > 65535 ? uint16_t(65535) : static_cast<uint16_t>(sum);
}

// ---- Characters and delimiters ----------------------------------------------

// The character code c (a byte taken as a signed character) matches the
// delimiter or trim character d: ' ' stands for any white space.
inline bool matches(int c, int d) { return d == ' ' ? rs_is_white(c) : c == d; }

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
        trim_back_by(b, e, [](int x) { return rs_is_white(x); });
    } else if (c != 0) {
        trim_back_by(b, e, [c](int x) { return x == c; });
    }
}

RS_ALWAYS_INLINE void trim_front(const char *&b, const char *e, int c) {
    if (c == ' ') {
        trim_front_by(b, e, [](int x) { return rs_is_white(x); });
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

// First index in [i, end) whose byte may end the scan: a NUL byte, the text
// delimiter quote (kNoQuote for none), or, outside text, a field delimiter.  Where
// the field delimiter is one byte, eight bytes are looked at a time while
// they lie within the readable size of the buffer.
RS_ALWAYS_INLINE uint32_t next_stop(const char *text, uint32_t i, uint32_t end, uint32_t readable,
                                    int fd, int quote, bool in_text) {
#if RS_LITTLE_ENDIAN
    if (in_text || fd != ' ') {
        const auto qb = static_cast<unsigned char>(quote);
        const uint64_t pa = kOnes * (in_text ? qb : static_cast<unsigned char>(fd));
        const uint64_t pb = kOnes * (quote == kNoQuote ? static_cast<unsigned char>(0) : qb);
        while (i < end && readable - i >= 8) {
            uint64_t x;
            std::memcpy(&x, text + i, sizeof x);
            const uint64_t hits = zero_bytes(x ^ pa) | zero_bytes(x ^ pb) | zero_bytes(x);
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
        if (c == 0 || c == quote || (!in_text && matches(c, fd))) {
            return i;
        }
    }
    return end;
}

// Where the delimited field that starts at start (< end, the record's length)
// ends, and where its text ends before trimming.
struct Span {
    uint32_t end;  // the index of the field delimiter that ends it, or the record's length
    uint32_t stop; // the first NUL byte in [start, end], else end + 1 (the delimiter)
};

// Leading white space is skipped whatever the delimiters are.  Then, with no
// text delimiter (td ' '), the field runs to the next field delimiter;
// otherwise each text delimiter flips an in-text state first, and a field
// delimiter ends the field only outside text, so an unpaired text delimiter
// carries the field to the end of the record.  A NUL byte ends no field
// (unless it is the field delimiter), but the field's text stops there.
RS_ALWAYS_INLINE Span scan_field(const char *text, uint32_t start, uint32_t end, uint32_t readable,
                                 int fd, int td) {
    uint32_t i = start;
    while (i < end && rs_is_white(text[i])) {
        ++i;
    }
    const int quote = td == ' ' ? kNoQuote : td;
    uint32_t nul = UINT32_MAX;
    bool in_text = false;
    for (;;) {
        i = next_stop(text, i, end, readable, fd, quote, in_text);
        if (i == end) {
            break; // the byte at the record's length is its terminator
        }
        const int c = code_at(text + i);
        if (c == 0 && nul == UINT32_MAX) {
            nul = i;
        }
        if (c == quote) {
            in_text = !in_text;
        }
        if (!in_text && is_delim(c, fd)) {
            break;
        }
        ++i;
    }
    const uint32_t stop = i < end ? i + 1 : end;
    return {i, nul < stop ? nul : stop};
}

// ---- Taking a field ------------------------------------------------------------

// The field text [b, b + n) moves into the field buffer, whose positions up to
// and including w are NUL behind it; the column moves past the field (by at
// least one, while it is within the record) and the field is counted.
RS_ALWAYS_INLINE char *store_field(RSTREAM *rs, const char *b, size_t n, uint32_t w) {
    char *dst = rs->field_buffer;
#if RS_LITTLE_ENDIAN
    // A short text from the record buffer moves as one word, when both
    // buffers hold eight bytes there; the bytes behind it are stored as zeros.
    const char *record = rs->record_buffer;
    if (n <= 8 && rs->field_capacity >= 7 && b >= record &&
        static_cast<size_t>(record + rs->record_capacity + 1 - b) >= 8) {
        uint64_t x;
        std::memcpy(&x, b, sizeof x);
        x &= n == 8 ? ~UINT64_C(0) : (UINT64_C(1) << (8 * n)) - 1;
        std::memcpy(dst, &x, sizeof x);
        if (w >= 8) {
            std::memset(dst + 8, 0, w - 7);
        }
    } else
#endif
    {
        if (n > 0) {
            std::memcpy(dst, b, n);
        }
        dst[n] = '\0';
        if (w > n) {
            std::memset(dst + n + 1, 0, w - n);
        }
    }
    if (rs->column <= rs->record_length) {
        rs->column = add_saturated(rs->column, w > 1 ? w : 1);
    }
    rs->field_number = add_saturated(rs->field_number, 1);
    return dst;
}

// The rest of take_field for a fixed-width field, and for a delimited one
// whose field buffer must grow first (defined in records.cpp).  The growth
// may run the error handler, so the text is measured afresh: at most w
// characters from column, up to the record's first NUL byte.
char *take_measured(RSTREAM *rs, uint32_t w, bool delimited);

// Takes the next field into the field buffer: delimited (width 0), then
// trimmed, or fixed-width, untrimmed.  Reads the first record if none was
// read.  Returns the field buffer, or null.
RS_ALWAYS_INLINE char *take_field(RSTREAM *rs, uint16_t width) {
    if (rs->record_number == 0 && rs_read_record(rs) == nullptr) {
        return nullptr;
    }
    const char *text = rs->record_buffer;
    const uint32_t column = rs->column;
    const uint32_t length = rs->record_length;
    const bool delimited = width == 0;
    uint32_t w = 0;
    Span span{column, column};
    if (delimited) {
        if (text != nullptr && column < length) {
            span = scan_field(text, column, length, uint32_t(rs->record_capacity) + 1,
                              rs->field_delimiter, rs->text_delimiter);
            w = span.end - column + 1;
        }
    } else if (column <= length) {
        w = width;
    }
    if (!delimited || text == nullptr || rs->field_buffer == nullptr || rs->field_capacity < w) {
        return take_measured(rs, w, delimited);
    }
    const char *b = text + column;
    const char *e = text + span.stop;
    trim_field(b, e, rs->field_delimiter, rs->text_delimiter);
    return store_field(rs, b, static_cast<size_t>(e - b), w);
}

} // namespace rs_detail

#endif // RS_FIELDS_H
