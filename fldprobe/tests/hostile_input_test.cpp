// Hostile input, end to end: whatever the bytes, every record read yields its
// eight values (with diagnostics), or the run ends on a documented fatal path
// with its message; never a crash, a hang, or output that breaks off.
#include "harness.h"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <thread>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>
#include <ostream>
#include <string>

namespace fldprobe_test {
namespace {

using namespace std::string_literals;

const char out_of_memory[] = "FATAL ERROR stdin -- out of memory\n";

size_t count(const std::string &text, const std::string &piece) {
    size_t n = 0;
    for (size_t at = text.find(piece); at != std::string::npos; at = text.find(piece, at + 1)) {
        ++n;
    }
    return n;
}

// Records in the input: lines ended by LF, and a last one without.
size_t records_in(const std::string &input) {
    size_t n = count(input, "\n");
    if (!input.empty() && input.back() != '\n') {
        ++n;
    }
    return n;
}

std::string every_byte_value() {
    std::string s;
    for (int round = 0; round < 3; ++round) {
        for (int b = 0; b < 256; ++b) {
            s += static_cast<char>(b);
            if (b % 7 == 0) {
                s += ',';
            }
            if (b % 11 == 0) {
                s += '"';
            }
        }
    }
    return s;
}

struct HostileCase {
    const char *name;
    std::string input;
    bool aborts; // ends on the out-of-memory fatal path
};

void PrintTo(const HostileCase &c, std::ostream *os) {
    *os << c.name << " " << test_support::quoted(c.input) << (c.aborts ? ", aborts" : "");
}

class Hostile : public ::testing::TestWithParam<HostileCase> {};

TEST_P(Hostile, EveryRecordYieldsEightValuesOrAFatalLine) {
    const HostileCase &c = GetParam();
    const Outcome run = run_fldprobe(c.input);
    EXPECT_FALSE(run.timed_out);
    EXPECT_EQ(run.err, "");
    if (c.aborts) {
        EXPECT_TRUE(killed_by(run, SIGABRT)) << describe_status(run);
        ASSERT_GE(run.out.size(), sizeof out_of_memory - 1);
        EXPECT_EQ(run.out.substr(run.out.size() - (sizeof out_of_memory - 1)), out_of_memory);
        return;
    }
    EXPECT_TRUE(exited_with(run, 0)) << describe_status(run);
    const size_t records = records_in(c.input);
    EXPECT_EQ(count(run.out, "\n         Integer field: "), records);
    EXPECT_EQ(count(run.out, "\n          String field: "), records);
    // The output ends with the last record's blank line, not part-way.
    if (records > 0) {
        ASSERT_GE(run.out.size(), 2u);
        EXPECT_EQ(run.out.substr(run.out.size() - 2), "\n\n");
    } else {
        EXPECT_EQ(run.out, "");
    }
}

const HostileCase hostile_cases[] = {
    {"Line65533Characters", std::string(65533, 'x') + "\n", true},
    {"Line65534Characters", std::string(65534, 'x') + "\n", true},
    {"Line65535Characters", std::string(65535, 'x') + "\n", true},
    {"Line70000Characters", std::string(70000, 'x') + "\n", true},
    {"Line70000CharactersWithoutLineFeed", std::string(70000, ','), true},
    {"NulBytesInFields", "1\0002,3,4\000,5,6,7,Y,a\000b\n\000\000\n"s, false},
    {"OnlyNulBytes", std::string(300, '\0'), false},
    {"EveryByteValue", every_byte_value(), false},
    {"OnlyCarriageReturns", std::string(5000, '\r'), false},
    {"CarriageReturnLines", std::string(200, '\r') + "\n\r\n\r\r\n", false},
    {"OnlyLineFeeds", std::string(500, '\n'), false},
    {"OnlyQuotes", std::string(999, '"') + "\n" + std::string(1000, '"') + "\n", false},
    {"OnlyCommas", std::string(60000, ',') + "\n", false},
    {"ManyShortRecords",
     [] {
         std::string s;
         for (int k = 0; k < 3000; ++k) {
             s += std::to_string(k) + ",x\n";
         }
         return s;
     }(),
     false},
};
INSTANTIATE_TEST_SUITE_P(Inputs, Hostile, ::testing::ValuesIn(hostile_cases),
                         [](const auto &tested) { return std::string(tested.param.name); });

// A read error is not the end of the input: reading a directory reports the
// error and ends with status 1, instead of passing for an empty input.
TEST(Hostile, DirectoryAsInputIsAReadError) {
    TempDir dir("fldprobe-test");
    const Outcome run = run_fldprobe_on_file(dir.file(""));
    EXPECT_EQ(run.out, "ERROR reading stdin: Is a directory\n");
    EXPECT_EQ(run.err, "");
    EXPECT_TRUE(exited_with(run, 1)) << describe_status(run);
}

// A standard input left non-blocking by another program: "not yet" is
// waited out, not taken for a read error, and the line it cut short is read
// whole, numbered as its line.  The output is that of the same input from a
// file.
TEST(Hostile, NonBlockingInputIsWaitedFor) {
    const std::vector<std::string> pieces = {"1,2,3", ",4,5,6,Y,ok\nx,2,3,4,5,6,Y,", "ok\n"};
    std::string whole;
    for (const std::string &piece : pieces) {
        whole += piece;
    }
    const Outcome from_file = run_fldprobe(whole);
    ASSERT_TRUE(exited_with(from_file, 0)) << describe_status(from_file);

    test_support::Command command = fldprobe_command();
    command.in = test_support::Input::data;
    command.before_exec = [] { return fcntl(0, F_SETFL, fcntl(0, F_GETFL) | O_NONBLOCK) == 0; };
    test_support::Process run = test_support::start(command);
    for (const std::string &piece : pieces) {
        if (write(run.input_fd(), piece.data(), piece.size()) !=
            static_cast<ssize_t>(piece.size())) {
            break; // it gave up: the output says why
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(100)); // the read meets EAGAIN
    }
    run.close_input();
    std::string out;
    char buffer[4096];
    for (ssize_t n; (n = read(run.output_fd(), buffer, sizeof buffer)) != 0;) {
        ASSERT_GT(n, 0);
        out.append(buffer, static_cast<size_t>(n));
    }
    const int status = run.wait();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    EXPECT_EQ(out, from_file.out);
}

// Output that cannot be written fails the run: exit status 1, not 0.
TEST(Hostile, FullOutputDeviceFailsTheRun) {
    TempDir dir("fldprobe-test");
    dir.write("in", "1,2,3,4,5,6,Y,ok\n");
    test_support::Command command = fldprobe_command();
    command.in = test_support::Input::file;
    command.input = dir.file("in");
    command.out = test_support::Output::file;
    command.out_path = "/dev/full";
    const Outcome run = test_support::run(command);
    EXPECT_TRUE(exited_with(run, 1)) << describe_status(run);
}

} // namespace
} // namespace fldprobe_test
