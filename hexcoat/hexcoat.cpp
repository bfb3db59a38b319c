// hexcoat: convert one file between 8-bit text and MIME quoted-printable.
//
//   hexcoat infile [outfile] [-option] [-option] etc.
//
// Decoding is the default, -e encodes.  Without an outfile the result replaces infile.
// The byte loop reads through a buffer of its own with read(2), and every output byte
// goes through fputch, an inline append to an output buffer written with write(2), so
// memory stays the same whatever the size of the input.

#include <cerrno>
#include <climits>
#include <csignal>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

enum { ENCODE = 0, DECODE = 1 };

// The argument arrays: pointers into the argument vector, no text is copied.
constexpr int MAX_ARGS = 64;
const char *fileargs[MAX_ARGS];
const char *optargs[MAX_ARGS];

const char usage_text[] = "hexcoat infile [outfile] [-option] [-option] etc.\n"
                          "\n"
                          "convert between 8 bit ASCII and MIME q-p format\n"
                          "\n"
                          "        -e       MIME q-p encode (default is decode)\n"
                          "        -?       display help message\n"
                          "\n"
                          "if no outfile given, output file replaces infile\n";

constexpr int EXIT_FAILED = 255;

// Encoded lines are at most 75 characters and a line feed; buf has room to spare.
constexpr int BUF_SIZE = 80;
constexpr int LINE_LIMIT = 72;

constexpr std::size_t IO_SIZE = 128 * 1024;
unsigned char inbuf[IO_SIZE];
unsigned char outbuf[IO_SIZE];

// The output file: its descriptor, the fill of outbuf, and the first write error.
// After a write error the remaining output is dropped and the run fails.  An
// Output is passed and returned by value, never by address, so that the byte loop
// can keep it in registers.
struct Output {
    int fd;
    int error;
    std::size_t used;
};

bool write_all(int fd, const unsigned char *data, std::size_t count) {
    while (count > 0) {
        ssize_t done = write(fd, data, count);
        if (done < 0) {
            if (errno == EINTR) {
                continue;
            }
            return false;
        }
        data += done;
        count -= static_cast<std::size_t>(done);
    }
    return true;
}

Output flush_output(Output f) {
    if (f.error == 0 && f.used > 0 && !write_all(f.fd, outbuf, f.used)) {
        f.error = errno;
    }
    f.used = 0;
    return f;
}

// Branch hint for the byte loop's rare cases.
inline bool rarely(bool condition) { return __builtin_expect(condition ? 1 : 0, 0) != 0; }

[[gnu::always_inline]] inline void fputch(unsigned char blivit, Output &f) {
    if (rarely(f.used == IO_SIZE)) {
        f = flush_output(f);
    }
    outbuf[f.used++] = blivit;
}

// The temporary file that replaces the input, and the file it replaces.  temp_live
// tells the signal handler that temp_path names a file of ours that must go.
char replace_path[PATH_MAX];
char temp_path[PATH_MAX + 32];
volatile std::sig_atomic_t temp_live = 0;

// Sort the arguments: those that begin with '-' are options, stored just past the
// '-', all others (the program's name first) are file arguments.  Arguments past
// the 64th of either kind are counted but not stored; main refuses such a line.
int classify_args(int narg, char **rawargs, const char **fileargs, const char **optargs) {
    int jndex = 0;
    int kndex = 0;
    for (int index = 0; index < narg; ++index) {
        const char *argptr = rawargs[index];
        if (argptr[0] == '-') {
            if (kndex < MAX_ARGS) {
                optargs[kndex] = argptr + 1;
            }
            ++kndex;
        } else {
            if (jndex < MAX_ARGS) {
                fileargs[jndex] = argptr;
            }
            ++jndex;
        }
    }
    return kndex;
}

ssize_t read_some(int fd, unsigned char *data, std::size_t count) {
    for (;;) {
        ssize_t got = read(fd, data, count);
        if (got >= 0 || errno != EINTR) {
            return got;
        }
    }
}

inline bool is_hex_digit(unsigned char c) {
    return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F') || (c >= 'a' && c <= 'f');
}

// The byte given by the two hex digits at streamptr, in either case.
inline unsigned char decode_hex(const unsigned char *streamptr) {
    int result = 0;
    for (int i = 0; i < 2; ++i) {
        auto blivit = static_cast<signed char>(streamptr[i]);
        if (blivit >= 97) {
            blivit = static_cast<signed char>(blivit - 32);
        }
        if (blivit > 57) {
            blivit = static_cast<signed char>(blivit - 7);
        }
        result = result * 16 + (blivit & 0x0F);
    }
    return static_cast<unsigned char>(result);
}

