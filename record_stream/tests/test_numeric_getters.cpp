// The integer and real getters, their bases and limits, and str_to_ulong_nonneg.
#include "rs_numbers.h"
#include "rs_test_support.h"

#include <cerrno>
#include <cfloat>
#include <cmath>
#include <cstring>
#include <limits>

using namespace rstest;

namespace {

enum class Int { Int, Uint, Long, Ulong, Int64, Uint64 };

const char *name_of(Int g) {
    switch (g) {
    case Int::Int:
        return "rs_get_int";
    case Int::Uint:
        return "rs_get_uint";
    case Int::Long:
        return "rs_get_long";
    case Int::Ulong:
        return "rs_get_ulong";
    case Int::Int64:
        return "rs_get_int64";
    case Int::Uint64:
        return "rs_get_uint64";
    }
    return "?";
}

// The getter's value; an unsigned 64-bit one as its bit pattern.
int64_t get(Int g, RSTREAM *rs, int base) {
    switch (g) {
    case Int::Int:
        return rs_get_int(rs, base);
    case Int::Uint:
        return rs_get_uint(rs, base);
    case Int::Long:
        return rs_get_long(rs, base);
    case Int::Ulong:
        return rs_get_ulong(rs, base);
    case Int::Int64:
        return rs_get_int64(rs, base);
    case Int::Uint64:
        return static_cast<int64_t>(rs_get_uint64(rs, base));
    }
    return -999;
}

// One conversion of a one-field record. In the tables below, each row with an error expects the
// value 0, so a getter must not hand back a clamped or partly read number together with an error.
struct IntCase {
    Int getter;
    int base;
    const char *field; // the record, comma and double quote as delimiters
    int64_t value;
    int error; // pending afterwards; nothing repairs
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the same namespace as
// IntCase. Without it a failing row would be printed as raw bytes.
void PrintTo(const IntCase &c, std::ostream *os) {
    *os << name_of(c.getter) << "(base " << c.base << ") on " << quoted(c.field) << ": value "
        << c.value << ", error " << c.error;
}

// Builds the test name from getter, base and field, for example "get_int_base10_" followed by the
// field's row_name. GoogleTest rejects duplicate names within a suite, so two rows that differ
// only in expected value or error would clash.
std::string int_case_name(const ::testing::TestParamInfo<IntCase> &i) {
    const IntCase &c = i.param;
    std::string getter = name_of(c.getter);
    if (getter.rfind("rs_", 0) == 0) {
        getter.erase(0, 3);
    }
    // The base goes through row_name as well because one row uses base -1, and a minus sign is not
    // allowed in a test name.
    return getter + "_base" + row_name(std::to_string(c.base)) + "_" + row_name(c.field);
}

class IntGetters : public RsTest, public ::testing::WithParamInterface<IntCase> {};

// Each row is opened as a record of its own. No repair is installed, so a failed conversion must
// call the handler exactly once and leave its code pending on the stream, while a good one must do
// neither.
TEST_P(IntGetters, ConvertOrRaise) {
    const IntCase &c = GetParam();
    RSTREAM *rs = open_csv(std::string(c.field) + "\n");
    ASSERT_NE(rs, nullptr);
    EXPECT_EQ(get(c.getter, rs, c.base), c.value);
    EXPECT_EQ(rs_error(rs), c.error);
    // An ASSERT rather than an EXPECT, because the next check indexes error_calls[0] and must not
    // run when no call was recorded.
    ASSERT_EQ(error_calls.size(), c.error ? 1u : 0u);
    if (c.error) {
        EXPECT_EQ(error_calls[0].code, c.error);
    }
    // The field counts as taken whether or not it converted, so a bad field does not hold the
    // stream in place.
    EXPECT_EQ(rs->field_number, 1);
}

// Short names keep the tables readable. The test bodies use the error as a condition, so NONE has
// to be zero.
constexpr int NONE = RS_ERR_NONE;
constexpr int BAD = RS_ERR_INVALID_DATA;
constexpr int MISSING = RS_ERR_MISSING_DATA;
constexpr int RANGE = RS_ERR_OUT_OF_RANGE;

// The int getters keep to 16 bits whatever the host's int is. Trailing junk outranks this limit:
// "99999" is out of range but "99999x" is invalid data. Blanks inside quotes are skipped, yet the
// byte 0xa0 is not taken as a blank. Its literal is split in two because a hex escape swallows
// following hex digits, and "\xa012" would be a single escape.
INSTANTIATE_TEST_SUITE_P(
    Int16, IntGetters,
    ::testing::Values(
        IntCase{Int::Int, 10, "32767", 32767, NONE}, IntCase{Int::Int, 10, "-32768", -32768, NONE},
        IntCase{Int::Int, 10, "32768", 0, RANGE}, IntCase{Int::Int, 10, "-32769", 0, RANGE},
        IntCase{Int::Int, 10, "99999", 0, RANGE}, IntCase{Int::Int, 10, "99999x", 0, BAD},
        IntCase{Int::Int, 10, "12x", 0, BAD}, IntCase{Int::Int, 10, "12 x", 0, BAD},
        IntCase{Int::Int, 10, "-0", 0, NONE}, IntCase{Int::Int, 10, "-000", 0, NONE},
        IntCase{Int::Int, 10, "+5", 5, NONE}, IntCase{Int::Int, 10, "\" 12 \"", 12, NONE},
        IntCase{Int::Int, 10, "99999999999", 0, RANGE}, IntCase{Int::Int, 10, "-", 0, BAD},
        IntCase{Int::Int, 10, "1.5", 0, BAD}, IntCase{Int::Int, 10, "", 0, MISSING},
        IntCase{Int::Int, 10,
                "\xa0"
                "12",
                0, BAD}),
    int_case_name);

// Rows sit on the 32-bit limits and one step past them. Here overflow outranks junk:
// "99999999999x" is out of range, unlike "99999x" for the 16-bit getter. 18446744073709551616 is 2
// to the 64th, which would wrap to 0 in an unchecked 64-bit sum and pass as a good zero.
INSTANTIATE_TEST_SUITE_P(
    Int32, IntGetters,
    ::testing::Values(IntCase{Int::Long, 10, "abc", 0, BAD},
                      IntCase{Int::Long, 10, "99999999999", 0, RANGE},
                      IntCase{Int::Long, 10, "99999999999x", 0, RANGE},
                      IntCase{Int::Long, 10, "-2147483648", INT32_MIN, NONE},
                      IntCase{Int::Long, 10, "2147483647", INT32_MAX, NONE},
                      IntCase{Int::Long, 10, "2147483648", 0, RANGE},
                      IntCase{Int::Long, 10, "-2147483649", 0, RANGE},
                      IntCase{Int::Long, 10, "-99999999999999999999999", 0, RANGE},
                      IntCase{Int::Long, 10, "18446744073709551616", 0, RANGE},
                      IntCase{Int::Long, 10, "-0", 0, NONE}, IntCase{Int::Long, 10, "+0", 0, NONE}),
    int_case_name);

// A minus sign is invalid data for the unsigned getters, even in "-0" or after a blank, where
// strtoul would negate and wrap. 4294967296 is tried on the 16-bit getter too, since cutting it to
// its low 16 bits would give a plausible 0.
INSTANTIATE_TEST_SUITE_P(
    Unsigned, IntGetters,
    ::testing::Values(
        IntCase{Int::Uint, 10, "65535", 65535, NONE}, IntCase{Int::Uint, 10, "65536", 0, RANGE},
        IntCase{Int::Uint, 10, "-1", 0, BAD}, IntCase{Int::Uint, 10, "+1", 1, NONE},
        IntCase{Int::Uint, 10, "-0", 0, BAD}, IntCase{Int::Uint, 10, " -5", 0, BAD},
        IntCase{Int::Uint, 10, "4294967296", 0, RANGE},
        IntCase{Int::Ulong, 10, "4294967295", 4294967295LL, NONE},
        IntCase{Int::Ulong, 10, "4294967296", 0, RANGE}, IntCase{Int::Ulong, 10, "-1", 0, BAD},
        IntCase{Int::Ulong, 10, "99999999999999999999999", 0, RANGE},
        IntCase{Int::Ulong, 10, "99999999999x", 0, RANGE}, IntCase{Int::Ulong, 10, "12x", 0, BAD}),
    int_case_name);

// Base 0 takes the base from the prefix, so "0x1F" is 31 and "017" is 1*8+7 = 15, while base 10
// stops at the x and reports bad data. Base 36 gives "zZ" as 35*36+35 = 1295. "fffffffb" must be
// out of range, not the -5 its 32-bit pattern would mean. Bases 1, 37 and -1 are invalid data even
// when the digits are fine.
INSTANTIATE_TEST_SUITE_P(
    Bases, IntGetters,
    ::testing::Values(
        IntCase{Int::Int, 16, "0x1F", 31, NONE}, IntCase{Int::Int, 0, "0x1F", 31, NONE},
        IntCase{Int::Int, 10, "0x1F", 0, BAD}, IntCase{Int::Int, 0, "017", 15, NONE},
        IntCase{Int::Int, 8, "017", 15, NONE}, IntCase{Int::Int, 16, "0X1f", 31, NONE},
        IntCase{Int::Int, 16, "-0x10", -16, NONE}, IntCase{Int::Int, 16, "7fff", 32767, NONE},
        IntCase{Int::Int, 16, "8000", 0, RANGE}, IntCase{Int::Int, 16, "fffffffb", 0, RANGE},
        IntCase{Int::Int, 16, "0x", 0, BAD}, IntCase{Int::Int, 2, "101", 5, NONE},
        IntCase{Int::Int, 2, "12", 0, BAD}, IntCase{Int::Int, 36, "zZ", 1295, NONE},
        IntCase{Int::Int, 1, "5", 0, BAD}, IntCase{Int::Int, 37, "5", 0, BAD},
        IntCase{Int::Int, -1, "5", 0, BAD}, IntCase{Int::Long, 0, "0x7fffffff", INT32_MAX, NONE},
        IntCase{Int::Long, 0, "-0x80000000", INT32_MIN, NONE},
        IntCase{Int::Long, 16, "80000000", 0, RANGE}, IntCase{Int::Long, 1, "0", 0, BAD},
        IntCase{Int::Uint, 16, "ffff", 65535, NONE}, IntCase{Int::Uint, 37, "1", 0, BAD},
        IntCase{Int::Ulong, 0, "0xffffffff", 4294967295LL, NONE},
        IntCase{Int::Ulong, 16, "100000000", 0, RANGE}, IntCase{Int::Ulong, 8, "9", 0, BAD}),
    int_case_name);

// The 64-bit getters: the limits and one past them in each base, signs, and
// digit counts around the one-pass take's sixteen.
constexpr int64_t kUint64Max = static_cast<int64_t>(UINT64_MAX); // its bit pattern

INSTANTIATE_TEST_SUITE_P(
    Int64, IntGetters,
    ::testing::Values(
        IntCase{Int::Int64, 10, "9223372036854775807", INT64_MAX, NONE},
        IntCase{Int::Int64, 10, "-9223372036854775808", INT64_MIN, NONE},
        IntCase{Int::Int64, 10, "9223372036854775808", 0, RANGE},
        IntCase{Int::Int64, 10, "-9223372036854775809", 0, RANGE},
        IntCase{Int::Int64, 10, "99999999999999999999", 0, RANGE},
        IntCase{Int::Int64, 10, "99999999999999999999x", 0, RANGE},
        IntCase{Int::Int64, 10, "4294967296", 4294967296LL, NONE},
        IntCase{Int::Int64, 10, "-2147483649", -2147483649LL, NONE},
        IntCase{Int::Int64, 10, "9999999999999999", 9999999999999999LL, NONE},
        IntCase{Int::Int64, 10, "-10000000000000000", -10000000000000000LL, NONE},
        IntCase{Int::Int64, 10, "000000000000000000000009223372036854775807", INT64_MAX, NONE},
        IntCase{Int::Int64, 10, "12x", 0, BAD}, IntCase{Int::Int64, 10, "", 0, MISSING},
        IntCase{Int::Int64, 10, "-0", 0, NONE}, IntCase{Int::Int64, 10, "+5", 5, NONE},
        IntCase{Int::Int64, 16, "7fffffffffffffff", INT64_MAX, NONE},
        IntCase{Int::Int64, 16, "8000000000000000", 0, RANGE},
        IntCase{Int::Int64, 0, "-0x8000000000000000", INT64_MIN, NONE},
        IntCase{Int::Int64, 0, "0777", 511, NONE},
        IntCase{Int::Int64, 2, "111111111111111111111111111111111111111111111111111111111111111",
                INT64_MAX, NONE},
        IntCase{Int::Int64, 36, "1y2p0ij32e8e7", INT64_MAX, NONE},
        IntCase{Int::Int64, 36, "-1y2p0ij32e8e8", INT64_MIN, NONE},
        IntCase{Int::Int64, 36, "1y2p0ij32e8e8", 0, RANGE}, IntCase{Int::Int64, 1, "5", 0, BAD},
        IntCase{Int::Int64, 37, "5", 0, BAD},
        IntCase{Int::Uint64, 10, "18446744073709551615", kUint64Max, NONE},
        IntCase{Int::Uint64, 10, "18446744073709551616", 0, RANGE},
        IntCase{Int::Uint64, 10, "184467440737095516150", 0, RANGE},
        IntCase{Int::Uint64, 10, "9223372036854775808", INT64_MIN, NONE}, // 2^63
        IntCase{Int::Uint64, 10, "-1", 0, BAD}, IntCase{Int::Uint64, 10, "+1", 1, NONE},
        IntCase{Int::Uint64, 16, "ffffffffffffffff", kUint64Max, NONE},
        IntCase{Int::Uint64, 16, "10000000000000000", 0, RANGE},
        IntCase{Int::Uint64, 0, "0xFFFFFFFFFFFFFFFF", kUint64Max, NONE},
        IntCase{Int::Uint64, 36, "3w5e11264sgsf", kUint64Max, NONE},
        IntCase{Int::Uint64, 36, "3w5e11264sgsg", 0, RANGE},
        IntCase{Int::Uint64, 8, "1777777777777777777777", kUint64Max, NONE},
        IntCase{Int::Uint64, 8, "2000000000000000000000", 0, RANGE}),
    int_case_name);

// Digit strings: up to seven digits alone (behind a minus sign or not) are read
// as one word, longer ones eight digits at a time, the first nine without an
// overflow test, so the rows sit on those boundaries.
INSTANTIATE_TEST_SUITE_P(
    Digits, IntGetters,
    ::testing::Values(
        IntCase{Int::Long, 10, "1234567", 1234567, NONE},
        IntCase{Int::Long, 10, "-1234567", -1234567, NONE},
        IntCase{Int::Long, 10, "-12345678", -12345678, NONE},
        IntCase{Int::Long, 10, "\"1234567 \"", 1234567, NONE},
        IntCase{Int::Int, 10, "-0000001", -1, NONE},
        IntCase{Int::Long, 10, "12345678", 12345678, NONE},
        IntCase{Int::Long, 10, "123456789", 123456789, NONE},
        IntCase{Int::Long, 10, "-1234567890", -1234567890, NONE},
        IntCase{Int::Long, 10, "1234567x9", 0, BAD}, IntCase{Int::Long, 10, "12345678x", 0, BAD},
        IntCase{Int::Long, 10, "123456789x", 0, BAD},
        IntCase{Int::Long, 10, "00000000000000000042", 42, NONE},
        IntCase{Int::Long, 10, "-000000002147483648", INT32_MIN, NONE},
        IntCase{Int::Long, 10, "9999999999", 0, RANGE},
        IntCase{Int::Long, 10, "4294967296", 0, RANGE},
        IntCase{Int::Ulong, 10, "0004294967295", 4294967295LL, NONE},
        IntCase{Int::Ulong, 10, "4294967300", 0, RANGE},
        IntCase{Int::Ulong, 10, "99999999", 99999999, NONE},
        IntCase{Int::Int, 10, "0000032767", 32767, NONE}, IntCase{Int::Int, 10, "  12  ", 12, NONE},
        IntCase{Int::Int, 10, "\t-7\t", -7, NONE}, IntCase{Int::Uint, 10, "\"65535\"", 65535, NONE},
        IntCase{Int::Uint, 10, "6553\"5\"", 0, BAD}),
    int_case_name);

// ---- Reals ----------------------------------------------------------------------

struct RealCase {
    bool single; // rs_get_float, else rs_get_double
    const char *field;
    // Written as a double in float rows too; the test narrows it before comparing.
    double value;
    int error;
};

void PrintTo(const RealCase &c, std::ostream *os) {
    *os << (c.single ? "rs_get_float" : "rs_get_double") << " on " << quoted(c.field) << ": value "
        << c.value << ", error " << c.error;
}

// There is no base here, so float or double plus the field has to be unique within a suite.
std::string real_case_name(const ::testing::TestParamInfo<RealCase> &i) {
    return std::string(i.param.single ? "float_" : "double_") + row_name(i.param.field);
}

class RealGetters : public RsTest, public ::testing::WithParamInterface<RealCase> {};

// Both sides are compared as doubles. For float rows the expected value is first narrowed to
// float, since 0.1f widened again is not equal to the double 0.1. The sign bit is checked
// separately because -0.0 == 0.0 is true. Error rows therefore demand a positive zero, even for
// "-infinity".
TEST_P(RealGetters, ConvertOrRaise) {
    const RealCase &c = GetParam();
    RSTREAM *rs = open_csv(std::string(c.field) + "\n");
    ASSERT_NE(rs, nullptr);
    double got = c.single ? static_cast<double>(rs_get_float(rs)) : rs_get_double(rs);
    double want = c.single ? static_cast<double>(static_cast<float>(c.value)) : c.value;
    EXPECT_EQ(got, want);
    EXPECT_EQ(std::signbit(got), std::signbit(want));
    EXPECT_EQ(rs_error(rs), c.error);
    ASSERT_EQ(error_calls.size(), c.error ? 1u : 0u);
    if (c.error) {
        EXPECT_EQ(error_calls[0].code, c.error);
    }
}

// The limits apply to the text's value before it is rounded to float. "3.4028235e38" lies just
// above FLT_MAX and "1.17549435e-38" just below FLT_MIN; both would round onto the limit, yet both
// are refused. Subnormals such as 1e-45, infinities and nan are out of range too. Overflow
// outranks junk in "1e999x". An empty field is missing data, but quoted blanks read as 0.
INSTANTIATE_TEST_SUITE_P(
    Float, RealGetters,
    ::testing::Values(RealCase{true, "3.4028234663852886e38", FLT_MAX, NONE},
                      RealCase{true, "-3.4028234663852886e38", -FLT_MAX, NONE},
                      RealCase{true, "3.4028235e38", 0, RANGE}, RealCase{true, "1e39", 0, RANGE},
                      RealCase{true, "1.1754944e-38", 1.1754944e-38, NONE},
                      RealCase{true, "1.1754943508222875e-38", FLT_MIN, NONE},
                      RealCase{true, "-1.1754943508222875e-38", -FLT_MIN, NONE},
                      RealCase{true, "1.17549435e-38", 0, RANGE}, RealCase{true, "1e-50", 0, RANGE},
                      RealCase{true, "1e-45", 0, RANGE}, RealCase{true, "-0", -0.0, NONE},
                      RealCase{true, "0", 0.0, NONE}, RealCase{true, "1e400", 0, RANGE},
                      RealCase{true, "inf", 0, RANGE}, RealCase{true, "-infinity", 0, RANGE},
                      RealCase{true, "nan", 0, RANGE}, RealCase{true, "2.5", 2.5, NONE},
                      RealCase{true, "0.1", 0.1, NONE}, RealCase{true, " -1.5E2 ", -150.0, NONE},
                      RealCase{true, "1.5x", 0, BAD}, RealCase{true, "abc", 0, BAD},
                      RealCase{true, "1e999x", 0, RANGE}, RealCase{true, "", 0, MISSING},
                      RealCase{true, "\"  \"", 0, NONE}),
    real_case_name);

// The same rules at the limits of double: 1e-310 could be stored as a subnormal but is refused. In
// "1,5" the comma ends the field, so the getter sees only "1" and the rest stays unread.
INSTANTIATE_TEST_SUITE_P(
    Double, RealGetters,
    ::testing::Values(RealCase{false, "1e308", 1e308, NONE}, RealCase{false, "1e309", 0, RANGE},
                      RealCase{false, "1e-310", 0, RANGE},
                      RealCase{false, "2.2250738585072014e-308", DBL_MIN, NONE},
                      RealCase{false, "-2.2250738585072014e-308", -DBL_MIN, NONE},
                      RealCase{false, "1.7976931348623157e308", DBL_MAX, NONE},
                      RealCase{false, "-1.7976931348623157e308", -DBL_MAX, NONE},
                      RealCase{false, "3.14159265", 3.14159265, NONE},
                      RealCase{false, "-0", -0.0, NONE}, RealCase{false, "infinity", 0, RANGE},
                      RealCase{false, "-inf", 0, RANGE}, RealCase{false, "nan", 0, RANGE},
                      RealCase{false, "1e-400", 0, RANGE}, RealCase{false, "3.4e38", 3.4e38, NONE},
                      RealCase{false, "1,5", 1.0, NONE}, RealCase{false, "1.5 2", 0, BAD},
                      RealCase{false, "\"  \"", 0, NONE}),
    real_case_name);

// ---- Behaviour around the conversion --------------------------------------------

class NumericGetters : public RsTest {};

// One field for each of the six getters. The quotes make the field present, so blanks alone give
// zero without an error, whereas an empty unquoted field is missing data.
TEST_F(NumericGetters, QuotedBlanksConvertToZeroInEveryGetter) {
    RSTREAM *rs = open_csv("\"  \",\"  \",\"  \",\"  \",\"  \",\"  \"\n");
    ASSERT_NE(rs, nullptr);
    EXPECT_EQ(rs_get_int(rs, 10), 0);
    EXPECT_EQ(rs_get_uint(rs, 10), 0);
    EXPECT_EQ(rs_get_long(rs, 10), 0);
    EXPECT_EQ(rs_get_ulong(rs, 10), 0u);
    EXPECT_EQ(rs_get_float(rs), 0.0f);
    EXPECT_EQ(rs_get_double(rs), 0.0);
    EXPECT_EQ(rs->field_number, 6);
    EXPECT_TRUE(error_calls.empty());
}

// The second getter finds no field left in the record. The error carries number 2, the position of
// the absent field, not that of the last one read.
TEST_F(NumericGetters, FieldsPastTheEndAreMissingData) {
    RSTREAM *rs = open_csv("5\n");
    ASSERT_NE(rs, nullptr);
    EXPECT_EQ(rs_get_long(rs, 10), 5);
    EXPECT_EQ(rs_get_double(rs), 0.0);
    ASSERT_EQ(error_calls.size(), 1u);
    EXPECT_EQ(error_calls[0].code, RS_ERR_MISSING_DATA);
    EXPECT_EQ(error_calls[0].field_number, 2);
}

// With no handler, the first failure stays pending. Later getters then return zero without
// advancing field_number or replacing the code, so a caller may run several getters and check once
// at the end.
TEST_F(NumericGetters, PendingErrorStopsTheNextGetterBeforeItTakesAField) {
    rs_set_error_handler(nullptr);
    RSTREAM *rs = open_csv("x,5\n");
    ASSERT_NE(rs, nullptr);
    EXPECT_EQ(rs_get_int(rs, 10), 0);
    EXPECT_EQ(rs_error(rs), RS_ERR_INVALID_DATA);
    EXPECT_EQ(rs->field_number, 1);
    EXPECT_EQ(rs_get_int(rs, 10), 0);
    EXPECT_EQ(rs_get_ulong(rs, 10), 0u);
    EXPECT_EQ(rs_get_double(rs), 0.0);
    EXPECT_EQ(rs->field_number, 1);
    EXPECT_EQ(rs_error(rs), RS_ERR_INVALID_DATA);
    // Clearing resumes after the bad field: "x" was already taken, so the next getter reads "5" as
    // field 2.
    rs_clear_error(rs);
    EXPECT_EQ(rs_get_int(rs, 10), 5);
    EXPECT_EQ(rs->field_number, 2);
}

// The substitute text goes through the getter that failed, so the same "7" comes back as int,
// unsigned and float. "x" is bad data, 99999 exceeds 65535 and 1e999 overflows, which makes three
// handler calls. A repair takes no further field, so the count ends at 4.
TEST_F(NumericGetters, RepairBySubstitution) {
    RSTREAM *rs = open_csv("1,x,99999,1e999\n");
    ASSERT_NE(rs, nullptr);
    on_error = substitute("7");
    EXPECT_EQ(rs_get_int(rs, 10), 1);
    EXPECT_EQ(rs_get_int(rs, 10), 7);
    EXPECT_EQ(rs_error(rs), 0);
    ASSERT_EQ(error_calls.size(), 1u);
    EXPECT_EQ(error_calls[0].rs, rs);
    EXPECT_EQ(error_calls[0].code, RS_ERR_INVALID_DATA);
    EXPECT_EQ(error_calls[0].field, "x");
    EXPECT_EQ(error_calls[0].field_number, 2);
    EXPECT_EQ(error_calls[0].record_number, 1u);
    EXPECT_EQ(rs_get_uint(rs, 10), 7u);
    EXPECT_EQ(rs_get_float(rs), 7.0f);
    EXPECT_EQ(error_calls.size(), 3u);
    EXPECT_EQ(rs->field_number, 4);
}

// A substitute is converted under the same rules as the original text. "x" fails and is replaced
// by "99999", which is out of range; "12y" is bad data; "-3" is accepted. Each call reports the
// text that just failed, while field_number stays at 1 throughout.
TEST_F(NumericGetters, BadSubstituteIsRaisedAgain) {
    RSTREAM *rs = open_csv("x\n");
    ASSERT_NE(rs, nullptr);
    on_error = substitute_each({"99999", "12y", "-3"});
    EXPECT_EQ(rs_get_int(rs, 10), -3);
    ASSERT_EQ(error_calls.size(), 3u);
    EXPECT_EQ(error_calls[0].code, RS_ERR_INVALID_DATA);
    EXPECT_EQ(error_calls[1].code, RS_ERR_OUT_OF_RANGE);
    EXPECT_EQ(error_calls[1].field, "99999");
    EXPECT_EQ(error_calls[2].code, RS_ERR_INVALID_DATA);
    EXPECT_EQ(error_calls[2].field, "12y");
    EXPECT_EQ(rs->field_number, 1);
}

// When the handler clears the error but supplies no text, the getter converts "abc" again. Two
// clears lead to a third call, and the error left pending there ends the retries, so the getter
// returns 0.
TEST_F(NumericGetters, ClearingWithoutSubstituteRetriesTheSameText) {
    RSTREAM *rs = open_csv("abc\n");
    ASSERT_NE(rs, nullptr);
    on_error = clear_times(2);
    EXPECT_EQ(rs_get_double(rs), 0.0);
    ASSERT_EQ(error_calls.size(), 3u);
    for (const Call &c : error_calls) {
        EXPECT_EQ(c.code, RS_ERR_INVALID_DATA);
        EXPECT_EQ(c.field, "abc");
    }
    EXPECT_EQ(rs_error(rs), RS_ERR_INVALID_DATA);
}

// ERANGE is what the C conversion functions leave in errno on overflow, and they do not reset it
// on success. A getter that read errno without clearing it first would reject a plain "7" here.
// The failed open supplies a second kind of leftover value.
TEST_F(NumericGetters, StaleErrnoDoesNotLeakIntoTheConversion) {
    RSTREAM *rs = open_csv("2.5,7\n");
    ASSERT_NE(rs, nullptr);
    EXPECT_EQ(rs_open(missing_file(), "r"), nullptr);
    ASSERT_EQ(errno, ENOENT);
    EXPECT_EQ(rs_get_float(rs), 2.5f);
    errno = ERANGE;
    EXPECT_EQ(rs_get_ulong(rs, 10), 7u);
    EXPECT_EQ(rs_error(rs), 0);
    EXPECT_TRUE(error_calls.empty());
}

// End of input is not an error: the getter returns 0 and sets the EOF flag, so a caller has to
// test that flag to tell it from a real zero. A record with an empty field, by contrast, raises
// missing data.
TEST_F(NumericGetters, EmptyInputEndsWithoutAnError) {
    RSTREAM *rs = open_csv("");
    ASSERT_NE(rs, nullptr);
    EXPECT_EQ(rs_get_long(rs, 10), 0);
    EXPECT_NE(rs->flags & RS_FLAG_EOF, 0);
    EXPECT_EQ(rs->record_number, 1u);
    EXPECT_EQ(rs_error(rs), 0);
    EXPECT_TRUE(error_calls.empty());
}

// The getters still return zero when there is nothing to read from. An output stream keeps the
// mode error on itself; a null stream has nowhere to keep one, so the handler receives a null
// stream and EINVAL. The check uses back() because earlier calls are recorded too.
TEST_F(NumericGetters, OutputAndInvalidStreamsGiveZero) {
    EXPECT_EQ(rs_get_int(rs_out, 10), 0);
    EXPECT_EQ(rs_error(rs_out), RS_ERR_INVALID_MODE);
    EXPECT_EQ(rs_get_double(nullptr), 0.0);
    EXPECT_EQ(rs_get_uint(nullptr, 10), 0u);
    EXPECT_EQ(error_calls.back().rs, nullptr);
    EXPECT_EQ(error_calls.back().code, EINVAL);
}

// The comma has to be set before the first getter reads, as it is what splits this line. All three
// fields belong to record 1.
TEST_F(NumericGetters, StandardInputServesTheGettersToo) {
    feed_stdin("12,-7,3.5\n");
    rs_set_field_delim(rs_in, ',');
    EXPECT_EQ(rs_get_int(rs_in, 10), 12);
    EXPECT_EQ(rs_get_long(rs_in, 10), -7);
    EXPECT_EQ(rs_get_double(rs_in), 3.5);
    EXPECT_EQ(rs_in->record_number, 1u);
    EXPECT_TRUE(error_calls.empty());
}

// ---- str_to_ulong_nonneg --------------------------------------------------------

TEST(StrToUlongNonneg, Table) {
    // The end column is an offset from the start of the text. A minus sign stops the scan where it
    // stands, so "  -5" ends at 2, but blanks with no sign or digits end at 0. On overflow the
    // value is clamped to 4294967295 and the remaining digits are still consumed, hence 23 for the
    // long row. An unusable base such as 1 converts nothing and leaves errno at 0.
    const struct {
        const char *text;
        int base;
        uint32_t value;
        ptrdiff_t end;
        int err;
    } table[] = {{"-5", 10, 0, 0, 0},
                 {"  -5", 10, 0, 2, 0},
                 {"-0", 10, 0, 0, 0},
                 {"+7", 10, 7, 2, 0},
                 {" 12abc", 10, 12, 3, 0},
                 {"4294967295", 10, 4294967295u, 10, 0},
                 {"4294967296", 10, 4294967295u, 10, ERANGE},
                 {"99999999999999999999999", 10, 4294967295u, 23, ERANGE},
                 {"ff", 16, 255, 2, 0},
                 {"0x10", 0, 16, 4, 0},
                 {"010", 0, 8, 3, 0},
                 {"", 10, 0, 0, 0},
                 {"  ", 10, 0, 0, 0},
                 {"z", 10, 0, 0, 0},
                 {"5", 1, 0, 0, 0}};
    for (const auto &t : table) {
        SCOPED_TRACE(t.text);
        char *end = nullptr;
        // Starting from EDOM shows that the function itself resets errno; the rows expecting 0
        // would pass by accident if it started at 0.
        errno = EDOM;
        EXPECT_EQ(str_to_ulong_nonneg(t.text, &end, t.base), t.value);
        EXPECT_EQ(end - t.text, t.end);
        EXPECT_EQ(errno, t.err);
        // The second call checks that a null end pointer is accepted and does not change the
        // value.
        errno = 0;
        EXPECT_EQ(str_to_ulong_nonneg(t.text, nullptr, t.base), t.value);
    }
}

// Out-of-range values are clamped to the 32-bit limits, including 2 to the 63rd, which does not
// fit a signed 64-bit integer either. "-1" and 18446744073709551615 both yield 4294967295, so only
// errno tells the valid result from the overflow.
TEST(Platform32BitConversions, BehaveAsThirtyTwoBitStrtol) {
    char *end = nullptr;
    errno = 0;
    EXPECT_EQ(rs_strtol32("-2147483649", &end, 10), INT32_MIN);
    EXPECT_EQ(errno, ERANGE);
    errno = 0;
    EXPECT_EQ(rs_strtol32("9223372036854775808", &end, 10), INT32_MAX);
    EXPECT_EQ(errno, ERANGE);
    errno = 0;
    EXPECT_EQ(rs_strtoul32("-1", &end, 10), 4294967295u); // negated in 32 bits
    EXPECT_EQ(errno, 0);
    EXPECT_EQ(rs_strtoul32("18446744073709551615", &end, 10), 4294967295u);
    EXPECT_EQ(errno, ERANGE);
    // With no digits, end returns to the very start, before the blanks, and errno keeps its old
    // value. This differs from str_to_ulong_nonneg, which sets errno to 0 in that case.
    errno = EDOM;
    // Kept in a variable so that end is compared with the same pointer; two equal string literals
    // need not share an address.
    const char *text = "  xyz";
    EXPECT_EQ(rs_strtol32(text, &end, 10), 0);
    EXPECT_EQ(end, text);
    EXPECT_EQ(errno, EDOM);
}

} // namespace
