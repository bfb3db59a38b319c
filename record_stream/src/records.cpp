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
    bool creating = *buffer == nullptr;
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
                const uint32_t releases = rs_release_count(rs);
                rs_register_cleanup(rs);
                if (!rs_same_stream(rs, releases)) {
                    return EINVAL;
                }
            }
            return 0;
        }
        const int result = rs_raise_error(rs, RS_ERR_NO_MEMORY);
        if (result != 0) {
            return result;
        }
        // The handler may have made or grown this buffer itself
        // (rs_set_field_text, rs_set_record_size): the buffer it made stays
        // the stream's, grown further if need be, and is never replaced.
        if (*buffer != nullptr && *capacity >= size) {
            return 0;
        }
        creating = *buffer == nullptr;
    }
}

// The most bytes that one rs_read_record reads of lines too long for any
// record buffer before it gives control back: an endless line (/dev/zero, a
// pipe that never sends a line feed) must not hold a call for ever.  About
// sixty lines of the largest size.
constexpr size_t kDropBound = size_t{1} << 22;

// Reads and drops input, a piece of a line at a time, reading no more than
// *budget bytes (counted down), until ends(piece, n, line_feed) says that a
// piece ended the drop: RS_LINE_FEED then.  Past a piece that did not end
// it, RS_LINE_CUT after a read error and RS_LINE_LAST at the end of input,
// unless the piece ended with its line feed; RS_LINE_BUSY once the budget
// is spent.
template <typename Ends> rs_line_end drop_pieces(FILE *f, size_t *budget, Ends ends) {
    char buffer[4096];
    for (;;) {
        if (*budget == 0) {
            return RS_LINE_BUSY;
        }
        const size_t ask = *budget < sizeof buffer ? *budget + 1 : sizeof buffer;
        int failed = 0;
        const size_t got = rs_read_line(f, buffer, ask, &failed);
        *budget -= got;
        const bool line_feed = got > 0 && buffer[got - 1] == '\n';
        if (ends(buffer, got, line_feed)) {
            return RS_LINE_FEED;
        }
        if (line_feed) {
            continue;
        }
        if (failed != 0) {
            return RS_LINE_CUT;
        }
        if (got < ask - 1) {
            return RS_LINE_LAST;
        }
    }
}

// Reads and drops the rest of the current line, up to and including its
// line feed or to the end of input, reading no more than *budget bytes
// (counted down).  RS_LINE_FEED or RS_LINE_LAST when the line is gone;
// RS_LINE_CUT (a read error) or RS_LINE_BUSY (the budget is spent) when the
// rest is still to come.
rs_line_end drop_rest_of_line(FILE *f, size_t *budget) {
    return drop_pieces(f, budget, [](const char *, size_t, bool line_feed) { return line_feed; });
}

void take_from_budget(size_t *budget, size_t n) { *budget = n < *budget ? *budget - n : 0; }

