// The character and string getters and the text-to-character conversion.

#include "record_stream_internal.h"
#include "rs_common.h"
#include "rs_plain_field.h"

#include <cerrno>

namespace {

// Returned by rs_get_string when no field can be had; callers only read it.
const char kEmptyText[] = "";

using rs_detail::skip_white;

} // namespace

extern "C" {

int16_t str_to_char(const char *text, char **end) {
    errno = 0;
    if (end != nullptr) {
        *end = const_cast<char *>(text);
    }
    const char *p = skip_white(text);
    if (*p == '\0') {
        return -1;
    }
    if (end != nullptr) {
        *end = const_cast<char *>(p + 1);
    }
    return static_cast<signed char>(*p);
}

int16_t rs_get_char(RSTREAM *rs) {
    if (rs_check_read(rs) != 0) {
        return -1;
    }
    char *p = rs_detail::take_field(rs, 0);
    while (p != nullptr) {
        if (*p == '\0') {
            p = rs_field_error(rs, RS_ERR_MISSING_DATA);
            continue;
        }
        char *end = nullptr;
        const int16_t c = str_to_char(p, &end);
        if (*skip_white(end) == '\0') {
            return c;
        }
        p = rs_field_error(rs, RS_ERR_INVALID_DATA);
    }
    return -1;
}

const char *rs_get_string(RSTREAM *rs) {
    if (rs_check_read(rs) != 0) {
        return kEmptyText;
    }
    const uint32_t releases = rs_release_count(rs);
    if (rs->column > rs->record_length) {
        // The record is used up: count the field all the same and hand out
        // an empty text, without moving the column.
        rs->field_number = rs_detail::add_saturated(rs->field_number, 1);
        if (rs_set_field_text(rs, "") != 0 && !rs_same_stream(rs, releases)) {
            return kEmptyText;
        }
    } else {
        const char *p = rs_detail::take_field(rs, 0);
        if (p == nullptr) {
            return kEmptyText;
        }
        if (*p != '\0') {
            return p;
        }
    }
    rs_raise_warning(rs, RS_WARN_EMPTY);
    // A handler may have closed the stream, on this path or the growth's.
    if (!rs_same_stream(rs, releases) || rs->field_buffer == nullptr) {
        return kEmptyText;
    }
    return rs->field_buffer;
}

} // extern "C"
