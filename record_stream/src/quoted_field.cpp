// The shortcut for a field in text delimiters, such as "Hello, World!"
// followed by the field delimiter: the plain-field path's word search finds
// the closing text delimiter.  It pays in record_stream_bench: BM_get_string
// takes about half the time it takes through the rule's loop.  The field
// model test and the fuzzer check it against the rule.

#include "record_stream_internal.h"
#include "rs_common.h"
#include "rs_plain_field.h"

using rs_detail::matches;

/*
   take_quoted_field() takes the next delimited field when it is quoted: after
   the leading white space a text delimiter opens it, the next text delimiter
   closes it with no NUL byte between, and a field delimiter, or the end of
   the record, follows at once.  The rule would find the same end: the field
   delimiters between the two text delimiters lie in text.  Its trims would
   take the field delimiter, the white space before the opening text
   delimiter and the two text delimiters, and nothing else: no text delimiter
   follows the opening one, or precedes the closing one, unless the text
   between them is empty.

   Entry assumptions: those of take_plain_field() (rs_plain_field.h).

   It checks, and returns null having changed nothing, unless:
        a record has been read and its buffer exists; column < record_length
        the text delimiter td is not ' ', not NUL and not the field delimiter
        the field delimiter is not NUL
        text[first] == td, first being the index after the leading white
          space, and close, the next index holding td or NUL, holds td
        after = close + 1 is record_length, or holds a field delimiter, or is
          the NUL at record_length - 1 (where the line feed stood)
        field_capacity >= w, w = stop - column + 1, stop being after, or
          record_length where the record ends first

   On return, when the field was taken:
        field_buffer holds the text from first + 1 to close, NUL-terminated,
          with NUL in every position up to and including w
        column = stop + 1; field_number has grown by 1 (stopping at 65535)
        the result is field_buffer
   which is what take_field_by_rule() leaves for the same field.
 */
char *rs_detail::take_quoted_field(RSTREAM *rs) {
    const char *text = rs->record_buffer;
    const uint32_t column = rs->column;
    const uint32_t length = rs->record_length;
    const int fd = rs->field_delimiter;
    const int td = rs->text_delimiter;
    if (rs->record_number == 0 || text == nullptr || column >= length || td == ' ' || td == 0 ||
        td == fd || fd == 0) {
        return nullptr;
    }
    const uint32_t first = skip_white(text, column, length);
    if (first == length || code_at(text + first) != td) {
        return nullptr;
    }
    // Searching for td both as the field delimiter and as the text delimiter
    // finds the next td or NUL.
    const uint32_t readable = uint32_t(rs->record_capacity) + 1;
    const uint32_t close = find_stop(text, first + 1, length, readable, td, td);
    if (close == length || code_at(text + close) != td) {
        return nullptr;
    }
    const uint32_t after = close + 1;
    uint32_t stop = after;
    if (after < length) {
        const int c = code_at(text + after);
        if (c == 0 && after + 1 == length) {
            stop = length;
        } else if (c == 0 || !matches(c, fd)) {
            return nullptr;
        }
    }
    return finish_field(rs, text + first + 1, close - first - 1, column, stop);
}
