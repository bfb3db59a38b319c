#include "run_support.h"

#include <chrono>

#include <gtest/gtest.h>

namespace hexcoat_test {

const char usage_text[] = "hexcoat infile [outfile] [-option] [-option] etc.\n\n"
                          "convert between 8 bit ASCII and MIME q-p format\n\n"
                          "        -e       MIME q-p encode (default is decode)\n"
                          "        -?       display help message\n\n"
                          "if no outfile given, output file replaces infile\n";

Command hexcoat_command(const std::vector<std::string> &args, Command options) {
    options.argv = {"hexcoat"};
    options.argv.insert(options.argv.end(), args.begin(), args.end());
    options.program = HEXCOAT_PATH;
    options.err = test_support::Output::inherit;
    // Only a hang guard: no run of these tests comes near it, however slow the machine.
    options.deadline = std::chrono::minutes(10);
    return options;
}

Outcome run_hexcoat(const std::vector<std::string> &args, const Command &options) {
    Outcome outcome = test_support::run(hexcoat_command(args, options));
    if (outcome.timed_out) {
        ADD_FAILURE() << "hexcoat timed out";
    }
    return outcome;
}

Outcome ScratchDir::run(const std::vector<std::string> &args, Command options) {
    if (options.cwd.empty()) {
        options.cwd = dir_;
    }
    return run_hexcoat(args, options);
}

std::string fold_crlf(const std::string &text) {
    std::string folded;
    folded.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        // In "\r\r\n" only the second carriage return goes, and one that ends the text stays.
        if (!(text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n')) {
            folded += text[i];
        }
    }
    return folded;
}

} // namespace hexcoat_test
