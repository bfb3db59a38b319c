// Every conversion loop this processor has against the portable one: seeded
// random texts of the kinds the block loops treat apart, converted in pieces
// of many sizes (so that escapes, soft line breaks and held bytes fall on
// every boundary of a read and of the output buffer), in text and binary
// mode, with and without CR LF line ends.  A loop this processor lacks is
// skipped and said so.
#include "../../fuzz/fuzz_support.h"

#include <gtest/gtest.h>

#include <functional>
#include <ostream>
#include <random>
#include <string>

namespace {

using hexcoat_fuzz::run_convert;
using hexcoat_fuzz::Setup;

struct TextKind {
    const char *name;
    std::function<std::string(std::mt19937 &)> make;
};

void PrintTo(const TextKind &k, std::ostream *os) { *os << k.name; }

int pick(std::mt19937 &rng, int lo, int hi) {
    return std::uniform_int_distribution<int>(lo, hi)(rng);
}

// A text of about size bytes made of pieces from piece().
std::string made_of(std::mt19937 &rng, std::size_t size,
                    const std::function<std::string(std::mt19937 &)> &piece) {
    std::string text;
    while (text.size() < size) {
        text += piece(rng);
    }
    return text;
}

std::string letters(std::mt19937 &rng, int n) {
    std::string s;
    for (int i = 0; i < n; ++i) {
        s += static_cast<char>('a' + pick(rng, 0, 25));
    }
    return s;
}

std::size_t some_size(std::mt19937 &rng) { return static_cast<std::size_t>(pick(rng, 0, 6000)); }

const TextKind kinds[] = {
    {"DenseEscapes",
     [](std::mt19937 &rng) {
         return made_of(rng, some_size(rng), [](std::mt19937 &r) {
             const int k = pick(r, 0, 9);
             return k < 4   ? std::string(1, static_cast<char>(pick(r, 0x80, 0xFF)))
                    : k < 6 ? std::string("=")
                    : k < 7 ? std::string(1, static_cast<char>(pick(r, 0, 0x1F)))
                            : letters(r, pick(r, 1, 3));
         });
     }},
    // Hundreds of escaped bytes in a row after a plain start of any length:
    // soft line breaks every 24 bytes, on every byte of a block, the last
    // ones too, and blocks with several.
    {"RunsOfEscapes",
     [](std::mt19937 &rng) {
         return made_of(rng, some_size(rng), [](std::mt19937 &r) {
             const auto run = static_cast<std::size_t>(pick(r, 1, 400));
             return letters(r, pick(r, 0, 80)) +
                    std::string(run, static_cast<char>(pick(r, 0x80, 0xFF))) +
                    (pick(r, 0, 1) != 0 ? "\n" : "");
         });
     }},
    {"LinesAround72To76",
     [](std::mt19937 &rng) {
         return made_of(rng, some_size(rng), [](std::mt19937 &r) {
             std::string line = letters(r, pick(r, 60, 80));
             const int k = pick(r, 0, 5);
             const auto at = static_cast<std::size_t>(pick(r, 66, 76)) % (line.size() + 1);
             line.insert(at, k == 0 ? "\xe9" : k == 1 ? "=" : k == 2 ? " " : k == 3 ? "\t" : "");
             return line + "\n";
         });
     }},
    {"LineEnds",
     [](std::mt19937 &rng) {
         static const char *const ends[] = {"\n", "\r", "\r\n", "\r\r\n", "\n\n", "=\r\n", "=\n"};
         return made_of(rng, some_size(rng), [](std::mt19937 &r) {
             return letters(r, pick(r, 0, 90)) + ends[pick(r, 0, 6)];
         });
     }},
    {"DotsAndWhiteSpaceAtLineEnds",
     [](std::mt19937 &rng) {
         static const char *const bits[] = {"\n.", ".\n", " \n", "\t\n", "  \t\n", "\n", ". \n.."};
         return made_of(rng, some_size(rng), [](std::mt19937 &r) {
             return letters(r, pick(r, 0, 75)) + bits[pick(r, 0, 6)];
         });
     }},
    {"MalformedEscapes",
     [](std::mt19937 &rng) {
         static const char *const bits[] = {"=G1",  "=4G",  "=4=41", "==",     "=",   "=4",
                                            "= \n", "=4\n", "=\r\n", "=4\r\n", "=\r", "=3D",
                                            "=e9",  "=0A",  "=\n",   "x",      "abc"};
         return made_of(rng, some_size(rng), [](std::mt19937 &r) {
             return pick(r, 0, 3) == 0 ? letters(r, pick(r, 1, 70))
                                       : std::string(bits[pick(r, 0, 16)]);
         });
     }},
    {"EqualsAtTheEnd",
     [](std::mt19937 &rng) {
         static const char *const ends[] = {"=", "=4", "=\r", "=4\r", "\r", "=A"};
         std::string text = letters(rng, pick(rng, 0, 300));
         for (std::size_t i = 0; i < text.size(); i += static_cast<std::size_t>(pick(rng, 1, 80))) {
             text[i] = pick(rng, 0, 1) != 0 ? '=' : '\n';
         }
         return text + ends[pick(rng, 0, 5)];
     }},
    {"MailAndItsEncoding",
     [](std::mt19937 &rng) {
         std::string text = made_of(rng, some_size(rng) * 4, [](std::mt19937 &r) {
             const int k = pick(r, 0, 20);
             return k == 0   ? std::string("caf\xe9 ")
                    : k == 1 ? std::string("x = 3 ")
                    : k == 2 ? std::string("\n")
                             : letters(r, pick(r, 1, 9)) + " ";
         });
         // Half the texts are the encoding of one, as a decoder mostly sees.
         if (pick(rng, 0, 1) == 0) {
             text = hexcoat_fuzz::model_encode(text, false);
         }
         return text;
     }},
    {"LongLines",
     [](std::mt19937 &rng) {
         return made_of(rng, some_size(rng) * 3, [](std::mt19937 &r) {
             const int k = pick(r, 0, 40);
             return k == 0 ? std::string("\n") : k < 4 ? std::string("\xfc") : letters(r, 1);
         });
     }},
    {"EscapesOfEveryByte",
     [](std::mt19937 &rng) {
         // The encoding of any bytes, some hex digits in lower case: every
         // escape there is, in either case, for the decoder.
         std::string bytes;
         for (std::size_t n = some_size(rng); n > 0; --n) {
             bytes += static_cast<char>(pick(rng, 0, 255));
         }
         std::string text = hexcoat_fuzz::model_encode(bytes, false);
         for (char &c : text) {
             if (c >= 'A' && c <= 'F' && pick(rng, 0, 3) == 0) {
                 c = static_cast<char>(c - 'A' + 'a');
             }
         }
         return text;
     }},
    {"AnyBytes",
     [](std::mt19937 &rng) {
         std::string text;
         for (std::size_t n = some_size(rng); n > 0; --n) {
             text += static_cast<char>(pick(rng, 0, 255));
         }
         return text;
     }},
};

class Loops : public ::testing::TestWithParam<TextKind> {};

// The setups a text is converted with: a whole read and output buffer, and
// small ones in pieces; text and binary mode; LF and CR LF line ends.
std::vector<Setup> setups(std::mt19937 &rng) {
    std::vector<Setup> all;
    for (int i = 0; i < 4; ++i) {
        const auto header0 = static_cast<std::uint8_t>(i == 0 ? 0xFF : pick(rng, 0, 255));
        const auto header1 = static_cast<std::uint8_t>(i == 0 ? 0 : pick(rng, 0, 255));
        Setup s = hexcoat_fuzz::setup_from(header0, header1);
        s.binary = (i & 1) != 0;
        s.crlf = (i & 2) != 0;
        all.push_back(s);
    }
    return all;
}

TEST_P(Loops, GiveThePortableLoopsBytes) {
    const std::vector<int> paths = hexcoat_fuzz::paths();
    if (paths.size() == 1) {
        GTEST_SKIP() << "this processor has no block loop";
    }
    std::mt19937 rng(20270103);
    for (int round = 0; round < 120; ++round) {
        const std::string text = GetParam().make(rng);
        for (hexcoat_fuzz::Setup setup : setups(rng)) {
            for (int whattodo : {ENCODE, DECODE}) {
                setup.crlf = setup.crlf && whattodo == ENCODE;
                setup.path = PATH_PORTABLE;
                const std::string portable = run_convert(whattodo, text, setup);
                for (int path : paths) {
                    setup.path = path;
                    ASSERT_TRUE(run_convert(whattodo, text, setup) == portable)
                        << (whattodo == ENCODE ? "encoding" : "decoding") << " by "
                        << path_names[path] << ", round " << round << ", " << text.size()
                        << " bytes, out " << setup.out_size << ", in " << setup.in_size
                        << ", pieces " << setup.piece_seed << (setup.binary ? ", binary" : "")
                        << (setup.crlf ? ", crlf" : "");
                }
            }
        }
    }
}

// Each form an escape takes, at every offset from the start of a run of plain
// bytes long enough for three blocks, so that it falls on every position of
// a block and across the bytes two blocks share, with reads that end at
// several places: in one piece, and in pieces of 67 and of 130 bytes.  After a
// CR LF at the start, the line-end folding moves it too, across its blocks.
TEST(EscapeEverywhere, GivesThePortableLoopsBytes) {
    const std::vector<int> paths = hexcoat_fuzz::paths();
    if (paths.size() == 1) {
        GTEST_SKIP() << "this processor has no block loop";
    }
    static const struct {
        const char *name;
        const char *form;
    } forms[] = {
        {"pair", "=4A"},
        {"pair_lower_case", "=e9"},
        {"soft_break", "=\n"},
        {"digit_soft_break", "=4\n"},
        {"two_pairs", "=41=42"},
        {"pair_then_soft", "=41=\n"},
        {"equals_equals", "=="},
        {"digit_equals", "=4=41"},
        {"not_hex", "=G1"},
        {"digit_not_hex", "=4G"},
        {"cr_soft_break", "=\r\n"},
        {"digit_cr_soft_break", "=4\r\n"},
        {"cr_lf", "x\r\ny"},
        {"lone_cr", "x\ry"},
    };
    for (const auto &row : forms) {
        for (std::size_t offset = 0; offset < 400; ++offset) {
            const std::string text = std::string(offset >= 200 ? "\r\n" : "") +
                                     std::string(offset % 200, 'a') + row.form +
                                     std::string(200, 'b');
            for (const std::size_t in_size : {IO_SIZE, std::size_t{68}, std::size_t{131}}) {
                for (const bool binary : {false, true}) {
                    hexcoat_fuzz::Setup setup{IO_SIZE, in_size, 0, binary, false};
                    setup.path = PATH_PORTABLE;
                    const std::string portable = run_convert(DECODE, text, setup);
                    for (int path : paths) {
                        setup.path = path;
                        ASSERT_TRUE(run_convert(DECODE, text, setup) == portable)
                            << row.name << " at " << offset % 200
                            << (offset >= 200 ? " after CR LF" : "") << ", by " << path_names[path]
                            << ", reads of " << in_size - 1 << (binary ? ", binary" : "");
                    }
                }
            }
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Texts, Loops, ::testing::ValuesIn(kinds),
                         [](const ::testing::TestParamInfo<TextKind> &tested) {
                             return std::string(tested.param.name);
                         });

} // namespace
