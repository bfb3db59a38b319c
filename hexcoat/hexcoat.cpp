// hexcoat: convert one file between 8-bit text and MIME quoted-printable.
//
//   hexcoat infile [outfile] [-option] [-option] etc.
//
// Decoding is the default, -e encodes.  Without an outfile the result replaces
// infile.  The file reads the way a run goes: the command line; main and the
// read loop; line-end folding; the output buffer; what both steps share; the
// decoding step beside its transition table; the encoding step; --check; then
// the files: the facts of the names, the decision from them, opening the input
// and the output, the temporary file, closing, and the signals that remove it.
//
// Deliberate departures from the original converter, each marked "departure N"
// where it is coded:
//  1. An option that is not known, more than two file arguments, or more than
//     64 options are refused before any file is opened:
//     "-x" or "--encode" taken for nothing once ran the wrong conversion in
//     place, and a third name was once ignored while a shell pattern's second
//     was overwritten.
//  2. Only an input that does not exist is "not found"; any other failure to
//     open it says why.
//  3. A name through a descriptor (/dev/stdin, /dev/fd/3, /proc/self/fd/1 and
//     the like) is read or written through that descriptor where it stands,
//     not opened again: a socket cannot be.  One through a descriptor that was
//     closed at start-up is refused, and so is replacing a file named through
//     one.  Any other name is read by its own name from its start, and written
//     as a named output, whatever descriptors also point at it.
//  4. No fixed temporary name ("$$$$$$$$.$$$" in the current directory), and the
//     file replaced is never removed before the rename: the temporary file is
//     made exclusively beside the file it replaces and renamed over it when
//     complete.
//  5. A named output is written through a temporary file too, so that a failed
//     run leaves the old output, never a half-written one; it is written
//     directly only where it can be written but not replaced (the facts say
//     so, or the temporary file's own failure does), as the shell's '>' would
//     write it.
//  6. A failed write, sync, close or rename is said, where a failed write once
//     went without a word, and so is a failure to write the help; a message
//     that cannot be written on standard output is said on standard error.
//  7. Input line ends are folded here (CR LF to LF), not by the platform's text
//     mode; every other carriage return, and Ctrl-Z, is data.  Binary mode (-b)
//     takes every byte as it is, but for '=' CR LF, which decodes as the soft
//     line break it is.
//  8. A lone '-' names standard input as the input and standard output as the
//     output, where it was an empty option, ignored.

#include <cerrno>
#include <cstdarg>
#include <climits>
#include <csignal>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <initializer_list>

#include <fcntl.h>
#include <linux/fs.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

// The bulk copy of plain bytes looks at sixteen at a time where SSE2 is at
// hand; defining HEXCOAT_SCALAR builds the portable byte-at-a-time loop instead.
#if defined(__SSE2__) && !defined(HEXCOAT_SCALAR)
#define HEXCOAT_SSE2 1
#include <emmintrin.h>
#endif

// The block loops of the two steps, for x86-64 processors with AVX-512 (BW,
// VBMI, VBMI2, BITALG and VPOPCNTDQ) and BMI2, are built into every x86-64
// program and chosen at run time (see Path); HEXCOAT_SCALAR leaves them out too.
#if defined(__x86_64__) && !defined(HEXCOAT_SCALAR)
#define HEXCOAT_AVX512 1
#include <immintrin.h>
#define HEXCOAT_TARGET_AVX512                                                                      \
    __attribute__((target(                                                                         \
        "avx512f,avx512bw,avx512vbmi,avx512vbmi2,avx512bitalg,avx512vpopcntdq,bmi,bmi2,popcnt")))
#endif

// The block loops for x86-64 processors with AVX2, BMI2 and POPCNT but not
// that AVX-512 set, chosen at run time too; HEXCOAT_SCALAR leaves them out.
#if defined(__x86_64__) && !defined(HEXCOAT_SCALAR)
#define HEXCOAT_AVX2 1
#define HEXCOAT_TARGET_AVX2 __attribute__((target("avx2,bmi,bmi2,popcnt")))
#endif

#ifndef HEXCOAT_VERSION
#error "HEXCOAT_VERSION is the project's version, set by the build"
#endif

