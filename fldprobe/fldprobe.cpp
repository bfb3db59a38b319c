/*
 * fldprobe -- console probe of the record stream field getters.
 *
 * Reads comma-separated records from standard input, takes eight fields of
 * fixed types from each (int, unsigned int, long, unsigned long, float,
 * double, character, string) and prints them.  Bad fields are reported by the
 * error handler, which installs a substitute (a best guess, zero or the letter
 * N) so that every record yields its eight values.  Everything, diagnostics
 * included, goes to standard output.  --help and --version answer without
 * reading input.  A file named as an argument is not read: one line on
 * standard error says how to give it, and standard input is read as without
 * it; other arguments are ignored.
 */
#include "record_stream.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <poll.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

namespace {

using GuessFunction = int (*)(RSTREAM *);

/* Best guesses of the numeric fields, indexed by field_number - 1. */
const GuessFunction number_guesses[] = {
    rs_guess_int, rs_guess_uint, rs_guess_long, rs_guess_ulong, rs_guess_float, rs_guess_double,
};
const unsigned number_field_count = sizeof number_guesses / sizeof number_guesses[0];
const unsigned char_field = 7;

/* The standard streams' context numbers are fixed; stdin's is -1. */
const int stdin_context = -1;

/* abort() skips the stdio flush, so flush first: the FATAL ERROR line and
 * everything printed before it must reach standard output. */
[[noreturn]] void terminate_abnormally() {
    fflush(stdout);
    abort();
}

int substitute_number(RSTREAM *rs, int code, GuessFunction guess) {
    switch (code) {
    case RS_ERR_INVALID_DATA:
    case RS_ERR_OUT_OF_RANGE:
        printf("...substituting best guess\n");
        return guess(rs);
    case RS_ERR_MISSING_DATA:
        printf("...substituting zero\n");
        return rs_set_field_text(rs, "0");
    default:
        return code;
    }
}

/* Reads of standard input that a "not yet" or a signal cut short, each
 * followed by the read that went on with the same line.  The library counts
 * both as read attempts; messages number the line once. */
unsigned long cut_reads = 0;

/* The record number that messages show for rs. */
unsigned long record_of(const RSTREAM *rs) {
    const unsigned long attempts = rs->record_number;
    return rs == rs_in ? attempts - cut_reads : attempts;
}

int substitute_char(RSTREAM *rs, int code, GuessFunction guess) {
    switch (code) {
    case RS_ERR_INVALID_DATA:
        printf("...substituting best guess\n");
        return guess(rs);
    case RS_ERR_MISSING_DATA:
        printf("...substituting the letter N\n");
        return rs_set_field_text(rs, "N");
    default:
        return code;
    }
}

void on_field_warning(RSTREAM *rs) {
    if (rs_valid(rs) == 0) {
        return;
    }
    switch (rs_warning(rs)) {
    case RS_WARN_EMPTY:
        printf("WARNING reading %s at record %lu and field %u -- %s\n", rs->file_name,
               record_of(rs), static_cast<unsigned>(rs->field_number), rs_warning_message(rs));
        break;
    case RS_WARN_ATEXIT:
        printf("WARNING %s\n", rs_warning_message(rs));
        break;
    default:
        break;
    }
}

void on_field_error(RSTREAM *rs) {
    if (rs_valid(rs) == 0) {
        /* A null stream: the error is in errno.  Too many open files and
         * refused access are survivable; anything else is not. */
        if (errno == EMFILE || errno == EACCES) {
            printf("WARNING: %s\n", strerror(errno));
            errno = 0;
            return;
        }
        printf("FATAL ERROR: %s\n", strerror(errno));
        terminate_abnormally();
    }

    if ((rs->flags & RS_FLAG_EOF) != 0) {
        printf("ERROR reading %s: tried to read past end of file\n", rs->file_name);
        return;
    }

    const int code = rs_error(rs);
    if (code == RS_ERR_INVALID_DATA || code == RS_ERR_MISSING_DATA || code == RS_ERR_OUT_OF_RANGE) {
        printf("DATA ERROR reading %s at record %lu and field %u -- %s\n", rs->file_name,
               record_of(rs), static_cast<unsigned>(rs->field_number), rs_error_message(rs));

        /* Only standard input has the field layout known here. */
        if (rs->context != stdin_context) {
            printf("FATAL ERROR %s -- missing context number\n", rs->file_name);
            terminate_abnormally();
        }

        const unsigned field = rs->field_number;
        if (field >= 1 && field <= number_field_count) {
            substitute_number(rs, code, number_guesses[field - 1]);
            return;
        }
        if (field == char_field) {
            substitute_char(rs, code, rs_guess_char);
            return;
        }
        printf("FATAL ERROR %s -- code missing for field %u\n", rs->file_name, field);
        terminate_abnormally();
    }

    printf("FATAL ERROR %s -- %s\n", rs->file_name, rs_error_message(rs));
    terminate_abnormally();
}

/* Copies src into the heap string dst, creating or growing it as needed, and
 * returns the string.  Returns null when src is null or memory cannot be had;
 * dst is freed then, so a caller that stores the result back loses nothing. */
char *copy_string(char *dst, const char *src) {
    if (src == nullptr) {
        rs_raise_error(nullptr, EINVAL);
        free(dst);
        return nullptr;
    }

    if (dst == nullptr) {
        while ((dst = strdup(src)) == nullptr) {
            if (rs_raise_error(nullptr, ENOMEM) != 0) {
                return nullptr;
            }
        }
        return dst;
    }

    const size_t length = strlen(src);
    if (strlen(dst) < length) {
        char *grown = nullptr;
        while ((grown = static_cast<char *>(realloc(dst, length + 1))) == nullptr) {
            if (rs_raise_error(nullptr, ENOMEM) != 0) {
                free(dst);
                return nullptr;
            }
        }
        dst = grown;
    }
    memcpy(dst, src, length + 1);
    return dst;
}

/* The value lines of a record, written into one buffer with the very bytes
 * that printf gives for "%d", "%u", "%ld", "%lu", "%.5e", "%.14e" and "%c"
 * (this program never sets a locale, so the reals' point is '.'), and then
 * put out with one call: formatting the integers here, and one call in place
 * of eight printf calls, is what keeps fldprobe ahead of a hand-written
 * printf loop. */
struct ValueLines {
    /* The eight labels and values up to the string, at most 6 x 45 bytes. */
    char text[512];
    size_t length = 0;

