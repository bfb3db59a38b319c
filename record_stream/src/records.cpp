// Record reading and buffer growth: the line read with its continuation
// chunks, and the one growth algorithm of the record and field buffers.

#include "record_stream_internal.h"
#include "rs_common.h"
#include "rs_platform.h"
#include "rs_rfc4180.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace {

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
    if (size > RS_MAX_CAPACITY) {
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
                // might close the stream (and open another in its record).
                const uint32_t generation = rs_generation(rs);
                rs_register_cleanup(rs);
                if (!rs_still(rs, generation)) {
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

// Reads up to and including the next line feed, or to the end of input.
// False when a read error stopped it first: the rest of the line is still to
// come.
// The quote scan of an RFC 4180 record, carried over the bytes dropped
// with it.
struct QuoteScan {
    int fd;
    int td;
    rs_detail::Quote quote;
    void over(const char *t, size_t n) {
        quote = rs_detail::rfc_scan(t, 0, static_cast<uint32_t>(n), fd, td, quote);
    }
};

bool skip_rest_of_line(FILE *f, QuoteScan *scan = nullptr) {
    char buffer[256];
    for (;;) {
        const size_t got = rs_read_line(f, buffer, sizeof buffer);
        if (got == 0) {
            return std::ferror(f) == 0;
        }
        if (scan != nullptr) {
            scan->over(buffer, got);
        }
        if (buffer[got - 1] == '\n') {
            return true;
        }
    }
}

// The line that a read error cut short (or stopped the drop of), by slot: the
// rest of it, still in the file, is no record either, and the next read on
// the same stream and file drops it first.  The stream is told by its file
// and its record's release count, so a stream closed since, or given another
// file, starts afresh.
struct Unfinished {
    const FILE *fp;
    uint32_t generation;
};
Unfinished unfinished[8];

bool line_unfinished(const RSTREAM *rs) {
    const Unfinished &u = unfinished[rs->slot - 1];
    return u.fp != nullptr && u.fp == rs->fp && u.generation == rs_generation(rs);
}

void set_unfinished(const RSTREAM *rs, bool on) {
    unfinished[rs->slot - 1] = Unfinished{on ? rs->fp : nullptr, rs_generation(rs)};
}

// How a line read ended.
enum class Line {
    kRecord, // a record is in the buffer, its line feeds removed
    kEnd,    // no record: the end of input, or a read error
    kLost,   // the buffer could not grow to hold the line
};

// A read that stopped short of a line feed because of a read error (EAGAIN on
// a non-blocking input, say): the line is incomplete, and is no record, nor
// is the rest of it when it comes.
bool cut_short(FILE *f) { return std::ferror(f) != 0; }

// Reads the next line into the record buffer from index start on (after the
// part of a record already there), growing it by a chunk at a time until
// the line feed arrives; record_length then counts the whole, line feed
// included, and the line feed is left in place.  The count of bytes read, not strlen,
// measures the line, so that a NUL byte in the line cannot make the rest of
// it look like a new record.  stdio's end-of-file indicator is left as it
// is: once it is set, the next read meets the end at once (a terminal's
// second end-of-file after a partial line ends the input), whatever the C
// library's fgets makes of it, until the caller clears the stream's
// end-of-input flag.
// A lost line of an RFC 4180 record is scanned as it is dropped (scan).
// Inline in the plain format's read, as it was before the dialect came.
RS_ALWAYS_INLINE Line read_line(RSTREAM *rs, uint32_t generation, uint32_t start,
                                QuoteScan *scan = nullptr) {
    if (std::feof(rs->fp)) {
        return Line::kEnd;
    }
    if (line_unfinished(rs)) {
        if (!skip_rest_of_line(rs->fp)) {
            return Line::kEnd;
        }
        set_unfinished(rs, false);
    }
    if (start > 0 && start + 2 > rs->record_capacity &&
        rs_grow_record_buffer(rs, rs->record_capacity + kChunk) != 0) {
        return Line::kLost;
    }
    size_t length = rs_read_line(rs->fp, rs->record_buffer + start, rs->record_capacity - start);
    if (length == 0) {
        return Line::kEnd;
    }
    length += start;
    for (;;) {
        rs->record_length = static_cast<uint16_t>(length);
        if (rs->record_buffer[length - 1] == '\n') {
            break;
        }
        char chunk[kChunk + 1];
        const size_t got = std::feof(rs->fp) ? 0 : rs_read_line(rs->fp, chunk, sizeof chunk);
        if (got == 0) {
            if (cut_short(rs->fp)) {
                set_unfinished(rs, true);
                return Line::kEnd;
            }
            break; // the last line, without a line feed
        }
        if (rs_grow_record_buffer(rs, rs->record_capacity + kChunk) != 0) {
            // The chunk is lost with the line.  When it ended the line, the
            // next read starts at the next line; otherwise the rest of the
            // line is read and dropped (unless the handler closed the
            // stream, and its file with it).
            if (scan != nullptr) {
                scan->over(rs->record_buffer + start, length - start);
                scan->over(chunk, got);
            }
            if (chunk[got - 1] != '\n' && rs_still(rs, generation) &&
                !skip_rest_of_line(rs->fp, scan)) {
                set_unfinished(rs, true);
            }
            return Line::kLost;
        }
        std::memcpy(rs->record_buffer + length, chunk, got + 1);
        length += got;
    }
    return Line::kRecord;
}

// The plain format's record: the line without its line feed.
// The state is the stream's, taken before: a handler run by the growth may
// have closed the stream.
Line read_plain_record(RSTREAM *rs, RsStreamState &state, uint32_t generation) {
    const Line line = read_line(rs, generation, 0);
    if (line == Line::kRecord) {
        size_t length = rs->record_length;
        while (length > 0 && rs->record_buffer[length - 1] == '\n') {
            rs->record_buffer[--length] = '\0';
        }
    }
    if (line != Line::kEnd) {
        ++state.lines;
    }
    return line;
}

constexpr char kByteOrderMark[] = "\xEF\xBB\xBF";

// An RFC 4180 record: lines are read while the last ends inside text
// delimiters, the whole kept as read; then its line end (LF or CR LF, or a
// CR at the end of the input) is removed.  record_length counts it as one
// byte, as a plain record's line feed.
Line read_rfc_record(RSTREAM *rs, RsStreamState &state, uint32_t generation) {
    const bool first = state.lines == 0;
    const int fd = rs->field_delimiter;
    const int td = rs->text_delimiter;
    rs_detail::Quote quote = rs_detail::Quote::kStart;
    uint32_t start = 0;
    bool bom_checked = !first;
    for (;;) {
        QuoteScan scan{fd, td, quote};
        const Line line = read_line(rs, generation, start, &scan);
        if (line == Line::kEnd && start > 0) {
            // The input ends inside text delimiters: the record ends there,
            // and its last field is malformed.
            rs->record_length = static_cast<uint16_t>(start);
            rs->record_buffer[start] = '\0';
            break;
        }
        if (line == Line::kLost) {
            // The rest of the record goes with the line that did not fit
            // (unless the handler closed the stream, and its file with it).
            ++state.lines;
            while (scan.quote == rs_detail::Quote::kInText && rs_still(rs, generation) &&
                   !std::feof(rs->fp) && !std::ferror(rs->fp)) {
                skip_rest_of_line(rs->fp, &scan);
                ++state.lines;
            }
            return line;
        }
        if (line != Line::kRecord) {
            return line;
        }
        char *t = rs->record_buffer;
        uint32_t length = rs->record_length;
        if (!bom_checked) {
            bom_checked = true;
            if (length >= 3 && std::memcmp(t, kByteOrderMark, 3) == 0) {
                std::memmove(t, t + 3, length - 3 + 1);
                length -= 3;
                rs->record_length = static_cast<uint16_t>(length);
                if (length == 0) {
                    continue; // the mark was all there was of the line
                }
            }
        }
        ++state.lines;
        quote = rs_detail::rfc_scan(t, start, length, fd, td, quote);
        if (quote != rs_detail::Quote::kInText || length == 0 || t[length - 1] != '\n') {
            break;
        }
        start = length;
    }
    char *t = rs->record_buffer;
    uint32_t length = rs->record_length;
    uint32_t text_length = length;
    if (quote != rs_detail::Quote::kInText) {
        if (text_length > 0 && t[text_length - 1] == '\n') {
            --text_length;
        }
        if (text_length > 0 && t[text_length - 1] == '\r' &&
            (text_length < length || std::feof(rs->fp))) {
            --text_length;
        }
    }
    std::memset(t + text_length, 0, length - text_length);
    state.text_length = static_cast<uint16_t>(text_length);
    rs->record_length = static_cast<uint16_t>(text_length < length ? text_length + 1 : length);
    return Line::kRecord;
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

char *rs_read_record(RSTREAM *rs) {
    if (rs_check_read(rs) != 0) {
        return nullptr;
    }
    if (rs->record_buffer == nullptr && rs_grow_record_buffer(rs, kFirstRecordCapacity) != 0) {
        return nullptr;
    }
    const uint32_t generation = rs_generation(rs);
    RsStreamState &state = rs_state(rs);
    for (;;) {
        rs->field_number = 0;
        rs->column = 0;
        ++rs->record_number;
        rs->record_length = 0;
        rs->record_buffer[0] = '\0';
        state.record_dialect = state.dialect;
        state.text_length = 0;
        state.record_line = state.lines + 1;
        if (rs->flags & RS_FLAG_EOF) {
            return nullptr;
        }
        const Line line = state.record_dialect == RS_DIALECT_RFC4180
                              ? read_rfc_record(rs, state, generation)
                              : read_plain_record(rs, state, generation);
        switch (line) {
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
        // record: the line is dropped whole, and the record stays empty.
        // With the error pending the read fails; a handler that cleared it
        // lets the read go on with the next line, the lost record keeping
        // its number.
        if (!rs_still(rs, generation)) {
            return nullptr; // the handler closed the stream
        }
        rs->record_length = 0;
        rs->record_buffer[0] = '\0';
        state.text_length = 0;
        if (rs_error_field(rs) != 0) {
            return nullptr;
        }
    }
}

uint32_t rs_record_line(RSTREAM *rs) {
    if (!rs_live(rs)) {
        rs_raise_einval();
        return 0;
    }
    return rs_state(rs).record_line;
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

} // extern "C"
