// Running a program under test as a user does: a real process with its own
// arguments, standard input, working directory and limits, whose output,
// exit status or signal are collected.  Plus the file and directory helpers
// such tests need.  Linux only; the tests that use it are single-threaded.
#ifndef TEST_SUPPORT_TEST_SUPPORT_H
#define TEST_SUPPORT_TEST_SUPPORT_H

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <sys/resource.h>
#include <sys/types.h>

namespace test_support {

// Where standard input comes from.
enum class Input {
    null_device, // /dev/null
    file,        // the file named by Command::input
    data,        // a pipe: run() writes Command::input into it, then closes
                 // it; start() leaves its write end to the caller
    terminal,    // a pseudo-terminal, also standard output: Command::input is
                 // typed on it (without echo), then the end-of-file character
};

// Where standard output or standard error goes.  On a terminal run standard
// output is the terminal, whatever Command::out says.
enum class Output {
    capture,     // a pipe: run() collects it; start() leaves its read end to
                 // the caller
    null_device, // /dev/null
    file,        // the file named by Command::out_path or err_path, created
                 // or truncated (a device such as /dev/full as it is)
    inherit,     // the test's own standard output or error
};

struct Identity {
    uid_t uid;
    gid_t gid;
};

struct Command {
    Command() = default;
    explicit Command(std::vector<std::string> arguments) : argv(std::move(arguments)) {}

    // argv[0] is the program: a path, or a name looked up in PATH.
    std::vector<std::string> argv;
    // Run this file instead, argv[0] being only the name the program sees.
    std::string program;
    // Working directory; empty: the test's own.  Relative paths of the
    // fields below are taken from it.
    std::string cwd;
    // Variables set in the program's environment, over the test's own.
    std::map<std::string, std::string> environment;

    Input in = Input::null_device;
    std::string input; // path, bytes or typed text, as Input says
    Output out = Output::capture;
    std::string out_path;
    Output err = Output::capture;
    std::string err_path;

    rlim_t file_size_limit = RLIM_INFINITY;  // RLIMIT_FSIZE, in bytes
    rlim_t open_files_limit = RLIM_INFINITY; // RLIMIT_NOFILE
    bool ignore_sigxfsz = false;             // a write past the file size limit fails
                                             // with EFBIG instead of killing the program
    std::optional<Identity> run_as;          // run as this user and group: a change
                                             // needs root, the test's own is none;
                                             // a program named by a path is run
                                             // from a copy the user can reach
    std::optional<mode_t> umask;             // the program's umask; empty: the test's

    // Called in the child last, just before exec, with everything above in
    // place: for a set-up no field covers (a seccomp filter, say).  Returning
    // false fails the start; it must not throw.  A failing exec is reported
    // through a pipe: set-up that holds up the child's writes until the test
    // answers them would hold start() up with it.
    std::function<bool()> before_exec;

    // run() kills a program (with its process group) that outlives this.
    std::chrono::seconds deadline{60};
};

struct Outcome {
    std::string out;      // standard output (or the terminal's output)
    std::string err;      // standard error
    int wait_status = -1; // as returned by waitpid
    bool timed_out = false;

    int exit_status() const; // -1 unless it exited
    int signal() const;      // 0 unless a signal ended it
};

bool exited_with(const Outcome &outcome, int code);
bool killed_by(const Outcome &outcome, int signal_number);
// "exit 0", "signal 6", "timed out", ... for failure messages.
std::string describe_status(const Outcome &outcome);

// A started program.  Destroying it kills (SIGKILL) and reaps the program
// if it still runs, and closes the descriptors.
class TempDir;

class Process {
  public:
    Process(Process &&other) noexcept;
    Process &operator=(Process &&other) = delete;
    Process(const Process &) = delete;
    Process &operator=(const Process &) = delete;
    ~Process();

    pid_t pid() const { return pid_; }
    // The parent's ends: standard input's pipe (Input::data) or the
    // terminal; captured standard output (or the terminal); captured
    // standard error.  -1 where there is none or it has been closed.
    int input_fd() const { return input_fd_; }
    int output_fd() const { return output_fd_; }
    int error_fd() const { return error_fd_; }
    // Closing the terminal's output end hangs the terminal up (SIGHUP).
    void close_input();
    void close_output();
    void close_error();

    void kill(int signal_number);
    // Whether the program has ended; reaps it if so.
    bool finished();
    // Waits for the end and returns the wait status.
    int wait();
    // The program's peak resident memory since its exec, in KiB, while it
    // runs (VmHWM of /proc/PID/status); -1 once it has ended.  (The rusage of
    // a reaped child is no measure: it counts the test's own memory, which
    // the child shared between fork and exec.)
    long peak_memory_kib() const;

  private:
    friend Process start(const Command &command);
    Process() = default;

    pid_t pid_ = -1;
    int input_fd_ = -1;
    int output_fd_ = -1;
    int error_fd_ = -1;
    std::optional<int> wait_status_;
    // The copy of the program that a changed identity runs, removed with this.
    std::shared_ptr<TempDir> program_copy_;
};

// Starts the program.  Throws std::runtime_error when it cannot be started
// (no such program, a redirection that fails, a limit that cannot be set).
Process start(const Command &command);

// Starts the program, feeds its input, collects its output until it ends or
// the deadline passes.
Outcome run(const Command &command);

// A fresh directory under $TMPDIR (or /tmp), removed with its contents.
class TempDir {
  public:
    explicit TempDir(const std::string &prefix = "test");
    ~TempDir();
    TempDir(const TempDir &) = delete;
    TempDir &operator=(const TempDir &) = delete;
    const std::string &path() const { return path_; }
    std::string file(const std::string &name) const { return path_ + "/" + name; }
    void write(const std::string &name, const std::string &bytes) const;

  private:
    std::string path_;
};

// A user without privileges, for tests about permissions, which do not stop
// root: the test's own user when that is not root, else "nobody"; empty when
// there is none to be.
std::optional<Identity> unprivileged_user();

// Why `who` cannot reach `path` (a directory on its way that it may not
// search), as a sentence for a test's skip message; empty when it can.
std::string unreachable_by(const Identity &who, const std::string &path);

// Whole files, as bytes; both throw std::runtime_error on failure.
std::string read_file(const std::string &path);
void write_file(const std::string &path, const std::string &bytes);

// A directory tree, by relative path: the bytes of a regular file, "-> target"
// for a symbolic link, "/" for a directory.
using Tree = std::map<std::string, std::string>;
// Every entry below dir.
Tree list_tree(const std::string &dir);
// Makes the entries of a tree in dir, written as list_tree lists them, and
// "=> name" for a hard link to the file name, made after every file.
void make_tree(const std::string &dir, const Tree &entries);

// Bytes as a C string literal for failure messages: escapes for quotes,
// backslashes and bytes outside printable ASCII, cut once the literal has
// reached about `limit` characters, with the full length noted.
std::string quoted(const std::string &bytes, std::size_t limit = 48);

} // namespace test_support

#endif