    void literal(const char *s) {
        const size_t n = strlen(s);
        memcpy(text + length, s, n);
        length += n;
    }
    void magnitude(unsigned long value) {
        char digits[24];
        int n = 0;
        do {
            digits[n++] = static_cast<char>('0' + value % 10);
            value /= 10;
        } while (value != 0);
        while (n > 0) {
            text[length++] = digits[--n];
        }
    }
    void integer(long value) {
        if (value < 0) {
            text[length++] = '-';
            magnitude(0ul - static_cast<unsigned long>(value));
        } else {
            magnitude(static_cast<unsigned long>(value));
        }
    }
    void real(double value, int precision) {
        const int n = snprintf(text + length, sizeof text - length, "%.*e", precision, value);
        length += n > 0 ? static_cast<size_t>(n) : 0;
    }
    void character(int code) { text[length++] = static_cast<char>(code); }
};

void print_values(int int_value, unsigned uint_value, long long_value, unsigned long ulong_value,
                  double float_value, double double_value, int char_value, const char *string) {
    ValueLines out;
    out.literal("\n         Integer field: ");
    out.integer(int_value);
    out.literal("\nUnsigned Integer field: ");
    out.magnitude(uint_value);
    out.literal("\n            Long field: ");
    out.integer(long_value);
    out.literal("\n   Unsigned Long field: ");
    out.magnitude(ulong_value);
    out.literal("\n           Float field: ");
    out.real(float_value, 5);
    out.literal("\n          Double field: ");
    out.real(double_value, 14);
    out.literal("\n       Character field: ");
    out.character(char_value);
    out.literal("\n          String field: ");
    fwrite(out.text, 1, out.length, stdout);
    fputs(string, stdout);
    fputs("\n\n", stdout);
}

const char usage_text[] =
    "Usage: fldprobe [--help | --version] < FILE\n"
    "\n"
    "Reads records (lines) from standard input and takes eight comma-separated\n"
    "fields from each: int, unsigned int, long, unsigned long, float, double,\n"
    "character and string.  Double quotes enclose a field that holds commas.\n"
    "Prints the eight values of every record; a bad field gets a diagnostic and a\n"
    "substitute (a best guess, zero or the letter N).  With input redirected each\n"
    "record is echoed first; on a terminal a banner is printed instead.  Everything,\n"
    "diagnostics included, goes to standard output.  A file named as an argument\n"
    "is not read (a note on standard error says so); other arguments are ignored.\n"
    "\n"
    "  --help     print this help and exit\n"
    "  --version  print the version and exit\n"
    "\n"
    "Exit status: 0 at the end of the input; 1 when an error is pending on standard\n"
    "input at the end, standard input cannot be read, or standard output cannot be\n"
    "written; abnormal termination (SIGABRT) after a FATAL ERROR line.\n";

/* Output that could not be written (a full disk, say) is a failed run; there
 * is nowhere left to say so but the exit status. */
int output_status() { return fflush(stdout) != 0 || ferror(stdout) != 0 ? 1 : 0; }

/* --help and --version answer without reading input; the first of them on the
 * command line wins.  "--" ends the options: what follows it is no option.
 * Every other argument is ignored. */
bool answer_option(int argc, char **argv, int &status) {
    for (int i = 1; i < argc && strcmp(argv[i], "--") != 0; ++i) {
        if (strcmp(argv[i], "--help") == 0) {
            fputs(usage_text, stdout);
        } else if (strcmp(argv[i], "--version") == 0) {
            puts("fldprobe " FLDPROBE_VERSION);
        } else {
            continue;
        }
        status = output_status();
        return true;
    }
    return false;
}

/* A name as the shell reads it back: as it is when it holds only characters
 * the shell takes literally, else in single quotes (a quote within as '\''). */
void print_shell_word(FILE *out, const char *name) {
    const char *plain = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789_./+,:=@%-";
    if (name[0] != '\0' && name[strspn(name, plain)] == '\0') {
        fputs(name, out);
        return;
    }
    fputc('\'', out);
    for (const char *c = name; *c != '\0'; ++c) {
        if (*c == '\'') {
            fputs("'\\''", out);
        } else {
            fputc(*c, out);
        }
    }
    fputc('\'', out);
}

/* A file named on the command line (an argument not starting with '-', or any
 * but "-" after "--") is not read: fldprobe reads standard input only.  The
 * first such name gets one line on standard error, so that a user waiting at
 * a terminal learns why, and standard output stays as without it. */
void note_file_argument(int argc, char **argv) {
    bool options = true;
    for (int i = 1; i < argc; ++i) {
        if (options && strcmp(argv[i], "--") == 0) {
            options = false;
        } else if ((argv[i][0] != '-' || !options) && strcmp(argv[i], "-") != 0) {
            fputs("fldprobe reads standard input: fldprobe < ", stderr);
            print_shell_word(stderr, argv[i]);
            fputc('\n', stderr);
            return;
        }
    }
}

/* A line typed on a terminal and ended with Ctrl-D instead of Enter (the
 * input's last record, without a line feed) leaves the cursor just after the
 * echoed text.  Where that is on the screen this program writes to (standard
 * output is the same terminal, and it echoes what is typed), a line feed
 * first makes the record's output start on a line of its own, as after
 * Enter.  Output that goes anywhere else is left as it is. */
bool typed_line_left_open(const RSTREAM *rs) {
    if (feof(rs->fp) == 0) {
        return false; // a line feed ended the record
    }
    struct stat in {};
    struct stat out {};
    termios settings{};
    return fstat(STDIN_FILENO, &in) == 0 && fstat(STDOUT_FILENO, &out) == 0 &&
           S_ISCHR(out.st_mode) && out.st_rdev == in.st_rdev &&
           tcgetattr(STDIN_FILENO, &settings) == 0 && (settings.c_lflag & ECHO) != 0;
}

/* After rs_read_record gave no record: whether the read was only cut short
 * by "not yet" (EAGAIN from a standard input that another program left
 * non-blocking) or by a signal (EINTR), rather than ended or failed.  Then
 * the input has been waited for and the stream's end of input cleared, so
 * that the next read goes on with the line it cut short, which the library
 * keeps. */
bool waited_for_input(RSTREAM *rs) {
    const int read_errno = errno;
    if (rs_error(rs) != 0 || ferror(rs->fp) == 0 ||
        (read_errno != EAGAIN && read_errno != EWOULDBLOCK && read_errno != EINTR)) {
        return false;
    }
    if (read_errno != EINTR) {
        pollfd ready{fileno(rs->fp), POLLIN, 0};
        while (poll(&ready, 1, -1) < 0) {
            if (errno != EINTR) {
                errno = read_errno;
                return false;
            }
        }
    }
    rs_clear_error(rs);
    /* The read that was cut short and the one that goes on read one record:
     * messages number it as one (record_of).  The stream's own count is the
     * library's and stays as it is. */
    ++cut_reads;
    return true;
}

} // namespace

