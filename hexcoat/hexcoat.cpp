// hexcoat: convert one file between 8-bit text and MIME quoted-printable.
//
//   hexcoat infile [outfile] [-option] [-option] etc.
//
// Decoding is the default, -e encodes.  Without an outfile the result replaces infile.
// The read loop reads the input in pieces with read(2) into one buffer and hands
// each piece to the conversion step of the direction chosen.  The decoder's output
// bytes go through fputch, an inline append to the output buffer, or through
// fputch_run, which appends a run of bytes in one copy just as fputch on each of
// them would; the encoder builds each line in the output buffer itself, where
// appending its bytes one by one would have put them.  Full buffers are written
// with write(2).  Memory stays the same whatever the size of the input.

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

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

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

// An encoded line is at most 76 bytes: 71 characters, an escape of 3, and a
// soft line break of 2 (or white space's '=' and two line feeds).  It is built
// in BUF_SIZE bytes, and stores of whole words may reach BUF_SLACK bytes
// further: LINE_ROOM bytes in all.
constexpr int BUF_SIZE = 80;
constexpr int BUF_SLACK = 16;
constexpr int LINE_ROOM = BUF_SIZE + BUF_SLACK;
constexpr int LINE_LIMIT = 72;

constexpr std::size_t IO_SIZE = 256 * 1024;
// The input buffer, with a byte before it for a carriage return held back.
unsigned char inbuf[IO_SIZE + 1];
// The output buffer: IO_SIZE bytes and, for the encoder, room for one line past them.
unsigned char outbuf[IO_SIZE + LINE_ROOM];

// The output sink: a buffer [start, end) filled up to next, the descriptor it is
// written to, and the first write error.  After a write error the remaining
// output is dropped and the run fails.  The conversion steps work on a copy held
// in local variables, so that the compiler can keep it in registers.  The
// encoder's lines may run LINE_ROOM bytes past end (see make_line_room).
struct Output {
    unsigned char *start;
    unsigned char *next;
    unsigned char *end;
    int fd;
    int error;
};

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

// Writes the count bytes at f.start, unless a write has failed already.
void write_buffer(Output &f, std::size_t count) {
    if (f.error == 0 && count > 0 && !write_all(f.fd, f.start, count)) {
        f.error = errno;
    }
}

// Writes out what the output buffer holds and empties it.  After a write error
// nothing more is written.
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

// Writes count bytes from data in order.  This is fputch on each byte in turn,
// done as one copy per stretch of the output buffer instead of one store per byte.
inline void fputch_run(const unsigned char *data, std::size_t count, Output &f) {
    for (;;) {
        auto room = static_cast<std::size_t>(f.end - f.next);
        if (count <= room) {
            std::memcpy(f.next, data, count);
            f.next += count;
            return;
        }
        std::memcpy(f.next, data, room);
        f.next += room;
        data += room;
        count -= room;
        flush_output(f);
    }
}

// What the conversion steps need to know of a byte, in one table lookup.
enum : unsigned char {
    ESCAPED = 1,   // the encoder always writes it as an escape
    HEX_DIGIT = 2, // 0-9, A-F, a-f
    PLAIN = 4,     // 0x20 to 0x7F except '=': the encoder copies it, '.' after a line feed aside
};

struct ByteClasses {
    unsigned char of[256];
    constexpr ByteClasses() : of{} {
        for (int c = 0; c < 256; ++c) {
            unsigned char bits = 0;
            if ((c < 0x20 || c > 0x7F || c == '=') && c != '\n' && c != '\t') {
                bits |= ESCAPED;
            }
            if ((c >= '0' && c <= '9') || (c >= 'A' && c <= 'F') || (c >= 'a' && c <= 'f')) {
                bits |= HEX_DIGIT;
            }
            if (c >= 0x20 && c <= 0x7F && c != '=') {
                bits |= PLAIN;
            }
            of[c] = bits;
        }
    }
};
constexpr ByteClasses byte_class;

