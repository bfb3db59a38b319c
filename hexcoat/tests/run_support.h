// Running hexcoat as a user does: a command for the shared test-support
// library to run or start, a fixture that runs it in a scratch directory, and
// the texts it is expected to print.
#pragma once

#include "scratch_dir.h"
#include "test_support.h"

#include <string>
#include <vector>

// HEXCOAT_SANITIZED: the tests, and so the program, which the same preset
// builds, are built with AddressSanitizer.
#if defined(__SANITIZE_ADDRESS__)
#define HEXCOAT_SANITIZED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define HEXCOAT_SANITIZED 1
#endif
#endif

namespace hexcoat_test {

using test_support::Command;
using test_support::Identity;
using test_support::Input;
using test_support::list_tree;
using test_support::make_tree;
using test_support::Outcome;
using test_support::read_file;
using test_support::Tree;
using test_support::unprivileged_user;
using test_support::write_file;

// Hexcoat with args (the program's own name is added in front), run as the
// rest of options says (working directory, standard input, limits, umask,
// user): a command to run or start.  Its standard error is the test's.
Command hexcoat_command(const std::vector<std::string> &args, Command options = {});

// Runs hexcoat with args; a run that times out fails the test.
Outcome run_hexcoat(const std::vector<std::string> &args, const Command &options = {});

extern const char usage_text[];

// What decoding the encoding of text gives back: text with every carriage
// return that stands right before a line feed dropped.
std::string fold_crlf(const std::string &text);

// A fresh scratch directory per test, in which hexcoat runs.
class ScratchDir : public test_support::ScratchDir {
  protected:
    ScratchDir() : test_support::ScratchDir("hexcoat-test") {}
    // Runs hexcoat in the scratch directory unless options name another.
    Outcome run(const std::vector<std::string> &args, Command options = {});
};

} // namespace hexcoat_test
