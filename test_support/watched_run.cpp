#include "watched_run.h"

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <utility>

#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <unistd.h>

namespace test_support {

namespace {

#if defined(__x86_64__)
constexpr unsigned kAuditArch = AUDIT_ARCH_X86_64;
#elif defined(__aarch64__)
constexpr unsigned kAuditArch = AUDIT_ARCH_AARCH64;
#elif defined(__i386__)
constexpr unsigned kAuditArch = AUDIT_ARCH_I386;
#else
constexpr unsigned kAuditArch = 0;
#endif

std::vector<sock_filter> watch_filter(bool opens) {
    std::vector<long> watched{SYS_write,     SYS_pwrite64, SYS_writev,    SYS_fsync,
                              SYS_fdatasync, SYS_renameat, SYS_renameat2, SYS_exit_group};
    if (opens) {
        watched.push_back(SYS_openat);
    }
#ifdef SYS_rename
    watched.push_back(SYS_rename);
#endif
    std::vector<sock_filter> filter{
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, kAuditArch, 1, 0),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr))};
    for (std::size_t i = 0; i < watched.size(); ++i) {
        auto to_notify = static_cast<unsigned char>(watched.size() - i);
        filter.push_back(
            BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, static_cast<unsigned>(watched[i]), to_notify, 0));
    }
    filter.push_back(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW));
    filter.push_back(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_USER_NOTIF));
    return filter;
}

// One byte with room for one descriptor beside it, sent or received over a
// Unix socket.
struct FdMessage {
    char byte = 0;
    iovec io{&byte, 1};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
    msghdr message{};
    FdMessage() {
        message.msg_iov = &io;
        message.msg_iovlen = 1;
        message.msg_control = control;
        message.msg_controllen = sizeof control;
    }
    FdMessage(const FdMessage &) = delete;
    FdMessage &operator=(const FdMessage &) = delete;
};

bool send_fd(int socket, int fd) {
    FdMessage m;
    cmsghdr *header = CMSG_FIRSTHDR(&m.message);
    header->cmsg_level = SOL_SOCKET;
    header->cmsg_type = SCM_RIGHTS;
    header->cmsg_len = CMSG_LEN(sizeof(int));
    std::memcpy(CMSG_DATA(header), &fd, sizeof fd);
    return sendmsg(socket, &m.message, 0) == 1;
}

int receive_fd(int socket) {
    FdMessage m;
    if (recvmsg(socket, &m.message, MSG_CMSG_CLOEXEC) != 1) {
        return -1;
    }
    cmsghdr *header = CMSG_FIRSTHDR(&m.message);
    if (header == nullptr || header->cmsg_type != SCM_RIGHTS) {
        return -1;
    }
    int fd = -1;
    std::memcpy(&fd, CMSG_DATA(header), sizeof fd);
    return fd;
}

// The NUL-terminated text at address in the stopped process.
std::string child_string(pid_t pid, unsigned long long address) {
    char text[4096] = {};
    iovec local{text, sizeof text - 1};
    iovec remote{reinterpret_cast<void *>(static_cast<std::uintptr_t>(address)), sizeof text - 1};
    const ssize_t got = process_vm_readv(pid, &local, 1, &remote, 1, 0);
    return got > 0 ? std::string(text) : std::string();
}

// What descriptor fd of process pid names, as /proc shows it.
std::string fd_target(pid_t pid, int fd) {
    char target[4096];
    std::string link = "/proc/" + std::to_string(pid) + "/fd/" + std::to_string(fd);
    ssize_t n = readlink(link.c_str(), target, sizeof target);
    return n > 0 ? std::string(target, static_cast<std::size_t>(n)) : std::string();
}

long long size_of(const std::string &path) {
    struct stat st {};
    return lstat(path.c_str(), &st) == 0 ? static_cast<long long>(st.st_size) : -1;
}

// Why the command's program cannot be run ("" when it can): checked before
// the start, as an exec that fails under the filter would stop the child at
// the write that reports it, with start() waiting for that report.
std::string why_not_runnable(const Command &command) {
    if (command.argv.empty()) {
        return {}; // start() says so
    }
    const std::string &file = command.program.empty() ? command.argv[0] : command.program;
    std::vector<std::string> candidates;
    if (file.find('/') != std::string::npos) {
        candidates.push_back(file[0] != '/' && !command.cwd.empty() ? command.cwd + "/" + file
                                                                    : file);
    } else {
        const char *path = std::getenv("PATH");
        std::string dirs = path != nullptr ? path : "/usr/bin:/bin";
        for (std::size_t at = 0; at <= dirs.size();) {
            const std::size_t end = std::min(dirs.find(':', at), dirs.size());
            const std::string dir = dirs.substr(at, end - at);
            candidates.push_back((dir.empty() ? "." : dir) + "/" + file);
            at = end + 1;
        }
    }
    int error = ENOENT;
    for (const std::string &candidate : candidates) {
        if (access(candidate.c_str(), X_OK) == 0) {
            return {};
        }
        if (errno != ENOENT) {
            error = errno;
        }
    }
    return file + ": cannot run: " + std::strerror(error);
}

} // namespace

bool watching_supported() { return kAuditArch != 0; }

