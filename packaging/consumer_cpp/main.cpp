// A C++ program built against the installed library through find_package.
#include <record_stream.h>

#include <cstdio>

int main(int argc, char **argv) {
    if (argc != 2) {
        return 2;
    }
    RSTREAM *rs = rs_open(argv[1], "r");
    if (rs == nullptr) {
        return 3;
    }
    rs_set_field_delim(rs, ',');
    rs_set_text_delim(rs, '"');
    if (rs_read_record(rs) == nullptr) {
        return 4;
    }
    // Fields are taken in record order, number first; a value of 2.5 prints as 2.500. The text is
    // printed before rs_close, while the stream is open.
    const double value = rs_get_double(rs);
    const char *text = rs_get_string(rs);
    std::printf("%.3f [%s]\n", value, text);
    rs_close(rs);
    return 0;
}
