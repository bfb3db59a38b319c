#include "harness.h"

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <stdexcept>
#include <thread>

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

extern char **environ;

namespace fldprobe_test {

namespace {

using Clock = std::chrono::steady_clock;

[[noreturn]] void fail_system(const std::string &what) {
    throw std::runtime_error(what + ": " + std::strerror(errno));
}

// Waits for pid until the deadline, then kills it.
void wait_for(pid_t pid, Clock::time_point deadline, Outcome &outcome) {
    for (;;) {
        const pid_t done = waitpid(pid, &outcome.wait_status, WNOHANG);
        if (done == pid) {
            return;
        }
        if (done < 0 && errno != EINTR) {
            fail_system("waitpid");
        }
        if (Clock::now() >= deadline) {
            outcome.timed_out = true;
            kill(pid, SIGKILL);
            waitpid(pid, &outcome.wait_status, 0);
            return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
}

class FileActions {
  public:
    FileActions() { posix_spawn_file_actions_init(&actions_); }
    ~FileActions() { posix_spawn_file_actions_destroy(&actions_); }
    FileActions(const FileActions &) = delete;
    FileActions &operator=(const FileActions &) = delete;
    posix_spawn_file_actions_t *get() { return &actions_; }

  private:
    posix_spawn_file_actions_t actions_{};
};

pid_t spawn(const std::vector<std::string> &argv, FileActions &actions) {
    std::vector<char *> args;
    args.reserve(argv.size() + 1);
    for (const std::string &arg : argv) {
        args.push_back(const_cast<char *>(arg.c_str()));
    }
    args.push_back(nullptr);
    pid_t pid = -1;
    const int rc = posix_spawnp(&pid, args[0], actions.get(), nullptr, args.data(), environ);
    if (rc != 0) {
        errno = rc;
        fail_system("posix_spawnp " + argv[0]);
    }
    return pid;
}

} // namespace

bool exited_with(const Outcome &outcome, int code) {
    return !outcome.timed_out && WIFEXITED(outcome.wait_status) &&
           WEXITSTATUS(outcome.wait_status) == code;
}

bool killed_by(const Outcome &outcome, int signal_number) {
    return !outcome.timed_out && WIFSIGNALED(outcome.wait_status) &&
           WTERMSIG(outcome.wait_status) == signal_number;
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

TempDir::TempDir() {
    const char *base = std::getenv("TMPDIR");
    std::string pattern =
        std::string(base != nullptr && *base != '\0' ? base : "/tmp") + "/fldprobe-test-XXXXXX";
    if (mkdtemp(pattern.data()) == nullptr) {
        fail_system("mkdtemp");
    }
    path_ = pattern;
}

TempDir::~TempDir() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
}

void TempDir::write(const std::string &name, const std::string &bytes) const {
    std::ofstream stream(file(name), std::ios::binary);
    stream.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    if (!stream.flush()) {
        throw std::runtime_error("cannot write " + file(name));
    }
}

std::string read_file(const std::string &path) {
    std::ifstream stream(path, std::ios::binary);
    if (!stream) {
        throw std::runtime_error("cannot read " + path);
    }
    return {std::istreambuf_iterator<char>(stream), std::istreambuf_iterator<char>()};
}

Outcome run_program(const std::vector<std::string> &argv, const std::string &input_path,
                    int deadline_seconds) {
    const TempDir dir;
    const std::string out_path = dir.file("stdout");
    const std::string err_path = dir.file("stderr");

    FileActions actions;
    posix_spawn_file_actions_addopen(actions.get(), 0, input_path.c_str(), O_RDONLY, 0);
    posix_spawn_file_actions_addopen(actions.get(), 1, out_path.c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(actions.get(), 2, err_path.c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0600);

    Outcome outcome;
    const pid_t pid = spawn(argv, actions);
    wait_for(pid, Clock::now() + std::chrono::seconds(deadline_seconds), outcome);
    outcome.out = read_file(out_path);
    outcome.err = read_file(err_path);
    return outcome;
}

Outcome run_fldprobe(const std::string &input) {
    const TempDir dir;
    dir.write("input.txt", input);
    return run_program({FLDPROBE_PATH}, dir.file("input.txt"));
}

Outcome run_fldprobe_on_terminal(const std::string &typed) {
    int master = -1;
    int slave = -1;
    if (openpty(&master, &slave, nullptr, nullptr, nullptr) != 0) {
        fail_system("openpty");
    }
    termios settings{};
    tcgetattr(slave, &settings);
    settings.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    tcsetattr(slave, TCSANOW, &settings);

    const TempDir dir;
    const std::string err_path = dir.file("stderr");
    FileActions actions;
    posix_spawn_file_actions_adddup2(actions.get(), slave, 0);
    posix_spawn_file_actions_adddup2(actions.get(), slave, 1);
    posix_spawn_file_actions_addopen(actions.get(), 2, err_path.c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addclose(actions.get(), master);
    posix_spawn_file_actions_addclose(actions.get(), slave);

    Outcome outcome;
    const pid_t pid = spawn({FLDPROBE_PATH}, actions);
    close(slave);

    // Canonical mode hands each line over at its LF; VEOF at the start of a
    // line is the end of input.
    const std::string keys = typed + static_cast<char>(settings.c_cc[VEOF]);
    for (size_t done = 0; done < keys.size();) {
        const ssize_t n = write(master, keys.data() + done, keys.size() - done);
        if (n <= 0) {
            break;
        }
        done += static_cast<size_t>(n);
    }

    // Read until the terminal hangs up (EIO once the program has closed it).
    const Clock::time_point deadline = Clock::now() + std::chrono::seconds(60);
    char buffer[4096];
    while (Clock::now() < deadline) {
        pollfd fd{master, POLLIN, 0};
        if (poll(&fd, 1, 100) <= 0) {
            continue;
        }
        const ssize_t n = read(master, buffer, sizeof buffer);
        if (n <= 0) {
            break;
        }
        outcome.out.append(buffer, static_cast<size_t>(n));
    }
    close(master);
    wait_for(pid, deadline, outcome);
    outcome.err = read_file(err_path);
    return outcome;
}

std::string data_error(unsigned record, unsigned field, const std::string &message) {
    std::ostringstream line;
    line << "DATA ERROR reading stdin at record " << record << " and field " << field << " -- "
         << message << "\n";
    return line.str();
}

std::string empty_warning(unsigned record, unsigned field) {
    std::ostringstream line;
    line << "WARNING reading stdin at record " << record << " and field " << field
         << " -- empty data string\n";
    return line.str();
}

const char best_guess[] = "...substituting best guess\n";
const char zero[] = "...substituting zero\n";
const char letter_n[] = "...substituting the letter N\n";

std::string values(const std::array<std::string, 8> &printed) {
    return "\n"
           "         Integer field: " +
           printed[0] +
           "\n"
           "Unsigned Integer field: " +
           printed[1] +
           "\n"
           "            Long field: " +
           printed[2] +
           "\n"
           "   Unsigned Long field: " +
           printed[3] +
           "\n"
           "           Float field: " +
           printed[4] +
           "\n"
           "          Double field: " +
           printed[5] +
           "\n"
           "       Character field: " +
           printed[6] +
           "\n"
           "          String field: " +
           printed[7] + "\n\n";
}

std::string record_output(const std::string &echo, const std::string &diagnostics,
                          const std::array<std::string, 8> &printed) {
    return echo + "\n" + diagnostics + values(printed);
}

} // namespace fldprobe_test
