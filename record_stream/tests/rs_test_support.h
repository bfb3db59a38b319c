// Shared fixture of the record stream tests: temporary input files, recording
// handlers with programmable repairs, and a reset of the process-wide state
// (standard streams, opened streams, handlers, errno, fault injection).
#ifndef RS_TEST_SUPPORT_H
#define RS_TEST_SUPPORT_H

#include "scratch_dir.h"
#include "test_support.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <deque>
#include <functional>
#include <string>
#include <vector>

#include "record_stream.h"
#include "record_stream_internal.h"
#include "rs_platform.h"

namespace rstest {

// One handler call as the handler saw it.
struct Call {
    RSTREAM *rs;            // the pointer the handler received
    bool live;              // rs_valid(rs) at call time
    int code;               // rs_error() / rs_warning() of a live stream; errno otherwise
    uint32_t record_number; // of a live stream
    uint16_t field_number;  // of a live stream
    uint16_t column;        // of a live stream
    bool has_field;         // the stream had a field buffer
    std::string field;      // its text at call time
};

using Action = std::function<void(RSTREAM *)>;

extern std::vector<Call> error_calls;
extern std::vector<Call> warning_calls;
// Run by the recording handlers after the call is logged; empty does nothing,
// which leaves an error pending.
extern Action on_error;
extern Action on_warning;

extern "C" void record_error(RSTREAM *rs);
extern "C" void record_warning(RSTREAM *rs);

// Repairs for on_error.
Action substitute(const std::string &text);             // every call
Action substitute_each(std::vector<std::string> texts); // n-th call gets texts[n]; then leaves
Action clear_error();                                   // clears (errno = 0 for the null stream)
Action clear_times(int n);                              // clears the first n calls, then leaves

// The text of the stream's field buffer ("" without one).
std::string field_text(const RSTREAM *rs);
// True when the descriptor is open in this process.
bool fd_is_open(int fd);

// A test name made from a row's text: letters and digits stay, every other
// character becomes a short word, so that each row of a table is named by
// what it holds ("-0x1F" is minus0x1F, "" is empty).
std::string row_name(const std::string &text);
// The text in double quotes, with control and high bytes escaped, for
// printing a row.
using test_support::quoted;

// Base fixture: every test starts with the recording handlers registered,
// no opened stream, rs_in without buffers reading nothing in particular, and
// a scratch directory for its files, and ends with all of that undone.
class RsTest : public test_support::ScratchDir {
  protected:
    RsTest() : test_support::ScratchDir("rs-test") {}
    void SetUp() override;
    void TearDown() override;

    // Writes bytes to a new temporary file; the path lives until the test ends.
    const char *temp_file(const std::string &bytes);
    // A path in the scratch directory where no file exists.
    const char *missing_file();
    // rs_open on a new file holding bytes; null (and a test failure) if that fails.
    RSTREAM *open_text(const std::string &bytes, const char *mode = "r");
    // open_text, then the given field and text delimiters; null (and a test
    // failure) if a step fails.
    RSTREAM *open_delimited(const std::string &bytes, int field_delim, int text_delim);
    // open_delimited with the comma and the double quote.
    RSTREAM *open_csv(const std::string &bytes);
    // Points rs_in at a new file holding bytes.
    void feed_stdin(const std::string &bytes);
    // Removes every temporary file of the test, and the scratch directory
    // (for a child that exits early).
    void remove_temp_files();

  private:
    std::deque<std::string> paths_;
    FILE *stdin_file_ = nullptr;
};

// Brings the library's process-wide state back to its start-of-run shape.
void reset_library_state();

} // namespace rstest

#endif // RS_TEST_SUPPORT_H
