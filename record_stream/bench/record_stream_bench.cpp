// ns per field of each getter, beside the bare C library conversion of the
// same text.  A record of many copies of one field is read once; the getter
// then takes its fields one after another, and the column is set back to the
// start when the record is used up.
//
// Then whole files: 1,000,000 records of eight fields read by the library,
// and by the loops a user would write instead (fgets, a quote-aware split and
// a conversion per field, with strtol/strtod or std::from_chars; libcsv with
// strtol/strtod).  The figures end with the ratios of the library to each.

#include "record_stream.h"
#include "record_stream_internal.h"
#include "rs_platform.h"

#include <benchmark/benchmark.h>
#include <csv.h>

#include <charconv>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <unistd.h>
#include <utility>
#include <vector>

namespace {

// Fields in the one line that each getter benchmark reuses. The longest text used here,
// 3.14159265358979, takes 17 bytes with its separator, so the line has 17,000 bytes and fits the
// stream's 16-bit column and record_length. A larger count has to stay below 65535 bytes.
constexpr int kFieldsPerRecord = 1000;

// Holds one open stream with its record already read, so that file work stays outside the timed
// loop. The path is a member because rs_open keeps file_name by pointer: it has to live until
// rs_close has run.
struct Fixture {
    RSTREAM *rs = nullptr;
    std::string path;

