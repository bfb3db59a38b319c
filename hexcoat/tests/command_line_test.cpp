// The command line: sorting of file and option arguments, the options, the usage
// text, the messages and exit statuses, and which files a run leaves.
#include "run_support.h"

#include <map>
#include <ostream>
#include <string>
#include <vector>

namespace hexcoat_test {
namespace {

// in.txt decodes to "A=B\n" and encodes to "A=3D3DB\n", so every outcome shows
// which direction ran and where the result went.
const std::string kInput = "A=3DB\n";
const std::string kDecoded = "A=B\n";
const std::string kEncoded = "A=3D3DB\n";

struct CommandCase {
    const char *name;
    std::vector<std::string> args;
    std::string out; // standard output, exactly
    int exit_status;
    std::map<std::string, std::string> files; // the whole directory afterwards
};

void PrintTo(const CommandCase &c, std::ostream *os) { *os << c.name; }

class CommandLine : public ScratchDir, public ::testing::WithParamInterface<CommandCase> {};
using NamedOutput = ScratchDir;
using ArgumentLimits = ScratchDir;

TEST_P(CommandLine, OutputStatusAndFiles) {
    const CommandCase &c = GetParam();
    write_file(path("in.txt"), kInput);
    RunResult r = run(c.args);
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.exit_status, c.exit_status);
    EXPECT_EQ(list_tree(dir_), c.files);
}

const std::string usage = usage_text;

INSTANTIATE_TEST_SUITE_P(
    Arguments, CommandLine,
    ::testing::Values(
        CommandCase{"NoArguments", {}, usage, 0, {{"in.txt", kInput}}},
        CommandCase{"EncodeOptionAlone", {"-e"}, usage, 0, {{"in.txt", kInput}}},
        CommandCase{"HelpOptionAlone", {"-?"}, usage, 0, {{"in.txt", kInput}}},
        CommandCase{"HelpThenDecodeInPlace", {"in.txt", "-?"}, usage, 0, {{"in.txt", kDecoded}}},
        CommandCase{"DecodeInPlace", {"in.txt"}, "", 0, {{"in.txt", kDecoded}}},
        CommandCase{"EncodeInPlace", {"-e", "in.txt"}, "", 0, {{"in.txt", kEncoded}}},
        CommandCase{"UpperCaseEncodeFirst",
                    {"-E", "in.txt", "out.txt"},
                    "",
                    0,
                    {{"in.txt", kInput}, {"out.txt", kEncoded}}},
        CommandCase{"EncodeOptionLast",
                    {"in.txt", "out.txt", "-e"},
                    "",
                    0,
                    {{"in.txt", kInput}, {"out.txt", kEncoded}}},
        CommandCase{"UnknownOptionIgnored",
                    {"in.txt", "out.txt", "-x"},
                    "",
                    0,
                    {{"in.txt", kInput}, {"out.txt", kDecoded}}},
        CommandCase{"LoneDashIgnored",
                    {"-", "in.txt", "out.txt"},
                    "",
                    0,
                    {{"in.txt", kInput}, {"out.txt", kDecoded}}},
        CommandCase{"OnlyFirstCharacterCounts",
                    {"-encode", "in.txt", "out.txt", "-e?"},
                    "",
                    0,
                    {{"in.txt", kInput}, {"out.txt", kEncoded}}},
        CommandCase{"HelpOptionFirstCharacter",
                    {"-?e", "in.txt", "out.txt"},
                    usage,
                    0,
                    {{"in.txt", kInput}, {"out.txt", kDecoded}}},
        CommandCase{"ThirdFileIgnored",
                    {"in.txt", "b.txt", "c.txt"},
                    "",
                    0,
                    {{"in.txt", kInput}, {"b.txt", kDecoded}}},
        CommandCase{"InputNotFound",
                    {"missing.txt"},
                    "missing.txt file not found\n",
                    255,
                    {{"in.txt", kInput}}},
        CommandCase{"InputNotFoundCreatesNoOutput",
                    {"-e", "missing.txt", "out.txt"},
                    "missing.txt file not found\n",
                    255,
                    {{"in.txt", kInput}}},
        CommandCase{"SlashArgumentIsAFile",
                    {"/e", "in.txt"},
                    "/e file not found\n",
                    255,
                    {{"in.txt", kInput}}},
        CommandCase{"OutputCannotBeOpened",
                    {"in.txt", "nodir/out.txt"},
                    "Couldn't open nodir/out.txt for output\n",
                    255,
                    {{"in.txt", kInput}}}),
    [](const ::testing::TestParamInfo<CommandCase> &info) { return info.param.name; });

// The existing output is emptied before the converted text is written.
TEST_F(NamedOutput, ExistingFileIsOverwritten) {
    write_file(path("in.txt"), kInput);
    write_file(path("out.txt"), std::string(1000, 'z'));
    RunResult r = run({"in.txt", "out.txt"});
    EXPECT_EQ(r.exit_status, 0);
    EXPECT_EQ(read_file(path("out.txt")), kDecoded);
}

TEST_F(NamedOutput, EmptyInputGivesEmptyOutput) {
    write_file(path("in.txt"), "");
    EXPECT_EQ(run({"-e", "in.txt", "out.txt"}).exit_status, 0);
    EXPECT_EQ(run({"in.txt"}).exit_status, 0);
    std::map<std::string, std::string> want{{"in.txt", ""}, {"out.txt", ""}};
    EXPECT_EQ(list_tree(dir_), want);
}

// The argument arrays hold 64 entries of each kind, the program's own name among
// the file arguments.  A longer line is refused with the usage text and status 255
// rather than obeyed in part: nothing is opened or created.
TEST_F(ArgumentLimits, SixtyFourOfAKindAreTaken) {
    write_file(path("in.txt"), kInput);
    std::vector<std::string> files{"in.txt", "out.txt"};
    for (int i = 0; files.size() < 63; ++i) {
        files.push_back("extra" + std::to_string(i));
    }
    std::vector<std::string> options(63, "-x");
    options.push_back("-e");
    std::vector<std::string> args = files;
    args.insert(args.end(), options.begin(), options.end());
    RunResult r = run(args);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.exit_status, 0);
    std::map<std::string, std::string> want{{"in.txt", kInput}, {"out.txt", kEncoded}};
    EXPECT_EQ(list_tree(dir_), want);
}

TEST_F(ArgumentLimits, MoreThanSixtyFourOptionsAreRefused) {
    write_file(path("in.txt"), kInput);
    std::vector<std::string> args{"in.txt", "out.txt"};
    args.insert(args.end(), 65, "-e");
    RunResult r = run(args);
    EXPECT_EQ(r.out, usage_text);
    EXPECT_EQ(r.exit_status, 255);
    std::map<std::string, std::string> want{{"in.txt", kInput}};
    EXPECT_EQ(list_tree(dir_), want);
}

TEST_F(ArgumentLimits, MoreThanSixtyFourFilesAreRefused) {
    write_file(path("in.txt"), kInput);
    std::vector<std::string> args{"-e", "in.txt", "out.txt"};
    for (int i = 0; i < 62; ++i) {
        args.push_back("extra" + std::to_string(i));
    }
    RunResult r = run(args);
    EXPECT_EQ(r.out, usage_text);
    EXPECT_EQ(r.exit_status, 255);
    std::map<std::string, std::string> want{{"in.txt", kInput}};
    EXPECT_EQ(list_tree(dir_), want);
}

} // namespace
} // namespace hexcoat_test
