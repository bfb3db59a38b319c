/*
 * record_stream.h -- typed fields from line-oriented text records.
 *
 * A record stream reads its file one line (record) at a time and hands out
 * the fields of the current record as typed values.  Every stream carries its
 * own pending error and warning; both are reported synchronously through one
 * process-wide error handler and one warning handler.  An error handler may
 * repair a bad field by installing substitute text with rs_set_field_text()
 * (or one of the rs_guess_*() functions); the getter that raised the error
 * then parses the new text.
 *
 * Conventions:
 *  - 0 means success; a non-zero result is an error code.  On a live stream
 *    it is one of RS_ERR_*, kept in the stream's flags; on an invalid stream
 *    pointer (the "null stream") it is a platform errno value held in errno.
 *  - A stream keeps the first error raised until rs_clear_error(); while one
 *    is pending every reading operation returns its failure value at once.
 *  - Getters return a fixed failure value (0, -1 for rs_get_char, an empty
 *    text for rs_get_string); tell a failure from a genuine zero with
 *    rs_error().
 *  - Field types have fixed widths: int 16-bit, long 32-bit, int64 and uint64
 *    64-bit, float and double IEEE 754 single and double precision.
 *  - White space is exactly HT, LF, VT, FF, CR and space.  Bytes 0x80 to 0xFF
 *    are never white space and never match a delimiter.
 *  - Not thread-safe: the standard streams, the handlers and errno are
 *    process-wide.
 *
 * Choices of this implementation where the design leaves one open:
 *  - rs_prn, the printer stream, writes to the process's standard output.
 *  - A warning raised while a different warning is recorded replaces it, so a
 *    warning handler always sees the warning just raised in rs_warning().
 *  - A real field that converts to a NaN is RS_ERR_OUT_OF_RANGE; the real
 *    guesses turn a NaN into zero.
 *  - A guess on an invalid stream, or on a stream without a field buffer,
 *    reads its source text as empty; installing the substitute then reports
 *    the invalid stream through the null-stream path as usual.
 *  - A buffer capacity above 65534 can never be had, so a request for one
 *    raises RS_ERR_NO_MEMORY once and fails even when the handler clears the
 *    error (retrying could never succeed).
 *  - A NUL byte read inside a line does not end the line: records are split at
 *    line feeds only, and record_length counts every byte read.  The NUL ends
 *    the text of the field it stands in.
 *  - In the RFC 4180 dialect a malformed field (text after its closing quote,
 *    or no closing quote before the end of the input) is RS_ERR_INVALID_DATA
 *    on the getter that takes it, its raw text in the field buffer; where
 *    Python's csv and Go's encoding/csv differ, Python is followed, except
 *    that a lone CR outside quotes is data (rs_read_record(3)).
 *  - column and field_number stop at 65535 instead of wrapping to 0.
 */
#ifndef RECORD_STREAM_H
#define RECORD_STREAM_H

#include <stdint.h>
#include <stdio.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Bits of RSTREAM.flags.  Bits 8-11 hold the pending error code, bits 12-15
 * the recorded warning code: (flags >> RS_ERROR_SHIFT) & RS_CODE_MASK is what
 * rs_error() returns on a live stream, without the call. */
#define RS_FLAG_OPTION 0x0001 /* caller's option flag, never read by the library */
#define RS_FLAG_WRITE 0x0002  /* output stream: reading from it is refused */
#define RS_FLAG_EOF 0x0080    /* end of input reached; cleared with the error */
#define RS_ERROR_SHIFT 8
#define RS_WARNING_SHIFT 12
#define RS_CODE_MASK 0xF

/* RSTREAM.slot: 1 to RS_STD_SLOTS the standard streams, then RS_OPEN_SLOTS
 * opened ones up to RS_SLOTS; 0 is a free slot. */
#define RS_STD_SLOTS 4
#define RS_OPEN_SLOTS 4
#define RS_SLOTS (RS_STD_SLOTS + RS_OPEN_SLOTS)

/* Where column and field_number stop instead of wrapping to 0. */
#define RS_MAX_COUNT 65535u

/* The library's white space, every character of it: HT, LF, VT, FF, CR and
 * space (for strspn and the like). */
#define RS_WHITE_SPACE "\t\n\v\f\r "

/* Error codes. */
#define RS_ERR_NONE 0
#define RS_ERR_INVALID_ARGUMENT 1
#define RS_ERR_INVALID_DATA 2
#define RS_ERR_INVALID_MODE 3
#define RS_ERR_MISSING_DATA 4
#define RS_ERR_NO_MEMORY 5
#define RS_ERR_CANNOT_PUT 6
#define RS_ERR_OUT_OF_RANGE 7

