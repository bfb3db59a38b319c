// The conversions: encode and decode vectors, line ends, and decoding the
// encoder's output over many generated inputs.
#include "run_support.h"

#include <cstdlib>
#include <iostream>
#include <ostream>
#include <random>
#include <string>
#include <vector>

#include <unistd.h>

namespace hexcoat_test {
namespace {

using namespace std::string_literals;

enum class Mode { Encode, EncodeCrlf, Decode };

struct Vector {
    const char *name;
    Mode mode;
    std::string input;
    std::string output;
};

std::string a(std::size_t n) { return std::string(n, 'a'); }

void PrintTo(const Vector &v, std::ostream *os) { *os << v.name; }

class Vectors : public ScratchDir, public ::testing::WithParamInterface<Vector> {};
using LineEnds = ScratchDir;
using RoundTrip = ScratchDir;
using Example = ScratchDir;

TEST_P(Vectors, NamedOutputHoldsExactBytes) {
    const Vector &v = GetParam();
    write_file(path("in.txt"), v.input);
    std::vector<std::string> args{"in.txt", "out.txt"};
    if (v.mode == Mode::EncodeCrlf) {
        args.insert(args.begin(), "--crlf");
    }
    if (v.mode != Mode::Decode) {
        args.insert(args.begin(), "-e");
    }
    Outcome r = run(args);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.exit_status(), 0);
    EXPECT_EQ(read_file(path("out.txt")), v.output);
    EXPECT_EQ(read_file(path("in.txt")), v.input);
}

auto vector_name = [](const ::testing::TestParamInfo<Vector> &info) { return info.param.name; };

INSTANTIATE_TEST_SUITE_P(
    Decode, Vectors,
    ::testing::Values(Vector{"Escapes", Mode::Decode, "=41=42=43", "ABC"},
                      Vector{"EitherCase", Mode::Decode, "=4a=4A=e9=aF", "JJ\xe9\xaf"},
                      Vector{"EqualsAndLineFeedBytes", Mode::Decode, "=3D=0A", "=\n"},
                      Vector{"SoftLineBreakJoins", Mode::Decode, "abc=\ndef", "abcdef"},
                      Vector{"ProtectedTrailingSpace", Mode::Decode, "x =\n\n", "x \n"},
                      Vector{"NotHexFirst", Mode::Decode, "=G1", "=G1"},
                      Vector{"NotHexSecond", Mode::Decode, "=4G", "=4G"},
                      Vector{"SecondEqualsIsData", Mode::Decode, "== ", "== "},
                      Vector{"EqualsEndsEscape", Mode::Decode, "=4=41", "=4=41"},
                      Vector{"SpaceBeforeLineFeedIsNoBreak", Mode::Decode, "= \n", "= \n"},
                      Vector{"HalfEscapeThenLineFeedVanishes", Mode::Decode, "=4\n", ""},
                      Vector{"HalfEscapeNotCarried", Mode::Decode, "=4\n=41", "A"},
                      Vector{"BrokenThenGood", Mode::Decode, "=4G=41", "=4GA"},
                      Vector{"EqualsAtEndDropped", Mode::Decode, "abc=", "abc"},
                      Vector{"HalfEscapeAtEndDropped", Mode::Decode, "abc=4", "abc"},
                      Vector{"EightBitBytesCopied", Mode::Decode, "\xff\x80 z\xff",
                             "\xff\x80 z\xff"},
                      Vector{"Empty", Mode::Decode, "", ""},
                      // CR LF arrives as one line feed; other carriage returns and Ctrl-Z are
                      // data, and escaped bytes are written as they are.
                      Vector{"CrLfLineEnds", Mode::Decode, "a\r\nb\r\n", "a\nb\n"},
                      Vector{"CrLfSoftLineBreak", Mode::Decode, "abc=\r\ndef=4\r\n", "abcdef"},
                      Vector{"LoneCarriageReturns", Mode::Decode, "a\rb\r\r\n", "a\rb\r\n"},
                      Vector{"CarriageReturnAtEnd", Mode::Decode, "a\r", "a\r"},
                      Vector{"CtrlZIsData", Mode::Decode,
                             "a\x1a"
                             "b\n",
                             "a\x1a"
                             "b\n"},
                      Vector{"EscapedCrLfWritten", Mode::Decode, "=0D=0A", "\r\n"}),
    vector_name);

INSTANTIATE_TEST_SUITE_P(
    Encode, Vectors,
    ::testing::Values(
        Vector{"EqualsEscaped", Mode::Encode, "a=b\n", "a=3Db\n"},
        Vector{"EqualsBeforeLineFeed", Mode::Encode, "=\n", "=3D\n"},
        Vector{"DotFirstInInputCopied", Mode::Encode, ".\n", ".\n"},
        Vector{"DotAfterLineFeedEscaped", Mode::Encode, "x\n.\n", "x\n=2E\n"},
        Vector{"DotAfterLeadingLineFeed", Mode::Encode, "\n.x.\n", "\n=2Ex.\n"},
        Vector{"TrailingSpace", Mode::Encode, "x \n", "x =\n\n"},
        Vector{"TrailingTab", Mode::Encode, "x\t\n", "x\t=\n\n"},
        Vector{"TrailingWhiteSpaceRun", Mode::Encode, "x  \t\n", "x  \t=\n\n"},
        Vector{"ByteClasses", Mode::Encode, "\x7f\x80\xff\x00\x0c\tz\n"s, "\x7f=80=FF=00=0C\tz\n"},
        Vector{"AllEscapesUpperCase", Mode::Encode, "\xab\xcd\xef\x1f", "=AB=CD=EF=1F"},
        Vector{"Line71Unchanged", Mode::Encode, a(71) + "\n", a(71) + "\n"},
        Vector{"Line72Breaks", Mode::Encode, a(72) + "\n", a(72) + "=\n\n"},
        Vector{"Line75", Mode::Encode, a(75) + "\n", a(72) + "=\n" + a(3) + "\n"},
        Vector{"Line76", Mode::Encode, a(76) + "\n", a(72) + "=\n" + a(4) + "\n"},
        Vector{"Line100", Mode::Encode, a(100) + "\n", a(72) + "=\n" + a(28) + "\n"},
        Vector{"Line144NoFinalLineFeed", Mode::Encode, a(144), a(72) + "=\n" + a(72) + "=\n"},
        Vector{"EscapeReaches71", Mode::Encode, a(68) + "\xe9\n", a(68) + "=E9\n"},
        Vector{"EscapeReaches72", Mode::Encode, a(69) + "\xe9\n", a(69) + "=E9=\n\n"},
        Vector{"EscapeNotSplit", Mode::Encode, a(71) + "\xe9\n", a(71) + "=E9=\n\n"},
        Vector{"SpaceAt72ThenLineFeed", Mode::Encode, a(71) + " \n", a(71) + " =\n=\n\n"},
        Vector{"DotAfterSoftBreakCopied", Mode::Encode, a(72) + ".x\n", a(72) + "=\n.x\n"},
        Vector{"TrailingSpaceAtEndUnprotected", Mode::Encode, "x\nabc ", "x\nabc "},
        Vector{"Empty", Mode::Encode, "", ""},
        // CR LF arrives as one line feed; other carriage returns and Ctrl-Z are
        // data and are escaped.
        Vector{"CrLfLineEnds", Mode::Encode, "a\r\n.b \r\n", "a\n=2Eb =\n\n"},
        Vector{"LoneCarriageReturns", Mode::Encode, "a\rb\r\r\n", "a=0Db=0D\n"},
        Vector{"CarriageReturnAtEnd", Mode::Encode, "a\r", "a=0D"},
        // --crlf: every line feed written, soft line breaks' too, after a CR.
        Vector{"CrlfLineEnds", Mode::EncodeCrlf, "a\n\nb\n", "a\r\n\r\nb\r\n"},
        Vector{"CrlfSoftLineBreak", Mode::EncodeCrlf, a(100) + "\n",
               a(72) + "=\r\n" + a(28) + "\r\n"},
        Vector{"CrlfTrailingSpace", Mode::EncodeCrlf, "x \n", "x =\r\n\r\n"},
        Vector{"CrlfSpaceAt72", Mode::EncodeCrlf, a(71) + " \n", a(71) + " =\r\n=\r\n\r\n"},
        Vector{"CrlfInputCrLf", Mode::EncodeCrlf, "a\r\n.b\r\n", "a\r\n=2Eb\r\n"},
        Vector{"CrlfLoneCarriageReturn", Mode::EncodeCrlf, "a\rb\n", "a=0Db\r\n"},
        Vector{"CrlfNoFinalLineFeed", Mode::EncodeCrlf, "x\nabc ", "x\r\nabc "},
        Vector{"CtrlZIsData", Mode::Encode,
               "a\x1a"
               "b\n",
               "a=1Ab\n"}),
    vector_name);

// Runs over several read buffers: a carriage return held back at the end of one
// read must join the line feed at the start of the next, or stay data.
TEST_F(LineEnds, CarriageReturnsAcrossReads) {
    const std::size_t pairs = 600000;
    std::string crlf;
    for (std::size_t i = 0; i < pairs; ++i) {
        crlf += "\r\n";
    }
    struct Case {
        std::string input;
        std::string decoded;
    };
    const Case cases[] = {
        {crlf, std::string(pairs, '\n')},
        {"x" + crlf, "x" + std::string(pairs, '\n')},
        {std::string(2 * pairs, '\r') + "\n", std::string(2 * pairs - 1, '\r') + "\n"},
    };
    for (const Case &c : cases) {
        write_file(path("in.txt"), c.input);
        ASSERT_EQ(run({"in.txt", "out.txt"}).exit_status(), 0);
        EXPECT_TRUE(read_file(path("out.txt")) == c.decoded) << "input size " << c.input.size();
    }
}

// A generated input: short and long lines of letters, white space, '=', '.',
// carriage returns, line feeds and 8-bit bytes, weighted toward the rules' edges.
std::string generate(std::mt19937 &rng) {
    static const char kinds[] = "aaaaaaaa  \t\n\n\n..==\r\x1a\x7f";
    std::uniform_int_distribution<int> length(0, 400);
    std::uniform_int_distribution<int> pick(0, sizeof kinds - 2);
    std::uniform_int_distribution<int> byte(0, 255);
    std::uniform_int_distribution<int> percent(0, 99);
    std::string text;
    int n = length(rng);
    if (percent(rng) < 10) {
        n *= 10;
    }
    for (int i = 0; i < n; ++i) {
        text += percent(rng) < 10 ? static_cast<char>(byte(rng)) : kinds[pick(rng)];
    }
    return text;
}

// What every encoded text looks like: only TAB, line feed and printable ASCII,
// lines of at most 75 characters, and no white space right before a line feed.
void expect_well_formed(const std::string &encoded) {
    std::size_t line_start = 0;
    for (std::size_t i = 0; i < encoded.size(); ++i) {
        auto c = static_cast<unsigned char>(encoded[i]);
        ASSERT_TRUE(c == '\t' || c == '\n' || (c >= 0x20 && c <= 0x7F)) << "byte " << i;
        if (c == '\n') {
            ASSERT_LE(i - line_start, 75U) << "line ending at " << i;
            ASSERT_TRUE(i == line_start || (encoded[i - 1] != ' ' && encoded[i - 1] != '\t'))
                << "white space before line feed at " << i;
            line_start = i + 1;
        }
    }
    ASSERT_LE(encoded.size() - line_start, 75U);
}

TEST_F(RoundTrip, DecodingTheEncodingGivesTheInputBack) {
    std::mt19937 rng(20240601);
    for (int round = 0; round < 150; ++round) {
        std::string input = generate(rng);
        write_file(path("in.txt"), input);
        ASSERT_EQ(run({"-e", "in.txt", "enc.txt"}).exit_status(), 0);
        ASSERT_EQ(run({"enc.txt", "dec.txt"}).exit_status(), 0);
        std::string encoded = read_file(path("enc.txt"));
        expect_well_formed(encoded);
        ASSERT_EQ(read_file(path("dec.txt")), fold_crlf(input)) << "round " << round;
    }
}

// With --crlf every line ends in CR LF, no line is longer than 76 characters
// before it, and decoding gives the input back.
TEST_F(RoundTrip, CrlfEncodingDecodesToTheInput) {
    std::mt19937 rng(20270102);
    for (int round = 0; round < 60; ++round) {
        std::string input = generate(rng);
        write_file(path("in.txt"), input);
        ASSERT_EQ(run({"-e", "--crlf", "in.txt", "enc.txt"}).exit_status(), 0);
        const std::string encoded = read_file(path("enc.txt"));
        std::size_t line_start = 0;
        for (std::size_t i = 0; i < encoded.size(); ++i) {
            if (encoded[i] == '\n') {
                ASSERT_TRUE(i > 0 && encoded[i - 1] == '\r') << "round " << round << ", byte " << i;
                ASSERT_LE(i - 1 - line_start, 76U) << "round " << round << ", byte " << i;
                line_start = i + 1;
            } else if (encoded[i] == '\r') {
                ASSERT_TRUE(i + 1 < encoded.size() && encoded[i + 1] == '\n') << "round " << round;
            }
        }
        ASSERT_EQ(run({"enc.txt", "dec.txt"}).exit_status(), 0);
        ASSERT_EQ(read_file(path("dec.txt")), fold_crlf(input)) << "round " << round;
    }
}

// Each conversion loop the processor has (--simd) gives the portable loop's
// bytes for some megabytes of generated text, both ways; one it lacks is
// refused, and skipped here.
TEST_F(RoundTrip, EveryLoopGivesThePortableBytes) {
    std::mt19937 rng(20270101);
    std::string input;
    while (input.size() < (3U << 20)) {
        input += generate(rng);
    }
    write_file(path("in.txt"), input);
    ASSERT_EQ(run({"--simd=portable", "-e", "in.txt", "enc.txt"}).exit_status(), 0);
    ASSERT_EQ(run({"--simd=portable", "enc.txt", "dec.txt"}).exit_status(), 0);
    const std::string encoded = read_file(path("enc.txt"));
    const std::string decoded = read_file(path("dec.txt"));
    for (const char *loop : {"avx512", "avx2"}) {
        const std::string option = std::string("--simd=") + loop;
        Outcome r = run({option, "-e", "in.txt", "loop.txt"});
        if (r.exit_status() == 255) {
            EXPECT_EQ(r.out, "hexcoat: " + option + ": this processor lacks the instructions\n");
            std::cout << "skipped: this processor has no " << loop << " loop\n";
            continue;
        }
        ASSERT_EQ(r.exit_status(), 0) << loop;
        EXPECT_TRUE(read_file(path("loop.txt")) == encoded) << loop << " encoding";
        ASSERT_EQ(run({option, "enc.txt", "loop.txt"}).exit_status(), 0) << loop;
        EXPECT_TRUE(read_file(path("loop.txt")) == decoded) << loop << " decoding";
    }
}

// The loops a processor without AVX-512, or without AVX2, has: run on the
// processors qemu-x86_64 stands in for, --simd refuses the loops each lacks,
// takes those it has, and the default gives the portable bytes.  Skipped
// where qemu-x86_64 is not installed (./setup --cross installs it) or the
// program is not built for x86-64, or is built with AddressSanitizer, which
// qemu-x86_64 cannot run.
TEST_F(RoundTrip, EachProcessorTakesOnlyTheLoopsItHas) {
#if !defined(__x86_64__)
    GTEST_SKIP() << "not an x86-64 program";
#elif defined(HEXCOAT_SANITIZED)
    GTEST_SKIP() << "qemu-x86_64 cannot run a program built with AddressSanitizer";
#else
    std::string qemu;
    const char *const search = std::getenv("PATH");
    for (std::string rest = search != nullptr ? search : ""; qemu.empty() && !rest.empty();) {
        const std::size_t colon = rest.find(':');
        const std::string candidate = rest.substr(0, colon) + "/qemu-x86_64";
        if (access(candidate.c_str(), X_OK) == 0) {
            qemu = candidate;
        }
        rest = colon == std::string::npos ? "" : rest.substr(colon + 1);
    }
    if (qemu.empty()) {
        GTEST_SKIP() << "qemu-x86_64 is not installed";
    }
    std::mt19937 rng(20270103);
    std::string input;
    while (input.size() < (200U << 10)) {
        input += generate(rng);
    }
    write_file(path("in.txt"), input);
    ASSERT_EQ(run({"--simd=portable", "-e", "in.txt", "enc.txt"}).exit_status(), 0);
    const std::string encoded = read_file(path("enc.txt"));
    const std::string decoded = fold_crlf(input);
    static const struct {
        const char *name;
        const char *cpu;
        std::vector<std::string> has;
        std::vector<std::string> lacks;
    } processors[] = {
        {"avx2_without_avx512",
         "Haswell",
         {"", "--simd=portable", "--simd=avx2"},
         {"--simd=avx512"}},
        {"sse4_only", "Westmere", {"", "--simd=portable"}, {"--simd=avx2", "--simd=avx512"}},
        {"avx2_without_bmi2", "Haswell,-bmi2", {"", "--simd=portable"}, {"--simd=avx2"}},
        {"bmi2_without_avx2", "Haswell,-avx2", {"", "--simd=portable"}, {"--simd=avx2"}},
    };
    for (const auto &row : processors) {
        const auto on_it = [&](const std::string &option, const std::vector<std::string> &args) {
            Command command({qemu, "-cpu", row.cpu, HEXCOAT_PATH});
            if (!option.empty()) {
                command.argv.push_back(option);
            }
            command.argv.insert(command.argv.end(), args.begin(), args.end());
            return test_support::run(command); // qemu's warnings go to the captured stderr
        };
        for (const std::string &option : row.has) {
            ASSERT_EQ(on_it(option, {"-e", path("in.txt"), path("loop.txt")}).exit_status(), 0)
                << row.name << " " << option;
            EXPECT_TRUE(read_file(path("loop.txt")) == encoded) << row.name << " " << option;
            ASSERT_EQ(on_it(option, {path("enc.txt"), path("loop.txt")}).exit_status(), 0)
                << row.name << " " << option;
            EXPECT_TRUE(read_file(path("loop.txt")) == decoded) << row.name << " " << option;
        }
        for (const std::string &option : row.lacks) {
            const Outcome r = on_it(option, {"-e", path("in.txt"), path("loop.txt")});
            EXPECT_EQ(r.exit_status(), 255) << row.name << " " << option;
            EXPECT_EQ(r.out, "hexcoat: " + option + ": this processor lacks the instructions\n")
                << row.name;
        }
    }
#endif
}

// Some megabytes of generated text: a regular file is read ahead while the
// conversion runs and a pipe is not, and both write behind it.  The two give the
// same bytes, and decoding them gives the text back.
TEST_F(RoundTrip, LargeFileAndPipeAgree) {
    std::mt19937 rng(20261222);
    std::string input;
    while (input.size() < (3U << 20)) {
        input += generate(rng);
    }
    write_file(path("in.txt"), input);
    ASSERT_EQ(run({"-e", "in.txt", "enc.txt"}).exit_status(), 0);
    Command piped;
    piped.in = Input::data;
    piped.input = input;
    ASSERT_EQ(run({"-e", "/dev/stdin", "piped.txt"}, piped).exit_status(), 0);
    const std::string encoded = read_file(path("enc.txt"));
    EXPECT_TRUE(read_file(path("piped.txt")) == encoded);
    expect_well_formed(encoded);
    ASSERT_EQ(run({"enc.txt", "dec.txt"}).exit_status(), 0);
    EXPECT_TRUE(read_file(path("dec.txt")) == fold_crlf(input));
}

// The sample in examples/ and its encoded form, both ways.
TEST_F(Example, EncodesAndDecodes) {
    const std::string sample = read_file(HEXCOAT_EXAMPLES "/sample.txt");
    const std::string encoded = read_file(HEXCOAT_EXAMPLES "/sample.qp");
    write_file(path("sample.txt"), sample);
    ASSERT_EQ(run({"-e", "sample.txt", "sample.qp"}).exit_status(), 0);
    EXPECT_EQ(read_file(path("sample.qp")), encoded);
    ASSERT_EQ(run({"sample.qp"}).exit_status(), 0);
    EXPECT_EQ(read_file(path("sample.qp")), sample);
}

} // namespace
} // namespace hexcoat_test