// Writes '=' and the two upper-case hex digits of blivit; returns the position after.
inline unsigned char *encode_hex(unsigned char *stream_ptr, unsigned char blivit) {
    int accum = blivit >> 4;
    if (accum > 9) {
        accum += 7;
    }
    stream_ptr[0] = '=';
    stream_ptr[1] = static_cast<unsigned char>(accum + 48);
    accum = blivit & 0x0F;
    if (accum > 9) {
        accum += 7;
    }
    stream_ptr[2] = static_cast<unsigned char>(accum + 48);
    return stream_ptr + 3;
}

// Removes the temporary file when the run is stopped by a signal, then lets the
// signal take its default course.
void on_fatal_signal(int sig) {
    if (temp_live != 0) {
        unlink(temp_path);
    }
    std::signal(sig, SIG_DFL);
    std::raise(sig);
}

void guard_temp_file() {
    const int signals[] = {SIGHUP, SIGINT, SIGQUIT, SIGTERM, SIGXFSZ};
    for (int sig : signals) {
        struct sigaction old_action {};
        if (sigaction(sig, nullptr, &old_action) == 0 && old_action.sa_handler == SIG_IGN) {
            continue; // an ignored signal stays ignored
        }
        struct sigaction action {};
        action.sa_handler = on_fatal_signal;
        sigemptyset(&action.sa_mask);
        sigaction(sig, &action, nullptr);
    }
}

unsigned long long next_random(unsigned long long &seed) {
    seed += 0x9E3779B97F4A7C15ULL;
    unsigned long long z = seed;
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
    return z ^ (z >> 31);
}

// Deliberately not a fixed name such as "$$$$$$$$.$$$" in the current directory,
// and the input is never removed before the rename: either would lose data.  The temporary
// file is created exclusively (never an existing file or link) next to the file it
// replaces, with that file's permission bits, and renamed over it only when it is
// complete.  target is the name the result must go to.  Returns the descriptor, or
// -1 with errno set.
int create_temp_file(const char *target, const struct stat &in_stat) {
    // A link is followed, so that the file it points at is replaced, not the link.
    if (realpath(target, replace_path) == nullptr) {
        return -1;
    }
    const char *slash = std::strrchr(replace_path, '/');
    std::size_t dir_len = slash == nullptr ? 0 : static_cast<std::size_t>(slash - replace_path) + 1;
    static const char pattern[] = ".hexcoat-XXXXXX";
    if (dir_len + sizeof pattern > sizeof temp_path) {
        errno = ENAMETOOLONG;
        return -1;
    }
    std::memcpy(temp_path, replace_path, dir_len);
    std::memcpy(temp_path + dir_len, pattern, sizeof pattern);
    char *name_end = temp_path + dir_len + sizeof pattern - 1;

    static const char letters[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    struct timespec now {};
    clock_gettime(CLOCK_REALTIME, &now);
    unsigned long long seed = static_cast<unsigned long long>(getpid()) << 32 ^
                              static_cast<unsigned long long>(now.tv_nsec) ^
                              static_cast<unsigned long long>(now.tv_sec) << 20;
    guard_temp_file();
    int fd = -1;
    for (int attempt = 0; attempt < 100 && fd < 0; ++attempt) {
        unsigned long long bits = next_random(seed);
        for (int i = 1; i <= 6; ++i) {
            name_end[-i] = letters[bits % (sizeof letters - 1)];
            bits /= sizeof letters - 1;
        }
        fd = open(temp_path, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd < 0 && errno != EEXIST) {
            return -1;
        }
    }
    if (fd < 0) {
        return -1;
    }
    temp_live = 1;
    // Keep the owner and group where allowed; an ordinary user, who cannot give a
    // file away, keeps the new file as their own.
    int owner_kept = fchown(fd, in_stat.st_uid, in_stat.st_gid);
    (void)owner_kept;
    if (fchmod(fd, in_stat.st_mode & 0777) != 0) {
        int error = errno;
        close(fd);
        unlink(temp_path);
        temp_live = 0;
        errno = error;
        return -1;
    }
    return fd;
}

// Makes the rename durable; the input is already replaced, so failure is not fatal.
void sync_directory() {
    char dir_buf[PATH_MAX];
    const char *dir = ".";
    const char *slash = std::strrchr(replace_path, '/');
    if (slash == replace_path) {
        dir = "/";
    } else if (slash != nullptr) {
        auto dir_len = static_cast<std::size_t>(slash - replace_path);
        std::memcpy(dir_buf, replace_path, dir_len);
        dir_buf[dir_len] = '\0';
        dir = dir_buf;
    }
    int fd = open(dir, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd >= 0) {
        fsync(fd);
        close(fd);
    }
}

// Ends a replacement: sync and close the temporary file and rename it over the
// file it replaces, or remove it.  Returns the exit status.
int finish_replacement(Output fout, bool converted, const char *name) {
    int error = fout.error;
    if (error == 0 && converted && fsync(fout.fd) != 0) {
        error = errno;
    }
    if (close(fout.fd) != 0 && error == 0) {
        error = errno;
    }
    if (error != 0 || !converted) {
        unlink(temp_path);
        temp_live = 0;
        if (error != 0) {
            std::printf("Couldn't write temporary file for %s: %s\n", name, std::strerror(error));
        }
        return EXIT_FAILED;
    }
    if (rename(temp_path, replace_path) != 0) {
        error = errno;
        unlink(temp_path);
        temp_live = 0;
        std::printf("Couldn't replace %s: %s\n", name, std::strerror(error));
        return EXIT_FAILED;
    }
    temp_live = 0;
    sync_directory();
    return 0;
}

} // namespace

