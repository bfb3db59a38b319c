// Crash safety of in-place conversion: a large input is converted in place, back
// and forth, and the process is killed with SIGKILL at chosen points of its
// progress.  After every kill the input is the whole old text or the whole new
// one, never a mixture or a truncation.  A killed run may leave its temporary
// file behind; the next run works beside it and never touches it.
//
// The kill points are not moments on a clock.  The program is a watched run
// (watched_run.h): it stops in the kernel at every write, sync, rename and exit
// until the test lets it go on, so the test sees each step as it comes and kills
// the program exactly at the step it chose, however fast or slow the machine.
#include "run_support.h"
#include "watched_run.h"

#include <cerrno>
#include <csignal>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <map>
#include <ostream>
#include <random>
#include <string>
#include <vector>

#include <dirent.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace hexcoat_test {
namespace {

using test_support::Kill;
using test_support::Point;
using test_support::point_name;
using test_support::Step;
using test_support::WatchedRun;

// About size bytes of mail-like text: words, Latin-1 letters, '=' and lines
// that start with '.' or end in a space, so that encoding changes the text all
// through.  A mebibyte of it is made and repeated.
std::string mail_text(std::size_t size) {
    static const char *const words[] = {"the",     "meeting",   "invoice", "caf\xe9",
                                        "x = 3",   "M\xfcller", "report",  "a==b",
                                        "regards", "na\xefve",  "please",  "schedule"};
    std::mt19937 rng(7);
    std::uniform_int_distribution<std::size_t> pick(0, std::size(words) - 1);
    std::uniform_int_distribution<int> width(40, 90);
    std::string block;
    while (block.size() < (1u << 20)) {
        std::size_t line_end = block.size() + static_cast<std::size_t>(width(rng));
        if (pick(rng) == 0) {
            block += '.';
        }
        while (block.size() < line_end) {
            block += words[pick(rng)];
            block += ' ';
        }
        if (pick(rng) != 0) {
            block.pop_back();
        }
        block += '\n';
    }
    std::string text;
    text.reserve(size + block.size());
    while (text.size() < size) {
        text += block;
    }
    return text;
}

// The size of the texts converted and killed.  A sanitizer build of the
// program and of the test runs many times slower (about two minutes for 40
// in-place runs of 8 MiB): there a smaller text keeps each test within
// seconds.  The other builds keep a text past the 4 MiB after which the
// program starts the write-back of what it wrote.
#if defined(__SANITIZE_ADDRESS__)
constexpr std::size_t kTextSize = 1u << 20;
#else
constexpr std::size_t kTextSize = 8u << 20;
#endif

bool is_temp_name(const std::string &name) { return name.rfind(".hexcoat-", 0) == 0; }

struct FileMark {
    ino_t inode;
    long long modified_ns;
    std::string content;
    bool operator==(const FileMark &o) const {
        return inode == o.inode && modified_ns == o.modified_ns && content == o.content;
    }
};

// The temporary files in dir, by name, each with what identifies its state.
std::map<std::string, FileMark> temp_files(const std::string &dir) {
    std::map<std::string, FileMark> found;
    DIR *d = opendir(dir.c_str());
    if (d == nullptr) {
        return found;
    }
    while (dirent *entry = readdir(d)) {
        std::string name = entry->d_name;
        if (!is_temp_name(name)) {
            continue;
        }
        struct stat st {};
        std::string path = dir + "/" + name;
        if (lstat(path.c_str(), &st) == 0) {
            found[name] = {st.st_ino,
                           static_cast<long long>(st.st_mtim.tv_sec) * 1000000000LL +
                               st.st_mtim.tv_nsec,
                           read_file(path)};
        }
    }
    closedir(d);
    return found;
}

bool names_temp_file(const std::string &file) {
    std::size_t slash = file.rfind('/');
    return is_temp_name(slash == std::string::npos ? file : file.substr(slash + 1));
}

// Hexcoat with args in dir, to be watched: its output is not read.
test_support::Command watched_hexcoat(const std::vector<std::string> &args,
                                      const std::string &dir) {
    test_support::Command command;
    command.cwd = dir;
    command = hexcoat_command(args, command);
    command.out = test_support::Output::null_device;
    return command;
}

// The kill points of a sequence of runs, in turn; a size for AtSize is drawn
// from a seeded range.
class KillSchedule {
  public:
    explicit KillSchedule(unsigned seed) : seed_(seed), rng_(seed) {}
    Point point(int run_no) const {
        static const Point turns[] = {Point::FirstWrite, Point::AtSize, Point::AfterSync,
                                      Point::AtSize, Point::AfterRename};
        return turns[static_cast<std::size_t>(run_no) % std::size(turns)];
    }
    long long size(std::size_t whole) {
        return std::uniform_int_distribution<long long>(1, static_cast<long long>(whole))(rng_);
    }
    std::string trace(int run_no, Point point, long long size) const {
        return "seed " + std::to_string(seed_) + ", run " + std::to_string(run_no) + ", killed " +
               point_name(point) +
               (point == Point::AtSize ? " of " + std::to_string(size) + " bytes" : "");
    }

