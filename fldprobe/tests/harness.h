// fldprobe under test: the built program as a command for the shared
// test-support library to run, and the pieces of the output it is expected
// to print.
#ifndef FLDPROBE_TESTS_HARNESS_H
#define FLDPROBE_TESTS_HARNESS_H

#include "test_support.h"

#include <array>
#include <string>
#include <vector>

namespace fldprobe_test {

using test_support::describe_status;
using test_support::exited_with;
using test_support::killed_by;
using test_support::Outcome;
using test_support::read_file;
using test_support::TempDir;

// fldprobe with the given arguments (the program's own name in front), its
// standard input from the null device: a command to run or start.
test_support::Command fldprobe_command(const std::vector<std::string> &args = {});

// Writes input to a file and runs fldprobe, with the given arguments, on it.
Outcome run_fldprobe(const std::string &input, const std::vector<std::string> &args = {});

// Runs fldprobe, with the given arguments, with standard input from the file
// input_path.
Outcome run_fldprobe_on_file(const std::string &input_path,
                             const std::vector<std::string> &args = {});

// Runs fldprobe with standard input and output on a pseudo-terminal, types
// the given text (without echo) and then the end-of-file character.  The
// terminal's output processing stays on, so each LF arrives as CR LF.
Outcome run_fldprobe_on_terminal(const std::string &typed);

// Expected output pieces.
std::string data_error(unsigned record, unsigned field, const std::string &message);
std::string empty_warning(unsigned record, unsigned field);
extern const char best_guess[];
extern const char zero[];
extern const char letter_n[];

// The blank line and the eight value lines of one record, from the texts
// the eight fields print as.
std::string values(const std::array<std::string, 8> &printed);

// One record's output when input is redirected: the echo, the diagnostics
// raised while its fields were taken, then its values.
std::string record_output(const std::string &echo, const std::string &diagnostics,
                          const std::array<std::string, 8> &printed);

// A record whose eight fields are all good, and its output.  (A function, so
// that tables of other files may copy it while they are initialized.)
extern const char good_record[];
const std::string &good_output();

} // namespace fldprobe_test

#endif