// The number of PLAIN bytes that data starts with, looking at no more than limit
// bytes.  Eight bytes at a time, in a word whose lowest byte is the first: a
// word holds a byte that is not PLAIN when one of its bytes is below 0x20, has
// its top bit set, or equals '='.  A borrow in these tests moves only to higher
// bytes, so they may also flag a byte after such a byte, never one before it,
// and the lowest flag marks the first byte that is not PLAIN.
inline std::size_t plain_run(const unsigned char *data, std::size_t limit) {
    constexpr std::uint64_t ones = 0x0101010101010101ULL;
    constexpr std::uint64_t tops = 0x8080808080808080ULL;
    std::size_t n = 0;
    for (; n + 8 <= limit; n += 8) {
        std::uint64_t word;
        std::memcpy(&word, data + n, 8);
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
        word = __builtin_bswap64(word);
#endif
        std::uint64_t not_equals = word ^ (ones * '=');
        std::uint64_t flags =
            (((word - ones * 0x20) & ~word) | word | ((not_equals - ones) & ~not_equals)) & tops;
        if (flags != 0) {
            return n + static_cast<std::size_t>(__builtin_ctzll(flags)) / 8;
        }
    }
    while (n < limit && (byte_class.of[data[n]] & PLAIN) != 0) {
        ++n;
    }
    return n;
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

// Copies n bytes, n at most BUF_SIZE, with a few whole-word moves that may
// overlap one another instead of a call.
inline void copy_short(unsigned char *dst, const unsigned char *src, std::size_t n) {
    if (n >= 16) {
        for (std::size_t i = 0; i + 16 < n; i += 16) {
            std::memcpy(dst + i, src + i, 16);
        }
        std::memcpy(dst + n - 16, src + n - 16, 16);
    } else if (n >= 8) {
        std::memcpy(dst, src, 8);
        std::memcpy(dst + n - 8, src + n - 8, 8);
    } else if (n >= 4) {
        std::memcpy(dst, src, 4);
        std::memcpy(dst + n - 4, src + n - 4, 4);
    } else if (n > 0) {
        dst[0] = src[0];
        dst[n / 2] = src[n / 2];
        dst[n - 1] = src[n - 1];
    }
}

// Copies the PLAIN bytes that src starts with to dst, at most limit of them, and
// returns their count.  src has readable bytes, at least limit; dst has room for
// limit + 15 bytes.  Where SSE2 is at hand, sixteen bytes at a time are stored
// at dst before they are looked at; the stores past the run are overwritten
// later or never used.
inline std::size_t copy_plain_run(unsigned char *dst, const unsigned char *src, std::size_t limit,
                                  std::size_t readable) {
    std::size_t n = 0;
#if defined(__SSE2__)
    // As signed numbers, the bytes below 0x20 and those from 0x80 up are all
    // less than 0x20.
    const __m128i controls = _mm_set1_epi8(0x20);
    const __m128i equals = _mm_set1_epi8('=');
    if (readable >= 16) {
        const std::size_t last = readable - 16;
        do {
            __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i *>(src + n));
            _mm_storeu_si128(reinterpret_cast<__m128i *>(dst + n), bytes);
            __m128i stops =
                _mm_or_si128(_mm_cmplt_epi8(bytes, controls), _mm_cmpeq_epi8(bytes, equals));
            auto mask = static_cast<unsigned>(_mm_movemask_epi8(stops));
            if (mask != 0) {
                n += static_cast<std::size_t>(__builtin_ctz(mask));
                return n < limit ? n : limit;
            }
            n += 16;
        } while (n < limit && n <= last);
        if (n >= limit) {
            return limit;
        }
    }
#else
    (void)readable;
#endif
    std::size_t rest = plain_run(src + n, limit - n);
    copy_short(dst + n, src + n, rest);
    return n + rest;
}

// Writes the bytes from ip up to the first '=' before iend and returns the
// position of that '=', or iend.  This is fputch on each of them, done in
// copies: where SSE2 is at hand and both buffers have room, sixteen bytes at a
// time are stored in the output buffer before they are looked at, and the output
// position moves past those before an '=' only; the rest goes through fputch_run.
inline const unsigned char *fputch_until_equals(const unsigned char *ip, const unsigned char *iend,
                                                Output &f) {
#if defined(__SSE2__)
    const __m128i equals = _mm_set1_epi8('=');
    while (iend - ip >= 16 && f.end - f.next >= 16) {
        __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i *>(ip));
        _mm_storeu_si128(reinterpret_cast<__m128i *>(f.next), bytes);
        auto mask = static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(bytes, equals)));
        if (mask != 0) {
            auto k = static_cast<std::size_t>(__builtin_ctz(mask));
            f.next += k;
            return ip + k;
        }
        ip += 16;
        f.next += 16;
    }
