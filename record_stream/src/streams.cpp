// The stream table: the standard streams, the opened streams,
// opening and closing, the setters, the mode check and exit-time cleanup.

#include "record_stream_internal.h"
#include "rs_platform.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace {

constexpr int16_t kFirstOpenSlot = RS_STD_SLOTS + 1;

RSTREAM make_std_stream(int16_t slot, const char *name, FILE *fp, uint16_t flags, int16_t context) {
    RSTREAM rs{};
    rs.slot = slot;
    rs.flags = flags;
    rs.fp = fp;
    rs.file_name = name;
    rs.field_delimiter = ' ';
    rs.text_delimiter = ' ';
    rs.context = context;
    return rs;
}

bool any_slot_in_use() {
    for (int k = 0; k < RS_OPEN_SLOTS; ++k) {
        if (rs_open_streams[k].slot != 0) {
            return true;
        }
    }
    return false;
}

// The array lives only while some entry is in use, so closing the last opened stream also ends the
// memory its RSTREAM pointer refers to.
void free_array_if_unused() {
    if (rs_open_streams != nullptr && !any_slot_in_use()) {
        rs_mem_free(rs_open_streams);
        rs_open_streams = nullptr;
    }
}

// Common part of the setters: EINVAL for an invalid stream, a refusal raised
// on the stream, or the value stored.
template <typename Store> int set_checked(RSTREAM *rs, bool accepted, Store store) {
    // Liveness comes first because a refusal is raised on the stream itself. A refused value is
    // not stored, even if the raise returns 0.
    if (!rs_live(rs)) {
        return rs_raise_einval();
    }
    if (!accepted) {
        return rs_raise_error(rs, RS_ERR_INVALID_ARGUMENT);
    }
    store(rs);
    return 0;
}

bool is_delim_code(int c) { return c >= 0 && c <= 127; }

// The first character of mode, lower-cased, when it is r, w or a (the
// direction of a stream); 0 for any other mode, a null one included.
char mode_kind(const char *mode) {
    char kind = mode != nullptr ? mode[0] : '\0';
    if (kind >= 'A' && kind <= 'Z') {
        kind = static_cast<char>(kind - 'A' + 'a');
    }
    return kind == 'r' || kind == 'w' || kind == 'a' ? kind : '\0';
}

// Claims the lowest free record of the opened-stream array, creating the
// array first when there is none; null when that fails (ENOMEM, raised
// again while the handler clears it) or when all are in use (EMFILE).
RSTREAM *claim_record() {
    while (rs_open_streams == nullptr) {
        rs_open_streams = static_cast<RSTREAM *>(rs_mem_calloc(RS_OPEN_SLOTS, sizeof(RSTREAM)));
        if (rs_open_streams == nullptr && rs_raise_error(nullptr, ENOMEM) != 0) {
            return nullptr;
        }
    }
    for (int k = 0; k < RS_OPEN_SLOTS; ++k) {
        if (rs_open_streams[k].slot == 0) {
            RSTREAM *rs = &rs_open_streams[k];
            rs->slot = static_cast<int16_t>(kFirstOpenSlot + k);
            return rs;
        }
    }
    rs_raise_error(nullptr, EMFILE);
    return nullptr;
}

// Makes a claimed record with its file a new stream, and registers the
// exit-time cleanup.  owns_file: rs_close closes the file.
RSTREAM *start_stream(RSTREAM *rs, const char *name, char kind, bool owns_file) {
    if (kind != 'r') {
        rs->flags |= RS_FLAG_WRITE;
    }
    rs->file_name = name;
    rs->record_number = 0;
    rs->field_number = 0;
    rs->column = 0;
    rs->record_capacity = 0;
    rs->record_length = 0;
    rs->record_buffer = nullptr;
    rs->field_capacity = 0;
    rs->field_buffer = nullptr;
    rs->field_delimiter = ' ';
    rs->text_delimiter = ' ';
    rs_reset_stream_state(rs->slot);
    rs_state(rs)->owns_file = owns_file;
    // A refused registration runs the warning handler, which may close the
    // stream: then there is no stream to hand out.
    const uint32_t releases = rs_release_count(rs);
    rs_register_cleanup(rs);
    return rs_same_stream(rs, releases) ? rs : nullptr;
}

// What messages show for a stream opened on a file without a name.
const char kUnnamedStream[] = "(stream)";

} // namespace