WatchedRun::WatchedRun(Command command, bool opens) {
    failure_ = why_not_runnable(command);
    if (!failure_.empty()) {
        return;
    }
    int sockets[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sockets) != 0) {
        return;
    }
    // In the child, last before exec: from the filter on, a write stops the
    // child until the test answers, so the hook writes nothing and only
    // hands the filter's listener over.
    command.before_exec = [child_end = sockets[1], opens, own = std::move(command.before_exec)] {
        if (own && !own()) {
            return false;
        }
        // No core file from the signals that would leave one.
        const rlimit no_core{0, 0};
        setrlimit(RLIMIT_CORE, &no_core);
        std::vector<sock_filter> filter = watch_filter(opens);
        sock_fprog program{static_cast<unsigned short>(filter.size()), filter.data()};
        if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) {
            return false;
        }
        const long listener = syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER,
                                      SECCOMP_FILTER_FLAG_NEW_LISTENER, &program);
        if (listener < 0) {
            return false;
        }
        const bool sent = send_fd(child_end, static_cast<int>(listener));
        close(static_cast<int>(listener));
        return sent;
    };
    try {
        process_.emplace(start(command));
    } catch (const std::exception &e) {
        failure_ = e.what();
    }
    close(sockets[1]);
    if (process_) {
        listener_ = receive_fd(sockets[0]);
    }
    close(sockets[0]);
    seccomp_notif_sizes sizes{};
    if (listener_ >= 0 && syscall(SYS_seccomp, SECCOMP_GET_NOTIF_SIZES, 0, &sizes) == 0) {
        request_.assign(std::max<std::size_t>(sizes.seccomp_notif, sizeof(seccomp_notif)), 0);
        response_.assign(
            std::max<std::size_t>(sizes.seccomp_notif_resp, sizeof(seccomp_notif_resp)), 0);
    }
}

WatchedRun::~WatchedRun() {
    process_.reset(); // kills and reaps a process still running
    if (listener_ >= 0) {
        close(listener_);
    }
}

// Waits for the next step; false once the process is gone.
bool WatchedRun::next(Step &step) {
    if (!started()) {
        return false;
    }
    for (;;) {
        pollfd fd{listener_, POLLIN, 0};
        if (poll(&fd, 1, -1) < 0) {
            if (errno == EINTR) {
                continue;
            }
            return false;
        }
        if ((fd.revents & POLLIN) == 0) {
            return false; // the filter has no process left
        }
        std::fill(request_.begin(), request_.end(), 0);
        auto *request = reinterpret_cast<seccomp_notif *>(request_.data());
        if (ioctl(listener_, SECCOMP_IOCTL_NOTIF_RECV, request) != 0) {
            if (errno == EINTR || errno == ENOENT) {
                continue;
            }
            return false;
        }
        id_ = request->id;
        step = Step{};
        long nr = request->data.nr;
        if (nr == SYS_write || nr == SYS_pwrite64 || nr == SYS_writev) {
            step.kind = Step::Write;
        } else if (nr == SYS_fsync || nr == SYS_fdatasync) {
            step.kind = Step::Sync;
        } else if (nr == SYS_exit_group) {
            step.kind = Step::Exit;
        } else if (nr == SYS_openat) {
            step.kind = Step::Open;
            step.file = child_string(request->pid, request->data.args[1]);
        } else {
            step.kind = Step::Rename;
        }
        if (step.kind == Step::Write || step.kind == Step::Sync) {
            step.fd = static_cast<int>(request->data.args[0]);
            step.file = fd_target(static_cast<pid_t>(request->pid), step.fd);
        }
        return true;
    }
}

// Lets the step seen last go on.
void WatchedRun::resume() {
    std::fill(response_.begin(), response_.end(), 0);
    auto *response = reinterpret_cast<seccomp_notif_resp *>(response_.data());
    response->id = id_;
    response->flags = SECCOMP_USER_NOTIF_FLAG_CONTINUE;
    ioctl(listener_, SECCOMP_IOCTL_NOTIF_SEND, response);
}

int WatchedRun::kill_now(int signal_number) {
    if (!process_) {
        return -1;
    }
    process_->kill(signal_number);
    return process_->wait();
}

int WatchedRun::wait() { return process_ ? process_->wait() : -1; }

const char *point_name(Point point) {
    switch (point) {
    case Point::FirstWrite:
        return "before the first write";
    case Point::AtSize:
        return "at a size";
    case Point::AfterSync:
        return "after the sync";
    case Point::AfterRename:
        return "after the rename";
    }
    return "?";
}

Kill run_and_kill(const Command &command, Point point, long long target,
                  const std::function<bool(const std::string &path)> &is_temp_file) {
    Kill result;
    WatchedRun run(command);
    if (!run.started()) {
        result.failure = "cannot start " + command.argv[0] + " under a seccomp listener: " +
                         (run.failure().empty() ? std::strerror(errno) : run.failure());
        return result;
    }
    int temp_fd = -1;
    std::string temp_file;
    bool synced = false;
    bool renamed = false;
    Step step;
    while (run.next(step)) {
        if (step.kind == Step::Write && temp_fd < 0 && is_temp_file(step.file)) {
            temp_fd = step.fd;
            temp_file = step.file;
        }
        long long size = temp_fd >= 0 ? size_of(temp_file) : -1;
        bool kill_here = false;
        switch (point) {
        case Point::FirstWrite:
            kill_here = temp_fd >= 0;
            break;
        case Point::AtSize:
            kill_here = size >= target;
            break;
        case Point::AfterSync:
            kill_here = synced && step.kind == Step::Rename;
            break;
        case Point::AfterRename:
            kill_here = renamed;
            break;
        }
        if (kill_here) {
            result.reached = true;
            result.temp_size = size;
            result.status = run.kill_now();
            return result;
        }
        if (step.kind == Step::Sync && step.fd == temp_fd) {
            synced = true;
        }
        if (step.kind == Step::Rename) {
            renamed = true;
        }
        run.resume();
    }
    result.status = run.wait();
    return result;
}

} // namespace test_support
