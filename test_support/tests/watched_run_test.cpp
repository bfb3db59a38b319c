// The watched run, on the shell's own writes: each step seen in turn, and a
// kill at a chosen size of the file written.
#include "watched_run.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstring>
#include <fstream>
#include <string>

#include <sys/wait.h>

namespace test_support {
namespace {

// The ELF machine of a program: the filter watches the calls of this build's
// machine only (an i386 test may find an x86-64 shell).
int machine_of(const char *path) {
    unsigned char header[20] = {};
    std::ifstream(path, std::ios::binary).read(reinterpret_cast<char *>(header), sizeof header);
    return header[18] | header[19] << 8; // e_machine, little-endian machines
}

class Watch : public ::testing::Test {
  protected:
    void SetUp() override {
        if (!watching_supported()) {
            GTEST_SKIP() << "no seccomp architecture code for this machine";
        }
        if (machine_of("/bin/sh") != machine_of("/proc/self/exe")) {
            GTEST_SKIP() << "/bin/sh is a program of another machine than this test";
        }
    }

    TempDir dir_{"watch"};
    Command shell(const std::string &script) const {
        Command command{{"/bin/sh", "-c", script}};
        command.cwd = dir_.path();
        return command;
    }
};

TEST_F(Watch, SeesEachStepBeforeItIsTaken) {
    WatchedRun run(shell("printf abc > t.tmp; printf def >> t.tmp"));
    ASSERT_TRUE(run.started()) << run.failure() << std::strerror(errno);
    Step step;
    ASSERT_TRUE(run.next(step));
    EXPECT_EQ(step.kind, Step::Write);
    EXPECT_EQ(step.file, dir_.file("t.tmp"));
    EXPECT_EQ(read_file(dir_.file("t.tmp")), ""); // stopped before the write
    run.resume();
    ASSERT_TRUE(run.next(step));
    EXPECT_EQ(step.kind, Step::Write);
    EXPECT_EQ(read_file(dir_.file("t.tmp")), "abc");
    run.resume();
    ASSERT_TRUE(run.next(step));
    EXPECT_EQ(step.kind, Step::Exit);
    run.resume();
    EXPECT_FALSE(run.next(step));
    const int status = run.wait();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    EXPECT_EQ(read_file(dir_.file("t.tmp")), "abcdef");
}

TEST_F(Watch, KillsOnceTheTemporaryFileHoldsTheSizeChosen) {
    const auto is_temp = [](const std::string &path) {
        return path.size() > 4 && path.compare(path.size() - 4, 4, ".tmp") == 0;
    };
    const Kill kill =
        run_and_kill(shell("printf abc > t.tmp; printf def >> t.tmp"), Point::AtSize, 3, is_temp);
    EXPECT_EQ(kill.failure, "");
    EXPECT_TRUE(kill.reached);
    EXPECT_EQ(kill.temp_size, 3);
    EXPECT_TRUE(WIFSIGNALED(kill.status) && WTERMSIG(kill.status) == SIGKILL) << kill.status;
    EXPECT_EQ(read_file(dir_.file("t.tmp")), "abc");
    EXPECT_STREQ(point_name(Point::AtSize), "at a size");
}

TEST_F(Watch, AProgramThatCannotStartSaysWhy) {
    WatchedRun run(Command{{"/nonexistent/program"}});
    EXPECT_FALSE(run.started());
    EXPECT_NE(run.failure().find("No such file or directory"), std::string::npos) << run.failure();
    Step step;
    EXPECT_FALSE(run.next(step));
    EXPECT_EQ(run.kill_now(), -1);
    const Kill kill = run_and_kill(Command{{"/nonexistent/program"}}, Point::FirstWrite, 0,
                                   [](const std::string &) { return true; });
    EXPECT_FALSE(kill.reached);
    EXPECT_EQ(kill.failure.rfind("cannot start /nonexistent/program under a seccomp listener: ", 0),
              0u)
        << kill.failure;
}

} // namespace
} // namespace test_support
