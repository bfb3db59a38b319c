// Lines too long for the record buffer end the program through abort, after
// the output of the records before them and the FATAL ERROR line.
#include "harness.h"

#include <gtest/gtest.h>

#include <csignal>
#include <ostream>
#include <string>

namespace fldprobe_test {
namespace {

const char out_of_memory[] = "FATAL ERROR stdin -- out of memory\n";

TEST(Fatal, OverlongLineAbortsAfterEarlierRecords) {
    const Outcome run = run_fldprobe(good_record + std::string(70000, '7') + "\n" + good_record);
    EXPECT_EQ(run.out, good_output() + out_of_memory);
    EXPECT_EQ(run.err, "");
    EXPECT_TRUE(killed_by(run, SIGABRT)) << describe_status(run);
}

TEST(Fatal, OverlongFirstLinePrintsOnlyTheFatalError) {
    const Outcome run = run_fldprobe(std::string(100000, ','));
    EXPECT_EQ(run.out, out_of_memory);
    EXPECT_EQ(run.err, "");
    EXPECT_TRUE(killed_by(run, SIGABRT)) << describe_status(run);
}

// The record buffer starts at 80 characters and grows by 20 up to 65520, the
// last step below the largest capacity, 65534: it holds a line of 65518
// characters and its LF.  One character more needs a step past the limit.
struct LengthCase {
    const char *name;
    size_t characters;
    bool line_feed;
    bool fits;
};

void PrintTo(const LengthCase &c, std::ostream *os) {
    *os << c.name << ": " << c.characters << " characters"
        << (c.line_feed ? " and a line feed" : "") << (c.fits ? ", fits" : ", aborts");
}

class LineLength : public ::testing::TestWithParam<LengthCase> {};

TEST_P(LineLength, FitsOrAborts) {
    const LengthCase &c = GetParam();
    const std::string prefix = "1,2,3,4,5,6,Y,";
    const std::string text = prefix + std::string(c.characters - prefix.size(), 's');
    const Outcome run = run_fldprobe(text + (c.line_feed ? "\n" : ""));
    EXPECT_EQ(run.err, "");
    if (c.fits) {
        EXPECT_EQ(run.out, record_output(text, "",
                                         {"1", "2", "3", "4", "5.00000e+00", "6.00000000000000e+00",
                                          "Y", text.substr(prefix.size())}));
        EXPECT_TRUE(exited_with(run, 0)) << describe_status(run);
    } else {
        EXPECT_EQ(run.out, out_of_memory);
        EXPECT_TRUE(killed_by(run, SIGABRT)) << describe_status(run);
    }
}

const LengthCase length_cases[] = {
    {"LongestLineWithLineFeed", 65518, true, true},
    {"OneMoreWithLineFeed", 65519, true, false},
    {"LongestLastLineWithoutLineFeed", 65519, false, true},
    {"OneMoreWithoutLineFeed", 65520, false, false},
};
INSTANTIATE_TEST_SUITE_P(Fatal, LineLength, ::testing::ValuesIn(length_cases),
                         [](const auto &tested) { return std::string(tested.param.name); });

} // namespace
} // namespace fldprobe_test
