#include "test_support.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <thread>

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <pty.h>
#include <pwd.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

namespace test_support {

namespace {

using Clock = std::chrono::steady_clock;

[[noreturn]] void fail_system(const std::string &what) {
    throw std::runtime_error(what + ": " + std::strerror(errno));
}

void close_fd(int &fd) {
    if (fd >= 0) {
        close(fd);
        fd = -1;
    }
}

// Kills a started program and whatever it started: its process group, and
// the program itself should it have left the group.
void kill_group(pid_t pid) {
    ::kill(-pid, SIGKILL);
    ::kill(pid, SIGKILL);
}

// The steps of the child between fork and exec; a failing one is reported to
// the parent through the status pipe as its step and errno.
enum Step : int {
    step_session,
    step_identity,
    step_cwd,
    step_environment,
    step_input,
    step_output,
    step_error,
    step_limits,
    step_prepare,
    step_exec
};

const char *const step_names[] = {
    "set up the process group",
    "drop privileges",
    "change directory",
    "set the environment",
    "redirect standard input",
    "redirect standard output",
    "redirect standard error",
    "set a resource limit",
    "prepare",
    "run",
};

struct ChildReport {
    int step;
    int error;
};

[[noreturn]] void child_fail(int status_fd, Step step) {
    const ChildReport report{step, errno};
    ssize_t ignored = write(status_fd, &report, sizeof report);
    (void)ignored;
    _exit(127);
}

// A pipe whose two ends are closed on exec; the child's end is duplicated
// onto its standard stream, which clears the flag there.
void make_pipe(int ends[2]) {
    if (pipe2(ends, O_CLOEXEC) != 0) {
        fail_system("pipe");
    }
}

void set_cloexec(int fd) {
    if (fcntl(fd, F_SETFD, FD_CLOEXEC) != 0) {
        fail_system("fcntl");
    }
}

// In the child: opens a redirection target (or takes the given descriptor)
// and puts it on target_fd.
bool redirect(int target_fd, int fd, const char *path, int flags) {
    if (fd < 0) {
        fd = open(path, flags, 0666);
        if (fd < 0) {
            return false;
        }
    }
    return fd == target_fd || dup2(fd, target_fd) == target_fd;
}

bool set_limit(int resource, rlim_t value) {
    if (value == RLIM_INFINITY) {
        return true;
    }
    const rlimit limit{value, value};
    return setrlimit(resource, &limit) == 0;
}

// Every descriptor from 3 up is closed on exec, whatever the test holds open.
void close_others_on_exec() {
    if (close_range(3, ~0U, CLOSE_RANGE_CLOEXEC) == 0) {
        return;
    }
    const long most = sysconf(_SC_OPEN_MAX);
    for (int fd = 3; fd < (most > 0 && most < 65536 ? most : 65536); ++fd) {
        fcntl(fd, F_SETFD, FD_CLOEXEC);
    }
}

bool changes_identity(const Command &command) {
    return command.run_as && (command.run_as->uid != getuid() || command.run_as->gid != getgid());
}

// The child's side of start(); returns only by exec.
[[noreturn]] void become_program(const Command &command, const char *file, char *const argv[],
                                 int status_fd, int input_fd, int output_fd, int error_fd,
                                 bool terminal) {
    const char *input_path = command.in == Input::file ? command.input.c_str() : "/dev/null";
    const char *output_path = command.out == Output::file ? command.out_path.c_str() : "/dev/null";
    const char *error_path = command.err == Output::file ? command.err_path.c_str() : "/dev/null";

    // Its own process group, so that a deadline kill reaches what it starts;
    // on a terminal its own session, with the terminal as the controlling one.
    if (terminal ? (setsid() < 0 || ioctl(input_fd, TIOCSCTTY, 0) != 0) : setpgid(0, 0) != 0) {
        child_fail(status_fd, step_session);
    }
    if (changes_identity(command) &&
        (setgroups(0, nullptr) != 0 || setgid(command.run_as->gid) != 0 ||
         setuid(command.run_as->uid) != 0)) {
        child_fail(status_fd, step_identity);
    }
    if (!command.cwd.empty() && chdir(command.cwd.c_str()) != 0) {
        child_fail(status_fd, step_cwd);
    }
    for (const auto &[name, value] : command.environment) {
        if (setenv(name.c_str(), value.c_str(), 1) != 0) {
            child_fail(status_fd, step_environment);
        }
    }
    if (!redirect(0, input_fd, input_path, O_RDONLY)) {
        child_fail(status_fd, step_input);
    }
    if ((terminal || command.out != Output::inherit) &&
        !redirect(1, output_fd, output_path, O_WRONLY | O_CREAT | O_TRUNC)) {
        child_fail(status_fd, step_output);
    }
    if (command.err != Output::inherit &&
        !redirect(2, error_fd, error_path, O_WRONLY | O_CREAT | O_TRUNC)) {
        child_fail(status_fd, step_error);
    }
    close_others_on_exec();
    if (!set_limit(RLIMIT_FSIZE, command.file_size_limit) ||
        !set_limit(RLIMIT_NOFILE, command.open_files_limit)) {
        child_fail(status_fd, step_limits);
    }

    // Signals the test ignores (SIGPIPE, say) are not ignored by the program.
    for (int sig = 1; sig < NSIG; ++sig) {
        if (sig != SIGKILL && sig != SIGSTOP) {
            signal(sig, SIG_DFL);
        }
    }
    if (command.ignore_sigxfsz) {
        signal(SIGXFSZ, SIG_IGN);
    }
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    if (command.umask) {
        ::umask(*command.umask);
    }
    if (command.before_exec && !command.before_exec()) {
        child_fail(status_fd, step_prepare);
    }

    if (std::strchr(file, '/') != nullptr) {
        execv(file, argv);
    } else {
        execvp(file, argv);
    }
    child_fail(status_fd, step_exec);
}

} // namespace

int Outcome::exit_status() const {
    return !timed_out && WIFEXITED(wait_status) ? WEXITSTATUS(wait_status) : -1;
}

int Outcome::signal() const {
    return !timed_out && WIFSIGNALED(wait_status) ? WTERMSIG(wait_status) : 0;
}

bool exited_with(const Outcome &outcome, int code) { return outcome.exit_status() == code; }

bool killed_by(const Outcome &outcome, int signal_number) {
    return outcome.signal() == signal_number;
}

std::string describe_status(const Outcome &outcome) {
    if (outcome.timed_out) {
        return "timed out";
    }
    if (WIFEXITED(outcome.wait_status)) {
        return "exit " + std::to_string(WEXITSTATUS(outcome.wait_status));
    }
    if (WIFSIGNALED(outcome.wait_status)) {
        return "signal " + std::to_string(WTERMSIG(outcome.wait_status));
    }
    return "wait status " + std::to_string(outcome.wait_status);
}

std::optional<Identity> unprivileged_user() {
    if (getuid() != 0) {
        return Identity{getuid(), getgid()};
    }
    const passwd *nobody = getpwnam("nobody");
    if (nobody == nullptr || nobody->pw_uid == 0) {
        return std::nullopt;
    }
    return Identity{nobody->pw_uid, nobody->pw_gid};
}

std::string unreachable_by(const Identity &who, const std::string &path) {
    if (who.uid == 0) {
        return {};
    }
    std::error_code error;
    const std::filesystem::path full = std::filesystem::absolute(path, error);
    std::filesystem::path dir;
    for (auto part = full.begin(); part != full.end() && std::next(part) != full.end(); ++part) {
        dir /= *part;
        struct stat st {};
        if (stat(dir.c_str(), &st) != 0) {
            return dir.string() + ": " + std::strerror(errno);
        }
        const mode_t search = who.uid == st.st_uid   ? S_IXUSR
                              : who.gid == st.st_gid ? S_IXGRP
                                                     : S_IXOTH;
        if ((st.st_mode & search) == 0) {
            return "user " + std::to_string(who.uid) + " may not search " + dir.string();
        }
    }
    return {};
}

Process::Process(Process &&other) noexcept
    : pid_(other.pid_), input_fd_(other.input_fd_), output_fd_(other.output_fd_),
      error_fd_(other.error_fd_), wait_status_(other.wait_status_),
      program_copy_(std::move(other.program_copy_)) {
    other.pid_ = -1;
    other.input_fd_ = -1;
    other.output_fd_ = -1;
    other.error_fd_ = -1;
}

Process::~Process() {
    close_input();
    close_output();
    close_error();
    if (pid_ > 0 && !wait_status_) {
        kill_group(pid_);
        wait();
    }
}

void Process::close_input() { close_fd(input_fd_); }
void Process::close_output() { close_fd(output_fd_); }
void Process::close_error() { close_fd(error_fd_); }

void Process::kill(int signal_number) {
    if (pid_ > 0 && !wait_status_) {
        ::kill(pid_, signal_number);
    }
}

bool Process::finished() {
    if (!wait_status_) {
        int status = 0;
        const pid_t done = waitpid(pid_, &status, WNOHANG);
        if (done == pid_) {
            wait_status_ = status;
        } else if (done < 0 && errno != EINTR) {
            fail_system("waitpid");
        }
    }
    return wait_status_.has_value();
}

int Process::wait() {
    while (!wait_status_) {
        int status = 0;
        if (waitpid(pid_, &status, 0) == pid_) {
            wait_status_ = status;
        } else if (errno != EINTR) {
            fail_system("waitpid");
        }
    }
    return *wait_status_;
}

long Process::peak_memory_kib() const {
    if (pid_ <= 0 || wait_status_) {
        return -1;
    }
    std::ifstream status("/proc/" + std::to_string(pid_) + "/status");
    for (std::string line; std::getline(status, line);) {
        long kib = -1;
        if (std::sscanf(line.c_str(), "VmHWM: %ld kB", &kib) == 1) {
            return kib;
        }
    }
    return -1; // ended (a zombie has no memory left to show)
}

Process start(const Command &command) {
    if (command.argv.empty()) {
        throw std::invalid_argument("test_support::start: no argv");
    }
    std::vector<std::string> argv_text = command.argv;
    std::vector<char *> argv;
    argv.reserve(argv_text.size() + 1);
    for (std::string &arg : argv_text) {
        argv.push_back(arg.data());
    }
    argv.push_back(nullptr);
    std::string file = command.program.empty() ? command.argv[0] : command.program;
    Process process;

    // A program in a build tree that lies under a private directory (a home
    // directory of mode 0700, say) cannot be run by another user: that user
    // runs a copy in a fresh directory it may search.
    if (changes_identity(command) && file.find('/') != std::string::npos) {
        process.program_copy_ = std::make_shared<TempDir>("program");
        const std::string &dir = process.program_copy_->path();
        const std::string copy = dir + "/" + std::filesystem::path(file).filename().string();
        std::filesystem::copy_file(file, copy);
        if (chmod(dir.c_str(), 0755) != 0 || chmod(copy.c_str(), 0755) != 0) {
            fail_system("chmod " + copy);
        }
        const std::string why = unreachable_by(*command.run_as, copy);
        if (!why.empty()) {
            throw std::runtime_error(file + ": cannot run as user " +
                                     std::to_string(command.run_as->uid) + ": " + why);
        }
        file = copy;
    }

    // A write to a program that has gone must fail with EPIPE, not end the test.
    signal(SIGPIPE, SIG_IGN);

    const bool terminal = command.in == Input::terminal;
    // The child's ends, closed in the parent once it runs.
    int child_in = -1;
    int child_out = -1;
    int child_err = -1;
    int status[2];
    make_pipe(status);
    if (terminal) {
        if (openpty(&process.output_fd_, &child_in, nullptr, nullptr, nullptr) != 0) {
            fail_system("openpty");
        }
        set_cloexec(process.output_fd_);
        set_cloexec(child_in);
        termios settings{};
        tcgetattr(child_in, &settings);
        settings.c_lflag &= ~static_cast<tcflag_t>(ECHO);
        tcsetattr(child_in, TCSANOW, &settings);
        child_out = child_in;
        process.input_fd_ = fcntl(process.output_fd_, F_DUPFD_CLOEXEC, 3);
    } else if (command.in == Input::data) {
        int ends[2];
        make_pipe(ends);
        child_in = ends[0];
        process.input_fd_ = ends[1];
    }
    if (!terminal && command.out == Output::capture) {
        int ends[2];
        make_pipe(ends);
        process.output_fd_ = ends[0];
        child_out = ends[1];
    }
    if (command.err == Output::capture) {
        int ends[2];
        make_pipe(ends);
        process.error_fd_ = ends[0];
        child_err = ends[1];
    }

    process.pid_ = fork();
    if (process.pid_ < 0) {
        fail_system("fork");
    }
    if (process.pid_ == 0) {
        become_program(command, file.c_str(), argv.data(), status[1], child_in, child_out,
                       child_err, terminal);
    }
    close(status[1]);
    if (child_out != child_in) {
        close_fd(child_out);
    }
    close_fd(child_in);
    close_fd(child_err);

    // The status pipe closes on exec; anything read from it is a failure.
    ChildReport report{};
    ssize_t got = 0;
    do {
        got = read(status[0], &report, sizeof report);
    } while (got < 0 && errno == EINTR);
    close(status[0]);
    if (got > 0) {
        process.wait();
        errno = report.error;
        fail_system(file + ": cannot " + step_names[report.step]);
    }
    return process;
}

Outcome run(const Command &command) {
    Process process = start(command);
    const Clock::time_point deadline = Clock::now() + command.deadline;

    std::string feed =
        command.in == Input::data || command.in == Input::terminal ? command.input : std::string();
    if (command.in == Input::terminal) {
        // Canonical mode hands each line over at its LF; VEOF at the start of
        // a line is the end of input.
        termios settings{};
        tcgetattr(process.output_fd(), &settings);
        feed += static_cast<char>(settings.c_cc[VEOF]);
    }
    for (const int fd : {process.input_fd(), process.output_fd(), process.error_fd()}) {
        if (fd >= 0) {
            fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
        }
    }
    if (feed.empty()) {
        process.close_input();
    }

    Outcome outcome;
    std::size_t fed = 0;
    // Feeds the input and drains both outputs together, so that no side
    // blocks on a full pipe.  A terminal's output ends with EIO once the
    // program has closed it; the terminal itself stays open until the program
    // has been reaped, as closing it would hang it up (SIGHUP) under a program
    // that has closed its standard streams but not yet exited.
    bool done[3] = {false, false, false}; // input, output, error
    std::string *const into[3] = {nullptr, &outcome.out, &outcome.err};
    for (;;) {
        pollfd fds[3];
        int stream[3];
        nfds_t count = 0;
        const int watched[3] = {process.input_fd(), process.output_fd(), process.error_fd()};
        for (int k = 0; k < 3; ++k) {
            if (watched[k] >= 0 && !done[k]) {
                stream[count] = k;
                fds[count++] = pollfd{watched[k], static_cast<short>(k == 0 ? POLLOUT : POLLIN), 0};
            }
        }
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        if (count == 0 || left.count() <= 0) {
            break;
        }
        if (poll(fds, count, static_cast<int>(left.count()) + 1) < 0) {
            if (errno == EINTR) {
                continue;
            }
            fail_system("poll");
        }
        for (nfds_t i = 0; i < count; ++i) {
            if (fds[i].revents == 0) {
                continue;
            }
            const int k = stream[i];
            if (k == 0) {
                const ssize_t wrote = write(fds[i].fd, feed.data() + fed, feed.size() - fed);
                if (wrote > 0) {
                    fed += static_cast<std::size_t>(wrote);
                }
                if (fed == feed.size() || (wrote < 0 && errno != EAGAIN && errno != EINTR)) {
                    process.close_input(); // the end of a pipe's input
                }
                continue;
            }
            char chunk[65536];
            const ssize_t got = read(fds[i].fd, chunk, sizeof chunk);
            if (got > 0) {
                into[k]->append(chunk, static_cast<std::size_t>(got));
            } else if (got == 0 || (errno != EAGAIN && errno != EINTR)) {
                done[k] = true;
            }
        }
    }

    while (!process.finished()) {
        if (Clock::now() >= deadline) {
            outcome.timed_out = true;
            kill_group(process.pid());
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    outcome.wait_status = process.wait();
    return outcome;
}

} // namespace test_support
