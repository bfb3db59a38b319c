// On a terminal fldprobe prints its banner and does not echo the records.
#include "harness.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <termios.h>
#include <unistd.h>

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

// What a user sees: fldprobe on a terminal that echoes what is typed, each
// line typed once the output before it is out (the last followed by the
// end-of-file character), so that the screen holds, in order, the banner,
// then each typed line's echo and the output it brings.  `screen` is the
// terminal's output after the banner.  With `redirect` set, the child
// calls it before exec to send standard output elsewhere (the banner too),
// and all is typed at once.
struct EchoedRun {
    std::string screen;
    int wait_status = -1;
};

// Reads the terminal into `screen` until `done(screen)` (null: until the
// program has closed the terminal); false when a minute passes first.
bool read_terminal(int fd, std::string &screen,
                   const std::function<bool(const std::string &)> &done) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!done || !done(screen)) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        pollfd ready{fd, POLLIN, 0};
        if (left.count() <= 0 || poll(&ready, 1, static_cast<int>(left.count()) + 1) == 0) {
            return false;
        }
        char chunk[4096];
        const ssize_t got = read(fd, chunk, sizeof chunk);
        if (got > 0) {
            screen.append(chunk, static_cast<size_t>(got));
        } else if (got == 0 || (errno != EINTR && errno != EAGAIN)) {
            return !done; // EIO: the program has closed the terminal
        }
    }
    return true;
}

EchoedRun type_on_echoing_terminal(const std::vector<std::string> &lines,
                                   const std::function<bool()> &redirect = nullptr) {
    test_support::Command command = fldprobe_command();
    command.in = test_support::Input::terminal;
    command.before_exec = redirect;
    test_support::Process process = test_support::start(command);
    EchoedRun run;
    const int terminal = process.output_fd();
    const bool on_screen = !redirect;
    if (on_screen) {
        EXPECT_TRUE(read_terminal(terminal, run.screen,
                                  [](const std::string &screen) {
                                      return screen.find("You may begin now.\r\n\r\n") !=
                                             std::string::npos;
                                  }))
            << "no banner: " << test_support::quoted(run.screen, 400);
        run.screen.clear();
    }
    termios settings{};
    tcgetattr(terminal, &settings);
    settings.c_lflag |= ECHO;
    tcsetattr(terminal, TCSANOW, &settings);
    for (size_t i = 0; i < lines.size(); ++i) {
        const bool last = i + 1 == lines.size();
        const std::string keys = lines[i] + (last ? std::string(1, settings.c_cc[VEOF]) : "");
        EXPECT_EQ(write(process.input_fd(), keys.data(), keys.size()),
                  static_cast<ssize_t>(keys.size()));
        if (!last && on_screen) {
            // The line's values end with the string field and a blank line.
            const size_t from = run.screen.size();
            EXPECT_TRUE(read_terminal(terminal, run.screen, [from](const std::string &screen) {
                const size_t last_value = screen.find("String field: ", from);
                return last_value != std::string::npos &&
                       screen.find("\r\n\r\n", last_value) != std::string::npos;
            })) << test_support::quoted(run.screen, 400);
        }
    }
    EXPECT_TRUE(read_terminal(terminal, run.screen, nullptr))
        << test_support::quoted(run.screen, 400);
    run.wait_status = process.wait();
    return run;
}

const char banner_example[] = "-1, 1, 99999, -99999, 3.14159, 3.14159265, Y, \"Hello, World!\"";

std::string banner_example_values() {
    return data_error(1, 4, "invalid data") + best_guess +
           values({"-1", "1", "99999", "0", "3.14159e+00", "3.14159265000000e+00", "Y",
                   "Hello, World!"});
}

