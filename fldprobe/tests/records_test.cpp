// fldprobe on redirected input: each record is echoed, its diagnostics
// follow, then its eight values.
#include "harness.h"

#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

namespace fldprobe_test {
namespace {

using Values = std::array<std::string, 8>;

// The values of a record with no usable field text. Fields 1 to 6 show a zero in their own print
// format, with five decimals for the float and fourteen for the double. Field 7 shows the
// substitute N and field 8 is an empty string. The tables below copy this object during static
// initialization, which follows the order of definition within a file, so it must stay above them.
const Values zeros_n_empty = {"0", "0", "0", "0", "0.00000e+00", "0.00000000000000e+00", "N", ""};

// The diagnostics of a record whose fields first..8 are all missing.
std::string missing_from(unsigned record, unsigned first) {
    // Built in ascending field order, because the expected text is compared whole. first must be 1
    // to 8: the warning for field 8 is added unconditionally, so a larger value would still
    // produce it.
    std::string text;
    // The six numeric fields take zero as their substitute. With first = 4 this adds errors for
    // fields 4, 5 and 6; with first = 7 or 8 the loop does not run.
    for (unsigned field = first; field <= 6; ++field) {
        text += data_error(record, field, "missing data") + zero;
    }
    // The character field takes the letter N instead of zero, which is why it stands outside the
    // loop.
    if (first <= 7) {
        text += data_error(record, 7, "missing data") + letter_n;
    }
    // A missing string is only a warning, and no substitute line is added after it.
    return text + empty_warning(record, 8);
}

// The expected text is written out here instead of being built by record_output, so labels,
// alignment and blank lines are checked independently of that helper. Field 4 is the one bad
// value: -99999 is invalid for an unsigned long and becomes 0.
TEST(Records, BannerExampleLineByteForByte) {
    const Outcome run =
        run_fldprobe("-1, 1, 99999, -99999, 3.14159, 3.14159265, Y, \"Hello, World!\"\n");
    // Everything between the raw string's parentheses counts, including the leading spaces of the
    // labels. The text starts right after the opening parenthesis with the echo, and it ends with
    // the blank line that closes a record, so re-indenting or trimming this literal breaks the
    // comparison.
    EXPECT_EQ(run.out, R"(-1, 1, 99999, -99999, 3.14159, 3.14159265, Y, "Hello, World!"
DATA ERROR reading stdin at record 1 and field 4 -- invalid data
...substituting best guess

         Integer field: -1
Unsigned Integer field: 1
            Long field: 99999
   Unsigned Long field: 0
           Float field: 3.14159e+00
          Double field: 3.14159265000000e+00
       Character field: Y
          String field: Hello, World!

)");
    // Diagnostics about the data belong to standard output, so standard error stays empty even
    // though this record has a bad field.
    EXPECT_EQ(run.err, "");
    EXPECT_TRUE(exited_with(run, 0)) << describe_status(run);
}

// One run of the program: the bytes it gets on standard input and everything it must print on
// standard output.
struct Case {
    // Becomes the last part of the test's name, so it may hold only letters, digits and
    // underscores, and it must be unique within its table.
    const char *name;
    // A std::string so that it can hold NUL bytes; such an input needs an explicit length, since
    // construction from a plain literal stops at the first NUL.
    std::string input;
    // For input of several lines this is the record_output texts joined in input order.
    std::string expected;
};

// A failure names the row and shows the start of its input.
void PrintTo(const Case &c, std::ostream *os) {
    *os << c.name << " " << test_support::quoted(c.input);
}

// Carries no state of its own. Each table below is attached to it under a separate prefix, so one
// test body serves all of them.
class RecordCases : public ::testing::TestWithParam<Case> {};

// Every case starts a new process, so nothing carries over between rows; behaviour that depends on
// earlier records needs several lines in one input. Bad data must still end with status 0, so an
// input that ends in a fatal error does not fit these tables.
TEST_P(RecordCases, PrintsValuesAndDiagnostics) {
    const Case &c = GetParam();
    const Outcome run = run_fldprobe(c.input);
    // A mismatch here does not stop the test, so the checks below still report standard error and
    // the exit status of the same run.
    EXPECT_EQ(run.out, c.expected);
    EXPECT_EQ(run.err, "");
    EXPECT_TRUE(exited_with(run, 0)) << describe_status(run);
}

// Returns the 128 bytes from 0x80 to 0xFF in ascending order, each once.
std::string all_high_bytes() {
    std::string bytes;
    // The counter is an int because it has to reach 0x100 for the loop to end; an 8-bit counter
    // would wrap or turn negative before that.
    for (int b = 0x80; b <= 0xFF; ++b) {
        bytes += static_cast<char>(b);
    }
    return bytes;
}

// Used by byte_cases as both input and expected value, so it must be defined before that table.
const std::string high = all_high_bytes();
// Parentheses are required: braces would select the initializer-list constructor and treat 1000 as
// a character. Like the string above, it must be defined before the table that uses it.
const std::string long_text(1000, 'x');

const Case basic_cases[] = {
    {"EmptyInput", "", ""},
    {"EmptyLine", "\n", record_output("", missing_from(1, 1), zeros_n_empty)},
    {"BlankLine", " \t \n", record_output(" \t ", missing_from(1, 1), zeros_n_empty)},
    {"ThreeFields", "1,2,3\n",
     record_output("1,2,3", missing_from(1, 4),
                   {"1", "2", "3", "0", "0.00000e+00", "0.00000000000000e+00", "N", ""})},
    {"SevenFields", "1,2,3,4,5,6,7\n",
     record_output("1,2,3,4,5,6,7", empty_warning(1, 8),
                   {"1", "2", "3", "4", "5.00000e+00", "6.00000000000000e+00", "7", ""})},
    {"EmptyFieldsBetweenCommas", "1,,3,,5,,Y,\n",
     record_output("1,,3,,5,,Y,",
                   data_error(1, 2, "missing data") + zero + data_error(1, 4, "missing data") +
                       zero + data_error(1, 6, "missing data") + zero + empty_warning(1, 8),
                   {"1", "0", "3", "0", "5.00000e+00", "0.00000000000000e+00", "Y", ""})},
    {"FieldsPastTheEighthIgnored", "1,2,3,4,5,6,7,8,9,10\n",
     record_output("1,2,3,4,5,6,7,8,9,10", "",
                   {"1", "2", "3", "4", "5.00000e+00", "6.00000000000000e+00", "7", "8"})},
    {"IntOutOfRangeClamped", "99999,2,3,4,5,6,Z,s\n",
     record_output("99999,2,3,4,5,6,Z,s", data_error(1, 1, "data out of range") + best_guess,
                   {"32767", "2", "3", "4", "5.00000e+00", "6.00000000000000e+00", "Z", "s"})},
    {"CharacterABCBecomesA", "1,2,3,4,5,6,ABC,s\n",
     record_output("1,2,3,4,5,6,ABC,s", data_error(1, 7, "invalid data") + best_guess,
                   {"1", "2", "3", "4", "5.00000e+00", "6.00000000000000e+00", "A", "s"})},
};
INSTANTIATE_TEST_SUITE_P(Basic, RecordCases, ::testing::ValuesIn(basic_cases),
                         [](const auto &tested) { return std::string(tested.param.name); });

const Case quoting_cases[] = {
    {"QuotedFieldsHoldCommas", "\"1\", \" 2 \" ,3,4,5.5,\"6.25\",\" Y \",\"a, b, c\"\n",
     record_output("\"1\", \" 2 \" ,3,4,5.5,\"6.25\",\" Y \",\"a, b, c\"", "",
                   {"1", "2", "3", "4", "5.50000e+00", "6.25000000000000e+00", "Y", "a, b, c"})},
    {"QuotedCommaAsCharacter", "1,2,3,4,5,6,\",\",\",\"\n",
     record_output("1,2,3,4,5,6,\",\",\",\"", "",
                   {"1", "2", "3", "4", "5.00000e+00", "6.00000000000000e+00", ",", ","})},
    // Blanks between quotes survive trimming: a number reads them as 0 and
    // the character getter finds no character (-1, printed as byte 0xFF).
    {"QuotedBlanks", "\"  \",2,3,4,5,6,\" \",\"  \"\n",
     record_output("\"  \",2,3,4,5,6,\" \",\"  \"", "",
                   {"0", "2", "3", "4", "5.00000e+00", "6.00000000000000e+00", "\xff", "  "})},
    {"InnerQuotesKept", "1,2,3,4,5,6,Y,say \"hi\" now\n",
     record_output(
         "1,2,3,4,5,6,Y,say \"hi\" now", "",
         {"1", "2", "3", "4", "5.00000e+00", "6.00000000000000e+00", "Y", "say \"hi\" now"})},
    // An unmatched quote carries field 2 to the end of the record.
    {"UnmatchedQuote", "1,\"2,3,4,5,6,7,8\n",
     record_output("1,\"2,3,4,5,6,7,8",
                   data_error(1, 2, "invalid data") + best_guess + missing_from(1, 3),
                   {"1", "2", "0", "0", "0.00000e+00", "0.00000000000000e+00", "N", ""})},
    {"UnmatchedQuoteInLastField", "1,2,3,4,5,6,Y,\"open, still open\n",
     record_output(
         "1,2,3,4,5,6,Y,\"open, still open", "",
         {"1", "2", "3", "4", "5.00000e+00", "6.00000000000000e+00", "Y", "open, still open"})},
};
INSTANTIATE_TEST_SUITE_P(Quoting, RecordCases, ::testing::ValuesIn(quoting_cases),
                         [](const auto &tested) { return std::string(tested.param.name); });

const Case limit_cases[] = {
    {"LowerLimitsAccepted",
     "-32768,0,-2147483648,0,-3.4028234663852886e38,-1.7976931348623157e308,!,low\n",
     record_output("-32768,0,-2147483648,0,-3.4028234663852886e38,-1.7976931348623157e308,!,low",
                   "",
                   {"-32768", "0", "-2147483648", "0", "-3.40282e+38", "-1.79769313486232e+308",
                    "!", "low"})},
    {"UpperLimitsAccepted",
     "32767,65535,2147483647,4294967295,3.4028234663852886e38,1.7976931348623157e308,~,high\n",
     record_output(
         "32767,65535,2147483647,4294967295,3.4028234663852886e38,1.7976931348623157e308,~,high",
         "",
         {"32767", "65535", "2147483647", "4294967295", "3.40282e+38", "1.79769313486232e+308", "~",
          "high"})},
    {"SmallestNormalRealsAccepted",
     "0,0,0,0,1.1754943508222875e-38,2.2250738585072014e-308,Y,min\n",
     record_output("0,0,0,0,1.1754943508222875e-38,2.2250738585072014e-308,Y,min", "",
                   {"0", "0", "0", "0", "1.17549e-38", "2.22507385850720e-308", "Y", "min"})},
    {"JustAboveUpperLimitsClamped", "32768,65536,2147483648,4294967296,3.4028235e38,1e309,Y,up\n",
     record_output("32768,65536,2147483648,4294967296,3.4028235e38,1e309,Y,up",
                   data_error(1, 1, "data out of range") + best_guess +
                       data_error(1, 2, "data out of range") + best_guess +
                       data_error(1, 3, "data out of range") + best_guess +
                       data_error(1, 4, "data out of range") + best_guess +
                       data_error(1, 5, "data out of range") + best_guess +
                       data_error(1, 6, "data out of range") + best_guess,
                   {"32767", "65535", "2147483647", "4294967295", "3.40282e+38",
                    "1.79769313486231e+308", "Y", "up"})},
    // A minus sign is invalid data for the unsigned fields.
    {"JustBelowLowerLimitsClamped", "-32769,-1,-2147483649,-1,-3.4028235e38,-1e309,Y,down\n",
     record_output(
         "-32769,-1,-2147483649,-1,-3.4028235e38,-1e309,Y,down",
         data_error(1, 1, "data out of range") + best_guess + data_error(1, 2, "invalid data") +
             best_guess + data_error(1, 3, "data out of range") + best_guess +
             data_error(1, 4, "invalid data") + best_guess + data_error(1, 5, "data out of range") +
             best_guess + data_error(1, 6, "data out of range") + best_guess,
         {"-32768", "0", "-2147483648", "0", "-3.40282e+38", "-1.79769313486231e+308", "Y",
          "down"})},
    {"RealsBelowNormalMinimumBecomeZero", "1,1,1,1,1.17549435e-38,1e-310,Y,tiny\n",
     record_output("1,1,1,1,1.17549435e-38,1e-310,Y,tiny",
                   data_error(1, 5, "data out of range") + best_guess +
                       data_error(1, 6, "data out of range") + best_guess,
                   {"1", "1", "1", "1", "0.00000e+00", "0.00000000000000e+00", "Y", "tiny"})},
    // The guess for a value at the normal minimum is cut to a text just below
    // it, which is out of range in its turn: a second guess gives zero.
    {"GuessAtNormalMinimumRepairedTwice",
     "1,1,1,1,1.1754943508222875e-38x,2.2250738585072014e-308x,Y,twice\n",
     record_output("1,1,1,1,1.1754943508222875e-38x,2.2250738585072014e-308x,Y,twice",
                   data_error(1, 5, "invalid data") + best_guess +
                       data_error(1, 5, "data out of range") + best_guess +
                       data_error(1, 6, "invalid data") + best_guess +
                       data_error(1, 6, "data out of range") + best_guess,
                   {"1", "1", "1", "1", "0.00000e+00", "0.00000000000000e+00", "Y", "twice"})},
    {"MinusZero", "-0,-0,-0,-0,-0,-0,-,neg\n",
     record_output("-0,-0,-0,-0,-0,-0,-,neg",
                   data_error(1, 2, "invalid data") + best_guess +
                       data_error(1, 4, "invalid data") + best_guess,
                   {"0", "0", "0", "0", "-0.00000e+00", "-0.00000000000000e+00", "-", "neg"})},
};
INSTANTIATE_TEST_SUITE_P(Limits, RecordCases, ::testing::ValuesIn(limit_cases),
                         [](const auto &tested) { return std::string(tested.param.name); });

const Case bad_number_cases[] = {
    {"TextAfterIntegers", "12x,+5, 7 x,0x1F,1,1,Y,s\n",
     record_output("12x,+5, 7 x,0x1F,1,1,Y,s",
                   data_error(1, 1, "invalid data") + best_guess +
                       data_error(1, 3, "invalid data") + best_guess +
                       data_error(1, 4, "invalid data") + best_guess,
                   {"12", "5", "7", "0", "1.00000e+00", "1.00000000000000e+00", "Y", "s"})},
    {"NoNumberAtAll", "abc,?,3.7,99999999999x,1,1,Y,s\n",
     record_output("abc,?,3.7,99999999999x,1,1,Y,s",
                   data_error(1, 1, "invalid data") + best_guess +
                       data_error(1, 2, "invalid data") + best_guess +
                       data_error(1, 3, "invalid data") + best_guess +
                       data_error(1, 4, "data out of range") + best_guess,
                   {"0", "0", "3", "4294967295", "1.00000e+00", "1.00000000000000e+00", "Y", "s"})},
    {"BadRealText", "1,1,1,1,abc,3.14159265x,Y,s\n",
     record_output("1,1,1,1,abc,3.14159265x,Y,s",
                   data_error(1, 5, "invalid data") + best_guess +
                       data_error(1, 6, "invalid data") + best_guess,
                   {"1", "1", "1", "1", "0.00000e+00", "3.14159265000000e+00", "Y", "s"})},
    {"IncompleteReals", "1,1,1,1,1e,.,Y,s\n",
     record_output("1,1,1,1,1e,.,Y,s",
                   data_error(1, 5, "invalid data") + best_guess +
                       data_error(1, 6, "invalid data") + best_guess,
                   {"1", "1", "1", "1", "1.00000e+00", "0.00000000000000e+00", "Y", "s"})},
    {"InfinitiesClamped", "1,1,1,1,inf,-inf,Y,s\n",
     record_output("1,1,1,1,inf,-inf,Y,s",
                   data_error(1, 5, "data out of range") + best_guess +
                       data_error(1, 6, "data out of range") + best_guess,
                   {"1", "1", "1", "1", "3.40282e+38", "-1.79769313486231e+308", "Y", "s"})},
    {"NotANumberBecomesZero", "1,1,1,1,nan,NAN,Y,s\n",
     record_output("1,1,1,1,nan,NAN,Y,s",
                   data_error(1, 5, "data out of range") + best_guess +
                       data_error(1, 6, "data out of range") + best_guess,
                   {"1", "1", "1", "1", "0.00000e+00", "0.00000000000000e+00", "Y", "s"})},
    {"RealOverflowInConversion", "1,1,1,1,-1e39,1e400,Y,s\n",
     record_output("1,1,1,1,-1e39,1e400,Y,s",
                   data_error(1, 5, "data out of range") + best_guess +
                       data_error(1, 6, "data out of range") + best_guess,
                   {"1", "1", "1", "1", "-3.40282e+38", "1.79769313486231e+308", "Y", "s"})},
};
INSTANTIATE_TEST_SUITE_P(BadNumbers, RecordCases, ::testing::ValuesIn(bad_number_cases),
                         [](const auto &tested) { return std::string(tested.param.name); });

const Case line_end_cases[] = {
    {"LastLineWithoutLineFeed", "1,2,3,4,5,6,Y,first\n7,8,9,10,11,12,Z,last",
     record_output("1,2,3,4,5,6,Y,first", "",
                   {"1", "2", "3", "4", "5.00000e+00", "6.00000000000000e+00", "Y", "first"}) +
         record_output("7,8,9,10,11,12,Z,last", "",
                       {"7", "8", "9", "10", "1.10000e+01", "1.20000000000000e+01", "Z", "last"})},
    // The CR stays in the record (and in its echo) but is white space, so it
    // is trimmed from the last field of each record.
    {"CarriageReturnLineFeed", "1,2,3,4,5,6,Y,\"quoted\"\r\n1,2,3\r\n1,2,3,4,5,6,Y\r\n\r\n",
     record_output("1,2,3,4,5,6,Y,\"quoted\"\r", "",
                   {"1", "2", "3", "4", "5.00000e+00", "6.00000000000000e+00", "Y", "quoted"}) +
         record_output("1,2,3\r", missing_from(2, 4),
                       {"1", "2", "3", "0", "0.00000e+00", "0.00000000000000e+00", "N", ""}) +
         record_output("1,2,3,4,5,6,Y\r", empty_warning(3, 8),
                       {"1", "2", "3", "4", "5.00000e+00", "6.00000000000000e+00", "Y", ""}) +
         record_output("\r", missing_from(4, 1), zeros_n_empty)},
};
INSTANTIATE_TEST_SUITE_P(LineEnds, RecordCases, ::testing::ValuesIn(line_end_cases),
                         [](const auto &tested) { return std::string(tested.param.name); });

const Case byte_cases[] = {
    // Bytes 0x80 to 0xFF are neither white space nor delimiters; a single one
    // is a character field (printed as the byte itself, 0xFF included).
    {"HighBytesAsCharacterAndString", "1,2,3,4,5,6,\xe9," + high + "\n",
     record_output("1,2,3,4,5,6,\xe9," + high, "",
                   {"1", "2", "3", "4", "5.00000e+00", "6.00000000000000e+00", "\xe9", high})},
    {"ByteFFAsCharacter", "1,2,3,4,5,6,\xff,\xff\n",
     record_output("1,2,3,4,5,6,\xff,\xff", "",
                   {"1", "2", "3", "4", "5.00000e+00", "6.00000000000000e+00", "\xff", "\xff"})},
    // The character guess refuses a high byte, so the empty guess is missing
    // data in its turn and N is substituted.
    {"TwoHighBytesAsCharacter", "1,2,3,4,5,6,\xe9\xe9,x\n",
     record_output("1,2,3,4,5,6,\xe9\xe9,x",
                   data_error(1, 7, "invalid data") + best_guess +
                       data_error(1, 7, "missing data") + letter_n,
                   {"1", "2", "3", "4", "5.00000e+00", "6.00000000000000e+00", "N", "x"})},
    {"HighByteAfterNumber", "1\xa0,2,3,4,5,6,Y,\xa0x\xa0\n",
     record_output("1\xa0,2,3,4,5,6,Y,\xa0x\xa0", data_error(1, 1, "invalid data") + best_guess,
                   {"1", "2", "3", "4", "5.00000e+00", "6.00000000000000e+00", "Y", "\xa0x\xa0"})},
    // A NUL does not end the line; it ends the text of the field it is in
    // (and the echo, which is printed as a C string).
    {"NulInsideLine", std::string("1\0,2,3,4,5,6,Y,s\0t\n", 19),
     record_output("1", "", {"1", "2", "3", "4", "5.00000e+00", "6.00000000000000e+00", "Y", "s"})},
};
INSTANTIATE_TEST_SUITE_P(Bytes, RecordCases, ::testing::ValuesIn(byte_cases),
                         [](const auto &tested) { return std::string(tested.param.name); });

const Case sequence_cases[] = {
    // The copy of field 8 grows and is reused: a shorter string after a
    // longer one must not show the longer one's tail.  Diagnostics carry the
    // number of the record they belong to.
    {"StringCopyReusedAcrossRecords",
     "1,2,3,4,5,6,Y,\n1,2,3,4,5,6,Y,a\n1,2,3,4,5,6,Y," + long_text + "\nx,2,3,4,5,6,Y,b\n",
     record_output("1,2,3,4,5,6,Y,", empty_warning(1, 8),
                   {"1", "2", "3", "4", "5.00000e+00", "6.00000000000000e+00", "Y", ""}) +
         record_output("1,2,3,4,5,6,Y,a", "",
                       {"1", "2", "3", "4", "5.00000e+00", "6.00000000000000e+00", "Y", "a"}) +
         record_output(
             "1,2,3,4,5,6,Y," + long_text, "",
             {"1", "2", "3", "4", "5.00000e+00", "6.00000000000000e+00", "Y", long_text}) +
         record_output("x,2,3,4,5,6,Y,b", data_error(4, 1, "invalid data") + best_guess,
                       {"0", "2", "3", "4", "5.00000e+00", "6.00000000000000e+00", "Y", "b"})},
};
INSTANTIATE_TEST_SUITE_P(Sequences, RecordCases, ::testing::ValuesIn(sequence_cases),
                         [](const auto &tested) { return std::string(tested.param.name); });

} // namespace
} // namespace fldprobe_test
