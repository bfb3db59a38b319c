// The number conversions against the C library in the "C" locale: the real
// conversion against strtod on edge and seeded random texts, the real
// formatting against snprintf's "%.*E", the texts where std::from_chars and
// strtod part (each a named row), and the getters and guesses under a
// decimal-comma locale that the test makes with localedef.
#include "field_model.h"
#include "rs_numbers.h"
#include "rs_test_support.h"

#include <cerrno>
#include <cfenv>
#include <cfloat>
#include <clocale>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <string>
#include <thread>
#include <vector>

#include <locale.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace rstest;

namespace {

// strtod as a program in the "C" locale sees it: value, end offset, errno
// (started from a sentinel, so that "left alone" shows).
struct RealResult {
    // The value is kept as its bit pattern, so -0.0 differs from 0.0 and a NaN can equal itself.
    uint64_t bits;
    long end;
    int error;
};

// strtod reports trouble through ERANGE, so finding EDOM afterwards means that errno was not
// touched.
constexpr int kSentinel = EDOM;

// memcpy reads the bits without breaking the aliasing rules that a pointer cast would.
uint64_t bits_of(double v) {
    uint64_t b;
    std::memcpy(&b, &v, sizeof b);
    return b;
}

// strtod follows the locale in force, so this gives the expected result while the thread is in the
// "C" locale. The locale tests switch back to "C" before they call it.
RealResult c_strtod(const std::string &text) {
    char *end = nullptr;
    // errno is set right before the call, since anything between the two could change it.
    errno = kSentinel;
    const double v = std::strtod(text.c_str(), &end);
    return {bits_of(v), static_cast<long>(end - text.c_str()), errno};
}

// The library's conversion on text twice: once with nothing readable
// behind it, once in a buffer that may be read 24 bytes past the text, with
// digits behind its NUL, for the word-at-a-time reads.  The two must agree.
RealResult library_strtod(const std::string &text) {
    const char *end = nullptr;
    errno = kSentinel;
    const double v = rs_detail::strtod_c(text.c_str(), &end);
    const RealResult plain{bits_of(v), static_cast<long>(end - text.c_str()), errno};
    // The NUL still ends the number, but digits follow it. A wide read that did not stop at the
    // NUL would take the sevens into the value and give another result than the plain call.
    std::string padded = text;
    padded += '\0';
    padded += std::string(24, '7');
    errno = kSentinel;
    // The third argument is the end of the readable bytes, one past the last 7. It is what allows
    // the conversion to read several bytes at a time.
    const double w = rs_detail::strtod_c(padded.c_str(), &end, padded.c_str() + padded.size());
    const RealResult words{bits_of(w), static_cast<long>(end - padded.c_str()), errno};
    if (words.bits != plain.bits || words.end != plain.end || words.error != plain.error) {
        // A result that strtod cannot give: an end offset of -1. real_difference then reports the
        // text even if one of the two calls agreed with strtod.
        return {~plain.bits, -1, -1};
    }
    return plain;
}

// Non-empty when the library's conversion differs from strtod on text.
std::string real_difference(const std::string &text) {
    const RealResult want = c_strtod(text);
    const RealResult got = library_strtod(text);
    if (want.bits == got.bits && want.end == got.end && want.error == got.error) {
        return "";
    }
    // snprintf cuts what does not fit. A very long text may push the numbers off the line, but the
    // result is still non-empty and counts as a difference.
    char line[256];
    std::snprintf(line, sizeof line,
                  "%s: strtod %016llx end %ld errno %d, library %016llx end %ld errno %d",
                  quoted(text).c_str(), static_cast<unsigned long long>(want.bits), want.end,
                  want.error, static_cast<unsigned long long>(got.bits), got.end, got.error);
    return line;
}

// Formats with one digit more than wanted and then cuts it off without rounding. DBL_MAX at
// precision 15 is 1.797693134862316E+308 and becomes 1.79769313486231E+308. Rounding straight to
// 14 decimals would give ...232E+308, which is larger than DBL_MAX and could not be read back.
std::string c_format(double value, int precision) {
    char buffer[64];
    std::snprintf(buffer, sizeof buffer, "%.*E", precision, value);
    char *e = std::strchr(buffer, 'E');
    // Moves the exponent one place left over the last digit. The ranges overlap, which calls for
    // memmove, and the + 1 takes the closing NUL along.
    std::memmove(e - 1, e, std::strlen(e) + 1);
    return buffer;
}

std::string library_format(double value, int precision) {
    char buffer[rs_detail::kRealTextSize];
    // The text is copied into the returned string before the local buffer goes away.
    return rs_detail::format_real(value, precision, buffer);
}

// Texts at the edges of the conversion: long mantissas and halfway cases,
// the exponent limits, subnormals, overflow and underflow, hexadecimal
// forms, the infinity and NaN spellings, white space, signs and what may
// follow a number.
const std::vector<std::string> &edge_texts() {
    // Built at the first call and shared by all later ones, so a test that adds texts works on its
    // own copy. Several entries come in close groups: 9007199254740993 is halfway between two
    // doubles and goes to the even one, ...992, while ...993.0000000001 is just above halfway and
    // must go up to ...994. Others mark where parsing stops: "1e+" is the number 1 followed by
    // text.
    static const std::vector<std::string> texts = {"0",
                                                   "-0",
                                                   "+0",
                                                   "0.0",
                                                   "-0.0e-999",
                                                   "0e99999",
                                                   ".0",
                                                   "0.",
                                                   "00000.00000e5",
                                                   "1",
                                                   "-1",
                                                   "+1",
                                                   "3.5",
                                                   "3.14159",
                                                   "3.14159265358979",
                                                   "-123.456e-7",
                                                   ".5",
                                                   "5.",
                                                   "1e",
                                                   "1e+",
                                                   "1e-",
                                                   "1E5",
                                                   "1.e5",
                                                   ".e5",
                                                   "e5",
                                                   ".",
                                                   "-",
                                                   "+",
                                                   "",
                                                   " ",
                                                   "+-1",
                                                   "-+1",
                                                   "--1",
                                                   " \t\n\v\f\r1.5",
                                                   " -2.5",
                                                   "\t+2.5",
                                                   "1.5 ",
                                                   "1.5x",
                                                   "1,5",
                                                   "1.5.5",
                                                   "1e5e5",
                                                   "9007199254740992",
                                                   "9007199254740993",
                                                   "9007199254740993.0000000001",
                                                   "9007199254740992.5",
                                                   "18014398509481985",
                                                   "123456789012345678",
                                                   "1234567890123456789",
                                                   "12345678901234567890",
                                                   "0.1",
                                                   "0.3",
                                                   "0.1000000000000000055511151231257827",
                                                   "0.10000000000000000555111512312578271",
                                                   "2.2250738585072011e-308",
                                                   "2.2250738585072012e-308",
                                                   "2.2250738585072014e-308",
                                                   "2.225073858507201e-308",
                                                   "1e-307",
                                                   "1e-308",
                                                   "1e-309",
                                                   "1e-310",
                                                   "1e-320",
                                                   "4.9406564584124654e-324",
                                                   "4.9e-324",
                                                   "2.4703282292062327e-324",
                                                   "2.4703282292062328e-324",
                                                   "2.47032822920623272e-324",
                                                   "1e-324",
                                                   "1e-400",
                                                   "-1e-400",
                                                   "1.7976931348623157e308",
                                                   "1.7976931348623158e308",
                                                   "1.7976931348623159e308",
                                                   "1e308",
                                                   "1e309",
                                                   "-1e309",
                                                   "1e400",
                                                   "1e22",
                                                   "1e23",
                                                   "9e22",
                                                   "4.5e15",
                                                   "1e-22",
                                                   "1e-23",
                                                   "3.4028234663852886e38",
                                                   "3.4028235e38",
                                                   "1.1754943508222875e-38",
                                                   "1.17549435e-38",
                                                   "1e99999999999999999999",
                                                   "1e-99999999999999999999",
                                                   "0x",
                                                   "0x1",
                                                   "0X1A",
                                                   "-0x1p3",
                                                   "0x1.8p1",
                                                   "0x.8p1",
                                                   "0x1p-1074",
                                                   "0x1p-1075",
                                                   "0x1p1024",
                                                   "0x1.fffffffffffffp1023",
                                                   "0x1g",
                                                   "0xp1",
                                                   "0x.p1",
                                                   "00x1",
                                                   "0x1p",
                                                   "0x1p+",
                                                   "inf",
                                                   "-inf",
                                                   "+INF",
                                                   "Inf",
                                                   "infinity",
                                                   "INFINITY",
                                                   "-Infinity",
                                                   "infinit",
                                                   "infx",
                                                   "in",
                                                   "nan",
                                                   "-nan",
                                                   "NaN",
                                                   "NAN",
                                                   "nan(123)",
                                                   "nan(abc_9)",
                                                   "nan(",
                                                   "nan()",
                                                   "nan(1 2)",
                                                   "na",
                                                   "n",
                                                   std::string("1") + std::string(400, '0'),
                                                   std::string("1.") + std::string(400, '0') + "1",
                                                   std::string("0.") + std::string(330, '0') + "1",
                                                   std::string(30, '9') + "e-30",
                                                   std::string(800, '1') + "e-800"};
    return texts;
}

TEST(RealConversion, EdgeTextsGiveStrtodsValueEndAndErrno) {
    for (const std::string &text : edge_texts()) {
        EXPECT_EQ(real_difference(text), "");
    }
}

// splitmix64: the same texts on every run.
struct Random {
    // Set by the braces of Random r{17}. The whole sequence follows from it, so tests with
    // different seeds are independent of each other.
    uint64_t state;
    uint64_t next() {
        uint64_t z = (state += UINT64_C(0x9E3779B97F4A7C15));
        z = (z ^ (z >> 30)) * UINT64_C(0xBF58476D1CE4E5B9);
        z = (z ^ (z >> 27)) * UINT64_C(0x94D049BB133111EB);
        return z ^ (z >> 31);
    }
    // Gives 0 to n - 1. n must be positive, since a remainder by zero is undefined.
    int below(int n) { return static_cast<int>(next() % static_cast<uint64_t>(n)); }
    // Takes the array by reference so that its length is deduced. Entries are equally likely,
    // which is why the lists below repeat "" to make it more frequent.
    template <typename T, size_t N> const T &pick(const T (&a)[N]) { return a[below(N)]; }
};

// Appends n characters drawn from set; with n = 0 the text stays as it is.
void digits(std::string &out, Random &r, int n, const char *set = "0123456789") {
    const int size = static_cast<int>(std::strlen(set));
    for (int k = 0; k < n; ++k) {
        out += set[r.below(size)];
    }
}

// A random text: white space, a sign, a decimal, hexadecimal or special
// body, and a tail.  The decimal exponents cluster where the limits are.
std::string random_real_text(Random &r) {
    // Half of the entries are empty, so half of the texts start without white space.
    static const char *const whites[] = {"", "", "", " ", "\t", " \n\v\f\r"};
    static const char *const signs[] = {"", "", "-", "+"};
    // Next to the full spellings there are broken ones, "infin", "nan(" and "i". Here the end
    // offset matters most: "infin" is read as "inf" and stops after three characters.
    static const char *const specials[] = {"inf", "INF",    "infinity", "Infinity", "nan",
                                           "NaN", "nan(7)", "infin",    "nan(",     "i"};
    // "e" and "e+" behind a number look like the start of an exponent but have no digits, so the
    // conversion must go back to the end of the number.
    static const char *const tails[] = {"", "", "", " ", "x", ",5", "e", "e+", ".", "  \t"};
    static const int exponents[] = {0,   1,   5,   15,  22,  23,  37,  38,  39,  290,
                                    300, 307, 308, 309, 310, 320, 323, 324, 325, 400};
    std::string t = r.pick(whites);
    t += r.pick(signs);
    // Of ten texts about seven are decimal, two hexadecimal and one is a special word.
    const int kind = r.below(10);
    if (kind < 7) { // decimal
        // Most numbers are short, with 0 to 7 digits in front; a quarter can have up to 29, more
        // than 64 bits hold. Both counts may be 0, which leaves a lone point or nothing at all.
        const int before = r.below(4) == 0 ? r.below(30) : r.below(8);
        const int after = r.below(3) == 0 ? r.below(30) : r.below(10);
        if (r.below(8) == 0) {
            t += std::string(static_cast<size_t>(r.below(5)), '0');
        }
        digits(t, r, before);
        if (r.below(4) != 0) {
            t += '.';
            if (r.below(6) == 0) {
                // Zeros behind the point move the first significant digit to the right, so the
                // effective exponent differs from the written one.
                t += std::string(static_cast<size_t>(r.below(20)), '0');
            }
            digits(t, r, after);
        }
        if (r.below(3) != 0) {
            t += r.below(2) ? 'e' : 'E';
            // Moves the chosen exponent by -1, 0 or 1, so both sides of a limit are met: 308 gives
            // 307, 308 or 309.
            const int e = r.pick(exponents) + r.below(3) - 1;
            t += r.below(2) ? "-" : (r.below(2) ? "+" : "");
            // The sign is already written, so just the size is added. e is -1 when 0 was picked
            // and then lowered.
            t += std::to_string(e < 0 ? -e : e);
        }
    } else if (kind < 9) { // hexadecimal
        t += r.below(2) ? "0x" : "0X";
        // Up to 15 hexadecimal digits. With none, "0x" is left over, of which strtod reads the 0
        // and stops at the x.
        digits(t, r, r.below(16), "0123456789abcdefABCDEF");
        if (r.below(2)) {
            t += '.';
            digits(t, r, r.below(8), "0123456789abcdef");
        }
        if (r.below(3) != 0) {
            t += r.below(2) ? 'p' : 'P';
            t += r.below(2) ? "-" : "";
            // Binary exponents up to 1099 reach past both ends of the doubles, near 2^1024 and
            // 2^-1074.
            t += std::to_string(r.below(1100));
        }
    } else {
        t += r.pick(specials);
    }
    t += r.pick(tails);
    return t;
}

TEST(RealConversion, SeededRandomTextsGiveStrtodsValueEndAndErrno) {
    Random r{20261225};
    int differences = 0;
    // Ten differences end the loop, so a broken conversion does not bury the log under thousands
    // of lines.
    for (int k = 0; k < 200000 && differences < 10; ++k) {
        const std::string text = random_real_text(r);
        const std::string d = real_difference(text);
        if (!d.empty()) {
            ADD_FAILURE() << d;
            ++differences;
        }
    }
}

// Every double printed with 17 to 25 significant digits, and that text with
// its last digit moved one up or down: the texts closest to halfway between
// two doubles, where a conversion that rounds twice goes wrong.
TEST(RealConversion, LongMantissasNearHalfwayGiveStrtodsValue) {
    Random r{17};
    int differences = 0;
    for (int k = 0; k < 50000 && differences < 10; ++k) {
        double v;
        // Clears the sign bit. Random bits spread over the whole range of exponents, unlike random
        // decimal numbers.
        const uint64_t b = r.next() & ~(UINT64_C(1) << 63);
        std::memcpy(&v, &b, sizeof v);
        // An exponent field of all ones means infinity or NaN, which has no digits to change.
        if (!std::isfinite(v)) {
            continue;
        }
        char text[64];
        // 16 to 24 decimals behind the first digit make 17 to 25 significant ones. 17 are enough
        // to tell any double from its neighbours.
        std::snprintf(text, sizeof text, "%.*e", 16 + r.below(9), v);
        std::string t = text;
        const size_t e = t.find('e');
        // About half of the texts get their last digit raised by one. A 9 is left alone, because
        // raising it would need a carry through the digits before it.
        t[e - 1] = static_cast<char>(t[e - 1] + (t[e - 1] < '9' ? r.below(2) : 0));
        const std::string d = real_difference(t);
        if (!d.empty()) {
            ADD_FAILURE() << d;
            ++differences;
        }
    }
}

// Mantissas of up to 19 digits, which the conversion reads in 64 bits, at
// every decimal exponent the doubles reach, and integers exactly halfway
// between two doubles (ties to even), each also written with an exponent.
TEST(RealConversion, NineteenDigitMantissasAtEveryExponentGiveStrtodsValue) {
    Random r{19};
    int differences = 0;
    // Counts every difference but reports the first ten. The loops below run to their end either
    // way.
    auto check = [&](const std::string &t) {
        const std::string d = real_difference(t);
        if (!d.empty() && differences++ < 10) {
            ADD_FAILURE() << d;
        }
    };
    for (int k = 0; k < 300000; ++k) {
        std::string t;
        digits(t, r, 1 + r.below(19));
        if (r.below(2)) {
            // The position runs from 0 to the length inclusive, so forms such as ".123" and "123."
            // occur.
            t.insert(static_cast<size_t>(r.below(static_cast<int>(t.size()) + 1)), ".");
        }
        // The exponents run from -350 to 315. With up to 19 digits in front that covers results
        // from zero through the subnormals up to overflow.
        t += 'e' + std::to_string(r.below(666) - 350);
        check(t);
    }
    for (int k = 0; k < 100000; ++k) {
        const int shift = 1 + r.below(10);
        // j has exactly 53 bits: the shift leaves at most 53, and the top one is then forced to 1.
        // It is the mantissa of a double.
        const uint64_t j = (r.next() >> 11) | (UINT64_C(1) << 52);
        // 2j + 1 needs 54 bits, so m lies exactly between j * 2^shift and (j + 1) * 2^shift, two
        // neighbouring doubles. With shift 1 and j = 2^52, m is 9007199254740993 and must round to
        // ...992, whose mantissa is even. At shift 10, m is still below 2^63, so no bit is lost.
        const uint64_t m = (2 * j + 1) << (shift - 1);
        if (m > UINT64_C(9999999999999999999)) {
            continue;
        }
        check(std::to_string(m));
        // The same digits with an exponent are no longer a plain integer, so the conversion has to
        // scale them and may not round twice on the way.
        check(std::to_string(m) + "e" + std::to_string(r.below(10)));
        check(std::to_string(m) + "e-" + std::to_string(r.below(30)));
    }
}

// Where std::from_chars, on its own, would part from strtod and strtol; the
// library gives strtod's and strtol's (32-bit) results on each.
struct DifferenceRow {
    const char *name;
    const char *text;
};

// One test per row, named after the row, so a failure tells at once which difference is not
// handled.
class FromCharsDifferences : public ::testing::TestWithParam<DifferenceRow> {};

TEST_P(FromCharsDifferences, RealConversionFollowsStrtod) {
    EXPECT_EQ(real_difference(GetParam().text), "");
}

// On "+3.5" std::from_chars finds no number, as it accepts no plus sign. On "0x10" in its general
// format it reads 0 and stops at the x, where strtod gives 16.
INSTANTIATE_TEST_SUITE_P(
    Real, FromCharsDifferences,
    ::testing::Values(DifferenceRow{"leading_white_space", " \t3.5"},
                      DifferenceRow{"plus_sign", "+3.5"},
                      DifferenceRow{"zero_x_prefix_is_hexadecimal", "0x10"},
                      DifferenceRow{"hex_float", "0x1.8p1"},
                      DifferenceRow{"subnormal_sets_erange", "1e-310"},
                      DifferenceRow{"underflow_to_zero_sets_erange", "1e-400"},
                      DifferenceRow{"overflow_gives_huge_val_and_erange", "1e400"},
                      DifferenceRow{"negative_overflow_gives_minus_huge_val", "-1e400"}),
    [](const ::testing::TestParamInfo<DifferenceRow> &i) { return std::string(i.param.name); });

// Under each rounding mode that fesetround can set, strtod rounds in that
// mode; the conversion gives the same values (its fast path rounds to
// nearest only, so it leaves the other modes to strtod).
struct RoundingRow {
    // Becomes the last part of the test's name.
    const char *name;
    int mode;
};

class RoundingModes : public ::testing::TestWithParam<RoundingRow> {};

TEST_P(RoundingModes, RealConversionFollowsStrtod) {
    // A copy, since edge_texts returns a list that the other tests share.
    std::vector<std::string> texts = edge_texts();
    texts.insert(texts.end(), {"-0.1", "0.1", "1.2345678901234567e-5", "-1.2345678901234567e-5",
                               "3.14159265358979323", "12345678901234567", "-1e100", "1e100"});
    Random r{77};
    for (int k = 0; k < 20000; ++k) {
        texts.push_back(random_real_text(r));
    }
    // Both conversions of a text must run in this mode, so it is set once before the loop. The
    // texts are made earlier and do not depend on it.
    ASSERT_EQ(std::fesetround(GetParam().mode), 0);
    std::vector<std::string> differences;
    // Differences are collected and reported later, so the test framework does not do its own work
    // in an unusual rounding mode.
    for (const std::string &t : texts) {
        const std::string d = real_difference(t);
        if (!d.empty() && differences.size() < 10) {
            differences.push_back(d);
        }
    }
    // Put back before the first failure is reported. The mode belongs to the thread and would
    // otherwise stay in force for the next tests.
    std::fesetround(FE_TONEAREST);
    for (const std::string &d : differences) {
        ADD_FAILURE() << d;
    }
}

INSTANTIATE_TEST_SUITE_P(Real, RoundingModes,
                         ::testing::Values(RoundingRow{"to_nearest", FE_TONEAREST},
                                           RoundingRow{"upward", FE_UPWARD},
                                           RoundingRow{"downward", FE_DOWNWARD},
                                           RoundingRow{"toward_zero", FE_TOWARDZERO}),
                         [](const ::testing::TestParamInfo<RoundingRow> &i) {
                             return std::string(i.param.name);
                         });

// Texts longer than any field, which the conversion takes as strtod does:
// a fraction of 99,800 digits moves a huge written exponent back into the
// doubles' range only when the exponent is read in full.
struct LongTextRow {
    // Texts of about 100,000 characters are described by their parts, a head, a count of zeros and
    // a tail, and joined in the test.
    const char *name;
    const char *head;
    size_t zeros;
    const char *tail;
};

class LongTexts : public ::testing::TestWithParam<LongTextRow> {};

TEST_P(LongTexts, RealConversionFollowsStrtod) {
    const LongTextRow &row = GetParam();
    // In "0." with 99799 zeros and "1e99810" the 1 is fraction digit 99,800. The value is
    // 10^(99810 - 99800) = 1e10, an ordinary number, although the written exponent alone would
    // overflow.
    const std::string text = row.head + std::string(row.zeros, '0') + row.tail;
    const std::string d = real_difference(text);
    // Compares and prints just parts of the message: the first 60 characters are enough to see
    // that it is not empty, and at most the last 120 are added to it.
    EXPECT_EQ(d.substr(0, 60), "") << d.substr(d.size() > 120 ? d.size() - 120 : 0);
}

INSTANTIATE_TEST_SUITE_P(
    Real, LongTexts,
    ::testing::Values(
        LongTextRow{"huge_exponent_after_long_fraction_overflows", "0.", 99799, "1e1000000000000"},
        LongTextRow{"huge_exponent_after_long_fraction_with_sign", "-0.", 99799, "1e+1000000"},
        LongTextRow{"exponent_that_the_fraction_takes_back", "0.", 99799, "1e99810"},
        LongTextRow{"huge_negative_exponent_after_long_integer", "1", 99799, "e-1000000000000"}),
    [](const ::testing::TestParamInfo<LongTextRow> &i) { return std::string(i.param.name); });

struct IntegerRow {
    const char *name;
    const char *text;
    int base;
    // 64 bits wide, while the scan returns 32. The comparison with the 32-bit result is therefore
    // made without narrowing the expected value.
    int64_t value;
    // Offset of the first character not read, counted from the start of the text with white space
    // and sign: " \t42" gives 4.
    long end;
    bool range_error;
};

class FromCharsIntegerDifferences : public ::testing::TestWithParam<IntegerRow> {};

TEST_P(FromCharsIntegerDifferences, SignedScanFollowsStrtol) {
    const IntegerRow &row = GetParam();
    char *end = nullptr;
    // A successful scan may leave errno alone, so it has to be 0 beforehand for the check below to
    // mean anything.
    errno = 0;
    const int32_t v = rs_strtol32(row.text, &end, row.base);
    EXPECT_EQ(v, row.value);
    // On overflow the digits are still read to the end: "-99999999999" gives 12, the minus and
    // eleven digits. "0xg" gives 1, because without a hexadecimal digit behind the x just the 0 is
    // a number.
    EXPECT_EQ(end - row.text, row.end);
    EXPECT_EQ(errno, row.range_error ? ERANGE : 0);
}

INSTANTIATE_TEST_SUITE_P(
    Integer, FromCharsIntegerDifferences,
    ::testing::Values(
        IntegerRow{"leading_white_space", " \t42", 10, 42, 4, false},
        IntegerRow{"plus_sign", "+42", 10, 42, 3, false},
        IntegerRow{"zero_x_prefix_base_16", "0x1A", 16, 26, 4, false},
        IntegerRow{"zero_x_prefix_base_0", "0x1A", 0, 26, 4, false},
        IntegerRow{"zero_x_without_hex_digit", "0xg", 16, 0, 1, false},
        IntegerRow{"overflow_gives_the_limit", "99999999999", 10, INT32_MAX, 11, true},
        IntegerRow{"negative_overflow_gives_the_limit", "-99999999999", 10, INT32_MIN, 12, true}),
    [](const ::testing::TestParamInfo<IntegerRow> &i) { return std::string(i.param.name); });

// ---- The integer getters against a model on strtoll ---------------------------

enum class IntGetter { Int, Uint, Long, Ulong, Int64, Uint64 };
constexpr int kIntGetters = 6;

// The getter's value; an unsigned 64-bit value as its bit pattern.
int64_t call_getter(IntGetter g, RSTREAM *rs, int base) {
    switch (g) {
    case IntGetter::Int:
        return rs_get_int(rs, base);
    case IntGetter::Uint:
        return rs_get_uint(rs, base);
    case IntGetter::Long:
        return rs_get_long(rs, base);
    case IntGetter::Ulong:
        return rs_get_ulong(rs, base);
    case IntGetter::Int64:
        return rs_get_int64(rs, base);
    case IntGetter::Uint64:
        return static_cast<int64_t>(rs_get_uint64(rs, base));
    }
    return -999;
}

// Value and code are compared together. The model gives 0 with every error, so a getter that
// returned a partly read number along with an error would differ.
struct IntOutcome {
    int64_t value;
    int code;
    bool operator==(const IntOutcome &o) const { return value == o.value && code == o.code; }
};

// The getters' rule, on the C library's 64-bit conversions: the 32-bit
// conversion overflows where the value leaves 32 bits, the 64-bit one where
// strtoll or strtoull does; text after the number is invalid data unless the
// conversion overflowed; then the type's range.
IntOutcome model_getter(IntGetter g, const std::string &text, int base) {
    if (text.empty()) {
        return {0, RS_ERR_MISSING_DATA};
    }
    const bool is_unsigned =
        g == IntGetter::Uint || g == IntGetter::Ulong || g == IntGetter::Uint64;
    const bool wide = g == IntGetter::Int64 || g == IntGetter::Uint64;
    const char *t = text.c_str();
    const char *p = t;
    while (*p == ' ' || (*p >= '\t' && *p <= '\r')) {
        ++p;
    }
    int64_t value = 0;
    bool overflow = false;
    const char *end = t; // no number: the end is the start
    if (base < 0 || base == 1 || base > 36) {
    } else if (is_unsigned && *p == '-') {
        end = p;
    } else if (is_unsigned) {
        char *stop = nullptr;
        errno = 0;
        const unsigned long long v = std::strtoull(t, &stop, base);
        end = stop;
        overflow = errno == ERANGE || (!wide && v > UINT32_MAX);
        value = overflow ? 0 : static_cast<int64_t>(v);
    } else {
        char *stop = nullptr;
        errno = 0;
        const long long v = std::strtoll(t, &stop, base);
        end = stop;
        overflow = errno == ERANGE || (!wide && (v > INT32_MAX || v < INT32_MIN));
        value = overflow ? 0 : v;
    }
    while (*end == ' ' || (*end >= '\t' && *end <= '\r')) {
        ++end;
    }
    if (!overflow && *end != '\0') {
        return {0, RS_ERR_INVALID_DATA};
    }
    const bool fits = g == IntGetter::Int    ? value >= INT16_MIN && value <= INT16_MAX
                      : g == IntGetter::Uint ? value <= UINT16_MAX
                                             : true;
    if (overflow || !fits) {
        return {0, RS_ERR_OUT_OF_RANGE};
    }
    return {value, RS_ERR_NONE};
}

std::string random_integer_text(Random &r, int base) {
    static const char *const whites[] = {"", "", "", "", " ", "\t", " \r\n"};
    static const char *const signs[] = {"", "", "", "-", "+"};
    static const char *const tails[] = {"", "", "", "", "", " ", "x", " x", "\t", "5x", "."};
    std::string t = r.pick(whites);
    t += r.pick(signs);
    if (r.below(10) == 0) {
        // Leading zeros make a text long without making its value large, which a limit on the
        // number of characters would get wrong.
        t += std::string(static_cast<size_t>(r.below(12)), '0');
    }
    // The prefix is added for half of the base 16 texts, since strtol accepts it there but does
    // not require it.
    if (base == 16 && r.below(2) == 0) {
        t += r.below(2) ? "0x" : "0X";
    }
    // Three quarters of the texts have 1 to 11 digits, around the ten digits of the 32-bit limits.
    // The others have 0 to 21, which includes no digits at all and more than 64 bits.
    const int n = r.below(4) == 0 ? r.below(22) : 1 + r.below(11);
    // For base 0 the letters are used as well, so many of those texts stop early or hold no valid
    // number.
    digits(t, r, n, base == 10 ? "0123456789" : "0123456789abcdefABCDEF");
    t += r.pick(tails);
    return t;
}

class IntegerModel : public RsTest {};

// Every integer getter on seeded random texts, in the field buffer as a
// repair puts them there (so the word-at-a-time shortcut may read them),
// against the model: the same value and the same error code.
TEST_F(IntegerModel, GettersFollowTheRuleOnStrtoll) {
    constexpr int kFields = 2000;
    std::string record;
    for (int k = 0; k < kFields; ++k) {
        record += k == 0 ? "x" : ",x";
    }
    constexpr int kRecords = 15;
    std::string records;
    for (int k = 0; k < kRecords; ++k) {
        records += record + "\n";
    }
    RSTREAM *rs = open_csv(records);
    ASSERT_NE(rs, nullptr);
    Random r{32};
    int differences = 0;
    for (int k = 0; k < kFields * kRecords && differences < 10; ++k) {
        if (k % kFields == 0) {
            ASSERT_NE(rs_read_record(rs), nullptr);
        }
        static const char *const edges[] = {"32767",
                                            "32768",
                                            "-32768",
                                            "-32769",
                                            "65535",
                                            "65536",
                                            "2147483647",
                                            "2147483648",
                                            "-2147483648",
                                            "-2147483649",
                                            "4294967295",
                                            "4294967296",
                                            "99999999",
                                            "999999999",
                                            "12345678",
                                            "-12345678",
                                            "1234567",
                                            "9999999999999999",
                                            "99999999999999999",
                                            "0000000000000001",
                                            "00000000000000000001",
                                            "-0",
                                            "-",
                                            "+",
                                            "0",
                                            "",
                                            "  ",
                                            "1 ",
                                            "12345678 ",
                                            "123456789012x",
                                            "12345678x",
                                            "9223372036854775807",
                                            "9223372036854775808",
                                            "-9223372036854775808",
                                            "-9223372036854775809",
                                            "18446744073709551615",
                                            "18446744073709551616",
                                            "99999999999999999999",
                                            "-99999999999999999999x"};
        constexpr int kEdges = sizeof edges / sizeof edges[0];
        const auto g = static_cast<IntGetter>(k % kIntGetters);
        const int bases[] = {10, 10, 10, 10, 0, 16};
        const bool edge = k < kIntGetters * kEdges;
        const int base = edge ? 10 : r.pick(bases);
        const std::string text = edge ? edges[k / kIntGetters] : random_integer_text(r, base);
        on_error = substitute_each({text});
        const int64_t value = call_getter(g, rs, base);
        const IntOutcome got{value, rs_error(rs)};
        const IntOutcome want = model_getter(g, text, base);
        if (!(got == want)) {
            ADD_FAILURE() << "getter " << static_cast<int>(g) << " base " << base << " on "
                          << quoted(text) << ": value " << got.value << " code " << got.code
                          << ", model " << want.value << " code " << want.code;
            ++differences;
        }
        rs_clear_error(rs);
    }
    rs_close(rs);
}

// Values the guesses write, and the ties and carries of rounding.
// The integer getters on seeded random texts standing in the record itself
// (where the getters take a short decimal field and convert it in one pass),
// under delimiter pairs that include digits, '-', NUL and white space,
// against the field rules and the model: the same text left in the field
// buffer, the same column, the same value and the same error code.
struct DelimiterPair {
    // Names the test. The two delimiters below are ints, since they are passed on as such and 0 is
    // a real value for them.
    const char *name;
    int fd;
    int td;
};

class IntegerFieldModel : public RsTest, public ::testing::WithParamInterface<DelimiterPair> {};

TEST_P(IntegerFieldModel, GettersOnRecordTextFollowTheRules) {
    const DelimiterPair &d = GetParam();
    Random r{static_cast<uint64_t>(d.fd * 131 + d.td)};
    static const char *const extras[] = {"-", "\"", " ", "", "5", "3"};
    std::string file;
    for (int line = 0; line < 300; ++line) {
        const int fields = 1 + r.below(6);
        for (int k = 0; k < fields; ++k) {
            if (k > 0) {
                file += static_cast<char>(d.fd);
            }
            if (r.below(8) == 0) {
                file += r.pick(extras);
            }
            file += random_integer_text(r, 10);
            if (r.below(8) == 0) {
                file += r.below(2) ? std::string(1, '\0') : std::string(r.pick(extras));
            }
        }
        if (line < 299 || r.below(2) == 0) {
            file += "\n";
        }
    }
    RSTREAM *rs = open_delimited(file, d.fd, d.td);
    ASSERT_NE(rs, nullptr);
    int differences = 0;
    for (int k = 0; rs_read_record(rs) != nullptr && differences < 10; ++k) {
        const std::string record(rs->record_buffer, rs->record_length + 1u);
        uint32_t column = 0;
        for (int n = 0; column < record.size() && differences < 10; ++n) {
            const auto g = static_cast<IntGetter>((k + n) % kIntGetters);
            const std::string want_text = field_model::model_field(record, column, d.fd, d.td);
            const uint32_t w = field_model::model_width(record, column, d.fd, d.td);
            const IntOutcome want = model_getter(g, want_text, 10);
            const int64_t value = call_getter(g, rs, 10);
            column += w > 1 ? w : 1;
            const IntOutcome got{value, rs_error(rs)};
            if (!(got == want) || field_text(rs) != want_text || rs->column != column) {
                ADD_FAILURE() << "getter " << static_cast<int>(g) << " on field " << n << " of "
                              << quoted(record) << ": value " << got.value << " code " << got.code
                              << " text " << quoted(field_text(rs)) << " column " << rs->column
                              << ", model " << want.value << " code " << want.code << " text "
                              << quoted(want_text) << " column " << column;
                ++differences;
            }
            for (uint32_t j = static_cast<uint32_t>(want_text.size()); j <= w; ++j) {
                ASSERT_EQ(rs->field_buffer[j], '\0') << quoted(record) << ", position " << j;
            }
            rs_clear_error(rs);
        }
    }
    rs_close(rs);
}

INSTANTIATE_TEST_SUITE_P(IntegerModel, IntegerFieldModel,
                         ::testing::Values(DelimiterPair{"comma_double_quote", ',', '"'},
                                           DelimiterPair{"semicolon_no_text_delimiter", ';', ' '},
                                           DelimiterPair{"comma_nul_text_delimiter", ',', 0},
                                           DelimiterPair{"any_white_space_double_quote", ' ', '"'},
                                           DelimiterPair{"tab_single_quote", '\t', '\''},
                                           DelimiterPair{"minus_field_delimiter", '-', '"'},
                                           DelimiterPair{"digit_field_delimiter", '5', '"'},
                                           DelimiterPair{"minus_text_delimiter", ',', '-'},
                                           DelimiterPair{"digit_text_delimiter", ',', '3'},
                                           DelimiterPair{"same_delimiters", ',', ','}),
                         [](const auto &tested) { return std::string(tested.param.name); });

// What rs_get_float (is_float) or rs_get_double gives for a field's text:
// strtod in the "C" locale, white space allowed behind the number, anything
// else behind it invalid data unless the conversion set ERANGE; then the
// range: zero, or a magnitude from the type's smallest normal value to its
// largest finite one.
struct RealOutcome {
    double value;
    int code;
    bool operator==(const RealOutcome &o) const {
        // Compares the bytes, so -0.0 and 0.0 are different results. The == of doubles would
        // accept one for the other.
        return std::memcmp(&value, &o.value, sizeof value) == 0 && code == o.code;
    }
};

RealOutcome model_real_getter(bool is_float, const std::string &text) {
    if (text.empty()) {
        return {0.0, RS_ERR_MISSING_DATA};
    }
    char *end = nullptr;
    errno = 0;
    const double v = std::strtod(text.c_str(), &end);
    // Kept in a variable at once, because two later decisions need it and errno can change with
    // any call.
    const int conversion_errno = errno;
    while (*end == ' ' || (*end >= '\t' && *end <= '\r')) {
        ++end;
    }
    // ERANGE goes before trailing text, as with the integers: "1e400x" is out of range, while
    // "1.5x" is invalid data.
    if (conversion_errno != ERANGE && *end != '\0') {
        return {0.0, RS_ERR_INVALID_DATA};
    }
    // The smallest normal value, not the smallest subnormal one, is the lower limit. "1e-39" is
    // fine for a double but below FLT_MIN, so the float getter refuses it.
    const double smallest = is_float ? FLT_MIN : DBL_MIN;
    const double largest = is_float ? FLT_MAX : DBL_MAX;
    const double magnitude = std::fabs(v);
    // Written as "not inside the range" so that a NaN, for which each comparison is false, ends up
    // out of range too. Infinity fails the upper limit, and zero of either sign passes.
    if (conversion_errno != 0 || !(v == 0.0 || (magnitude >= smallest && magnitude <= largest))) {
        return {0.0, RS_ERR_OUT_OF_RANGE};
    }
    // The float result is rounded from the double and not from the text. Widening it again is
    // exact, so it can be compared as a double.
    return {is_float ? static_cast<double>(static_cast<float>(v)) : v, RS_ERR_NONE};
}

// A real as a record holds it, most often one that the one-pass take of a
// decimal real reads (123.45, -7, 4.2E+17, 0.000931, 1e39 beyond a float),
// else any text of the real conversion's tests.
std::string random_record_real(Random &r) {
    // One text in three comes from the wider generator, with its white space, hexadecimal forms
    // and special words.
    if (r.below(3) == 0) {
        return random_real_text(r);
    }
    static const char *const signs[] = {"", "", "-", "+"};
    // e39 and e-39 lie just outside the floats but inside the doubles, e-310 reaches the
    // subnormals, and e400 overflows for most mantissas.
    static const char *const exponents[] = {"e5", "E+17", "e-12", "e39", "e-39", "e-310", "e400"};
    std::string t = r.pick(signs);
    // Up to 5 digits before the point and 17 behind it. Both may be missing, which gives texts
    // such as "-" or "." that are no numbers.
    digits(t, r, r.below(6));
    if (r.below(4) != 0) {
        t += '.';
        digits(t, r, r.below(18));
    }
    if (r.below(3) == 0) {
        t += r.pick(exponents);
    }
    return t;
}

// The real getters on seeded random texts standing in the record itself
// (where the getters take a decimal real field and convert it in one pass),
// under the same delimiter pairs, against the field rules and the model: the
// same text left in the field buffer, the same column, the same value (bit
// for bit), the same error code, and errno 0 after a value.
class RealFieldModel : public RsTest, public ::testing::WithParamInterface<DelimiterPair> {};

TEST_P(RealFieldModel, GettersOnRecordTextFollowTheRules) {
    const DelimiterPair &d = GetParam();
    Random r{static_cast<uint64_t>(d.fd * 137 + d.td)};
    static const char *const extras[] = {"-", "\"", " ", "", "5", ".", "e"};
    std::string file;
    for (int line = 0; line < 300; ++line) {
        const int fields = 1 + r.below(6);
        for (int k = 0; k < fields; ++k) {
            if (k > 0) {
                file += static_cast<char>(d.fd);
            }
            if (r.below(8) == 0) {
                file += r.pick(extras);
            }
            file += random_record_real(r);
            if (r.below(8) == 0) {
                file += r.below(2) ? std::string(1, '\0') : std::string(r.pick(extras));
            }
        }
        if (line < 299 || r.below(2) == 0) {
            file += "\n";
        }
    }
    RSTREAM *rs = open_delimited(file, d.fd, d.td);
    ASSERT_NE(rs, nullptr);
    int differences = 0;
    for (int k = 0; rs_read_record(rs) != nullptr && differences < 10; ++k) {
        const std::string record(rs->record_buffer, rs->record_length + 1u);
        uint32_t column = 0;
        for (int n = 0; column < record.size() && differences < 10; ++n) {
            const bool is_float = (k + n) % 2 == 0;
            const std::string want_text = field_model::model_field(record, column, d.fd, d.td);
            const uint32_t w = field_model::model_width(record, column, d.fd, d.td);
            const RealOutcome want = model_real_getter(is_float, want_text);
            errno = EDOM;
            const double value =
                is_float ? static_cast<double>(rs_get_float(rs)) : rs_get_double(rs);
            const int got_errno = errno;
            column += w > 1 ? w : 1;
            const RealOutcome got{value, rs_error(rs)};
            if (!(got == want) || field_text(rs) != want_text || rs->column != column ||
                (got.code == RS_ERR_NONE && got_errno != 0)) {
                ADD_FAILURE() << (is_float ? "float" : "double") << " on field " << n << " of "
                              << quoted(record) << ": value " << got.value << " code " << got.code
                              << " errno " << got_errno << " text " << quoted(field_text(rs))
                              << " column " << rs->column << ", model " << want.value << " code "
                              << want.code << " text " << quoted(want_text) << " column " << column;
                ++differences;
            }
            for (uint32_t j = static_cast<uint32_t>(want_text.size()); j <= w; ++j) {
                ASSERT_EQ(rs->field_buffer[j], '\0') << quoted(record) << ", position " << j;
            }
            rs_clear_error(rs);
        }
    }
    rs_close(rs);
}

INSTANTIATE_TEST_SUITE_P(RealModel, RealFieldModel,
                         ::testing::Values(DelimiterPair{"comma_double_quote", ',', '"'},
                                           DelimiterPair{"semicolon_no_text_delimiter", ';', ' '},
                                           DelimiterPair{"comma_nul_text_delimiter", ',', 0},
                                           DelimiterPair{"any_white_space_double_quote", ' ', '"'},
                                           DelimiterPair{"tab_single_quote", '\t', '\''},
                                           DelimiterPair{"minus_field_delimiter", '-', '"'},
                                           DelimiterPair{"point_field_delimiter", '.', '"'},
                                           DelimiterPair{"e_field_delimiter", 'e', '"'},
                                           DelimiterPair{"digit_field_delimiter", '5', '"'},
                                           DelimiterPair{"plus_text_delimiter", ',', '+'},
                                           DelimiterPair{"digit_text_delimiter", ',', '3'},
                                           DelimiterPair{"same_delimiters", ',', ','}),
                         [](const auto &tested) { return std::string(tested.param.name); });

// Under each rounding mode, the real getters on decimal fields in the record
// (the one-pass take's texts) give strtod's values in that mode.
class RealGetterRounding : public RsTest, public ::testing::WithParamInterface<RoundingRow> {};

TEST_P(RealGetterRounding, GettersOnRecordTextFollowStrtod) {
    // Every value is a normal float as well as a normal double, so no range error mixes with the
    // rounding. Most have no exact binary form, so the mode decides their last bit.
    const std::vector<std::string> texts = {"0.1",        "-0.1",    "1.2345678901234567e-5",
                                            "3.14159265", "1e30",    "-3.4e38",
                                            "2.5e-30",    "123.456", "0.000931",
                                            "4.2E+17"};
    std::string record;
    for (const std::string &t : texts) {
        // A space follows each comma, so the fields also have white space in front that the getter
        // has to pass.
        record += (record.empty() ? "" : ", ") + t;
    }
    // The record stands there twice, once for the doubles and once for the floats.
    RSTREAM *rs = open_csv(record + "\n" + record + "\n");
    ASSERT_NE(rs, nullptr);
    // The stream is opened first, so what fails to open cannot leave the mode changed.
    ASSERT_EQ(std::fesetround(GetParam().mode), 0);
    std::vector<std::string> differences;
    for (const bool is_float : {false, true}) {
        if (rs_read_record(rs) == nullptr) {
            differences.push_back("no record");
            break;
        }
        for (const std::string &t : texts) {
            // The expected value is converted in the same mode at run time, so no table of results
            // per mode is needed.
            const double want = std::strtod(t.c_str(), nullptr);
            const double got = is_float ? static_cast<double>(rs_get_float(rs)) : rs_get_double(rs);
            // The cast to float rounds in the current mode too. Upward, 0.1 is thus rounded up
            // twice, first to a double and then to a float.
            const double model = is_float ? static_cast<double>(static_cast<float>(want)) : want;
            if (std::memcmp(&got, &model, sizeof got) != 0 || rs_error(rs) != RS_ERR_NONE) {
                differences.push_back(std::string(is_float ? "float " : "double ") + t);
                rs_clear_error(rs);
            }
        }
    }
    // Back to nearest before failures are reported, since the mode would otherwise stay for the
    // tests after this one.
    std::fesetround(FE_TONEAREST);
    for (const std::string &d : differences) {
        ADD_FAILURE() << d;
    }
    rs_close(rs);
}

INSTANTIATE_TEST_SUITE_P(Real, RealGetterRounding,
                         ::testing::Values(RoundingRow{"to_nearest", FE_TONEAREST},
                                           RoundingRow{"upward", FE_UPWARD},
                                           RoundingRow{"downward", FE_DOWNWARD},
                                           RoundingRow{"toward_zero", FE_TOWARDZERO}),
                         [](const ::testing::TestParamInfo<RoundingRow> &i) {
                             return std::string(i.param.name);
                         });

TEST(RealFormatting, GivesSnprintfsTextInTheCLocale) {
    // Some values test rounding and carry. At precision 6, 12345675.0 is an exact tie, becomes
    // 1.234568E+07 and loses its last digit: 1.23456E+07. 9.99999995 rounds up to 1.000000E+01, so
    // the carry also changes the exponent.
    const double values[] = {
        0.0,     1.0,     -1.0,      3.14159265, DBL_MAX,    -DBL_MAX, DBL_MIN,
        FLT_MAX, FLT_MIN, 9.9999995, 9.99999995, 12345675.0, 0.125,    1234567890123455.0,
        1e-300,  1e300,   4.9e-324,  0.5,        99999995.0, -2.5e-10};
    for (const double v : values) {
        // 6 and 15 are the precisions behind the texts of the float and the double guess, which
        // show 5 and 14 decimals after the cut.
        for (const int precision : {6, 15}) {
            EXPECT_EQ(library_format(v, precision), c_format(v, precision))
                << v << " precision " << precision;
        }
    }
    Random r{6};
    for (int k = 0; k < 100000; ++k) {
        double v;
        const uint64_t b = r.next();
        std::memcpy(&v, &b, sizeof v);
        if (r.below(3) == 0) {
            // Random bits rarely give a tie. Multiples of 5 up to about 5e17 often end exactly
            // halfway at the last digit kept.
            v = static_cast<double>(static_cast<int64_t>(r.next() % 100000000000000000)) * 5;
        }
        // Infinity and NaN have no digits and no exponent, and c_format needs the 'E' to find its
        // place.
        if (!std::isfinite(v)) {
            continue;
        }
        const int precision = r.below(2) ? 6 : 15;
        ASSERT_EQ(library_format(v, precision), c_format(v, precision)) << v;
    }
}

// ---- A decimal-comma locale ------------------------------------------------------

// Makes the locale name (source and charset) in dir with localedef, without a
// shell; "" when it worked, else the command, for a skip message.
std::string make_locale(const std::string &source, const std::string &charset,
                        const std::string &dir) {
    test_support::Command command({"localedef"});
    // localedef writes the byte order of the machine it runs on; a
    // big-endian build tested under an emulator reads its own.
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
    command.argv.push_back("--big-endian");
#endif
    command.argv.insert(command.argv.end(), {"-i", source, "-f", charset, dir + "/" + source});
    command.out = test_support::Output::null_device;
    command.err = test_support::Output::null_device;
    try {
        if (test_support::exited_with(test_support::run(command), 0)) {
            return {};
        }
    } catch (const std::exception &) {
        // not installed: said below
    }
    std::string text;
    for (const std::string &arg : command.argv) {
        text += (text.empty() ? "" : " ") + arg;
    }
    return text;
}

// Makes the de_DE locale with localedef in a folder of the build tree and
// sets it for the whole program, as a program that calls setlocale(LC_ALL,
// "") under LANG=de_DE would.  The locale is put back to "C" at the end.
class DecimalCommaLocale : public RsTest {
  protected:
    void SetUp() override {
        RsTest::SetUp();
        locale_dir_ = path("locales");
        if (mkdir(locale_dir_.c_str(), 0700) != 0) {
            GTEST_SKIP() << "no folder for the locale: " << std::strerror(errno);
        }
        if (std::system("command -v localedef >/dev/null 2>&1") != 0) {
            GTEST_SKIP() << "localedef is not installed (Debian's libc-bin and locales)";
        }
        if (const std::string make = make_locale("de_DE", "ISO-8859-1", locale_dir_);
            !make.empty()) {
            GTEST_SKIP() << "localedef could not make de_DE (the locales package holds its "
                            "source): "
                         << make;
        }
        setenv("LOCPATH", locale_dir_.c_str(), 1);
        ASSERT_NE(std::setlocale(LC_ALL, "de_DE"), nullptr);
        // The C library itself now reads and writes the comma.
        ASSERT_EQ(std::strtod("3,5", nullptr), 3.5);
        ASSERT_EQ(std::strtod("3.5", nullptr), 3.0);
        char text[16];
        std::snprintf(text, sizeof text, "%.1f", 2.5);
        ASSERT_STREQ(text, "2,5");
    }
    void TearDown() override {
        std::setlocale(LC_ALL, "C");
        unsetenv("LOCPATH");
        RsTest::TearDown(); // removes the locale with the scratch directory
    }

