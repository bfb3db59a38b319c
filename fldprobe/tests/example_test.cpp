// The bundled example reproduces its recorded output, and a run frees every
// heap block (checked under valgrind where it is installed).
#include "harness.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <string>

namespace fldprobe_test {
namespace {

const std::string examples = FLDPROBE_EXAMPLES_DIR;

TEST(Example, RecordsReproduceRecordedOutput) {
    const Outcome run = run_fldprobe_on_file(examples + "/records.txt");
    EXPECT_EQ(run.out, read_file(examples + "/records.out"));
    EXPECT_EQ(run.err, "");
    EXPECT_TRUE(exited_with(run, 0)) << describe_status(run);
}

bool valgrind_available() {
    try {
        return exited_with(test_support::run(test_support::Command({"valgrind", "--version"})), 0);
    } catch (const std::exception &) {
        return false;
    }
}

// The example's records make the copy of field 8 grow and be reused; the
// copy, the library's buffers and everything else must be freed at the end.
TEST(Example, EveryHeapBlockFreedUnderValgrind) {
#ifdef FLDPROBE_SANITIZED
    GTEST_SKIP() << "sanitized build: LeakSanitizer checks every run instead";
#endif
    if (!valgrind_available()) {
        GTEST_SKIP() << "valgrind is not installed";
    }
    const TempDir dir("fldprobe-test");
    const std::string log = dir.file("valgrind.log");
    test_support::Command command({"valgrind", "--quiet", "--leak-check=full",
                                   "--show-leak-kinds=all", "--errors-for-leak-kinds=all",
                                   "--error-exitcode=99", "--log-file=" + log, FLDPROBE_PATH});
    command.in = test_support::Input::file;
    command.input = examples + "/records.txt";
    command.deadline = std::chrono::seconds(240);
    const Outcome run = test_support::run(command);
    const std::string report = read_file(log);
    if (!exited_with(run, 0) && !exited_with(run, 99) &&
        report.find("debuginfo reader") != std::string::npos) {
        GTEST_SKIP() << "valgrind cannot read this build's debug information:\n" << report;
    }
    EXPECT_EQ(run.out, read_file(examples + "/records.out"));
    EXPECT_TRUE(exited_with(run, 0)) << describe_status(run) << "\n" << report;
}

} // namespace
} // namespace fldprobe_test
