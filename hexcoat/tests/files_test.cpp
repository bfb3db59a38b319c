// Replacing the input and writing a named output safely: failures leave the input
// as it was and no temporary file behind, the same file named twice is read before
// it is replaced, and devices and pipes work as outputs.
#include "run_support.h"

#include <csignal>
#include <cstdlib>
#include <map>
#include <string>

#include <sys/stat.h>
#include <unistd.h>

namespace hexcoat_test {
namespace {

const std::string kText = "caf\xe9 = ok \n.dot\n";
const std::string kEncoded = "caf=E9 =3D ok =\n\n=2Edot\n";

std::string big_text() {
    std::string text;
    while (text.size() < 1000000) {
        text += "a line of some length, with = and \xe9 in it \n";
    }
    return text;
}

using Tree = std::map<std::string, std::string>;
using Replacement = ScratchDir;
using NamedOutput = ScratchDir;
using Pipe = ScratchDir;

// No fixed temporary name in the current directory: a file or link named
// "$$$$$$$$.$$$" there is never followed, truncated or removed.
TEST_F(Replacement, FixedTemporaryNameIsNeverTouched) {
    write_file(path("in.txt"), kText);
    write_file(path("$$$$$$$$.$$$"), "keep\n");
    ASSERT_EQ(run({"-e", "in.txt"}).exit_status, 0);
    EXPECT_EQ(list_tree(dir_), (Tree{{"in.txt", kEncoded}, {"$$$$$$$$.$$$", "keep\n"}}));

    unlink(path("$$$$$$$$.$$$").c_str());
    write_file(path("victim.txt"), "victim\n");
    ASSERT_EQ(symlink("victim.txt", path("$$$$$$$$.$$$").c_str()), 0);
    ASSERT_EQ(run({"in.txt"}).exit_status, 0);
    EXPECT_EQ(
        list_tree(dir_),
        (Tree{{"in.txt", kText}, {"$$$$$$$$.$$$", "-> victim.txt"}, {"victim.txt", "victim\n"}}));
}

// The temporary file lives next to the input, not in the current directory, and
// a link as input has the file it points at replaced.
TEST_F(Replacement, InputInAnotherDirectoryAndThroughALink) {
    ASSERT_EQ(mkdir(path("sub").c_str(), 0755), 0);
    ASSERT_EQ(mkdir(path("cwd").c_str(), 0755), 0);
    write_file(path("sub/real.txt"), kText);
    ASSERT_EQ(symlink("sub/real.txt", path("link.txt").c_str()), 0);
    RunOptions in_cwd;
    in_cwd.cwd = path("cwd");
    ASSERT_EQ(run({"-e", "../link.txt"}, in_cwd).exit_status, 0);
    EXPECT_EQ(list_tree(dir_), (Tree{{"cwd", "/"},
                                     {"sub", "/"},
                                     {"sub/real.txt", kEncoded},
                                     {"link.txt", "-> sub/real.txt"}}));
}

TEST_F(Replacement, PermissionBitsAreKept) {
    for (mode_t mode : {0600, 0640, 0755, 0444}) {
        write_file(path("in.txt"), kText);
        ASSERT_EQ(chmod(path("in.txt").c_str(), mode), 0);
        ASSERT_EQ(run({"-e", "in.txt"}).exit_status, 0);
        struct stat st {};
        ASSERT_EQ(stat(path("in.txt").c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, mode);
        EXPECT_EQ(read_file(path("in.txt")), kEncoded);
        unlink(path("in.txt").c_str());
    }
}

// A named output that is the input is not emptied before it is read.  The same regular file named
// twice is replaced as if no output were named, and the result goes to the name given for the
// output.
TEST_F(Replacement, SameFileAsOutputIsReadBeforeReplaced) {
    write_file(path("in.txt"), kText);
    ASSERT_EQ(run({"-e", "in.txt", "in.txt"}).exit_status, 0);
    EXPECT_EQ(list_tree(dir_), (Tree{{"in.txt", kEncoded}}));

    ASSERT_EQ(run({"in.txt", "./in.txt"}).exit_status, 0);
    EXPECT_EQ(list_tree(dir_), (Tree{{"in.txt", kText}}));

    ASSERT_EQ(symlink("in.txt", path("same.txt").c_str()), 0);
    ASSERT_EQ(run({"-e", "in.txt", "same.txt"}).exit_status, 0);
    EXPECT_EQ(list_tree(dir_), (Tree{{"in.txt", kEncoded}, {"same.txt", "-> in.txt"}}));
    unlink(path("same.txt").c_str());

    // A hard link: the output's name gets the result, the input's keeps the text.
    ASSERT_EQ(link(path("in.txt").c_str(), path("alias.txt").c_str()), 0);
    RunResult r = run({"in.txt", "alias.txt"});
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.exit_status, 0);
    EXPECT_EQ(list_tree(dir_), (Tree{{"in.txt", kEncoded}, {"alias.txt", kText}}));
}

// Small and large: a large input is read ahead and written behind the
// conversion, and the failed write must still fail the run.
TEST_F(NamedOutput, DeviceThatFailsWrites) {
    for (const std::string &text : {kText, big_text()}) {
        write_file(path("in.txt"), text);
        RunResult r = run({"-e", "in.txt", "/dev/full"});
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.exit_status, 255);
        EXPECT_TRUE(list_tree(dir_) == (Tree{{"in.txt", text}}));
    }
}

// A temporary file that cannot be written whole (here: the file size limit, with
// the signal for it ignored) fails the run and leaves the input as it was.
TEST_F(Replacement, TemporaryFileWriteFails) {
    const std::string text = big_text();
    write_file(path("in.txt"), text);
    RunOptions limited;
    limited.file_size_limit = 4096;
    limited.ignore_sigxfsz = true;
    RunResult r = run({"-e", "in.txt"}, limited);
    EXPECT_EQ(r.out, "Couldn't write temporary file for in.txt: File too large\n");
    EXPECT_EQ(r.exit_status, 255);
    EXPECT_TRUE(list_tree(dir_) == (Tree{{"in.txt", text}}));
}

// Killed by the file size signal: the temporary file is removed on the way out.
TEST_F(Replacement, TemporaryFileRemovedWhenKilled) {
    const std::string text = big_text();
    write_file(path("in.txt"), text);
    RunOptions limited;
    limited.file_size_limit = 4096;
    RunResult r = run({"in.txt"}, limited);
    EXPECT_EQ(r.signal, SIGXFSZ);
    EXPECT_TRUE(list_tree(dir_) == (Tree{{"in.txt", text}}));
}

TEST_F(Replacement, TemporaryFileCannotBeCreated) {
    write_file(path("in.txt"), kText);
    RunOptions no_descriptors; // standard streams and the input only
    no_descriptors.open_files_limit = 4;
    // In a sanitizer build, LeakSanitizer needs a descriptor of its own at exit,
    // which this limit leaves it none of: it would end the run before its
    // message is out.  The child runs without it.
    const char *asan = std::getenv("ASAN_OPTIONS");
    const std::string saved = asan != nullptr ? asan : "";
    setenv("ASAN_OPTIONS", (saved + ":detect_leaks=0").c_str(), 1);
    RunResult r = run({"in.txt"}, no_descriptors);
    if (asan != nullptr) {
        setenv("ASAN_OPTIONS", saved.c_str(), 1);
    } else {
        unsetenv("ASAN_OPTIONS");
    }
    EXPECT_EQ(r.out, "Couldn't create temporary file for in.txt: Too many open files\n");
    EXPECT_EQ(r.exit_status, 255);
    EXPECT_EQ(list_tree(dir_), (Tree{{"in.txt", kText}}));
}

// A read error (a directory opens but cannot be read) ends the run with a message
// and status 255; the named output keeps what was converted before it: nothing.
TEST_F(NamedOutput, ReadErrorKeepsWhatWasConverted) {
    ASSERT_EQ(mkdir(path("d").c_str(), 0755), 0);
    write_file(path("out.txt"), "old\n");
    RunResult r = run({"-e", "d", "out.txt"});
    EXPECT_EQ(r.out, "Error reading d: Is a directory\n");
    EXPECT_EQ(r.exit_status, 255);
    EXPECT_EQ(list_tree(dir_), (Tree{{"d", "/"}, {"out.txt", ""}}));
}

// Only a regular file is replaced: a directory or a pipe as the only file argument
// is refused before anything is created.
TEST_F(Replacement, OnlyRegularFilesAreReplaced) {
    ASSERT_EQ(mkdir(path("d").c_str(), 0755), 0);
    RunResult r = run({"d"});
    EXPECT_EQ(r.out, "d is not a regular file, can't replace it\n");
    EXPECT_EQ(r.exit_status, 255);

    RunOptions piped;
    piped.stdin_pipe = true;
    piped.stdin_data = "=41\n";
    r = run({"/dev/stdin"}, piped);
    EXPECT_EQ(r.out, "/dev/stdin is not a regular file, can't replace it\n");
    EXPECT_EQ(r.exit_status, 255);

    // A named pipe with no writer is refused at once, not waited on.
    ASSERT_EQ(mkfifo(path("fifo").c_str(), 0600), 0);
    r = run({"fifo"});
    EXPECT_EQ(r.out, "fifo is not a regular file, can't replace it\n");
    EXPECT_EQ(r.exit_status, 255);
    ASSERT_EQ(unlink(path("fifo").c_str()), 0); // listing would read from it
    EXPECT_EQ(list_tree(dir_), (Tree{{"d", "/"}}));
}

// Standard input and output by name make a filter in a pipe.
TEST_F(Pipe, StandardInputToStandardOutput) {
    RunOptions piped;
    piped.stdin_pipe = true;
    piped.stdin_data = big_text();
    RunResult encoded = run({"-e", "/dev/stdin", "/dev/stdout"}, piped);
    EXPECT_EQ(encoded.exit_status, 0);
    EXPECT_EQ(encoded.out.substr(0, 60),
              "a line of some length, with =3D and =E9 in it =\n\na line of s");

    piped.stdin_data = encoded.out + "=4";
    RunResult decoded = run({"/dev/stdin", "/dev/stdout"}, piped);
    EXPECT_EQ(decoded.exit_status, 0);
    EXPECT_TRUE(decoded.out == big_text());
    EXPECT_EQ(list_tree(dir_), Tree{});
}

// Help text and converted output share standard output in the order they are made.
TEST_F(Pipe, UsageBeforeOutputOnStandardOutput) {
    write_file(path("in.txt"), "=41\n");
    RunResult r = run({"-?", "in.txt", "/dev/stdout"});
    EXPECT_EQ(r.out, std::string(usage_text) + "A\n");
    EXPECT_EQ(r.exit_status, 0);
}

} // namespace
} // namespace hexcoat_test
