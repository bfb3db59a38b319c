// rs_fields.h -- the common delimited field, taken inline: what the getters
// call before the general rs_take_field.  Not installed.
#ifndef RS_FIELDS_H
#define RS_FIELDS_H

#include "record_stream.h"
#include "rs_chars.h"

#include <cstdint>
#include <cstring>

#if defined(__GNUC__)
#define RS_FIELD_INLINE inline __attribute__((always_inline))
#else
#define RS_FIELD_INLINE inline
#endif

namespace rs_detail {

// field_number and column stop at 65535 instead of wrapping.
inline uint16_t add_saturated(uint16_t a, uint32_t b) {
    const uint32_t sum = a + b;
    return sum > 65535 ? uint16_t(65535) : static_cast<uint16_t>(sum);
}

#if defined(__GNUC__) && defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
#define RS_SCAN_WORDS 1
constexpr uint64_t kOnes = UINT64_C(0x0101010101010101);
constexpr uint64_t kHighs = UINT64_C(0x8080808080808080);

// High bit set in each zero byte of y; no bit is set below the first one.
inline uint64_t zero_bytes(uint64_t y) { return (y - kOnes) & ~y & kHighs; }
#endif

// First index in [i, end) holding byte a, b or 0, else end.  Eight bytes
// at a time while they lie within the readable size of the buffer.
RS_FIELD_INLINE uint32_t find_stop(const char *text, uint32_t i, uint32_t end, uint32_t readable,
                                   unsigned char a, unsigned char b) {
#ifdef RS_SCAN_WORDS
    const uint64_t pa = kOnes * a;
    const uint64_t pb = kOnes * b;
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
#else
    (void)readable;
#endif
    for (; i < end; ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        if (c == a || c == b || c == 0) {
            return i;
        }
    }
    return end;
}

// The common delimited field, taken in one pass: a field delimiter and a
// text delimiter (or none, ' ') that are neither NUL nor white space, a field
// without text delimiters or NUL bytes, and a field buffer big enough.  Its
// text is then what lies between the white space after column and the white
// space before the delimiter, since trimming the field delimiter, white space
// and text delimiters finds nothing else to remove.  Returns null, having
// changed nothing, for every other field, and before the first record.
RS_FIELD_INLINE char *take_plain(RSTREAM *rs) {
    const int fd = rs->field_delimiter;
    const int td = rs->text_delimiter;
    const char *text = rs->record_buffer;
    char *dst = rs->field_buffer;
    const uint32_t start = rs->column;
    const uint32_t end = rs->record_length;
    if (rs->record_number == 0 || text == nullptr || dst == nullptr || start >= end || fd <= ' ' ||
        fd >= 128 || (td != ' ' && (td <= ' ' || td >= 128 || td == fd))) {
        return nullptr;
    }
    uint32_t i = start;
    while (i < end && rs_is_white(text[i])) {
        ++i;
    }
    const uint32_t first = i;
    const auto quote = static_cast<unsigned char>(td);
    if (i < end && static_cast<unsigned char>(text[i]) == quote) {
        return nullptr; // text in text delimiters, the usual place for them
    }
    const uint32_t readable = static_cast<uint32_t>(rs->record_capacity) + 1;
    i = find_stop(text, i, end, readable, static_cast<unsigned char>(fd), quote);
    if (i < end && static_cast<unsigned char>(text[i]) != fd) {
        return nullptr; // a text delimiter or a NUL byte
    }
    const uint32_t w = i - start + 1;
    if (rs->field_capacity < w || (i == end && text[end] != '\0')) {
        return nullptr;
    }
    uint32_t last = i;
    while (last > first && rs_is_white(text[last - 1])) {
        --last;
    }
    const uint32_t n = last - first;
    const char *src = text + first;
#ifdef RS_SCAN_WORDS
    // A short text moves as one word, when both buffers hold eight bytes
    // there; the bytes behind the text are stored as zeros.
    if (n <= 8 && rs->field_capacity >= 7 &&
        static_cast<uint32_t>(rs->record_capacity) + 1 - first >= 8) {
        uint64_t x;
        std::memcpy(&x, src, sizeof x);
        x &= n == 8 ? ~UINT64_C(0) : (UINT64_C(1) << (8 * n)) - 1;
        std::memcpy(dst, &x, sizeof x);
        if (w >= 8) {
            std::memset(dst + 8, 0, w - 7);
        }
    } else
#endif
    {
        std::memcpy(dst, src, n);
        std::memset(dst + n, 0, w - n + 1);
    }
    rs->column = add_saturated(rs->column, w);
    rs->field_number = add_saturated(rs->field_number, 1);
    return dst;
}

} // namespace rs_detail

#endif // RS_FIELDS_H
