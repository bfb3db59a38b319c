// Binary mode: bytes taken as they are, so that every file, carriage returns and
// all, comes back byte for byte from its encoding.
#include "run_support.h"

#include <algorithm>
#include <filesystem>
#include <ostream>
#include <string>
#include <vector>

namespace hexcoat_test {
namespace {

using namespace std::string_literals;

// Feeds byte strings through the encoder and then the decoder, both in binary mode, and requires
// the original bytes back. Fixed inputs and executables found on the machine share one round-trip
// helper, which works on files in the scratch directory. The encoded text is also checked in
// between, since a raw carriage return there could be lost in transit even if this decoder kept
// it.
struct BinaryCase {
    const char *name;
    std::string bytes;
};

void PrintTo(const BinaryCase &c, std::ostream *os) { *os << c.name; }

// Doubling the 256 values gives 512 bytes and also puts byte 255 right before byte 0.
std::string all_bytes() {
    std::string bytes;
    for (int i = 0; i < 256; ++i) {
        bytes += static_cast<char>(i);
    }
    return bytes + bytes;
}

class Binary : public ScratchDir, public ::testing::WithParamInterface<BinaryCase> {
  protected:
    // Encodes with -e -b, decodes with -b, and checks that the bytes came back.
    void round_trip(const std::string &bytes) {
        write_file(path("f"), bytes);
        Outcome encoded = run({"-e", "-b", "f", "f.qp"});
        ASSERT_EQ(encoded.exit_status(), 0) << encoded.out;
        const std::string qp = read_file(path("f.qp"));
        EXPECT_EQ(qp.find('\r'), std::string::npos) << "a carriage return was not escaped";
        Outcome decoded = run({"-b", "f.qp", "g"});
        ASSERT_EQ(decoded.exit_status(), 0) << decoded.out;
        EXPECT_TRUE(read_file(path("g")) == bytes) << "the decoding differs from the input";
    }
};

TEST_P(Binary, RoundTripsByteForByte) { round_trip(GetParam().bytes); }

INSTANTIATE_TEST_SUITE_P(
    Inputs, Binary,
    ::testing::Values(BinaryCase{"CrLf", "one\r\ntwo\r\n"}, BinaryCase{"CrCrLf", "a\r\r\nb"},
                      BinaryCase{"CrAtTheVeryEnd", "abc\r"}, BinaryCase{"LoneCr", "\r"},
                      BinaryCase{"CrLfAfterWhiteSpace", "x \r\ny\t\r\n"},
                      BinaryCase{"TrailingBlanks", "x \ny\t\nz  \t \n"},
                      BinaryCase{"TrailingBlanksAtTheEnd", "x\n \t "},
                      BinaryCase{"AllByteValues", all_bytes()},
                      BinaryCase{"CrLfAtTheLineLimit",
                                 std::string(71, 'a') + "\r\n" + std::string(70, 'b') + " \r\n"},
                      BinaryCase{"CrLfAcrossReadBuffers",
                                 std::string((1u << 18) - 1, 'c') + "\r\n" +
                                     std::string((1u << 17) - 1, 'd') + "\r\r\n"},
                      BinaryCase{"EscapesAndSoftBreaksAsData", "=41=\n=\r\n.\r\n"s}),
    [](const ::testing::TestParamInfo<BinaryCase> &tested) { return tested.param.name; });

// The machine's own programs: the first 30 executables (ELF files) of /usr/bin
// by name, up to a few mebibytes each.
TEST_F(Binary, ProgramsOfTheMachineRoundTrip) {
    namespace fs = std::filesystem;
    std::vector<fs::path> candidates;
    std::error_code error;
    // With the error code, a directory that cannot be opened gives an empty loop, and the test
    // ends as skipped.
    for (const auto &entry : fs::directory_iterator("/usr/bin", error)) {
        // A failed file_size returns the largest value, so such an entry fails the size limit too.
        if (entry.is_regular_file(error) && !entry.is_symlink(error) &&
            entry.file_size(error) <= (4u << 20)) {
            candidates.push_back(entry.path());
        }
    }
    // Directory order is unspecified; sorting makes the choice repeatable.
    std::sort(candidates.begin(), candidates.end());
    int tried = 0;
    for (const auto &program : candidates) {
        std::string bytes;
        try {
            bytes = read_file(program.string());
        } catch (const std::exception &) {
            continue; // not readable by this user
        }
        // Searching backwards from position 0 can match only at the start.
        if (bytes.rfind("\177ELF", 0) != 0) {
            continue;
        }
        SCOPED_TRACE(program.string());
        // A failed ASSERT leaves only the helper, so the loop goes on and the program still
        // counts.
        round_trip(bytes);
        if (++tried == 30) {
            break;
        }
    }
    if (tried < 10) {
        GTEST_SKIP() << "only " << tried << " programs in /usr/bin";
    }
}

} // namespace
} // namespace hexcoat_test
