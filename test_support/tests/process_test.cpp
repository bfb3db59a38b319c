// The test-support library, run on the system's own small programs (sh, cat,
// head, sleep, id).
#include "scratch_dir.h"
#include "test_support.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <ostream>
#include <stdexcept>
#include <string>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace test_support {
namespace {

// The name has no slash, so start() looks sh up in PATH; the script travels as one argument and
// only the shell splits it.
Command shell(const std::string &script) { return Command{{"sh", "-c", script}}; }

TEST(Run, CollectsOutputErrorAndExitStatus) {
    const Outcome run = test_support::run(shell("printf out; printf err >&2; exit 3"));
    EXPECT_EQ(run.out, "out");
    EXPECT_EQ(run.err, "err");
    EXPECT_TRUE(exited_with(run, 3)) << describe_status(run);
    EXPECT_EQ(run.exit_status(), 3);
    EXPECT_EQ(run.signal(), 0);
}

TEST(Run, ReportsTheSignalThatEndedTheProgram) {
    // The test ignores SIGPIPE for its own writes; the program must not.
    const Outcome run = test_support::run(shell("kill -ABRT $$; kill -PIPE $$"));
    EXPECT_TRUE(killed_by(run, SIGABRT)) << describe_status(run);
    EXPECT_EQ(describe_status(run), "signal 6");
    EXPECT_EQ(run.exit_status(), -1);
    const Outcome piped = test_support::run(shell("kill -PIPE $$"));
    EXPECT_TRUE(killed_by(piped, SIGPIPE)) << describe_status(piped);
}

struct InputCase {
    const char *name;
    Input in;
    std::string input; // a file's bytes for Input::file
    std::string expected;
};

// GoogleTest finds this by argument-dependent lookup and uses it to print the parameter; quoted()
// keeps the megabytes of the LargeData case down to one short line.
void PrintTo(const InputCase &c, std::ostream *os) { *os << c.name << " " << quoted(c.input); }

class StandardInput : public ::testing::TestWithParam<InputCase> {};

// Much more than a pipe holds, both ways at once, NUL bytes included.
std::string large_bytes() {
    std::string bytes;
    // Stops at the first whole record that reaches 3 MiB (3145728 bytes). The running number in
    // each record makes a lost, repeated or reordered chunk show up in the comparison.
    for (int i = 0; bytes.size() < (3u << 20); ++i) {
        bytes += std::to_string(i) + '\0' + '\xff' + '\n';
    }
    return bytes;
}

TEST_P(StandardInput, ReachesTheProgram) {
    const InputCase &c = GetParam();
    const TempDir dir;
    Command command{{"cat"}};
    command.in = c.in;
    command.input = c.input;
    // For a file the case holds the contents while Command::input must hold a path, so the bytes
    // are stored first and the path takes their place.
    if (c.in == Input::file) {
        dir.write("in", c.input);
        command.input = dir.file("in");
    }
    const Outcome run = test_support::run(command);
    EXPECT_EQ(run.out, c.expected);
    EXPECT_TRUE(exited_with(run, 0)) << describe_status(run) << ": " << run.err;
}

const InputCase input_cases[] = {
    {"NullDevice", Input::null_device, "", ""},
    {"File", Input::file, "from\na file\n", "from\na file\n"},
    {"EmptyData", Input::data, "", ""},
    {"LargeData", Input::data, large_bytes(), large_bytes()},
    // Typed lines come back as the terminal writes them, each LF as CR LF.
    {"Terminal", Input::terminal, "one\ntwo\n", "one\r\ntwo\r\n"},
};
INSTANTIATE_TEST_SUITE_P(Sources, StandardInput, ::testing::ValuesIn(input_cases),
                         [](const auto &tested) { return std::string(tested.param.name); });

TEST(Run, TerminalIsStandardInputAndOutputAndControlsTheProgram) {
    // Standard error stays a captured pipe even on a terminal run, hence the negated test of
    // descriptor 2. Opening /dev/tty succeeds only for a process with a controlling terminal,
    // which checks the setsid and TIOCSCTTY steps in the child.
    Command command = shell("test -t 0 && test -t 1 && ! test -t 2 && echo tty;"
                            " exec 3</dev/tty && echo controlling");
    command.in = Input::terminal;
    const Outcome run = test_support::run(command);
    EXPECT_EQ(run.out, "tty\r\ncontrolling\r\n");
    EXPECT_EQ(run.err, "");
    EXPECT_TRUE(exited_with(run, 0)) << describe_status(run);
}

TEST(Run, DeadlineKillsTheProgramAndWhatItStarted) {
    // The background sleep keeps standard output open after its shell ends.
    Command command = shell("sleep 100 & exec sleep 100");
    // Both sleeps hold the write end of the output pipe, so run() sees no end of output and leaves
    // its poll loop only when this second is over.
    command.deadline = std::chrono::seconds(1);
    const Outcome run = test_support::run(command);
    EXPECT_TRUE(run.timed_out);
    EXPECT_EQ(describe_status(run), "timed out");
    EXPECT_FALSE(exited_with(run, 0));
    // The wait status does record SIGKILL, but timed_out takes precedence: exit_status() gives -1
    // and termination_signal() gives 0, so a deadline kill can't pass for the program's own end.
    EXPECT_FALSE(killed_by(run, SIGKILL));
}

TEST(Run, WorkingDirectoryAndProgramName) {
    const TempDir dir;
    dir.write("in", "relative\n");
    // With -c and no further argument the shell reports its argv[0] as $0, which shows that
    // program picks the file and argv[0] only the name. The script is not read from standard
    // input, so cat gets the whole file.
    Command command{{"given-name", "-c", "echo $0; pwd; cat"}};
    command.program = "/bin/sh";
    command.cwd = dir.path();
    command.in = Input::file;
    // A relative path works because the child changes directory before it opens its redirections.
    command.input = "in";
    const Outcome run = test_support::run(command);
    EXPECT_EQ(run.out, "given-name\n" + dir.path() + "\nrelative\n");
    EXPECT_TRUE(exited_with(run, 0)) << describe_status(run) << ": " << run.err;
}

TEST(Run, FileSizeLimitSignalsOrFailsTheWrite) {
    const TempDir dir;
    Command command{{"head", "-c", "10000", "/dev/zero"}};
    command.out = Output::file;
    command.out_path = dir.file("out");
    // head wants 10000 bytes, so it must cross this limit; the part up to 4096 is still written
    // before a further write raises the signal.
    command.file_size_limit = 4096;
    const Outcome killed = test_support::run(command);
    EXPECT_TRUE(killed_by(killed, SIGXFSZ)) << describe_status(killed);

    command.ignore_sigxfsz = true;
    const Outcome refused = test_support::run(command);
    EXPECT_TRUE(exited_with(refused, 1)) << describe_status(refused);
    EXPECT_NE(refused.err, "");
    // The redirection truncates the file at each start, so these 4096 bytes come from the second
    // run alone.
    EXPECT_EQ(read_file(dir.file("out")), std::string(4096, '\0'));
}

TEST(Run, OpenFilesLimit) {
    Command command = shell("ulimit -n");
    // The limit is set after the redirections and as both soft and hard value. It stops new
    // descriptors only, so the status pipe stays usable even if its number is 12 or higher.
    command.open_files_limit = 12;
    const Outcome run = test_support::run(command);
    EXPECT_EQ(run.out, "12\n");
}

TEST(Run, DropsPrivileges) {
    if (geteuid() != 0) {
        GTEST_SKIP() << "only root can change its identity";
    }
    // id -G lists supplementary groups as well, so a single number there shows that setgroups()
    // emptied root's list. That has to happen before setuid(), which gives up the right to do it.
    Command command = shell("id -u; id -g; id -G");
    command.run_as = Identity{65534, 65534};
    const Outcome run = test_support::run(command);
    EXPECT_EQ(run.out, "65534\n65534\n65534\n");
}

// The test's own user, or nobody under root; either way one the program runs as.
TEST(Run, UnprivilegedUser) {
    const std::optional<Identity> user = unprivileged_user();
    if (!user) {
        GTEST_SKIP() << "root, and no user nobody";
    }
    EXPECT_NE(user->uid, 0u);
    Command command = shell("id -u");
    // When the test is not root this is its own identity, so changes_identity() is false and the
    // child skips the privilege calls.
    command.run_as = user;
    const Outcome run = test_support::run(command);
    EXPECT_EQ(run.out, std::to_string(user->uid) + "\n");
    EXPECT_TRUE(exited_with(run, 0)) << describe_status(run) << ": " << run.err;
}

// A program under a directory that only its owner may search (a build tree
// in root's home, say) still runs as another user, from a copy that goes
// with the run.
TEST(Run, AnotherUserRunsAProgramFromAPrivateDirectory) {
    const std::optional<Identity> user = unprivileged_user();
    if (geteuid() != 0 || !user) {
        GTEST_SKIP() << "only root can change its identity";
    }
    const TempDir private_dir("private");
    // unreachable_by() checks the directories leading to the last component, not that component
    // itself: for /tmp/private-x it looks at / and /tmp. The same check on a file inside, further
    // down, includes the private directory and must give a reason.
    if (const std::string why = unreachable_by(*user, private_dir.path()); !why.empty()) {
        GTEST_SKIP() << why; // the copy would lie beside it, under $TMPDIR
    }
    ASSERT_EQ(chmod(private_dir.path().c_str(), 0700), 0);
    // For a #! script the kernel hands the interpreter the path it executed, so $0 is the copy's
    // path and not the argv[0] given below.
    private_dir.write("who", "#!/bin/sh\nid -u\nprintf '%s\\n' \"$0\"\n");
    ASSERT_EQ(chmod(private_dir.file("who").c_str(), 0755), 0);
    EXPECT_NE(unreachable_by(*user, private_dir.file("who")), "");

    Command command({"who"});
    command.program = private_dir.file("who");
    command.run_as = user;
    const Outcome run = test_support::run(command);
    EXPECT_TRUE(exited_with(run, 0)) << describe_status(run) << ": " << run.err;
    const std::string uid = std::to_string(user->uid) + "\n";
    // Has to stop the test on a mismatch, as the next line relies on this prefix. With uid 65534
    // it skips six characters, then drops the final LF, leaving just the path.
    ASSERT_EQ(run.out.substr(0, uid.size()), uid);
    const std::string copy = run.out.substr(uid.size(), run.out.size() - uid.size() - 1);
    EXPECT_NE(copy, private_dir.file("who"));
    // The copy's directory belongs to the Process inside run(), so it is gone by the time run()
    // returns.
    EXPECT_NE(access(copy.c_str(), F_OK), 0) << copy << " outlived the run";
}

TEST(Run, InheritedErrorIsTheTests) {
    const TempDir dir;
    const int file = open(dir.file("err").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    // Keeps the real standard error at descriptor 3 or above while descriptor 2 points at the
    // file.
    const int saved = fcntl(2, F_DUPFD_CLOEXEC, 3);
    ASSERT_GE(file, 0);
    ASSERT_GE(saved, 0);
    ASSERT_EQ(dup2(file, 2), 2);
    Command command = shell("printf err >&2; printf out");
    command.err = Output::inherit;
    const Outcome run = test_support::run(command);
    // Restored before the expectations, so that their failure messages reach the real standard
    // error and not the file.
    dup2(saved, 2);
    close(saved);
    close(file);
    EXPECT_EQ(run.out, "out");
    EXPECT_EQ(run.err, "");
    EXPECT_EQ(read_file(dir.file("err")), "err");
}

// Set in the child only, over what the test has; the rest is inherited.
TEST(Run, EnvironmentOverTheTests) {
    ASSERT_EQ(std::getenv("SUPPORT_SET"), nullptr);
    Command command = shell("echo \"$SUPPORT_SET|$HOME|$PATH\"");
    command.environment = {{"SUPPORT_SET", "a b"}, {"HOME", "/elsewhere"}};
    const Outcome run = test_support::run(command);
    EXPECT_EQ(run.out, std::string("a b|/elsewhere|") + std::getenv("PATH") + "\n");
    EXPECT_EQ(std::getenv("SUPPORT_SET"), nullptr);
    EXPECT_NE(std::getenv("HOME"), std::string("/elsewhere"));
}

// The umask field first, then the hook, in the child only.
TEST(Run, UmaskAndHookBeforeExec) {
    Command command = shell("umask; echo $SUPPORT_HOOK");
    command.umask = 027;
    const Outcome masked = test_support::run(command);
    // The second line is blank because the variable is not set without the hook.
    EXPECT_EQ(masked.out, "0027\n\n");
    command.before_exec = [] {
        ::umask(077);
        return setenv("SUPPORT_HOOK", "ran", 1) == 0;
    };
    const Outcome hooked = test_support::run(command);
    // The hook's 077 replaces the 027 of the field, which shows that the hook runs later.
    EXPECT_EQ(hooked.out, "0077\nran\n");
    // The hook ran in the forked child, so its setenv() left the test's own environment alone.
    EXPECT_EQ(std::getenv("SUPPORT_HOOK"), nullptr);

    Command failing{{"true"}};
    failing.before_exec = [] { return false; };
    EXPECT_THROW(start(failing), std::runtime_error);
}

// Sampled while the program waits for its input: after the shell has taken
// 32 MB, and for one that has taken nothing.
TEST(Start, PeakMemoryOfTheRunningProgram) {
    const auto peak_when_ready = [](const std::string &script) {
        Command command = shell(script + "; echo ready; read line");
        command.in = Input::data;
        Process process = start(command);
        char ready[6];
        // Six bytes are "ready" and its LF. This blocks until the script's work is done; the shell
        // then waits in read, because start() left the input pipe open, and so is still alive to
        // be measured.
        EXPECT_EQ(read(process.output_fd(), ready, sizeof ready), 6);
        const long peak = process.peak_memory_kib();
        // End of input lets the shell's read return, so the wait below can finish.
        process.close_input();
        process.wait();
        EXPECT_EQ(process.peak_memory_kib(), -1);
        return peak;
    };
    // tr replaces the NULs because a shell variable cannot hold them. The value alone is 32000000
    // / 1024 = 31250 KiB; the shell's own memory has to supply the rest to pass 32000.
    EXPECT_GT(peak_when_ready("x=$(head -c 32000000 /dev/zero | tr '\\0' a)"), 32000);
    const long small = peak_when_ready("true");
    EXPECT_GT(small, 0);
    EXPECT_LT(small, 32000);
}

TEST(Start, FailuresToStartThrow) {
    const TempDir dir;
    // The four commands fail at different points: exec by path, exec through PATH, opening the
    // input and changing directory. Each child reports its step and errno through the status pipe,
    // and start() reaps it before throwing.
    Command missing{{dir.file("no-such-program")}};
    EXPECT_THROW(start(missing), std::runtime_error);
    Command searched{{"no-such-program-on-path"}};
    EXPECT_THROW(start(searched), std::runtime_error);
    Command no_input{{"cat"}};
    no_input.in = Input::file;
    no_input.input = dir.file("missing");
    EXPECT_THROW(start(no_input), std::runtime_error);
    Command no_cwd{{"true"}};
    no_cwd.cwd = dir.file("missing");
    EXPECT_THROW(start(no_cwd), std::runtime_error);
}

TEST(Start, CallerFeedsAndReadsThePipes) {
    Command command{{"cat"}};
    command.in = Input::data;
    Process process = start(command);
    ASSERT_EQ(write(process.input_fd(), "abc", 3), 3);
    // cat ends only at end of input, so the write end must be closed before the loop below, which
    // would otherwise wait forever for the output to close.
    process.close_input();
    std::string out;
    char chunk[16];
    for (ssize_t got; (got = read(process.output_fd(), chunk, sizeof chunk)) > 0;) {
        out.append(chunk, static_cast<std::size_t>(got));
    }
    EXPECT_EQ(out, "abc");
    const int status = process.wait();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

TEST(Start, DestroyingARunningProcessKillsAndReapsIt) {
    pid_t pid = -1;
    {
        Process process = start(Command{{"sleep", "100"}});
        pid = process.pid();
        EXPECT_FALSE(process.finished());
    }
    // Signal 0 only asks whether the pid exists. A killed but unreaped child would still be found
    // as a zombie, so ESRCH shows that the destructor waited for it too.
    EXPECT_NE(kill(pid, 0), 0);
    EXPECT_EQ(errno, ESRCH);
}

TEST(Files, TempDirWriteReadAndRemoval) {
    std::string path;
    {
        const TempDir dir("support");
        path = dir.path();
        EXPECT_NE(path.find("/support-"), std::string::npos) << path;
        // The explicit length keeps the NUL and what follows; built from the literal alone the
        // string would be just "a".
        dir.write("f", std::string("a\0b", 3));
        EXPECT_EQ(read_file(dir.file("f")), std::string("a\0b", 3));
        write_file(dir.file("f"), "c");
        // The old three bytes must be gone: without truncation the file would still end in NUL and
        // b.
        EXPECT_EQ(read_file(dir.file("f")), "c");
        EXPECT_THROW(read_file(dir.file("missing")), std::runtime_error);
    }
    struct stat st {};
    EXPECT_NE(stat(path.c_str(), &st), 0);
}

// The fixture's directory, and a tree made in it and listed back: a hard
// link is listed as the file it shares.
using ScratchTree = ScratchDir;

TEST_F(ScratchTree, MadeAndListed) {
    struct stat st {};
    ASSERT_EQ(stat(dir_.c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_TRUE(list_tree(dir_).empty());
    make_tree(dir_, {{"a", std::string("x\0y", 3)},
                     {"d", "/"},
                     {"d/e", "/"},
                     {"d/e/f", "deep"},
                     {"hard", "=> a"},
                     {"link", "-> d/e"}});
    EXPECT_EQ(list_tree(dir_), (Tree{{"a", std::string("x\0y", 3)},
                                     {"d", "/"},
                                     {"d/e", "/"},
                                     {"d/e/f", "deep"},
                                     {"hard", std::string("x\0y", 3)},
                                     {"link", "-> d/e"}}));
    struct stat hard {};
    ASSERT_EQ(stat(path("a").c_str(), &st), 0);
    ASSERT_EQ(stat(path("hard").c_str(), &hard), 0);
    EXPECT_EQ(st.st_ino, hard.st_ino);
}

TEST(Quoted, EscapesAndCuts) {
    EXPECT_EQ(quoted("a\"b\\c\n\r\t"), R"("a\"b\\c\n\r\t")");
    // The literal is split so that the compiler does not read the 9 into the \xe9 escape, the same
    // trap quoted() avoids in its result. There is no gap after \x00, as the next byte is not a
    // hex digit.
    EXPECT_EQ(quoted(std::string("\0\xe9"
                                 "9z",
                                 4)),
              R"("\x00\xE9""9z")");
    // The text is 1, 2 and 3 characters long before a, b and c, all within the limit; at 4 the
    // loop stops with three bytes left.
    EXPECT_EQ(quoted("abcdef", 3), R"("abc"... (6 bytes))");
    // Each escape adds two characters, 1 to 3 to 5, so two of the four bytes fit.
    EXPECT_EQ(quoted("\n\n\n\n", 3), R"("\n\n"... (4 bytes))");
    // The same length is reached here, but no byte is left over, so no note follows.
    EXPECT_EQ(quoted("abc", 3), R"("abc")");
}

} // namespace
} // namespace test_support