namespace {

// ---- The command line ----

enum { ENCODE = 0, DECODE = 1 };
constexpr int EXIT_FAILED = 255;

constexpr int MAX_ARGS = 64;

const char usage_text[] = "hexcoat infile [outfile] [-option] [-option] etc.\n"
                          "\n"
                          "convert between 8 bit ASCII and MIME q-p format\n"
                          "\n"
                          "        -e       MIME q-p encode (default is decode)\n"
                          "        -?       display help message\n"
                          "\n"
                          "if no outfile given, output file replaces infile\n";

// What -h prints after the usage text.
const char more_options_text[] =
    "\n"
    "        -d       MIME q-p decode\n"
    "        -b       binary: take the bytes as they are, no CR LF folding\n"
    "        -h       display this help message and convert nothing\n"
    "        --encode, --decode, --binary, --help   the same as -e, -d, -b, -h\n"
    "        --crlf   encode with CR LF line ends, soft line breaks included\n"
    "        --check  name each fault of a q-p infile as NAME:LINE:COLUMN: reason,\n"
    "                 write nothing; exit 0 if none, 1 if some\n"
    "        --simd=NAME   convert with the loop NAME: portable, or avx2 or avx512\n"
    "                 where the processor has it (default: the fastest it has)\n"
    "        --version   display the version and convert nothing\n"
    "\n"
    "        -  as infile is standard input, as outfile standard output\n";

// The conversion loops: the portable one, which defines the conversion, and
// the block loops that give the same bytes faster where the processor has the
// instructions for them.  Each run takes the fastest the processor has, or the
// one named by --simd (for tests and benchmarks).
enum Path { PATH_PORTABLE, PATH_AVX512, PATH_AVX2, PATH_BEST };
const char *const path_names[] = {"portable", "avx512", "avx2"};

// What the command line asks for.
struct Command {
    int n_options = 0;
    int n_files = 0; // the program's own name counts
    const char *infile = nullptr;
    const char *outfile = nullptr; // null: the result replaces infile
    int whattodo = DECODE;
    bool binary = false;
    bool crlf = false;                 // --crlf: encoded lines end in CR LF
    Path path = PATH_BEST;             // --simd=NAME
    const char *path_option = nullptr; // the --simd option, as given
    int help_flag = 0;                 // the usage text, then the run goes on
    bool full_help = false;            // -h: usage text and more options, and nothing else
    bool version = false;              // --version, and nothing else
    const char *refused = nullptr;     // the first option not known, as given
    bool check = false;                // --check: read the input as quoted-printable, write nothing
};

// Sort the arguments: those that begin with '-' are options, stored just past the
// '-', all others (the program's name first) are file arguments.  Arguments past
// the 64th of either kind are counted but not stored; such a line is refused.
int classify_args(int narg, char **rawargs, const char **fileargs, const char **optargs) {
    int jndex = 0;
    int kndex = 0;
    for (int index = 0; index < narg; ++index) {
        const char *argptr = rawargs[index];
        if (argptr[0] == '-' && argptr[1] != '\0') { // a lone '-' is a name (departure 8)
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

// The argument arrays: pointers into the argument vector, no text is copied.
// Defined after classify_args, whose parameters of the same names stand for
// them.
const char *fileargs[MAX_ARGS];
const char *optargs[MAX_ARGS];

// The options known only by a double-dash name: codes past any byte, so that
// no single-dash letter reaches them.
enum LongOnly { LONG_VERSION = 256, LONG_CHECK, LONG_CRLF, LONG_SIMD };

// A double-dash option's name, as the letter of its single-dash form or as one
// of LongOnly; 0 if it is not known.
int long_option_code(const char *name) {
    return std::strcmp(name, "encode") == 0      ? 'e'
           : std::strcmp(name, "decode") == 0    ? 'd'
           : std::strcmp(name, "binary") == 0    ? 'b'
           : std::strcmp(name, "help") == 0      ? 'h'
           : std::strcmp(name, "version") == 0   ? LONG_VERSION
           : std::strcmp(name, "check") == 0     ? LONG_CHECK
           : std::strcmp(name, "crlf") == 0      ? LONG_CRLF
           : std::strncmp(name, "simd=", 5) == 0 ? LONG_SIMD
                                                 : 0;
}

// A single-dash option counts by its first character only (-encode encodes, -e?
// encodes without help); a double-dash one by its whole name.  An option that is
// not known is kept for a refusal (departure 1).
Command read_command_line(int nargs, char **cargs) {
    Command c;
    c.n_options = classify_args(nargs, cargs, fileargs, optargs);
    c.n_files = nargs - c.n_options;
    if (c.n_files >= 2) {
        c.infile = fileargs[1];
    }
    if (c.n_files >= 3) {
        c.outfile = fileargs[2];
    }
    for (int i = 0; i < c.n_options && i < MAX_ARGS; ++i) {
        const char *option = optargs[i];
        const int code =
            option[0] == '-' ? long_option_code(option + 1) : static_cast<unsigned char>(option[0]);
        switch (code) {
        case 'e':
        case 'E':
            c.whattodo = ENCODE;
            break;
        case 'd':
        case 'D':
            c.whattodo = DECODE;
            break;
        case 'b':
        case 'B':
            c.binary = true;
            break;
        case 'h':
        case 'H':
            c.full_help = true;
            break;
        case '?':
            c.help_flag = 1;
            break;
        case LONG_VERSION:
            c.version = true;
            break;
        case LONG_CHECK:
            c.check = true;
            break;
        case LONG_CRLF:
            c.crlf = true;
            break;
        case LONG_SIMD: // with a NAME that is known
            c.path_option = option - 1;
            c.path = PATH_BEST;
            for (Path p : {PATH_PORTABLE, PATH_AVX512, PATH_AVX2}) {
                if (std::strcmp(option + 6, path_names[p]) == 0) {
                    c.path = p;
                }
            }
            if (c.path != PATH_BEST) {
                break;
            }
            [[fallthrough]];
        default:
            if (c.refused == nullptr) {
                c.refused = option - 1;
            }
            break;
        }
    }
    if (c.n_files < 2) {
        c.help_flag = 1;
    }
    return c;
}

// Whether all that was printed on standard output got there; if not, says so
// on standard error (departure 6).
bool printed() {
    if (std::fflush(stdout) == 0 && std::ferror(stdout) == 0) {
        return true;
    }
    std::fprintf(stderr, "hexcoat: can't write standard output: %s\n", std::strerror(errno));
    return false;
}

// Says a message on standard output, where every message goes.  Where it
// cannot be written there (standard output closed, a full device, the pipe the
// converted text went to), it is said on standard error instead, so that no
// failure goes without a word (departure 6).
[[gnu::format(printf, 1, 2)]] void say(const char *format, ...) {
    std::va_list args;
    va_start(args, format);
    std::va_list again;
    va_copy(again, args);
    std::vfprintf(stdout, format, args);
    if (std::fflush(stdout) != 0 || std::ferror(stdout) != 0) {
        std::vfprintf(stderr, format, again);
    }
    va_end(again);
    va_end(args);
}

bool path_available(Path path);

// Prints what the command line asks to be printed.  Returns the exit status when
// the run ends here, or -1 when it goes on to convert.
int answer_command_line(const Command &c) {
    // Refused, each with its reason and the usage text (departure 1).
    const char *refusal = nullptr;
    if (c.refused != nullptr) {
        say("hexcoat: unknown option %s\n", c.refused);
        refusal = c.refused;
    } else if (c.n_files > 3) {
        refusal = "hexcoat: too many file arguments\n";
        say("%s", refusal);
    } else if (c.n_options > MAX_ARGS) {
        refusal = "hexcoat: too many options\n";
        say("%s", refusal);
    } else if (c.check && c.whattodo == ENCODE) {
        refusal = "hexcoat: --check reads quoted-printable, it does not go with -e\n";
        say("%s", refusal);
    } else if (c.check && c.n_files > 2) {
        refusal = "hexcoat: --check writes nothing, name no output file\n";
        say("%s", refusal);
    } else if (c.crlf && c.whattodo == DECODE) {
        refusal = "hexcoat: --crlf is for encoding; decoding reads CR LF line ends as it is\n";
        say("%s", refusal);
    }
    if (refusal != nullptr) {
        std::fputs(usage_text, stdout);
        return EXIT_FAILED;
    }
    if (c.full_help) {
        std::fputs(usage_text, stdout);
        std::fputs(more_options_text, stdout);
        return printed() ? 0 : EXIT_FAILED;
    }
    if (c.version) {
        std::printf("hexcoat %s\n", HEXCOAT_VERSION);
        return printed() ? 0 : EXIT_FAILED;
    }
    if (c.help_flag != 0) {
        std::fputs(usage_text, stdout);
        // Out before any converted byte that goes to the same place; a usage
        // text that cannot be written stops the run before anything is converted.
        if (!printed()) {
            return EXIT_FAILED;
        }
    }
    if (c.n_files < 2) {
        return 0;
    }
    // A loop the processor lacks: said before any file is opened.
    if (c.path != PATH_BEST && !path_available(c.path)) {
        say("hexcoat: %s: this processor lacks the instructions\n", c.path_option);
        return EXIT_FAILED;
    }
    return -1;
}

// ---- The state of a run ----

constexpr std::size_t IO_SIZE = 256 * 1024;
// An encoded line is at most 76 bytes: 71 characters, an escape of 3, and a
// soft line break of 2 (or white space's '=' and two line feeds), and two
// more with CR LF line ends.  The encoder's bulk copy stores fewer than 64
// bytes past the line's limit of 72: at most 135 bytes from the start of a
// line.  The block loops store whole vectors from a position before end: the
// AVX-512 decoder's 64 bytes, the AVX2 decoder's fewer than 96; the AVX-512
// encoder's at most 208 bytes (three vectors' output and a fourth store of 64)
// past an unfinished line of at most 71 characters that starts before end, the
// AVX2 encoder's at most 304 bytes from the start of that line (see their
// contracts).
constexpr int BUF_SIZE = 320;
constexpr int LINE_LIMIT = 72;

// The input buffer, with a byte before it for a carriage return held back.
unsigned char inbuf[IO_SIZE + 1];
// The output buffer: IO_SIZE bytes and room for one encoded line past them.
unsigned char outbuf[IO_SIZE + BUF_SIZE];

// The input of a run: pieces of at most size bytes, read into one buffer with
// a writable byte before it.
struct Input {
    int fd;
    unsigned char *buffer;
    std::size_t size;
};

// The output sink: a buffer [start, end) filled up to next, the descriptor it is
// written to, and the first write error.  After a write error the remaining
// output is dropped and the run fails.  The conversion steps work on a copy held
// in local variables, so that the compiler can keep it in registers.  The
// encoder's line may run BUF_SIZE bytes past end (see make_line_room).
//
// For a file that is synced at the end, written_back is the offset up to which
// its write-back has been started: the disk then writes while the conversion
// goes on, and the sync at the end finds little left to wait for.  -1 for any
// other output.  written is the count of bytes written so far.
struct Output {
    unsigned char *start;
    unsigned char *next;
    unsigned char *end;
    int fd;
    int error;
    off_t written_back;
    off_t written = 0;
};

// The working storage of the two conversion steps, kept from one call to the
// next.  The encoder builds its output line in place, in the output buffer at
// its current position (see encode_step).
struct Conversion {
    // The decoder's hex digits: the one held between two bytes, then the pair.
    unsigned char buf[2] = {};
    // Bytes in the encoder's line; for the decoder, the hex digits held (0 or 1).
    int index = 0;
    // The encoder's previous input byte; 'X' is neither white space nor a line feed.
    unsigned char preblivit = 'X';
    // The decoder: 0 in plain text; 1 after an '=', until the escape it opens
    // is finished; 2 after an '=' (and a digit) and a carriage return, in
    // binary mode only, until the next byte tells whether it is a soft line
    // break.
    int state = 0;
    bool binary = false;
    bool crlf = false;         // the encoder ends its lines in CR LF
    Path path = PATH_PORTABLE; // the loop that converts
};

Path best_path();

// Where the converted bytes go (see decide).
enum SinkKind {
    REPLACEMENT,         // a temporary file renamed over the input (or the output that is it)
    OUTPUT_THROUGH_TEMP, // a temporary file renamed over the named output
    DIRECT,              // the named output itself, opened and emptied
    THROUGH_DESCRIPTOR,  // the descriptor the output's name goes through, as it stands
    NO_OUTPUT,           // --check writes nothing
};

// Why a run is refused before anything is opened for writing (see decide).
enum Refusal {
    NOT_REFUSED,
    INPUT_CLOSED,        // the input's name goes through a descriptor closed at start-up
    OUTPUT_CLOSED,       // the output's name does
    REPLACE_DESCRIPTOR,  // the file to replace is named through a descriptor
    REPLACE_NOT_REGULAR, // the file to replace is not a regular file
    REPLACE_UNMOVABLE,   // the file to replace is a mount point, or its directory append-only
                         // or immutable: no new file can take its place
    TARGET_NOT_WRITABLE, // the file to write may not be written (its write_error)
    OUTPUT_IS_INPUT,     // the output goes through a descriptor onto the input itself
    OUTPUT_UNUSABLE,     // the output is a directory or cannot be found (its error)
};

// What a name on the command line denotes, gathered before anything is decided.
struct NameFacts {
    const char *name = nullptr;
    // The descriptor the name goes through ("-", /dev/stdin, /dev/fd/N,
    // /proc/self/fd/N and links to them), or -1 for a plain name.
    int fd = -1;
    bool fd_closed = false; // that descriptor was not open at start-up
    bool exists = false;    // what the name denotes, its links followed, is st
    int error = 0;          // why it does not exist, or cannot be located
    struct stat st {};
    // A plain name is located: the directory that holds the entry it comes to
    // once its links are followed (dir_fd, opened O_PATH), the entry's name
    // there (base), and that directory as the messages name it (shown_dir,
    // empty for the current one, else ending in '/').
    int dir_fd = -1;
    char base[NAME_MAX + 1] = "";
    char shown_dir[PATH_MAX] = "";
    int read_error = 0;      // why an existing entry may not be read (faccessat)
    int write_error = 0;     // why it may not be written
    bool mount_root = false; // the entry is a mount point: a file bind-mounted there
    bool dir_fixed = false;  // its directory is append-only or immutable: no rename there
};

struct Facts {
    NameFacts in;
    NameFacts out; // out.name is null when no output is named
    bool check = false;
};

struct Decision {
    SinkKind kind = REPLACEMENT;
    Refusal refusal = NOT_REFUSED;
    bool target_is_input = false; // which facts the refusal and the sink speak of
    // The output is the very file the input is read from, through a
    // descriptor: it must not be emptied before the input is read, so it is
    // never written directly.
    bool output_is_read = false;
};

struct Sink {
    Output out;
    SinkKind kind;
    const char *name;        // what the messages name
    const NameFacts *target; // where the result goes, for a temporary file or a direct output
};

// ---- main and the read loop ----

void open_standard_descriptors();
void gather_facts(const Command &c, Facts &facts);
Decision decide(const Facts &facts);
void print_refusal(const Decision &d, const Facts &facts);
int open_input(const NameFacts &in, bool replacing);
bool open_output(const Decision &d, const Facts &facts, int fin, Sink &sink);
int close_output(Sink &sink, const char *infile, int read_error);
int check_input(int fin, const char *name);
ssize_t next_piece(Input &in, unsigned char **data);
std::size_t fold_line_ends(bool &held, unsigned char *&data, std::size_t count, Path path);
inline void decode_step(Conversion &c, const unsigned char *ip, const unsigned char *iend,
                        Output &out);
inline void encode_step(Conversion &c, const unsigned char *ip, const unsigned char *iend,
                        Output &out);
inline void decode_finish(Conversion &c, Output &f);
inline void encode_finish(Conversion &c, Output &f);
void flush_output(Output &f);

// Takes the input in pieces from next_piece, runs the step of whattodo on each,
// after the last one the encoder's write-out, and writes out the output buffer.
// Returns 0, or the errno of a failed read; reading also stops after a write
// error.  next_piece(&data) sets data to the next piece, which has a writable
// byte before it, and returns its length, 0 at the end of the input, or -1 with
// errno set; the piece before is then no longer used.  Unless binary, line ends
// are folded first (departure 7).
template <typename NextPiece>
int convert(NextPiece &&next_piece, int whattodo, bool binary, Conversion &conversion,
            Output &fout);

} // namespace

int main(int nargs, char **cargs) {
    open_standard_descriptors();
    const Command command = read_command_line(nargs, cargs);
    const int answered = answer_command_line(command);
    if (answered >= 0) {
        return answered;
    }
    static Facts facts;
    gather_facts(command, facts);
    const Decision decision = decide(facts);
    if (decision.refusal != NOT_REFUSED) {
        print_refusal(decision, facts);
        return EXIT_FAILED;
    }
    const int fin = open_input(facts.in, decision.kind == REPLACEMENT);
    if (fin < 0) {
        return EXIT_FAILED;
    }
    if (decision.kind == NO_OUTPUT) {
        return check_input(fin, command.infile);
    }
    Sink sink{};
    if (!open_output(decision, facts, fin, sink)) {
        return EXIT_FAILED;
    }
    Conversion conversion;
    conversion.crlf = command.crlf;
    conversion.path = command.path == PATH_BEST ? best_path() : command.path;
    Input input{fin, inbuf + 1, IO_SIZE};
    const int read_error =
        convert([&input](unsigned char **data) { return next_piece(input, data); },
                command.whattodo, command.binary, conversion, sink.out);
    if (facts.in.fd < 0) {
        close(fin);
    }
    return close_output(sink, command.infile, read_error);
}

namespace {

template <typename NextPiece>
int convert(NextPiece &&next_piece, int whattodo, bool binary, Conversion &conversion,
            Output &fout) {
    conversion.binary = binary;
    bool held = false;
    int read_error = 0;
    for (;;) {
        unsigned char *in = nullptr;
        const ssize_t got = next_piece(&in);
        if (got < 0) {
            read_error = errno;
            break;
        }
        auto count = static_cast<std::size_t>(got);
        if (!binary) {
            count = fold_line_ends(held, in, count, conversion.path);
        }
        if (whattodo == ENCODE) {
            encode_step(conversion, in, in + count, fout);
        } else {
            decode_step(conversion, in, in + count, fout);
        }
        if (got == 0 || fout.error != 0) {
            break;
        }
    }
    if (read_error == 0) {
        // The encoder's unfinished last line; the decoder's carriage return
        // held after an '=' in binary mode.
        if (whattodo == ENCODE) {
            encode_finish(conversion, fout);
        } else {
            decode_finish(conversion, fout);
        }
    }
    flush_output(fout);
    return read_error;
}

// Waits until fd can be read or written (events), where it was left in
// non-blocking mode by whoever handed it over (a shell's or a program's pipe):
// EAGAIN then means "not yet", never the end or a failure.  Returns false,
// with errno set, if it cannot wait.
bool wait_for(int fd, short events) {
    struct pollfd p {};
    p.fd = fd;
    p.events = events;
    for (;;) {
        if (poll(&p, 1, -1) >= 0) {
            return true;
        }
        if (errno != EINTR) {
            return false;
        }
    }
}

ssize_t next_piece(Input &in, unsigned char **data) {
    *data = in.buffer;
    for (;;) {
        const ssize_t got = read(in.fd, in.buffer, in.size);
        if (got >= 0) {
            return got;
        }
        if (errno == EAGAIN || errno == EWOULDBLOCK) {
            if (!wait_for(in.fd, POLLIN)) {
                return -1;
            }
        } else if (errno != EINTR) {
            return -1;
        }
    }
}

// ---- Line-end folding ----

// Folds CR LF to LF in the piece at data, count bytes long, which has a
// writable byte before it: each carriage return that is immediately followed
// by a line feed is dropped, every other one is data.  A carriage return that
// ends a piece is held back (held is set) and put before the next piece, whose
// first byte decides; one that ends the input (a piece of length 0 follows) is
// data.  Returns the new count; data may move one byte back.  The AVX-512
// path moves the bytes after the first carriage return by its block loop.
#if defined(HEXCOAT_AVX512)
HEXCOAT_TARGET_AVX512 unsigned char *fold_avx512(unsigned char *r, unsigned char *end);
#endif
std::size_t fold_line_ends(bool &held, unsigned char *&data, std::size_t count, Path path) {
    if (held) {
        *--data = '\r';
        ++count;
        held = false;
        if (count == 1) {
            return 1; // the end of the input: the carriage return is data
        }
    }
    if (count > 0 && data[count - 1] == '\r') {
        --count;
        held = true;
    }
    unsigned char *const end = data + count;
    auto *r = static_cast<unsigned char *>(std::memchr(data, '\r', count));
    if (r == nullptr) {
        return count;
    }
#if defined(HEXCOAT_AVX512)
    if (path == PATH_AVX512) {
        return static_cast<std::size_t>(fold_avx512(r, end) - data);
    }
#else
    (void)path;
#endif
    unsigned char *w = r;
    while (r < end) {
        // r is at a carriage return; copy from it, or from the line feed after it,
        // up to the next carriage return.
        unsigned char *from = r + 1 < end && r[1] == '\n' ? r + 1 : r;
        auto *next = static_cast<unsigned char *>(
            std::memchr(r + 1, '\r', static_cast<std::size_t>(end - (r + 1))));
        if (next == nullptr) {
            next = end;
        }
        std::memmove(w, from, static_cast<std::size_t>(next - from));
        w += next - from;
        r = next;
    }
    return static_cast<std::size_t>(w - data);
}

// ---- The output buffer ----

bool write_all(int fd, const unsigned char *data, std::size_t count) {
    while (count > 0) {
        ssize_t done = write(fd, data, count);
        if (done < 0) {
            if (errno == EINTR) {
                continue;
            }
            if ((errno == EAGAIN || errno == EWOULDBLOCK) && wait_for(fd, POLLOUT)) {
                continue;
            }
            return false;
        }
        data += done;
        count -= static_cast<std::size_t>(done);
    }
    return true;
}

// The write-back of a synced file is started for WRITE_BACK_SIZE bytes at a
// time, not for each piece written: a start for each 256 KiB made the kernel's
// part of a run a third slower (measured on ext4), and from about 2 MiB on the
// size makes no difference.  The sync at the end writes the rest.
constexpr off_t WRITE_BACK_SIZE = 4 << 20;

// Writes the count bytes at f.start, unless a write has failed already.
void write_buffer(Output &f, std::size_t count) {
    if (f.error == 0 && count > 0 && !write_all(f.fd, f.start, count)) {
        f.error = errno;
    }
#if defined(SYNC_FILE_RANGE_WRITE)
    f.written += static_cast<off_t>(count);
    if (f.written_back >= 0 && f.error == 0 && f.written - f.written_back >= WRITE_BACK_SIZE) {
        // Only a start: any failure of the write-back shows in the final sync.
        sync_file_range(f.fd, f.written_back, f.written - f.written_back, SYNC_FILE_RANGE_WRITE);
        f.written_back = f.written;
    }
#endif
}

// Writes out what the output buffer holds and empties it.
[[gnu::noinline]] void flush_output(Output &f) {
    write_buffer(f, static_cast<std::size_t>(f.next - f.start));
    f.next = f.start;
}

// Writes out the end - start bytes of a full buffer, which the encoder's last
// line may have run past, and moves what lies past end to the start: the file
// is written in pieces of the buffer's size, at offsets that are multiples of
// it, which the page cache takes faster than pieces that end inside a page.
[[gnu::noinline]] void flush_full_output(Output &f) {
    const auto size = static_cast<std::size_t>(f.end - f.start);
    while (f.next >= f.end) {
        const auto over = static_cast<std::size_t>(f.next - f.end);
        write_buffer(f, size);
        std::memmove(f.start, f.end, over);
        f.next = f.start + over;
    }
}

// Branch hint for the rare cases of the conversion loops.
inline bool rarely(bool condition) { return __builtin_expect(condition ? 1 : 0, 0) != 0; }

[[gnu::always_inline]] inline void fputch(unsigned char blivit, Output &f) {
    if (rarely(f.next == f.end)) {
        flush_output(f);
    }
    *f.next++ = blivit;
}

// ---- What both steps share: byte classes and plain runs ----

// What the conversion steps need to know of a byte, in one table lookup: these
// bits, and for a hex digit its value in the high four bits.
enum : unsigned char {
    HEX_DIGIT = 1,    // 0-9, A-F, a-f
    ENCODER_STOP = 2, // not plain for the encoder: all but 0x20 to 0x7F, and '='
    DECODER_STOP = 4, // not plain for the decoder in plain text: '='
    HEX_VALUE = 0xF0,
};

struct ByteClasses {
    unsigned char of[256];
    constexpr ByteClasses() : of{} {
        for (int c = 0; c < 256; ++c) {
            unsigned char bits = 0;
            if (c >= '0' && c <= '9') {
                bits |= HEX_DIGIT | (c - '0') << 4;
            } else if ((c >= 'A' && c <= 'F') || (c >= 'a' && c <= 'f')) {
                bits |= HEX_DIGIT | ((c & 7) + 9) << 4;
            }
            if (c < 0x20 || c > 0x7F || c == '=') {
                bits |= ENCODER_STOP;
            }
            if (c == '=') {
                bits |= DECODER_STOP;
            }
            of[c] = bits;
        }
    }
};
constexpr ByteClasses byte_class;

#if defined(HEXCOAT_SSE2)
// The stops among the sixteen bytes at src, 0xFF for a stop and 0 for a plain
// byte; on the way the bytes are stored at dst.
template <unsigned char STOP>
inline __m128i copy_block(unsigned char *dst, const unsigned char *src) {
    const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i *>(src));
    _mm_storeu_si128(reinterpret_cast<__m128i *>(dst), bytes);
    __m128i stops = _mm_cmpeq_epi8(bytes, _mm_set1_epi8('='));
    if (STOP == ENCODER_STOP) {
        // As signed numbers, the bytes below 0x20 and those from 0x80 up are
        // all less than 0x20.
        stops = _mm_or_si128(stops, _mm_cmplt_epi8(bytes, _mm_set1_epi8(0x20)));
    }
    return stops;
}

// One bit for each byte of stops, the first byte lowest.
inline std::uint64_t bits_of(__m128i stops) {
    return static_cast<std::uint64_t>(static_cast<unsigned>(_mm_movemask_epi8(stops)));
}
#endif

// The one bulk helper of both steps: copies the bytes of src up to the next
// that is not plain (of class STOP), at most limit of them, to dst and returns
// their count.  Where SSE2 is at hand, bytes are loaded and stored at dst
// sixteen at a time before they are looked at, never past limit, and bytes
// stored past the run are overwritten later or never used.  A long run goes
// sixty-four bytes at a time with one test for them all; the rest of it, or a
// run of at most 64, in four blocks that end at limit at the latest, the later
// ones overlapping where fewer than 64 bytes are left: these bytes are known
// plain, so their stops are none, and the run's end is found without a branch
// on its length.  Without SSE2 the bytes are looked at one at a time.
template <unsigned char STOP>
[[gnu::always_inline]] inline std::size_t
copy_plain_run(unsigned char *dst, const unsigned char *src, std::size_t limit) {
    std::size_t n = 0;
#if defined(HEXCOAT_SSE2)
    if (limit >= 16) {
        for (; limit - n >= 64; n += 64) {
            const __m128i s0 = copy_block<STOP>(dst + n, src + n);
            const __m128i s1 = copy_block<STOP>(dst + n + 16, src + n + 16);
            const __m128i s2 = copy_block<STOP>(dst + n + 32, src + n + 32);
            const __m128i s3 = copy_block<STOP>(dst + n + 48, src + n + 48);
            // A decoder's run often goes on past 64 bytes: the four blocks are
            // tested together first.  An encoder's seldom does (a line holds
            // at most 72 characters), so it takes their bits at once.
            if (STOP == DECODER_STOP &&
                _mm_movemask_epi8(_mm_or_si128(_mm_or_si128(s0, s1), _mm_or_si128(s2, s3))) == 0) {
                continue;
            }
            const std::uint64_t bits =
                bits_of(s0) | bits_of(s1) << 16 | bits_of(s2) << 32 | bits_of(s3) << 48;
            if (STOP == DECODER_STOP || bits != 0) {
                return n + static_cast<std::size_t>(__builtin_ctzll(bits));
            }
        }
        if (n == limit) {
            return limit;
        }
        // From base to limit: 16 to 63 bytes, in blocks at base, base + o1,
        // base + o2 and base + last, which ends at limit.
        const std::size_t base = limit - n >= 16 ? n : limit - 16;
        const std::size_t last = limit - 16 - base;
        const std::size_t o1 = last < 16 ? last : 16;
        const std::size_t o2 = last < 32 ? last : 32;
        const std::uint64_t bits =
            bits_of(copy_block<STOP>(dst + base, src + base)) |
            bits_of(copy_block<STOP>(dst + base + o1, src + base + o1)) << o1 |
            bits_of(copy_block<STOP>(dst + base + o2, src + base + o2)) << o2 |
            bits_of(copy_block<STOP>(dst + base + last, src + base + last)) << last;
        return bits != 0 ? base + static_cast<std::size_t>(__builtin_ctzll(bits)) : limit;
    }
#endif
    for (; n < limit && (byte_class.of[src[n]] & STOP) == 0; ++n) {
        dst[n] = src[n];
    }
    return n;
}

// ---- The decoding step ----
//
// The decoder's transitions, one input byte at a time (write-outs in order):
//
//   state  byte                               writes                         next  digits held
//   0      '='                                nothing                        1     0
//   0      any other byte                     the byte                       0     0
//   1      line feed (a soft line break)      nothing                        0     0
//   1      hex digit, none held               nothing                        1     1
//   1      hex digit, one held                the decoded byte               0     0
//   1      any other byte, none held          '=', the byte                  0     0
//   1      any other byte, one held           '=', the held digit, the byte  0     0
//
// At the end of the input an '=', or an '=' and one digit, are dropped.  In
// binary mode, where line ends are not folded, a carriage return right after
// the '=' (or the '=' and a digit) and right before a line feed is part of the
// soft line break: an encoder writes '=' CR LF only as one, since it escapes a
// literal '=' as =3D.  The carriage return waits in state 2 for the byte after
// it; any byte but a line feed ends the escape as "any other byte" above,
// writing the carriage return, and is then read afresh in state 0; the end of
// the input ends it the same way.

// The byte given by the two hex digits at streamptr, in either case.
inline unsigned char decode_hex(const unsigned char *streamptr) {
    return static_cast<unsigned char>((byte_class.of[streamptr[0]] & HEX_VALUE) |
                                      byte_class.of[streamptr[1]] >> 4);
}

inline bool is_hex_digit(unsigned char c) { return (byte_class.of[c] & HEX_DIGIT) != 0; }

// Decodes the bytes [ip, iend) by the table above.  An '=', a hex digit and a
// carriage return at the end of the bytes are held in c for the next call.
// This is the portable loop, which defines the decoding; the block loops below
// give the same bytes.
inline void decode_portable(Conversion &c, const unsigned char *ip, const unsigned char *iend,
                            Output &out) {
    Output f = out;
    int state = c.state;
    int index = c.index;
    const bool binary = c.binary;
    while (ip < iend) {
        if (state == 0) {
            // State 0 writes every byte but '=' as it is: runs of them are
            // copied into the output buffer in one piece each, as fputch on
            // each byte would store them.
            const auto left = static_cast<std::size_t>(iend - ip);
            const auto room = static_cast<std::size_t>(f.end - f.next);
            const std::size_t n =
                copy_plain_run<DECODER_STOP>(f.next, ip, left < room ? left : room);
            f.next += n;
            ip += n;
            if (ip == iend) {
                break;
            }
            if (*ip != '=') { // the output buffer is full
                fputch(*ip++, f);
                continue;
            }
            ++ip;
            // The common escape, two hex digits that lie whole in these bytes,
            // takes the steps of state 1 below at once.
            if (iend - ip >= 2 && (byte_class.of[ip[0]] & byte_class.of[ip[1]] & HEX_DIGIT) != 0) {
                fputch(decode_hex(ip), f);
                ip += 2;
            } else {
                state = 1;
            }
            continue;
        }
        const unsigned char blivit = *ip++;
        if (state == 2) {
            state = 0;
            if (blivit != '\n') {
                fputch('=', f);
                if (index != 0) {
                    fputch(c.buf[0], f);
                }
                fputch('\r', f);
                --ip; // read afresh in state 0
            }
            index = 0;
        } else if (blivit == '\n') {
            index = 0;
            state = 0;
        } else if (blivit == '\r' && binary) {
            state = 2;
        } else if (is_hex_digit(blivit) && index == 0) {
            c.buf[0] = blivit;
            index = 1;
        } else if (is_hex_digit(blivit)) {
            c.buf[1] = blivit;
            fputch(decode_hex(c.buf), f);
            index = 0;
            state = 0;
        } else {
            fputch('=', f);
            if (index != 0) {
                fputch(c.buf[0], f);
            }
            fputch(blivit, f);
            index = 0;
            state = 0;
        }
    }
    c.state = state;
    c.index = index;
    out = f;
}

// The end of the input: a carriage return held in state 2 is data.
inline void decode_finish(Conversion &c, Output &f) {
    if (c.state == 2) {
        fputch('=', f);
        if (c.index != 0) {
            fputch(c.buf[0], f);
        }
        fputch('\r', f);
    }
}

// ---- The encoding step ----

// Writes '=' and the two upper-case hex digits of blivit; returns the position
// after.  The digits come from a table rather than from "add 7 above 9", which
// compilers turn into a branch that the low digits of 8-bit text make
// unpredictable.
inline unsigned char *encode_hex(unsigned char *stream_ptr, unsigned char blivit) {
    static const char digits[] = "0123456789ABCDEF";
    stream_ptr[0] = '=';
    stream_ptr[1] = static_cast<unsigned char>(digits[blivit >> 4]);
    stream_ptr[2] = static_cast<unsigned char>(digits[blivit & 0x0F]);
    return stream_ptr + 3;
}

// Where the encoder's next line starts, the output buffer has room for all of
// it: the buffer holds BUF_SIZE bytes past end, and a line starts before end.
// A full buffer is written out first.
inline void make_line_room(Output &f) {
    if (rarely(f.next >= f.end)) {
        flush_full_output(f);
    }
}

// Writes out the line built at f.next, which ends at cptr: it joins the output,
// and the next line starts after it.
inline void write_out_line(int &index, unsigned char *&cptr, Output &f) {
    f.next = cptr;
    index = 0;
    make_line_room(f);
    cptr = f.next;
}

// Encodes the bytes [ip, iend).  Each byte is stored in the line as itself or
// as an escape; the line is written out when the input line ends or when it
// reaches LINE_LIMIT characters, with a soft line break after the byte that
// brought it there.  The line is built where it goes, at the output buffer's
// position f.next, which moves past it when it is written out: that is the
// write-out of a separate line buffer, without copying it.  An unfinished line
// stays there, beyond f.next, for the next call or for encode_finish; nothing
// else writes to the output buffer in between.
//
// The bytes go a run at a time: the plain bytes up to the next stop or to the
// line's limit, copied in one piece, then the stop.  The byte before a line
// feed and a '.' after one are looked at only there; the previous input byte,
// which they need, is the one before in [ip, iend), or before the first one
// the last byte of the previous call, kept in c.preblivit.
//
// With CRLF (--crlf) every line feed written, those of soft line breaks
// included, has a carriage return before it; the line limit counts neither.
//
// This is the portable loop, which defines the encoding; the block loops below
// give the same bytes.
template <bool CRLF>
inline void encode_portable(Conversion &c, const unsigned char *ip, const unsigned char *iend,
                            Output &out) {
    Output f = out;
    int index = c.index;
    if (index == 0) {
        make_line_room(f);
    }
    unsigned char *cptr = f.next + index;
    const unsigned char *const first = ip;
    // Whether the next byte starts an input line; the line is empty then.
    bool line_start = c.preblivit == '\n';
    // Between two bytes index is below LINE_LIMIT: a line that reaches it is
    // written out at once.
    while (ip < iend) {
        // A '.' that starts an input line is escaped, and only that one: not
        // one that starts the input, nor one after a soft line break.
        if (line_start) {
            line_start = false;
            if (*ip == '.') {
                cptr = encode_hex(cptr, *ip++);
                index = 3;
            }
        }
        // The run is looked for in whole blocks of 64 bytes, two where the
        // line has room for more than 64, as far as the input goes: the bulk
        // copy then has no part of a block to take.  Bytes that it stores past
        // the line's limit are overwritten by the soft line break and the next
        // line; the output buffer has room for them (see BUF_SIZE).
        const auto room = static_cast<std::size_t>(LINE_LIMIT - index);
        const std::size_t span = room > 64 ? 128 : 64;
        const auto left = static_cast<std::size_t>(iend - ip);
        std::size_t n = copy_plain_run<ENCODER_STOP>(cptr, ip, left < span ? left : span);
        if (n > room) {
            n = room;
        }
        cptr += n;
        index += static_cast<int>(n);
        ip += n;
        if (index < LINE_LIMIT && ip < iend) {
            // The stop: a line feed, a TAB, or a byte that is escaped (the
            // controls other than these two, 8-bit bytes, and '=').
            const unsigned char blivit = *ip++;
            if (blivit == '\n') {
                // White space before a line end: a soft line break after it
                // keeps it, and an empty line carries the line end.
                const unsigned char before = ip - 1 > first ? ip[-2] : c.preblivit;
                const bool white_before = before == ' ' || before == '\t';
                if constexpr (CRLF) {
                    if (white_before) {
                        std::memcpy(cptr, "=\r\n", 3);
                        cptr += 3;
                    }
                    std::memcpy(cptr, "\r\n", 2);
                    cptr += 2;
                } else {
                    *cptr++ = '\n';
                    if (white_before) {
                        cptr[-1] = '=';
                        *cptr++ = '\n';
                        *cptr++ = '\n';
                    }
                }
                write_out_line(index, cptr, f);
                line_start = true;
                continue;
            }
            if (blivit == '\t') {
                *cptr++ = blivit;
                ++index;
            } else {
                cptr = encode_hex(cptr, blivit);
                index += 3;
            }
        }
        // The soft line break, after the byte that brought the line to the limit.
        if (index >= LINE_LIMIT) {
            *cptr++ = '=';
            if constexpr (CRLF) {
                *cptr++ = '\r';
            }
            *cptr++ = '\n';
            write_out_line(index, cptr, f);
        }
    }
    if (iend > first) {
        c.preblivit = iend[-1];
    }
    c.index = index;
    out = f;
}

// The encoder's unfinished last line, without a line end of its own.
inline void encode_finish(Conversion &c, Output &f) {
    unsigned char *cptr = f.next + c.index;
    if (c.index != 0) {
        write_out_line(c.index, cptr, f);
    }
}

// ---- The block loops ----
//
// Where the processor has AVX-512 (BW, VBMI, VBMI2, BITALG, VPOPCNTDQ) and
// BMI2, both steps go 64 input bytes at a time through loops without a branch
// for each escape, line end or soft line break: bit masks tell where they are,
// and the output is packed (vpcompressb) from vectors and stored in pieces of
// 64 bytes.
// They give exactly the bytes of the portable loops above, which take every
// case that the block loops do not (listed in their contracts) and the ends
// of every piece.  tests/loops/loops_test.cpp and the fuzz harnesses check
// every loop against the portable one; --simd=NAME names the loop a run takes.

#if defined(HEXCOAT_AVX512)

// g++ 12 takes the undefined vector that some intrinsics start from for a
// variable used uninitialised.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#pragma GCC diagnostic ignored "-Wuninitialized"
#endif

// The low six bits of a hex digit tell it apart from every other digit: '0'-'9'
// are 48-57 there, 'A'-'F' 1-6 and 'a'-'f' 33-38.  Looked up by them (vpermb
// takes the low six bits of each index byte), these tables give a digit's
// value shifted up (high) or not (low), and digit_or_lf gives back each digit
// and the line feed (10 there) itself: a byte is a digit or a line feed exactly
// where the lookup gives it back, since every other entry x holds a byte whose
// low six bits are not x.
struct HexTables {
    alignas(64) unsigned char digit_or_lf[64];
    alignas(64) unsigned char high[64];
    alignas(64) unsigned char low[64];
    constexpr HexTables() : digit_or_lf{}, high{}, low{} {
        for (int x = 0; x < 64; ++x) {
            digit_or_lf[x] = static_cast<unsigned char>(x ^ 1);
        }
        digit_or_lf[static_cast<unsigned char>('\n')] = '\n';
        for (int c : {'0', 'A', 'a'}) {
            const int first = c == '0' ? 0 : 10;
            for (int v = first; v < (c == '0' ? 10 : 16); ++v) {
                const int x = (c + v - first) & 63;
                digit_or_lf[x] = static_cast<unsigned char>(c + v - first);
                high[x] = static_cast<unsigned char>(v << 4);
                low[x] = static_cast<unsigned char>(v);
            }
        }
    }
};
constexpr HexTables hex_tables;

// Line-end folding (see fold_line_ends) 64 bytes at a time: drops each
// carriage return in [r, end) that is followed by a line feed there, moving
// the rest down in place, and returns the new end.  A block and the byte after
// it are loaded before anything is stored over them, and the store, 64 bytes
// at w <= r, ends at or before the block's end.
HEXCOAT_TARGET_AVX512 unsigned char *fold_avx512(unsigned char *r, unsigned char *const end) {
    unsigned char *w = r;
    const __m512i carriage_return = _mm512_set1_epi8('\r');
    const __m512i line_feed = _mm512_set1_epi8('\n');
    while (end - r > 64) {
        const __m512i block = _mm512_loadu_si512(r);
        const __m512i after = _mm512_loadu_si512(r + 1);
        const std::uint64_t keep = ~(_mm512_cmpeq_epi8_mask(block, carriage_return) &
                                     _mm512_cmpeq_epi8_mask(after, line_feed));
        _mm512_storeu_si512(w, _mm512_maskz_compress_epi8(keep, block));
        w += _mm_popcnt_u64(keep);
        r += 64;
    }
    for (; r < end; ++r) {
        if (*r != '\r' || r + 1 == end || r[1] != '\n') {
            *w++ = *r;
        }
    }
    return w;
}

// The decoder's block loop.
//
// On entry: the decoder is in state 0 (nothing held) before the byte at ip,
// and the byte before ip may be read.  It decodes blocks of 64 bytes while at
// least 64 are left, each starting 62 bytes after the one before, so that
// every byte but the first two of a block is judged, with the two before it,
// from the block's own masks, and those two have been judged by the block
// before (in the first block, by nothing before them).  Every decision looks
// back: an '=' and the byte after it are dropped; a byte after an '=' and a
// digit is dropped where it is a line feed (a soft line break '=' digit LF)
// and else takes the value of the pair; every other byte is kept as it is.
// Whether each '=' opens one of those three forms ('=' and two hex digits,
// '=' and a line feed, '=', a digit and a line feed) is checked in the block
// that judges the second byte after it, before anything of that block is
// stored (an '=' in a block's last two bytes, by the next block); a block
// with any other '=' ('=' and any other byte, "==", "=4=", '=' CR in binary
// mode), or one that finishes such an '=' begun before it, stops the loop.
// The bytes kept are packed and stored 64 bytes at a time from a position
// before f.end, into the room past it (BUF_SIZE).
// On return: ip is where the decoder is again in state 0 after the bytes
// stored: past the last block stored, or at the '=' of an escape begun in its
// last two bytes, whose '=' and next byte it dropped and which is then the
// portable loop's; f.next is before f.end.
HEXCOAT_TARGET_AVX512 void decode_blocks_avx512(const unsigned char *&ip_ref,
                                                const unsigned char *iend, Output &out) {
    Output f = out;
    // The output position and the input's in locals, which byte stores
    // cannot alias.
    unsigned char *next = f.next;
    const unsigned char *ip = ip_ref;
    // The constants are kept in registers: GCC would take the tables from
    // memory in each block, a load more each.
    __m512i equals = _mm512_set1_epi8('=');
    __m512i line_feed = _mm512_set1_epi8('\n');
    __m512i digit_or_lf = _mm512_load_si512(hex_tables.digit_or_lf);
    __m512i high = _mm512_load_si512(hex_tables.high);
    __m512i low = _mm512_load_si512(hex_tables.low);
    // The bytes of a block not yet judged: all in the first block, then all
    // but the first two.
    std::uint64_t judged_here = ~std::uint64_t{0};
    std::uint64_t eq_stored = 0; // the '=' of the last block stored
    while (iend - ip >= 64) {
        if (rarely(next >= f.end)) {
            f.next = next;
            flush_full_output(f);
            next = f.next;
        }
        __asm__("" : "+v"(equals), "+v"(line_feed), "+v"(digit_or_lf), "+v"(high), "+v"(low));
        const __m512i b0 = _mm512_loadu_si512(ip);
        const __m512i before = _mm512_loadu_si512(ip - 1);
        const std::uint64_t eq = _mm512_cmpeq_epi8_mask(b0, equals);
        const std::uint64_t lf = _mm512_cmpeq_epi8_mask(b0, line_feed);
        const std::uint64_t digit_or_line_feed =
            _mm512_cmpeq_epi8_mask(_mm512_permutexvar_epi8(b0, digit_or_lf), b0);
        const std::uint64_t digit = digit_or_line_feed & ~lf;
        // Bit j tells of byte j - 2 (eq2) or j - 1 (the others).
        const std::uint64_t eq2 = eq << 2;
        const std::uint64_t eq1 = eq << 1;
        const std::uint64_t digit1 = digit << 1;
        const std::uint64_t lf1 = lf << 1;
        // An '=' two bytes back followed neither by a line feed nor by a digit
        // and a digit or a line feed.
        if (rarely((eq2 & ~(lf1 | (digit1 & digit_or_line_feed))) != 0)) {
            break;
        }
        const std::uint64_t escape_end = eq2 & digit1; // after "=X": a digit or LF
        const std::uint64_t keep = ~(eq | eq1 | (escape_end & lf)) & judged_here;
        const __m512i value = _mm512_or_si512(_mm512_permutexvar_epi8(before, high),
                                              _mm512_permutexvar_epi8(b0, low));
        const __m512i bytes = _mm512_mask_mov_epi8(b0, escape_end & digit, value);
        _mm512_storeu_si512(next, _mm512_maskz_compress_epi8(keep, bytes));
        next += _mm_popcnt_u64(keep);
        judged_here = ~std::uint64_t{3};
        eq_stored = eq;
        ip += 62;
    }
    if (judged_here != ~std::uint64_t{0}) {
        // Past the last block stored, or back at an escape begun in its last
        // two bytes.
        ip += 2 - ((eq_stored >> 62 & 1) != 0 ? 2 : eq_stored >> 63);
    }
    f.next = next;
    if (f.next >= f.end) {
        flush_full_output(f);
    }
    ip_ref = ip;
    out = f;
}

HEXCOAT_TARGET_AVX512 void decode_avx512(Conversion &c, const unsigned char *ip,
                                         const unsigned char *iend, Output &f) {
    // The first byte goes by the portable loop, so that the block loop may
    // read the byte before its first block.
    const unsigned char *to = ip < iend ? ip + 1 : iend;
    decode_portable(c, ip, to, f);
    ip = to;
    while (ip < iend) {
        if (c.state == 0) {
            decode_blocks_avx512(ip, iend, f);
        }
        to = iend - ip > 64 ? ip + 64 : iend;
        decode_portable(c, ip, to, f);
        ip = to;
    }
}

// The width of the first n bytes of a block (n up to 64), 3 for each that is
// escaped and 1 for every other; for both block encoders, which have BMI2 and
// POPCNT.
__attribute__((target("bmi2,popcnt"))) inline std::uint64_t block_width(std::uint64_t escaped,
                                                                        std::uint64_t n) {
    return n + 2 * static_cast<std::uint64_t>(
                       _mm_popcnt_u64(_bzhi_u64(escaped, static_cast<unsigned>(n))));
}

// The soft line breaks of a block with more than one, or with one in a line
// after its first line feed: each follows the first byte of its line whose
// width, summed from the line's start (the block's start, a line feed or the
// soft line break before), brings the line to LINE_LIMIT; that byte is found
// by halving the bytes of the line left in the block (the widths summed from
// the block's start grow from byte to byte).  Returns them as a mask; col
// becomes the column after the block.  For both block encoders.
__attribute__((target("bmi,bmi2,popcnt"))) inline std::uint64_t
all_soft_breaks(std::uint64_t lf, std::uint64_t escaped, int &col) {
    std::uint64_t soft = 0;
    std::uint64_t start = 0; // the line's first byte in the block
    std::uint64_t base = 0;  // the widths summed before it
    auto column = static_cast<std::uint64_t>(col);
    for (;;) {
        const std::uint64_t end = _tzcnt_u64(lf); // the line's line feed, 64 if none
        // The first byte i from start on whose width sum from the block's
        // start, block_width(escaped, i + 1), reaches limit; end if none does.
        const std::uint64_t limit = LINE_LIMIT - column + base;
        std::uint64_t first = start;
        for (std::uint64_t n = end - start; n > 0;) {
            const std::uint64_t half = n / 2;
            const bool below = block_width(escaped, first + half + 1) < limit;
            first = below ? first + half + 1 : first;
            n = below ? n - half - 1 : half;
        }
        if (first < end) {
            soft |= std::uint64_t{1} << first;
            base = block_width(escaped, first + 1);
            column = 0;
            start = first + 1;
            continue;
        }
        if (end == 64) {
            col = static_cast<int>(column + block_width(escaped, 64) - base);
            return soft;
        }
        base = block_width(escaped, end + 1);
        column = 0;
        start = end + 1;
        lf = _blsr_u64(lf);
    }
}

// Writes out full buffers, as flush_full_output does, while the unfinished
// line of index bytes that ends at cptr starts at f.end or later, and moves
// the bytes from f.end on to the start; the line is not written.
// Returns where the line ends then.  (The end comes back as a value, so that
// the block loop keeps it in a register.)
[[gnu::noinline]] unsigned char *flush_full_output_before_line(Output &f, unsigned char *cptr,
                                                               int index) {
    const auto size = static_cast<std::size_t>(f.end - f.start);
    while (cptr - index >= f.end) {
        write_buffer(f, size);
        std::memmove(f.start, f.end, static_cast<std::size_t>(cptr - f.end));
        cptr -= size;
    }
    return cptr;
}

// How both block encoders leave: full buffers written out, and the line of
// col bytes that ends at cptr, the input position and the last byte read
// handed back as the portable loop keeps them between two bytes.
[[gnu::always_inline]] inline void leave_block_loop(Conversion &c, const unsigned char *&ip_ref,
                                                    const unsigned char *ip, Output &out, Output &f,
                                                    unsigned char *cptr, int col) {
    if (cptr - col >= f.end) {
        cptr = flush_full_output_before_line(f, cptr, col);
    }
    f.next = cptr - col;
    c.index = col;
    c.preblivit = ip[-1];
    ip_ref = ip;
    out = f;
}

// What the bytes of a block alone tell the encoder, before its column is
// known: its masks of line feeds, of line feeds after white space and of
// escapes.  The widths are counted from the masks where the block is encoded:
// a block looked at ahead holds no more general registers than its three
// masks.
struct EncoderBlock {
    __m512i bytes;
    std::uint64_t lf, protect, escaped;
};

// Looks at the 64 bytes at ip, which have a readable byte before them, the
// previous input byte.
[[gnu::always_inline]] HEXCOAT_TARGET_AVX512 inline EncoderBlock
look_at_block(const unsigned char *ip) {
    const __m512i b = _mm512_loadu_si512(ip);
    // The bytes before them, one to the left.
    const __m512i before = _mm512_loadu_si512(ip - 1);
    const __m512i line_feeds = _mm512_set1_epi8('\n');
    const __mmask64 lf = _mm512_cmpeq_epi8_mask(b, line_feeds);
    const __mmask64 tab = _mm512_cmpeq_epi8_mask(b, _mm512_set1_epi8('\t'));
    const __mmask64 after_lf = _mm512_cmpeq_epi8_mask(before, line_feeds);
    EncoderBlock k;
    k.bytes = b;
    k.lf = lf;
    k.protect = _mm512_mask_cmpeq_epi8_mask(lf, before, _mm512_set1_epi8(' ')) |
                _mm512_mask_cmpeq_epi8_mask(lf, before, _mm512_set1_epi8('\t'));
    // As signed numbers, the bytes below 0x20 and those from 0x80 up are
    // all less than 0x20.
    k.escaped = (_mm512_cmplt_epi8_mask(b, _mm512_set1_epi8(0x20)) & ~(lf | tab)) |
                _mm512_cmpeq_epi8_mask(b, _mm512_set1_epi8('=')) |
                _mm512_mask_cmpeq_epi8_mask(after_lf, b, _mm512_set1_epi8('.'));
    return k;
}

// Each byte's first slot: the byte itself, or '=' where it is escaped or a
// line feed after white space.
[[gnu::always_inline]] HEXCOAT_TARGET_AVX512 inline __m512i first_slots_of(const EncoderBlock &k) {
    return _mm512_mask_mov_epi8(k.bytes, k.escaped | k.protect, _mm512_set1_epi8('='));
}

// The mask of the bytes of a block after byte i, for i up to 64 (none after
// 63 and 64).
struct AfterMasks {
    std::uint64_t of[65];
    constexpr AfterMasks() : of{} {
        for (int i = 0; i < 63; ++i) {
            of[i] = ~0ULL << (i + 1);
        }
    }
};
alignas(64) constexpr AfterMasks after_masks;

// The three slots of a byte that takes more than one, as the bytes stored
// from the first (those past the third are stored over): for an escaped byte
// '=' and its hex digits, for a line feed (one after white space) '=' and two
// line feeds.  A byte that a soft line break follows is not here: it is
// itself, '=' and a line feed, or its escape, '=' and a line feed.
// For both block encoders.
struct ItemSlots {
    std::uint64_t of[256];
    constexpr ItemSlots() : of{} {
        const char digits[] = "0123456789ABCDEF";
        for (unsigned c = 0; c < 256; ++c) {
            of[c] = '=' | static_cast<unsigned char>(digits[c >> 4]) << 8 |
                    static_cast<std::uint64_t>(static_cast<unsigned char>(digits[c & 15])) << 16;
        }
        of[unsigned{'\n'}] = '=' | '\n' << 8 | '\n' << 16;
    }
};
constexpr ItemSlots item_slots;

// An item's second and third slots, as the two bytes stored there (the
// second first): bytes 1 and 2 of its slots as they are stored.  A soft line
// break's are '=' and a line feed.
inline std::uint16_t item_pair(unsigned char byte) {
    std::uint16_t pair;
    std::memcpy(&pair, reinterpret_cast<const unsigned char *>(&item_slots.of[byte]) + 1, 2);
    return pair;
}
constexpr std::uint16_t SOFT_PAIR = '=' | '\n' << 8;

inline void store_pair(unsigned char *at, std::uint16_t pair) { std::memcpy(at, &pair, 2); }

// Places the output of a block with at most N items (escapes, line feeds
// after white space, the byte a soft line break follows; not one soft line
// break after an escape): the first slots as they are, then for the j-th
// item x in order the first slots after it 2(j + 1) further on, over the
// others, and its other two slots at 2j past its own; then over the slots of
// the soft line break's byte, if any, its '=' and line feed.  An item that
// is not there is taken at 64, whose stores are none or past the block's
// output.  Stores end at most 2N + 67 bytes past cptr.
template <int N>
[[gnu::always_inline]] HEXCOAT_TARGET_AVX512 inline void
place_items(unsigned char *cptr, const unsigned char *ip, __m512i first, std::uint64_t items,
            std::uint64_t soft) {
    _mm512_storeu_si512(cptr, first);
    unsigned x[N];
    std::uint64_t rest = items;
#pragma GCC unroll 8
    for (int j = 0; j < N; ++j) {
        x[j] = static_cast<unsigned>(_tzcnt_u64(rest)); // 64 when none is left
        rest = _blsr_u64(rest);
        _mm512_mask_storeu_epi8(cptr + 2 * (j + 1), after_masks.of[x[j]], first);
    }
#pragma GCC unroll 8
    for (int j = 0; j < N; ++j) {
        store_pair(cptr + x[j] + 2 * j + 1, item_pair(ip[x[j]]));
    }
    const std::uint64_t s = _tzcnt_u64(soft);
    store_pair(cptr + s + 1 + 2 * _mm_popcnt_u64(_bzhi_u64(items, static_cast<unsigned>(s))),
               SOFT_PAIR);
}

// The same for any number of items and soft line breaks: the byte a soft
// line break follows has the slots byte, '=', line feed, or where it is
// escaped five: '=', its hex digits, '=' and a line feed.  One item at a
// time; stores end at most 198 bytes past cptr (a block's output: 64
// escapes and at most three soft line breaks).
[[gnu::always_inline]] HEXCOAT_TARGET_AVX512 inline void
place_items_one_by_one(unsigned char *cptr, const unsigned char *ip, __m512i first,
                       std::uint64_t items, std::uint64_t escaped, std::uint64_t soft) {
    _mm512_storeu_si512(cptr, first);
    std::uint64_t shift = 0;
    for (std::uint64_t rest = items; rest != 0; rest = _blsr_u64(rest)) {
        const auto x = static_cast<unsigned>(_tzcnt_u64(rest));
        const bool is_soft = ((soft >> x) & 1) != 0;
        const bool is_escaped = ((escaped >> x) & 1) != 0;
        store_pair(cptr + x + shift + 1, is_soft && !is_escaped ? SOFT_PAIR : item_pair(ip[x]));
        shift += 2;
        if (is_soft && is_escaped) {
            store_pair(cptr + x + shift + 1, SOFT_PAIR);
            shift += 2;
        }
        _mm512_mask_storeu_epi8(cptr + shift, after_masks.of[x], first);
    }
}

// The byte permutations that interleave the three slots of each byte for
// blocks with more items (see encode_blocks_avx512).
struct SlotPicks {
    alignas(64) unsigned char first_two[4][64];
    alignas(64) unsigned char third[4][64];
    constexpr SlotPicks() : first_two{}, third{} {
        for (int q = 0; q < 4; ++q) {
            for (int j = 0; j < 16; ++j) {
                first_two[q][3 * j] = static_cast<unsigned char>(16 * q + j);
                first_two[q][3 * j + 1] = static_cast<unsigned char>(64 + 16 * q + j);
                third[q][3 * j + 2] = static_cast<unsigned char>(16 * q + j);
            }
        }
    }
};
constexpr SlotPicks slot_picks;

// The widths summed up to each byte i of a block: i + 1, and 2 for each
// escape up to it.  The escapes up to byte i are counted as those in the
// eight-byte words before its word (a popcount of each word's part of the
// mask) and those of its own mask byte up to it.  The tables: each word's
// mask of the bits before it, for each byte the mask byte its bits are in
// and the mask of its bits up to it, and byte i's i + 1; the block loop
// keeps them in registers.
struct WidthSums {
    __m512i lower_words, byte_of_word, lower_bits, iota_one, word_start;

    HEXCOAT_TARGET_AVX512 WidthSums() {
        alignas(64) static const struct Tables {
            unsigned long long lower_words[8];
            unsigned char byte_of_word[64], lower_bits[64], iota_one[64], word_start[64];
            constexpr Tables()
                : lower_words{}, byte_of_word{}, lower_bits{}, iota_one{}, word_start{} {
                for (int w = 0; w < 8; ++w) {
                    lower_words[w] = w == 0 ? 0 : ~0ULL >> (64 - 8 * w);
                }
                for (int i = 0; i < 64; ++i) {
                    byte_of_word[i] = static_cast<unsigned char>(i / 8);
                    lower_bits[i] = static_cast<unsigned char>((2U << (i % 8)) - 1);
                    iota_one[i] = static_cast<unsigned char>(i + 1);
                    word_start[i] = static_cast<unsigned char>(i % 16 < 8 ? 0 : 8);
                }
            }
        } tables;
        lower_words = _mm512_load_si512(tables.lower_words);
        byte_of_word = _mm512_load_si512(tables.byte_of_word);
        lower_bits = _mm512_load_si512(tables.lower_bits);
        iota_one = _mm512_load_si512(tables.iota_one);
        word_start = _mm512_load_si512(tables.word_start);
    }

    [[gnu::always_inline]] HEXCOAT_TARGET_AVX512 inline __m512i of(std::uint64_t escaped) const {
        const __m512i mask = _mm512_set1_epi64(static_cast<long long>(escaped));
        const __m512i words_before = _mm512_popcnt_epi64(_mm512_and_si512(mask, lower_words));
        const __m512i own = _mm512_popcnt_epi8(
            _mm512_and_si512(_mm512_permutexvar_epi8(byte_of_word, mask), lower_bits));
        const __m512i counts = _mm512_add_epi8(_mm512_shuffle_epi8(words_before, word_start), own);
        return _mm512_add_epi8(_mm512_add_epi8(counts, counts), iota_one);
    }
};

// The encoder's block loop.
//
// On entry: the encoder's line of c.index characters (below LINE_LIMIT) is
// built at f.next, which is before f.end; the byte before ip is readable and
// is the previous input byte; line ends are LF (not --crlf).
// It encodes 64 bytes at a time while 192 are left: each turn looks at the
// bytes of the block two ahead (look_at_block) and encodes the block looked
// at two turns before, so that the loads and compares of the one overlap the
// column and stores of the other (a block's chain from its loads to its
// stores is long: in one turn they filled the processor's window).  The
// column is kept per block, not per byte: the widths (3 for an escape, 1 for
// any other byte) summed up to each byte tell which byte of the block's
// first input line, if any, brings the line to LINE_LIMIT; the soft line
// break follows it.  Where the escapes before the line's limit all come well
// before it, that byte is found from their count without a branch; otherwise
// the sums are counted for the block (WidthSums; about one block in a hundred
// of mail).  That is the block's only soft line break where the rest of that
// input line in the block is less than LINE_LIMIT wide, and so is all that
// follows the block's first line feed: so it is wherever at most four bytes
// take more than one slot (escapes, line feeds kept after white space and
// bytes a soft line break follows), and the test is made for the blocks with
// more than two.  Otherwise (dense escapes) the block's soft line breaks are
// found line by line (all_soft_breaks).
// Stores: with at most two items (nine blocks in ten of mail), and with
// three or four, each item's bytes are placed without a branch on what or
// where the items are (place_items); a soft line break after an escape, and
// more than one, take the items one at a time; otherwise each byte's three
// slots are interleaved, sixteen input bytes at a time, and those in use
// packed and stored.  All store into the room past f.end (BUF_SIZE), and full
// buffers are written out at block starts.
// On return: ip is fewer than 192 bytes before iend; c.index, c.preblivit and
// f.next are as the portable loop leaves them between two bytes.
HEXCOAT_TARGET_AVX512 void encode_blocks_avx512(Conversion &c, const unsigned char *&ip_ref,
                                                const unsigned char *iend, Output &out) {
    Output f = out;
    const unsigned char *ip = ip_ref;
    int col = c.index;
    unsigned char *cptr = f.next + col;
    const WidthSums width_sums;
    // Slot 3j of sixteen bytes' slots is the first slot of byte j, 3j + 1 its
    // second, 3j + 2 its third: pick12[q] takes the first two from first and
    // second, pick3[q] the third from third, for bytes 16q to 16q + 15.
    __m512i pick12[4];
    __m512i pick3[4];
    for (int q = 0; q < 4; ++q) {
        pick12[q] = _mm512_load_si512(slot_picks.first_two[q]);
        pick3[q] = _mm512_load_si512(slot_picks.third[q]);
    }
    constexpr __mmask64 third_slots = 0x924924924924ULL;
    constexpr std::uint64_t first_slots = 0x249249249249ULL; // every third of 48
    EncoderBlock next{};
    EncoderBlock next2{};
    if (iend - ip >= 192) {
        next = look_at_block(ip);
        next2 = look_at_block(ip + 64);
    }
    while (iend - ip >= 192) {
        if (rarely(cptr - col >= f.end)) {
            cptr = flush_full_output_before_line(f, cptr, col);
        }
        const EncoderBlock k = next;
        next = next2;
        next2 = look_at_block(ip + 128);
        const std::uint64_t escaped = k.escaped;
        const auto width = [escaped](std::uint64_t n) { return block_width(escaped, n); };
        const std::uint64_t first_lf = _tzcnt_u64(k.lf); // 64 when there is none
        const std::uint64_t to_lf = width(first_lf);
        const std::uint64_t total = width(64);

        // The byte of the block's first input line that brings the line to
        // LINE_LIMIT, if all of that line in the block does: where the k
        // escapes before the limit all come before byte room - 1 - 2k, that
        // byte, whose width summed from the block's start is room; otherwise
        // (about one block in a hundred of mail) the first that the sums of
        // widths up to each byte show.
        const auto room = static_cast<std::uint64_t>(LINE_LIMIT - col);
        const std::uint64_t at_limit = 0 - static_cast<std::uint64_t>(to_lf >= room);
        const std::uint64_t before_limit = _bzhi_u64(escaped, static_cast<unsigned>(room));
        const std::uint64_t at =
            room - 1 - 2 * static_cast<std::uint64_t>(_mm_popcnt_u64(before_limit));
        std::uint64_t soft = at_limit & (std::uint64_t{1} << (at & 63));
        std::uint64_t to_soft = room;
        // One branch, not one for each term (at wraps around where the
        // escapes are more than the room).
        std::uint64_t by_sums = at_limit & (at >= 64 ? ~0ULL : before_limit >> (at & 63));
        __asm__("" : "+r"(by_sums));
        if (rarely(by_sums != 0)) {
            const std::uint64_t reach =
                _mm512_cmpge_epu8_mask(width_sums.of(escaped),
                                       _mm512_set1_epi8(static_cast<char>(room))) &
                _bzhi_u64(~0ULL, static_cast<unsigned>(first_lf));
            soft = reach & (0 - reach);
            to_soft = width(_tzcnt_u64(reach) + 1);
        }
        std::uint64_t items = escaped | k.protect | soft;
        const std::uint64_t soft_escape = soft & escaped;
        const bool two = _blsr_u64(_blsr_u64(items)) == 0;
        const std::uint64_t past_lf = to_lf + 1; // a line feed is never escaped
        if (rarely(!two && (((soft != 0) & (to_lf - to_soft >= LINE_LIMIT)) |
                            ((k.lf != 0) & (total - past_lf >= LINE_LIMIT))))) {
            // More soft line breaks, or one after the first line feed
            // (dense escapes: one in every 24 bytes where all are escaped).
            soft = all_soft_breaks(k.lf, escaped, col);
            items = escaped | k.protect | soft;
            place_items_one_by_one(cptr, ip, first_slots_of(k), items, escaped, soft);
            cptr += total + 2 * static_cast<std::uint64_t>(_mm_popcnt_u64(k.protect | soft));
            ip += 64;
            continue;
        }
        col = k.lf != 0 ? static_cast<int>(
                              total - width(64 - static_cast<std::uint64_t>(__builtin_clzll(k.lf))))
              : soft != 0 ? static_cast<int>(total - to_soft)
                          : col + static_cast<int>(total);

        const std::uint64_t out_width =
            total + 2 * static_cast<std::uint64_t>(_mm_popcnt_u64(k.protect | soft));
        if (two && soft_escape == 0) {
            place_items<2>(cptr, ip, first_slots_of(k), items, soft);
            cptr += out_width;
        } else if (_mm_popcnt_u64(items) <= 4 && soft_escape == 0) {
            place_items<4>(cptr, ip, first_slots_of(k), items, soft);
            cptr += out_width;
        } else if (rarely(soft_escape != 0)) {
            place_items_one_by_one(cptr, ip, first_slots_of(k), items, escaped, soft);
            cptr += out_width;
        } else {
            // Each byte's three slots: the first; '=' or a hex digit or a
            // line feed; a line feed or a hex digit.
            const __m512i b = k.bytes;
            const __m512i equals = _mm512_set1_epi8('=');
            const __m512i line_feeds = _mm512_set1_epi8('\n');
            const __m512i low_nibble = _mm512_set1_epi8(0x0F);
            const __m512i hex_table = _mm512_broadcast_i32x4(_mm_setr_epi8(
                '0', '1', '2', '3', '4', '5', '6', '7', '8', '9', 'A', 'B', 'C', 'D', 'E', 'F'));
            const __m512i high = _mm512_shuffle_epi8(
                hex_table, _mm512_and_si512(_mm512_srli_epi16(b, 4), low_nibble));
            const __m512i low = _mm512_shuffle_epi8(hex_table, _mm512_and_si512(b, low_nibble));
            const __m512i first = first_slots_of(k);
            const __m512i second = _mm512_mask_mov_epi8(
                _mm512_mask_mov_epi8(equals, k.protect, line_feeds), escaped, high);
            const __m512i third = _mm512_mask_mov_epi8(line_feeds, escaped, low);
            for (int q = 0; q < 4; ++q) {
                const __m512i slots =
                    _mm512_mask_permutexvar_epi8(_mm512_permutex2var_epi8(first, pick12[q], second),
                                                 third_slots, pick3[q], third);
                const std::uint64_t spread = _pdep_u64(items >> (16 * q), first_slots);
                const std::uint64_t used = first_slots | spread * 6;
                _mm512_storeu_si512(cptr, _mm512_maskz_compress_epi8(used, slots));
                cptr += _mm_popcnt_u64(used);
            }
        }
        ip += 64;
    }
    leave_block_loop(c, ip_ref, ip, out, f, cptr, col);
}

// The encoding step by a block loop, for both block encoders: --crlf goes by
// the portable loop; otherwise the portable loop takes 64 bytes (which makes
// the byte before the block loop's first readable and the previous input
// byte), then the block loop to the end, and the portable loop the rest.
// Inlined into each loop's own function, which calls its block loop
// directly.
using EncodeBlocks = void(Conversion &, const unsigned char *&, const unsigned char *, Output &);
template <EncodeBlocks &BLOCKS>
[[gnu::always_inline]] inline void encode_by_blocks(Conversion &c, const unsigned char *ip,
                                                    const unsigned char *iend, Output &f) {
    if (c.crlf) {
        encode_portable<true>(c, ip, iend, f);
        return;
    }
    while (ip < iend) {
        const unsigned char *const to = iend - ip > 64 ? ip + 64 : iend;
        encode_portable<false>(c, ip, to, f);
        ip = to;
        if (ip < iend) {
            BLOCKS(c, ip, iend, f);
        }
    }
}

HEXCOAT_TARGET_AVX512 void encode_avx512(Conversion &c, const unsigned char *ip,
                                         const unsigned char *iend, Output &f) {
    encode_by_blocks<encode_blocks_avx512>(c, ip, iend, f);
}

#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif
#endif // HEXCOAT_AVX512

// ---- The AVX2 block loops ----
//
// Where the processor has AVX2, BMI2 and POPCNT but not the AVX-512 set of
// the loops above, both steps go 64 input bytes at a time through loops of
// the same design: bit masks from 32-byte compares tell the escapes, the
// line feeds and the kept blanks (and the column is kept per block).  Without
// byte permutations and packing across 64 bytes, the output is placed by
// stores: a block's bytes are stored as they are, then, in order, each byte
// that takes more than one slot (or each escape that a decoded byte
// replaces) over them, followed by the bytes after it stored again where
// they go.  The same tests check them against the portable loops.

#if defined(HEXCOAT_AVX2)

HEXCOAT_TARGET_AVX2 inline __m256i load_256(const unsigned char *p) {
    return _mm256_loadu_si256(reinterpret_cast<const __m256i *>(p));
}

// One bit for each byte of two 32-byte masks, low's first, the first lowest.
HEXCOAT_TARGET_AVX2 inline std::uint64_t mask_of(__m256i low, __m256i high) {
    return static_cast<std::uint32_t>(_mm256_movemask_epi8(low)) |
           static_cast<std::uint64_t>(static_cast<std::uint32_t>(_mm256_movemask_epi8(high))) << 32;
}

// Thirty-two bytes v and the bytes before them: 0xFF for each escaped byte,
// each line feed, and each line feed after white space.
struct HalfMasks {
    __m256i escaped, lf, protect;
};

HEXCOAT_TARGET_AVX2 inline HalfMasks classify_avx2(__m256i v, __m256i before) {
    const __m256i lf = _mm256_cmpeq_epi8(v, _mm256_set1_epi8('\n'));
    const __m256i tab = _mm256_cmpeq_epi8(v, _mm256_set1_epi8('\t'));
    // As signed numbers, the bytes below 0x20 and those from 0x80 up are all
    // less than 0x20.
    const __m256i low = _mm256_cmpgt_epi8(_mm256_set1_epi8(0x20), v);
    const __m256i dot_after_lf =
        _mm256_and_si256(_mm256_cmpeq_epi8(v, _mm256_set1_epi8('.')),
                         _mm256_cmpeq_epi8(before, _mm256_set1_epi8('\n')));
    const __m256i escaped =
        _mm256_or_si256(_mm256_or_si256(_mm256_andnot_si256(_mm256_or_si256(lf, tab), low),
                                        _mm256_cmpeq_epi8(v, _mm256_set1_epi8('='))),
                        dot_after_lf);
    const __m256i white = _mm256_or_si256(_mm256_cmpeq_epi8(before, _mm256_set1_epi8(' ')),
                                          _mm256_cmpeq_epi8(before, _mm256_set1_epi8('\t')));
    return {escaped, lf, _mm256_and_si256(lf, white)};
}

// The widths of the 32 bytes of a half, 3 for an escaped byte and 1 for any
// other, summed up to each byte, plus base (a byte in each place).
HEXCOAT_TARGET_AVX2 inline __m256i width_sums_avx2(__m256i escaped, __m256i base) {
    __m256i x = _mm256_sub_epi8(_mm256_set1_epi8(1), _mm256_add_epi8(escaped, escaped));
    x = _mm256_add_epi8(x, _mm256_slli_si256(x, 1));
    x = _mm256_add_epi8(x, _mm256_slli_si256(x, 2));
    x = _mm256_add_epi8(x, _mm256_slli_si256(x, 4));
    x = _mm256_add_epi8(x, _mm256_slli_si256(x, 8));
    // The low lane's sum, added to each byte of the high lane.
    const __m256i lane_sums = _mm256_shuffle_epi8(x, _mm256_set1_epi8(15));
    x = _mm256_add_epi8(x, _mm256_permute2x128_si256(lane_sums, lane_sums, 0x08));
    return _mm256_add_epi8(x, base);
}

// The sum at byte 31 of sums, in every byte.
HEXCOAT_TARGET_AVX2 inline __m256i last_sum_avx2(__m256i sums) {
    return _mm256_permute4x64_epi64(_mm256_shuffle_epi8(sums, _mm256_set1_epi8(15)), 0xFF);
}

// Stores the slots of the item (a byte that takes more than one) at src[p]
// over its place at dst[p], and the 32 input bytes after it right after them,
// over which the next item's slots and bytes are stored in turn.  soft holds
// the byte a soft line break follows, soft_escape the same if it is escaped
// (only where SOFT_ESCAPE: the block has one); the item takes three slots,
// or five where it is both.  Returns the slots it takes past three.
template <bool SOFT_ESCAPE>
[[gnu::always_inline]] HEXCOAT_TARGET_AVX2 inline unsigned
place_item_avx2(unsigned char *dst, const unsigned char *src, unsigned p, std::uint32_t soft,
                std::uint32_t soft_escape) {
    const unsigned char byte = src[p];
    const std::uint64_t is_soft_escape = SOFT_ESCAPE ? (std::uint64_t{soft_escape} >> p) & 1 : 0;
    // All ones where a soft line break follows a byte that is not escaped.
    const std::uint64_t plain_soft = 0 - (((std::uint64_t{soft} >> p) & 1) ^ is_soft_escape);
    const std::uint64_t slots =
        (item_slots.of[byte] & ~plain_soft) |
        ((byte | std::uint64_t{'='} << 8 | std::uint64_t{'\n'} << 16) & plain_soft) |
        ((std::uint64_t{'='} << 24 | std::uint64_t{'\n'} << 32) & (0 - is_soft_escape));
    std::memcpy(dst + p, &slots, 8);
    const auto more = static_cast<unsigned>(2 * is_soft_escape);
    _mm256_storeu_si256(reinterpret_cast<__m256i *>(dst + p + 3 + more), load_256(src + p + 1));
    return more;
}

// Stores the output of the 32 input bytes at src (bytes, loaded), of which
// those of the mask items take more than one slot (soft and soft_escape as
// for place_item_avx2), at dst; returns where it ends.  The bytes are stored
// as they are, then each item in order by place_item_avx2.  The first item is
// placed without a branch on whether it is there: a missing one is placed as
// if at src[32], past the half's output, where later stores overwrite it.
// The stores reach 35 bytes past the output, the loads 65 bytes past src.
template <bool SOFT_ESCAPE>
[[gnu::always_inline]] HEXCOAT_TARGET_AVX2 inline unsigned char *
place_half_avx2(unsigned char *dst, const unsigned char *src, __m256i bytes, std::uint32_t items,
                std::uint32_t soft, std::uint32_t soft_escape) {
    _mm256_storeu_si256(reinterpret_cast<__m256i *>(dst), bytes);
    unsigned char *const end =
        dst + 32 + 2 * _mm_popcnt_u32(items) + (SOFT_ESCAPE ? 2 * _mm_popcnt_u32(soft_escape) : 0);
    dst += 2 + place_item_avx2<SOFT_ESCAPE>(dst, src, _tzcnt_u32(items), soft,
                                            soft_escape); // 32 for none
    for (items = _blsr_u32(items); rarely(items != 0); items = _blsr_u32(items)) {
        dst += 2 + place_item_avx2<SOFT_ESCAPE>(dst, src, _tzcnt_u32(items), soft, soft_escape);
    }
    return end;
}

// The same for both halves of a block of 64 bytes (items, soft and
// soft_escape as bit masks of the block).
template <bool SOFT_ESCAPE>
[[gnu::always_inline]] HEXCOAT_TARGET_AVX2 inline unsigned char *
place_block_avx2(unsigned char *dst, const unsigned char *src, __m256i b0, __m256i b1,
                 std::uint64_t items, std::uint64_t soft, std::uint64_t soft_escape) {
    const auto low = [](std::uint64_t m) { return static_cast<std::uint32_t>(m); };
    dst = place_half_avx2<SOFT_ESCAPE>(dst, src, b0, low(items), low(soft), low(soft_escape));
    return place_half_avx2<SOFT_ESCAPE>(dst, src + 32, b1, low(items >> 32), low(soft >> 32),
                                        low(soft_escape >> 32));
}

// What the encoder's AVX2 block loop needs of a block of 64 bytes, taken a
// block ahead: its escapes as 0xFF bytes in two halves, and as bit masks
// with its line feeds and kept blanks (see classify_avx2).
struct EncoderMasks {
    __m256i escaped0, escaped1;
    std::uint64_t escaped, lf, protect;
};

// The masks of the 64 bytes at ip, of which the byte before may be read.
HEXCOAT_TARGET_AVX2 inline EncoderMasks look_at_block_avx2(const unsigned char *ip) {
    const HalfMasks m0 = classify_avx2(load_256(ip), load_256(ip - 1));
    const HalfMasks m1 = classify_avx2(load_256(ip + 32), load_256(ip + 31));
    return {m0.escaped, m1.escaped, mask_of(m0.escaped, m1.escaped), mask_of(m0.lf, m1.lf),
            mask_of(m0.protect, m1.protect)};
}

// The encoder's AVX2 block loop.
//
// On entry: as encode_blocks_avx512's: the encoder's line of c.index
// characters (below LINE_LIMIT) is built at f.next, which is before f.end;
// the byte before ip is readable and is the previous input byte; line ends
// are LF (not --crlf).
// It encodes 64 bytes at a time while 128 are left, the masks of each block
// taken while the block before is encoded (look_at_block_avx2), which reach
// 127 bytes past that block's start.  The masks and the column are those of
// encode_blocks_avx512: where a block's soft line breaks are at most one, in
// its first input line, the rest of that line in the block is less than
// LINE_LIMIT wide and so is all that follows its first line feed, that soft
// line break is found by the widths summed up to each byte, summed in vectors
// only where the first line reaches LINE_LIMIT; the others (dense escapes)
// by all_soft_breaks.  Each half of a block is placed by place_half_avx2.  A
// block's output ends at most 269 bytes past the start of its line (at most
// 71 characters of the line before it, and its own at most 198: 64 escapes
// and three soft line breaks), its stores at most 35 further (the room past
// f.end is BUF_SIZE); full buffers are written out at block starts.
// On return: ip is fewer than 128 bytes before iend; c.index, c.preblivit
// and f.next are as the portable loop leaves them between two bytes.
HEXCOAT_TARGET_AVX2 void encode_blocks_avx2(Conversion &c, const unsigned char *&ip_ref,
                                            const unsigned char *iend, Output &out) {
    Output f = out;
    const unsigned char *ip = ip_ref;
    int col = c.index;
    unsigned char *cptr = f.next + col;
    EncoderMasks ahead{};
    if (iend - ip >= 128) {
        ahead = look_at_block_avx2(ip);
    }
    while (iend - ip >= 128) {
        if (rarely(cptr - col >= f.end)) {
            cptr = flush_full_output_before_line(f, cptr, col);
        }
        const EncoderMasks k = ahead;
        ahead = look_at_block_avx2(ip + 64);
        const __m256i b0 = load_256(ip);
        const __m256i b1 = load_256(ip + 32);
        const std::uint64_t escaped = k.escaped;
        const std::uint64_t lf = k.lf;
        const std::uint64_t protect = k.protect;

        const auto width = [escaped](std::uint64_t n) { return block_width(escaped, n); };
        const std::uint64_t first_lf = _tzcnt_u64(lf); // 64 when there is none
        const std::uint64_t to_lf = width(first_lf);
        // The bytes of the block's first input line that bring the line to
        // LINE_LIMIT or past it: none unless all of that line in the block
        // does, which is left out of the sums, as most blocks are.
        std::uint64_t reach = 0;
        if (static_cast<std::uint64_t>(col) + to_lf >= LINE_LIMIT) {
            const __m256i s0 = width_sums_avx2(k.escaped0, _mm256_setzero_si256());
            const __m256i s1 = width_sums_avx2(k.escaped1, last_sum_avx2(s0));
            const __m256i limit = _mm256_set1_epi8(static_cast<char>(LINE_LIMIT - col));
            // s >= limit, as unsigned bytes (the sums go up to 192).
            reach = mask_of(_mm256_cmpeq_epi8(_mm256_max_epu8(s0, limit), s0),
                            _mm256_cmpeq_epi8(_mm256_max_epu8(s1, limit), s1)) &
                    _bzhi_u64(~0ULL, static_cast<unsigned>(first_lf));
        }
        const std::uint64_t soft = reach & (0 - reach); // the byte the soft line break follows
        const std::uint64_t total = width(64);
        const std::uint64_t to_soft = width(_tzcnt_u64(reach) + 1);
        const std::uint64_t past_lf = to_lf + 1; // a line feed is never escaped
        const bool rare = ((reach != 0) & (to_lf - to_soft >= LINE_LIMIT)) |
                          ((lf != 0) & (total - past_lf >= LINE_LIMIT));
        if (rarely(rare)) {
            // More soft line breaks, or one after the first line feed (dense
            // escapes), each placed as one after an escape may be.
            const std::uint64_t softs = all_soft_breaks(lf, escaped, col);
            cptr = place_block_avx2<true>(cptr, ip, b0, b1, escaped | protect | softs, softs,
                                          softs & escaped);
            ip += 64;
            continue;
        }
        const std::uint64_t past_last_lf =
            width(64 - static_cast<std::uint64_t>(__builtin_clzll(lf | 1)));
        col = lf != 0      ? static_cast<int>(total - past_last_lf)
              : reach != 0 ? static_cast<int>(total - to_soft)
                           : col + static_cast<int>(total);

        const std::uint64_t items = escaped | protect | soft;
        const std::uint64_t soft_escape = soft & escaped;
        // A soft line break after an escape, about one block in a hundred
        // of mail, moves the bytes after it by two more.
        if (rarely(soft_escape != 0)) {
            cptr = place_block_avx2<true>(cptr, ip, b0, b1, items, soft, soft_escape);
        } else {
            cptr = place_block_avx2<false>(cptr, ip, b0, b1, items, soft, 0);
        }
        ip += 64;
    }
    leave_block_loop(c, ip_ref, ip, out, f, cptr, col);
}

HEXCOAT_TARGET_AVX2 void encode_avx2(Conversion &c, const unsigned char *ip,
                                     const unsigned char *iend, Output &f) {
    encode_by_blocks<encode_blocks_avx2>(c, ip, iend, f);
}

// Whether each byte of v is a hex digit (0-9, A-F, a-f): 0xFF or 0.
HEXCOAT_TARGET_AVX2 inline __m256i hex_digits_256(__m256i v) {
    const __m256i digit = _mm256_sub_epi8(v, _mm256_set1_epi8('0'));
    const __m256i letter =
        _mm256_sub_epi8(_mm256_or_si256(v, _mm256_set1_epi8(0x20)), _mm256_set1_epi8('a'));
    return _mm256_or_si256(_mm256_cmpeq_epi8(_mm256_min_epu8(digit, _mm256_set1_epi8(9)), digit),
                           _mm256_cmpeq_epi8(_mm256_min_epu8(letter, _mm256_set1_epi8(5)), letter));
}

// Places the escape whose '=' is at src[p] (one of the forms the block loop
// takes; pair and soft1 of the half as there): its byte at the output
// position of the '=', at, and the 32 input bytes after the escape after it,
// over which the next escape's are placed in turn.
[[gnu::always_inline]] HEXCOAT_TARGET_AVX2 inline void
place_escape_avx2(unsigned char *at, const unsigned char *src, unsigned p, std::uint32_t pair,
                  std::uint32_t soft1) {
    const auto is_pair = static_cast<unsigned>((std::uint64_t{pair} >> p) & 1);
    const auto is_soft1 = static_cast<unsigned>((std::uint64_t{soft1} >> p) & 1);
    *at = decode_hex(src + p + 1);
    _mm256_storeu_si256(reinterpret_cast<__m256i *>(at + is_pair),
                        load_256(src + p + 3 - is_soft1));
}

// The '=', the line feeds and the hex digits of the 64 bytes at ip.
struct DecoderMasks {
    std::uint64_t eq, lf, hex;
};

HEXCOAT_TARGET_AVX2 inline DecoderMasks decoder_masks_avx2(const unsigned char *ip) {
    const __m256i v0 = load_256(ip);
    const __m256i v1 = load_256(ip + 32);
    const __m256i equals = _mm256_set1_epi8('=');
    const __m256i line_feed = _mm256_set1_epi8('\n');
    return {mask_of(_mm256_cmpeq_epi8(v0, equals), _mm256_cmpeq_epi8(v1, equals)),
            mask_of(_mm256_cmpeq_epi8(v0, line_feed), _mm256_cmpeq_epi8(v1, line_feed)),
            mask_of(hex_digits_256(v0), hex_digits_256(v1))};
}

// The decoder's AVX2 block loop.
//
// On entry: the decoder is in state 0 (nothing held) before the byte at ip.
// It decodes 64 bytes at a time while 192 are left: the masks of '=', line
// feeds and hex digits of each block are taken while the block before is
// stored, and reach 191 bytes past that block's start.  Shifted by one and
// two, the block's masks and the next one's first two bits tell what follows
// each '=': a block is taken where each '=' opens '=' and two hex digits,
// '=' and a line feed, or '=', a digit and a line feed.  Its output is placed
// by stores, one half of the block at a time: the half's bytes from the first
// one kept, then for each escape in order its byte at the place of its '='
// and the bytes after the escape after it; the first escape of each half is
// placed without a branch on whether it is there (a missing one as if at the
// half's end, where later stores overwrite it).  An escape in the block's
// last two bytes ends in the next block's first one or two, which that block
// drops.  Stores start before f.end and end fewer than 96 bytes past it
// (BUF_SIZE).
// On return: ip is where the decoder is again in state 0: at a block with any
// other '=' ('=' and any other byte, "==", "=4=", '=' CR in binary mode),
// which is the portable loop's, or fewer than 192 bytes before iend, in
// either case past the bytes an escape of the last block took; f.next is
// before f.end.
HEXCOAT_TARGET_AVX2 void decode_blocks_avx2(const unsigned char *&ip_ref, const unsigned char *iend,
                                            Output &out) {
    Output f = out;
    // The output position and the input's in locals, which byte stores
    // cannot alias.
    unsigned char *next = f.next;
    const unsigned char *ip = ip_ref;
    // The first bytes of a block that an escape of the block before took.
    std::uint64_t taken = 0;
    // The masks of the block and of the one after it, taken a block ahead
    // of the block's stores.
    DecoderMasks here{};
    DecoderMasks ahead{};
    if (iend - ip >= 192) {
        here = decoder_masks_avx2(ip);
        ahead = decoder_masks_avx2(ip + 64);
    }
    while (iend - ip >= 192) {
        if (rarely(next >= f.end)) {
            f.next = next;
            flush_full_output(f);
            next = f.next;
        }
        const std::uint64_t eq = here.eq;
        const std::uint64_t lf = here.lf;
        const std::uint64_t hex = here.hex;
        // The same of the next block's first two bytes, as bits 64 and 65.
        const std::uint64_t hex_after = ahead.hex & 3;
        const std::uint64_t lf_after = ahead.lf & 3;
        here = ahead;
        ahead = decoder_masks_avx2(ip + 128);
        const std::uint64_t hex1 = hex >> 1 | hex_after << 63;
        const std::uint64_t hex2 = hex >> 2 | hex_after << 62;
        const std::uint64_t pair = eq & hex1 & hex2;
        const std::uint64_t soft1 = eq & (lf >> 1 | lf_after << 63);
        const std::uint64_t soft2 = eq & hex1 & (lf >> 2 | lf_after << 62);
        const std::uint64_t one = pair | soft1 | soft2; // the byte after the '=' goes
        if (rarely((eq & ~one) != 0)) {
            break;
        }
        const std::uint64_t two = pair | soft2; // and the one after that
        const std::uint64_t dropped = soft1 | soft2 | one << 1 | two << 2;
        const std::uint64_t keep = ~(taken | dropped);
        // The first bytes of the second half that escapes of the first took.
        const auto low = [](std::uint64_t m) { return static_cast<std::uint32_t>(m); };
        const std::uint64_t taken_half =
            (low(one) * std::uint64_t{2} | low(two) * std::uint64_t{4}) >> 32;
        unsigned char *const half = next + _mm_popcnt_u64(low(keep));
        _mm256_storeu_si256(reinterpret_cast<__m256i *>(next),
                            load_256(ip + _mm_popcnt_u64(taken)));
        std::uint32_t e = low(eq);
        for (int first = 1; first != 0 || rarely(e != 0); first = 0) {
            const unsigned p = _tzcnt_u32(e); // 32 for none
            place_escape_avx2(next + _mm_popcnt_u64(_bzhi_u64(keep, p)), ip, p, low(pair),
                              low(soft1));
            e = _blsr_u32(e);
        }
        _mm256_storeu_si256(reinterpret_cast<__m256i *>(half),
                            load_256(ip + 32 + _mm_popcnt_u64(taken_half)));
        e = low(eq >> 32);
        for (int first = 1; first != 0 || rarely(e != 0); first = 0) {
            const unsigned p = _tzcnt_u32(e);
            place_escape_avx2(half + _mm_popcnt_u64(_bzhi_u64(keep >> 32, p)), ip + 32, p,
                              low(pair >> 32), low(soft1 >> 32));
            e = _blsr_u32(e);
        }
        next += _mm_popcnt_u64(keep);
        taken = (((one >> 63) | (two >> 62)) & 1) | (two >> 63) << 1;
        ip += 64;
    }
    ip += (taken & 1) + (taken >> 1);
    f.next = next;
    if (f.next >= f.end) {
        flush_full_output(f);
    }
    ip_ref = ip;
    out = f;
}

HEXCOAT_TARGET_AVX2 void decode_avx2(Conversion &c, const unsigned char *ip,
                                     const unsigned char *iend, Output &f) {
    while (ip < iend) {
        if (c.state == 0) {
            decode_blocks_avx2(ip, iend, f);
        }
        const unsigned char *const to = iend - ip > 64 ? ip + 64 : iend;
        decode_portable(c, ip, to, f);
        ip = to;
    }
}

#endif // HEXCOAT_AVX2

bool path_available(Path path) {
    switch (path) {
    case PATH_PORTABLE:
        return true;
    case PATH_AVX512:
#if defined(HEXCOAT_AVX512)
        __builtin_cpu_init();
        return __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw") &&
               __builtin_cpu_supports("avx512vbmi") && __builtin_cpu_supports("avx512vbmi2") &&
               __builtin_cpu_supports("avx512bitalg") &&
               __builtin_cpu_supports("avx512vpopcntdq") && __builtin_cpu_supports("bmi") &&
               __builtin_cpu_supports("bmi2") && __builtin_cpu_supports("popcnt");
#else
        return false;
#endif
    case PATH_AVX2:
#if defined(HEXCOAT_AVX2)
        __builtin_cpu_init();
        return __builtin_cpu_supports("avx2") && __builtin_cpu_supports("bmi") &&
               __builtin_cpu_supports("bmi2") && __builtin_cpu_supports("popcnt");
#else
        return false;
#endif
    case PATH_BEST:
        break;
    }
    return false;
}

Path best_path() {
    return path_available(PATH_AVX512) ? PATH_AVX512
           : path_available(PATH_AVX2) ? PATH_AVX2
                                       : PATH_PORTABLE;
}

// The two steps, by the loop the run takes.
inline void decode_step(Conversion &c, const unsigned char *ip, const unsigned char *iend,
                        Output &out) {
#if defined(HEXCOAT_AVX512)
    if (c.path == PATH_AVX512) {
        decode_avx512(c, ip, iend, out);
        return;
    }
#endif
#if defined(HEXCOAT_AVX2)
    if (c.path == PATH_AVX2) {
        decode_avx2(c, ip, iend, out);
        return;
    }
#endif
    decode_portable(c, ip, iend, out);
}

inline void encode_step(Conversion &c, const unsigned char *ip, const unsigned char *iend,
                        Output &out) {
#if defined(HEXCOAT_AVX512)
    if (c.path == PATH_AVX512) {
        encode_avx512(c, ip, iend, out);
        return;
    }
#endif
#if defined(HEXCOAT_AVX2)
    if (c.path == PATH_AVX2) {
        encode_avx2(c, ip, iend, out);
        return;
    }
#endif
    if (c.crlf) {
        encode_portable<true>(c, ip, iend, out);
    } else {
        encode_portable<false>(c, ip, iend, out);
    }
}

// ---- Checking ----
//
// --check reads the input as quoted-printable and names, one line each as
// NAME:LINE:COLUMN: reason, every place that is not: an '=' followed by neither
// two hex digits nor a line end, a line of more than 76 characters, a byte that
// must be escaped (all but TAB, space and '!' to '~', and '=' itself when it
// opens nothing), and white space that ends a line unprotected.  A line ends in
// a line feed or in CR LF; the carriage return is not counted.  Lines and
// columns count from 1, columns in bytes.  Nothing is written but the findings.

constexpr int CHECK_LINE_LIMIT = 76;

struct Checker {
    const char *name;
    unsigned long line = 1;
    unsigned long column = 0; // of the byte last taken
    unsigned long escape_column = 0;
    unsigned long space_column = 0; // of white space that is the line's last byte so far
    int escape = 0;                 // 1 after an '=', 2 after an '=' and a hex digit
    bool held_cr = false;
    bool found = false;

    void report(unsigned long at, const char *reason) {
        std::printf("%s:%lu:%lu: %s\n", name, line, at, reason);
        found = true;
    }
    void bad_escape() {
        report(escape_column, "'=' is not followed by two hex digits or a line end");
        escape = 0;
    }
    void take_byte(unsigned char b) {
        if (++column == CHECK_LINE_LIMIT + 1) {
            report(column, "line longer than 76 characters");
        }
        if (escape != 0) {
            if ((byte_class.of[b] & HEX_DIGIT) != 0) {
                escape = escape == 1 ? 2 : 0;
                space_column = 0;
                return;
            }
            bad_escape(); // b is then a byte of its own
        }
        space_column = 0;
        if (b == '=') {
            escape = 1;
            escape_column = column;
        } else if (b == ' ' || b == '\t') {
            space_column = column;
        } else if (b < '!' || b > '~') {
            char reason[40];
            std::snprintf(reason, sizeof reason, "byte 0x%02X must be escaped", b);
            report(column, reason);
        }
    }
    void take_line_end() {
        if (escape == 2) {
            bad_escape();
        } else if (escape == 0 && space_column != 0) {
            report(space_column, "white space before the line end is not protected");
        }
        escape = 0;
        space_column = 0;
        ++line;
        column = 0;
    }
    void take(const unsigned char *p, std::size_t n) {
        for (const unsigned char *end = p + n; p < end; ++p) {
            if (held_cr) {
                held_cr = false;
                if (*p == '\n') {
                    take_line_end();
                    continue;
                }
                take_byte('\r');
            }
            if (*p == '\r') {
                held_cr = true;
            } else if (*p == '\n') {
                take_line_end();
            } else {
                take_byte(*p);
            }
        }
    }
    void finish() {
        if (held_cr) {
            take_byte('\r');
        }
        if (escape != 0) {
            bad_escape();
        } else if (space_column != 0) {
            report(space_column, "white space before the line end is not protected");
        }
    }
};

// Checks the input on fin.  Returns the exit status: 0 when it is valid
// quoted-printable, 1 when not, 255 when it cannot be read or the findings
// cannot be written.
int check_input(int fin, const char *name) {
    Checker checker{name};
    Input input{fin, inbuf + 1, IO_SIZE};
    for (;;) {
        unsigned char *data = nullptr;
        const ssize_t got = next_piece(input, &data);
        if (got < 0) {
            say("Error reading %s: %s\n", name, std::strerror(errno));
            printed();
            return EXIT_FAILED;
        }
        if (got == 0) {
            break;
        }
        checker.take(data, static_cast<std::size_t>(got));
    }
    checker.finish();
    if (!printed()) {
        return EXIT_FAILED;
    }
    return checker.found ? 1 : 0;
}

// ---- The files: where the bytes go ----
//
// A run gathers the facts of both names (gather_facts), decides from them alone
// where the bytes go or why not (decide, with its table), and says a refusal
// (print_refusal).  What no fact tells is left to the real failure: where the
// temporary file cannot be made for want of permission, or cannot be renamed
// over an existing output, that output is written directly, as the shell's '>'
// would write it.

bool same_file(const struct stat &a, const struct stat &b) {
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// Which of descriptors 0 to 2 were closed at start-up: they are then only
// stand-ins, and a name through one of them is refused.
bool standard_closed[3] = {false, false, false};

// Descriptors 0 to 2 that are closed are opened onto /dev/null, read-only, so
// that no file this run opens gets one of their numbers and comes to be named
// by /dev/stdin, /dev/stdout or /dev/stderr.
void open_standard_descriptors() {
    for (int fd = 0; fd <= 2; ++fd) {
        if (fcntl(fd, F_GETFD) < 0 && errno == EBADF) {
            if (open("/dev/null", O_RDONLY | O_NOCTTY) != fd) {
                std::_Exit(EXIT_FAILED);
            }
            standard_closed[fd] = true;
        }
    }
}

// Copies the NUL-terminated text to a buffer of size bytes; false if it does not fit.
bool copy_name(char *to, std::size_t size, const char *text) {
    const std::size_t len = std::strlen(text);
    if (len >= size) {
        return false;
    }
    std::memcpy(to, text, len + 1);
    return true;
}

// Whether name, its links followed, is an entry of this process's descriptor
// directory (/proc/self/fd, which /dev/stdin, /dev/fd/0 and the like lead to);
// if so, *fd is its number, or -1 if it is none.  A lone '-' is standard
// input or output, as fd_of_dash says (departure 8).
bool named_through_descriptor(const char *name, int fd_of_dash, int *fd) {
    if (std::strcmp(name, "-") == 0) {
        *fd = fd_of_dash;
        return true;
    }
    char fd_dir[PATH_MAX];
    char thread_fd_dir[PATH_MAX];
    if (realpath("/proc/self/fd", fd_dir) == nullptr) {
        return false;
    }
    if (realpath("/proc/thread-self/fd", thread_fd_dir) == nullptr) {
        thread_fd_dir[0] = '\0';
    }
    char path[PATH_MAX];
    if (!copy_name(path, sizeof path, name)) {
        return false;
    }
    for (int hops = 0; hops < 40; ++hops) {
        // The directory part, resolved, and the last component.
        char dir[PATH_MAX] = ".";
        const char *base = path;
        if (const char *slash = std::strrchr(path, '/'); slash != nullptr) {
            const auto len = static_cast<std::size_t>(slash - path);
            std::memcpy(dir, path, len == 0 ? 1 : len);
            dir[len == 0 ? 1 : len] = '\0';
            base = slash + 1;
        }
        char real_dir[PATH_MAX];
        if (realpath(dir, real_dir) == nullptr) {
            return false;
        }
        if (std::strcmp(real_dir, fd_dir) == 0 || std::strcmp(real_dir, thread_fd_dir) == 0) {
            char *end = nullptr;
            const long number = std::strtol(base, &end, 10);
            *fd = end != base && *end == '\0' && number >= 0 && number <= INT_MAX
                      ? static_cast<int>(number)
                      : -1;
            return true;
        }
        char target[PATH_MAX];
        const ssize_t len = readlink(path, target, sizeof target - 1);
        if (len < 0) {
            return false; // not a link: a name of its own
        }
        target[len] = '\0';
        if (target[0] == '/' ? !copy_name(path, sizeof path, target)
                             : std::snprintf(path, sizeof path, "%s/%s", real_dir, target) >=
                                   static_cast<int>(sizeof path)) {
            return false;
        }
    }
    return false;
}

// Splits path at its last '/' into the directory part (kept with the '/', or
// "." for none) and the last component.  False if a part does not fit.
bool split_name(const char *path, char *dir, std::size_t dir_size, char *base) {
    const char *slash = std::strrchr(path, '/');
    const char *last = slash == nullptr ? path : slash + 1;
    const std::size_t dir_len = slash == nullptr ? 0 : static_cast<std::size_t>(last - path);
    if (dir_len + 2 > dir_size || std::strlen(last) > NAME_MAX) {
        return false;
    }
    if (dir_len == 0) {
        std::memcpy(dir, ".", 2);
    } else {
        std::memcpy(dir, path, dir_len);
        dir[dir_len] = '\0';
    }
    std::memcpy(base, last, std::strlen(last) + 1);
    return true;
}

// Locates a plain name: follows the links of its last component, each from
// the directory that holds it, down to the entry it comes to (which need not
// exist), and opens that entry's directory.  Every step is relative to a
// directory descriptor, so no path is ever longer than what was given or
// what a link holds.  Returns 0, or an errno.
int locate(NameFacts &n) {
    char path[PATH_MAX];
    if (!copy_name(path, sizeof path, n.name)) {
        return ENAMETOOLONG;
    }
    int dir = AT_FDCWD;
    n.shown_dir[0] = '\0';
    for (int hops = 0; hops < 40; ++hops) {
        char dir_part[PATH_MAX];
        if (!split_name(path, dir_part, sizeof dir_part, n.base)) {
            return ENAMETOOLONG;
        }
        if (n.base[0] == '\0' || std::strcmp(n.base, ".") == 0 || std::strcmp(n.base, "..") == 0) {
            // A directory's name, as '>' says, unless what it names is a file
            // ("in.txt/").
            struct stat st {};
            if (fstatat(dir, dir_part, &st, 0) != 0) {
                return errno == ENOTDIR ? ENOTDIR : EISDIR;
            }
            return S_ISDIR(st.st_mode) ? EISDIR : ENOTDIR;
        }
        const int next = openat(dir, dir_part, O_PATH | O_DIRECTORY | O_CLOEXEC);
        if (next < 0) {
            return errno;
        }
        if (dir != AT_FDCWD) {
            close(dir);
        }
        dir = next;
        n.dir_fd = dir;
        // The directory as messages name it: the given one, or a link's
        // directory after it.
        char shown[PATH_MAX];
        const char *prefix = path[0] == '/' ? "" : n.shown_dir;
        if (std::strcmp(dir_part, ".") == 0 && std::strchr(path, '/') == nullptr) {
            copy_name(shown, sizeof shown, prefix);
        } else if (std::snprintf(shown, sizeof shown, "%s%s", prefix, dir_part) >=
                   static_cast<int>(sizeof shown)) {
            shown[0] = '\0';
        }
        copy_name(n.shown_dir, sizeof n.shown_dir, shown);
        char target[PATH_MAX];
        const ssize_t len = readlinkat(dir, n.base, target, sizeof target - 1);
        if (len < 0) {
            return 0; // not a link (or nothing yet): the entry itself
        }
        target[len] = '\0';
        copy_name(path, sizeof path, target);
    }
    return ELOOP;
}

// Whether the entry is a mount point (a file bind-mounted over another);
// where statx cannot tell, whether it lies on another device than its directory.
bool is_mount_root(const NameFacts &n) {
#if defined(STATX_ATTR_MOUNT_ROOT)
    struct statx sx {};
    if (statx(n.dir_fd, n.base, AT_SYMLINK_NOFOLLOW, STATX_BASIC_STATS, &sx) == 0 &&
        (sx.stx_attributes_mask & STATX_ATTR_MOUNT_ROOT) != 0) {
        return (sx.stx_attributes & STATX_ATTR_MOUNT_ROOT) != 0;
    }
#endif
    struct stat dir {};
    return fstat(n.dir_fd, &dir) == 0 && dir.st_dev != n.st.st_dev;
}

// Whether the directory is append-only or immutable, where no entry can be
// renamed over or removed.  Where its flags cannot be read, no: the rename's
// own failure then decides.
bool is_fixed_directory(int dir_fd) {
    const int fd = openat(dir_fd, ".", O_RDONLY | O_DIRECTORY | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) {
        return false;
    }
    int flags = 0;
    const bool fixed =
        ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0 && (flags & (FS_APPEND_FL | FS_IMMUTABLE_FL)) != 0;
    close(fd);
    return fixed;
}

// Whether the entry is an append-only file: it may be written, so access(2)
// says yes, but it can be neither emptied nor renamed over.  (An immutable
// one access(2) tells.)
bool is_append_only(const NameFacts &n) {
#if defined(STATX_ATTR_APPEND)
    struct statx sx {};
    return statx(n.dir_fd, n.base, 0, STATX_BASIC_STATS, &sx) == 0 &&
           (sx.stx_attributes_mask & STATX_ATTR_APPEND) != 0 &&
           (sx.stx_attributes & STATX_ATTR_APPEND) != 0;
#else
    (void)n;
    return false;
#endif
}

// The facts of one name.  Descriptors are looked at before anything is opened,
// so that none of this run's own can be taken for one that was given.
void gather_name_facts(NameFacts &n, int fd_of_dash) {
    if (!named_through_descriptor(n.name, fd_of_dash, &n.fd) || n.fd < 0) {
        n.fd = -1; // a plain name, such as /proc/self/fd itself
        return;
    }
    n.fd_closed = n.fd <= 2 ? standard_closed[n.fd] : fcntl(n.fd, F_GETFD) < 0;
    n.exists = !n.fd_closed && fstat(n.fd, &n.st) == 0;
}

void gather_place_facts(NameFacts &n) {
    if (n.fd >= 0 || n.name == nullptr) {
        return;
    }
    n.exists = stat(n.name, &n.st) == 0;
    const int stat_error = n.exists ? 0 : errno;
    n.error = n.name[0] == '\0' ? ENOENT : locate(n);
    if (n.error == 0 && !n.exists) {
        n.error = stat_error == ENOENT ? 0 : stat_error; // a new name, not an error
    }
    if (n.exists && n.error == 0) {
        // The entry located is what stat found, unless a link led elsewhere
        // since; fstatat tells the entry itself.
        if (fstatat(n.dir_fd, n.base, &n.st, 0) != 0) {
            n.error = errno;
            return;
        }
        if (faccessat(n.dir_fd, n.base, R_OK, AT_EACCESS) != 0) {
            n.read_error = errno;
        }
        if (faccessat(n.dir_fd, n.base, W_OK, AT_EACCESS) != 0) {
            n.write_error = errno;
        } else if (is_append_only(n)) {
            n.write_error = EPERM; // neither emptied nor replaced, as '>' finds
        }
        n.mount_root = is_mount_root(n);
    }
    if (n.error == 0 && n.dir_fd >= 0) {
        // A new name too: no temporary file can be renamed to it there.
        n.dir_fixed = is_fixed_directory(n.dir_fd);
    }
}

// The facts of both names: first which descriptors they go through, then, for
// the file to be written (the input, when it is replaced), where it lies.
void gather_facts(const Command &c, Facts &facts) {
    facts.check = c.check;
    facts.in.name = c.infile;
    facts.out.name = c.outfile;
    gather_name_facts(facts.in, STDIN_FILENO);
    if (c.outfile != nullptr) {
        gather_name_facts(facts.out, STDOUT_FILENO);
    }
    if (facts.check) {
        return;
    }
    if (c.outfile == nullptr) {
        gather_place_facts(facts.in);
        return;
    }
    if (facts.in.fd < 0) {
        facts.in.exists = stat(facts.in.name, &facts.in.st) == 0;
    }
    gather_place_facts(facts.out);
}

// Decides where the converted bytes go, from the facts alone.
//
//   kind                 when                                   a failure leaves
//   REPLACEMENT          no output named, or the output is a    the input as it was;
//                        plain name of the input (the same      no temporary file
//                        path, a link or a hard link); the
//                        input is read whole by its own name
//   OUTPUT_THROUGH_TEMP  a plain name, new or an existing       the old output as it
//                        regular file                           was, or none
//   DIRECT               an existing regular file that is a     what was written
//                        mount point or in an append-only or    before the failure
//                        immutable directory, and a new name
//                        in an append-only one; not a regular
//                        file (a device, a pipe); and, when
//                        the real failure says so, where the
//                        temporary file cannot be made for
//                        want of permission or renamed over
//                        the output (EPERM, EACCES, EBUSY,
//                        EXDEV)
//   THROUGH_DESCRIPTOR   a name through a descriptor ("-",      what was written
//                        /dev/stdout, /dev/fd/3...): written    before the failure
//                        through it where it stands
//   NO_OUTPUT            --check
//
// Refused, with nothing touched: a name through a descriptor that was closed
// at start-up; an output through a descriptor onto the input's own file; a
// file to replace that is named through a descriptor (a filter
// whose output was forgotten), that is not a regular file (a named pipe named
// twice too), that is a mount point or in an append-only or immutable
// directory, or that the user may not write; an existing output that the user
// may not write (an append-only file among them); an output that cannot be
// replaced and is the file the input reads through a descriptor; a directory, a name that cannot be
// located, or an empty name, as output.
Decision decide(const Facts &f) {
    Decision d;
    const NameFacts &in = f.in;
    const NameFacts &out = f.out;
    if (in.fd >= 0 && in.fd_closed) {
        d.refusal = INPUT_CLOSED;
        d.target_is_input = true;
        return d;
    }
    if (f.check) {
        d.kind = NO_OUTPUT;
        return d;
    }
    if (out.name != nullptr && out.fd >= 0) {
        // Written where the descriptor stands, the input would be read while
        // it is overwritten or grows without end; a pipe that is both would
        // wait for ever for what only this run could write into it.
        d.kind = THROUGH_DESCRIPTOR;
        const bool onto_input = in.exists && out.exists &&
                                (S_ISREG(out.st.st_mode) || S_ISFIFO(out.st.st_mode)) &&
                                same_file(in.st, out.st);
        d.refusal = out.fd_closed ? OUTPUT_CLOSED : onto_input ? OUTPUT_IS_INPUT : NOT_REFUSED;
        return d;
    }
    const bool same = out.name != nullptr && in.fd < 0 && in.exists && out.exists &&
                      same_file(in.st, out.st) &&
                      (S_ISREG(in.st.st_mode) || S_ISFIFO(in.st.st_mode));
    if (out.name == nullptr || same) {
        d.kind = REPLACEMENT;
        d.target_is_input = out.name == nullptr;
        const NameFacts &target = d.target_is_input ? in : out;
        d.refusal = (!in.exists || in.read_error != 0) && in.fd < 0 ? NOT_REFUSED // said on opening
                    : !S_ISREG(in.st.st_mode)                       ? REPLACE_NOT_REGULAR
                    : in.fd >= 0                                    ? REPLACE_DESCRIPTOR
                    : target.error != 0                             ? OUTPUT_UNUSABLE
                    : target.write_error != 0                       ? TARGET_NOT_WRITABLE
                    : target.mount_root || target.dir_fixed         ? REPLACE_UNMOVABLE
                                                                    : NOT_REFUSED;
        return d;
    }
    if (out.error != 0 || (out.exists && S_ISDIR(out.st.st_mode))) {
        d.refusal = OUTPUT_UNUSABLE;
        return d;
    }
    if (!out.exists) {
        // In an append-only directory a new file can be made but not renamed:
        // made where it goes, as '>' would.
        d.kind = out.dir_fixed ? DIRECT : OUTPUT_THROUGH_TEMP;
        return d;
    }
    if (!S_ISREG(out.st.st_mode)) {
        d.kind = DIRECT;
        return d;
    }
    if (out.write_error != 0) {
        d.refusal = TARGET_NOT_WRITABLE;
        return d;
    }
    d.kind = out.mount_root || out.dir_fixed ? DIRECT : OUTPUT_THROUGH_TEMP;
    // Standard input (or another descriptor) reads the file named as output:
    // emptied where it stands, it would give the run nothing to read.
    d.output_is_read = in.exists && same_file(in.st, out.st);
    if (d.output_is_read && d.kind == DIRECT) {
        d.refusal = REPLACE_UNMOVABLE;
    }
    return d;
}

void print_open_failure(const char *name, int error) {
    say("Couldn't open %s for output: %s\n", name, std::strerror(error));
}

const char *descriptor_name(int fd) {
    return fd == 0   ? "standard input"
           : fd == 1 ? "standard output"
           : fd == 2 ? "standard error"
                     : "an open descriptor";
}

void print_refusal(const Decision &d, const Facts &f) {
    const NameFacts &n = d.target_is_input ? f.in : f.out;
    switch (d.refusal) {
    case NOT_REFUSED:
        break;
    case INPUT_CLOSED:
    case OUTPUT_CLOSED: {
        const char *for_output = d.refusal == OUTPUT_CLOSED ? " for output" : "";
        if (n.fd <= 2) {
            say("Couldn't open %s%s: %s is closed\n", n.name, for_output, descriptor_name(n.fd));
        } else {
            say("Couldn't open %s%s: %s\n", n.name, for_output, std::strerror(EBADF));
        }
        break;
    }
    case REPLACE_DESCRIPTOR:
        say("%s is %s, can't replace it; name an output, such as /dev/stdout\n", f.in.name,
            descriptor_name(f.in.fd));
        break;
    case REPLACE_NOT_REGULAR:
        say("%s is not a regular file, can't replace it\n", f.in.name);
        break;
    case REPLACE_UNMOVABLE:
        say("Couldn't replace %s: %s\n", n.name,
            n.mount_root ? "it is a mount point" : "its directory is append-only or immutable");
        break;
    case TARGET_NOT_WRITABLE:
        print_open_failure(n.name, n.write_error);
        break;
    case OUTPUT_IS_INPUT:
        // Not onto standard output when that is the input: the message would
        // land in the file it protects.
        std::fprintf(n.fd == STDOUT_FILENO ? stderr : stdout,
                     "%s is the input, can't write to it where it stands; name it as the output\n",
                     n.name);
        break;
    case OUTPUT_UNUSABLE:
        print_open_failure(n.name, n.error != 0 ? n.error : EISDIR);
        break;
    }
}

// ---- Opening the input and the output ----

// Opens the input that the facts describe.  A name through a descriptor is
// read through it; any other by its own name, from its start.  Returns the
// descriptor, or -1 after printing why not; a directory is refused here,
// before any output is made.
int open_input(const NameFacts &in, bool replacing) {
    const char *name = in.name;
    int fin = in.fd;
    if (fin < 0) {
        // Opened without waiting when replacing: a named pipe put in place of
        // the file since its facts were gathered fails at once instead of
        // blocking for a writer.  O_NONBLOCK changes nothing for a regular file.
        fin = open(name, O_RDONLY | O_NOCTTY | O_CLOEXEC | (replacing ? O_NONBLOCK : 0));
        if (fin < 0) {
            // Departure 2.
            if (errno == ENOENT) {
                say("%s file not found\n", name);
            } else {
                say("Couldn't open %s: %s\n", name, std::strerror(errno));
            }
            return -1;
        }
    }
    struct stat st {};
    if (fstat(fin, &st) != 0) {
        say("Error reading %s: %s\n", name, std::strerror(errno));
        return -1;
    }
    if (S_ISDIR(st.st_mode)) {
        say("Error reading %s: %s\n", name, std::strerror(EISDIR));
        return -1;
    }
    // What is read is what the facts were gathered of: the file to replace
    // must still be that regular file.
    if (replacing && (!S_ISREG(st.st_mode) || !same_file(st, in.st))) {
        say("%s changed while it was opened, can't replace it\n", name);
        return -1;
    }
    return fin;
}

int create_temp_file(const NameFacts &target, int source_fd, bool keep_attributes);
int open_direct(const NameFacts &target, bool truncate);

// Opens where the converted bytes go, as the decision says; where the
// temporary file beside an existing output cannot be made for want of
// permission, the output is written directly.  Returns false after printing
// why not.
bool open_output(const Decision &d, const Facts &f, int fin, Sink &sink) {
    sink.out = Output{outbuf, outbuf, outbuf + IO_SIZE, -1, 0, -1};
    sink.kind = d.kind;
    sink.target = d.target_is_input ? &f.in : &f.out;
    sink.name = sink.target->name;
    switch (d.kind) {
    case NO_OUTPUT:
        return false;
    case THROUGH_DESCRIPTOR:
        sink.out.fd = f.out.fd;
        return true;
    case OUTPUT_THROUGH_TEMP:
        sink.out.fd = create_temp_file(f.out, -1, f.out.exists);
        if (sink.out.fd >= 0) {
            break;
        }
        if ((errno != EACCES && errno != EPERM) || d.output_is_read) {
            print_open_failure(sink.name, errno);
            return false;
        }
        sink.kind = DIRECT;
        [[fallthrough]];
    case DIRECT:
        sink.out.fd = open_direct(f.out, true);
        if (sink.out.fd < 0) {
            print_open_failure(sink.name, errno);
            return false;
        }
        return true;
    case REPLACEMENT:
        sink.out.fd = create_temp_file(*sink.target, d.target_is_input ? fin : -1, true);
        if (sink.out.fd < 0) {
            say("Couldn't create temporary file for %s: %s\n", sink.name, std::strerror(errno));
            return false;
        }
        break;
    }
    // A temporary file is synced at the end; its write-back is started as it is written.
    sink.out.written_back = 0;
    return true;
}

// Opens the output itself for writing, emptied, as '>' does.  Returns the
// descriptor, or -1 with errno set.
int open_direct(const NameFacts &target, bool truncate) {
    const int dir = target.dir_fd >= 0 ? target.dir_fd : AT_FDCWD;
    const char *name = target.dir_fd >= 0 ? target.base : target.name;
    return openat(dir, name, O_WRONLY | O_CREAT | O_NOCTTY | O_CLOEXEC | (truncate ? O_TRUNC : 0),
                  0666);
}

// ---- The temporary file ----

// The temporary file, global for the signal handler: temp_live tells it that
// temp_name in temp_dir names a file of ours that must go.
int temp_dir = -1;
char temp_name[32];
volatile std::sig_atomic_t temp_live = 0;

void guard_temp_file();

// Blocks every signal, so that temp_live and the file it speaks of change together.
struct SignalsHeld {
    sigset_t old;
    SignalsHeld() {
        sigset_t all;
        sigfillset(&all);
        sigprocmask(SIG_BLOCK, &all, &old);
    }
    ~SignalsHeld() { sigprocmask(SIG_SETMASK, &old, nullptr); }
    SignalsHeld(const SignalsHeld &) = delete;
    SignalsHeld &operator=(const SignalsHeld &) = delete;
};

unsigned long long next_random(unsigned long long &seed) {
    seed += 0x9E3779B97F4A7C15ULL;
    unsigned long long z = seed;
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
    return z ^ (z >> 31);
}

// Removes the temporary file; says so, with its name, where it cannot.
// Returns whether it is gone.
bool remove_temp_file(const char *shown_dir) {
    bool removed = true;
    {
        const SignalsHeld held;
        if (unlinkat(temp_dir, temp_name, 0) != 0 && errno != ENOENT) {
            removed = false;
        }
        temp_live = 0;
    }
    if (!removed) {
        say("Couldn't remove temporary file %s%s: %s\n", shown_dir, temp_name,
            std::strerror(errno));
    }
    return removed;
}

// The extended attributes of the file at source, a link in /proc/self/fd or
// a name below one (its access ACL among them), are given to the temporary
// file fd: those the user may set.  A file capability is not: it belongs to
// the program it was given to, and the kernel drops it from a file that is
// written.  Where the old file has no ACL, the new one keeps none either: the
// ACL it got from its directory's default ACL would let in whom the old one
// did not.  Returns false, with errno set, where the ACL could not be given
// or taken away: the file would then be open to more than the old one was.
bool copy_attributes(const char *proc, int fd) {
    static const char acl_name[] = "system.posix_acl_access";
    // The kernel's limits: 64 KiB of names, 64 KiB for a value.
    static char names[65536];
    ssize_t len = listxattr(proc, names, sizeof names);
    if (len < 0) {
        if (errno != ENOTSUP && errno != ENOENT) {
            return false;
        }
        len = 0; // none that can be read: the file system has no ACL to lose
    }
    bool had_acl = false;
    static char value[65536];
    for (const char *name = names; name < names + len; name += std::strlen(name) + 1) {
        if (std::strcmp(name, "security.capability") == 0) {
            continue;
        }
        const ssize_t size = getxattr(proc, name, value, sizeof value);
        const bool is_acl = std::strcmp(name, acl_name) == 0;
        had_acl = had_acl || is_acl;
        if (size < 0 || fsetxattr(fd, name, value, static_cast<std::size_t>(size), 0) != 0) {
            if (is_acl) {
                return false;
            }
        }
    }
    return had_acl || fremovexattr(fd, acl_name) == 0 || errno == ENODATA || errno == ENOTSUP;
}

// Creates the temporary file in the directory of target (departure 4),
// exclusively: never an existing file or link.  With keep_attributes, the new
// file gets what the old one has: its owner and its group, each where the user
// may give it; its permission bits, the set-user-ID and set-group-ID bits only
// where the owner or the group is kept; and its extended attributes and ACL,
// read through source_fd (the file replaced, open) or, if that is -1, through
// the target's own entry.
// Without, it gets 0666 less the umask.  Returns the descriptor, open for
// reading and writing, or -1 with errno set.
int create_temp_file(const NameFacts &target, int source_fd, bool keep_attributes) {
    temp_dir = target.dir_fd >= 0 ? target.dir_fd : AT_FDCWD;
    static const char pattern[] = ".hexcoat-XXXXXX";
    std::memcpy(temp_name, pattern, sizeof pattern);
    char *name_end = temp_name + sizeof pattern - 1;

    static const char letters[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    struct timespec now {};
    clock_gettime(CLOCK_REALTIME, &now);
    unsigned long long seed = static_cast<unsigned long long>(getpid()) << 32 ^
                              static_cast<unsigned long long>(now.tv_nsec) ^
                              static_cast<unsigned long long>(now.tv_sec) << 20;
    guard_temp_file();
    const mode_t mode = keep_attributes ? 0600 : 0666;
    int fd = -1;
    for (int attempt = 0; attempt < 100 && fd < 0; ++attempt) {
        unsigned long long bits = next_random(seed);
        for (int i = 1; i <= 6; ++i) {
            name_end[-i] = letters[bits % (sizeof letters - 1)];
            bits /= sizeof letters - 1;
        }
        const SignalsHeld held;
        fd = openat(temp_dir, temp_name, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
        if (fd < 0 && errno != EEXIST) {
            return -1;
        }
        temp_live = fd >= 0 ? 1 : 0;
    }
    if (fd < 0 || !keep_attributes) {
        return fd;
    }
    const struct stat &old = target.st;
    // An ordinary user, who cannot give a file away, keeps the new file as
    // their own, and keeps the group where they are a member of it.
    const bool owner_kept =
        fchown(fd, old.st_uid, static_cast<gid_t>(-1)) == 0 || geteuid() == old.st_uid;
    const bool group_kept =
        fchown(fd, static_cast<uid_t>(-1), old.st_gid) == 0 || getegid() == old.st_gid;
    mode_t bits = old.st_mode & 07777;
    if (!owner_kept) {
        bits &= ~static_cast<mode_t>(S_ISUID);
    }
    if (!group_kept) {
        bits &= ~static_cast<mode_t>(S_ISGID);
    }
    char source[PATH_MAX];
    if (source_fd >= 0) {
        std::snprintf(source, sizeof source, "/proc/self/fd/%d", source_fd);
    } else {
        std::snprintf(source, sizeof source, "/proc/self/fd/%d/%s", target.dir_fd, target.base);
    }
    // The bits after the ACL, which sets the group's bits from its mask.
    if (!copy_attributes(source, fd) || fchmod(fd, bits) != 0) {
        const int error = errno;
        close(fd);
        remove_temp_file(target.shown_dir);
        errno = error;
        return -1;
    }
    return fd;
}

// Writes the temporary file's bytes into the output itself, where it cannot be
// renamed over it.  Returns 0 or an errno.
int copy_into_output(int temp_fd, const NameFacts &target) {
    const int out = open_direct(target, false);
    if (out < 0) {
        return errno;
    }
    int error = 0;
    off_t at = 0;
    for (;;) {
        const ssize_t got = pread(temp_fd, inbuf, IO_SIZE, at);
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got <= 0) {
            error = got < 0 ? errno : 0;
            break;
        }
        if (!write_all(out, inbuf, static_cast<std::size_t>(got))) {
            error = errno;
            break;
        }
        at += got;
    }
    if (error == 0 && ftruncate(out, at) != 0) {
        error = errno;
    }
    if (close(out) != 0 && error == 0) {
        error = errno;
    }
    return error;
}

// Makes the rename in the directory durable; the file is already replaced, so
// failure is not fatal.
void sync_directory(int dir_fd) {
    const int fd = openat(dir_fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd >= 0) {
        fsync(fd);
        close(fd);
    }
}

// ---- Closing ----

// Ends the output after the conversion, or after a read error (read_error,
// which is then printed): a temporary file is synced, renamed over the file it
// replaces (or, where the rename is refused, copied into an existing output),
// closed and, unless renamed, removed.  Returns the exit status.
int close_output(Sink &sink, const char *infile, int read_error) {
    int error = sink.out.error;
    const int fd = sink.out.fd;
    bool renaming = false;
    bool left_behind = false;
    if (sink.kind == REPLACEMENT || sink.kind == OUTPUT_THROUGH_TEMP) {
        if (error == 0 && read_error == 0 && fsync(fd) != 0) {
            error = errno;
        }
        renaming = error == 0 && read_error == 0;
        bool replaced = false;
        {
            const SignalsHeld held;
            if (renaming && renameat(temp_dir, temp_name, temp_dir, sink.target->base) != 0) {
                error = errno;
            }
            replaced = renaming && error == 0;
            if (replaced) {
                temp_live = 0;
            }
        }
        // Renamed over an existing output that cannot be replaced: the output
        // is written directly after all (departure 5).
        if (!replaced && renaming && sink.kind == OUTPUT_THROUGH_TEMP && sink.target->exists &&
            (error == EPERM || error == EACCES || error == EBUSY || error == EXDEV)) {
            error = copy_into_output(fd, *sink.target);
            renaming = false;
            sink.kind = DIRECT;
        }
        if (close(fd) != 0 && error == 0 && !replaced) {
            error = errno; // a direct copy's write back failed
        }
        if (replaced) {
            sync_directory(temp_dir);
        } else {
            left_behind = !remove_temp_file(sink.target->shown_dir);
        }
    } else if (sink.kind == DIRECT && close(fd) != 0 && error == 0) {
        error = errno;
    }
    // A read error ends the run with a message; a replaced file stays as it was,
    // and a direct output keeps what was converted before the error.
    if (read_error != 0) {
        say("Error reading %s: %s\n", infile, std::strerror(read_error));
        return EXIT_FAILED;
    }
    if (error == 0) {
        return left_behind ? EXIT_FAILED : 0;
    }
    // Departure 6.
    if (sink.kind != REPLACEMENT) {
        say("Error writing %s: %s\n", sink.name, std::strerror(error));
    } else if (renaming) {
        say("Couldn't replace %s: %s\n", sink.name, std::strerror(error));
    } else {
        say("Couldn't write temporary file for %s: %s\n", sink.name, std::strerror(error));
    }
    return EXIT_FAILED;
}

// ---- Signals ----

// Removes the temporary file when the run is stopped by a signal, then lets the
// signal take its default course.
void on_fatal_signal(int sig) {
    if (temp_live != 0) {
        unlinkat(temp_dir, temp_name, 0);
    }
    std::signal(sig, SIG_DFL);
    std::raise(sig);
}

// Whether the default action of sig ends the process: all but those that stop
// or continue it or are ignored.  SIGKILL cannot be caught.
bool ends_the_process(int sig) {
    switch (sig) {
    case SIGKILL:
    case SIGSTOP:
    case SIGTSTP:
    case SIGTTIN:
    case SIGTTOU:
    case SIGCONT:
    case SIGCHLD:
    case SIGURG:
    case SIGWINCH:
        return false;
    default:
        return true;
    }
}

// From the first temporary file on, every signal that would end the run
// removes it first.  A signal ignored at start stays ignored.
void guard_temp_file() {
    static bool guarded = false;
    if (guarded) {
        return;
    }
    guarded = true;
    for (int sig = 1; sig < NSIG; ++sig) {
        struct sigaction old_action {};
        if (!ends_the_process(sig) || sigaction(sig, nullptr, &old_action) != 0 ||
            old_action.sa_handler == SIG_IGN) {
            continue;
        }
        struct sigaction action {};
        action.sa_handler = on_fatal_signal;
        sigfillset(&action.sa_mask);
        sigaction(sig, &action, nullptr);
    }
}

} // namespace