/* Warning codes. */
#define RS_WARN_NONE 0
#define RS_WARN_EMPTY 1
#define RS_WARN_ATEXIT 2
#define RS_WARN_TOO_WIDE 3

/* A record stream.  Callers may read every field; only the library writes. */
typedef struct RSTREAM {
    int16_t slot;             /* 1-4 standard, 5-8 opened, 0 free */
    uint16_t flags;           /* RS_FLAG_* bits, error and warning fields */
    FILE *fp;                 /* the underlying file */
    const char *file_name;    /* name for messages; not owned, not copied */
    uint32_t record_number;   /* read attempts so far; 0 before the first */
    uint16_t field_number;    /* fields taken from the current record */
    uint16_t column;          /* where the next field starts in record_buffer */
    uint16_t record_capacity; /* characters record_buffer holds (+1 for NUL) */
    uint16_t record_length;   /* bytes of the current line, line feed included */
    char *record_buffer;      /* current record, without its line feed */
    uint16_t field_capacity;  /* characters field_buffer holds (+1 for NUL) */
    char *field_buffer;       /* current field's text, trimmed */
    int16_t field_delimiter;  /* ' ' means any white space */
    int16_t text_delimiter;   /* ' ' means no text delimiter */
    int16_t context;          /* caller's number; negative for standard streams */
} RSTREAM;

typedef void (*RsErrorHandler)(RSTREAM *rs);
typedef void (*RsWarningHandler)(RSTREAM *rs);

/* The four standard streams: stdin (context -1), stdout (-2), stderr (-3) and
 * the printer stream (-4, backed by standard output here). */
extern RSTREAM *const rs_std_streams[4];
#define rs_in (rs_std_streams[0])
#define rs_out (rs_std_streams[1])
#define rs_err (rs_std_streams[2])
#define rs_prn (rs_std_streams[3])

/* ---- Streams ---------------------------------------------------------- */

/* Opens file_name with the stdio mode text (first character r, w or a, either
 * case) in the lowest of four free slots.  Returns null on failure: EINVAL for
 * a bad mode, ENOMEM, EMFILE when four streams are open, or the open's errno,
 * raised on the null stream -- except ENOENT, which is left in errno silently.
 * file_name is kept by pointer and must outlive the stream. */
RSTREAM *rs_open(const char *file_name, const char *mode);

/* Opens a stream over a file the caller has already opened: a pipe from
 * popen, a descriptor through fdopen, memory through fmemopen, a
 * decompressor's stream.  It takes a slot as rs_open does, with the same
 * failures (EINVAL for a bad mode or a null fp, ENOMEM, EMFILE); mode's first
 * character (r, w or a, either case) gives the direction.  name is what
 * messages show, kept by pointer; a null name shows as "(stream)".  fp stays
 * the caller's: rs_close, rs_close_all and the exit-time cleanup leave it
 * open, and the caller closes it (fclose, pclose) after rs_close -- taken
 * from rs->fp beforehand, if need be -- or reads on. */
RSTREAM *rs_open_stream(FILE *fp, const char *name, const char *mode);

/* Closes an opened stream, frees its buffers and closes its file (not one
 * given to rs_open_stream); a standard stream is left as it is.  Returns 0,
 * or the null-stream result (EINVAL) for an invalid one. */
int rs_close(RSTREAM *rs);

/* Closes every opened stream; returns how many were closed. */
int rs_close_all(void);

/* 1 if rs names a live stream (non-null, slot 1 to 8), else 0. */
int rs_valid(const RSTREAM *rs);

/* Set the field delimiter or text delimiter (0 to 127; ' ' means white space,
 * or no text delimiter).  Return 0, or RS_ERR_INVALID_ARGUMENT raised on the
 * stream with the value left unchanged. */
int rs_set_field_delim(RSTREAM *rs, int c);
int rs_set_text_delim(RSTREAM *rs, int c);

/* How records split into fields.  RS_DIALECT_PLAIN, every stream's start, is
 * the library's own format: one line a record, fields trimmed of white space
 * and text delimiters.  RS_DIALECT_RFC4180 reads CSV as RFC 4180 and
 * Python's csv module have it: a field in text delimiters may hold field
 * delimiters, doubled text delimiters and line ends, so that a record may
 * span lines; every field delimiter ends one field; a field's text is
 * exactly its bytes (rs_read_record(3) has the rules). */
#define RS_DIALECT_PLAIN 0
#define RS_DIALECT_RFC4180 1

/* Sets the stream's dialect, from the next record read on (from the first
 * when none has been read).  Returns 0, or RS_ERR_INVALID_ARGUMENT raised on
 * the stream for another value, the dialect left unchanged. */