extern "C" {

// There is no printer here: stdprn writes to standard output.
RSTREAM rs_std_records[RS_STD_SLOTS] = {
    make_std_stream(1, "stdin", stdin, 0, -1),
    make_std_stream(2, "stdout", stdout, RS_FLAG_WRITE, -2),
    make_std_stream(3, "stderr", stderr, RS_FLAG_WRITE, -3),
    make_std_stream(4, "stdprn", stdout, RS_FLAG_WRITE, -4),
};
RSTREAM *const rs_std_streams[RS_STD_SLOTS] = {&rs_std_records[0], &rs_std_records[1],
                                               &rs_std_records[2], &rs_std_records[3]};
RSTREAM *rs_open_streams = nullptr;
uint32_t rs_release_counts[RS_OPEN_SLOTS] = {};
rs_stream_state rs_stream_states[RS_SLOTS] = {};

void rs_reset_stream_state(int slot) { rs_stream_states[slot - 1] = rs_stream_state{}; }
int rs_cleanup_registered = 0;
bool rs_rfc_in_use = false;

int rs_valid(const RSTREAM *rs) { return rs_live(rs); }

RSTREAM *rs_open(const char *file_name, const char *mode) {
    const char kind = mode_kind(mode);
    if (kind == 0) {
        rs_raise_einval();
        return nullptr;
    }
    RSTREAM *rs = claim_record();
    if (rs == nullptr) {
        return nullptr;
    }
    errno = 0;
    rs->fp = std::fopen(file_name, mode);
    if (rs->fp == nullptr) {
        const int open_errno = errno;
        rs_close(rs);
        errno = open_errno;
        if (open_errno != ENOENT) {
            rs_raise_error(nullptr, open_errno);
        }
        return nullptr;
    }
    return start_stream(rs, file_name, kind, true);
}

RSTREAM *rs_open_stream(FILE *fp, const char *name, const char *mode) {
    const char kind = mode_kind(mode);
    if (kind == 0 || fp == nullptr) {
        rs_raise_einval();
        return nullptr;
    }
    RSTREAM *rs = claim_record();
    if (rs == nullptr) {
        return nullptr;
    }
    rs->fp = fp;
    return start_stream(rs, name != nullptr ? name : kUnnamedStream, kind, false);
}

int rs_close(RSTREAM *rs) {
    if (!rs_live(rs)) {
        return rs_raise_einval();
    }
    if (rs->slot > RS_STD_SLOTS) {
        rs_release(rs);
    }
    free_array_if_unused();
    return 0;
}

int rs_close_all(void) {
    if (rs_open_streams == nullptr) {
        return 0;
    }
    int count = 0;
    for (int k = 0; k < RS_OPEN_SLOTS; ++k) {
        if (rs_open_streams[k].slot != 0) {
            rs_release(&rs_open_streams[k]);
            ++count;
        }
    }
    rs_mem_free(rs_open_streams);
    rs_open_streams = nullptr;
    return count;
}

void rs_release(RSTREAM *rs) {
    if (!rs_live(rs)) {
        return;
    }
    rs_mem_free(rs->field_buffer);
    rs_mem_free(rs->record_buffer);
    if (rs->fp != nullptr && rs_state(rs)->owns_file) {
        std::fclose(rs->fp);
    }
    rs_reset_stream_state(rs->slot);
    if (rs->slot > RS_STD_SLOTS) {
        ++rs_release_counts[rs->slot - kFirstOpenSlot];
    }
    std::memset(rs, 0, sizeof *rs);
}

void rs_register_cleanup(RSTREAM *rs) {
    if (rs_cleanup_registered) {
        return;
    }
    // Set before the attempt, so registration is tried once only, and a warning handler that opens
    // another stream does not come back here.
    rs_cleanup_registered = 1;
    if (rs_mem_atexit(rs_cleanup_at_exit) != 0) {
        rs_raise_warning(rs, RS_WARN_ATEXIT);
    }
}

void rs_cleanup_at_exit(void) {
    RSTREAM *in = rs_in;
    rs_mem_free(in->field_buffer);
    rs_mem_free(in->record_buffer);
    in->field_buffer = nullptr;
    in->field_capacity = 0;
    in->record_buffer = nullptr;
    in->record_capacity = 0;
    in->record_length = 0;
    rs_reset_stream_state(in->slot);
    rs_close_all();
}

int rs_check_mode(RSTREAM *rs, int w) {
    if (!rs_live(rs)) {
        const int result = rs_raise_einval();
        // An invalid stream must not look like success, so a raise that returns 0 is turned into
        // EINVAL.
        return result != 0 ? result : EINVAL;
    }
    const bool writing = (rs->flags & RS_FLAG_WRITE) != 0;
    if ((w != 0) != writing) {
        return rs_raise_error(rs, RS_ERR_INVALID_MODE);
    }
    // The first write check on a stream moves it from record 0 to record 1.
    if (w != 0 && rs->record_number == 0) {
        rs->record_number = 1;
    }
    return rs_error_field(rs); // the pending error, as rs_error() gives it
}

int rs_set_field_delim(RSTREAM *rs, int c) {
    return set_checked(rs, is_delim_code(c),
                       [c](RSTREAM *s) { s->field_delimiter = static_cast<int16_t>(c); });
}

int rs_set_text_delim(RSTREAM *rs, int c) {
    return set_checked(rs, is_delim_code(c),
                       [c](RSTREAM *s) { s->text_delimiter = static_cast<int16_t>(c); });
}

int rs_set_dialect(RSTREAM *rs, int dialect) {
    const bool known = dialect == RS_DIALECT_PLAIN || dialect == RS_DIALECT_RFC4180;
    return set_checked(rs, known, [dialect](RSTREAM *s) {
        rs_stream_state *state = rs_state(s);
        state->dialect = static_cast<uint8_t>(dialect);
        if (dialect == RS_DIALECT_RFC4180) {
            rs_rfc_in_use = true;
        }
        if (s->record_number == 0) {
            // The first record is read by the first getter, which splits it
            // at once.
            state->record_dialect = state->dialect;
        }
    });
}

int rs_set_context(RSTREAM *rs, int n) {
    // rs_live must come first, as it guards the read of context. The standard streams start with
    // contexts -1 to -4 and so refuse a change; 32767 is the largest value accepted.
    const bool accepted = rs_live(rs) && n >= 0 && n <= INT16_MAX && rs->context >= 0;
    return set_checked(rs, accepted, [n](RSTREAM *s) { s->context = static_cast<int16_t>(n); });
}

int rs_set_option_flag(RSTREAM *rs, int v) {
    return set_checked(rs, v == 0 || v == 1, [v](RSTREAM *s) {
        if (v == 1) {
            s->flags |= RS_FLAG_OPTION;
        } else {
            s->flags &= static_cast<uint16_t>(~RS_FLAG_OPTION);
        }
    });
}

} // extern "C"