// Inlined in rs_read_record, where it reads every line.
[[gnu::always_inline]] inline rs_line_end
append_line(RSTREAM *rs, rs_stream_state *st, uint32_t releases, size_t *length, size_t *budget) {
    FILE *const f = rs->fp;
    // stdio's end-of-file indicator is left as it is: once it is set, the
    // next read meets the end at once (a terminal's second end-of-file after
    // a partial line ends the input), whatever the C library's fgets makes
    // of it, until the caller clears the stream's end-of-input flag.
    if (rs_file_eof(f)) {
        return RS_LINE_LAST;
    }
    // The error indicator says what this read met, and nothing older: a
    // caller's own read (a getc that met EAGAIN, say) may have left it set.
    if (rs_file_error(f)) {
        std::clearerr(f);
    }
    if (st->dropping && st->line_fp == f) {
        const rs_line_end dropped = drop_rest_of_line(f, budget);
        if (dropped == RS_LINE_CUT || dropped == RS_LINE_BUSY) {
            return dropped;
        }
        st->dropping = false;
        if (dropped == RS_LINE_LAST) {
            return RS_LINE_LAST;
        }
    }
    // The count of bytes read, not strlen, measures the line, so that a NUL
    // byte in the line cannot make the rest of it look like a new record.
    size_t n = *length;
    int failed = 0;
    if (rs->record_capacity > n + 1) {
        n += rs_read_line(f, rs->record_buffer + n, rs->record_capacity - n, &failed);
    }
    for (;;) {
        *length = n;
        if (n > 0 && rs->record_buffer[n - 1] == '\n') {
            return RS_LINE_FEED;
        }
        if (failed != 0) {
            return RS_LINE_CUT;
        }
        if (rs_file_eof(f)) {
            return RS_LINE_LAST;
        }
        char chunk[kChunk + 1];
        const size_t got = rs_read_line(f, chunk, sizeof chunk, &failed);
        if (got == 0) {
            return failed != 0 ? RS_LINE_CUT : RS_LINE_LAST;
        }
        if (rs_grow_record_buffer(rs, rs->record_capacity + kChunk) != 0) {
            // The chunk is lost with the line.  When it ended the line, the
            // next read starts at the next line; otherwise the rest of the
            // line is dropped first (unless the handler closed the stream,
            // and its file with it, or gave it another file).
            take_from_budget(budget, n + got);
            std::memcpy(st->lost, chunk, got); // for the RFC 4180 read's quote scan
            st->lost_length = static_cast<uint8_t>(got);
            if (chunk[got - 1] != '\n' && rs_same_stream(rs, releases) && rs->fp == f) {
                st->line_fp = f;
                st->dropping = true;
            }
            return RS_LINE_LOST;
        }
        std::memcpy(rs->record_buffer + n, chunk, got + 1);
        n += got;
    }
}

// ---- The RFC 4180 record ------------------------------------------------------

constexpr char kByteOrderMark[] = "\xEF\xBB\xBF";

// Reads and drops what is left of an RFC 4180 record that was lost: its
// lines are scanned as they go, from the quote state *quote, up to the one
// that ends outside text delimiters, and counted in *lines, except the line
// end of a line already counted (*partial, cleared there).  Ends as
// drop_rest_of_line; *quote is kept across calls, so that a drop that a read
// error or the budget stopped in the middle of a line goes on from there.
rs_line_end drop_rest_of_text(FILE *f, int fd, int td, size_t *budget, uint32_t *lines,
                              uint8_t *quote, bool *partial) {
    return drop_pieces(f, budget, [&](const char *piece, size_t n, bool line_feed) {
        const auto q = rs_detail::rfc_scan(piece, 0, static_cast<uint32_t>(n), fd, td,
                                           static_cast<rs_detail::Quote>(*quote));
        *quote = static_cast<uint8_t>(q);
        if (!line_feed) {
            return false;
        }
        if (*partial) {
            *partial = false;
        } else {
            ++*lines;
        }
        return q != rs_detail::Quote::kInText;
    });
}

// The number of lines in the bytes [0, n) of t: its line feeds, and one
// more when it does not end with one.
uint32_t lines_in(const char *t, size_t n) {
    uint32_t count = 0;
    for (const char *p = t;
         (p = static_cast<const char *>(std::memchr(p, '\n', n - (p - t)))) != nullptr; ++p) {
        ++count;
    }
    return count + (n > 0 && t[n - 1] != '\n' ? 1 : 0);
}

