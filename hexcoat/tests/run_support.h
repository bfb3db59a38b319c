// Running hexcoat as a user does: a real process in a scratch directory, with its
// standard output captured and its exit status or signal reported.
#pragma once

#include <map>
#include <string>
#include <vector>

#include <sys/resource.h>
#include <sys/types.h>

#include <gtest/gtest.h>

namespace hexcoat_test {

struct RunOptions {
    std::string cwd;         // directory to run in; empty: the test's own
    bool stdin_pipe = false; // feed stdin_data through a pipe; else /dev/null
    std::string stdin_data;
    rlim_t file_size_limit = RLIM_INFINITY;
    rlim_t open_files_limit = RLIM_INFINITY;
    bool ignore_sigxfsz = false;
    int umask = -1; // the child's umask; -1 keeps the test's
    uid_t uid = 0;  // with gid: the user the child runs as; 0 keeps the test's
    gid_t gid = 0;
};

struct RunResult {
    int exit_status = -1; // -1 when killed by a signal
    int signal = 0;
    std::string out;
};

// Runs hexcoat with args (the program's own name is added in front).
RunResult run_hexcoat(const std::vector<std::string> &args, const RunOptions &options = {});

std::string read_file(const std::string &path);
void write_file(const std::string &path, const std::string &bytes);

// Every entry of a directory tree, by relative path: the bytes of a regular file,
// "-> target" for a link, "/" for a directory.
std::map<std::string, std::string> list_tree(const std::string &dir);

// Makes the entries of a tree in dir, written as list_tree lists them.
void make_tree(const std::string &dir, const std::map<std::string, std::string> &entries);

extern const char usage_text[];

// An ordinary user for rows about permissions, which do not stop root: the test's own
// user when that is not root, else "nobody".  False when there is none to be.
bool ordinary_user(uid_t &uid, gid_t &gid);

// What decoding the encoding of text gives back: text with every carriage
// return that stands right before a line feed dropped.
std::string fold_crlf(const std::string &text);

// A fresh scratch directory per test, removed afterwards.
class ScratchDir : public ::testing::Test {
  protected:
    void SetUp() override;
    void TearDown() override;
    std::string path(const std::string &name) const { return dir_ + "/" + name; }
    RunResult run(const std::vector<std::string> &args, RunOptions options = {});
    std::string dir_;
};

} // namespace hexcoat_test
