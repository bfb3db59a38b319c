// --help and --version answer at once, without reading standard input.  A
// file named as an argument is not read: one line on standard error says so,
// and standard input is read as without it.  "--" ends the options.  Every
// other argument is ignored.
#include "harness.h"

#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

namespace fldprobe_test {
namespace {

const char usage[] =
    R"(Usage: fldprobe [--help | --version] < FILE

Reads records (lines) from standard input and takes eight comma-separated
fields from each: int, unsigned int, long, unsigned long, float, double,
character and string.  Double quotes enclose a field that holds commas.
Prints the eight values of every record; a bad field gets a diagnostic and a
substitute (a best guess, zero or the letter N).  With input redirected each
record is echoed first; on a terminal a banner is printed instead.  Everything,
diagnostics included, goes to standard output.  A file named as an argument
is not read (a note on standard error says so); other arguments are ignored.

  --help     print this help and exit
  --version  print the version and exit

Exit status: 0 at the end of the input; 1 when an error is pending on standard
input at the end, standard input cannot be read, or standard output cannot be
written; abnormal termination (SIGABRT) after a FATAL ERROR line.
)";

const char version[] = "fldprobe " FLDPROBE_VERSION "\n";

struct OptionCase {
    const char *name;
    std::vector<std::string> args;
    std::string expected;
    std::string expected_err;
};

void PrintTo(const OptionCase &c, std::ostream *os) {
    *os << c.name << ": fldprobe";
    for (const std::string &arg : c.args) {
        *os << " " << arg;
    }
}

class Options : public ::testing::TestWithParam<OptionCase> {};

TEST_P(Options, AnswerWithoutReadingInputOrAreIgnored) {
    const OptionCase &c = GetParam();
    const Outcome run = run_fldprobe(good_record, c.args);
    EXPECT_EQ(run.out, c.expected);
    EXPECT_EQ(run.err, c.expected_err);
    EXPECT_TRUE(exited_with(run, 0)) << describe_status(run);
}

const std::string examples_file = std::string(FLDPROBE_EXAMPLES_DIR) + "/records.txt";

// A name as the note shows it: as it is when the shell takes every character
// of it literally, else in single quotes (the checkout may lie anywhere).
std::string shell_word(const std::string &name) {
    if (name.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz"
                               "0123456789_./+,:=@%-") == std::string::npos) {
        return name;
    }
    std::string quoted = "'";
    for (const char c : name) {
        quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
    }
    return quoted + "'";
}

const OptionCase option_cases[] = {
    {"Help", {"--help"}, usage, ""},
    {"Version", {"--version"}, version, ""},
    {"OptionAfterIgnoredArguments", {"records.txt", "-x", "--version"}, version, ""},
    {"FirstOptionWins", {"--version", "--help"}, version, ""},
    {"OtherArgumentsIgnored", {"-h", "-V", "--HELP", "--help=yes", "-", "--"}, good_output(), ""},
    // The file exists, and still standard input is what is read.
    {"FileArgumentNoted",
     {examples_file},
     good_output(),
     "fldprobe reads standard input: fldprobe < " + shell_word(examples_file) + "\n"},
    {"FirstFileNamedOnce",
     {"-x", "data.csv", "more.csv"},
     good_output(),
     "fldprobe reads standard input: fldprobe < data.csv\n"},
    {"NothingAfterDoubleDashIsAnOption",
     {"--", "--version"},
     good_output(),
     "fldprobe reads standard input: fldprobe < --version\n"},
    {"DashNameAfterDoubleDashNoted",
     {"--", "-", "-data.csv"},
     good_output(),
     "fldprobe reads standard input: fldprobe < -data.csv\n"},
    // The note is a command the shell reads back as it is shown.
    {"NameQuotedForTheShell",
     {"my data's.csv"},
     good_output(),
     "fldprobe reads standard input: fldprobe < 'my data'\\''s.csv'\n"},
};
INSTANTIATE_TEST_SUITE_P(CommandLine, Options, ::testing::ValuesIn(option_cases),
                         [](const auto &tested) { return std::string(tested.param.name); });

} // namespace
} // namespace fldprobe_test