// A line ended with Ctrl-D instead of Enter (twice: the first hands the text
// over, the second ends the input) leaves the cursor after its echo; its
// output still starts on a line of its own, so the screen reads as after
// Enter.
TEST(EchoingTerminal, OutputOfALineEndedWithCtrlDStartsOnANewLine) {
    const EchoedRun entered = type_on_echoing_terminal({std::string(banner_example) + "\n"});
    EXPECT_EQ(entered.screen,
              as_on_terminal(banner_example + std::string("\n") + banner_example_values()));
    EXPECT_TRUE(WIFEXITED(entered.wait_status) && WEXITSTATUS(entered.wait_status) == 0);

    const EchoedRun left_open = type_on_echoing_terminal({std::string(banner_example) + "\x04"});
    EXPECT_EQ(left_open.screen, entered.screen);
    EXPECT_TRUE(WIFEXITED(left_open.wait_status) && WEXITSTATUS(left_open.wait_status) == 0);

    // A Ctrl-D within a line only hands over what is typed so far: the line
    // goes on, and Enter ends it as ever.
    const EchoedRun handed_over = type_on_echoing_terminal({"-1, 1, 99999, -99999, 3.14159, \x04"
                                                            "3.14159265, Y, \"Hello, World!\"\n"});
    EXPECT_EQ(handed_over.screen, entered.screen);

    // Only the last line can lack Enter; the lines before it print as ever.
    const EchoedRun after_lines =
        type_on_echoing_terminal({"1,2,3,4,5,6,Y,ok\n", std::string(banner_example) + "\x04"});
    EXPECT_EQ(after_lines.screen,
              as_on_terminal(
                  "1,2,3,4,5,6,Y,ok\n" +
                  values({"1", "2", "3", "4", "5.00000e+00", "6.00000000000000e+00", "Y", "ok"}) +
                  banner_example + "\n" + data_error(2, 4, "invalid data") + best_guess +
                  values({"-1", "1", "99999", "0", "3.14159e+00", "3.14159265000000e+00", "Y",
                          "Hello, World!"})));
}

// Output that does not go to the screen gets no such line feed: typed at a
// terminal, written to a file, it is as it always was.
// fldprobe's whole output when it goes elsewhere: the banner, then the
// output of the banner's example line.
void expect_banner_then_example(const std::string &out) {
    const std::string rest = std::string(banner_rest) + banner_example_values();
    ASSERT_GE(out.size(), rest.size()) << out;
    EXPECT_EQ(out.substr(out.size() - rest.size()), rest);
    EXPECT_EQ(out.rfind(banner_first_line_start, 0), 0U) << out;
}

// Output that does not go to the screen the typing is on gets no such line
// feed: typed at a terminal and written to a file, or to another terminal,
// it is as it always was.
TEST(EchoingTerminal, OutputElsewhereGetsNoLineFeedForALineEndedWithCtrlD) {
    const TempDir dir("fldprobe-test");
    const std::string file = dir.file("out.txt");
    const EchoedRun to_file =
        type_on_echoing_terminal({std::string(banner_example) + "\x04"}, [&file] {
            const int fd = open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            return fd >= 0 && dup2(fd, STDOUT_FILENO) == STDOUT_FILENO && close(fd) == 0;
        });
    EXPECT_EQ(to_file.screen, banner_example); // the echo alone
    expect_banner_then_example(read_file(file));
    EXPECT_TRUE(WIFEXITED(to_file.wait_status) && WEXITSTATUS(to_file.wait_status) == 0);

    int other = -1;
    int other_end = -1;
    ASSERT_EQ(openpty(&other, &other_end, nullptr, nullptr, nullptr), 0);
    const EchoedRun to_other =
        type_on_echoing_terminal({std::string(banner_example) + "\x04"}, [other_end] {
            return dup2(other_end, STDOUT_FILENO) == STDOUT_FILENO;
        });
    close(other_end);
    EXPECT_EQ(to_other.screen, banner_example);
    std::string other_screen;
    EXPECT_TRUE(read_terminal(other, other_screen, nullptr));
    close(other);
    std::string out = other_screen;
    for (size_t at = out.find("\r\n"); at != std::string::npos; at = out.find("\r\n", at)) {
        out.erase(at, 1);
    }
    expect_banner_then_example(out);
    EXPECT_TRUE(WIFEXITED(to_other.wait_status) && WEXITSTATUS(to_other.wait_status) == 0);
}

} // namespace
} // namespace fldprobe_test