int main(int argc, char **argv) {
    int status = 0;
    if (answer_option(argc, argv, status)) {
        return status;
    }
    note_file_argument(argc, argv);

    rs_set_warning_handler(on_field_warning);
    rs_set_error_handler(on_field_error);
    rs_set_field_delim(rs_in, ',');
    rs_set_text_delim(rs_in, '"');

    const bool console = isatty(STDIN_FILENO) != 0;
    if (console) {
        puts("FLDPROBE version 2.00 -- record stream field probe");
        puts("Tests quillet character delimited get functions.");
        puts("It reads eight fields, separated by commas, from the console.");
        puts("The field types are: int, unsigned int, long, unsigned long,");
        puts("                     float, double, character, and string.\n");
        puts("Example:");
        puts("-1, 1, 99999, -99999, 3.14159, 3.14159265, Y, \"Hello, World!\"\n");
        /* Here Ctrl-Z suspends the program instead of ending its input; the
         * end of input on a terminal is Ctrl-D at the start of a line. */
        puts("Press Ctrl-D at the start of a line to exit program.");
        puts("You may begin now.\n");
    }

    char *copy = nullptr;
    const char *record = nullptr;
    while ((record = rs_read_record(rs_in)) != nullptr || waited_for_input(rs_in)) {
        if (record == nullptr) {
            continue;
        }
        if (!console) {
            puts(record);
        } else if (typed_line_left_open(rs_in)) {
            putchar('\n');
        }

        const int int_value = rs_get_int(rs_in, 10);
        const unsigned uint_value = rs_get_uint(rs_in, 10);
        const long long_value = rs_get_long(rs_in, 10);
        const unsigned long ulong_value = rs_get_ulong(rs_in, 10);
        const double float_value = rs_get_float(rs_in);
        const double double_value = rs_get_double(rs_in);
        const int char_value = rs_get_char(rs_in);
        copy = copy_string(copy, rs_get_string(rs_in));

        print_values(int_value, uint_value, long_value, ulong_value, float_value, double_value,
                     char_value, copy != nullptr ? copy : "");
    }
    const int read_errno = errno;
    free(copy);

    if (rs_error(rs_in) != 0) {
        printf("ERROR reading %s: %s\n", rs_in->file_name, rs_error_message(rs_in));
        exit(1);
    }
    /* The library takes a read error for the end of the input; it is not
     * one, and must not pass for a complete run. */
    if (ferror(rs_in->fp) != 0) {
        printf("ERROR reading %s: %s\n", rs_in->file_name, strerror(read_errno));
        exit(1);
    }
    if (output_status() != 0) {
        exit(1);
    }
    return 0;
}
