/*
 * baseline -- the hand-written loop that fldprobe is measured against.
 *
 * Prints, for valid records on standard input, exactly what fldprobe prints
 * with input redirected: each record echoed, then its eight values in the
 * same formats.  It does the least that output needs: fgets into one buffer,
 * one quote-aware pass that splits the record on ',' (a comma between double
 * quotes does not split), strtol/strtoul/strtod on the fields, and the same
 * puts and printf calls.  It checks nothing: a record that fldprobe would
 * report and repair is simply printed wrong here.
 */
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

const int field_count = 8;

/* Room for the longest record line fldprobe reads, its line feed and a NUL. */
char line[65536 + 2];

struct Field {
    char *begin;
    char *end;
};

bool is_white(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

/* Splits [p, end) into fields ending at a ',' outside double quotes.  Returns
 * the number of fields found, at most field_count. */
int split(char *p, char *end, Field *fields) {
    int n = 0;
    while (n < field_count && p < end) {
        char *begin = p;
        bool in_text = false;
        for (; p < end; ++p) {
            if (*p == '"') {
                in_text = !in_text;
            } else if (*p == ',' && !in_text) {
                break;
            }
        }
        fields[n++] = {begin, p};
        if (p < end) {
            ++p;
        }
    }
    return n;
}

/* What the library trims from a delimited field: commas, then white space,
 * then double quotes, from both ends.  Ends the text with a NUL. */
char *trim(Field f) {
    while (f.end > f.begin && f.end[-1] == ',') {
        --f.end;
    }
    while (f.begin < f.end && *f.begin == ',') {
        ++f.begin;
    }
    while (f.end > f.begin && is_white(f.end[-1])) {
        --f.end;
    }
    while (f.begin < f.end && is_white(*f.begin)) {
        ++f.begin;
    }
    while (f.end > f.begin && f.end[-1] == '"') {
        --f.end;
    }
    while (f.begin < f.end && *f.begin == '"') {
        ++f.begin;
    }
    *f.end = '\0';
    return f.begin;
}

} // namespace

int main() {
    while (fgets(line, sizeof line, stdin) != nullptr) {
        size_t length = strlen(line);
        if (length > 0 && line[length - 1] == '\n') {
            line[--length] = '\0';
        }
        puts(line);

        Field fields[field_count];
        char *const end = line + length;
        for (int n = split(line, end, fields); n < field_count; ++n) {
            fields[n] = {end, end};
        }

        const int int_value = static_cast<int>(strtol(fields[0].begin, nullptr, 10));
        const unsigned uint_value = static_cast<unsigned>(strtoul(fields[1].begin, nullptr, 10));
        const long long_value = strtol(fields[2].begin, nullptr, 10);
        const unsigned long ulong_value = strtoul(fields[3].begin, nullptr, 10);
        const double float_value = static_cast<float>(strtod(fields[4].begin, nullptr));
        const double double_value = strtod(fields[5].begin, nullptr);
        const int char_value = *trim(fields[6]);
        const char *string_value = trim(fields[7]);

        printf("\n");
        printf("         Integer field: %d\n", int_value);
        printf("Unsigned Integer field: %u\n", uint_value);
        printf("            Long field: %ld\n", long_value);
        printf("   Unsigned Long field: %lu\n", ulong_value);
        printf("           Float field: %.*e\n", 5, float_value);
        printf("          Double field: %.*e\n", 14, double_value);
        printf("       Character field: %c\n", char_value);
        printf("          String field: %s\n\n", string_value);
    }
    return 0;
}
