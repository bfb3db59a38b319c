// What the two hexcoat harnesses share: the program itself (its main renamed),
// its read loop run over a memory buffer in pieces (or read from a memory file), an output sink
// with a small buffer, and plain byte-at-a-time models of the two conversions to compare with.
//
// Input layout of both harnesses: byte 0 picks the output buffer size (low four
// bits) and the read buffer size (high four bits), byte 1 the lengths of the
// pieces that the reads return, binary mode and CR LF line ends; the rest is
// the text.  Each input is converted by every loop this processor has (the
// portable one and the block loops), each of which must give the model's bytes.  Small buffers and
// short pieces put escapes, soft line breaks, held carriage returns and full buffers at every
// boundary of the conversion's bulk paths.
#pragma once

#define main hexcoat_main
#define HEXCOAT_VERSION "fuzz"
#include "../hexcoat.cpp"
#undef main

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include <sys/mman.h>

namespace hexcoat_fuzz {

inline void check(bool ok, const char *what) {
    if (!ok) {
        std::fprintf(stderr, "invariant broken: %s\n", what);
        std::abort();
    }
}

struct Setup {
    std::size_t out_size;
    std::size_t in_size;
    unsigned piece_seed;      // 0: every read returns all it may
    bool binary;              // no CR LF folding
    bool crlf;                // the encoder's lines end in CR LF
    int path = PATH_PORTABLE; // a Path
};

// The loops this processor has.
inline std::vector<int> paths() {
    std::vector<int> have;
    for (Path path : {PATH_PORTABLE, PATH_AVX512, PATH_AVX2}) {
        if (path_available(path)) {
            have.push_back(path);
        }
    }
    return have;
}

inline Setup setup_from(std::uint8_t header0, std::uint8_t header1) {
    static const std::size_t out_sizes[16] = {1,  2,  15, 16,  17,   79,   80,    81,
                                              95, 96, 97, 160, 1000, 4096, 65536, IO_SIZE};
    static const std::size_t in_sizes[16] = {2,  3,  16,  17,  18,   31,   32,    33,
                                             64, 73, 100, 255, 1024, 4097, 65536, IO_SIZE};
    return {out_sizes[header0 & 15], in_sizes[header0 >> 4], header1, header1 % 5 == 2,
            header1 % 7 == 3};
}

// Runs the program's read loop over text, in pieces as setup says, through an
// output buffer of setup.out_size bytes flushed to a memory file; returns what
// was written.
static std::string run_convert(int whattodo, const std::string &text, const Setup &setup) {
    static int fd = -1;
    if (fd < 0) {
        fd = memfd_create("hexcoat_fuzz_output", MFD_CLOEXEC);
        check(fd >= 0, "memfd_create");
    }
    check(ftruncate(fd, 0) == 0 && lseek(fd, 0, SEEK_SET) == 0, "reset of the output file");

    // Exactly the sizes asked for, so that the sanitizer sees any access past them,
    // and left uninitialised, as the program's own buffers may hold anything.
    // The encoder builds each line in the output buffer, which holds BUF_SIZE
    // bytes past its end for it and for the block loops' stores.
    const std::size_t out_size = setup.out_size;
    const std::size_t room = BUF_SIZE;
    std::unique_ptr<unsigned char[]> in(new unsigned char[setup.in_size]);
    std::unique_ptr<unsigned char[]> out(new unsigned char[out_size + room]);
    // Some runs read the text from a memory file with the program's own input.
    const bool from_file = setup.piece_seed % 3 == 1;
    Conversion conversion;
    conversion.path = static_cast<Path>(setup.path);
    conversion.crlf = setup.crlf;
    Output output{out.get(), out.get(), out.get() + out_size, fd, 0, -1};
    int result = 0;
    if (from_file) {
        static int in_fd = -1;
        if (in_fd < 0) {
            in_fd = memfd_create("hexcoat_fuzz_input", MFD_CLOEXEC);
            check(in_fd >= 0, "memfd_create");
        }
        check(ftruncate(in_fd, 0) == 0 &&
                  pwrite(in_fd, text.data(), text.size(), 0) == static_cast<ssize_t>(text.size()),
              "the input file");
        check(lseek(in_fd, 0, SEEK_SET) == 0, "rewind of the input file");
        Input input{in_fd, in.get() + 1, setup.in_size - 1};
        result = convert([&input](unsigned char **data) { return next_piece(input, data); },
                         whattodo, setup.binary, conversion, output);
    } else {
        // Pieces of the lengths setup asks for, read from text into in, each
        // placed so that it ends where in ends (the byte before it is in's
        // too): the sanitizer then sees any load past the end of a piece,
        // which a piece that left bytes of in after it would hide.
        std::size_t pos = 0;
        unsigned piece = setup.piece_seed * 2654435761U + 1;
        auto read_piece = [&](unsigned char **data) -> ssize_t {
            std::size_t n = text.size() - pos;
            if (n > setup.in_size - 1) {
                n = setup.in_size - 1;
            }
            if (setup.piece_seed != 0) {
                piece = piece * 1103515245U + 12345U;
                std::size_t most = 1 + (piece >> 16) % (setup.piece_seed % 97 + 1);
                if (n > most) {
                    n = most;
                }
            }
            *data = in.get() + setup.in_size - n;
            std::memcpy(*data, text.data() + pos, n);
            pos += n;
            return static_cast<ssize_t>(n);
        };
        result = convert(read_piece, whattodo, setup.binary, conversion, output);
    }
    check(result == 0, "a read of the text failed");
    check(output.error == 0, "a write to the memory file failed");

    off_t size = lseek(fd, 0, SEEK_END);
    check(size >= 0, "size of the output file");
    std::string written(static_cast<std::size_t>(size), '\0');
    check(pread(fd, &written[0], written.size(), 0) == size, "read back of the output file");
    return written;
}

// The input as the conversion sees it: each carriage return right before a
// line feed dropped, unless binary.
inline std::string as_read(const std::string &text, const Setup &setup) {
    if (setup.binary) {
        return text;
    }
    std::string folded;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (!(text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n')) {
            folded += text[i];
        }
    }
    return folded;
}

inline int hex_value(unsigned char c) {
    if (c >= '0' && c <= '9') {
        return c - '0';
    }
    if (c >= 'A' && c <= 'F') {
        return c - 'A' + 10;
    }
    if (c >= 'a' && c <= 'f') {
        return c - 'a' + 10;
    }
    return -1;
}

// Decoding one byte at a time, by the transition table.  In binary mode a
// carriage return right after an '=' (or an '=' and a digit) that is followed
// by a line feed is part of a soft line break; followed by anything else it
// ends the escape as data, and that byte is read afresh; so does the end of
// the input.
inline std::string model_decode(const std::string &text, bool binary) {
    std::string out;
    bool after_equals = false;
    bool after_cr = false;
    int held = -1; // the hex digit held, or -1
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char ch = text[i];
        auto c = static_cast<unsigned char>(ch);
        if (after_cr) {
            after_cr = false;
            after_equals = false;
            if (c != '\n') {
                out += '=';
                if (held >= 0) {
                    out += static_cast<char>(held);
                }
                out += '\r';
                --i;
            }
            held = -1;
        } else if (!after_equals) {
            if (c == '=') {
                after_equals = true;
            } else {
                out += ch;
            }
        } else if (c == '\n') {
            after_equals = false;
            held = -1;
        } else if (c == '\r' && binary) {
            after_cr = true;
        } else if (hex_value(c) >= 0 && held < 0) {
            held = c;
        } else if (hex_value(c) >= 0) {
            out +=
                static_cast<char>(hex_value(static_cast<unsigned char>(held)) * 16 + hex_value(c));
            after_equals = false;
            held = -1;
        } else {
            out += '=';
            if (held >= 0) {
                out += static_cast<char>(held);
            }
            out += ch;
            after_equals = false;
            held = -1;
        }
    }
    if (after_cr) {
        out += '=';
        if (held >= 0) {
            out += static_cast<char>(held);
        }
        out += '\r';
    }
    return out;
}

