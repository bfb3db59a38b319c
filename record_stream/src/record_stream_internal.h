// record_stream_internal.h -- the library's own operations, with C linkage:
// the library's sources use these to work with each other, and tests may use
// them to look inside.  Not installed.
#ifndef RECORD_STREAM_INTERNAL_H
#define RECORD_STREAM_INTERNAL_H

#include "record_stream.h"

#include <cstddef>
#include <cstdint>
#include <cstdio>

extern "C" {

// The error field (bits 8 to 11 of flags) and the warning field (bits 12 to
// 15), as record_stream.h places them: a code 0 to 15 each, 0 for none.

// The pending error code of a live stream.
inline int rs_error_field(const RSTREAM *rs) {
    return (rs->flags >> RS_ERROR_SHIFT) & RS_CODE_MASK;
}

// Makes code the pending error of a live stream that has none, without a
// handler call: for an error whose handler has been called already.
inline void rs_set_error_field(RSTREAM *rs, int code) {
    rs->flags = static_cast<uint16_t>((rs->flags & ~(RS_CODE_MASK << RS_ERROR_SHIFT)) |
                                      ((code & RS_CODE_MASK) << RS_ERROR_SHIFT));
}

// The recorded warning code of a live stream.
inline int rs_warning_field(const RSTREAM *rs) {
    return (rs->flags >> RS_WARNING_SHIFT) & RS_CODE_MASK;
}

// The records of the standard streams (slots 1 to RS_STD_SLOTS), which
// rs_std_streams points at.
extern RSTREAM rs_std_records[RS_STD_SLOTS];

// The array of RS_OPEN_SLOTS opened-stream records (slots RS_STD_SLOTS + 1
// to RS_SLOTS), null while no opened stream is live.
extern RSTREAM *rs_open_streams;

// rs names one of the n records of table (which may be null).  Only the
// addresses are compared, so a pointer into an array that has been freed is
// never read.
inline bool rs_in_table(const RSTREAM *rs, const RSTREAM *table, size_t n) {
    const uintptr_t offset = reinterpret_cast<uintptr_t>(rs) - reinterpret_cast<uintptr_t>(table);
    return table != nullptr && offset < n * sizeof(RSTREAM) && offset % sizeof(RSTREAM) == 0;
}

// A stream is live while its pointer names a standard stream's record or a
// record of the live opened-stream array, and that record's slot is 1 to
// RS_SLOTS.
// The bounds come first: a stream's pointer kept after the last close (which
// frees the array) is not live, and nothing is read through it.
inline bool rs_live(const RSTREAM *rs) {
    return rs != nullptr &&
           (rs_in_table(rs, rs_std_records, RS_STD_SLOTS) ||
            rs_in_table(rs, rs_open_streams, RS_OPEN_SLOTS)) &&
           rs->slot >= 1 && rs->slot <= RS_SLOTS;
}

// Releases of each record of the opened-stream array so far.  A handler may
// close its stream and open another, which takes the same record: the pointer
// is live again then, but names a different stream.  The count taken before
// the handler ran tells the two apart.
extern uint32_t rs_release_counts[RS_OPEN_SLOTS];

// The release count of rs's record; 0 for a standard stream, which is never
// released, and for a pointer that is not live.
inline uint32_t rs_release_count(const RSTREAM *rs) {
    return rs_in_table(rs, rs_open_streams, RS_OPEN_SLOTS) ? rs_release_counts[rs - rs_open_streams]
                                                           : 0;
}

// rs is live and names the stream it named when its release count was
// releases (rs_release_count, taken before a handler could run).
inline bool rs_same_stream(const RSTREAM *rs, uint32_t releases) {
    return rs_live(rs) && rs_release_count(rs) == releases;
}

// What a stream needs kept between calls that RSTREAM has no field for (its
// layout is fixed), one record per slot: rs_stream_states[slot - 1].  Reset
// when an opened stream is opened or released and by the exit-time cleanup
// (rs_reset_stream_state).
struct rs_stream_state {
    // How the current record splits (RS_DIALECT_*): every getter tests it,
    // so it leads.
    uint8_t record_dialect;
    // How the next record read splits (rs_set_dialect).
    uint8_t dialect;
    // An RFC 4180 record's text, its line end removed.
    uint16_t text_length;
    // Lines read from the file so far, and the one the current record began
    // on (rs_record_line).
    uint32_t lines;
    uint32_t record_line;
    // The file that the line state below belongs to: a standard stream given
    // another file starts afresh.
    const FILE *line_fp;
    // A line cut short by a read error: the bytes read of it stay in the
    // record buffer, and the next read goes on with the line.  While the
    // read that was cut shows the empty record, its first byte is kept here.
    uint16_t kept;
    char kept_first;
    // The rest of a line longer than the largest record buffer is still to
    // be read and dropped; of an RFC 4180 record lost inside text
    // delimiters, its other lines too.
    bool dropping;
    bool dropping_text;
    // Where the quote scan of such a lost record stood (an rs_detail::Quote),
    // and the bytes of its line that were read but found no room.
    uint8_t text_quote;
    uint8_t lost_length;
    char lost[20];
    // The start of the input has been looked at for a byte-order mark.
    bool mark_seen;
    // rs_release closes fp (rs_open); a stream made by rs_open_stream
    // leaves the caller's file open.
    bool owns_file;
};
extern rs_stream_state rs_stream_states[RS_SLOTS];

inline rs_stream_state *rs_state(const RSTREAM *rs) { return &rs_stream_states[rs->slot - 1]; }

// Zeroes the state of the stream with the given slot (1 to RS_SLOTS).
void rs_reset_stream_state(int slot);

// Set once any stream has been given the RFC 4180 dialect, and never
// cleared: until then every getter's test of the dialect is this one byte.
#if defined(__GNUC__)
__attribute__((visibility("hidden")))
#endif
extern bool rs_rfc_in_use;

// The current record splits as RFC 4180.
inline bool rs_rfc_record(const RSTREAM *rs) {
    return rs_rfc_in_use && rs_state(rs)->record_dialect == RS_DIALECT_RFC4180;
}

// Raises EINVAL on the null stream: the error of an invalid stream pointer.
// Returns errno as the error handler left it.
int rs_raise_einval(void);

// Set once registration of the exit-time cleanup has been attempted.
extern int rs_cleanup_registered;

// Direction and pending-error check made by every reading operation
// (w = 0 reading, non-zero writing).  0 to go on, else an error code.
int rs_check_mode(RSTREAM *rs, int w);

// rs_check_mode(rs, 0), with a live stream open for reading checked inline:
// the pending error, or 0.
inline int rs_check_read(RSTREAM *rs) {
    if (rs_live(rs) && (rs->flags & RS_FLAG_WRITE) == 0) {
        return rs_error_field(rs);
    }
    return rs_check_mode(rs, 0);
}

// Registers rs_cleanup_at_exit with atexit once per process; a refusal raises
// RS_WARN_ATEXIT on rs.
void rs_register_cleanup(RSTREAM *rs);

// Frees an opened stream's buffers, closes its file and zeroes its record.
void rs_release(RSTREAM *rs);

// Exit-time cleanup: frees rs_in's buffers and closes every opened stream.
void rs_cleanup_at_exit(void);

// Width of the next delimited field, its ending delimiter included; 0 at the
// end of the record.
uint16_t rs_next_field_width(RSTREAM *rs);

// Moves column past the next field (width 0: measure a delimited field) and
// counts field_number.  0 when the column moved, -1 past the record's end.
int rs_advance_field(RSTREAM *rs, uint16_t width);

// Trims field delimiters, white space, then text delimiters from both ends
// of s, in place.
char *rs_trim_field(RSTREAM *rs, char *s);

// Remove every character matching c (' ' matches any white space) from the
// front, the back, or both ends of s, in place.  c == 0 changes nothing.
char *rs_trim_leading(char *s, int c);
char *rs_trim_trailing(char *s, int c);
char *rs_trim_both(char *s, int c);

// 1 when c is the stream's field (text) delimiter, or white space when the
// delimiter is ' '; 0 for every code from 128 up.
int rs_is_field_delim(const RSTREAM *rs, int c);
int rs_is_text_delim(const RSTREAM *rs, int c);

// ---- The line read, the one primitive that a record is assembled from ----

// How rs_append_line ended.
enum rs_line_end {
    RS_LINE_FEED, // the line feed arrived: the text ends with it
    RS_LINE_LAST, // the input ended first; nothing was read if *length did not move
    RS_LINE_CUT,  // a read error stopped it (errno says which); every byte read is in the buffer
    RS_LINE_LOST, // the buffer could not grow (RS_ERR_NO_MEMORY raised); the line is no record
    RS_LINE_BUSY, // this call's reading bound was spent dropping an over-long line
};

// Reads the rest of the current line of rs's file onto the record buffer,
// whose text holds *length bytes on entry (0 for a new record), growing the
// buffer a chunk at a time; *length counts the bytes on return, line feed
// included.  The buffer exists on entry.  First, when the rest of an
// over-long line is still to be dropped, drops it, reading no more than
// *budget bytes (which it counts down) before it gives up with RS_LINE_BUSY.
// RS_LINE_LOST leaves the rest of the line to be dropped by the next call
// when it is still in the file; the handler may have closed the stream, so
// check it with rs_same_stream (releases is its release count at the read's
// start) before touching rs again.
rs_line_end rs_append_line(RSTREAM *rs, uint32_t releases, size_t *length, size_t *budget);

// A read cut short by a read error keeps the record's first length bytes
// for the next read, and the record buffer shows the empty record.
void rs_keep_record(RSTREAM *rs, size_t length);

// At the start of a read: the bytes kept by rs_keep_record, put back in the
// record buffer; returns their count (0 when nothing was kept).
size_t rs_resume_record(RSTREAM *rs);

// The largest capacity of a record or field buffer: its byte count, one
// more, fits 16 bits.
#define RS_MAX_CAPACITY 65534u

// Create or grow a buffer to hold size characters (never shrink).  0, or the
// non-zero result of raising RS_ERR_NO_MEMORY.
int rs_grow_record_buffer(RSTREAM *rs, uint32_t size);
int rs_grow_field_buffer(RSTREAM *rs, uint32_t size);

} // extern "C"

#endif // RECORD_STREAM_INTERNAL_H