    std::string locale_dir_;
};

TEST_F(DecimalCommaLocale, RealGettersReadThePoint) {
    // The comma is both the field delimiter and the decimal sign of the locale. The record has
    // five fields, not four, as "3,5" is split before any conversion.
    RSTREAM *rs = open_csv("3.5,2.25e-3,1e-310,3,5\n");
    EXPECT_EQ(rs_get_float(rs), 3.5f);
    EXPECT_EQ(rs_get_double(rs), 2.25e-3);
    EXPECT_EQ(rs_error(rs), RS_ERR_NONE);
    // 1e-310 is read correctly but is subnormal, so the getter returns 0 with an out of range
    // error. This must not depend on the locale.
    EXPECT_EQ(rs_get_double(rs), 0.0);
    EXPECT_EQ(rs_error(rs), RS_ERR_OUT_OF_RANGE);
    rs_clear_error(rs);
    EXPECT_EQ(rs_get_double(rs), 3.0); // the comma splits: 3, then 5
    EXPECT_EQ(rs_error(rs), RS_ERR_NONE);
    rs_close(rs);
}

TEST_F(DecimalCommaLocale, RealGuessesWriteThePoint) {
    RSTREAM *rs = open_csv("3.14159265x,3.14159265x,1e400\n");
    // The x makes the field invalid data, yet the number before it was read. The guess then writes
    // that number in place of the field's text.
    EXPECT_EQ(rs_get_float(rs), 0.0f);
    ASSERT_EQ(rs_guess_float(rs), 0);
    // 3.14159265 at precision 6 is 3.141593E+00; without its last digit it is 3.14159E+00.
    EXPECT_EQ(field_text(rs), "3.14159E+00");
    EXPECT_EQ(rs_get_double(rs), 0.0);
    ASSERT_EQ(rs_guess_double(rs), 0);
    EXPECT_EQ(field_text(rs), "3.14159265000000E+00");
    EXPECT_EQ(rs_get_double(rs), 0.0);
    // For an overflow the guess writes the largest double. Cut and not rounded, the text stays
    // within the range and can be read again.
    ASSERT_EQ(rs_guess_double(rs), 0);
    EXPECT_EQ(field_text(rs), "1.79769313486231E+308");
    rs_close(rs);
}

// A decimal point of more than one byte (ps_AF's U+066B, two bytes in UTF-8)
// is replaced as a whole.
TEST_F(DecimalCommaLocale, RealGuessesWriteThePointForAMultibyteOne) {
    const std::string make = make_locale("ps_AF", "UTF-8", locale_dir_);
    if (!make.empty() || std::setlocale(LC_ALL, "ps_AF") == nullptr) {
        GTEST_SKIP() << "localedef could not make ps_AF: " << make;
    }
    char text[32];
    std::snprintf(text, sizeof text, "%.1E", 2.5);
    ASSERT_STREQ(text, "2\xd9\xab"
                       "5E+00");
    RSTREAM *rs = open_csv("-3.14159265x,1e400\n");
    EXPECT_EQ(rs_get_float(rs), 0.0f);
    ASSERT_EQ(rs_guess_float(rs), 0);
    EXPECT_EQ(field_text(rs), "-3.14159E+00");
    EXPECT_EQ(rs_get_double(rs), 0.0);
    ASSERT_EQ(rs_guess_double(rs), 0);
    EXPECT_EQ(field_text(rs), "1.79769313486231E+308");
    rs_close(rs);
}

// The switch to the "C" locale for strtod puts back the caller's locale of
// the thread exactly: the global one (LC_GLOBAL_LOCALE), or a locale of the
// thread's own set with uselocale.
TEST_F(DecimalCommaLocale, CallersThreadLocaleIsPutBack) {
    // A hexadecimal number and an overflow are both left to strtod, which is the way that switches
    // locales. Each of the two rounds below uses two of the four fields.
    RSTREAM *rs = open_csv("0x1p3,1e400,0x1p3,1e400\n");
    ASSERT_NE(rs, nullptr);
    for (const char *row : {"global_locale", "own_locale"}) {
        SCOPED_TRACE(row);
        // The thread's own copy of de_DE (duplocale: newlocale with LOCPATH
        // set leaks a path list inside the C library).
        const locale_t own =
            std::strcmp(row, "own_locale") == 0 ? duplocale(LC_GLOBAL_LOCALE) : LC_GLOBAL_LOCALE;
        ASSERT_NE(own, static_cast<locale_t>(nullptr));
        // Sets the locale of this thread alone. In the first round it is the global one, which is
        // also what a thread has that never called uselocale.
        uselocale(own);
        EXPECT_EQ(rs_get_double(rs), 8.0);
        // A null argument asks for the current locale without changing it. The handle must be the
        // same one, not merely a locale with the same rules.
        EXPECT_EQ(uselocale(static_cast<locale_t>(nullptr)), own);
        EXPECT_EQ(rs_get_double(rs), 0.0);
        EXPECT_EQ(rs_error(rs), RS_ERR_OUT_OF_RANGE);
        // Formatting can involve the locale as well, so the handle is checked again after a guess.
        EXPECT_EQ(rs_guess_double(rs), 0);
        EXPECT_EQ(uselocale(static_cast<locale_t>(nullptr)), own);
        // Besides the handle, the behaviour is checked: the C library reads the comma again.
        EXPECT_EQ(std::strtod("3,5", nullptr), 3.5);
        // The thread has to leave its own locale before that is freed, since freeing a locale in
        // use is undefined.
        uselocale(LC_GLOBAL_LOCALE);
        // LC_GLOBAL_LOCALE is a special handle that was not made by duplocale and must not be
        // freed.
        if (own != LC_GLOBAL_LOCALE) {
            freelocale(own);
        }
    }
    rs_close(rs);
}

// Two threads, one under the global locale and one under its own, convert
// texts left to strtod at the same time, the first of them making the "C"
// locale: each gets strtod's values and keeps its locale.  (A thread
// sanitizer build sees a race on the "C" locale here.)
TEST_F(DecimalCommaLocale, ThreadsWithTheirOwnLocalesConvertAtTheSameTime) {
    const locale_t own = duplocale(LC_GLOBAL_LOCALE);
    ASSERT_NE(own, static_cast<locale_t>(nullptr));
    // One element for each thread, so neither writes where the other does. The results are judged
    // after both have ended.
    bool kept[2] = {false, false};
    int wrong[2] = {0, 0};
    auto convert = [&](int k) {
        const locale_t mine = k == 0 ? LC_GLOBAL_LOCALE : own;
        // uselocale changes the calling thread alone, so the two threads can run under different
        // locales at the same time.
        uselocale(mine);
        for (int n = 0; n < 2000; ++n) {
            const char *end = nullptr;
            // The first text is hexadecimal, and the second has 24 digits, more than the 19 that
            // fit the 64-bit path. Its last digit is far too small to matter, so the value is
            // exactly 1.
            if (rs_detail::strtod_c("0x1p3", &end) != 8.0 ||
                rs_detail::strtod_c("1.00000000000000000000001", &end) != 1.0) {
                ++wrong[k];
            }
        }
        kept[k] =
            uselocale(static_cast<locale_t>(nullptr)) == mine && std::strtod("3,5", nullptr) == 3.5;
        // The second thread lets go of its own locale here, so that it can be freed after the
        // join.
        uselocale(LC_GLOBAL_LOCALE);
    };
    std::thread first(convert, 0);
    std::thread second(convert, 1);
    // Both threads must have ended before the locale is freed and the results are read.
    first.join();
    second.join();
    freelocale(own);
    for (int k = 0; k < 2; ++k) {
        SCOPED_TRACE(k == 0 ? "global_locale" : "own_locale");
        EXPECT_TRUE(kept[k]);
        EXPECT_EQ(wrong[k], 0);
    }
}

// The differential tests again, against strtod and snprintf with "C" in
// force for the comparison only.
TEST_F(DecimalCommaLocale, ConversionAndFormattingAreThoseOfTheCLocale) {
    Random r{4711};
    std::vector<std::string> texts = edge_texts();
    for (int k = 0; k < 20000; ++k) {
        texts.push_back(random_real_text(r));
    }
    // The library converts everything under de_DE first. The expected values need the "C" locale,
    // and as the locale is global the two cannot be mixed in one loop.
    std::vector<RealResult> here;
    for (const std::string &t : texts) {
        here.push_back(library_strtod(t));
    }
    std::setlocale(LC_ALL, "C");
    int differences = 0;
    for (size_t k = 0; k < texts.size() && differences < 10; ++k) {
        const RealResult want = c_strtod(texts[k]);
        // A library_strtod whose two calls disagreed gives an end of -1 and shows up here as well.
        if (want.bits != here[k].bits || want.end != here[k].end || want.error != here[k].error) {
            ADD_FAILURE() << quoted(texts[k]) << " converts otherwise under de_DE";
            ++differences;
        }
    }
    // Back to the decimal comma, under which the formatting half has to run.
    std::setlocale(LC_ALL, "de_DE");
    std::vector<double> values;
    for (const std::string &t : texts) {
        values.push_back(std::strtod(t.c_str(), nullptr)); // read with the comma: other values
    }
    // Filled completely under de_DE, then compared under "C", like the conversions above. The
    // empty text holds the place of an infinity or NaN, so both lists keep the same index.
    std::vector<std::string> written;
    for (const double v : values) {
        written.push_back(std::isfinite(v) ? library_format(v, 15) : "");
    }
    std::setlocale(LC_ALL, "C");
    for (size_t k = 0; k < values.size(); ++k) {
        // Skips the places that were left empty; c_format could not handle those values either.
        if (std::isfinite(values[k])) {
            ASSERT_EQ(written[k], c_format(values[k], 15));
        }
    }
}

} // namespace