int main(int nargs, char **cargs) {
    int whattodo = DECODE;
    int help_flag = 0;
    int replace_flag = 0;
    int poopflag = 0;
    int state = 0;

    int n_options = classify_args(nargs, cargs, fileargs, optargs);
    int n_files = nargs - n_options;

    // The argument arrays hold 64 entries each.  A line
    // with more arguments of either kind is refused with the usage text and status
    // 255 rather than obeyed in part; nothing is opened.
    bool too_many = n_options > MAX_ARGS || n_files > MAX_ARGS;
    if (n_files < 2 || too_many) {
        help_flag = 1;
    }
    for (int i = 0; i < n_options && i < MAX_ARGS; ++i) {
        switch (optargs[i][0]) {
        case 'e':
        case 'E':
            whattodo = ENCODE;
            break;
        case '?':
            help_flag = 1;
            break;
        default:
            break;
        }
    }
    if (help_flag != 0) {
        std::fputs(usage_text, stdout);
        std::fflush(stdout);
    }
    if (too_many) {
        return EXIT_FAILED;
    }
    if (n_files < 2) {
        return 0;
    }

    int fin = open(fileargs[1], O_RDONLY | O_NOCTTY | O_CLOEXEC);
    if (fin < 0) {
        std::printf("%s file not found\n", fileargs[1]);
        return EXIT_FAILED;
    }
    struct stat in_stat {};
    if (fstat(fin, &in_stat) != 0) {
        std::printf("Error reading %s: %s\n", fileargs[1], std::strerror(errno));
        return EXIT_FAILED;
    }

    Output fout{-1, 0, 0};
    const char *replace_name = fileargs[1];
    if (n_files > 2) {
        // Emptying a named output that is the input itself would lose the input
        // before it is read.  A regular file named as output that is the input
        // (the same path, a link or another hard link) is replaced as if no output
        // were named, and the result goes to the name given for the output.
        // Anything else, such as /dev/stdout, is opened as it is.
        struct stat out_stat {};
        if (S_ISREG(in_stat.st_mode) && stat(fileargs[2], &out_stat) == 0 &&
            S_ISREG(out_stat.st_mode) && out_stat.st_dev == in_stat.st_dev &&
            out_stat.st_ino == in_stat.st_ino) {
            replace_flag = 1;
            replace_name = fileargs[2];
        } else {
            fout.fd = open(fileargs[2], O_WRONLY | O_CREAT | O_TRUNC | O_NOCTTY | O_CLOEXEC, 0666);
            if (fout.fd < 0) {
                std::printf("Couldn't open %s for output\n", fileargs[2]);
                return EXIT_FAILED;
            }
        }
    } else {
        replace_flag = 1;
    }
    if (replace_flag != 0) {
        // Only a regular file can be replaced: never a device, a pipe or a directory.
        if (!S_ISREG(in_stat.st_mode)) {
            std::printf("%s is not a regular file, can't replace it\n", fileargs[1]);
            return EXIT_FAILED;
        }
        fout.fd = create_temp_file(replace_name, in_stat);
        if (fout.fd < 0) {
            std::printf("Couldn't create temporary file for %s: %s\n", replace_name,
                        std::strerror(errno));
            return EXIT_FAILED;
        }
    }

    unsigned char buf[BUF_SIZE];
    int index = 0;
    unsigned char *cptr = buf;
    unsigned char *altptr;
    unsigned char preblivit = 'X';
    int jndex = 0;
    int read_error = 0;

    // The byte loop.  Nothing below translates line ends, so the loop does the one
    // thing the conversion needs from a text-mode read: a carriage return right
    // before a line feed is dropped, and CR LF arrives as one line feed.  Unlike a
    // DOS text-mode read, every other carriage return is data, and Ctrl-Z does not
    // end the input.  Output is written untranslated.  A carriage return that ends
    // one read is held back, at the start of the buffer, until the next byte is
    // known; one that ends the input is data.
    std::size_t held = 0;
    for (;;) {
        ssize_t got = read_some(fin, inbuf + held, IO_SIZE - held);
        if (got < 0) {
            read_error = errno;
            break;
        }
        const unsigned char *ip = inbuf;
        const unsigned char *iend = inbuf + held + got;
        held = 0;
        if (got > 0 && iend[-1] == '\r') {
            --iend;
            held = 1;
        }
        while (ip < iend) {
            unsigned char blivit = *ip++;
            if (rarely(blivit == '\r') && ip < iend && *ip == '\n') {
                continue;
            }
            if (whattodo == ENCODE) {
                // Escape controls other than TAB and line feed, 8-bit bytes, '=',
                // and a '.' that starts an input line.
                if ((blivit < 0x20 || blivit > 0x7F || (blivit == '.' && preblivit == '\n') ||
                     blivit == '=') &&
                    blivit != '\n' && blivit != '\t') {
                    altptr = encode_hex(cptr, blivit);
                    index += 3;
                    cptr = altptr;
                } else {
                    *cptr++ = blivit;
                    ++index;
                }
                if (blivit == '\n') {
                    poopflag = 1;
                    // White space before a line end: a soft line break after it
                    // keeps it, and an empty line carries the line end.
                    if (preblivit == ' ' || preblivit == '\t') {
                        cptr[-1] = '=';
                        *cptr++ = '\n';
                        *cptr++ = '\n';
                        index += 2;
                    }
                } else if (index >= LINE_LIMIT) {
                    *cptr++ = '=';
                    *cptr++ = '\n';
                    index += 2;
                    poopflag = 1;
                }
                preblivit = blivit;
                if (poopflag != 0) {
                    for (jndex = 0; jndex < index; ++jndex) {
                        fputch(buf[jndex], fout);
                    }
                    index = 0;
                    cptr = buf;
                    poopflag = 0;
                }
            } else if (state == 0) {
                if (blivit == '=') {
                    state = 1;
                } else {
                    fputch(blivit, fout);
                }
            } else {
                // After '=': a line feed is a soft line break, two hex digits are an
                // escaped byte, and anything else is written back as it was read.
                if (blivit == '\n') {
                    index = 0;
                    state = 0;
                } else if (is_hex_digit(blivit) && index == 0) {
                    buf[0] = blivit;
                    index = 1;
                } else if (is_hex_digit(blivit)) {
                    buf[1] = blivit;
                    fputch(decode_hex(buf), fout);
                    index = 0;
                    state = 0;
                } else {
                    fputch('=', fout);
                    if (index != 0) {
                        fputch(buf[0], fout);
                    }
                    fputch(blivit, fout);
                    index = 0;
                    state = 0;
                }
            }
        }
        if (held != 0) {
            inbuf[0] = '\r';
        }
        if (got == 0 || fout.error != 0) {
            break;
        }
    }

    // The encoder's unfinished last line, without a line end of its own.
    if (read_error == 0 && whattodo == ENCODE && index != 0) {
        for (jndex = 0; jndex < index; ++jndex) {
            fputch(buf[jndex], fout);
        }
    }
    fout = flush_output(fout);
    close(fin);

    int status = 0;
    if (replace_flag != 0) {
        status = finish_replacement(fout, read_error == 0, replace_name);
    } else if (close(fout.fd) != 0 || fout.error != 0) {
        status = EXIT_FAILED;
    }
    // A read error ends the run with a message; a replaced input stays as it was,
    // and a named output keeps what was converted before the error.
    if (read_error != 0) {
        std::printf("Error reading %s: %s\n", fileargs[1], std::strerror(read_error));
        status = EXIT_FAILED;
    }
    return status;
}
