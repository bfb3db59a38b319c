// Crash safety of in-place conversion: a large input is converted in place, back
// and forth, and the process is killed with SIGKILL at random moments.  After
// every kill the input is the whole old text or the whole new one, never a
// mixture or a truncation.  A killed run may leave its temporary file behind; the
// next run works beside it and never touches it.
#include "run_support.h"

#include <chrono>
#include <csignal>
#include <cstdio>
#include <map>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace hexcoat_test {
namespace {

using Clock = std::chrono::steady_clock;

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

// The whole of a file, read in one piece.
std::string slurp(const std::string &path) {
    std::string bytes;
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    struct stat st {};
    if (fd < 0 || fstat(fd, &st) != 0) {
        ADD_FAILURE() << "cannot read " << path;
        if (fd >= 0) {
            close(fd);
        }
        return bytes;
    }
    bytes.resize(static_cast<std::size_t>(st.st_size));
    std::size_t got = 0;
    while (got < bytes.size()) {
        ssize_t n = read(fd, &bytes[got], bytes.size() - got);
        if (n <= 0) {
            ADD_FAILURE() << "short read of " << path;
            break;
        }
        got += static_cast<std::size_t>(n);
    }
    close(fd);
    return bytes;
}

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
        if (name.rfind(".hexcoat-", 0) != 0) {
            continue;
        }
        struct stat st {};
        std::string path = dir + "/" + name;
        if (lstat(path.c_str(), &st) == 0) {
            found[name] = {st.st_ino,
                           static_cast<long long>(st.st_mtim.tv_sec) * 1000000000LL +
                               st.st_mtim.tv_nsec,
                           slurp(path)};
        }
    }
    closedir(d);
    return found;
}

pid_t start_hexcoat(const std::vector<std::string> &args, const std::string &cwd) {
    std::vector<std::string> argv_text{"hexcoat"};
    argv_text.insert(argv_text.end(), args.begin(), args.end());
    std::vector<char *> argv;
    for (auto &arg : argv_text) {
        argv.push_back(arg.data());
    }
    argv.push_back(nullptr);
    pid_t pid = fork();
    if (pid == 0) {
        int null_fd = open("/dev/null", O_RDWR);
        if (null_fd < 0 || dup2(null_fd, 0) < 0 || dup2(null_fd, 1) < 0 ||
            chdir(cwd.c_str()) != 0) {
            _exit(127);
        }
        execv(HEXCOAT_PATH, argv.data());
        _exit(127);
    }
    return pid;
}

int wait_for(pid_t pid) {
    int status = 0;
    while (waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) {
            return -1;
        }
    }
    return status;
}

using CrashSafety = ScratchDir;

TEST_F(CrashSafety, KilledInPlaceConversionLeavesOldOrNewInput) {
    const std::string old_text = mail_text(30u << 20);
    const std::string in = path("in.txt");
    write_file(in, old_text);

    // One whole run each way, for the new text and for how long a run takes.
    auto timed_run = [&](const std::vector<std::string> &args) {
        auto start = Clock::now();
        int status = wait_for(start_hexcoat(args, dir_));
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
        return std::chrono::duration<double>(Clock::now() - start).count();
    };
    double longest = timed_run({"-e", "in.txt"});
    const std::string new_text = slurp(in);
    ASSERT_NE(new_text, old_text);
    longest = std::max(longest, timed_run({"in.txt"}));
    ASSERT_TRUE(slurp(in) == old_text);
    ASSERT_TRUE(temp_files(dir_).empty());

    // Each run converts the input the other way, so that it always changes the
    // file; the kill comes at a random moment up to a little past the time a
    // whole run takes, so that some runs finish first.
    const unsigned seed = 20240611;
    std::mt19937 rng(seed);
    std::uniform_real_distribution<double> moment(0.0, 1.2 * longest);
    const int runs = 40;
    int killed = 0;
    int finished = 0;
    int left_old = 0;
    int left_new = 0;
    int temp_left = 0;
    int temp_present_at_next_run = 0;
    bool is_old = true;
    for (int run_no = 0; run_no < runs; ++run_no) {
        double delay = moment(rng);
        SCOPED_TRACE("seed " + std::to_string(seed) + ", run " + std::to_string(run_no) +
                     ", kill after " + std::to_string(delay) + " s");
        const auto before = temp_files(dir_);
        temp_present_at_next_run += static_cast<int>(before.size());

        pid_t pid = start_hexcoat(is_old ? std::vector<std::string>{"-e", "in.txt"}
                                         : std::vector<std::string>{"in.txt"},
                                  dir_);
        ASSERT_GT(pid, 0);
        std::this_thread::sleep_for(std::chrono::duration<double>(delay));
        kill(pid, SIGKILL);
        int status = wait_for(pid);
        if (WIFSIGNALED(status)) {
            ++killed;
        } else {
            ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
            ++finished;
        }

        const std::string now = slurp(in);
        bool now_old = now.size() == old_text.size() && now == old_text;
        bool now_new = !now_old && now.size() == new_text.size() && now == new_text;
        ASSERT_TRUE(now_old || now_new) << "input of " << now.size() << " bytes is neither";
        if (WIFSIGNALED(status)) {
            (now_old == is_old ? left_old : left_new) += 1;
        } else {
            ASSERT_NE(now_old, is_old) << "a finished run did not convert";
        }
        is_old = now_old;

        // The temporary files of earlier runs are exactly as they were; they
        // go now, and those this run left stay for the next.
        const auto after = temp_files(dir_);
        for (const auto &[name, mark] : before) {
            auto it = after.find(name);
            ASSERT_TRUE(it != after.end()) << name << " was removed";
            EXPECT_TRUE(it->second == mark) << name << " was changed";
            unlink(path(name).c_str());
        }
        for (const auto &entry : after) {
            if (before.count(entry.first) == 0) {
                ++temp_left;
            }
        }
    }

    // A whole run beside the files the last one left: it works, and leaves them be.
    const auto before = temp_files(dir_);
    int status = wait_for(start_hexcoat(is_old ? std::vector<std::string>{"-e", "in.txt"}
                                               : std::vector<std::string>{"in.txt"},
                                        dir_));
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    EXPECT_TRUE(slurp(in) == (is_old ? new_text : old_text));
    EXPECT_TRUE(temp_files(dir_) == before);

    std::printf("crash safety: %d runs of %zu bytes in place (a whole run %.3f s): %d killed "
                "(input left old %d, new %d), %d finished first; %d temporary files left by "
                "killed runs, %d present at a later run\n",
                runs, old_text.size(), longest, killed, left_old, left_new, finished, temp_left,
                temp_present_at_next_run + static_cast<int>(before.size()));
    // The kills must have landed in the middle of runs, not only before or after.
    EXPECT_GT(killed, runs / 2);
}

} // namespace
} // namespace hexcoat_test
