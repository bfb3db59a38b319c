// The command line: sorting of file and option arguments, the options, the usage
// text, the messages and exit statuses, and which files a run leaves.
#include "run_support.h"

#include <cstdlib>
#include <map>
#include <ostream>
#include <string>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

namespace hexcoat_test {
namespace {

// in.txt decodes to "A=B\n" and encodes to "A=3D3DB\n", so every outcome shows
// which direction ran and where the result went.
const std::string kInput = "A=3DB\n";
const std::string kDecoded = "A=B\n";
const std::string kEncoded = "A=3D3DB\n";

const std::string usage = usage_text;
const std::string full_help =
    usage + "\n"
            "        -d       MIME q-p decode\n"
            "        -b       binary: take the bytes as they are, no CR LF folding\n"
            "        -h       display this help message and convert nothing\n"
            "        --encode, --decode, --binary, --help   the same as -e, -d, -b, -h\n"
            "        --crlf   encode with CR LF line ends, soft line breaks included\n"
            "        --check  name each fault of a q-p infile as NAME:LINE:COLUMN: reason,\n"
            "                 write nothing; exit 0 if none, 1 if some\n"
            "        --simd=NAME   convert with the loop NAME: portable, or avx2 or avx512\n"
            "                 where the processor has it (default: the fastest it has)\n"
            "        --version   display the version and convert nothing\n"
            "\n"
            "        -  as infile is standard input, as outfile standard output\n";

std::string refused(const std::string &why) { return "hexcoat: " + why + "\n" + usage; }

struct CommandCase {
    const char *name;
    std::vector<std::string> args;
    Tree before;     // the directory before the run; empty: in.txt alone
    std::string out; // standard output, exactly
    int exit_status;
    Tree after; // the whole directory afterwards
};

void PrintTo(const CommandCase &c, std::ostream *os) {
    *os << c.name << ": hexcoat";
    for (const auto &arg : c.args) {
        *os << ' ' << arg;
    }
}

class CommandLine : public ScratchDir, public ::testing::WithParamInterface<CommandCase> {};
using NamedOutput = ScratchDir;
using ArgumentLimits = ScratchDir;

TEST_P(CommandLine, OutputStatusAndFiles) {
    const CommandCase &c = GetParam();
    make_tree(dir_, c.before.empty() ? Tree{{"in.txt", kInput}} : c.before);
    Outcome r = run(c.args);
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.exit_status(), c.exit_status);
    EXPECT_EQ(list_tree(dir_), c.after);
}

const Tree in_only{{"in.txt", kInput}};
const Tree encoded_out{{"in.txt", kInput}, {"out.txt", kEncoded}};
const Tree decoded_out{{"in.txt", kInput}, {"out.txt", kDecoded}};

INSTANTIATE_TEST_SUITE_P(
    Arguments, CommandLine,
    ::testing::Values(
        // Usage and help.
        CommandCase{"NoArguments", {}, {}, usage, 0, in_only},
        CommandCase{"EncodeOptionAlone", {"-e"}, {}, usage, 0, in_only},
        CommandCase{"BinaryOptionAlone", {"-b"}, {}, usage, 0, in_only},
        CommandCase{"HelpOptionAlone", {"-?"}, {}, usage, 0, in_only},
        CommandCase{
            "HelpThenDecodeInPlace", {"in.txt", "-?"}, {}, usage, 0, {{"in.txt", kDecoded}}},
        CommandCase{
            "HelpOptionFirstCharacter", {"-?e", "in.txt", "out.txt"}, {}, usage, 0, decoded_out},
        CommandCase{
            "FullHelpConvertsNothing", {"-h", "in.txt", "out.txt"}, {}, full_help, 0, in_only},
        CommandCase{"FullHelpUpperCase", {"in.txt", "-H"}, {}, full_help, 0, in_only},
        CommandCase{"FullHelpLong", {"in.txt", "--help"}, {}, full_help, 0, in_only},
        CommandCase{"FullHelpFirstCharacter", {"-help", "in.txt"}, {}, full_help, 0, in_only},
        CommandCase{"FullHelpAlone", {"--help"}, {}, full_help, 0, in_only},
        CommandCase{"Version", {"--version"}, {}, "hexcoat " HEXCOAT_VERSION "\n", 0, in_only},
        CommandCase{"VersionConvertsNothing",
                    {"--version", "in.txt"},
                    {},
                    "hexcoat " HEXCOAT_VERSION "\n",
                    0,
                    in_only},

        // The direction: the first character of a single-dash option, the whole
        // name of a double-dash one; the last one given wins.
        CommandCase{"DecodeInPlace", {"in.txt"}, {}, "", 0, {{"in.txt", kDecoded}}},
        CommandCase{"EncodeInPlace", {"-e", "in.txt"}, {}, "", 0, {{"in.txt", kEncoded}}},
        CommandCase{"UpperCaseEncodeFirst", {"-E", "in.txt", "out.txt"}, {}, "", 0, encoded_out},
        CommandCase{"EncodeOptionLast", {"in.txt", "out.txt", "-e"}, {}, "", 0, encoded_out},
        CommandCase{"OnlyFirstCharacterCounts",
                    {"-encode", "in.txt", "out.txt", "-e?"},
                    {},
                    "",
                    0,
                    encoded_out},
        CommandCase{"LongEncode", {"--encode", "in.txt", "out.txt"}, {}, "", 0, encoded_out},
        CommandCase{"LongDecode", {"--decode", "in.txt", "out.txt"}, {}, "", 0, decoded_out},
        CommandCase{"ShortDecode", {"-d", "in.txt", "out.txt"}, {}, "", 0, decoded_out},
        CommandCase{"UpperCaseDecode", {"-D", "in.txt", "out.txt"}, {}, "", 0, decoded_out},
        CommandCase{
            "DecodeAfterEncodeWins", {"-e", "in.txt", "out.txt", "-d"}, {}, "", 0, decoded_out},
        CommandCase{"EncodeAfterDecodeWins",
                    {"-d", "in.txt", "out.txt", "--encode"},
                    {},
                    "",
                    0,
                    encoded_out},

        // Binary mode keeps carriage returns as data; without it CR LF is a line end.
        CommandCase{"DecodeFoldsCrLf",
                    {"in.txt", "out.txt"},
                    {{"in.txt", "A=3DB\r\n"}},
                    "",
                    0,
                    {{"in.txt", "A=3DB\r\n"}, {"out.txt", "A=B\n"}}},
        CommandCase{"BinaryDecodeKeepsCr",
                    {"-b", "in.txt", "out.txt"},
                    {{"in.txt", "A=3DB\r\n"}},
                    "",
                    0,
                    {{"in.txt", "A=3DB\r\n"}, {"out.txt", "A=B\r\n"}}},
        // '=' CR LF is a soft line break in binary mode too: an encoder writes a
        // literal '=' as =3D.  A carriage return after '=' that no line feed
        // follows is data, and so is one that ends the input.
        CommandCase{"BinaryDecodeCrLfSoftLineBreak",
                    {"-b", "in.txt", "out.txt"},
                    {{"in.txt", "abc=\r\ndef=4\r\nghi=\rj=\r=41\r\n="}},
                    "",
                    0,
                    {{"in.txt", "abc=\r\ndef=4\r\nghi=\rj=\r=41\r\n="},
                     {"out.txt", "abcdefghi=\rj=\rA\r\n"}}},
        CommandCase{"BinaryDecodeCrAtTheEnd",
                    {"-b", "in.txt", "out.txt"},
                    {{"in.txt", "x=4\r"}},
                    "",
                    0,
                    {{"in.txt", "x=4\r"}, {"out.txt", "x=4\r"}}},
        CommandCase{"BinaryUpperCase",
                    {"-B", "in.txt", "out.txt"},
                    {{"in.txt", "A=3DB\r\n"}},
                    "",
                    0,
                    {{"in.txt", "A=3DB\r\n"}, {"out.txt", "A=B\r\n"}}},
        CommandCase{"EncodeFoldsCrLf",
                    {"-e", "in.txt", "out.txt"},
                    {{"in.txt", "a \r\n"}},
                    "",
                    0,
                    {{"in.txt", "a \r\n"}, {"out.txt", "a =\n\n"}}},
        CommandCase{"BinaryEncodeEscapesCr",
                    {"-e", "--binary", "in.txt", "out.txt"},
                    {{"in.txt", "a \r\n"}},
                    "",
                    0,
                    {{"in.txt", "a \r\n"}, {"out.txt", "a =0D\n"}}},

        // CR LF line ends, an encoding's option; the loop named.
        CommandCase{"CrlfEncodes",
                    {"-e", "--crlf", "in.txt", "out.txt"},
                    {},
                    "",
                    0,
                    {{"in.txt", kInput}, {"out.txt", "A=3D3DB\r\n"}}},
        CommandCase{"CrlfDecodingRefused",
                    {"--crlf", "in.txt", "out.txt"},
                    {},
                    refused("--crlf is for encoding; decoding reads CR LF line ends as it is"),
                    255,
                    in_only},
        CommandCase{"CrlfSingleDashUnknown",
                    {"-e", "-crlf", "in.txt"},
                    {},
                    refused("unknown option -crlf"),
                    255,
                    in_only},
        CommandCase{
            "SimdPortable", {"--simd=portable", "-e", "in.txt", "out.txt"}, {}, "", 0, encoded_out},
        CommandCase{"SimdUnknownLoop",
                    {"--simd=mmx", "in.txt"},
                    {},
                    refused("unknown option --simd=mmx"),
                    255,
                    in_only},
        CommandCase{"SimdWithoutName",
                    {"--simd", "in.txt"},
                    {},
                    refused("unknown option --simd"),
                    255,
                    in_only},
        CommandCase{"SimdEmptyName",
                    {"--simd=", "in.txt"},
                    {},
                    refused("unknown option --simd="),
                    255,
                    in_only},

        // Refused before any file is opened: the unknown option as given (the
        // first of them), or more than two files.  The single-dash rule's own
        // "in.txt out.txt -x" is refused too.
        CommandCase{"UnknownOption",
                    {"in.txt", "out.txt", "-x"},
                    {},
                    refused("unknown option -x"),
                    255,
                    in_only},
        CommandCase{"UnknownLongOption",
                    {"--frobnicate", "in.txt"},
                    {},
                    refused("unknown option --frobnicate"),
                    255,
                    in_only},
        CommandCase{"LongOptionNamesAreExact",
                    {"--Encode", "in.txt"},
                    {},
                    refused("unknown option --Encode"),
                    255,
                    in_only},
        CommandCase{
            "DoubleDashAlone", {"--", "in.txt"}, {}, refused("unknown option --"), 255, in_only},
        CommandCase{"FirstUnknownNamed",
                    {"-v", "in.txt", "-x"},
                    {},
                    refused("unknown option -v"),
                    255,
                    in_only},
        // A lone '-' is standard input (here /dev/null) or standard output.
        CommandCase{"LoneDashIsStandardInput",
                    {"-", "out.txt"},
                    {{"in.txt", kInput}, {"out.txt", "A=41\n"}},
                    "",
                    0,
                    {{"in.txt", kInput}, {"out.txt", ""}}},
        CommandCase{"LoneDashIsStandardOutput", {"in.txt", "-"}, {}, kDecoded, 0, in_only},
        CommandCase{"LoneDashIsNotReplaced",
                    {"-e", "-"},
                    {},
                    "- is not a regular file, can't replace it\n",
                    255,
                    in_only},
        CommandCase{"CheckWithEncode",
                    {"--check", "-e", "in.txt"},
                    {},
                    refused("--check reads quoted-printable, it does not go with -e"),
                    255,
                    in_only},
        CommandCase{"CheckWithAnOutput",
                    {"--check", "in.txt", "out.txt"},
                    {},
                    refused("--check writes nothing, name no output file"),
                    255,
                    in_only},
        CommandCase{"CheckSingleDashIsNotKnown",
                    {"-check", "in.txt"},
                    {},
                    refused("unknown option -check"),
                    255,
                    in_only},
        CommandCase{"ThreeFilesFromAPattern",
                    {"-e", "g1.txt", "g2.txt", "g3.txt"},
                    {{"g1.txt", "1=\n"}, {"g2.txt", "2=\n"}, {"g3.txt", "3=\n"}},
                    refused("too many file arguments"),
                    255,
                    {{"g1.txt", "1=\n"}, {"g2.txt", "2=\n"}, {"g3.txt", "3=\n"}}},
        CommandCase{"UnknownOptionBeforeTooManyFiles",
                    {"a", "b", "c", "-x"},
                    {},
                    refused("unknown option -x"),
                    255,
                    in_only},

        // Files that cannot be read or written: one line naming the file and why.
        CommandCase{
            "InputNotFound", {"missing.txt"}, {}, "missing.txt file not found\n", 255, in_only},
        CommandCase{"InputNotFoundCreatesNoOutput",
                    {"-e", "missing.txt", "out.txt"},
                    {},
                    "missing.txt file not found\n",
                    255,
                    in_only},
        CommandCase{
            "SlashArgumentIsAFile", {"/e", "in.txt"}, {}, "/e file not found\n", 255, in_only},
        CommandCase{"OutputCannotBeOpened",
                    {"in.txt", "nodir/out.txt"},
                    {},
                    "Couldn't open nodir/out.txt for output: No such file or directory\n",
                    255,
                    in_only},
        CommandCase{"DirectoryInputKeepsOldOutput",
                    {"-e", "d", "out.txt"},
                    {{"d", "/"}, {"out.txt", "old\n"}},
                    "Error reading d: Is a directory\n",
                    255,
                    {{"d", "/"}, {"out.txt", "old\n"}}},
        CommandCase{"FullDevice",
                    {"-e", "in.txt", "/dev/full"},
                    {},
                    "Error writing /dev/full: No space left on device\n",
                    255,
                    in_only},

        // A named output: the old one replaced whole; a link stays a link and
        // the file it points at gets the result.
        CommandCase{"ExistingOutputReplaced",
                    {"in.txt", "out.txt"},
                    {{"in.txt", kInput}, {"out.txt", std::string(1000, 'z')}},
                    "",
                    0,
                    decoded_out},
        CommandCase{"OutputThroughALink",
                    {"-e", "in.txt", "link.txt"},
                    {{"in.txt", kInput},
                     {"link.txt", "-> sub/real.txt"},
                     {"sub", "/"},
                     {"sub/real.txt", "old\n"}},
                    "",
                    0,
                    {{"in.txt", kInput},
                     {"link.txt", "-> sub/real.txt"},
                     {"sub", "/"},
                     {"sub/real.txt", kEncoded}}},
        CommandCase{"OutputThroughADanglingLink",
                    {"-e", "in.txt", "link.txt"},
                    {{"in.txt", kInput}, {"link.txt", "-> new.txt"}},
                    "",
                    0,
                    {{"in.txt", kInput}, {"link.txt", "-> new.txt"}, {"new.txt", kEncoded}}}),
    [](const ::testing::TestParamInfo<CommandCase> &tested) { return tested.param.name; });

// Help, version and the usage text that cannot be written (a full device, a
// closed standard output) fail the run, and nothing is converted.
struct UnwrittenCase {
    const char *name;
    std::vector<std::string> args;
    bool closed; // standard output closed; else /dev/full
};

void PrintTo(const UnwrittenCase &c, std::ostream *os) { *os << c.name; }

class Unwritten : public ScratchDir, public ::testing::WithParamInterface<UnwrittenCase> {};

TEST_P(Unwritten, FailsAndConvertsNothing) {
    const UnwrittenCase &c = GetParam();
    write_file(path("in.txt"), kInput);
    Command options;
    if (c.closed) {
        options.before_exec = [] { return close(1) == 0; };
    } else {
        options.out = test_support::Output::file;
        options.out_path = "/dev/full";
    }
    Outcome r = run(c.args, options);
    EXPECT_EQ(r.exit_status(), 255);
    EXPECT_EQ(list_tree(dir_), in_only);
}

INSTANTIATE_TEST_SUITE_P(
    HelpAndVersion, Unwritten,
    ::testing::Values(UnwrittenCase{"VersionToAFullDevice", {"--version"}, false},
                      UnwrittenCase{"VersionToClosedOutput", {"--version"}, true},
                      UnwrittenCase{"HelpToAFullDevice", {"-h"}, false},
                      UnwrittenCase{"HelpToClosedOutput", {"-h"}, true},
                      UnwrittenCase{"UsageAloneToClosedOutput", {}, true},
                      UnwrittenCase{"UsageBeforeConvertingInPlace", {"-?", "in.txt"}, false}),
    [](const ::testing::TestParamInfo<UnwrittenCase> &tested) { return tested.param.name; });

// A message that cannot be written on standard output (closed, a full
// device, the stream the converted text failed on) is said on standard error:
// no failure goes without a word.
struct UnsaidCase {
    const char *name;
    std::vector<std::string> args;
    bool closed; // standard output closed; else /dev/full
    std::string err;
};

void PrintTo(const UnsaidCase &c, std::ostream *os) { *os << c.name; }

class Unsaid : public ScratchDir, public ::testing::WithParamInterface<UnsaidCase> {};

TEST_P(Unsaid, MessageOnStandardError) {
    const UnsaidCase &c = GetParam();
    write_file(path("in.txt"), kInput);
    test_support::Command command = hexcoat_command(c.args);
    command.cwd = dir_;
    command.err = test_support::Output::capture;
    if (c.closed) {
        command.before_exec = [] { return close(1) == 0; };
    } else {
        command.out = test_support::Output::file;
        command.out_path = "/dev/full";
    }
    const test_support::Outcome r = test_support::run(command);
    EXPECT_EQ(r.exit_status(), 255);
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(list_tree(dir_), in_only);
}

INSTANTIATE_TEST_SUITE_P(
    Failures, Unsaid,
    ::testing::Values(
        UnsaidCase{"NotFoundToAFullDevice", {"missing.txt"}, false, "missing.txt file not found\n"},
        UnsaidCase{
            "UnknownOptionToClosedOutput", {"-x", "in.txt"}, true, "hexcoat: unknown option -x\n"},
        UnsaidCase{"ClosedOutputNamed",
                   {"-e", "in.txt", "-"},
                   true,
                   "Couldn't open - for output: standard output is closed\n"},
        UnsaidCase{"ConversionToAFullDevice",
                   {"-e", "in.txt", "-"},
                   false,
                   "Error writing -: No space left on device\n"}),
    [](const ::testing::TestParamInfo<UnsaidCase> &tested) { return tested.param.name; });

TEST_F(NamedOutput, EmptyInputGivesEmptyOutput) {
    write_file(path("in.txt"), "");
    EXPECT_EQ(run({"-e", "in.txt", "out.txt"}).exit_status(), 0);
    EXPECT_EQ(run({"in.txt"}).exit_status(), 0);
    EXPECT_EQ(list_tree(dir_), (Tree{{"in.txt", ""}, {"out.txt", ""}}));
}

// The option array holds 64 entries and the file arguments are at most two
// besides the program's name.  A longer line is refused with its reason and the
// usage text, status 255: nothing is opened or created.
TEST_F(ArgumentLimits, SixtyFourOptionsAreTaken) {
    write_file(path("in.txt"), kInput);
    std::vector<std::string> args{"in.txt", "out.txt"};
    args.insert(args.end(), 63, "-d");
    args.push_back("-e");
    Outcome r = run(args);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.exit_status(), 0);
    EXPECT_EQ(list_tree(dir_), encoded_out);
}

TEST_F(ArgumentLimits, MoreThanSixtyFourOptionsAreRefused) {
    write_file(path("in.txt"), kInput);
    std::vector<std::string> args{"in.txt", "out.txt"};
    args.insert(args.end(), 65, "-e");
    Outcome r = run(args);
    EXPECT_EQ(r.out, refused("too many options"));
    EXPECT_EQ(r.exit_status(), 255);
    EXPECT_EQ(list_tree(dir_), in_only);
}

TEST_F(ArgumentLimits, SixtyFourFilesAreRefused) {
    write_file(path("in.txt"), kInput);
    std::vector<std::string> args{"-e", "in.txt", "out.txt"};
    for (int i = 0; i < 62; ++i) {
        args.push_back("extra" + std::to_string(i));
    }
    Outcome r = run(args);
    EXPECT_EQ(r.out, refused("too many file arguments"));
    EXPECT_EQ(r.exit_status(), 255);
    EXPECT_EQ(list_tree(dir_), in_only);
}

} // namespace
} // namespace hexcoat_test
