// Runs the built fldprobe as a user does and collects what it did.
#ifndef FLDPROBE_TESTS_HARNESS_H
#define FLDPROBE_TESTS_HARNESS_H

#include <array>
#include <string>
#include <vector>

namespace fldprobe_test {

struct Outcome {
    std::string out;      // every byte written to standard output
    std::string err;      // every byte written to standard error
    int wait_status = -1; // as returned by waitpid
    bool timed_out = false;
};

bool exited_with(const Outcome &outcome, int code);
bool killed_by(const Outcome &outcome, int signal_number);
// "exit 0", "signal 6", ... for failure messages.
std::string describe_status(const Outcome &outcome);

// A fresh directory under $TMPDIR (or /tmp), removed with its contents.
class TempDir {
  public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir &) = delete;
    TempDir &operator=(const TempDir &) = delete;
    std::string file(const std::string &name) const { return path_ + "/" + name; }
    void write(const std::string &name, const std::string &bytes) const;

  private:
    std::string path_;
};

std::string read_file(const std::string &path);

// Runs argv (argv[0] looked up in PATH) with standard input read from the
// file input_path and the output streams captured.  A run that outlives the
// deadline is killed and reported as timed out.
Outcome run_program(const std::vector<std::string> &argv, const std::string &input_path,
                    int deadline_seconds = 60);

// Writes input to a file and runs fldprobe on it.
Outcome run_fldprobe(const std::string &input);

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

} // namespace fldprobe_test

#endif
