/*
 * records_gen -- writes N valid fldprobe records to standard output.
 *
 *     records_gen N [SEED]
 *
 * Each record holds the eight fields fldprobe reads, every one in range for
 * its type: int (16-bit), unsigned int (16-bit), long (32-bit), unsigned long
 * (32-bit), float, double, a single character and a quoted string that
 * sometimes holds commas, as in
 *
 *     -1, 1, 99999, 99999, 3.14159, 3.14159265, Y, "Hello, World!"
 *
 * The generator and the number texts are built here from integers, so the
 * output depends only on N and the seed (default 1), on any platform.
 */
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

/* splitmix64: small and fast, and the same sequence everywhere. */
struct Random {
    uint64_t state;

    uint64_t next() {
        uint64_t z = (state += UINT64_C(0x9E3779B97F4A7C15));
        z = (z ^ (z >> 30)) * UINT64_C(0xBF58476D1CE4E5B9);
        z = (z ^ (z >> 27)) * UINT64_C(0x94D049BB133111EB);
        return z ^ (z >> 31);
    }
    /* A number from lo to hi, both included (the tiny modulo bias is of no
     * concern here). */
    int64_t between(int64_t lo, int64_t hi) {
        return lo + static_cast<int64_t>(next() % static_cast<uint64_t>(hi - lo + 1));
    }
    bool chance(unsigned percent) { return next() % 100 < percent; }
};

const char *const words[] = {
    "alpha",  "bravo", "charlie", "delta",  "echo",  "foxtrot", "golf",   "hotel",
    "india",  "kilo",  "lima",    "mike",   "oscar", "papa",    "quebec", "romeo",
    "sierra", "tango", "victor",  "yankee", "Hello", "World",   "record", "stream",
    "field",  "probe", "value",   "total",  "north", "south",   "2024",   "No. 7",
    "item-4", "(a)",   "o'clock", "$12.50", "red",   "green",   "blue",   "amber",
};
const int word_count = sizeof words / sizeof words[0];

/* Separators between fields: mostly the ", " of the example. */
const char *const separators[] = {", ", ", ", ", ", ", ", ", ", ", ", ",", " , ", ",  "};
const int separator_count = sizeof separators / sizeof separators[0];

void append_digits(std::string &out, Random &rnd, int count) {
    for (int k = 0; k < count; ++k) {
        out += static_cast<char>('0' + rnd.between(0, 9));
    }
}

/* A real as people write it: 123.45, -7, 0.5e-12, 4.2E+17, -0.000931.  Its
 * magnitude is zero or between 1e-(max_exponent+1) and 1e+(max_exponent+4),
 * inside the type's normal range. */
void append_real(std::string &out, Random &rnd, int max_digits, int max_exponent) {
    if (rnd.chance(50)) {
        out += '-';
    }
    switch (rnd.between(0, 3)) {
    case 0: /* fixed point */
        out += std::to_string(rnd.between(0, 999));
        out += '.';
        append_digits(out, rnd, static_cast<int>(rnd.between(1, max_digits)));
        break;
    case 1: /* integer */
        out += std::to_string(rnd.between(0, 99999));
        break;
    case 2: /* scientific, one digit before the point */
        out += static_cast<char>('1' + rnd.between(0, 8));
        out += '.';
        append_digits(out, rnd, static_cast<int>(rnd.between(1, max_digits)));
        out += rnd.chance(80) ? 'e' : 'E';
        out += std::to_string(rnd.between(-max_exponent, max_exponent));
        break;
    default: /* a small fraction */
        out += "0.000";
        out += static_cast<char>('1' + rnd.between(0, 8));
        append_digits(out, rnd, static_cast<int>(rnd.between(0, max_digits - 1)));
        break;
    }
}

void append_string(std::string &out, Random &rnd) {
    out += '"';
    const auto count = rnd.between(1, 7);
    for (int64_t k = 0; k < count; ++k) {
        if (k > 0) {
            out += rnd.chance(25) ? ", " : " ";
        }
        out += words[rnd.between(0, word_count - 1)];
    }
    out += '"';
}

void append_record(std::string &out, Random &rnd) {
    auto separator = [&] { out += separators[rnd.between(0, separator_count - 1)]; };
    out += std::to_string(rnd.between(-32768, 32767));
    separator();
    out += std::to_string(rnd.between(0, 65535));
    separator();
    out += std::to_string(rnd.between(INT32_MIN, INT32_MAX));
    separator();
    out += std::to_string(rnd.between(0, UINT32_MAX));
    separator();
    append_real(out, rnd, 7, 30);
    separator();
    append_real(out, rnd, 15, 300);
    separator();
    /* Printable, and neither a comma nor a double quote. */
    char c = 0;
    do {
        c = static_cast<char>(rnd.between('!', '~'));
    } while (c == ',' || c == '"');
    out += c;
    separator();
    append_string(out, rnd);
    out += '\n';
}

} // namespace

int main(int argc, char **argv) {
    if (argc < 2 || argc > 3) {
        fprintf(stderr, "usage: records_gen N [SEED]\n");
        return 2;
    }
    const long long count = strtoll(argv[1], nullptr, 10);
    Random rnd{argc > 2 ? strtoull(argv[2], nullptr, 10) : 1};

    std::string out;
    for (long long n = 0; n < count; ++n) {
        append_record(out, rnd);
        if (out.size() >= 1 << 16) {
            fwrite(out.data(), 1, out.size(), stdout);
            out.clear();
        }
    }
    fwrite(out.data(), 1, out.size(), stdout);
    return fflush(stdout) == 0 ? 0 : 1;
}