int rs_set_dialect(RSTREAM *rs, int dialect);

/* Sets the caller's context number (n >= 0); standard streams refuse it.
 * Returns 0 or RS_ERR_INVALID_ARGUMENT. */
int rs_set_context(RSTREAM *rs, int n);

/* Sets (v = 1) or clears (v = 0) RS_FLAG_OPTION; other values raise
 * RS_ERR_INVALID_ARGUMENT. */
int rs_set_option_flag(RSTREAM *rs, int v);

/* ---- Errors, warnings and handlers -------------------------------------- */

/* Register the process-wide handlers (null removes one). */
void rs_set_error_handler(RsErrorHandler handler);
void rs_set_warning_handler(RsWarningHandler handler);

/* Records code on a clean live stream and calls the error handler; returns
 * the error still pending afterwards (0 if the handler cleared it).  With an
 * error already pending, returns code without effect.  On an invalid stream
 * sets errno = code, calls the handler and returns errno as it left it. */
int rs_raise_error(RSTREAM *rs, int code);

/* The pending error code, 0 when none.  An invalid stream raises EINVAL on
 * the null stream and returns that result. */
int rs_error(RSTREAM *rs);

/* Clears the pending error, RS_FLAG_EOF and errno (the warning stays). */
void rs_clear_error(RSTREAM *rs);

/* Static text of an error code ("unknown error" outside 0 to 7). */
const char *rs_error_text(int code);

/* Text of the stream's pending error; "invalid argument" for an invalid
 * stream, with nothing raised. */
const char *rs_error_message(RSTREAM *rs);

/* Records a warning and calls the warning handler; returns the warning field
 * afterwards.  An invalid stream returns code without effect. */
int rs_raise_warning(RSTREAM *rs, int code);

/* The recorded warning code (0 for none or for an invalid stream). */
int rs_warning(RSTREAM *rs);

/* Static text of a warning code ("unknown warning" outside 0 to 3). */
const char *rs_warning_text(int code);

/* Text of the stream's warning; "invalid argument" for an invalid stream. */
const char *rs_warning_message(RSTREAM *rs);

/* Raises code; returns the field buffer to parse again when the handler
 * cleared the error on a live stream, else null. */
char *rs_field_error(RSTREAM *rs, int code);

/* ---- Records and fields ------------------------------------------------ */

/* Reads the next line into the record buffer (grown as needed) and returns
 * it without its line feed; null at end of input (RS_FLAG_EOF set, nothing
 * raised), with an error pending, or when the buffer cannot grow
 * (RS_ERR_NO_MEMORY).  Resets column and field_number, counts record_number. */
char *rs_read_record(RSTREAM *rs);

/* How many fields the current record holds under its dialect and the
 * stream's delimiters, taken or not: in the plain format, what a loop of
 * rs_get_string() takes before the record has no field left; in RFC 4180,
 * one more than its field delimiters outside text delimiters, and 0 for an
 * empty line.  0 before the first record and after a read that found none;
 * -1 for an invalid stream (EINVAL raised on the null stream). */
int rs_field_count(RSTREAM *rs);

/* The number of the line, counted from 1, on which the current record began
 * (records of RFC 4180 may span lines); after a read that met the end of the
 * input, the number of the line after the last.  0 before the first read, and
 * for an invalid stream (EINVAL raised on the null stream). */
uint32_t rs_record_line(RSTREAM *rs);

/* Grow the record or field buffer to hold at least size characters; never
 * shrink.  Return 0 or RS_ERR_NO_MEMORY (EINVAL for an invalid stream). */
int rs_set_record_size(RSTREAM *rs, uint16_t size);
int rs_set_field_size(RSTREAM *rs, uint16_t size);

/* Replaces the current field's text (growing the buffer as needed) and clears
 * the error: the way a handler repairs a field.  Returns 0, or
 * RS_ERR_INVALID_ARGUMENT for a null text, or RS_ERR_NO_MEMORY. */
int rs_set_field_text(RSTREAM *rs, const char *text);

/* Skips up to count delimited fields; returns how many were skipped, or -1
 * when the stream cannot be read (invalid, output, error pending). */
int rs_skip_fields(RSTREAM *rs, uint16_t count);

/* Skips one fixed-width field of width characters (0 moves the column by one
 * all the same), as rs_skip_fields skips a delimited one: 1, 0 when the
 * record was used up (the field is counted all the same), or -1 when the
 * stream cannot be read.  Reads no record and copies no text. */
int rs_skip_width(RSTREAM *rs, uint16_t width);

