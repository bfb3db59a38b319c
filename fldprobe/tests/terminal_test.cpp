// On a terminal fldprobe prints its banner and does not echo the records.
#include "harness.h"

#include <gtest/gtest.h>

#include <string>

namespace fldprobe_test {
namespace {

// Each LF reaches the terminal's reader as CR LF.
std::string as_on_terminal(const std::string &text) {
    std::string converted;
    for (const char c : text) {
        if (c == '\n') {
            converted += '\r';
        }
        converted += c;
    }
    return converted;
}

const char banner_first_line_start[] = "FLDPROBE version 2.00";

const char banner_rest[] = R"(Tests quillet character delimited get functions.
It reads eight fields, separated by commas, from the console.
The field types are: int, unsigned int, long, unsigned long,
                     float, double, character, and string.

Example:
-1, 1, 99999, -99999, 3.14159, 3.14159265, Y, "Hello, World!"

Press Ctrl-D at the start of a line to exit program.
You may begin now.

)";

// Splits the terminal output into the banner's first line (without its
// CR LF) and the rest.
void split_first_line(const std::string &out, std::string &first, std::string &rest) {
    const size_t end = out.find("\r\n");
    ASSERT_NE(end, std::string::npos) << out;
    first = out.substr(0, end);
    rest = out.substr(end + 2);
}

TEST(Terminal, BannerThenValuesOfTypedRecords) {
    const Outcome run = run_fldprobe_on_terminal(
        "-1, 1, 99999, -99999, 3.14159, 3.14159265, Y, \"Hello, World!\"\n,,,,,,ABC\n");
    std::string first;
    std::string rest;
    split_first_line(run.out, first, rest);
    EXPECT_EQ(first.rfind(banner_first_line_start, 0), 0U) << first;
    EXPECT_GT(first.size(), sizeof banner_first_line_start - 1) << "no notice after the version";
    EXPECT_EQ(rest,
              as_on_terminal(
                  banner_rest + data_error(1, 4, "invalid data") + best_guess +
                  values({"-1", "1", "99999", "0", "3.14159e+00", "3.14159265000000e+00", "Y",
                          "Hello, World!"}) +
                  data_error(2, 1, "missing data") + zero + data_error(2, 2, "missing data") +
                  zero + data_error(2, 3, "missing data") + zero +
                  data_error(2, 4, "missing data") + zero + data_error(2, 5, "missing data") +
                  zero + data_error(2, 6, "missing data") + zero +
                  data_error(2, 7, "invalid data") + best_guess + empty_warning(2, 8) +
                  values({"0", "0", "0", "0", "0.00000e+00", "0.00000000000000e+00", "A", ""})));
    EXPECT_EQ(run.err, "");
    EXPECT_TRUE(exited_with(run, 0)) << describe_status(run);
}

TEST(Terminal, EndOfInputAtStartPrintsOnlyTheBanner) {
    const Outcome run = run_fldprobe_on_terminal("");
    std::string first;
    std::string rest;
    split_first_line(run.out, first, rest);
    EXPECT_EQ(first.rfind(banner_first_line_start, 0), 0U) << first;
    EXPECT_EQ(rest, as_on_terminal(banner_rest));
    EXPECT_EQ(run.err, "");
    EXPECT_TRUE(exited_with(run, 0)) << describe_status(run);
}

// A line typed without Enter, then Ctrl-D twice: the first sends the text,
// the second is the end of input at once, as for a loop of fgets.  What is
// typed after it is not read.
TEST(Terminal, SecondEndOfFileAfterAPartialLineEndsTheInput) {
    const Outcome run = run_fldprobe_on_terminal(
        "-1, 1, 99999, -99999, 3.14159, 3.14159265, Y, \"Hello, World!\"\x04\x04"
        "2, 2, 2, 2, 2, 2, Z, unread\n");
    std::string first;
    std::string rest;
    split_first_line(run.out, first, rest);
    EXPECT_EQ(rest, as_on_terminal(banner_rest + data_error(1, 4, "invalid data") + best_guess +
                                   values({"-1", "1", "99999", "0", "3.14159e+00",
                                           "3.14159265000000e+00", "Y", "Hello, World!"})));
    EXPECT_EQ(run.err, "");
    EXPECT_TRUE(exited_with(run, 0)) << describe_status(run);
}

} // namespace
} // namespace fldprobe_test