// Reads an RFC 4180 record onto the record buffer, which holds *length
// bytes of it on entry (those of a read cut short): lines are appended
// while the last ends inside text delimiters, kept as read.  Ends as
// append_line; for a record (RS_LINE_FEED or RS_LINE_LAST with *length
// non-zero) its line end, LF or CR LF or a CR at the end of the input, is
// removed and record_length counts it as one byte, as a plain record's line
// feed, and the lines it took are counted.
// Out of the plain read's line: it inlines append_line there.
RS_NOINLINE rs_line_end read_rfc_record(RSTREAM *rs, rs_stream_state *st, uint32_t releases,
                                        size_t *length, size_t *budget) {
    FILE *const f = rs->fp;
    const int fd = rs->field_delimiter;
    const int td = rs->text_delimiter;
    st->text_length = 0;
    st->lost_length = 0;
    if (st->dropping_text && st->line_fp == f) {
        // The rest of a record lost: the rest of its line, then, while
        // inside text delimiters, its other lines.
        const rs_line_end dropped =
            drop_rest_of_text(f, fd, td, budget, &st->lines, &st->text_quote, &st->dropping);
        if (dropped == RS_LINE_CUT || dropped == RS_LINE_BUSY) {
            return dropped;
        }
        st->dropping = false;
        st->dropping_text = false;
        st->record_line = st->lines + 1;
        if (dropped == RS_LINE_LAST) {
            return RS_LINE_LAST;
        }
    }
    const bool resumed = *length > 0;
    rs_detail::Quote quote = rs_detail::Quote::kStart;
    size_t scanned = 0;
    int appends = 0;
    rs_line_end end = RS_LINE_FEED;
    for (;;) {
        // append_line reads nothing into a full buffer; a line that goes on
        // needs room for a byte more.
        end = scanned > 0 && rs->record_capacity <= *length + 1 &&
                      rs_grow_record_buffer(rs, rs->record_capacity + kChunk) != 0
                  ? RS_LINE_LOST
                  : append_line(rs, st, releases, length, budget);
        if (end == RS_LINE_LOST) {
            // The rest of the record goes too: the rest of its line, and
            // while that ends inside text delimiters, its other lines.  The
            // quote scan goes on through the bytes lost with the line's last
            // chunk, and on through what is dropped.  Its whole lines are
            // counted here, and the line lost by the caller.
            if (rs_same_stream(rs, releases) && rs->fp == f) {
                uint32_t from = static_cast<uint32_t>(scanned);
                if (scanned == 0 && st->lines == 0 && !st->mark_seen && *length >= 3 &&
                    std::memcmp(rs->record_buffer, kByteOrderMark, 3) == 0) {
                    from = 3; // the byte-order mark, no part of a field
                }
                quote = rs_detail::rfc_scan(rs->record_buffer, from, static_cast<uint32_t>(*length),
                                            fd, td, quote);
                quote = rs_detail::rfc_scan(st->lost, 0, st->lost_length, fd, td, quote);
                if (quote == rs_detail::Quote::kInText || st->dropping) {
                    st->line_fp = f;
                    st->dropping_text = true;
                    st->text_quote = static_cast<uint8_t>(quote);
                }
                // The caller counts the line lost: the one cut short, or,
                // when no line was being read (the buffer could not grow
                // for the next), the last whole one.
                const uint32_t lines = lines_in(rs->record_buffer, *length);
                const bool cut = *length > 0 && rs->record_buffer[*length - 1] != '\n';
                st->lines += cut || (st->lost_length == 0 && lines > 0) ? lines - 1 : lines;
            }
            return end;
        }
        if (end == RS_LINE_CUT || end == RS_LINE_BUSY || *length == 0) {
            return end;
        }
        ++appends;
        char *t = rs->record_buffer;
        const bool input_start = scanned == 0 && st->lines == 0 && !st->mark_seen;
        if (input_start) {
            st->mark_seen = true; // a record resumed after a cut is not looked at again
        }
        if (input_start && *length >= 3 && std::memcmp(t, kByteOrderMark, 3) == 0) {
            // The byte-order mark at the start of the input.
            std::memmove(t, t + 3, *length - 3 + 1);
            *length -= 3;
            if (*length == 0) {
                if (end == RS_LINE_LAST) {
                    return end;
                }
                continue; // the mark was all there was of the line
            }
        }
        quote = rs_detail::rfc_scan(t, static_cast<uint32_t>(scanned),
                                    static_cast<uint32_t>(*length), fd, td, quote);
        scanned = *length;
        if (quote != rs_detail::Quote::kInText || end == RS_LINE_LAST) {
            break;
        }
    }
    char *t = rs->record_buffer;
    const size_t n = *length;
    st->lines += appends == 1 && !resumed ? 1 : lines_in(t, n);
    // Inside text delimiters at the end of the input, the line end is the
    // malformed last field's.
    size_t text_length = n;
    if (quote != rs_detail::Quote::kInText) {
        if (t[text_length - 1] == '\n') {
            --text_length;
        }
        if (text_length > 0 && t[text_length - 1] == '\r' &&
            (text_length < n || end == RS_LINE_LAST)) {
            --text_length;
        }
    }
    std::memset(t + text_length, 0, n - text_length);
    st->text_length = static_cast<uint16_t>(text_length);
    rs->record_length = static_cast<uint16_t>(text_length < n ? text_length + 1 : n);
    return end;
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

rs_line_end rs_append_line(RSTREAM *rs, uint32_t releases, size_t *length, size_t *budget) {
    return append_line(rs, rs_state(rs), releases, length, budget);
}

void rs_keep_record(RSTREAM *rs, size_t length) {
    rs_stream_state *const st = rs_state(rs);
    st->line_fp = rs->fp;
    st->kept = static_cast<uint16_t>(length);
    st->kept_first = rs->record_buffer[0];
    rs->record_buffer[0] = '\0';
}

size_t rs_resume_record(RSTREAM *rs) {
    rs_stream_state *const st = rs_state(rs);
    const size_t kept = st->kept;
    st->kept = 0;
    if (kept == 0 || st->line_fp != rs->fp || kept >= rs->record_capacity) {
        return 0;
    }
    rs->record_buffer[0] = st->kept_first;
    return kept;
}

char *rs_read_record(RSTREAM *rs) {
    if (rs_check_read(rs) != 0) {
        return nullptr;
    }
    if (rs->record_buffer == nullptr && rs_grow_record_buffer(rs, kFirstRecordCapacity) != 0) {
        return nullptr;
    }
    const uint32_t releases = rs_release_count(rs);
    rs_stream_state *const st = rs_state(rs);
    size_t budget = kDropBound;
    for (;;) {
        rs->field_number = 0;
        rs->column = 0;
        ++rs->record_number;
        rs->record_length = 0;
        rs->record_buffer[0] = '\0';
        st->record_dialect = st->dialect;
        // Where the record begins, for a handler run by the read too.
        st->record_line = st->lines + 1;
        if (rs->flags & RS_FLAG_EOF) {
            st->text_length = 0;
            return nullptr;
        }
        size_t length = st->kept != 0 ? rs_resume_record(rs) : 0;
        const bool rfc = st->record_dialect == RS_DIALECT_RFC4180;
        const rs_line_end end = rfc ? read_rfc_record(rs, st, releases, &length, &budget)
                                    : append_line(rs, st, releases, &length, &budget);
        switch (end) {
        case RS_LINE_FEED:
        case RS_LINE_LAST:
            if (length == 0) {
                rs->flags |= RS_FLAG_EOF; // the end of input
                return nullptr;
            }
            if (rfc) {
                return rs->record_buffer; // its line end removed already
            }
            ++st->lines;
            rs->record_length = static_cast<uint16_t>(length);
            while (length > 0 && rs->record_buffer[length - 1] == '\n') {
                rs->record_buffer[--length] = '\0';
            }
            return rs->record_buffer;
        case RS_LINE_CUT:
            // A read error (EINTR, EAGAIN, EIO) is taken for the end of the
            // input, and ferror tells the two apart.  Nothing read is lost:
            // the line cut short is kept, and once the caller clears the
            // end of input the next read goes on with it.
            if (length > 0) {
                rs_keep_record(rs, length);
            }
            rs->flags |= RS_FLAG_EOF;
            return nullptr;
        case RS_LINE_BUSY:
            // The rest of an over-long line is still coming: this call has
            // read its share.  The line's error is pending again (its
            // handler has been told of the line), so that no read loop takes
            // this for the end; the next read after rs_clear_error goes on
            // dropping.
            rs_set_error_field(rs, RS_ERR_NO_MEMORY);
            return nullptr;
        case RS_LINE_LOST:
            break;
        }
        // The record buffer could not hold the line.  No part of it is a
        // record: the line is dropped whole, and the record stays empty.
        // With the error pending the read fails; a handler that cleared it
        // lets the read go on with the next line, the lost record keeping
        // its number, as long as this call has not read its share of
        // over-long lines.
        if (!rs_same_stream(rs, releases)) {
            return nullptr; // the handler closed the stream
        }
        ++st->lines;
        rs->record_buffer[0] = '\0';
        if (rs_error_field(rs) != 0) {
            return nullptr;
        }
        if (budget == 0) {
            rs_set_error_field(rs, RS_ERR_NO_MEMORY);
            return nullptr;
        }
    }
}

uint32_t rs_record_line(RSTREAM *rs) {
    if (!rs_live(rs)) {
        rs_raise_einval();
        return 0;
    }
    return rs_state(rs)->record_line;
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