/* Takes the next field into the field buffer and returns it, as the getters
 * take theirs: width 0 is a delimited field, trimmed; any other width takes
 * that many characters from the column, untrimmed (fewer at the end of the
 * record, none past it), the field buffer cleared behind them up to width.
 * Reads the first record when none was read.  Returns null when the stream
 * cannot be read (invalid, output, error pending), when there is no record,
 * or when the field buffer cannot grow (RS_ERR_NO_MEMORY; column and
 * field_number unchanged). */
char *rs_take_field(RSTREAM *rs, uint16_t width);

/* Length of the field buffer's text (what strlen counts); 0 without a field
 * buffer and for an invalid stream, raising nothing. */
uint16_t rs_field_length(RSTREAM *rs);

/* ---- Text and character fields ------------------------------------------ */

/* First non-white character of text as a signed 8-bit code, -1 when there is
 * none; *end (if end is non-null) is set just past it, or to text.  Sets errno
 * to 0. */
int16_t str_to_char(const char *text, char **end);

/* Next field as one character (signed 8-bit code); -1 on failure.  Raises
 * RS_ERR_MISSING_DATA for an empty field, RS_ERR_INVALID_DATA for more than
 * one non-white character. */
int16_t rs_get_char(RSTREAM *rs);

/* Next field's text (the field buffer, valid until the next field is taken).
 * An empty or missing field raises the warning RS_WARN_EMPTY, never an error.
 * Returns a static empty text when no field can be taken. */
const char *rs_get_string(RSTREAM *rs);

/* ---- Numeric fields ----------------------------------------------------- */

/* 32-bit unsigned conversion that refuses a minus sign: "-..." gives 0 with
 * *end at the minus sign and errno 0.  Overflow gives 4294967295 and ERANGE.
 * Base 0 or 2 to 36. */
uint32_t str_to_ulong_nonneg(const char *text, char **end, int base);

/* Next field as a number of the getter's type; 0 on failure.  Raise
 * RS_ERR_MISSING_DATA (empty field), RS_ERR_INVALID_DATA (no number, or text
 * after it) or RS_ERR_OUT_OF_RANGE (overflow, outside the type; for reals
 * also infinities, NaN and non-zero values below the type's normal minimum).
 * Integer bases: 0 (prefix decides) or 2 to 36. */
int16_t rs_get_int(RSTREAM *rs, int base);
uint16_t rs_get_uint(RSTREAM *rs, int base);
int32_t rs_get_long(RSTREAM *rs, int base);
uint32_t rs_get_ulong(RSTREAM *rs, int base);
/* 64-bit integers under the same rules (counts, identifiers, timestamps):
 * -9223372036854775808 to 9223372036854775807, and 0 to
 * 18446744073709551615 with a minus sign refused, whatever the width of
 * long. */
int64_t rs_get_int64(RSTREAM *rs, int base);
uint64_t rs_get_uint64(RSTREAM *rs, int base);
float rs_get_float(RSTREAM *rs);
double rs_get_double(RSTREAM *rs);

/* ---- Best-guess substitutes --------------------------------------------- */

/* Each reads the current field text, derives a value of the matching getter's
 * type (clamped to its limits; unusable text gives zero), and installs it as
 * text with rs_set_field_text().  Returns that call's result: 0 when
 * installed (error, RS_FLAG_EOF and errno cleared), else its error code. */
int rs_guess_int_base(RSTREAM *rs, int base);
int rs_guess_uint_base(RSTREAM *rs, int base);
int rs_guess_long_base(RSTREAM *rs, int base);
int rs_guess_ulong_base(RSTREAM *rs, int base);
int rs_guess_int64_base(RSTREAM *rs, int base);
int rs_guess_uint64_base(RSTREAM *rs, int base);
int rs_guess_int(RSTREAM *rs);    /* base 10 */
int rs_guess_uint(RSTREAM *rs);   /* base 10 */
int rs_guess_long(RSTREAM *rs);   /* base 10 */
int rs_guess_ulong(RSTREAM *rs);  /* base 10 */
int rs_guess_int64(RSTREAM *rs);  /* base 10 */
int rs_guess_uint64(RSTREAM *rs); /* base 10 */
/* Reals as "%.*E" text cut to 6 (float) or 15 (double) significant digits;
 * values too close to zero become zero. */
int rs_guess_float(RSTREAM *rs);
int rs_guess_double(RSTREAM *rs);
/* The first non-blank character, or the empty text when there is none or it
 * is a byte from 0x80 up. */
int rs_guess_char(RSTREAM *rs);

#ifdef __cplusplus
}
#endif

#endif /* RECORD_STREAM_H */
