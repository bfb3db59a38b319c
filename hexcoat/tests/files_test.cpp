// Replacing the input and writing a named output safely: failures leave the input
// as it was and no temporary file behind, the same file named twice is read before
// it is replaced, and devices and pipes work as outputs.
#include "run_support.h"

#include <csignal>
#include <cstdlib>
#include <functional>
#include <initializer_list>
#include <utility>
#include <map>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include <cerrno>
#include <cstdint>
#include <cstring>

#include <fcntl.h>
#include <linux/fs.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/xattr.h>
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

using Replacement = ScratchDir;
using NamedOutput = ScratchDir;
using Pipe = ScratchDir;

// No fixed temporary name in the current directory: a file or link named
// "$$$$$$$$.$$$" there is never followed, truncated or removed.
TEST_F(Replacement, FixedTemporaryNameIsNeverTouched) {
    write_file(path("in.txt"), kText);
    write_file(path("$$$$$$$$.$$$"), "keep\n");
    ASSERT_EQ(run({"-e", "in.txt"}).exit_status(), 0);
    EXPECT_EQ(list_tree(dir_), (Tree{{"in.txt", kEncoded}, {"$$$$$$$$.$$$", "keep\n"}}));

    unlink(path("$$$$$$$$.$$$").c_str());
    write_file(path("victim.txt"), "victim\n");
    ASSERT_EQ(symlink("victim.txt", path("$$$$$$$$.$$$").c_str()), 0);
    ASSERT_EQ(run({"in.txt"}).exit_status(), 0);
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
    Command in_cwd;
    in_cwd.cwd = path("cwd");
    ASSERT_EQ(run({"-e", "../link.txt"}, in_cwd).exit_status(), 0);
    EXPECT_EQ(list_tree(dir_), (Tree{{"cwd", "/"},
                                     {"sub", "/"},
                                     {"sub/real.txt", kEncoded},
                                     {"link.txt", "-> sub/real.txt"}}));
}

// The set-user-ID and set-group-ID bits too, where the owner and group are kept.
TEST_F(Replacement, PermissionBitsAreKept) {
    for (mode_t mode : {0600, 0640, 0755, 0444, 04755, 02750, 01644}) {
        write_file(path("in.txt"), kText);
        ASSERT_EQ(chmod(path("in.txt").c_str(), mode), 0);
        ASSERT_EQ(run({"-e", "in.txt"}).exit_status(), 0);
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
    ASSERT_EQ(run({"-e", "in.txt", "in.txt"}).exit_status(), 0);
    EXPECT_EQ(list_tree(dir_), (Tree{{"in.txt", kEncoded}}));

    ASSERT_EQ(run({"in.txt", "./in.txt"}).exit_status(), 0);
    EXPECT_EQ(list_tree(dir_), (Tree{{"in.txt", kText}}));

    ASSERT_EQ(symlink("in.txt", path("same.txt").c_str()), 0);
    ASSERT_EQ(run({"-e", "in.txt", "same.txt"}).exit_status(), 0);
    EXPECT_EQ(list_tree(dir_), (Tree{{"in.txt", kEncoded}, {"same.txt", "-> in.txt"}}));
    unlink(path("same.txt").c_str());

    // A hard link: the output's name gets the result, the input's keeps the text.
    ASSERT_EQ(link(path("in.txt").c_str(), path("alias.txt").c_str()), 0);
    Outcome r = run({"in.txt", "alias.txt"});
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.exit_status(), 0);
    EXPECT_EQ(list_tree(dir_), (Tree{{"in.txt", kEncoded}, {"alias.txt", kText}}));
}

// Small and large: a failed write fails the run with its reason, however many
// writes went well before it.
TEST_F(NamedOutput, DeviceThatFailsWrites) {
    for (const std::string &text : {kText, big_text()}) {
        write_file(path("in.txt"), text);
        Outcome r = run({"-e", "in.txt", "/dev/full"});
        EXPECT_EQ(r.out, "Error writing /dev/full: No space left on device\n");
        EXPECT_EQ(r.exit_status(), 255);
        EXPECT_TRUE(list_tree(dir_) == (Tree{{"in.txt", text}}));
    }
}

// An ACL as the kernel stores it (system.posix_acl_access and _default): no
// tool is needed for it.
struct AclEntry {
    std::uint16_t tag, perm;
    std::uint32_t id;
};

std::string acl_bytes(std::initializer_list<AclEntry> entries) {
    std::string acl(4, '\0');
    acl[0] = 2; // the format's version, little-endian as all of it
    for (const AclEntry &e : entries) {
        const unsigned char bytes[8] = {
            static_cast<unsigned char>(e.tag),      static_cast<unsigned char>(e.tag >> 8),
            static_cast<unsigned char>(e.perm),     static_cast<unsigned char>(e.perm >> 8),
            static_cast<unsigned char>(e.id),       static_cast<unsigned char>(e.id >> 8),
            static_cast<unsigned char>(e.id >> 16), static_cast<unsigned char>(e.id >> 24)};
        acl.append(reinterpret_cast<const char *>(bytes), sizeof bytes);
    }
    return acl;
}

// user::rw- user:65534:rw- group::r-- mask::rw- other::---
const std::string kNobodyMayWrite = acl_bytes({{1, 6, 0xFFFFFFFF},
                                               {2, 6, 65534},
                                               {4, 4, 0xFFFFFFFF},
                                               {0x10, 6, 0xFFFFFFFF},
                                               {0x20, 0, 0xFFFFFFFF}});

// A replaced file keeps its ACL, with its named entries and its group entry,
// and its extended attributes.
TEST_F(Replacement, AclAndExtendedAttributesAreKept) {
    write_file(path("in.txt"), kText);
    ASSERT_EQ(chmod(path("in.txt").c_str(), 0640), 0);
    const std::string &acl = kNobodyMayWrite;
    if (setxattr(path("in.txt").c_str(), "system.posix_acl_access", acl.data(), acl.size(), 0) !=
            0 ||
        setxattr(path("in.txt").c_str(), "user.note", "kept", 4, 0) != 0) {
        GTEST_SKIP() << "no ACL or user attributes here: " << std::strerror(errno);
    }
    struct stat before {};
    ASSERT_EQ(stat(path("in.txt").c_str(), &before), 0);
    ASSERT_EQ(run({"-e", "in.txt"}).exit_status(), 0);
    EXPECT_EQ(read_file(path("in.txt")), kEncoded);
    char value[256];
    const ssize_t len =
        getxattr(path("in.txt").c_str(), "system.posix_acl_access", value, sizeof value);
    EXPECT_TRUE(len >= 0 && std::string(value, static_cast<std::size_t>(len)) == acl)
        << "the ACL is lost or changed";
    const ssize_t note = getxattr(path("in.txt").c_str(), "user.note", value, sizeof value);
    EXPECT_EQ(note >= 0 ? std::string(value, static_cast<std::size_t>(note)) : "", "kept");
    struct stat after {};
    ASSERT_EQ(stat(path("in.txt").c_str(), &after), 0);
    EXPECT_EQ(after.st_mode & 07777, before.st_mode & 07777);
}

