/*
 * Launches the hexcoat binary for the tests and turns directory trees into string maps and back. A
 * fixture's run supplies the scratch directory, hexcoat_command completes the command, and
 * run_hexcoat reduces its outcome to status, signal and output. list_tree and make_tree share one
 * notation, so a test can state a tree as a map and compare it after a run. The scratch directory
 * is made in SetUp and released in TearDown, so runs belong between the two.
 */
#include "run_support.h"

#include <chrono>
#include <filesystem>

namespace hexcoat_test {

const char usage_text[] = "hexcoat infile [outfile] [-option] [-option] etc.\n\n"
                          "convert between 8 bit ASCII and MIME q-p format\n\n"
                          "        -e       MIME q-p encode (default is decode)\n"
                          "        -?       display help message\n\n"
                          "if no outfile given, output file replaces infile\n";

test_support::Command hexcoat_command(const std::vector<std::string> &args, RunOptions options) {
    // Replaces whatever argv, program and err the caller's options held; working directory, input
    // and limits pass through.
    options.argv = {"hexcoat"};
    options.argv.insert(options.argv.end(), args.begin(), args.end());
    options.program = HEXCOAT_PATH;
    options.err = test_support::Output::inherit;
    // Only a hang guard: no run of these tests comes near it, however slow the machine.
    options.deadline = std::chrono::minutes(10);
    return options;
}

RunResult run_hexcoat(const std::vector<std::string> &args, const RunOptions &options) {
    const test_support::Outcome outcome = test_support::run(hexcoat_command(args, options));
    if (outcome.timed_out) {
        ADD_FAILURE() << "hexcoat timed out";
    }
    return {test_support::exit_status(outcome), test_support::termination_signal(outcome),
            outcome.out};
}

std::map<std::string, std::string> list_tree(const std::string &dir) {
    namespace fs = std::filesystem;
    std::map<std::string, std::string> entries;
    for (const auto &entry : fs::recursive_directory_iterator(dir)) {
        std::string name = entry.path().lexically_relative(dir).string();
        // Tested before is_directory, which follows links and would list a link to a directory as
        // "/".
        if (entry.is_symlink()) {
            entries[name] = "-> " + fs::read_symlink(entry.path()).string();
        } else if (entry.is_directory()) {
            entries[name] = "/";
        } else {
            entries[name] = read_file(entry.path().string());
        }
    }
    return entries;
}

void make_tree(const std::string &dir, const std::map<std::string, std::string> &entries) {
    namespace fs = std::filesystem;
    // Map order puts "a" before "a/b", so a listed directory exists before its contents are made.
    for (const auto &[name, content] : entries) {
        const std::string where = dir + "/" + name;
        if (content == "/") {
            fs::create_directories(where);
        } else if (content.rfind("-> ", 0) == 0) {
            fs::create_symlink(content.substr(3), where);
        } else if (content.rfind("=> ", 0) == 0) {
            continue; // once the files are made
        } else {
            write_file(where, content);
        }
    }
    // A second pass, since a hard link needs its file: "a" => "b" sorts ahead of "b".
    for (const auto &[name, content] : entries) {
        if (content.rfind("=> ", 0) == 0) {
            fs::create_hard_link(dir + "/" + content.substr(3), dir + "/" + name);
        }
    }
}

void ScratchDir::SetUp() {
    scratch_.emplace("hexcoat-test");
    dir_ = scratch_->path();
}

void ScratchDir::TearDown() { scratch_.reset(); }

RunResult ScratchDir::run(const std::vector<std::string> &args, RunOptions options) {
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
