// rs_rfc4180.h -- the RFC 4180 dialect's split of a record into fields
// (rfc4180.cpp), for the getters' entry (rs_plain_field.h), the record read
// and the field count.  Not installed.
#ifndef RS_RFC4180_H
#define RS_RFC4180_H

#include "record_stream.h"

#include <cstdint>

namespace rs_detail {

// Where a quote scan stands after some bytes of a record: at the start of a
// field, in a field without text delimiters, in text delimiters, or just
// after a text delimiter inside them (which closes the text unless another
// follows).
enum class Quote : uint8_t { kStart, kBare, kInText, kAfterText };

// Fields have text delimiters: td is not ' ' and differs from fd.
inline bool rfc_quoting(int fd, int td) { return td != ' ' && td != fd; }

// The state after the bytes [i, n) of t, from state q.
Quote rfc_scan(const char *t, uint32_t i, uint32_t n, int fd, int td, Quote q);

// The current record (of the RFC 4180 dialect) has a field left at column.
bool rfc_has_field(const RSTREAM *rs);

// Takes the next field of an RFC 4180 record into the field buffer, its
// exact text with the text delimiters undone.  A malformed field (a byte
// other than the field delimiter after the closing text delimiter, or no
// closing one) is raised as RS_ERR_INVALID_DATA with its raw text in the
// field buffer: the result is the field buffer when the handler cleared
// the error (holding its substitute), else null.  Reads the first record
// if none was read.
char *take_rfc_field(RSTREAM *rs);

// rs_advance_field(rs, 0) for an RFC 4180 record.
int rfc_advance(RSTREAM *rs);

// rs_field_count for an RFC 4180 record.
int rfc_field_count(const RSTREAM *rs);

} // namespace rs_detail

#endif // RS_RFC4180_H