// A file without an ACL, in a directory whose default ACL lets another user
// in, gets no ACL when it is replaced, in place or as a named output: the new
// file is open to no more than the old one was.
TEST_F(Replacement, DirectorysDefaultAclIsNotAdded) {
    ASSERT_EQ(mkdir(path("sub").c_str(), 0755), 0);
    const std::string &acl = kNobodyMayWrite;
    if (setxattr(path("sub").c_str(), "system.posix_acl_default", acl.data(), acl.size(), 0) != 0) {
        GTEST_SKIP() << "no default ACL here: " << std::strerror(errno);
    }
    for (const char *name : {"sub/in.txt", "sub/out.txt"}) {
        write_file(path(name), kText);
        ASSERT_EQ(removexattr(path(name).c_str(), "system.posix_acl_access"), 0);
        ASSERT_EQ(chmod(path(name).c_str(), 0660), 0);
    }
    for (const std::vector<std::string> &args :
         {std::vector<std::string>{"-e", "sub/in.txt"}, {"-e", "sub/in.txt", "sub/out.txt"}}) {
        const std::string &name = args.back();
        ASSERT_EQ(run(args).exit_status(), 0) << name;
        EXPECT_EQ(read_file(path(name)), kEncoded) << name;
        char value[256];
        EXPECT_LT(getxattr(path(name).c_str(), "system.posix_acl_access", value, sizeof value), 0)
            << name << " has an ACL it did not have";
        struct stat st {};
        ASSERT_EQ(stat(path(name).c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, 0660U) << name;
        if (name == "sub/in.txt") {
            write_file(path(name), kText); // the input of the second run
        }
    }
}

// Below a directory whose absolute name is longer than PATH_MAX, an existing
// output and an in-place conversion work, as '>' does.
TEST_F(NamedOutput, BelowAPathLongerThanPathMax) {
    const std::string part(200, 'd');
    std::vector<int> dirs{open(dir_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)};
    while (dirs.size() * (part.size() + 1) < PATH_MAX + 400) {
        ASSERT_EQ(mkdirat(dirs.back(), part.c_str(), 0755), 0);
        dirs.push_back(openat(dirs.back(), part.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        ASSERT_GE(dirs.back(), 0);
    }
    const int deep = dirs.back();
    auto put = [deep](const char *name, const std::string &text) {
        const int fd = openat(deep, name, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
        close(fd);
    };
    auto get = [deep](const char *name) {
        std::string text;
        const int fd = openat(deep, name, O_RDONLY | O_CLOEXEC);
        char buf[4096];
        for (ssize_t got; fd >= 0 && (got = read(fd, buf, sizeof buf)) > 0;) {
            text.append(buf, static_cast<std::size_t>(got));
        }
        if (fd >= 0) {
            close(fd);
        }
        return text;
    };
    put("in.txt", kText);
    put("out.txt", "old\n");
    Command down;
    const std::size_t depth = dirs.size() - 1;
    down.before_exec = [part, depth] {
        for (std::size_t i = 0; i < depth; ++i) {
            if (chdir(part.c_str()) != 0) {
                return false;
            }
        }
        return true;
    };
    Outcome r = run({"-e", "in.txt", "out.txt"}, down);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.exit_status(), 0);
    EXPECT_EQ(get("out.txt"), kEncoded);
    r = run({"-e", "in.txt"}, down);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.exit_status(), 0);
    EXPECT_EQ(get("in.txt"), kEncoded);
    // The tree is taken down from the bottom: no path to it fits in PATH_MAX.
    unlinkat(deep, "in.txt", 0);
    unlinkat(deep, "out.txt", 0);
    for (std::size_t i = dirs.size() - 1; i > 0; --i) {
        close(dirs[i]);
        EXPECT_EQ(unlinkat(dirs[i - 1], part.c_str(), AT_REMOVEDIR), 0) << std::strerror(errno);
    }
    close(dirs[0]);
}

// A temporary file that cannot be written whole (here: the file size limit, with
// the signal for it ignored) fails the run and leaves the input as it was.
TEST_F(Replacement, TemporaryFileWriteFails) {
    const std::string text = big_text();
    write_file(path("in.txt"), text);
    Command limited;
    limited.file_size_limit = 4096;
    limited.ignore_sigxfsz = true;
    Outcome r = run({"-e", "in.txt"}, limited);
    EXPECT_EQ(r.out, "Couldn't write temporary file for in.txt: File too large\n");
    EXPECT_EQ(r.exit_status(), 255);
    EXPECT_TRUE(list_tree(dir_) == (Tree{{"in.txt", text}}));
}

// Killed by the file size signal: the temporary file is removed on the way out.
TEST_F(Replacement, TemporaryFileRemovedWhenKilled) {
    const std::string text = big_text();
    write_file(path("in.txt"), text);
    Command limited;
    limited.file_size_limit = 4096;
    Outcome r = run({"in.txt"}, limited);
    EXPECT_EQ(r.signal(), SIGXFSZ);
    EXPECT_TRUE(list_tree(dir_) == (Tree{{"in.txt", text}}));
}

TEST_F(Replacement, TemporaryFileCannotBeCreated) {
    write_file(path("in.txt"), kText);
    Command no_descriptors; // standard streams, the input's directory and the input only
    no_descriptors.open_files_limit = 5;
    // In a sanitizer build, LeakSanitizer needs a descriptor of its own at exit,
    // which this limit leaves it none of: it would end the run before its
    // message is out.  The child runs without it.
    const char *asan = std::getenv("ASAN_OPTIONS");
    no_descriptors.environment["ASAN_OPTIONS"] =
        std::string(asan != nullptr ? asan : "") + ":detect_leaks=0";
    Outcome r = run({"in.txt"}, no_descriptors);
    EXPECT_EQ(r.out, "Couldn't create temporary file for in.txt: Too many open files\n");
    EXPECT_EQ(r.exit_status(), 255);
    EXPECT_EQ(list_tree(dir_), (Tree{{"in.txt", kText}}));
}

// Only a regular file is replaced: a directory or a pipe as the only file argument
// is refused before anything is created.
TEST_F(Replacement, OnlyRegularFilesAreReplaced) {
    ASSERT_EQ(mkdir(path("d").c_str(), 0755), 0);
    Outcome r = run({"d"});
    EXPECT_EQ(r.out, "d is not a regular file, can't replace it\n");
    EXPECT_EQ(r.exit_status(), 255);

    Command piped;
    piped.in = Input::data;
    piped.input = "=41\n";
    r = run({"/dev/stdin"}, piped);
    EXPECT_EQ(r.out, "/dev/stdin is not a regular file, can't replace it\n");
    EXPECT_EQ(r.exit_status(), 255);

    // A named pipe with no writer is refused at once, not waited on, and so
    // is one named as both input and output.
    ASSERT_EQ(mkfifo(path("fifo").c_str(), 0600), 0);
    r = run({"fifo"});
    EXPECT_EQ(r.out, "fifo is not a regular file, can't replace it\n");
    EXPECT_EQ(r.exit_status(), 255);
    r = run({"-e", "fifo", "./fifo"});
    EXPECT_EQ(r.out, "fifo is not a regular file, can't replace it\n");
    EXPECT_EQ(r.exit_status(), 255);
    ASSERT_EQ(unlink(path("fifo").c_str()), 0); // listing would read from it
    EXPECT_EQ(list_tree(dir_), (Tree{{"d", "/"}}));
}

// Standard input and output by name make a filter in a pipe.
TEST_F(Pipe, StandardInputToStandardOutput) {
    Command piped;
    piped.in = Input::data;
    piped.input = big_text();
    Outcome encoded = run({"-e", "/dev/stdin", "/dev/stdout"}, piped);
    EXPECT_EQ(encoded.exit_status(), 0);
    EXPECT_EQ(encoded.out.substr(0, 60),
              "a line of some length, with =3D and =E9 in it =\n\na line of s");

    piped.input = encoded.out + "=4";
    Outcome decoded = run({"/dev/stdin", "/dev/stdout"}, piped);
    EXPECT_EQ(decoded.exit_status(), 0);
    EXPECT_TRUE(decoded.out == big_text());
    EXPECT_EQ(list_tree(dir_), Tree{});
}

// Pipes left in non-blocking mode by whoever made them: "not yet" from a read
// or a write is waited out, not taken for a failure.  Each direction, and
// --check, which reads the same way.
TEST_F(Pipe, NonBlockingPipesAreWaitedFor) {
    Command piped;
    piped.in = Input::data;
    piped.input = big_text();
    piped.before_exec = [] {
        for (int fd : {0, 1}) {
            if (fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK) != 0) {
                return false;
            }
        }
        return true;
    };
    Outcome encoded = run({"-e", "-", "-"}, piped);
    EXPECT_EQ(encoded.exit_status(), 0);
    piped.input = encoded.out;
    Outcome decoded = run({"-", "-"}, piped);
    EXPECT_EQ(decoded.exit_status(), 0);
    EXPECT_TRUE(decoded.out == big_text()) << decoded.out.substr(0, 80);
    Outcome checked = run({"--check", "-"}, piped);
    EXPECT_EQ(checked.out, "");
    EXPECT_EQ(checked.exit_status(), 0);
}

// Help text and converted output share standard output in the order they are made.
TEST_F(Pipe, UsageBeforeOutputOnStandardOutput) {
    write_file(path("in.txt"), "=41\n");
    Outcome r = run({"-?", "in.txt", "/dev/stdout"});
    EXPECT_EQ(r.out, std::string(usage_text) + "A\n");
    EXPECT_EQ(r.exit_status(), 0);
}

// An existing named output keeps its permission bits, and its owner and group
// where the user may give them; a new one gets 0666 less the umask.
TEST_F(NamedOutput, ModeAndOwnerOfTheOutput) {
    const std::optional<Identity> other = geteuid() == 0 ? unprivileged_user() : std::nullopt;
    const bool give_away = other.has_value();
    const uid_t uid = give_away ? other->uid : 0;
    const gid_t gid = give_away ? other->gid : 0;
    write_file(path("in.txt"), kText);
    for (mode_t mode : {0600, 0640, 0755, 0604}) {
        SCOPED_TRACE("mode " + std::to_string(mode));
        write_file(path("out.txt"), "old\n");
        ASSERT_EQ(chmod(path("out.txt").c_str(), mode), 0);
        if (give_away) {
            ASSERT_EQ(chown(path("out.txt").c_str(), uid, gid), 0);
        }
        ASSERT_EQ(run({"-e", "in.txt", "out.txt"}).exit_status(), 0);
        struct stat st {};
        ASSERT_EQ(stat(path("out.txt").c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, mode);
        if (give_away) {
            EXPECT_EQ(st.st_uid, uid);
            EXPECT_EQ(st.st_gid, gid);
        }
        EXPECT_EQ(list_tree(dir_), (Tree{{"in.txt", kText}, {"out.txt", kEncoded}}));
    }
    for (int mask : {022, 077, 002, 0}) {
        SCOPED_TRACE("umask " + std::to_string(mask));
        unlink(path("new.txt").c_str());
        Command masked;
        masked.umask = static_cast<mode_t>(mask);
        ASSERT_EQ(run({"-e", "in.txt", "new.txt"}, masked).exit_status(), 0);
        struct stat st {};
        ASSERT_EQ(stat(path("new.txt").c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, 0666 & ~static_cast<mode_t>(mask));
        EXPECT_EQ(read_file(path("new.txt")), kEncoded);
    }
}

// Stopped by the file size limit, with its signal ignored or not, a run leaves
// the old output, or none, and no temporary file.
TEST_F(NamedOutput, FileSizeLimitLeavesOldOutput) {
    const std::string text = big_text();
    for (bool existing : {true, false}) {
        for (bool ignore_signal : {true, false}) {
            SCOPED_TRACE(std::string(existing ? "existing" : "new") + " output, signal " +
                         (ignore_signal ? "ignored" : "default"));
            Tree want{{"in.txt", text}};
            write_file(path("in.txt"), text);
            unlink(path("out.txt").c_str());
            if (existing) {
                write_file(path("out.txt"), "old\n");
                want["out.txt"] = "old\n";
            }
            Command limited;
            limited.file_size_limit = 65536;
            limited.ignore_sigxfsz = ignore_signal;
            Outcome r = run({"-e", "in.txt", "out.txt"}, limited);
            if (ignore_signal) {
                EXPECT_EQ(r.out, "Error writing out.txt: File too large\n");
                EXPECT_EQ(r.exit_status(), 255);
            } else {
                EXPECT_EQ(r.signal(), SIGXFSZ);
            }
            EXPECT_TRUE(list_tree(dir_) == want);
        }
    }
}

// Where the bytes go: one row for each kind of output (the input replaced,
// a temporary file beside a named output, the output written directly, standard
// output) and each state of the names (new, existing, a link, the input itself,
// standard input or output, a descriptor closed, a directory that may not be
// written to, a sticky one, a full device, no descriptors left).  Rows marked
// as_user run as an ordinary user, since permission bits do not stop root.
// Something made in the scratch directory after the tree, such as a flag or a
// mount, and undone after the run.  make returns why it cannot be made here
// (the row then skips), or nothing.
struct Fixture {
    std::function<std::string(const std::string &dir)> make;
    std::function<void(const std::string &dir)> undo;
};

struct Where {
    std::string name;
    std::vector<std::string> args;
    Tree before{{"in.txt", kText}};
    std::map<std::string, mode_t> modes;                   // set after the tree is made
    std::map<std::string, std::pair<uid_t, gid_t>> owners; // set after the tree is made
    bool as_user = false;
    std::optional<gid_t> user_group; // the user's group instead of its own
    std::vector<Fixture> fixtures;
    std::map<std::string, gid_t> groups_after; // the group each file has afterwards
    std::function<void(Command &)> setup;
    std::string out;
    int exit_status = 0;
    int signal = 0;
    Tree after;

    Where &&with(Tree tree) && {
        before = std::move(tree);
        return std::move(*this);
    }
    Where &&mode(const std::string &file, mode_t bits) && {
        modes[file] = bits;
        return std::move(*this);
    }
    Where &&owner(const std::string &file, uid_t uid, gid_t gid) && {
        owners[file] = {uid, gid};
        return std::move(*this);
    }
    Where &&user() && {
        as_user = true;
        return std::move(*this);
    }
    Where &&user_in(gid_t group) && {
        as_user = true;
        user_group = group;
        return std::move(*this);
    }
    Where &&fixture(Fixture f) && {
        fixtures.push_back(std::move(f));
        return std::move(*this);
    }
    Where &&expect_group(const std::string &file, gid_t gid) && {
        groups_after[file] = gid;
        return std::move(*this);
    }
    Where &&options(std::function<void(Command &)> fn) && {
        setup = std::move(fn);
        return std::move(*this);
    }
    Where &&gives(std::string printed, int status, Tree tree) && {
        out = std::move(printed);
        exit_status = status;
        after = std::move(tree);
        return std::move(*this);
    }
    Where &&killed(int sig, Tree tree) && {
        exit_status = -1;
        signal = sig;
        after = std::move(tree);
        return std::move(*this);
    }
};

Where row(std::string name, std::vector<std::string> args) {
    Where w;
    w.name = std::move(name);
    w.args = std::move(args);
    return w;
}

void PrintTo(const Where &c, std::ostream *os) {
    *os << c.name << ": hexcoat";
    for (const auto &arg : c.args) {
        *os << ' ' << arg;
    }
}

// The names and sizes of a tree, and the start of each file, for a failure message.
std::string describe(const Tree &tree) {
    std::string text;
    for (const auto &[name, content] : tree) {
        text += "  " + name + ": " + std::to_string(content.size()) + " bytes " +
                test_support::quoted(content) + "\n";
    }
    return text;
}

// Standard input is in.txt, standing at offset (at its end for -1).
std::function<void(Command &)> standard_input_at(off_t offset) {
    return [offset](Command &o) {
        o.in = Input::file;
        o.input = "in.txt";
        o.before_exec = [offset] {
            return (offset < 0 ? lseek(0, 0, SEEK_END) : lseek(0, offset, SEEK_SET)) >= 0;
        };
    };
}

std::function<void(Command &)> closed(int fd) {
    return [fd](Command &o) { o.before_exec = [fd] { return close(fd) == 0; }; };
}

// Standard input is the directory sub.
std::function<void(Command &)> directory_as_standard_input() {
    return [](Command &o) {
        o.in = Input::file;
        o.input = "sub";
    };
}

// The append-only or immutable flag (FS_APPEND_FL, FS_IMMUTABLE_FL) of a
// directory or a file.
std::string set_inode_flags(const std::string &name, int flags) {
    const int fd = open(name.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        return "cannot open " + name + ": " + std::strerror(errno);
    }
    int now = 0;
    std::string why;
    if (ioctl(fd, FS_IOC_GETFLAGS, &now) != 0) {
        why = std::string("no inode flags here: ") + std::strerror(errno);
    } else {
        now = (now & ~(FS_APPEND_FL | FS_IMMUTABLE_FL)) | flags;
        if (ioctl(fd, FS_IOC_SETFLAGS, &now) != 0) {
            why = std::string("cannot set inode flags here (root and ext4 or the like are "
                              "needed): ") +
                  std::strerror(errno);
        }
    }
    close(fd);
    return why;
}

Fixture inode_flag(const std::string &name, int flag) {
    return {
        [name, flag](const std::string &dir) { return set_inode_flags(dir + "/" + name, flag); },
        [name](const std::string &dir) { set_inode_flags(dir + "/" + name, 0); }};
}

// The tests' own mount namespace, made once: the mounts a row makes are seen by
// the run it starts and by no one else, and go with the test process.
std::string own_mount_namespace() {
    static const std::string why = [] {
        if (unshare(CLONE_NEWNS) != 0) {
            return std::string("no mount namespace of our own (root is needed): ") +
                   std::strerror(errno);
        }
        if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
            return std::string("cannot make mounts private: ") + std::strerror(errno);
        }
        return std::string();
    }();
    return why;
}

std::string bind_mount(const std::string &from, const std::string &to, unsigned long flags = 0) {
    if (mount(from.c_str(), to.c_str(), nullptr, MS_BIND, nullptr) != 0) {
        return "cannot bind-mount " + to + ": " + std::strerror(errno);
    }
    if (flags != 0 &&
        mount(nullptr, to.c_str(), nullptr, MS_REMOUNT | MS_BIND | flags, nullptr) != 0) {
        return "cannot remount " + to + ": " + std::strerror(errno);
    }
    return "";
}

// The file from bind-mounted over the file to; with read_only_dir, the
// directory of to is made a read-only mount first.
Fixture bind_mounted(const std::string &from, const std::string &to,
                     const std::string &read_only_dir = "") {
    return {[=](const std::string &dir) {
                std::string why = own_mount_namespace();
                if (why.empty() && !read_only_dir.empty()) {
                    why =
                        bind_mount(dir + "/" + read_only_dir, dir + "/" + read_only_dir, MS_RDONLY);
                }
                return why.empty() ? bind_mount(dir + "/" + from, dir + "/" + to) : why;
            },
            [=](const std::string &dir) {
                umount2((dir + "/" + to).c_str(), MNT_DETACH);
                if (!read_only_dir.empty()) {
                    umount2((dir + "/" + read_only_dir).c_str(), MNT_DETACH);
                }
            }};
}

class WhereTheBytesGo : public ScratchDir, public ::testing::WithParamInterface<Where> {};

TEST_P(WhereTheBytesGo, OutputStatusAndFiles) {
    const Where &c = GetParam();
    Command options;
    if (c.setup) {
        c.setup(options);
    }
    if (c.as_user) {
        options.run_as = unprivileged_user();
        if (!options.run_as) {
            GTEST_SKIP() << "no ordinary user to run as";
        }
        // The scratch directory, and the copy of hexcoat that the user runs, lie
        // under $TMPDIR; the build tree may lie where the user cannot go.
        if (const std::string why = test_support::unreachable_by(*options.run_as, dir_);
            !why.empty()) {
            GTEST_SKIP() << why;
        }
        ASSERT_EQ(chmod(dir_.c_str(), 0777), 0);
    }
    if (c.user_group && options.run_as) {
        options.run_as->gid = *c.user_group;
    }
    make_tree(dir_, c.before);
    for (const auto &[name, ids] : c.owners) {
        if (chown(path(name).c_str(), ids.first, ids.second) != 0) {
            GTEST_SKIP() << "cannot give " << name << " away: " << std::strerror(errno);
        }
    }
    for (const auto &[name, mode] : c.modes) {
        ASSERT_EQ(chmod(path(name).c_str(), mode), 0);
    }
    std::size_t made = 0;
    for (; made < c.fixtures.size(); ++made) {
        if (const std::string why = c.fixtures[made].make(dir_); !why.empty()) {
            for (std::size_t i = made + 1; i-- > 0;) {
                c.fixtures[i].undo(dir_);
            }
            GTEST_SKIP() << why;
        }
    }
    // In a sanitizer build, LeakSanitizer needs a descriptor of its own at exit,
    // which a low limit leaves it none of: the child runs without it.
    if (options.open_files_limit != RLIM_INFINITY) {
        const char *asan = std::getenv("ASAN_OPTIONS");
        options.environment["ASAN_OPTIONS"] =
            std::string(asan != nullptr ? asan : "") + ":detect_leaks=0";
    }
    Outcome r = run(c.args, options);
    for (const auto &entry : c.modes) {
        struct stat st {};
        ASSERT_EQ(stat(path(entry.first).c_str(), &st), 0);
        chmod(path(entry.first).c_str(), S_ISDIR(st.st_mode) ? 0755 : 0644);
    }
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.exit_status(), c.exit_status);
    EXPECT_EQ(r.signal(), c.signal);
    for (const auto &[name, gid] : c.groups_after) {
        struct stat st {};
        EXPECT_EQ(stat(path(name).c_str(), &st), 0);
        EXPECT_EQ(st.st_gid, gid) << "the group of " << name;
    }
    const Tree after = list_tree(dir_);
    for (std::size_t i = made; i-- > 0;) {
        c.fixtures[i].undo(dir_);
    }
    EXPECT_TRUE(after == c.after) << "left:\n"
                                  << describe(after) << "wanted:\n"
                                  << describe(c.after);
}

const Tree in_sub{{"sub", "/"}, {"sub/in.txt", kText}};
const Tree in_only{{"in.txt", kText}};
const Tree in_encoded{{"in.txt", kEncoded}};
const Tree out_encoded{{"in.txt", kText}, {"out.txt", kEncoded}};
const std::string big = big_text();
const std::string through_stdin =
    " is standard input, can't replace it; name an output, such as /dev/stdout\n";

INSTANTIATE_TEST_SUITE_P(
    Kinds, WhereTheBytesGo,
    ::testing::Values(
        // The input replaced: no output named, or the output is the input.
        row("Replacement_NoOutputNamed", {"-e", "in.txt"}).gives("", 0, in_encoded),
        row("Replacement_OutputIsTheInput", {"-e", "in.txt", "./in.txt"}).gives("", 0, in_encoded),
        row("Replacement_OutputIsALinkToTheInput", {"-e", "in.txt", "same.txt"})
            .with({{"in.txt", kText}, {"same.txt", "-> in.txt"}})
            .gives("", 0, {{"in.txt", kEncoded}, {"same.txt", "-> in.txt"}}),
        row("Replacement_OutputIsAHardLinkOfTheInput", {"-e", "in.txt", "alias.txt"})
            .with({{"in.txt", kText}, {"alias.txt", "=> in.txt"}})
            .gives("", 0, {{"in.txt", kText}, {"alias.txt", kEncoded}}),
        // Standard input is the file, read to its end or past a line by the
        // shell before: the file is still converted whole.
        row("Replacement_StandardInputAtItsEnd", {"-e", "in.txt", "in.txt"})
            .options(standard_input_at(-1))
            .gives("", 0, in_encoded),
        row("Replacement_StandardInputPastALine", {"-e", "in.txt", "in.txt"})
            .options(standard_input_at(11))
            .gives("", 0, in_encoded),
        // A file named through standard input: a filter whose output was forgotten.
        row("Replacement_NamedAsDevStdin", {"-e", "/dev/stdin"})
            .options(standard_input_at(0))
            .gives("/dev/stdin" + through_stdin, 255, in_only),
        row("Replacement_NamedAsDevFd0", {"-e", "/dev/fd/0"})
            .options(standard_input_at(0))
            .gives("/dev/fd/0" + through_stdin, 255, in_only),
        row("Replacement_NamedAsProcSelfFd0", {"/proc/self/fd/0"})
            .options(standard_input_at(0))
            .gives("/proc/self/fd/0" + through_stdin, 255, in_only),
        // A name through a descriptor is written through it: standard input
        // (/dev/null) is open for reading only.  Where it is the input's own
        // file, it is not written at all.
        row("Descriptor_OutputNamedAsDevStdin", {"-e", "in.txt", "/dev/stdin"})
            .gives("Error writing /dev/stdin: Bad file descriptor\n", 255, in_only),
        row("Descriptor_OutputNamedAsDevStdinOntoTheInput", {"-e", "in.txt", "/dev/stdin"})
            .options(standard_input_at(0))
            .gives("/dev/stdin is the input, can't write to it where it stands; name it as the "
                   "output\n",
                   255, in_only),
        row("Replacement_HardLinkNotWritable", {"-e", "in.txt", "alias.txt"})
            .with({{"in.txt", kText}, {"alias.txt", "=> in.txt"}})
            .mode("in.txt", 0444)
            .user()
            .gives("Couldn't open alias.txt for output: Permission denied\n", 255,
                   {{"in.txt", kText}, {"alias.txt", kText}}),
        row("Replacement_UnreadableInput", {"in.txt"})
            .mode("in.txt", 0)
            .user()
            .gives("Couldn't open in.txt: Permission denied\n", 255, in_only),
        // In place needs the right to write the file, as a named output does.
        row("Replacement_NotWritableInADirectoryOpenToAll", {"-e", "sub/in.txt"})
            .with(in_sub)
            .mode("sub/in.txt", 0644)
            .mode("sub", 0777)
            .user()
            .gives("Couldn't open sub/in.txt for output: Permission denied\n", 255, in_sub),
        // No temporary file can be renamed in an append-only or immutable
        // directory, nor over a mount point: refused before one is made.
        row("Replacement_AppendOnlyDirectory", {"-e", "sub/in.txt"})
            .with(in_sub)
            .fixture(inode_flag("sub", FS_APPEND_FL))
            .gives("Couldn't replace sub/in.txt: its directory is append-only or immutable\n", 255,
                   in_sub),
        row("Replacement_BindMounted", {"-e", "in.txt"})
            .with({{"in.txt", "old\n"}, {"src.txt", kText}})
            .fixture(bind_mounted("src.txt", "in.txt"))
            .gives("Couldn't replace in.txt: it is a mount point\n", 255,
                   {{"in.txt", kText}, {"src.txt", kText}}),
        // The group is kept where the user may give it, though the owner is
        // not: the user is in group users (100), and the directory would give
        // a new file its own group.
        row("Replacement_GroupKeptWithoutTheOwner", {"-e", "sub/in.txt"})
            .with(in_sub)
            .owner("sub", 0, 65534)
            .owner("sub/in.txt", 0, 100)
            .mode("sub/in.txt", 0666)
            .mode("sub", 02777)
            .user_in(100)
            .gives("", 0, {{"sub", "/"}, {"sub/in.txt", kEncoded}})
            .expect_group("sub/in.txt", 100),
        row("Replacement_UnwritableDirectory", {"-e", "sub/in.txt"})
            .with(in_sub)
            .mode("sub/in.txt", 0666)
            .mode("sub", 0555)
            .user()
            .gives("Couldn't create temporary file for sub/in.txt: Permission denied\n", 255,
                   in_sub),

        // A temporary file beside a named output, renamed over it.
        row("ThroughTemp_New", {"-e", "in.txt", "out.txt"}).gives("", 0, out_encoded),
        row("ThroughTemp_Existing", {"-e", "in.txt", "out.txt"})
            .with({{"in.txt", kText}, {"out.txt", "old\n"}})
            .gives("", 0, out_encoded),
        row("ThroughTemp_Link", {"-e", "in.txt", "out.txt"})
            .with({{"in.txt", kText}, {"out.txt", "-> real.txt"}, {"real.txt", "old\n"}})
            .gives("", 0, {{"in.txt", kText}, {"out.txt", "-> real.txt"}, {"real.txt", kEncoded}}),
        // Descriptors for the temporary file but not for more, and a file size
        // limit that stops the run: the old output is left as it was.
        row("ThroughTemp_NoDescriptorsLeft", {"-e", "in.txt", "out.txt"})
            .with({{"in.txt", big}, {"out.txt", "old\n"}})
            .options([](Command &o) {
                o.open_files_limit = 6;
                o.file_size_limit = 100 * 1024;
            })
            .killed(SIGXFSZ, {{"in.txt", big}, {"out.txt", "old\n"}}),
        row("ThroughTemp_NoDescriptorForTheTemporaryFile", {"-e", "in.txt", "out.txt"})
            .with({{"in.txt", kText}, {"out.txt", "old\n"}})
            .options([](Command &o) { o.open_files_limit = 5; })
            .gives("Couldn't open out.txt for output: Too many open files\n", 255,
                   {{"in.txt", kText}, {"out.txt", "old\n"}}),
        row("ThroughTemp_NoSuchDirectory", {"-e", "in.txt", "no/out.txt"})
            .gives("Couldn't open no/out.txt for output: No such file or directory\n", 255,
                   in_only),
        row("ThroughTemp_EmptyName", {"-e", "in.txt", ""})
            .gives("Couldn't open  for output: No such file or directory\n", 255, in_only),
        row("ThroughTemp_AFileAsADirectory", {"-e", "in.txt", "in.txt/"})
            .gives("Couldn't open in.txt/ for output: Not a directory\n", 255, in_only),
        row("ThroughTemp_ADirectory", {"-e", "in.txt", "d"})
            .with({{"in.txt", kText}, {"d", "/"}})
            .gives("Couldn't open d for output: Is a directory\n", 255,
                   {{"in.txt", kText}, {"d", "/"}}),
        row("ThroughTemp_NotWritable", {"-e", "in.txt", "out.txt"})
            .with({{"in.txt", kText}, {"out.txt", "old\n"}})
            .mode("out.txt", 0444)
            .user()
            .gives("Couldn't open out.txt for output: Permission denied\n", 255,
                   {{"in.txt", kText}, {"out.txt", "old\n"}}),
        row("ThroughTemp_NewInUnwritableDirectory", {"-e", "in.txt", "sub/new.txt"})
            .with({{"in.txt", kText}, {"sub", "/"}})
            .mode("sub", 0555)
            .user()
            .gives("Couldn't open sub/new.txt for output: Permission denied\n", 255,
                   {{"in.txt", kText}, {"sub", "/"}}),
        row("ThroughTemp_UnreadableInput", {"-e", "in.txt", "out.txt"})
            .mode("in.txt", 0)
            .user()
            .gives("Couldn't open in.txt: Permission denied\n", 255, in_only),

        // The output written directly, where it can be written but not replaced,
        // and where it is not a regular file.
        row("Direct_UnwritableDirectory", {"-e", "in.txt", "sub/out.txt"})
            .with({{"in.txt", kText}, {"sub", "/"}, {"sub/out.txt", "old\n"}})
            .mode("sub/out.txt", 0666)
            .mode("sub", 0555)
            .user()
            .gives("", 0, {{"in.txt", kText}, {"sub", "/"}, {"sub/out.txt", kEncoded}}),
        row("Direct_StickyDirectoryAndSomeoneElsesOutput", {"-e", "in.txt", "sub/out.txt"})
            .with({{"in.txt", kText}, {"sub", "/"}, {"sub/out.txt", "old\n"}})
            .mode("sub/out.txt", 0666)
            .mode("sub", 01777)
            .user()
            .gives("", 0, {{"in.txt", kText}, {"sub", "/"}, {"sub/out.txt", kEncoded}}),
        // An append-only or immutable directory, and an output that is a mount
        // point, are written directly, as '>' would.
        row("Direct_ImmutableDirectory", {"-e", "in.txt", "sub/out.txt"})
            .with({{"in.txt", kText}, {"sub", "/"}, {"sub/out.txt", "old\n"}})
            .fixture(inode_flag("sub", FS_IMMUTABLE_FL))
            .gives("", 0, {{"in.txt", kText}, {"sub", "/"}, {"sub/out.txt", kEncoded}}),
        row("Direct_AppendOnlyDirectory", {"-e", "in.txt", "sub/out.txt"})
            .with({{"in.txt", kText}, {"sub", "/"}, {"sub/out.txt", "old\n"}})
            .fixture(inode_flag("sub", FS_APPEND_FL))
            .gives("", 0, {{"in.txt", kText}, {"sub", "/"}, {"sub/out.txt", kEncoded}}),
        // A new output in an append-only directory is made there, as '>' makes
        // it: a temporary file could be made but neither renamed nor removed.
        row("Direct_NewInAppendOnlyDirectory", {"-e", "in.txt", "sub/out.txt"})
            .with({{"in.txt", kText}, {"sub", "/"}})
            .fixture(inode_flag("sub", FS_APPEND_FL))
            .gives("", 0, {{"in.txt", kText}, {"sub", "/"}, {"sub/out.txt", kEncoded}}),
        // An append-only file can be neither emptied nor replaced: refused
        // before the conversion, as an immutable one is.
        row("ThroughTemp_AppendOnlyOutput", {"-e", "in.txt", "out.txt"})
            .with({{"in.txt", kText}, {"out.txt", "old\n"}})
            .fixture(inode_flag("out.txt", FS_APPEND_FL))
            .gives("Couldn't open out.txt for output: Operation not permitted\n", 255,
                   {{"in.txt", kText}, {"out.txt", "old\n"}}),
        row("Replacement_AppendOnlyFile", {"-e", "in.txt"})
            .fixture(inode_flag("in.txt", FS_APPEND_FL))
            .gives("Couldn't open in.txt for output: Operation not permitted\n", 255, in_only),
        row("Direct_BindMountedOutput", {"-e", "in.txt", "out.txt"})
            .with({{"in.txt", kText}, {"out.txt", "old\n"}, {"src.txt", "src\n"}})
            .fixture(bind_mounted("src.txt", "out.txt"))
            .gives("", 0, {{"in.txt", kText}, {"out.txt", kEncoded}, {"src.txt", kEncoded}}),
        row("Direct_BindMountedInAReadOnlyTree", {"-e", "in.txt", "ro/out.txt"})
            .with({{"in.txt", kText}, {"ro", "/"}, {"ro/out.txt", "old\n"}, {"src.txt", "src\n"}})
            .fixture(bind_mounted("src.txt", "ro/out.txt", "ro"))
            .gives(
                "", 0,
                {{"in.txt", kText}, {"ro", "/"}, {"ro/out.txt", kEncoded}, {"src.txt", kEncoded}}),
        // The output is the file standard input reads: written directly, it
        // would be emptied before it is read.  Refused where it cannot be
        // replaced, by the facts or by the temporary file's failure.
        row("ThroughTemp_BindMountedInputThroughStandardInput", {"-e", "/dev/stdin", "m.txt"})
            .with({{"in.txt", kText}, {"m.txt", "\n"}})
            .fixture(bind_mounted("in.txt", "m.txt"))
            .options(standard_input_at(0))
            .gives("Couldn't replace m.txt: it is a mount point\n", 255,
                   {{"in.txt", kText}, {"m.txt", kText}}),
        row("ThroughTemp_InputThroughStandardInputInUnwritableDirectory",
            {"-e", "/dev/stdin", "sub/in.txt"})
            .with(in_sub)
            .mode("sub/in.txt", 0666)
            .mode("sub", 0555)
            .user()
            .options([](Command &o) {
                o.in = Input::file;
                o.input = "sub/in.txt";
            })
            .gives("Couldn't open sub/in.txt for output: Permission denied\n", 255, in_sub),
        row("Direct_FullDevice", {"-e", "in.txt", "/dev/full"})
            .gives("Error writing /dev/full: No space left on device\n", 255, in_only),
        row("ThroughTemp_LinkToNothing", {"-e", "in.txt", "out.txt"})
            .with({{"in.txt", kText}, {"out.txt", "-> gone.txt"}})
            .gives("", 0, {{"in.txt", kText}, {"out.txt", "-> gone.txt"}, {"gone.txt", kEncoded}}),
        // A name through a descriptor that was closed at the start is refused.
        row("Descriptor_StandardInputClosed", {"-e", "in.txt", "/dev/stdin"})
            .options(closed(0))
            .gives("Couldn't open /dev/stdin for output: standard input is closed\n", 255, in_only),
        row("Descriptor_ClosedStandardInputAsInput", {"-e", "/dev/stdin", "out.txt"})
            .with({{"out.txt", "keep\n"}})
            .options(closed(0))
            .gives("Couldn't open /dev/stdin: standard input is closed\n", 255,
                   {{"out.txt", "keep\n"}}),
        row("Descriptor_ClosedDevFd0AsInput", {"-e", "/dev/fd/0", "out.txt"})
            .with({{"out.txt", "keep\n"}})
            .options(closed(0))
            .gives("Couldn't open /dev/fd/0: standard input is closed\n", 255,
                   {{"out.txt", "keep\n"}}),
        row("Descriptor_ClosedStandardError", {"-e", "in.txt", "/dev/stderr"})
            .options(closed(2))
            .gives("Couldn't open /dev/stderr for output: standard error is closed\n", 255,
                   in_only),
        row("Descriptor_ClosedDevFd2", {"-e", "in.txt", "/dev/fd/2"})
            .options(closed(2))
            .gives("Couldn't open /dev/fd/2 for output: standard error is closed\n", 255, in_only),
        // A directory as input creates nothing, however it is named.
        row("Descriptor_DirectoryAsStandardInput", {"-e", "/dev/stdin", "dl"})
            .with({{"sub", "/"}, {"dl", "-> target.txt"}})
            .options(directory_as_standard_input())
            .gives("Error reading /dev/stdin: Is a directory\n", 255,
                   {{"sub", "/"}, {"dl", "-> target.txt"}}),
        // /dev/null named as the output is not the stand-in for a closed
        // standard output.
        row("Direct_NullWithStandardOutputClosed", {"-e", "in.txt", "/dev/null"})
            .options(closed(1))
            .gives("", 0, in_only),

        // Standard output, by name.
        row("StandardOutput_Named", {"-e", "in.txt", "/dev/stdout"}).gives(kEncoded, 0, in_only),
        row("StandardOutput_Closed", {"-e", "in.txt", "/dev/stdout"})
            .options(closed(1))
            .gives("", 255, in_only)),
    [](const ::testing::TestParamInfo<Where> &tested) { return tested.param.name; });

// The files the shell has open, named on the command line: a name through a
// descriptor is read or written through it where it stands, after what the
// shell wrote, neither opened again nor truncated; a plain name is a file of
// its own, whatever descriptors also point at it.
struct ShellCase {
    const char *name;
    std::string script; // $H is hexcoat; run in the scratch directory beside in.txt
    Tree after;
};

void PrintTo(const ShellCase &c, std::ostream *os) { *os << c.name; }

class Shell : public ScratchDir, public ::testing::WithParamInterface<ShellCase> {};

TEST_P(Shell, DescriptorsOfTheShell) {
    const ShellCase &c = GetParam();
    write_file(path("in.txt"), kText);
    // The program's path reaches the script through the environment, never
    // through its text: a path may hold any character.
    test_support::Command shell({"sh", "-c", c.script});
    shell.environment["H"] = HEXCOAT_PATH;
    shell.cwd = dir_;
    shell.err = test_support::Output::inherit;
    const test_support::Outcome r = test_support::run(shell);
    EXPECT_TRUE(test_support::exited_with(r, 0)) << test_support::describe_status(r);
    EXPECT_EQ(list_tree(dir_), c.after);
}

// kText without its first four bytes, encoded.
const std::string kEncodedTail = " =3D ok =\n\n=2Edot\n";

INSTANTIATE_TEST_SUITE_P(
    Descriptors, Shell,
    ::testing::Values(
        ShellCase{"HeaderAndFooterAroundStandardOutput",
                  "{ echo header; printf 'x=1\\n' | \"$H\" -e /dev/stdin /dev/stdout; echo footer; "
                  "} > log",
                  {{"in.txt", kText}, {"log", "header\nx=3D1\nfooter\n"}}},
        // A plain name is a named output, whatever descriptors point at it: the
        // shell's header and footer go to the file it replaced.
        ShellCase{"OutputNamedIsStandardOutput",
                  "{ echo header; \"$H\" -e in.txt log; echo footer; } > log",
                  {{"in.txt", kText}, {"log", kEncoded}}},
        ShellCase{
            "InputIsStandardInputWhereItStands",
            "{ dd bs=1 count=4 of=/dev/null 2>/dev/null; \"$H\" -e /dev/stdin out.txt; } < in.txt",
            {{"in.txt", kText}, {"out.txt", kEncodedTail}}},
        // A name through any descriptor is written through it, after what the
        // shell wrote there.
        ShellCase{"HeaderAndFooterAroundStandardError",
                  "{ echo header >&2; \"$H\" -e in.txt /dev/stderr; echo footer >&2; } 2> log",
                  {{"in.txt", kText}, {"log", "header\n" + kEncoded + "footer\n"}}},
        ShellCase{"HeaderAndFooterAroundDescriptorThree",
                  "{ echo header >&3; \"$H\" -e in.txt /dev/fd/3; echo footer >&3; } 3> log",
                  {{"in.txt", kText}, {"log", "header\n" + kEncoded + "footer\n"}}},
        // The input named as a plain name and its own file written through
        // standard output: refused, where it once grew without end.
        // The message goes to standard error, not into the file.
        ShellCase{"InputAppendedToThroughStandardOutput",
                  "! \"$H\" -e in.txt /dev/stdout >> in.txt 2> err",
                  {{"in.txt", kText},
                   {"err", "/dev/stdout is the input, can't write to it where it stands; name it "
                           "as the output\n"}}},
        // A plain name open as standard output but not truncated is replaced
        // whole, not written over from its start.
        ShellCase{"OutputNamedIsStandardOutputNotTruncated",
                  "printf 'old old old old old old old old old old\\n' > log && \"$H\" -e in.txt "
                  "log 1<>log",
                  {{"in.txt", kText}, {"log", kEncoded}}},
        // A named pipe read by name and written through a descriptor onto it
        // would wait for ever for what only the run could write.
        ShellCase{"NamedPipeAsInputAndThroughADescriptor",
                  "mkfifo p && { timeout 10 \"$H\" -e p /dev/fd/3 3<>p > msg; echo $? >> msg; "
                  "rm p; }",
                  {{"in.txt", kText},
                   {"msg", "/dev/fd/3 is the input, can't write to it where it stands; name it as "
                           "the output\n255\n"}}},
        // '-' as both names makes a filter.
        ShellCase{"DashesMakeAFilter",
                  "\"$H\" -e - - < in.txt | \"$H\" - - > out.txt",
                  {{"in.txt", kText}, {"out.txt", kText}}},
        // A plain name is read by its name from its start.
        ShellCase{
            "InputNamedIsStandardInput",
            "{ dd bs=1 count=4 of=/dev/null 2>/dev/null; \"$H\" -e in.txt out.txt; } < in.txt",
            {{"in.txt", kText}, {"out.txt", kEncoded}}}),
    [](const ::testing::TestParamInfo<ShellCase> &tested) { return tested.param.name; });

// Where no fact tells that the rename will fail (an append-only directory
// whose flags the user may not read), the rename's failure does: the output
// is written directly, and the temporary file that cannot be removed there is
// named in a message.
TEST_F(NamedOutput, RenameRefusedWritesTheOutputAndNamesTheTemporaryFile) {
    const std::optional<Identity> user = geteuid() == 0 ? unprivileged_user() : std::nullopt;
    if (!user) {
        GTEST_SKIP() << "needs root and an ordinary user to run as";
    }
    if (const std::string why = test_support::unreachable_by(*user, dir_); !why.empty()) {
        GTEST_SKIP() << why;
    }
    ASSERT_EQ(chmod(dir_.c_str(), 0777), 0);
    write_file(path("in.txt"), kText);
    ASSERT_EQ(mkdir(path("sub").c_str(), 0755), 0);
    write_file(path("sub/out.txt"), "old\n");
    ASSERT_EQ(chmod(path("sub/out.txt").c_str(), 0666), 0);
    ASSERT_EQ(chmod(path("sub").c_str(), 0333), 0); // writable, not readable: no flags to see
    if (const std::string why = set_inode_flags(path("sub"), FS_APPEND_FL); !why.empty()) {
        GTEST_SKIP() << why;
    }
    Command as_user;
    as_user.run_as = user;
    Outcome r = run({"-e", "in.txt", "sub/out.txt"}, as_user);
    set_inode_flags(path("sub"), 0);
    ASSERT_EQ(chmod(path("sub").c_str(), 0755), 0);
    EXPECT_EQ(r.exit_status(), 255);
    const std::string said = "Couldn't remove temporary file sub/.hexcoat-";
    ASSERT_EQ(r.out.substr(0, said.size()), said);
    const std::string temp = r.out.substr(said.size() - 13, 19); // sub/.hexcoat-XXXXXX
    EXPECT_EQ(r.out.substr(said.size() + 6), ": Operation not permitted\n");
    Tree after = list_tree(dir_);
    EXPECT_EQ(after.erase(temp), 1U) << "no " << temp << " left as said";
    EXPECT_EQ(after, (Tree{{"in.txt", kText}, {"sub", "/"}, {"sub/out.txt", kEncoded}}));
}

} // namespace
} // namespace hexcoat_test