  private:
    unsigned seed_;
    std::mt19937 rng_;
};

// Kills one run at point and checks what it left.  Up to the rename the target is
// exactly its old bytes (absent when old is null) and the one new temporary file
// holds a beginning of the result; after the rename the target is the result and
// no temporary file is left.  The temporary files of earlier kills are exactly as
// they were; they are removed here.  Returns whether this run left one.
bool kill_and_check(const std::string &dir, const std::vector<std::string> &args,
                    const std::string &target, const std::string *old, const std::string &result,
                    Point point, long long size) {
    const auto before = temp_files(dir);
    Kill kill = run_and_kill(watched_hexcoat(args, dir), point, size, names_temp_file);
    if (!kill.failure.empty()) {
        ADD_FAILURE() << kill.failure;
    }
    EXPECT_TRUE(kill.reached) << "the run ended first, status " << kill.status;
    EXPECT_TRUE(WIFSIGNALED(kill.status) && WTERMSIG(kill.status) == SIGKILL);

    auto after = temp_files(dir);
    for (const auto &[name, mark] : before) {
        auto it = after.find(name);
        if (it == after.end()) {
            ADD_FAILURE() << name << " was removed";
            continue;
        }
        EXPECT_TRUE(it->second == mark) << name << " was changed";
        unlink((dir + "/" + name).c_str());
        after.erase(it);
    }
    struct stat st {};
    const bool present = lstat(target.c_str(), &st) == 0;
    const std::string now = present ? read_file(target) : std::string();
    if (point == Point::AfterRename) {
        EXPECT_TRUE(present && now == result)
            << target << " of " << now.size() << " bytes is not the result";
        EXPECT_TRUE(after.empty()) << after.size() << " temporary files left";
        return false;
    }
    if (old == nullptr) {
        EXPECT_FALSE(present) << target << " exists before the rename";
    } else {
        EXPECT_TRUE(present && now == *old)
            << target << " of " << now.size() << " bytes is not the old one";
    }
    if (after.size() != 1) {
        ADD_FAILURE() << after.size() << " temporary files left, not one";
        return !after.empty();
    }
    const std::string &left = after.begin()->second.content;
    EXPECT_EQ(static_cast<long long>(left.size()), kill.temp_size);
    EXPECT_TRUE(result.compare(0, left.size(), left) == 0)
        << "the temporary file is not a beginning of the result";
    if (point == Point::FirstWrite) {
        EXPECT_EQ(left.size(), 0u);
    } else if (point == Point::AtSize) {
        EXPECT_GE(kill.temp_size, size);
    } else {
        EXPECT_EQ(left.size(), result.size());
    }
    return true;
}

using CrashSafety = ScratchDir;

TEST_F(CrashSafety, KilledInPlaceConversionLeavesOldOrNewInput) {
    if (!test_support::watching_supported()) {
        GTEST_SKIP() << "no seccomp architecture code for this machine";
    }
    const std::string old_text = mail_text(kTextSize);
    const std::string in = path("in.txt");
    write_file(in, old_text);
    const std::vector<std::string> encode{"-e", "in.txt"};
    const std::vector<std::string> decode{"in.txt"};

    // One whole run each way gives the new text.
    ASSERT_EQ(run(encode).exit_status(), 0);
    const std::string new_text = read_file(in);
    ASSERT_NE(new_text, old_text);
    ASSERT_EQ(run(decode).exit_status(), 0);
    ASSERT_TRUE(read_file(in) == old_text);
    ASSERT_TRUE(temp_files(dir_).empty());

    // Each run converts the input the other way; only a kill after the rename
    // changes it.
    KillSchedule schedule(20240611);
    const int runs = 40;
    int temps_left = 0;
    bool is_old = true;
    for (int run_no = 0; run_no < runs; ++run_no) {
        const std::string &from = is_old ? old_text : new_text;
        const std::string &to = is_old ? new_text : old_text;
        const Point point = schedule.point(run_no);
        const long long size = schedule.size(to.size());
        SCOPED_TRACE(schedule.trace(run_no, point, size) + (is_old ? ", encoding" : ", decoding"));
        temps_left += kill_and_check(dir_, is_old ? encode : decode, in, &from, to, point, size);
        if (point == Point::AfterRename) {
            is_old = !is_old;
        }
        if (HasFailure()) {
            return;
        }
    }

    // A whole run beside the files the last one left: it works, and leaves them be.
    const auto before = temp_files(dir_);
    ASSERT_EQ(run(is_old ? encode : decode).exit_status(), 0);
    EXPECT_TRUE(read_file(in) == (is_old ? new_text : old_text));
    EXPECT_TRUE(temp_files(dir_) == before);
    std::printf("crash safety: %d runs of %zu bytes in place, each killed where chosen; %d "
                "temporary files left by the kills\n",
                runs, old_text.size(), temps_left);
}

// The same for a named output, old or new: until the rename it is exactly the
// old output, or absent, and the input is never touched.
TEST_F(CrashSafety, KilledConversionLeavesOldOrNoOrNewOutput) {
    if (!test_support::watching_supported()) {
        GTEST_SKIP() << "no seccomp architecture code for this machine";
    }
    const std::string text = mail_text(kTextSize / 2);
    const std::string in = path("in.txt");
    const std::string out = path("out.txt");
    write_file(in, text);
    const std::vector<std::string> encode{"-e", "in.txt", "out.txt"};
    ASSERT_EQ(run(encode).exit_status(), 0);
    const std::string result = read_file(out);
    const std::string old_output = "the old output\n";

    KillSchedule schedule(20241224);
    const int runs = 20;
    for (bool existing : {true, false}) {
        for (int run_no = 0; run_no < runs; ++run_no) {
            const Point point = schedule.point(run_no);
            const long long size = schedule.size(result.size());
            SCOPED_TRACE(schedule.trace(run_no, point, size) +
                         (existing ? ", old output" : ", no output"));
            unlink(out.c_str());
            if (existing) {
                write_file(out, old_output);
            }
            kill_and_check(dir_, encode, out, existing ? &old_output : nullptr, result, point,
                           size);
            EXPECT_TRUE(read_file(in) == text) << "the input changed";
            if (HasFailure()) {
                return;
            }
        }
    }
}

// Every signal whose default action ends the process, sent once the
// temporary file exists: the run ends by that signal, the temporary file is
// gone and the input is as it was.
struct SignalCase {
    const char *name;
    int signal_number;
};

void PrintTo(const SignalCase &c, std::ostream *os) { *os << c.name; }

class Signals : public ScratchDir, public ::testing::WithParamInterface<SignalCase> {};

TEST_P(Signals, RemoveTheTemporaryFile) {
    if (!test_support::watching_supported()) {
        GTEST_SKIP() << "no seccomp architecture code for this machine";
    }
    const int sig = GetParam().signal_number;
    const std::string text = mail_text(1u << 20);
    write_file(path("in.txt"), text);
    WatchedRun run(watched_hexcoat({"-e", "in.txt"}, dir_));
    ASSERT_TRUE(run.started()) << run.failure() << std::strerror(errno);
    Step step;
    bool stopped = false;
    while (run.next(step)) {
        if (step.kind == Step::Write && names_temp_file(step.file)) {
            stopped = true;
            break;
        }
        run.resume();
    }
    ASSERT_TRUE(stopped) << "the run wrote no temporary file";
    const int status = run.kill_now(sig);
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == sig) << "status " << std::hex << status;
    EXPECT_TRUE(temp_files(dir_).empty());
    EXPECT_TRUE(read_file(path("in.txt")) == text) << "the input changed";
}