    explicit Fixture(const char *field) {
        std::string line;
        for (int k = 0; k < kFieldsPerRecord; ++k) {
            line += field;
            line += ',';
        }
        // Turns the last comma into the line feed. With the comma left in place the record would
        // end in an extra empty field.
        line.back() = '\n';
        path = "/tmp/rs_bench_" + std::to_string(::getpid()) + ".txt";
        FILE *f = std::fopen(path.c_str(), "wb");
        std::fwrite(line.data(), 1, line.size(), f);
        std::fclose(f);
        rs = rs_open(path.c_str(), "r");
        rs_set_field_delim(rs, ',');
        rs_set_text_delim(rs, '"');
        rs_read_record(rs);
    }
    ~Fixture() {
        rs_close(rs);
        std::remove(path.c_str());
    }
    // Sets back the stream's own position fields, which makes the next getter start at the first
    // field again without a read. This depends on the getters leaving record_buffer as it was
    // read. The test runs before each getter call and is part of the measured time.
    void rewind_if_done() {
        if (rs->field_number == kFieldsPerRecord) {
            rs->column = 0;
            rs->field_number = 0;
        }
    }
};

// Times one getter call per iteration; building the Fixture falls outside the loop. The getter has
// to take exactly one field per call, or field_number could step past the value that
// rewind_if_done tests for.
template <typename Get> void run_getter(benchmark::State &state, const char *field, Get get) {
    Fixture fx(field);
    for (auto _ : state) {
        fx.rewind_if_done();
        benchmark::DoNotOptimize(get(fx.rs));
    }
    // One test after the loop is enough, because a stream keeps its first error until it is
    // cleared. From then on the getters return at once, so the time of such a run would be
    // meaningless.
    if (rs_error(fx.rs) != 0) {
        state.SkipWithError("getter raised an error");
    }
}

void BM_get_int(benchmark::State &s) {
    run_getter(s, "12345", [](RSTREAM *rs) { return rs_get_int(rs, 10); });
}
void BM_get_uint(benchmark::State &s) {
    run_getter(s, "54321", [](RSTREAM *rs) { return rs_get_uint(rs, 10); });
}
void BM_get_long(benchmark::State &s) {
    run_getter(s, "-1234567890", [](RSTREAM *rs) { return rs_get_long(rs, 10); });
}
void BM_get_ulong(benchmark::State &s) {
    run_getter(s, "4000000000", [](RSTREAM *rs) { return rs_get_ulong(rs, 10); });
}
void BM_get_int64(benchmark::State &s) {
    run_getter(s, "-1234567890123", [](RSTREAM *rs) { return rs_get_int64(rs, 10); });
}
void BM_get_uint64(benchmark::State &s) {
    run_getter(s, "18000000000000000000", [](RSTREAM *rs) { return rs_get_uint64(rs, 10); });
}
void BM_get_float(benchmark::State &s) {
    run_getter(s, "3.14159", [](RSTREAM *rs) { return rs_get_float(rs); });
}
void BM_get_double(benchmark::State &s) {
    run_getter(s, "3.14159265358979", [](RSTREAM *rs) { return rs_get_double(rs); });
}
void BM_get_char(benchmark::State &s) {
    run_getter(s, "Y", [](RSTREAM *rs) { return rs_get_char(rs); });
}
void BM_get_string(benchmark::State &s) {
    run_getter(s, "\"Hello, World!\"", [](RSTREAM *rs) { return rs_get_string(rs); });
}

// The bare conversions, on a text that is already cut out and trimmed.
template <typename Conv> void run_bare(benchmark::State &state, const char *text, Conv conv) {
    // Texts may have at most 63 characters, as strcpy also writes the terminating NUL.
    char buf[64];
    std::strcpy(buf, text);
    for (auto _ : state) {
        // Makes the compiler assume that the buffer is used and may change here. Otherwise it
        // could convert the constant text once and move the work out of the loop.
        benchmark::DoNotOptimize(buf);
        char *end = nullptr;
        benchmark::DoNotOptimize(conv(buf, &end));
        benchmark::DoNotOptimize(end);
    }
}

void BM_strtol_int(benchmark::State &s) {
    run_bare(s, "12345", [](const char *t, char **e) { return std::strtol(t, e, 10); });
}
void BM_strtoul_uint(benchmark::State &s) {
    run_bare(s, "54321", [](const char *t, char **e) { return std::strtoul(t, e, 10); });
}
void BM_strtol_long(benchmark::State &s) {
    run_bare(s, "-1234567890", [](const char *t, char **e) { return std::strtol(t, e, 10); });
}
void BM_strtoul_ulong(benchmark::State &s) {
    run_bare(s, "4000000000", [](const char *t, char **e) { return std::strtoul(t, e, 10); });
}
void BM_strtoll_int64(benchmark::State &s) {
    run_bare(s, "-1234567890123", [](const char *t, char **e) { return std::strtoll(t, e, 10); });
}
void BM_strtoull_uint64(benchmark::State &s) {
    run_bare(s, "18000000000000000000",
             [](const char *t, char **e) { return std::strtoull(t, e, 10); });
}
void BM_strtod_float(benchmark::State &s) {
    run_bare(s, "3.14159", [](const char *t, char **e) { return std::strtod(t, e); });
}
void BM_strtod_double(benchmark::State &s) {
    run_bare(s, "3.14159265358979", [](const char *t, char **e) { return std::strtod(t, e); });
}

// Heap allocations over many records: the count must not grow with them.
void BM_allocations_per_record(benchmark::State &state) {
    const std::string path = "/tmp/rs_bench_alloc_" + std::to_string(::getpid()) + ".txt";
    FILE *f = std::fopen(path.c_str(), "wb");
    for (int k = 0; k < 100000; ++k) {
        std::fprintf(f, "-1, 1, 99999, -99999, 3.14159, 3.14159265, Y, \"Hello, World! %d\"\n", k);
    }
    std::fclose(f);
    long allocations = 0;
    long records = 0;
    for (auto _ : state) {
        RSTREAM *rs = rs_open(path.c_str(), "r");
        rs_set_field_delim(rs, ',');
        rs_set_text_delim(rs, '"');
        // Read after the stream is open and set up, so allocations made by those calls are left
        // out. Growth of the buffers while records are read is counted.
        const long before = rs_mem_allocations();
        while (rs_read_record(rs) != nullptr) {
            rs_get_int(rs, 10);
            rs_get_uint(rs, 10);
            rs_get_long(rs, 10);
            // The fourth field is -99999, outside the range of rs_get_ulong. Skipping it keeps the
            // stream free of errors; a pending error would make rs_read_record return null and end
            // the loop early.
            rs_skip_fields(rs, 1);
            rs_get_float(rs);
            rs_get_double(rs);
            rs_get_char(rs);
            benchmark::DoNotOptimize(rs_get_string(rs));
            ++records;
        }
        allocations += rs_mem_allocations() - before;
        rs_close(rs);
    }
    std::remove(path.c_str());
    state.counters["records"] = static_cast<double>(records);
    state.counters["allocations"] = static_cast<double>(allocations);
}

// ---- Whole files ------------------------------------------------------------

constexpr int kRecords = 1000000;

// splitmix64, so that the records are the same on every run and platform.
struct Random {
    uint64_t state = 1;
    uint64_t next() {
        // Only the addition is stored in state; the shifts and multiplications below work on the
        // copy z. The unsigned sum wraps around, which is well defined.
        uint64_t z = (state += UINT64_C(0x9E3779B97F4A7C15));
        z = (z ^ (z >> 30)) * UINT64_C(0xBF58476D1CE4E5B9);
        z = (z ^ (z >> 27)) * UINT64_C(0x94D049BB133111EB);
        return z ^ (z >> 31);
    }
    // Both ends are included, hence the + 1: between(0, 9) takes the remainder by 10. The callers'
    // widest span, 4294967296 values, needs a long of more than 32 bits.
    long between(long lo, long hi) {
        return lo + static_cast<long>(next() % static_cast<uint64_t>(hi - lo + 1));
    }
};

void append_digits(std::string &out, Random &r, long count) {
    for (long k = 0; k < count; ++k) {
        out += static_cast<char>('0' + r.between(0, 9));
    }
}

// A real as people write it: 123.45, -7, 0.5e-12, 4.2E+17, -0.000931, with
// up to max_digits digits after the point and exponents up to max_exponent.
void append_real(std::string &out, Random &r, long max_digits, long max_exponent) {
    if (r.between(0, 1) != 0) {
        out += '-';
    }
    switch (r.between(0, 3)) {
    case 0:
        out += std::to_string(r.between(0, 999)) + '.';
        append_digits(out, r, r.between(1, max_digits));
        break;
    case 1:
        out += std::to_string(r.between(0, 99999));
        break;
    case 2:
        // The first digit is 1 to 9, so the exponent alone sets the magnitude. With max_exponent
        // 30 the values run from 1e-30 to just under 1e31, inside the normal range of a float; 300
        // does the same for a double.
        out += static_cast<char>('1' + r.between(0, 8));
        out += '.';
        append_digits(out, r, r.between(1, max_digits));
        out += r.between(0, 4) != 0 ? 'e' : 'E';
        out += std::to_string(r.between(-max_exponent, max_exponent));
        break;
    default:
        out += "0.000";
        out += static_cast<char>('1' + r.between(0, 8));
        // max_digits counts from the first non-zero digit here. With 7, a text such as
        // 0.0001234567 has seven significant digits and ten places after the point.
        append_digits(out, r, r.between(0, max_digits - 1));
        break;
    }
}

// The records' file, made by the first benchmark that reads it and removed
// by main after the last.
std::string records_path;

// Writes kRecords records of eight valid fields to path, the fields joined
// by separator, the text one of strings, each record ended by line_end:
// every number in its type's range, the float with up to 7 digits after the
// point, the double with up to 15.  Both files draw the same values.
void write_records(const std::string &path, const char *separator, const char *const (&strings)[5],
                   const char *line_end) {
    FILE *f = std::fopen(path.c_str(), "wb");
    if (f == nullptr) {
        std::perror(path.c_str());
        std::exit(1);
    }
    Random r;
    std::string line;
    for (int k = 0; k < kRecords; ++k) {
        line = std::to_string(r.between(-32768, 32767)) + separator;
        line += std::to_string(r.between(0, 65535)) + separator;
        line += std::to_string(r.between(-2147483647 - 1, 2147483647)) + separator;
        line += std::to_string(r.between(0, 4294967295)) + separator;
        append_real(line, r, 7, 30);
        line += separator;
        append_real(line, r, 15, 300);
        line += separator;
        line += static_cast<char>('A' + r.between(0, 25));
        line += separator;
        line += strings[r.between(0, 4)];
        line += line_end;
        std::fwrite(line.data(), 1, line.size(), f);
    }
    std::fclose(f);
}

// Eight valid fields a record, as in -1, 1, 99999, 99999, 3.14159,
// 3.14159265, Y, "Hello, World!".
const std::string &records_file() {
    if (records_path.empty()) {
        const std::string p = "/tmp/rs_bench_records_" + std::to_string(::getpid()) + ".txt";
        static const char *const strings[] = {"\"Hello, World!\"", "\"alpha\"", "\"No. 7, or 8\"",
                                              "\"record stream\"", "\"x\""};
        write_records(p, ", ", strings, "\n");
        records_path = p;
    }
    return records_path;
}

// The same records written as RFC 4180 (what Python's csv.writer makes of
// them): no blank after the commas, a text in double quotes only where it
// holds a comma.  Made and removed as the records' file is.
std::string rfc_records_path;

const std::string &rfc_records_file() {
    if (rfc_records_path.empty()) {
        const std::string p = "/tmp/rs_bench_rfc4180_" + std::to_string(::getpid()) + ".csv";
        static const char *const strings[] = {"\"Hello, World!\"", "alpha", "\"No. 7, or 8\"",
                                              "record stream", "x"};
        write_records(p, ",", strings, "\r\n");
        rfc_records_path = p;
    }
    return rfc_records_path;
}

// What each loop keeps of a record, so that no conversion is optimized away.
struct Sums {
    long integers = 0;
    double reals = 0;
    long characters = 0;
    // s must not be null; an empty text adds 0. The totals stay in range for a million records:
    // the integers grow by less than 4.4e9 each, about 4.4e15 in all, and the doubles stay below
    // about 1e307.
    void add(long i, unsigned long u, double f, double d, int c, const char *s) {
        integers += i + static_cast<long>(u);
        reals += f + d;
        characters += c + s[0];
    }
};

void BM_records_library(benchmark::State &state) {
    const std::string &path = records_file();
    for (auto _ : state) {
        RSTREAM *rs = rs_open(path.c_str(), "r");
        rs_set_field_delim(rs, ',');
        rs_set_text_delim(rs, '"');
        Sums sums;
        while (rs_read_record(rs) != nullptr) {
            // The getters take fields in file order, so each result goes into a local first. As
            // arguments of one call they could run in any order, which C++ leaves open.
            const long i = rs_get_int(rs, 10);
            const unsigned long u = rs_get_uint(rs, 10);
            const long l = rs_get_long(rs, 10);
            const unsigned long ul = rs_get_ulong(rs, 10);
            const double f = rs_get_float(rs);
            const double d = rs_get_double(rs);
            const int c = rs_get_char(rs);
            // rs_get_string returns the field buffer, valid until the next field is taken; add
            // reads it before the next record is read.
            sums.add(i + l, u + ul, f, d, c, rs_get_string(rs));
        }
        // A normal end of input raises nothing, so a non-zero code means that reading stopped
        // early. It has to be asked for before rs_close ends the stream.
        if (rs_error(rs) != 0) {
            state.SkipWithError("the library raised an error");
        }
        rs_close(rs);
        benchmark::DoNotOptimize(sums);
    }
}

// The library's loop on the RFC 4180 file, in that dialect.  It runs after
// the plain loop: once a stream of the process has had the dialect, every
// getter tests the stream's dialect, not one process-wide byte.
void BM_records_rfc4180(benchmark::State &state) {
    const std::string &path = rfc_records_file();
    for (auto _ : state) {
        RSTREAM *rs = rs_open(path.c_str(), "r");
        rs_set_field_delim(rs, ',');
        rs_set_text_delim(rs, '"');
        rs_set_dialect(rs, RS_DIALECT_RFC4180);
        Sums sums;
        while (rs_read_record(rs) != nullptr) {
            const long i = rs_get_int(rs, 10);
            const unsigned long u = rs_get_uint(rs, 10);
            const long l = rs_get_long(rs, 10);
            const unsigned long ul = rs_get_ulong(rs, 10);
            const double f = rs_get_float(rs);
            const double d = rs_get_double(rs);
            const int c = rs_get_char(rs);
            sums.add(i + l, u + ul, f, d, c, rs_get_string(rs));
        }
        if (rs_error(rs) != 0) {
            state.SkipWithError("the library raised an error");
        }
        rs_close(rs);
        benchmark::DoNotOptimize(sums);
    }
}

// Python's csv module splitting the RFC 4180 file (and converting nothing),
// as a process of its own: wall time, its start included.
void BM_records_python_csv(benchmark::State &state) {
    const std::string command =
        "python3 -c 'import csv, sys\nfor row in csv.reader(open(sys.argv[1], newline=\"\")): "
        "pass' " +
        rfc_records_file();
    for (auto _ : state) {
        if (std::system(command.c_str()) != 0) {
            state.SkipWithError("python3 failed");
            break;
        }
    }
}

// The hand-written loop: fgets into one buffer, one pass that splits on ','
// outside double quotes, and the text fields trimmed as the library trims
// them.
struct Field {
    // The field runs from begin up to, but not including, end. Both point into the line buffer;
    // nothing is copied.
    char *begin;
    char *end;
};

bool white(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

// Fills all eight entries and returns how many were found; text after the eighth field is ignored.
// Nothing is written to the line, so a field's end still points at its comma or at the end of the
// line.
int split(char *p, char *end, Field *fields) {
    int n = 0;
    while (n < 8 && p < end) {
        char *begin = p;
        bool in_text = false;
        for (; p < end; ++p) {
            // Each quote flips the state, so a doubled quote flips it twice and leaves it
            // unchanged. In "No. 7, or 8" the comma is met with in_text set and does not end the
            // field.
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
    // Missing fields become empty ranges at the line's terminating NUL, which the conversions can
    // read as empty text.
    for (int k = n; k < 8; ++k) {
        fields[k] = {end, end};
    }
    return n;
}

// White space goes first, to bring the quotes to the edges; blanks inside the quotes are kept. The
// NUL lands at most on the field's own comma or the line's end, never in the next field. It does
// overwrite the comma, so split must be done with the line before.
Field trim(Field f) {
    while (f.end > f.begin && white(f.end[-1])) {
        --f.end;
    }
    while (f.begin < f.end && white(*f.begin)) {
        ++f.begin;
    }
    while (f.end > f.begin && f.end[-1] == '"') {
        --f.end;
    }
    while (f.begin < f.end && *f.begin == '"') {
        ++f.begin;
    }
    *f.end = '\0';
    return f;
}

template <typename Convert> void run_hand_loop(benchmark::State &state, Convert convert) {
    const std::string &path = records_file();
    // Holds lines of up to 65534 characters and their line feed; fgets would deliver a longer one
    // in pieces, each treated as a record.
    static char line[65536];
    for (auto _ : state) {
        FILE *f = std::fopen(path.c_str(), "r");
        Sums sums;
        while (std::fgets(line, sizeof line, f) != nullptr) {
            size_t length = std::strlen(line);
            // The last line of a file may lack its line feed, so it is removed only where present.
            if (length > 0 && line[length - 1] == '\n') {
                line[--length] = '\0';
            }
            Field fields[8];
            split(line, line + length, fields);
            convert(fields, sums);
        }
        std::fclose(f);
        benchmark::DoNotOptimize(sums);
    }
}

void BM_records_strtol(benchmark::State &state) {
    run_hand_loop(state, [](Field *x, Sums &sums) {
        // The number fields need neither trimming nor a NUL: strtol and strtod skip the leading
        // blank and stop at the comma.
        const long i = std::strtol(x[0].begin, nullptr, 10);
        const unsigned long u = std::strtoul(x[1].begin, nullptr, 10);
        const long l = std::strtol(x[2].begin, nullptr, 10);
        const unsigned long ul = std::strtoul(x[3].begin, nullptr, 10);
        // The cast rounds to single precision, so this column adds the same kind of value as a
        // float getter.
        const double f = static_cast<float>(std::strtod(x[4].begin, nullptr));
        const double d = std::strtod(x[5].begin, nullptr);
        sums.add(i + l, u + ul, f, d, *trim(x[6]).begin, trim(x[7]).begin);
    });
}

// std::from_chars reads no white space: each number field is trimmed first.
template <typename T> T from_chars_field(Field x) {
    const Field t = trim(x);
    // from_chars leaves the value alone when it fails, so a field without a number yields 0.
    T value{};
    std::from_chars(t.begin, t.end, value);
    return value;
}

void BM_records_from_chars(benchmark::State &state) {
    run_hand_loop(state, [](Field *x, Sums &sums) {
        const long i = from_chars_field<int>(x[0]);
        const unsigned long u = from_chars_field<unsigned>(x[1]);
        const long l = from_chars_field<long>(x[2]);
        const unsigned long ul = from_chars_field<unsigned long>(x[3]);
        const double f = from_chars_field<float>(x[4]);
        const double d = from_chars_field<double>(x[5]);
        sums.add(i + l, u + ul, f, d, *trim(x[6]).begin, trim(x[7]).begin);
    });
}

// libcsv splits, unquotes and trims (blanks and tabs); each field arrives
// NUL-terminated and is converted as in the hand-written loop.
struct CsvRecord {
    // Index of the next field in the current record; csv_field advances it and csv_record sets it
    // back to 0.
    int column = 0;
    long i = 0, l = 0;
    unsigned long u = 0, ul = 0;
    double f = 0, d = 0;
    int c = 0;
    char s = 0;
    Sums sums;
};

void csv_field(void *text, size_t, void *data) {
    auto *r = static_cast<CsvRecord *>(data);
    const char *t = static_cast<const char *>(text);
    switch (r->column++) {
    case 0:
        r->i = std::strtol(t, nullptr, 10);
        break;
    case 1:
        r->u = std::strtoul(t, nullptr, 10);
        break;
    case 2:
        r->l = std::strtol(t, nullptr, 10);
        break;
    case 3:
        r->ul = std::strtoul(t, nullptr, 10);
        break;
    case 4:
        r->f = static_cast<float>(std::strtod(t, nullptr));
        break;
    case 5:
        r->d = std::strtod(t, nullptr);
        break;
    case 6:
        r->c = t[0];
        break;
    case 7:
        // Only the first character is kept, because the text belongs to the parser and is not to
        // be used after the callback returns.
        r->s = t[0];
        break;
    default:
        break;
    }
}

void csv_record(int, void *data) {
    auto *r = static_cast<CsvRecord *>(data);
    // Sums::add expects a string and reads its first character, so the saved one is wrapped in a
    // short text.
    const char s[2] = {r->s, '\0'};
    r->sums.add(r->i + r->l, r->u + r->ul, r->f, r->d, r->c, s);
    r->column = 0;
}

void run_libcsv(benchmark::State &state, const std::string &path) {
    static char block[65536];
    for (auto _ : state) {
        FILE *f = std::fopen(path.c_str(), "rb");
        csv_parser parser;
        csv_init(&parser, CSV_APPEND_NULL);
        CsvRecord record;
        size_t got = 0;
        while ((got = std::fread(block, 1, sizeof block, f)) > 0) {
            if (csv_parse(&parser, block, got, csv_field, csv_record, &record) != got) {
                state.SkipWithError(csv_strerror(csv_error(&parser)));
                break;
            }
        }
        csv_fini(&parser, csv_field, csv_record, &record);
        csv_free(&parser);
        std::fclose(f);
        benchmark::DoNotOptimize(record.sums);
    }
}

void BM_records_libcsv(benchmark::State &state) { run_libcsv(state, records_file()); }

// libcsv on the RFC 4180 file: what it is made for.
void BM_records_rfc4180_libcsv(benchmark::State &state) { run_libcsv(state, rfc_records_file()); }

// ---- The ratios ---------------------------------------------------------------

// Keeps the CPU time per iteration of every run, for the ratios printed
// after the table: on a machine that other work shares, the CPU time of
// these single-threaded loops is steadier than their wall time.
class RatioReporter : public benchmark::ConsoleReporter {
  public:
    void ReportRuns(const std::vector<Run> &runs) override {
        for (const Run &run : runs) {
            if (run.run_type == Run::RT_Iteration && !run.error_occurred && run.iterations > 0) {
                const std::string name = run.benchmark_name();
                const std::string key = name.substr(0, name.find('/'));
                times_[key] = run.cpu_accumulated_time / static_cast<double>(run.iterations);
                wall_[key] = run.real_accumulated_time / static_cast<double>(run.iterations);
            }
        }
        ConsoleReporter::ReportRuns(runs);
    }

    void print_ratios() const {
        std::printf("\nratios of CPU time (goal in brackets):\n");
        const std::pair<const char *, const char *> loops[] = {
            {"BM_records_strtol", "the same loop with strtol/strtod [<= 0.7]"},
            {"BM_records_from_chars", "the same loop with std::from_chars [<= 1.0]"},
            {"BM_records_libcsv", "libcsv + strtol/strtod [<= 0.6]"},
        };
        for (const auto &loop : loops) {
            print("BM_records_library", loop.first, "library / ", loop.second);
        }
        print("BM_records_rfc4180", "BM_records_library", "",
              "RFC 4180 file in its dialect / the plain loop on the plain file [<= 1.15]");
        print("BM_records_rfc4180_libcsv", "BM_records_rfc4180", "",
              "libcsv + strtol/strtod on the RFC 4180 file / the library on it");
        // A process of its own: its time is the parent's wall time.
        print("BM_records_python_csv", "BM_records_rfc4180", "",
              "Python's csv splitting it / the library on it (wall time)", wall_);
        const std::pair<const char *, const char *> getters[] = {
            {"BM_get_int", "BM_strtol_int"},     {"BM_get_uint", "BM_strtoul_uint"},
            {"BM_get_long", "BM_strtol_long"},   {"BM_get_ulong", "BM_strtoul_ulong"},
            {"BM_get_float", "BM_strtod_float"}, {"BM_get_double", "BM_strtod_double"},
        };
        for (const auto &getter : getters) {
            print(getter.first, getter.second, getter.first, " / its bare conversion [<= 1.2]");
        }
    }

  private:
    void print(const char *name, const char *base, const char *label, const char *what) const {
        print(name, base, label, what, times_);
    }
    void print(const char *name, const char *base, const char *label, const char *what,
               const std::map<std::string, double> &times) const {
        const auto a = times.find(name);
        const auto b = times.find(base);
        if (a != times.end() && b != times.end() && b->second > 0) {
            std::printf("  %5.2f  %s%s\n", a->second / b->second, label, what);
        }
    }
    std::map<std::string, double> times_;
    std::map<std::string, double> wall_;
};

} // namespace

BENCHMARK(BM_get_int);
BENCHMARK(BM_strtol_int);
BENCHMARK(BM_get_uint);
BENCHMARK(BM_strtoul_uint);
BENCHMARK(BM_get_long);
BENCHMARK(BM_strtol_long);
BENCHMARK(BM_get_ulong);
BENCHMARK(BM_strtoul_ulong);
BENCHMARK(BM_get_int64);
BENCHMARK(BM_strtoll_int64);
BENCHMARK(BM_get_uint64);
BENCHMARK(BM_strtoull_uint64);
BENCHMARK(BM_get_float);
BENCHMARK(BM_strtod_float);
BENCHMARK(BM_get_double);
BENCHMARK(BM_strtod_double);
BENCHMARK(BM_get_char);
BENCHMARK(BM_get_string);
BENCHMARK(BM_allocations_per_record)->Unit(benchmark::kMillisecond)->Iterations(3);

BENCHMARK(BM_records_library)->Unit(benchmark::kMillisecond)->MinTime(2);
BENCHMARK(BM_records_strtol)->Unit(benchmark::kMillisecond)->MinTime(2);
BENCHMARK(BM_records_from_chars)->Unit(benchmark::kMillisecond)->MinTime(2);
BENCHMARK(BM_records_libcsv)->Unit(benchmark::kMillisecond)->MinTime(2);
BENCHMARK(BM_records_rfc4180)->Unit(benchmark::kMillisecond)->MinTime(2);
BENCHMARK(BM_records_rfc4180_libcsv)->Unit(benchmark::kMillisecond)->MinTime(2);
BENCHMARK(BM_records_python_csv)->Unit(benchmark::kMillisecond)->Iterations(2)->UseRealTime();

int main(int argc, char **argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) {
        return 1;
    }
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    if (!records_path.empty()) {
        std::remove(records_path.c_str());
    }
    if (!rfc_records_path.empty()) {
        std::remove(rfc_records_path.c_str());
    }
    reporter.print_ratios();
    benchmark::Shutdown();
    return 0;
}
