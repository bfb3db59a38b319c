// Running hexcoat as a user does: a real process in a scratch directory, with its
// standard output captured and its exit status or signal reported.  The process
// itself is run by the shared test-support library.
#pragma once

#include "test_support.h"

#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace hexcoat_test {

using test_support::Identity;
using test_support::Input;
using test_support::read_file;
using test_support::unprivileged_user;
using test_support::write_file;

// How hexcoat is run: its working directory, standard input, limits, umask and
// user.  The arguments and the program are filled in by run_hexcoat.
using RunOptions = test_support::Command;

struct RunResult {
    int exit_status = -1; // -1 when killed by a signal
    int signal = 0;
    std::string out;
};

// Hexcoat with args (the program's own name is added in front): a command to
// run or start.  Its standard error is the test's.
test_support::Command hexcoat_command(const std::vector<std::string> &args,
                                      RunOptions options = {});

// Runs hexcoat with args.
RunResult run_hexcoat(const std::vector<std::string> &args, const RunOptions &options = {});

// Every entry of a directory tree, by relative path: the bytes of a regular file,
// "-> target" for a link, "/" for a directory.
std::map<std::string, std::string> list_tree(const std::string &dir);

// Makes the entries of a tree in dir, written as list_tree lists them, and
// "=> name" for a hard link to the file name, made before it.
void make_tree(const std::string &dir, const std::map<std::string, std::string> &entries);

extern const char usage_text[];

// What decoding the encoding of text gives back: text with every carriage
// return that stands right before a line feed dropped.
std::string fold_crlf(const std::string &text);

// A fresh scratch directory per test, removed afterwards.
class ScratchDir : public ::testing::Test {
  protected:
    void SetUp() override;
    void TearDown() override;
    std::string path(const std::string &name) const { return dir_ + "/" + name; }
    // Runs hexcoat in the scratch directory unless options name another.
    RunResult run(const std::vector<std::string> &args, RunOptions options = {});
    std::string dir_;

  private:
    std::optional<test_support::TempDir> scratch_;
};

} // namespace hexcoat_test
