// Fuzz harness of the record stream library.
//
// Input layout: byte 0 field delimiter, byte 1 text delimiter (both taken
// modulo 128; a third of the time forced to ',' and '"'; the high bit of
// byte 1 chooses the RFC 4180 dialect), bytes 2-5 seed of the operation
// sequence, the rest the record text.  The harness reads
// records and calls a pseudo-random sequence of getters, skips and
// fixed-width takes; its error handler repairs with the best guesses, and
// sometimes leaves the error pending.  Invariants are checked after every
// operation; a broken one aborts.  The text is also read whole through an
// opened stream, once as it is and once cut short by a read error at a byte
// the seed chooses: the records must be the same.

#include "field_model.h"
#include "record_stream.h"
#include "record_stream_internal.h"

#include <cerrno>
#include <cfloat>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

uint32_t rng_state = 1;

uint32_t next_random() {
    rng_state ^= rng_state << 13;
    rng_state ^= rng_state >> 17;
    rng_state ^= rng_state << 5;
    return rng_state;
}

enum Kind { kInt, kUint, kLong, kUlong, kInt64, kUint64, kFloat, kDouble, kChar, kString, kOther };

Kind running = kOther; // the getter in progress, for the handler
int running_base = 10;
int repairs = 0; // repairs made during the getter in progress

void check(bool ok, const char *what) {
    if (!ok) {
        std::fprintf(stderr, "invariant broken: %s\n", what);
        std::abort();
    }
}

int guess_for(RSTREAM *rs) {
    switch (running) {
    case kInt:
        return rs_guess_int_base(rs, running_base);
    case kUint:
        return rs_guess_uint_base(rs, running_base);
    case kLong:
        return rs_guess_long_base(rs, running_base);
    case kUlong:
        return rs_guess_ulong_base(rs, running_base);
    case kInt64:
        return rs_guess_int64_base(rs, running_base);
    case kUint64:
        return rs_guess_uint64_base(rs, running_base);
    case kFloat:
        return rs_guess_float(rs);
    case kDouble:
        return rs_guess_double(rs);
    case kChar:
        return rs_error(rs) == RS_ERR_MISSING_DATA ? rs_set_field_text(rs, "N") : rs_guess_char(rs);
    default:
        return -1;
    }
}

void on_error(RSTREAM *rs) {
    if (!rs_valid(rs)) {
        return;
    }
    // While the handler runs the field text is NUL-terminated in its buffer.
    if (rs->field_buffer != nullptr) {
        check(std::memchr(rs->field_buffer, '\0', rs->field_capacity + 1u) != nullptr,
              "field text unterminated in handler");
    }
    const int code = rs_error(rs);
    const bool data =
        code == RS_ERR_INVALID_DATA || code == RS_ERR_MISSING_DATA || code == RS_ERR_OUT_OF_RANGE;
    // Guesses in a base outside 2..36 install the empty text, which is then
    // missing data for ever: repairs are bounded, and some are refused.
    if (!data || running == kOther || repairs >= 4 || next_random() % 8 == 0) {
        return;
    }
    ++repairs;
    guess_for(rs);
}

void check_field_text(RSTREAM *rs) {
    if (rs->field_buffer != nullptr) {
        check(std::strlen(rs->field_buffer) <= rs->field_capacity, "field text past capacity");
        check(rs_field_length(rs) == std::strlen(rs->field_buffer), "field length differs from the text");
    } else {
        check(rs_field_length(rs) == 0, "field length without a field buffer");
    }
    if (rs->record_buffer != nullptr) {
        check(rs->record_length <= rs->record_capacity, "record length past capacity");
    }
}

struct Position {
    uint32_t record;
    uint16_t field;
    uint16_t column;
    uint16_t flags;
};

Position where(const RSTREAM *rs) {
    return {rs->record_number, rs->field_number, rs->column, rs->flags};
}

const int kBases[] = {10, 10, 10, 0, 16, 8, 2, 36, 1, 37};

// A file over text whose read fails once, with EAGAIN, at byte cut.
struct CutFile {
    const char *text;
    size_t size;
    size_t at;
    size_t cut;
    bool failed;
};

