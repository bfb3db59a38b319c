#include "run_support.h"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <pwd.h>
#include <sys/wait.h>
#include <unistd.h>

namespace hexcoat_test {

const char usage_text[] = "hexcoat infile [outfile] [-option] [-option] etc.\n\n"
                          "convert between 8 bit ASCII and MIME q-p format\n\n"
                          "        -e       MIME q-p encode (default is decode)\n"
                          "        -?       display help message\n\n"
                          "if no outfile given, output file replaces infile\n";

namespace {

[[noreturn]] void child_fail(const char *what) {
    const char *text = what;
    ssize_t ignored = write(2, text, std::char_traits<char>::length(text));
    (void)ignored;
    _exit(127);
}

void set_limit(int resource, rlim_t value) {
    if (value == RLIM_INFINITY) {
        return;
    }
    struct rlimit limit {
        value, value
    };
    if (setrlimit(resource, &limit) != 0) {
        child_fail("setrlimit failed\n");
    }
}

} // namespace

RunResult run_hexcoat(const std::vector<std::string> &args, const RunOptions &options) {
    std::vector<std::string> argv_text{"hexcoat"};
    argv_text.insert(argv_text.end(), args.begin(), args.end());
    std::vector<char *> argv;
    for (auto &arg : argv_text) {
        argv.push_back(arg.data());
    }
    argv.push_back(nullptr);

    int out_pipe[2];
    int in_pipe[2] = {-1, -1};
    if (pipe2(out_pipe, O_CLOEXEC) != 0 || (options.stdin_pipe && pipe2(in_pipe, O_CLOEXEC) != 0)) {
        throw std::runtime_error("pipe failed");
    }
    pid_t pid = fork();
    if (pid < 0) {
        throw std::runtime_error("fork failed");
    }
    if (pid == 0) {
        int in_fd = options.stdin_pipe ? in_pipe[0] : open("/dev/null", O_RDONLY);
        if (in_fd < 0 || dup2(in_fd, 0) < 0 || dup2(out_pipe[1], 1) < 0) {
            child_fail("redirection failed\n");
        }
        close_range(3, ~0U, 0);
        if (!options.cwd.empty() && chdir(options.cwd.c_str()) != 0) {
            child_fail("chdir failed\n");
        }
        set_limit(RLIMIT_FSIZE, options.file_size_limit);
        set_limit(RLIMIT_NOFILE, options.open_files_limit);
        signal(SIGXFSZ, options.ignore_sigxfsz ? SIG_IGN : SIG_DFL);
        signal(SIGPIPE, SIG_DFL);
        if (options.umask >= 0) {
            ::umask(static_cast<mode_t>(options.umask));
        }
        if (options.uid != 0 && getuid() != options.uid &&
            (setgroups(0, nullptr) != 0 || setgid(options.gid) != 0 || setuid(options.uid) != 0)) {
            child_fail("cannot change user\n");
        }
        execv(HEXCOAT_PATH, argv.data());
        child_fail("exec failed\n");
    }
    close(out_pipe[1]);
    if (options.stdin_pipe) {
        close(in_pipe[0]);
        fcntl(in_pipe[1], F_SETFL, O_NONBLOCK);
    }

    // Feed standard input and drain standard output together, so that neither
    // side blocks on a full pipe.
    RunResult result;
    std::size_t fed = 0;
    int in_fd = in_pipe[1];
    if (in_fd >= 0 && options.stdin_data.empty()) {
        close(in_fd);
        in_fd = -1;
    }
    signal(SIGPIPE, SIG_IGN);
    for (;;) {
        struct pollfd fds[2] = {{out_pipe[0], POLLIN, 0}, {in_fd, POLLOUT, 0}};
        if (poll(fds, in_fd >= 0 ? 2 : 1, -1) < 0) {
            if (errno == EINTR) {
                continue;
            }
            throw std::runtime_error("poll failed");
        }
        if (in_fd >= 0 && (fds[1].revents & (POLLOUT | POLLERR | POLLHUP)) != 0) {
            ssize_t done =
                write(in_fd, options.stdin_data.data() + fed, options.stdin_data.size() - fed);
            if (done > 0) {
                fed += static_cast<std::size_t>(done);
            }
            if ((done < 0 && errno != EAGAIN) || fed == options.stdin_data.size()) {
                close(in_fd);
                in_fd = -1;
            }
        }
        if ((fds[0].revents & (POLLIN | POLLHUP | POLLERR)) != 0) {
            char chunk[65536];
            ssize_t got = read(out_pipe[0], chunk, sizeof chunk);
            if (got <= 0) {
                break;
            }
            result.out.append(chunk, static_cast<std::size_t>(got));
        }
    }
    if (in_fd >= 0) {
        close(in_fd);
    }
    close(out_pipe[0]);

    int status = 0;
    while (waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) {
            throw std::runtime_error("waitpid failed");
        }
    }
    if (WIFEXITED(status)) {
        result.exit_status = WEXITSTATUS(status);
    } else if (WIFSIGNALED(status)) {
        result.signal = WTERMSIG(status);
    }
    return result;
}

bool ordinary_user(uid_t &uid, gid_t &gid) {
    if (getuid() != 0) {
        uid = getuid();
        gid = getgid();
        return true;
    }
    const passwd *nobody = getpwnam("nobody");
    if (nobody == nullptr || nobody->pw_uid == 0) {
        return false;
    }
    uid = nobody->pw_uid;
    gid = nobody->pw_gid;
    return true;
}

std::string read_file(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        throw std::runtime_error("cannot read " + path);
    }
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void write_file(const std::string &path, const std::string &bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    if (!out.flush()) {
        throw std::runtime_error("cannot write " + path);
    }
}

std::map<std::string, std::string> list_tree(const std::string &dir) {
    namespace fs = std::filesystem;
    std::map<std::string, std::string> entries;
    for (const auto &entry : fs::recursive_directory_iterator(dir)) {
        std::string name = entry.path().lexically_relative(dir).string();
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
    for (const auto &[name, content] : entries) {
        const std::string where = dir + "/" + name;
        if (content == "/") {
            fs::create_directories(where);
        } else if (content.rfind("-> ", 0) == 0) {
            fs::create_symlink(content.substr(3), where);
        } else {
            write_file(where, content);
        }
    }
}

void ScratchDir::SetUp() {
    const char *base = std::getenv("TMPDIR");
    std::string pattern =
        std::string(base != nullptr && *base != '\0' ? base : "/tmp") + "/hexcoat-test-XXXXXX";
    if (mkdtemp(pattern.data()) == nullptr) {
        throw std::runtime_error("mkdtemp failed");
    }
    dir_ = pattern;
}

void ScratchDir::TearDown() {
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
}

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
        if (!(text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n')) {
            folded += text[i];
        }
    }
    return folded;
}

} // namespace hexcoat_test
