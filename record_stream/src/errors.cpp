// Per-stream error and warning state, the handlers, and the message texts.

#include "record_stream_internal.h"

#include <cerrno>
#include <cstdio>

namespace {

RsErrorHandler error_handler = nullptr;
RsWarningHandler warning_handler = nullptr;

const char *const kErrorTexts[] = {
    "no error",     "invalid argument", "invalid data",       "invalid mode",
    "missing data", "out of memory",    "unable to put data", "data out of range",
};

const char *const kWarningTexts[] = {
    "no warning",
    "empty data string",
    "unable to register function with atexit()",
    "data too wide for columnar output",
};

void set_field(RSTREAM *rs, unsigned shift, int code) {
    const auto mask = static_cast<uint16_t>(RS_CODE_MASK << shift);
    const auto value = static_cast<uint16_t>((static_cast<unsigned>(code) & RS_CODE_MASK) << shift);
    rs->flags = static_cast<uint16_t>((rs->flags & ~mask) | value);
}

// A handler closed the stream it was called for: the pointer is stale now
// (or names another stream opened in its record),
// and the operation that raised stops as on any invalid stream.  Never 0, so
// that no caller goes on with the stream.
int closed_by_handler() {
    const int result = rs_raise_error(nullptr, EINVAL);
    return result != 0 ? result : EINVAL;
}

} // namespace

extern "C" {

int rs_raise_einval(void) { return rs_raise_error(nullptr, EINVAL); }

void rs_set_error_handler(RsErrorHandler handler) { error_handler = handler; }
void rs_set_warning_handler(RsWarningHandler handler) { warning_handler = handler; }

int rs_raise_error(RSTREAM *rs, int code) {
    if (!rs_live(rs)) {
        // The null stream keeps its error in errno; no first-error rule here.
        errno = code;
        if (error_handler != nullptr) {
            error_handler(rs);
        }
        return errno;
    }
    if (rs_error_field(rs) != 0) {
        return code;
    }
    set_field(rs, RS_ERROR_SHIFT, code);
    if (error_handler != nullptr) {
        const uint32_t releases = rs_release_count(rs);
        error_handler(rs);
        if (!rs_same_stream(rs, releases)) {
            return closed_by_handler();
        }
    }
    return rs_error_field(rs);
}

int rs_error(RSTREAM *rs) {
    if (!rs_live(rs)) {
        return rs_raise_einval();
    }
    return rs_error_field(rs);
}

void rs_clear_error(RSTREAM *rs) {
    if (!rs_live(rs)) {
        rs_raise_einval();
        return;
    }
    errno = 0;
    if ((rs->flags & RS_FLAG_EOF) != 0 && rs->fp != nullptr) {
        // The next read tries the file again: stdio's end-of-file (and
        // error) indicator goes with the stream's end-of-input flag.
        std::clearerr(rs->fp);
    }
    rs->flags &= static_cast<uint16_t>(~RS_FLAG_EOF);
    set_field(rs, RS_ERROR_SHIFT, 0);
}

const char *rs_error_text(int code) {
    if (code < 0 || code > RS_ERR_OUT_OF_RANGE) {
        return "unknown error";
    }
    return kErrorTexts[code];
}

const char *rs_error_message(RSTREAM *rs) {
    if (!rs_live(rs)) {
        return rs_error_text(RS_ERR_INVALID_ARGUMENT);
    }
    return rs_error_text(rs_error_field(rs));
}

int rs_raise_warning(RSTREAM *rs, int code) {
    if (!rs_live(rs)) {
        return code;
    }
    // The newest warning replaces an older, different one, so that the
    // handler learns from rs_warning() which warning it is called for.
    set_field(rs, RS_WARNING_SHIFT, code);
    if (warning_handler != nullptr) {
        const uint32_t releases = rs_release_count(rs);
        warning_handler(rs);
        if (!rs_same_stream(rs, releases)) {
            return code; // closed by the handler: as for an invalid stream
        }
    }
    return rs_warning_field(rs);
}

int rs_warning(RSTREAM *rs) { return rs_live(rs) ? rs_warning_field(rs) : 0; }

const char *rs_warning_text(int code) {
    if (code < 0 || code > RS_WARN_TOO_WIDE) {
        return "unknown warning";
    }
    return kWarningTexts[code];
}

const char *rs_warning_message(RSTREAM *rs) {
    if (!rs_live(rs)) {
        return rs_error_text(RS_ERR_INVALID_ARGUMENT);
    }
    return rs_warning_text(rs_warning_field(rs));
}

char *rs_field_error(RSTREAM *rs, int code) {
    if (rs_raise_error(rs, code) == 0 && rs_live(rs)) {
        return rs->field_buffer;
    }
    return nullptr;
}

} // extern "C"