// A named pipe put in place of the file to replace after its facts were
// gathered, just before it is opened: the run sees that what it opened is not
// the file it looked at, and leaves the pipe as it is, where it once read it as
// an empty input and replaced it with an empty file.
TEST_F(CrashSafety, NamedPipeSwappedInBeforeTheOpen) {
    if (!test_support::watching_supported()) {
        GTEST_SKIP() << "no seccomp architecture code for this machine";
    }
    write_file(path("in.txt"), "text\n");
    ASSERT_EQ(mkfifo(path("fifo").c_str(), 0600), 0);
    WatchedRun run(watched_hexcoat({"-e", "in.txt"}, dir_), true);
    ASSERT_TRUE(run.started()) << run.failure() << std::strerror(errno);
    Step step;
    bool swapped = false;
    while (run.next(step)) {
        if (!swapped && step.kind == Step::Open && step.file == "in.txt") {
            ASSERT_EQ(rename(path("fifo").c_str(), path("in.txt").c_str()), 0);
            swapped = true;
        }
        run.resume();
    }
    ASSERT_TRUE(swapped) << "the run never opened in.txt";
    const int status = run.wait();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 255) << "status " << std::hex << status;
    struct stat st {};
    ASSERT_EQ(lstat(path("in.txt").c_str(), &st), 0);
    EXPECT_TRUE(S_ISFIFO(st.st_mode)) << "the pipe was replaced";
    EXPECT_TRUE(temp_files(dir_).empty());
}

INSTANTIATE_TEST_SUITE_P(Terminating, Signals,
                         ::testing::Values(SignalCase{"Hup", SIGHUP}, SignalCase{"Int", SIGINT},
                                           SignalCase{"Quit", SIGQUIT}, SignalCase{"Term", SIGTERM},
                                           SignalCase{"Usr1", SIGUSR1}, SignalCase{"Usr2", SIGUSR2},
                                           SignalCase{"Alrm", SIGALRM}, SignalCase{"Pipe", SIGPIPE},
                                           SignalCase{"Xcpu", SIGXCPU}, SignalCase{"Xfsz", SIGXFSZ},
                                           SignalCase{"Vtalrm", SIGVTALRM},
                                           SignalCase{"Prof", SIGPROF}, SignalCase{"Abrt", SIGABRT},
                                           SignalCase{"Realtime", SIGRTMIN + 1}),
                         [](const ::testing::TestParamInfo<SignalCase> &tested) {
                             return tested.param.name;
                         });

} // namespace
} // namespace hexcoat_test
