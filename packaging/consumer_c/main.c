/* A C program built against the installed library through pkg-config. */
#include <record_stream.h>
#include <stdio.h>

int main(int argc, char **argv) {
    RSTREAM *rs;
    long number;
    const char *text;

    /* Each failure has its own exit status: 2 for a wrong argument count, 3 when the file won't
       open, 4 when no first record is read. */
    if (argc != 2)
        return 2;
    rs = rs_open(argv[1], "r");
    if (rs == NULL)
        return 3;
    rs_set_field_delim(rs, ',');
    rs_set_text_delim(rs, '"');
    if (rs_read_record(rs) == NULL)
        return 4;
    number = (long)rs_get_long(rs, 10);
    text = rs_get_string(rs);
    printf("%ld [%s]\n", number, text);
    rs_close(rs);
    return 0;
}