#endif
    const void *found = std::memchr(ip, '=', static_cast<std::size_t>(iend - ip));
    const unsigned char *stop = found != nullptr ? static_cast<const unsigned char *>(found) : iend;
    fputch_run(ip, static_cast<std::size_t>(stop - ip), f);
    return stop;
}

// The working storage of the two conversion steps, kept from one call to the
// next.  The encoder builds its output line in place, in the output buffer at
// its current position (see encode_step); buf holds the decoder's hex digits.
struct Conversion {
    // The decoder's held hex digit.
    unsigned char buf[2] = {};
    // Bytes in the encoder's line; for the decoder, the hex digits held (0 or 1).
    int index = 0;
    // The previous input byte; 'X' is neither white space nor a line feed.
    unsigned char preblivit = 'X';
    // The encoder's line is complete and is to be written out.
    int poopflag = 0;
    // The decoder: 1 after an '=', until the escape it opens is finished.
    int state = 0;
    // The count of bytes of the last line written out.
    int jndex = 0;
};

inline bool is_hex_digit(unsigned char c) { return (byte_class.of[c] & HEX_DIGIT) != 0; }

// Decodes the bytes [ip, iend).  In plain text (state 0) every byte other than
// '=' is written unchanged; after an '=' (state 1) a line feed is a soft line
// break, two hex digits are an escaped byte, and anything else is written back as
// it was read.  An '=' and a hex digit at the end of the bytes are held in c for
// the next call.
inline void decode_step(Conversion &c, const unsigned char *ip, const unsigned char *iend,
                        Output &out) {
    Output f = out;
    int state = c.state;
    int index = c.index;
    while (ip < iend) {
        if (state == 0) {
            // The run of bytes up to the next '=' goes out in one piece: this
            // is fputch on each of them.
            const unsigned char *stop = fputch_until_equals(ip, iend, f);
            if (stop == iend) {
                break;
            }
            ip = stop + 1;
            // The two common escapes, when they lie whole in these bytes, take
            // the steps of state 1 below at once: two hex digits, and a soft
            // line break.
            if (iend - ip >= 2 && is_hex_digit(ip[0]) && is_hex_digit(ip[1])) {
                fputch(decode_hex(ip), f);
                ip += 2;
            } else if (ip < iend && *ip == '\n') {
                ++ip;
            } else {
                state = 1;
            }
            continue;
        }
        unsigned char blivit = *ip++;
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

// Where the encoder's next line starts, the output buffer has room for all of
// it and for the whole-word stores past its end: the buffer holds LINE_ROOM
// bytes past end, and a line starts before end.  A full buffer is written out
// first.
inline void make_line_room(Output &f) {
    if (rarely(f.next >= f.end)) {
        flush_full_output(f);
    }
}

// Writes out the index bytes of the line built at f.next: they join the
// output, and the next line starts after them.
inline void write_out_line(Conversion &c, int &index, unsigned char *&cptr, Output &f) {
    f.next = cptr;
    c.jndex = index;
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
inline void encode_step(Conversion &c, const unsigned char *ip, const unsigned char *iend,
                        Output &out) {
    Output f = out;
    int index = c.index;
    if (index == 0) {
        make_line_room(f);
    }
    unsigned char *cptr = f.next + index;
    unsigned char preblivit = c.preblivit;
    int poopflag = c.poopflag;
    // Between two bytes index is below LINE_LIMIT: a line that reaches it is
    // written out at once.
    while (ip < iend) {
        // A run of PLAIN bytes that the line has room for is copied into buf in
        // one piece.  This is the per-byte step below for each of them: such a
        // byte is stored as itself, is no line feed, and only the last of the
        // run can bring the line to LINE_LIMIT.  A '.' right after a line feed
        // is escaped, so it takes the per-byte step; inside the run every
        // previous byte is PLAIN.  A run that ends before the line is full and
        // before iend ends at a byte that takes the per-byte step.
        if (!(preblivit == '\n' && *ip == '.')) {
            auto room = static_cast<std::size_t>(LINE_LIMIT - index);
            auto left = static_cast<std::size_t>(iend - ip);
            std::size_t n = copy_plain_run(cptr, ip, left < room ? left : room, left);
            if (n > 0) {
                cptr += n;
                index += static_cast<int>(n);
                ip += n;
                preblivit = ip[-1];
                if (index >= LINE_LIMIT) {
                    *cptr++ = '=';
                    *cptr++ = '\n';
                    index += 2;
                    write_out_line(c, index, cptr, f);
                    continue;
                }
                if (ip == iend) {
                    break;
                }
            }
        }
        unsigned char blivit = *ip++;
        // Escape controls other than TAB and line feed, 8-bit bytes, '=', and a
        // '.' that starts an input line.
        if ((byte_class.of[blivit] & ESCAPED) != 0 || (blivit == '.' && preblivit == '\n')) {
            unsigned char *altptr = encode_hex(cptr, blivit);
            index += 3;
            cptr = altptr;
        } else {
            *cptr++ = blivit;
            ++index;
        }
        if (blivit == '\n') {
            poopflag = 1;
            // White space before a line end: a soft line break after it keeps
            // it, and an empty line carries the line end.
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
            write_out_line(c, index, cptr, f);
            poopflag = 0;
        }
    }
    c.index = index;
    c.preblivit = preblivit;
    c.poopflag = poopflag;
    out = f;
}

// The encoder's unfinished last line, without a line end of its own.
inline void encode_finish(Conversion &c, Output &f) {
    int index = c.index;
    unsigned char *cptr = f.next + index;
    if (index != 0) {
        write_out_line(c, index, cptr, f);
    }
    c.index = index;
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

// The read loop: takes the input in pieces from next_piece, runs the step of
// whattodo on each, and after the last one the encoder's write-out.  Returns 0,
// or the errno of a failed read; reading also stops after a write error.
// next_piece(&data) sets data to the next piece, which has a writable byte
// before it, and returns its length, 0 at the end of the input, or -1 with
// errno set; the piece before is then no longer used.
//
// Nothing here translates line ends, so the loop does the one thing the
// conversion needs from a text-mode read: a carriage return right before a line
// feed is dropped, and CR LF arrives as one line feed.  Unlike a DOS text-mode
// read, every other carriage return is data, and Ctrl-Z does not end the input.
// Output is written untranslated.  A carriage return that ends one piece is held
// back, and put before the next piece once the byte after it is known; one that
// ends the input is data.
template <typename NextPiece>
int convert(NextPiece &&next_piece, int whattodo, Conversion &conversion, Output &fout) {
    bool held = false;
    for (;;) {
        unsigned char *in = nullptr;
        ssize_t got = next_piece(&in);
        if (got < 0) {
            return errno;
        }
        auto count = static_cast<std::size_t>(got);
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
        if (whattodo == ENCODE) {
            encode_step(conversion, in, in + count, fout);
        } else {
            decode_step(conversion, in, in + count, fout);
        }
        if (got == 0 || fout.error != 0) {
            break;
        }
    }
    // The encoder's unfinished last line; the decoder has nothing to write out.
    if (whattodo == ENCODE) {
        encode_finish(conversion, fout);
    }
    return 0;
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

    // An input to be replaced must be a regular file.  Opened without waiting,
    // a named pipe is refused below at once instead of blocking for a writer;
    // O_NONBLOCK changes nothing for a regular file.
    const int no_wait = n_files == 2 ? O_NONBLOCK : 0;
    int fin = open(fileargs[1], O_RDONLY | O_NOCTTY | O_CLOEXEC | no_wait);
    if (fin < 0) {
        std::printf("%s file not found\n", fileargs[1]);
        return EXIT_FAILED;
    }
    struct stat in_stat {};
    if (fstat(fin, &in_stat) != 0) {
        std::printf("Error reading %s: %s\n", fileargs[1], std::strerror(errno));
        return EXIT_FAILED;
    }

    Output fout{outbuf, outbuf, outbuf + IO_SIZE, -1, 0};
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

    Conversion conversion;
    Input input{fin, inbuf + 1, IO_SIZE};
    int read_error = convert([&input](unsigned char **data) { return next_piece(input, data); },
                             whattodo, conversion, fout);
    flush_output(fout);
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
