// hexcoat: convert one file between 8-bit text and MIME quoted-printable.
//
//   hexcoat infile [outfile] [-option] [-option] etc.
//
// Decoding is the default, -e encodes.  Without an outfile the result replaces
// infile.  The file goes the way a run does: the command line; the input source
// and the output sink; what both conversion steps share; the decoding step
// beside its transition table; the encoding step; replacing a file and the
// signal cleanup; the read loop and main.

#include <cerrno>
#include <climits>
#include <csignal>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

// The bulk copy of plain bytes looks at sixteen at a time where SSE2 is at
// hand; defining HEXCOAT_SCALAR builds the portable byte-at-a-time loop instead.
#if defined(__SSE2__) && !defined(HEXCOAT_SCALAR)
#define HEXCOAT_SSE2 1
#include <emmintrin.h>
#endif

#ifndef HEXCOAT_VERSION
#error "HEXCOAT_VERSION is the project's version, set by the build"
#endif

namespace {

// ---- The command line ----

enum { ENCODE = 0, DECODE = 1 };
constexpr int EXIT_FAILED = 255;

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

// What -h prints after the usage text.
const char more_options_text[] =
    "\n"
    "        -d       MIME q-p decode\n"
    "        -b       binary: take the bytes as they are, no CR LF folding\n"
    "        -h       display this help message and convert nothing\n"
    "        --encode, --decode, --binary, --help   the same as -e, -d, -b, -h\n"
    "        --version   display the version and convert nothing\n";

// What the command line asks for.
struct Command {
    int n_options = 0;
    int n_files = 0; // the program's own name counts
    int whattodo = DECODE;
    bool binary = false;
    int help_flag = 0;             // the usage text, then the run goes on
    bool full_help = false;        // -h: usage text and more options, and nothing else
    bool version = false;          // --version, and nothing else
    const char *refused = nullptr; // the first option not known, as given
};

// Sort the arguments: those that begin with '-' are options, stored just past the
// '-', all others (the program's name first) are file arguments.  Arguments past
// the 64th of either kind are counted but not stored; such a line is refused.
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

// A single-dash option counts by its first character only (-encode encodes, -e?
// encodes without help); a double-dash one by its whole name.  Deliberately, an
// option that is not known, a lone '-' among them, is refused instead of being
// ignored: "-x" or "--encode" taken for nothing ran the wrong conversion in place.
Command read_command_line(int nargs, char **cargs) {
    Command c;
    c.n_options = classify_args(nargs, cargs, fileargs, optargs);
    c.n_files = nargs - c.n_options;
    for (int i = 0; i < c.n_options && i < MAX_ARGS; ++i) {
        const char *option = optargs[i];
        char letter = option[0];
        if (letter == '-') {
            const char *name = option + 1;
            letter = std::strcmp(name, "encode") == 0    ? 'e'
                     : std::strcmp(name, "decode") == 0  ? 'd'
                     : std::strcmp(name, "binary") == 0  ? 'b'
                     : std::strcmp(name, "help") == 0    ? 'h'
                     : std::strcmp(name, "version") == 0 ? 'v'
                                                         : '\0';
        }
        switch (letter) {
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
        case 'v': // only as --version: a single-dash -v is not known
            if (option[0] == '-') {
                c.version = true;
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

// Prints what the command line asks to be printed.  Returns the exit status when
// the run ends here, or -1 when it goes on to convert.
int answer_command_line(const Command &c) {
    // Deliberately refused, each with its reason and the usage text, before any
    // file is opened: an unknown option; more than two file arguments, of which
    // a third was once ignored (with a shell pattern the second was overwritten);
    // more options than the argument array holds.
    const char *refusal = nullptr;
    if (c.refused != nullptr) {
        std::printf("hexcoat: unknown option %s\n", c.refused);
        refusal = c.refused;
    } else if (c.n_files > 3) {
        refusal = "hexcoat: too many file arguments\n";
        std::fputs(refusal, stdout);
    } else if (c.n_options > MAX_ARGS) {
        refusal = "hexcoat: too many options\n";
        std::fputs(refusal, stdout);
    }
    if (refusal != nullptr) {
        std::fputs(usage_text, stdout);
        return EXIT_FAILED;
    }
    if (c.full_help) {
        std::fputs(usage_text, stdout);
        std::fputs(more_options_text, stdout);
        return 0;
    }
    if (c.version) {
        std::printf("hexcoat %s\n", HEXCOAT_VERSION);
        return 0;
    }
    if (c.help_flag != 0) {
        std::fputs(usage_text, stdout);
        // Out before any converted byte that goes to the same place.
        std::fflush(stdout);
    }
    return c.n_files < 2 ? 0 : -1;
}

// ---- The input source and the output sink ----

constexpr std::size_t IO_SIZE = 256 * 1024;
// An encoded line is at most 76 bytes: 71 characters, an escape of 3, and a
// soft line break of 2 (or white space's '=' and two line feeds).  The
// encoder's bulk copy stores fewer than 64 bytes past the line's limit of 72:
// at most 135 bytes from the start of a line.
constexpr int BUF_SIZE = 144;
constexpr int LINE_LIMIT = 72;

// The input buffer, with a byte before it for a carriage return held back.
unsigned char inbuf[IO_SIZE + 1];
// The output buffer: IO_SIZE bytes and room for one encoded line past them.
unsigned char outbuf[IO_SIZE + BUF_SIZE];

ssize_t read_some(int fd, unsigned char *data, std::size_t count) {
    for (;;) {
        ssize_t got = read(fd, data, count);
        if (got >= 0 || errno != EINTR) {
            return got;
        }
    }
}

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

// The input of a run: pieces of at most size bytes, read into one buffer with
// a writable byte before it.
struct Input {
    int fd;
    unsigned char *buffer;
    std::size_t size;
};

// The next piece of the input, in *data: returns its length, 0 at the end of
// the input, or -1 with errno set.  The piece before is no longer needed.
ssize_t next_piece(Input &in, unsigned char **data) {
    *data = in.buffer;
    return read_some(in.fd, in.buffer, in.size);
}

// Drops each carriage return that is immediately followed by a line feed from
// data[0] to data[count - 1], in place; returns the new count.  A carriage return
// in the last byte is kept: the caller holds one back until the next byte is known.
inline std::size_t drop_cr_before_lf(unsigned char *data, std::size_t count) {
    unsigned char *const end = data + count;
    auto *r = static_cast<unsigned char *>(std::memchr(data, '\r', count));
    if (r == nullptr) {
        return count;
    }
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

bool same_file(const struct stat &a, const struct stat &b) {
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// Opens the input fileargs[1] and tells what it is in in_stat.  Returns the
// descriptor, or -1 after printing why not.
int open_input(const Command &c, struct stat &in_stat) {
    const char *name = fileargs[1];
    const bool replacing = c.n_files == 2;
    // Deliberately, an input that is the file open as standard input (what
    // /dev/stdin names) is read from descriptor 0: opened again, a socket
    // cannot be, and a file would be read from its start instead of where
    // standard input stands.  Not so for an input to be replaced, which is the
    // file's whole content.
    struct stat std_in {};
    if (!replacing && stat(name, &in_stat) == 0 && fstat(STDIN_FILENO, &std_in) == 0 &&
        same_file(in_stat, std_in)) {
        in_stat = std_in;
        return STDIN_FILENO;
    }
    // An input to be replaced must be a regular file.  Opened without waiting,
    // a named pipe is refused at once instead of blocking for a writer;
    // O_NONBLOCK changes nothing for a regular file.
    const int no_wait = replacing ? O_NONBLOCK : 0;
    int fin = open(name, O_RDONLY | O_NOCTTY | O_CLOEXEC | no_wait);
    if (fin < 0) {
        // Deliberately, only an input that does not exist is "not found"; any
        // other failure says why, where "not found" was untrue.
        if (errno == ENOENT) {
            std::printf("%s file not found\n", name);
        } else {
            std::printf("Couldn't open %s: %s\n", name, std::strerror(errno));
        }
        return -1;
    }
    if (fstat(fin, &in_stat) != 0) {
        std::printf("Error reading %s: %s\n", name, std::strerror(errno));
        return -1;
    }
    // A directory opens but cannot be read: said before an output is made.
    if (!replacing && S_ISDIR(in_stat.st_mode)) {
        std::printf("Error reading %s: %s\n", name, std::strerror(EISDIR));
        return -1;
    }
    return fin;
}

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

// ---- What both steps share: byte classes, plain runs, their working storage ----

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
inline std::size_t copy_plain_run(unsigned char *dst, const unsigned char *src, std::size_t limit) {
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
    // The decoder: 1 after an '=', until the escape it opens is finished.
    int state = 0;
};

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
// At the end of the input an '=', or an '=' and one digit, are dropped.

// The byte given by the two hex digits at streamptr, in either case.
inline unsigned char decode_hex(const unsigned char *streamptr) {
    return static_cast<unsigned char>((byte_class.of[streamptr[0]] & HEX_VALUE) |
                                      byte_class.of[streamptr[1]] >> 4);
}

inline bool is_hex_digit(unsigned char c) { return (byte_class.of[c] & HEX_DIGIT) != 0; }

// Decodes the bytes [ip, iend) by the table above.  An '=' and a hex digit at
// the end of the bytes are held in c for the next call.
inline void decode_step(Conversion &c, const unsigned char *ip, const unsigned char *iend,
                        Output &out) {
    Output f = out;
    int state = c.state;
    int index = c.index;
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
            // The two common escapes, when they lie whole in these bytes, take
            // the steps of state 1 below at once: two hex digits, and a soft
            // line break.
            if (iend - ip >= 2 && (byte_class.of[ip[0]] & byte_class.of[ip[1]] & HEX_DIGIT) != 0) {
                fputch(decode_hex(ip), f);
                ip += 2;
            } else if (ip < iend && *ip == '\n') {
                ++ip;
            } else {
                state = 1;
            }
            continue;
        }
        const unsigned char blivit = *ip++;
        if (blivit == '\n') {
            index = 0;
            state = 0;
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
inline void encode_step(Conversion &c, const unsigned char *ip, const unsigned char *iend,
                        Output &out) {
    Output f = out;
    int index = c.index;
    if (index == 0) {
        make_line_room(f);
    }
    unsigned char *cptr = f.next + index;
    const unsigned char *const first = ip;
    // A '.' that starts an input line is escaped; after a line feed the line is empty.
    if (ip < iend && *ip == '.' && c.preblivit == '\n') {
        cptr = encode_hex(cptr, *ip++);
        index = 3;
    }
    // Between two bytes index is below LINE_LIMIT: a line that reaches it is
    // written out at once.
    while (ip < iend) {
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
        if (index >= LINE_LIMIT) {
            *cptr++ = '=';
            *cptr++ = '\n';
            write_out_line(index, cptr, f);
            continue;
        }
        if (ip == iend) {
            break;
        }
        // The stop: a line feed, a TAB, or a byte that is escaped (the
        // controls other than these two, 8-bit bytes, and '=').
        const unsigned char blivit = *ip++;
        if (blivit == '\n') {
            *cptr++ = '\n';
            // White space before a line end: a soft line break after it keeps
            // it, and an empty line carries the line end.
            const unsigned char before = ip - 1 > first ? ip[-2] : c.preblivit;
            if (before == ' ' || before == '\t') {
                cptr[-1] = '=';
                *cptr++ = '\n';
                *cptr++ = '\n';
            }
            write_out_line(index, cptr, f);
            if (ip < iend && *ip == '.') {
                cptr = encode_hex(cptr, *ip++);
                index = 3;
            }
            continue;
        }
        if (blivit == '\t') {
            *cptr++ = blivit;
            ++index;
        } else {
            cptr = encode_hex(cptr, blivit);
            index += 3;
        }
        if (index >= LINE_LIMIT) {
            *cptr++ = '=';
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

// ---- Replacing a file, and the signal cleanup ----

// The temporary file, and the file it is renamed over at the end.  temp_live
// tells the signal handler that temp_path names a file of ours that must go.
char replace_path[PATH_MAX];
std::size_t replace_dir_len = 0; // replace_path's directory, its last '/' included
char temp_path[PATH_MAX + 32];
volatile std::sig_atomic_t temp_live = 0;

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
// and the file replaced is never removed before the rename: either would lose
// data.  The temporary file is created exclusively (never an existing file or
// link) beside the file it replaces and renamed over it only when it is
// complete.  target is the name the result must go to; target_stat the file it
// replaces, whose permission bits (and owner and group, where allowed) the new
// one gets, or null for a new file, which gets 0666 less the umask.  Returns
// the descriptor, or -1 with errno set.
int create_temp_file(const char *target, const struct stat *target_stat) {
    if (target_stat != nullptr) {
        // A link is followed, so that the file it points at is replaced, not the link.
        if (realpath(target, replace_path) == nullptr) {
            return -1;
        }
    } else if (const std::size_t len = std::strlen(target); len < sizeof replace_path) {
        std::memcpy(replace_path, target, len + 1);
    } else {
        errno = ENAMETOOLONG;
        return -1;
    }
    const char *slash = std::strrchr(replace_path, '/');
    const std::size_t dir_len =
        slash == nullptr ? 0 : static_cast<std::size_t>(slash - replace_path) + 1;
    replace_dir_len = dir_len;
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
    const mode_t mode = target_stat != nullptr ? 0600 : 0666;
    int fd = -1;
    for (int attempt = 0; attempt < 100 && fd < 0; ++attempt) {
        unsigned long long bits = next_random(seed);
        for (int i = 1; i <= 6; ++i) {
            name_end[-i] = letters[bits % (sizeof letters - 1)];
            bits /= sizeof letters - 1;
        }
        fd = open(temp_path, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
        if (fd < 0 && errno != EEXIST) {
            return -1;
        }
    }
    if (fd < 0) {
        return -1;
    }
    temp_live = 1;
    if (target_stat == nullptr) {
        return fd;
    }
    // An ordinary user, who cannot give a file away, keeps the new file as their own.
    int owner_kept = fchown(fd, target_stat->st_uid, target_stat->st_gid);
    (void)owner_kept;
    if (fchmod(fd, target_stat->st_mode & 0777) != 0) {
        int error = errno;
        close(fd);
        unlink(temp_path);
        temp_live = 0;
        errno = error;
        return -1;
    }
    return fd;
}

// Makes the rename durable; the file is already replaced, so failure is not fatal.
void sync_directory() {
    char dir_buf[PATH_MAX];
    const char *dir = ".";
    if (replace_dir_len > 0) {
        std::memcpy(dir_buf, replace_path, replace_dir_len);
        dir_buf[replace_dir_len] = '\0';
        dir = dir_buf;
    }
    int fd = open(dir, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd >= 0) {
        fsync(fd);
        close(fd);
    }
}

// Where the converted bytes go.
enum SinkKind {
    REPLACEMENT,         // a temporary file renamed over the input (or the output that is it)
    OUTPUT_THROUGH_TEMP, // a temporary file renamed over the named output
    DIRECT,              // the named output itself, opened and emptied
    STANDARD_OUTPUT,     // descriptor 1, which the named output is
};

struct Sink {
    Output out;
    SinkKind kind;
    const char *name; // what the messages name
};

// A temporary file is synced and renamed at the end; its write-back is
// started as it is written.
bool through_temp(SinkKind kind) { return kind == REPLACEMENT || kind == OUTPUT_THROUGH_TEMP; }

void print_open_failure(const char *name, int error) {
    std::printf("Couldn't open %s for output: %s\n", name, std::strerror(error));
}

// The named output fileargs[2], when it is not the input.  Deliberately never
// left half-written, where the output was once emptied first and written
// directly: a regular file, or a name that does not exist yet, is written
// through a temporary file beside it (beside its target, for a link), which is
// renamed over it at the end; a failed run leaves the old output, or none.
// Where no temporary file can be made beside an existing output, the output is
// written directly, as is one that is not a regular file (a device, a pipe).
// One that is the file open as standard output (what /dev/stdout names) is
// written through descriptor 1, neither opened again nor emptied.
// exists tells whether out_stat holds the output's status; if not, stat_error
// is why not.
bool open_named_output(const char *name, bool exists, int stat_error, const struct stat &out_stat,
                       Sink &sink) {
    sink.name = name;
    struct stat std_out {};
    if (exists && fstat(STDOUT_FILENO, &std_out) == 0 && same_file(out_stat, std_out)) {
        sink.kind = STANDARD_OUTPUT;
        sink.out.fd = STDOUT_FILENO;
        return true;
    }
    if (exists && S_ISREG(out_stat.st_mode)) {
        // Opened, not emptied, first: an output the user may not write is
        // refused as a direct write would be, and is at hand if no
        // temporary file can be made.
        const int fd = open(name, O_WRONLY | O_NOCTTY | O_CLOEXEC);
        if (fd < 0) {
            print_open_failure(name, errno);
            return false;
        }
        const int temp = create_temp_file(name, &out_stat);
        if (temp >= 0) {
            close(fd);
            sink.kind = OUTPUT_THROUGH_TEMP;
            sink.out.fd = temp;
            return true;
        }
        if (ftruncate(fd, 0) != 0) {
            print_open_failure(name, errno);
            return false;
        }
        sink.kind = DIRECT;
        sink.out.fd = fd;
        return true;
    }
    struct stat link_stat {};
    if (!exists && stat_error == ENOENT && lstat(name, &link_stat) != 0) {
        sink.kind = OUTPUT_THROUGH_TEMP;
        sink.out.fd = create_temp_file(name, nullptr);
        if (sink.out.fd < 0) {
            print_open_failure(name, errno);
            return false;
        }
        return true;
    }
    // Not a regular file, a link to nothing, or a name that cannot be looked at.
    sink.kind = DIRECT;
    sink.out.fd = open(name, O_WRONLY | O_CREAT | O_TRUNC | O_NOCTTY | O_CLOEXEC, 0666);
    if (sink.out.fd < 0) {
        print_open_failure(name, errno);
        return false;
    }
    return true;
}

// Opens where the converted bytes go.  Returns false after printing why not.
bool open_output(const Command &c, const struct stat &in_stat, Sink &sink) {
    sink.out = Output{outbuf, outbuf, outbuf + IO_SIZE, -1, 0, -1};
    sink.kind = REPLACEMENT;
    sink.name = fileargs[1];
    if (c.n_files > 2) {
        // Emptying a named output that is the input itself would lose the input
        // before it is read.  A regular file named as output that is the input
        // (the same path, a link or another hard link) is replaced as if no output
        // were named, and the result goes to the name given for the output.
        struct stat out_stat {};
        const bool exists = stat(fileargs[2], &out_stat) == 0;
        const int stat_error = exists ? 0 : errno;
        if (!(exists && S_ISREG(in_stat.st_mode) && S_ISREG(out_stat.st_mode) &&
              same_file(out_stat, in_stat))) {
            return open_named_output(fileargs[2], exists, stat_error, out_stat, sink);
        }
        sink.name = fileargs[2];
    }
    // Only a regular file can be replaced: never a device, a pipe or a directory.
    if (!S_ISREG(in_stat.st_mode)) {
        std::printf("%s is not a regular file, can't replace it\n", fileargs[1]);
        return false;
    }
    sink.out.fd = create_temp_file(sink.name, &in_stat);
    if (sink.out.fd < 0) {
        std::printf("Couldn't create temporary file for %s: %s\n", sink.name, std::strerror(errno));
        return false;
    }
    return true;
}

// Ends the output after the conversion, or after a read error (read_error,
// which is then printed): a temporary file is synced, closed and renamed over
// the file it replaces, or removed.  Returns the exit status.
int close_output(Sink &sink, const char *infile, int read_error) {
    int error = sink.out.error;
    const int fd = sink.out.fd;
    bool renaming = false;
    if (through_temp(sink.kind)) {
        if (error == 0 && read_error == 0 && fsync(fd) != 0) {
            error = errno;
        }
        if (close(fd) != 0 && error == 0) {
            error = errno;
        }
        renaming = error == 0 && read_error == 0;
        if (renaming && rename(temp_path, replace_path) != 0) {
            error = errno;
        }
        const bool replaced = renaming && error == 0;
        if (!replaced) {
            unlink(temp_path);
        }
        temp_live = 0;
        if (replaced) {
            sync_directory();
        }
    } else if (sink.kind == DIRECT && close(fd) != 0 && error == 0) {
        error = errno;
    }
    // A read error ends the run with a message; a replaced file stays as it was,
    // and a direct output keeps what was converted before the error.
    if (read_error != 0) {
        std::printf("Error reading %s: %s\n", infile, std::strerror(read_error));
        return EXIT_FAILED;
    }
    if (error == 0) {
        return 0;
    }
    if (sink.kind != REPLACEMENT) {
        // Deliberately said, where a failed write once went without a word.
        std::printf("Error writing %s: %s\n", sink.name, std::strerror(error));
    } else if (renaming) {
        std::printf("Couldn't replace %s: %s\n", sink.name, std::strerror(error));
    } else {
        std::printf("Couldn't write temporary file for %s: %s\n", sink.name, std::strerror(error));
    }
    return EXIT_FAILED;
}

// ---- The read loop, and main ----

// Takes the input in pieces from next_piece, runs the step of whattodo on each,
// after the last one the encoder's write-out, and writes out the output buffer.
// Returns 0, or the errno of a failed read; reading also stops after a write
// error.  next_piece(&data) sets data to the next piece, which has a writable
// byte before it, and returns its length, 0 at the end of the input, or -1 with
// errno set; the piece before is then no longer used.
//
// Nothing here translates line ends, so unless binary, the loop does the one
// thing the conversion needs from a text-mode read: a carriage return right
// before a line feed is dropped, and CR LF arrives as one line feed.  Unlike a
// DOS text-mode read, every other carriage return is data, and Ctrl-Z does not
// end the input.  Output is written untranslated.  A carriage return that ends
// one piece is held back, and put before the next piece once the byte after it
// is known; one that ends the input is data.  Binary (an addition of this
// program) takes every byte as it is, so that any file comes back byte for
// byte from its encoding.
template <typename NextPiece>
int convert(NextPiece &&next_piece, int whattodo, bool binary, Conversion &conversion,
            Output &fout) {
    bool held = false;
    int read_error = 0;
    for (;;) {
        unsigned char *in = nullptr;
        ssize_t got = next_piece(&in);
        if (got < 0) {
            read_error = errno;
            break;
        }
        auto count = static_cast<std::size_t>(got);
        if (!binary) {
            if (held) {
                *--in = '\r';
                ++count;
                held = false;
            }
            if (got > 0 && in[count - 1] == '\r') {
                --count;
                held = true;
            }
            count = drop_cr_before_lf(in, count);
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
        // The encoder's unfinished last line; the decoder has nothing to write out.
        if (whattodo == ENCODE) {
            encode_finish(conversion, fout);
        }
    }
    flush_output(fout);
    return read_error;
}

} // namespace

int main(int nargs, char **cargs) {
    const Command command = read_command_line(nargs, cargs);
    const int answered = answer_command_line(command);
    if (answered >= 0) {
        return answered;
    }
    struct stat in_stat {};
    const int fin = open_input(command, in_stat);
    if (fin < 0) {
        return EXIT_FAILED;
    }
    Sink sink{};
    if (!open_output(command, in_stat, sink)) {
        return EXIT_FAILED;
    }
    sink.out.written_back = through_temp(sink.kind) ? 0 : -1;
    Conversion conversion;
    Input input{fin, inbuf + 1, IO_SIZE};
    const int read_error =
        convert([&input](unsigned char **data) { return next_piece(input, data); },
                command.whattodo, command.binary, conversion, sink.out);
    close(fin);
    return close_output(sink, fileargs[1], read_error);
}
