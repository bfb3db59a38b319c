// A watched run: the program runs under a seccomp filter that stops it in the
// kernel at every write, sync, rename and exit (and, if asked, every open)
// until the test lets it go on, so that a test sees each step as it comes and
// can kill the program exactly at a step it chose, however fast or slow the
// machine.  Linux only; no GoogleTest.
#ifndef TEST_SUPPORT_WATCHED_RUN_H
#define TEST_SUPPORT_WATCHED_RUN_H

#include "test_support.h"

#include <csignal>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace test_support {

// Whether this machine's system calls can be watched (the filter knows its
// architecture); a test skips itself otherwise.
bool watching_supported();

// One step of a watched run, seen before the kernel carries it out.
struct Step {
    enum Kind { Write, Sync, Rename, Exit, Open } kind = Exit;
    int fd = -1;      // for a write or a sync
    std::string file; // what fd names in the process that took the step, as /proc
                      // shows it; for an open, the name opened
};

// A program that stops at each step until the test resumes it or kills it
// there.  The command runs as start() runs it, without a core file; its own
// before_exec, if any, runs before the filter is installed.
class WatchedRun {
  public:
    explicit WatchedRun(Command command, bool opens = false);
    WatchedRun(const WatchedRun &) = delete;
    WatchedRun &operator=(const WatchedRun &) = delete;
    ~WatchedRun(); // kills and reaps a program still running

    bool started() const { return process_ && listener_ >= 0 && !request_.empty(); }
    // Why it did not start ("" when it did, or when nothing says why: see errno).
    // A program that cannot be run is refused before the start: under the
    // filter its failing exec would stop at the write that reports it.
    const std::string &failure() const { return failure_; }

    // Waits for the next step; false once the program is gone (or never came).
    bool next(Step &step);
    // Lets the step seen last go on.
    void resume();
    // Kills the program where it stands; its wait status (-1 if it never started).
    int kill_now(int signal_number = SIGKILL);
    // Waits for its end; its wait status (-1 if it never started).
    int wait();

  private:
    std::optional<Process> process_;
    std::string failure_;
    int listener_ = -1;
    unsigned long long id_ = 0;
    std::vector<char> request_;
    std::vector<char> response_;
};

// Where a run that replaces a file through a temporary one is killed.
enum class Point {
    FirstWrite,  // the temporary file exists and nothing is written yet
    AtSize,      // the temporary file holds at least a chosen number of bytes
    AfterSync,   // all is written and synced: at the rename
    AfterRename, // at the first step after the rename
};

// "before the first write", "at a size", ... for a trace.
const char *point_name(Point point);

struct Kill {
    bool reached = false;     // the run was killed at the point chosen
    long long temp_size = -1; // what the temporary file held then
    int status = -1;          // the wait status
    std::string failure;      // why the run could not be started; "" when it was
};

// Runs the command watched and kills it at point (for AtSize, once the
// temporary file holds at least target bytes).  The temporary file is the
// first file written whose path is_temp_file accepts.
Kill run_and_kill(const Command &command, Point point, long long target,
                  const std::function<bool(const std::string &path)> &is_temp_file);

} // namespace test_support

#endif