ssize_t read_cut_file(void *cookie, char *buf, size_t n) {
    auto *c = static_cast<CutFile *>(cookie);
    if (!c->failed && c->at == c->cut) {
        c->failed = true;
        errno = EAGAIN;
        return -1;
    }
    size_t take = c->size - c->at < n ? c->size - c->at : n;
    if (!c->failed && c->at < c->cut && c->cut - c->at < take) {
        take = c->cut - c->at;
    }
    std::memcpy(buf, c->text + c->at, take);
    c->at += take;
    return static_cast<ssize_t>(take);
}

// Every record of f as read through an opened stream, with its line and
// field count; a read cut short by a read error is cleared and read on.
std::string all_records(FILE *f, int field_delim, int text_delim, bool rfc) {
    std::string out;
    RSTREAM *rs = rs_open_stream(f, "cut", "r");
    if (rs == nullptr) {
        return out;
    }
    rs_set_field_delim(rs, field_delim);
    rs_set_text_delim(rs, text_delim);
    rs_set_dialect(rs, rfc ? RS_DIALECT_RFC4180 : RS_DIALECT_PLAIN);
    for (int guard = 0; guard < 100000; ++guard) {
        const char *r = rs_read_record(rs);
        if (r != nullptr) {
            out.append(r, rs->record_length);
            out += "|" + std::to_string(rs_record_line(rs)) + "|" +
                   std::to_string(rs_field_count(rs)) + "\n";
        } else if (rs_error(rs) != 0) {
            out += "lost\n";
            rs_clear_error(rs);
        } else if (std::ferror(f) != 0) {
            rs_clear_error(rs);
        } else {
            break;
        }
    }
    rs_close(rs);
    return out;
}

