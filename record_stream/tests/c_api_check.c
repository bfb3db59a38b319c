/* Uses the public header from C: a few calls and direct reads of RSTREAM. */
#include "record_stream.h"

#include <string.h>

int rs_c_api_check(const char *path);

static int c_handler_calls;

/* Counts the call and leaves the error pending, so the getter that raised it gives up with its
   failure value. */
static void c_error_handler(RSTREAM *rs) {
    (void)rs;
    ++c_handler_calls;
}

/* 0 when every check holds, else the number of the first that fails. */
int rs_c_api_check(const char *path) {
    RSTREAM *in = rs_in;
    RSTREAM *rs;
    RsErrorHandler handler = c_error_handler;
    const char *s;
    int16_t i;
    uint32_t u;
    double d;

    if (!rs_valid(in) || in->slot != 1 || in->context != -1)
        return 1;
    if (strcmp(in->file_name, "stdin") != 0 || strcmp(rs_out->file_name, "stdout") != 0)
        return 2;
    if (!(rs_err->flags & RS_FLAG_WRITE) || rs_valid(NULL))
        return 3;
    if (strcmp(rs_error_text(RS_ERR_OUT_OF_RANGE), "data out of range") != 0 ||
        strcmp(rs_warning_text(RS_WARN_EMPTY), "empty data string") != 0)
        return 4;

    rs = rs_open(path, "r");
    /* The stream keeps the caller's pointer itself as its name, so path must stay valid while the
       stream is open. */
    if (rs == NULL || rs->slot < 5 || rs->file_name != path)
        return 5;
    if (rs_set_field_delim(rs, ',') != RS_ERR_NONE || rs_set_text_delim(rs, '"') != 0)
        return 6;
    if (rs_read_record(rs) == NULL || rs->record_number != 1 || rs->record_length == 0)
        return 7;
    /* Each getter takes the next field, so the order must match the file: -12, then ff read in
       base 16 as 255, 2.5 and C text. */
    i = rs_get_int(rs, 10);
    u = rs_get_ulong(rs, 16);
    d = rs_get_double(rs);
    s = rs_get_string(rs);
    if (i != -12 || u != 0xffu || d != 2.5 || strcmp(s, "C text") != 0)
        return 8;
    if (rs->field_number != 4 || rs_error(rs) != RS_ERR_NONE)
        return 9;

    /* Registered only now, so that the count covers just the read past the fourth field, which
       must raise missing data exactly once. */
    rs_set_error_handler(handler);
    c_handler_calls = 0;
    if (rs_get_char(rs) != -1 || rs_error(rs) != RS_ERR_MISSING_DATA || c_handler_calls != 1)
        return 10;
    rs_clear_error(rs);
    rs_set_error_handler(NULL);
    if (rs_close(rs) != 0)
        return 11;
    return 0;
}