// Encoding one byte at a time, by the rules: the escaped bytes, the '.' rule,
// the white-space rule and the line limit; with crlf, every line feed of that
// encoding (none is data: a line feed of the input is a line end) written as
// CR LF.
inline std::string model_encode(const std::string &text, bool crlf) {
    static const char digits[] = "0123456789ABCDEF";
    std::string out;
    std::string line;
    unsigned char previous = 'X';
    for (char ch : text) {
        auto c = static_cast<unsigned char>(ch);
        // The test in separate cases: clang 14.0.6 at -O1 and above miscompiles
        // it written as one expression.  The smallest form seen to fail is
        //     c < 0x20 || c > 0x7F || (c == '.' && previous == '\n')
        // in a loop that sets previous = c after each byte: it comes out false
        // for a '.' right after a line feed (g++, and clang at -O0, get it
        // right).  The program's own test goes through a byte-class table.
        bool escaped;
        if (c == '\n' || c == '\t') {
            escaped = false;
        } else if (c == '.') {
            escaped = previous == '\n';
        } else {
            escaped = c < 0x20 || c > 0x7F || c == '=';
        }
        if (escaped) {
            line += '=';
            line += digits[c >> 4];
            line += digits[c & 15];
        } else {
            line += ch;
        }
        bool complete = false;
        if (c == '\n') {
            complete = true;
            if (previous == ' ' || previous == '\t') {
                line.back() = '=';
                line += "\n\n";
            }
        } else if (line.size() >= 72) {
            line += "=\n";
            complete = true;
        }
        previous = c;
        if (complete) {
            out += line;
            line.clear();
        }
    }
    out += line;
    if (!crlf) {
        return out;
    }
    std::string with_cr;
    for (char ch : out) {
        if (ch == '\n') {
            with_cr += '\r';
        }
        with_cr += ch;
    }
    return with_cr;
}

} // namespace hexcoat_fuzz
