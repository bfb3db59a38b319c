// --check: each place that is not valid quoted-printable, named as
// NAME:LINE:COLUMN: reason, and nothing written.
#include "run_support.h"

#include <ostream>
#include <string>

#include <sys/stat.h>

namespace hexcoat_test {
namespace {

const std::string kBadEscape = "'=' is not followed by two hex digits or a line end";
const std::string kLong = "line longer than 76 characters";
const std::string kSpace = "white space before the line end is not protected";

struct CheckCase {
    const char *name;
    std::string input; // in.qp
    std::string out;   // the findings, each line prefixed with "in.qp:"
    int exit_status;
};

void PrintTo(const CheckCase &c, std::ostream *os) { *os << c.name; }

class Check : public ScratchDir, public ::testing::WithParamInterface<CheckCase> {};

TEST_P(Check, FindingsAndStatus) {
    const CheckCase &c = GetParam();
    write_file(path("in.qp"), c.input);
    Outcome r = run({"--check", "in.qp"});
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.exit_status(), c.exit_status);
    EXPECT_EQ(list_tree(dir_), (Tree{{"in.qp", c.input}}));
}

std::string at(int line, int column, const std::string &reason) {
    return "in.qp:" + std::to_string(line) + ":" + std::to_string(column) + ": " + reason + "\n";
}

INSTANTIATE_TEST_SUITE_P(
    Faults, Check,
    ::testing::Values(
        CheckCase{"Empty", "", "", 0},
        CheckCase{"Valid", "caf=E9 =3D ok =\n\n=2Edot\nsoft=\nbreak", "", 0},
        CheckCase{"ValidWithCrLf", "a=41\r\nsoft=\r\nend\r\n", "", 0},
        CheckCase{"LowerCaseHexIsRead", "=e9\n", "", 0},
        CheckCase{"NotHex", "ab=G1\n", at(1, 3, kBadEscape), 1},
        CheckCase{"OneDigitThenLineEnd", "x\nab=4\n", at(2, 3, kBadEscape), 1},
        CheckCase{"SpaceAfterEquals", "ab= \n", at(1, 3, kBadEscape) + at(1, 4, kSpace), 1},
        CheckCase{"EqualsEndsTheInput", "abc=", at(1, 4, kBadEscape), 1},
        CheckCase{"EqualsAndADigitEndTheInput", "abc=4", at(1, 4, kBadEscape), 1},
        CheckCase{"EqualsAfterEquals", "==41\n", at(1, 1, kBadEscape), 1},
        CheckCase{"SeventySixCharacters", std::string(75, 'a') + "=\n", "", 0},
        CheckCase{"SeventySevenCharacters", std::string(77, 'a') + "\n", at(1, 77, kLong), 1},
        CheckCase{"SeventySevenBeforeCrLf", std::string(77, 'a') + "\r\n", at(1, 77, kLong), 1},
        CheckCase{"EightBitByte", "caf\xe9\n", at(1, 4, "byte 0xE9 must be escaped"), 1},
        CheckCase{"DeleteByte", "a\x7f\n", at(1, 2, "byte 0x7F must be escaped"), 1},
        CheckCase{"ControlByte", "a\x01\n", at(1, 2, "byte 0x01 must be escaped"), 1},
        CheckCase{"LoneCarriageReturn", "a\rb\n", at(1, 2, "byte 0x0D must be escaped"), 1},
        CheckCase{"CarriageReturnEndsTheInput", "a\r", at(1, 2, "byte 0x0D must be escaped"), 1},
        CheckCase{"TrailingSpace", "x \n", at(1, 2, kSpace), 1},
        CheckCase{"TrailingTabBeforeCrLf", "x\t\r\n", at(1, 2, kSpace), 1},
        CheckCase{"TrailingSpaceEndsTheInput", "x ", at(1, 2, kSpace), 1},
        CheckCase{"ProtectedSpace", "x =\n\n", "", 0},
        CheckCase{"SeveralOnSeveralLines", "ok\n=ZZ \xff\n" + std::string(80, 'b') + "\n",
                  at(2, 1, kBadEscape) + at(2, 5, "byte 0xFF must be escaped") + at(3, 77, kLong),
                  1}),
    [](const ::testing::TestParamInfo<CheckCase> &tested) { return tested.param.name; });

using CheckRun = ScratchDir;

// What the encoder writes passes the check, from a file or through '-'.
TEST_F(CheckRun, EncodedTextPasses) {
    std::string text;
    for (int i = 0; i < 2000; ++i) {
        text += "caf\xe9 = " + std::string(static_cast<std::size_t>(i % 90), 'x') + " \t\n.\n";
    }
    write_file(path("in.txt"), text);
    ASSERT_EQ(run({"-e", "in.txt", "in.qp"}).exit_status(), 0);
    Outcome r = run({"--check", "in.qp"});
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.exit_status(), 0);
    Command piped;
    piped.in = Input::file;
    piped.input = "in.qp";
    r = run({"--check", "-"}, piped);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.exit_status(), 0);
    piped.input = "in.txt";
    r = run({"--check", "-"}, piped);
    EXPECT_EQ(r.out.substr(0, 30), "-:1:4: byte 0xE9 must be escap");
    EXPECT_EQ(r.exit_status(), 1);
}

TEST_F(CheckRun, UnreadableInput) {
    ASSERT_EQ(mkdir(path("d").c_str(), 0755), 0);
    Outcome r = run({"--check", "d"});
    EXPECT_EQ(r.out, "Error reading d: Is a directory\n");
    EXPECT_EQ(r.exit_status(), 255);
    r = run({"--check", "none.qp"});
    EXPECT_EQ(r.out, "none.qp file not found\n");
    EXPECT_EQ(r.exit_status(), 255);
}

} // namespace
} // namespace hexcoat_test