// A read cut short by a read error loses nothing: the records read through
// a file that fails once, at a byte chosen by the seed, are those read
// without it.
void check_cut_read(const char *text, size_t size, int field_delim, int text_delim, bool rfc) {
    running = kOther;
    const cookie_io_functions_t io{read_cut_file, nullptr, nullptr, nullptr};
    CutFile whole{text, size, 0, SIZE_MAX, true};
    CutFile cut{text, size, 0, next_random() % (size + 1), false};
    FILE *a = fopencookie(&whole, "r", io);
    FILE *b = fopencookie(&cut, "r", io);
    if (a != nullptr && b != nullptr) {
        check(all_records(a, field_delim, text_delim, rfc) ==
                  all_records(b, field_delim, text_delim, rfc),
              "a read cut short lost or changed a record");
    }
    if (a != nullptr) {
        std::fclose(a);
    }
    if (b != nullptr) {
        std::fclose(b);
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 6) {
        return 0;
    }
    static bool initialised = false;
    if (!initialised) {
        rs_set_error_handler(on_error);
        initialised = true;
    }
    RSTREAM *rs = rs_in;
    int field_delim = data[0] % 128;
    int text_delim = data[1] % 128;
    if (data[0] % 3 == 0) {
        field_delim = ',';
        text_delim = '"';
    }
    std::memcpy(&rng_state, data + 2, 4);
    if (rng_state == 0) {
        rng_state = 1;
    }
    const size_t text_size = size - 6;
    // Keep a copy: fmemopen may not take an empty or read-only buffer.
    char *text = static_cast<char *>(std::malloc(text_size + 1));
    std::memcpy(text, data + 6, text_size);
    FILE *f = text_size > 0 ? fmemopen(text, text_size, "r") : std::fopen("/dev/null", "r");
    if (f == nullptr) {
        std::free(text);
        return 0;
    }
    // A fresh start on the standard input stream; its buffers are kept.
    rs->fp = f;
    rs->flags = 0;
    rs->record_number = 0;
    rs->field_number = 0;
    rs->column = 0;
    rs->record_length = 0;
    // The line count and the dialect start afresh.
    rs_reset_stream_state(rs->slot);
    rs_set_field_delim(rs, field_delim);
    rs_set_text_delim(rs, text_delim);
    const bool rfc = data[1] >= 128;
    rs_set_dialect(rs, rfc ? RS_DIALECT_RFC4180 : RS_DIALECT_PLAIN);
    check_cut_read(text, text_size, field_delim, text_delim, rfc);

    for (int op = 0; op < 200; ++op) {
        const Position before = where(rs);
        const bool pending = rs_error(rs) != 0;
        const uint32_t r = next_random();
        running = kOther;
        running_base = kBases[(r >> 8) % 10];
        repairs = 0;
        bool read = false;
        bool is_getter = true;
        switch (r % 17) {
        case 0:
        case 1:
            read = true;
            is_getter = false;
            if (rs_read_record(rs) == nullptr && !pending && rs_error(rs) == 0) {
                check((rs->flags & RS_FLAG_EOF) != 0, "null record without EOF or error");
            }
            break;
        case 2:
            running = kInt;
            rs_get_int(rs, running_base);
            break;
        case 3:
            running = kUint;
            rs_get_uint(rs, running_base);
            break;
        case 4:
            running = kLong;
            rs_get_long(rs, running_base);
            break;
        case 5:
            running = kUlong;
            rs_get_ulong(rs, running_base);
            break;
        case 6: {
            running = kFloat;
            const float v = rs_get_float(rs);
            if (rs_error(rs) == 0) {
                check(v == 0.0f || (std::fabs(v) >= FLT_MIN && std::fabs(v) <= FLT_MAX),
                      "float outside its range");
            }
            break;
        }
        case 7: {
            running = kDouble;
            const double v = rs_get_double(rs);
            if (rs_error(rs) == 0) {
                check(v == 0.0 || (std::fabs(v) >= DBL_MIN && std::fabs(v) <= DBL_MAX),
                      "double outside its range");
            }
            break;
        }
        case 8: {
            running = kChar;
            const int16_t c = rs_get_char(rs);
            check(c >= -128 && c <= 127, "character code outside signed 8 bits");
            break;
        }
        case 9: {
            running = kString;
            const char *s = rs_get_string(rs);
            check(s != nullptr, "null string");
            break;
        }
        case 10:
            is_getter = false;
            rs_skip_fields(rs, static_cast<uint16_t>((r >> 12) % 5));
            break;
        case 11:
            // Fixed-width takes make no mode test of their own.
            is_getter = false;
            if (!pending) {
                rs_take_field(rs, static_cast<uint16_t>(1 + (r >> 12) % 40));
            }
            break;
        case 12:
            is_getter = false;
            rs_clear_error(rs);
            break;
        case 13:
            // A delimited take gives the text the field rules give.
            is_getter = false;
            if (!pending && rs->record_number != 0 && rs->record_buffer != nullptr && rfc &&
                rs->column <= rs_state(rs)->text_length && rs_state(rs)->text_length > 0) {
                const std::string t(rs->record_buffer, rs_state(rs)->text_length);
                const field_model::RfcField want = field_model::rfc_model_field(
                    t, rs->record_length, rs->column, rs->field_delimiter, rs->text_delimiter);
                const int count = rs_field_count(rs);
                running = kString;
                const char *got = rs_take_field(rs, 0);
                running = kOther;
                check(rs->column == want.next, "RFC 4180 field ends elsewhere than the model's");
                check(want.malformed || (got != nullptr && want.text == got),
                      "RFC 4180 field differs from the model");
                check(count >= 1 && rs_field_count(rs) == count, "field count moved");
            } else if (!pending && rs->record_number != 0 && rs->record_buffer != nullptr &&
                       !rfc && rs->column < rs->record_length) {
                const std::string record(rs->record_buffer, rs->record_length + 1u);
                const std::string want = field_model::model_field(
                    record, rs->column, rs->field_delimiter, rs->text_delimiter);
                const char *got = rs_take_field(rs, 0);
                check(got != nullptr && want == got, "delimited field differs from the rules");
            }
            break;
        case 14:
            running = kInt64;
            rs_get_int64(rs, running_base);
            break;
        case 15:
            running = kUint64;
            rs_get_uint64(rs, running_base);
            break;
        default:
            is_getter = false;
            if ((r >> 12) % 64 == 0) {
                rs_set_record_size(rs, static_cast<uint16_t>((r >> 16) % 300));
            }
            break;
        }
        const Position after = where(rs);
        check_field_text(rs);
        if (pending && (is_getter || read)) {
            check(after.record == before.record && after.field == before.field &&
                      after.column == before.column,
                  "an operation ran with an error pending");
        }
        if (!read && after.record == before.record) {
            check(after.field >= before.field, "field_number moved back");
            check(after.column >= before.column, "column moved back");
        }
        if ((rs->flags & RS_FLAG_EOF) && rs_error(rs) == 0 && before.flags & RS_FLAG_EOF && read) {
            break; // the input is used up
        }
    }
    std::fclose(f);
    rs->fp = stdin;
    std::free(text);
    rs_clear_error(rs);
    return 0;
}
