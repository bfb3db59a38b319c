// The best-guess substitutes, alone and as repairs inside an error handler.
#include "rs_test_support.h"

#include <cerrno>
#include <cfloat>

using namespace rstest;

namespace {

using GuessFn = std::function<int(RSTREAM *)>;

// One row: a rejected text and the exact text the guess must leave in its place; guess also
// becomes part of the test name.
struct GuessCase {
    const char *guess; // for messages
    GuessFn fn;
    std::string field; // the rejected field text
    const char *substitute;
};

void PrintTo(const GuessCase &c, std::ostream *os) {
    *os << c.guess << " on " << quoted(c.field) << ": substitute " << quoted(c.substitute);
}

// Names within one instantiation must differ, so a pair of guess and field may appear only once
// there: int_base 16 with -5 gives int_base_16_on_minus5.
std::string guess_case_name(const ::testing::TestParamInfo<GuessCase> &i) {
    return row_name(i.param.guess) + "_on_" + row_name(i.param.field);
}

GuessFn base(int (*fn)(RSTREAM *, int), int b) {
    return [fn, b](RSTREAM *rs) { return fn(rs, b); };
}

class Guesses : public RsTest, public ::testing::WithParamInterface<GuessCase> {
  protected:
    // A stream whose current field is text, with a data error pending as
    // inside a handler.
    RSTREAM *stream_with_field(const std::string &text) {
        // Taking a field reads the first record and moves the column past original, so the stream
        // stands at field 1 before its text is replaced.
        RSTREAM *rs = open_csv("original,next\n");
        if (!rs || !rs_take_field(rs, 0) || rs_set_field_text(rs, text.c_str()) != 0)
            return nullptr;
        // With no handler the raise leaves the error pending and unlogged; the recording handler
        // returns so that an error raised by the guess itself would show up in error_calls.
        rs_set_error_handler(nullptr);
        rs_raise_error(rs, RS_ERR_INVALID_DATA);
        rs_set_error_handler(record_error);
        return rs;
    }
};

// A guess replaces the text and clears the error but takes no new field, so field number and
// column must stay as they were. errno starts as EDOM to show that the guess sets it to 0.
TEST_P(Guesses, InstallTheSubstitute) {
    const GuessCase &c = GetParam();
    RSTREAM *rs = stream_with_field(c.field);
    ASSERT_NE(rs, nullptr);
    const uint16_t column = rs->column;
    errno = EDOM;
    EXPECT_EQ(c.fn(rs), 0);
    EXPECT_EQ(field_text(rs), c.substitute);
    EXPECT_EQ(rs_error(rs), 0);
    EXPECT_EQ(errno, 0);
    EXPECT_EQ(rs->field_number, 1);
    EXPECT_EQ(rs->column, column);
    EXPECT_TRUE(error_calls.empty());
}

INSTANTIATE_TEST_SUITE_P(
    Int, Guesses,
    ::testing::Values(
        GuessCase{"int", rs_guess_int, "99999", "32767"},
        GuessCase{"int", rs_guess_int, "-99999", "-32768"},
        GuessCase{"int", rs_guess_int, "12x", "12"}, GuessCase{"int", rs_guess_int, "3.7", "3"},
        GuessCase{"int", rs_guess_int, "1e5", "1"}, GuessCase{"int", rs_guess_int, "abc", "0"},
        GuessCase{"int", rs_guess_int, "-0", "0"}, GuessCase{"int", rs_guess_int, "-", "0"},
        GuessCase{"int", rs_guess_int, "-05x", "-5"}, GuessCase{"int", rs_guess_int, "", "0"},
        GuessCase{"int", rs_guess_int, " 42 ", "42"},
        GuessCase{"int", rs_guess_int, "99999999999", "32767"},
        GuessCase{"uint", rs_guess_uint, "-1", "0"},
        GuessCase{"uint", rs_guess_uint, "70000", "65535"},
        GuessCase{"uint", rs_guess_uint, "99999999999", "65535"},
        GuessCase{"uint", rs_guess_uint, "65535", "65535"},
        GuessCase{"ulong", rs_guess_ulong, "-5", "0"},
        GuessCase{"ulong", rs_guess_ulong, "4294967296", "4294967295"},
        GuessCase{"ulong", rs_guess_ulong, "12.9", "12"},
        GuessCase{"long", rs_guess_long, "99999999999", "2147483647"},
        GuessCase{"long", rs_guess_long, "-99999999999", "-2147483648"},
        GuessCase{"long", rs_guess_long, "-0", "0"},
        GuessCase{"long", rs_guess_long, "-000.5", "0"},
        GuessCase{"long", rs_guess_long, "-10x", "-10"},
        GuessCase{"int64", rs_guess_int64, "99999999999999999999", "9223372036854775807"},
        GuessCase{"int64", rs_guess_int64, "-99999999999999999999", "-9223372036854775808"},
        GuessCase{"int64", rs_guess_int64, "9223372036854775807x", "9223372036854775807"},
        GuessCase{"int64", rs_guess_int64, "4294967296.5", "4294967296"},
        GuessCase{"int64", rs_guess_int64, "-0", "0"},
        GuessCase{"int64", rs_guess_int64, "abc", "0"},
        GuessCase{"uint64", rs_guess_uint64, "-1", "0"},
        GuessCase{"uint64", rs_guess_uint64, "18446744073709551616", "18446744073709551615"},
        GuessCase{"uint64", rs_guess_uint64, "18446744073709551615", "18446744073709551615"}),
    guess_case_name);

INSTANTIATE_TEST_SUITE_P(
    IntBases, Guesses,
    ::testing::Values(
        GuessCase{"int_base 16", base(rs_guess_int_base, 16), "7fffx", "7fff"},
        GuessCase{"int_base 16", base(rs_guess_int_base, 16), "-5", "fffffffb"},
        GuessCase{"int_base 16", base(rs_guess_int_base, 16), "fffffffb", "7fff"},
        GuessCase{"int_base 16", base(rs_guess_int_base, 16), "-0a", "0"},
        GuessCase{"int_base 16", base(rs_guess_int_base, 16), "-8000", "ffff8000"},
        GuessCase{"int_base 16", base(rs_guess_int_base, 16), "-05", "fffffffb"},
        GuessCase{"int_base 16", base(rs_guess_int_base, 16), "0x1F", "1f"},
        GuessCase{"int_base 0", base(rs_guess_int_base, 0), "5", ""},
        GuessCase{"int_base 0", base(rs_guess_int_base, 0), "-0", "0"},
        GuessCase{"int_base 1", base(rs_guess_int_base, 1), "5", ""},
        GuessCase{"int_base 37", base(rs_guess_int_base, 37), "-0x1F", "0"},
        GuessCase{"uint_base 0", base(rs_guess_uint_base, 0), "-0", ""},
        GuessCase{"uint_base 2", base(rs_guess_uint_base, 2), "-1", "0"},
        GuessCase{"uint_base 8", base(rs_guess_uint_base, 8), "777777", "177777"},
        GuessCase{"long_base 16", base(rs_guess_long_base, 16), "-5", "fffffffb"},
        GuessCase{"long_base 36", base(rs_guess_long_base, 36), "zz", "zz"},
        GuessCase{"long_base 10", base(rs_guess_long_base, 10), "-2147483648", "-2147483648"},
        GuessCase{"long_base 37", base(rs_guess_long_base, 37), "-0", "0"},
        GuessCase{"long_base 37", base(rs_guess_long_base, 37), "5", ""},
        GuessCase{"ulong_base 0", base(rs_guess_ulong_base, 0), "5", ""},
        GuessCase{"ulong_base 2", base(rs_guess_ulong_base, 2), std::string(33, '1'),
                  "11111111111111111111111111111111"},
        GuessCase{"long_base 2", base(rs_guess_long_base, 2), "-1",
                  "11111111111111111111111111111111"},
        GuessCase{"ulong_base 16", base(rs_guess_ulong_base, 16), "0", "0"},
        GuessCase{"int64_base 16", base(rs_guess_int64_base, 16), "-5", "fffffffffffffffb"},
        GuessCase{"int64_base 2", base(rs_guess_int64_base, 2), "-1",
                  "1111111111111111111111111111111111111111111111111111111111111111"},
        GuessCase{"uint64_base 2", base(rs_guess_uint64_base, 2), std::string(65, '1'),
                  "1111111111111111111111111111111111111111111111111111111111111111"},
        GuessCase{"uint64_base 36", base(rs_guess_uint64_base, 36), "zzzzzzzzzzzzzz",
                  "3w5e11264sgsf"},
        GuessCase{"int64_base 37", base(rs_guess_int64_base, 37), "5", ""}),
    guess_case_name);

// The substitutes carry 6 significant digits for float and 15 for double. The largest double,
// 1.7976931348623157e308, is cut to 1.79769313486231E+308, because rounding its last digit up
// would overflow; 9.9999996, by contrast, is rounded to 1.00000E+01. Values below the normal
// minimum become 0 without a sign, so 1.17549E-38, just under 1.1754943508222875e-38, gives zero
// although it is itself the guess for that minimum.
INSTANTIATE_TEST_SUITE_P(
    Real, Guesses,
    ::testing::Values(
        GuessCase{"float", rs_guess_float, "1e39", "3.40282E+38"},
        GuessCase{"float", rs_guess_float, "-1e39", "-3.40282E+38"},
        GuessCase{"float", rs_guess_float, "inf", "3.40282E+38"},
        GuessCase{"float", rs_guess_float, "-inf", "-3.40282E+38"},
        GuessCase{"float", rs_guess_float, "3.4028234663852886e38", "3.40282E+38"},
        GuessCase{"float", rs_guess_float, "1e-50", "0.00000E+00"},
        GuessCase{"float", rs_guess_float, "-1e-50", "0.00000E+00"},
        GuessCase{"float", rs_guess_float, "-0", "0.00000E+00"},
        GuessCase{"float", rs_guess_float, "3.14159265x", "3.14159E+00"},
        GuessCase{"float", rs_guess_float, "abc", "0.00000E+00"},
        GuessCase{"float", rs_guess_float, "", "0.00000E+00"},
        GuessCase{"float", rs_guess_float, "nan", "0.00000E+00"},
        GuessCase{"float", rs_guess_float, "1.5", "1.50000E+00"},
        GuessCase{"float", rs_guess_float, "9.9999996", "1.00000E+01"},
        GuessCase{"float", rs_guess_float, "-2.5e-3", "-2.50000E-03"},
        GuessCase{"float", rs_guess_float, "1.1754943508222875e-38", "1.17549E-38"},
        GuessCase{"float", rs_guess_float, "1.17549E-38", "0.00000E+00"},
        GuessCase{"double", rs_guess_double, "1e400", "1.79769313486231E+308"},
        GuessCase{"double", rs_guess_double, "-1e400", "-1.79769313486231E+308"},
        GuessCase{"double", rs_guess_double, "1.7976931348623157e308", "1.79769313486231E+308"},
        GuessCase{"double", rs_guess_double, "1e-400", "0.00000000000000E+00"},
        GuessCase{"double", rs_guess_double, "1e-310", "0.00000000000000E+00"},
        GuessCase{"double", rs_guess_double, "3.14159265x", "3.14159265000000E+00"},
        GuessCase{"double", rs_guess_double, "nan", "0.00000000000000E+00"},
        GuessCase{"double", rs_guess_double, "-0", "0.00000000000000E+00"},
        GuessCase{"double", rs_guess_double, "1e100", "1.00000000000000E+100"},
        GuessCase{"double", rs_guess_double, "2.2250738585072014e-308", "2.22507385850720E-308"},
        GuessCase{"double", rs_guess_double, "2.22507385850720E-308", "0.00000000000000E+00"}),
    guess_case_name);

// Leading white space is skipped and the first character kept if its code is below 128: 0x7f
// stays, while 0xe9 gives an empty text, as blank text does.
INSTANTIATE_TEST_SUITE_P(Char, Guesses,
                         ::testing::Values(GuessCase{"char", rs_guess_char, "Yes", "Y"},
                                           GuessCase{"char", rs_guess_char, "b c", "b"},
                                           GuessCase{"char", rs_guess_char, "  z", "z"},
                                           GuessCase{"char", rs_guess_char, "", ""},
                                           GuessCase{"char", rs_guess_char, "   ", ""},
                                           GuessCase{"char", rs_guess_char, "\xe9x", ""},
                                           GuessCase{"char", rs_guess_char, "\x7f", "\x7f"}),
                         guess_case_name);

// ---- Guesses as repairs -----------------------------------------------------------

class GuessRepairs : public RsTest {};

// The getter reads the field again after a repair, so 99999 raises one error, is replaced by 32767
// and is returned as that number; three fields cost three calls.
TEST_F(GuessRepairs, OutOfRangeIntegerIsClampedAndReturned) {
    RSTREAM *rs = open_csv("99999,-99999,99999999999\n");
    ASSERT_NE(rs, nullptr);
    on_error = [](RSTREAM *s) { rs_guess_int(s); };
    EXPECT_EQ(rs_get_int(rs, 10), 32767);
    EXPECT_EQ(rs_get_int(rs, 10), -32768);
    on_error = [](RSTREAM *s) { rs_guess_long(s); };
    EXPECT_EQ(rs_get_long(rs, 10), INT32_MAX);
    ASSERT_EQ(error_calls.size(), 3u);
    EXPECT_EQ(error_calls[0].code, RS_ERR_OUT_OF_RANGE);
    EXPECT_EQ(error_calls[0].field, "99999");
    EXPECT_EQ(rs_error(rs), 0);
}

TEST_F(GuessRepairs, SixtyFourBitGuessesClampToTheirLimits) {
    RSTREAM *rs = open_csv("99999999999999999999,-99999999999999999999,-1,1e5\n");
    ASSERT_NE(rs, nullptr);
    on_error = [](RSTREAM *s) { rs_guess_int64(s); };
    EXPECT_EQ(rs_get_int64(rs, 10), INT64_MAX);
    EXPECT_EQ(rs_get_int64(rs, 10), INT64_MIN);
    on_error = [](RSTREAM *s) { rs_guess_uint64(s); };
    EXPECT_EQ(rs_get_uint64(rs, 10), 0u);
    EXPECT_EQ(rs_get_uint64(rs, 10), 1u);
    ASSERT_EQ(error_calls.size(), 4u);
    const int codes[] = {RS_ERR_OUT_OF_RANGE, RS_ERR_OUT_OF_RANGE, RS_ERR_INVALID_DATA,
                         RS_ERR_INVALID_DATA};
    for (size_t k = 0; k < 4; ++k) {
        EXPECT_EQ(error_calls[k].code, codes[k]) << k;
        EXPECT_EQ(error_calls[k].field_number, k + 1) << k;
    }
    EXPECT_EQ(rs_error(rs), 0);
}

// The x causes the first error; the guess reads -5 and installs fffffffb. The getter takes that as
// 4294967291, not as -5, and raises the second error, whose guess is 7fff.
TEST_F(GuessRepairs, HexGuessNeedsASecondRound) {
    RSTREAM *rs = open_csv("-5x\n");
    ASSERT_NE(rs, nullptr);
    on_error = [](RSTREAM *s) { rs_guess_int_base(s, 16); };
    EXPECT_EQ(rs_get_int(rs, 16), 0x7fff);
    ASSERT_EQ(error_calls.size(), 2u);
    EXPECT_EQ(error_calls[0].code, RS_ERR_INVALID_DATA);
    EXPECT_EQ(error_calls[1].field, "fffffffb"); // the guess for -5
    EXPECT_EQ(error_calls[1].code, RS_ERR_OUT_OF_RANGE);
}

// Five errors for five fields mean that the getters accept each guess at the first try, the
// clamped limits included.
TEST_F(GuessRepairs, RealGuessesAreAcceptedByTheirGetters) {
    RSTREAM *rs = open_csv("1e39,-1e39,1e-50,1e400,3.14159265x\n");
    ASSERT_NE(rs, nullptr);
    on_error = [](RSTREAM *s) { rs_guess_float(s); };
    EXPECT_EQ(rs_get_float(rs), 3.40282e38f);
    EXPECT_EQ(rs_get_float(rs), -3.40282e38f);
    EXPECT_EQ(rs_get_float(rs), 0.0f);
    on_error = [](RSTREAM *s) { rs_guess_double(s); };
    EXPECT_EQ(rs_get_double(rs), 1.79769313486231e308);
    EXPECT_EQ(rs_get_double(rs), 3.14159265);
    EXPECT_EQ(error_calls.size(), 5u);
    EXPECT_EQ(rs_error(rs), 0);
}

// Printing the smallest normal number with fewer digits rounds it down: 1.1754943508222875e-38
// becomes 1.17549E-38, which is below the minimum and so out of range for the getter. The second
// guess is therefore zero, which the getter accepts.
TEST_F(GuessRepairs, GuessAtTheNormalMinimumIsRejectedOnceThenZero) {
    const struct {
        bool single;
        const char *minimum;
        const char *first_guess;
        const char *second_guess;
    } table[] = {
        {true, "1.1754943508222875e-38", "1.17549E-38", "0.00000E+00"},
        {false, "2.2250738585072014e-308", "2.22507385850720E-308", "0.00000000000000E+00"}};
    for (const auto &t : table) {
        SCOPED_TRACE(t.minimum);
        // The repair below tells the first round by the log's size, so the log must be empty at
        // the start of each row.
        error_calls.clear();
        RSTREAM *rs = open_csv("x\n");
        ASSERT_NE(rs, nullptr);
        // The first repair puts the exact minimum in and guesses from it.
        const char *minimum = t.minimum;
        const bool single = t.single;
        on_error = [minimum, single](RSTREAM *s) {
            // Only the first round replaces x; the second guesses from the text the first one
            // left.
            if (error_calls.size() == 1)
                rs_set_field_text(s, minimum);
            if (single)
                rs_guess_float(s);
            else
                rs_guess_double(s);
        };
        double got = t.single ? static_cast<double>(rs_get_float(rs)) : rs_get_double(rs);
        EXPECT_EQ(got, 0.0);
        ASSERT_EQ(error_calls.size(), 2u);
        EXPECT_EQ(error_calls[1].field, t.first_guess);
        EXPECT_EQ(error_calls[1].code, RS_ERR_OUT_OF_RANGE);
        EXPECT_EQ(field_text(rs), t.second_guess);
        EXPECT_EQ(rs_error(rs), 0);
    }
}

// rs_guess_char leaves an empty text empty, which is still missing data, so the handler supplies N
// for that error. The third field passes through both branches, which makes four calls for three
// fields.
TEST_F(GuessRepairs, CharGuessAndTheFixedSubstituteForMissingData) {
    RSTREAM *rs = open_csv("Yes,,\xe9x\n");
    ASSERT_NE(rs, nullptr);
    on_error = [](RSTREAM *s) {
        if (rs_error(s) == RS_ERR_MISSING_DATA)
            rs_set_field_text(s, "N");
        else
            rs_guess_char(s);
    };
    EXPECT_EQ(rs_get_char(rs), 'Y');
    EXPECT_EQ(rs_get_char(rs), 'N');
    // The high byte guesses as empty, which is missing data in turn.
    EXPECT_EQ(rs_get_char(rs), 'N');
    ASSERT_EQ(error_calls.size(), 4u);
    EXPECT_EQ(error_calls[2].code, RS_ERR_INVALID_DATA);
    EXPECT_EQ(error_calls[3].code, RS_ERR_MISSING_DATA);
}

// Twenty nines exceed even 64 bits, so the conversion overflows. errno is saved inside the
// handler, right after the guess, before the getter reads the text again and could change it.
TEST_F(GuessRepairs, SuccessfulGuessClearsErrnoAfterAnOverflow) {
    RSTREAM *rs = open_csv("99999999999999999999\n");
    ASSERT_NE(rs, nullptr);
    int errno_after = -1;
    on_error = [&errno_after](RSTREAM *s) {
        rs_guess_ulong(s);
        errno_after = errno;
    };
    EXPECT_EQ(rs_get_ulong(rs, 10), 4294967295u);
    EXPECT_EQ(errno_after, 0);
    EXPECT_EQ(rs_error(rs), 0);
}

// No field has been taken yet, so the guess has to create the buffer itself, and it does so
// without reading: record and field numbers stay 0.
TEST_F(GuessRepairs, GuessWithoutAFieldBufferReadsAnEmptyText) {
    RSTREAM *rs = open_csv("x\n");
    ASSERT_NE(rs, nullptr);
    ASSERT_EQ(rs->field_buffer, nullptr);
    EXPECT_EQ(rs_guess_int(rs), 0);
    EXPECT_EQ(field_text(rs), "0");
    EXPECT_EQ(rs->field_number, 0);
    EXPECT_EQ(rs->record_number, 0u);

    RSTREAM *d = open_csv("x\n");
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(rs_guess_double(d), 0);
    EXPECT_EQ(field_text(d), "0.00000000000000E+00");
    // The substitute is exactly 20 characters long, and the capacity does not count the
    // terminator.
    EXPECT_EQ(d->field_capacity, 20);
    EXPECT_TRUE(error_calls.empty());
}

// With no valid stream to hold the error, the code travels in errno, which is where snapshot looks
// when the stream is not live.
TEST_F(GuessRepairs, GuessOnAnInvalidStreamReportsItThroughTheNullStream) {
    EXPECT_EQ(rs_guess_float(nullptr), EINVAL);
    ASSERT_EQ(error_calls.size(), 1u);
    EXPECT_EQ(error_calls[0].rs, nullptr);
    EXPECT_EQ(error_calls[0].code, EINVAL);
    RSTREAM dead{};
    EXPECT_EQ(rs_guess_char(&dead), EINVAL);
    EXPECT_EQ(rs_guess_ulong_base(nullptr, 2), EINVAL);
    EXPECT_EQ(error_calls.size(), 3u);
}

// In base 2, -1 is 32 ones, more than the 20 characters of the first buffer, so the guess must
// enlarge the buffer while the handler runs; the new capacity is exactly 32.
TEST_F(GuessRepairs, LongGuessGrowsTheFieldBuffer) {
    RSTREAM *rs = open_csv("-1\n");
    ASSERT_NE(rs, nullptr);
    ASSERT_NE(rs_take_field(rs, 0), nullptr);
    ASSERT_EQ(rs->field_capacity, 20);
    on_error = [](RSTREAM *s) { EXPECT_EQ(rs_guess_long_base(s, 2), 0); };
    EXPECT_EQ(rs_raise_error(rs, RS_ERR_OUT_OF_RANGE), 0);
    EXPECT_EQ(field_text(rs), "11111111111111111111111111111111");
    EXPECT_EQ(rs->field_capacity, 32);
    EXPECT_EQ(rs_error(rs), 0);
}

} // namespace
