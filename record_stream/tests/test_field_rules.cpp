// The field scanner against the field rules written out plainly: a width
// loop that looks at one character at a time, a copy that stops at the first
// NUL byte, and the three trims applied to the copied text.  Seeded random
// records over the characters that matter (delimiters, white space, NUL and
// high bytes), with every pair of delimiters among them.
#include "field_model.h"
#include "rs_test_support.h"

#include <algorithm>
#include <cstring>
#include <random>

using namespace rstest;
using namespace field_model;

namespace {

// Spaces, commas and double quotes stand in the list twice, so each is drawn with 2 chances in 15.
// The array is filled from a brace list and has no closing NUL, which makes sizeof the exact
// number of choices.
const char kAlphabet[] = {'a', '7', ' ',  ' ', '\t', '\r',   ',',   ',',
                          '"', '"', '\'', ';', '\0', '\xe9', '\xff'};
// A space as delimiter stands for any white space, and 0 makes the NUL byte the delimiter.
const int kDelims[] = {' ', ',', '\t', '"', ';', '\'', 0};

// The length runs from 0 to max_length inclusive, so empty lines occur as well.
std::string random_text(std::mt19937 &rng, size_t max_length) {
    std::string s(rng() % (max_length + 1), ' ');
    for (char &ch : s) {
        ch = kAlphabet[rng() % sizeof kAlphabet];
    }
    return s;
}

class FieldRules : public RsTest {};

TEST_F(FieldRules, ScannerAgreesWithThePlainRules) {
    std::mt19937 rng(20240611);
    for (int round = 0; round < 150; ++round) {
        const int fd = kDelims[rng() % (sizeof kDelims / sizeof kDelims[0])];
        const int td = kDelims[rng() % (sizeof kDelims / sizeof kDelims[0])];
        std::string file;
        for (int line = 0; line < 20; ++line) {
            // Some lines run past the first record capacity (80).
            file += random_text(rng, line % 5 == 0 ? 120 : 30) + "\n";
        }
        RSTREAM *rs = open_delimited(file, fd, td);
        ASSERT_NE(rs, nullptr);
        while (rs_read_record(rs) != nullptr) {
            const std::string record(rs->record_buffer, rs->record_length + 1u);
            uint32_t column = 0;
            // Takes until two have started past the record's end.
            for (int past = 0; past < 2; past += column >= record.size() ? 1 : 0) {
                const bool fixed = rng() % 6 == 0;
                const uint32_t width = fixed ? 1 + rng() % 6 : 0;
                const std::string where = "delimiters " + std::to_string(fd) + "/" +
                                          std::to_string(td) + ", column " +
                                          std::to_string(column) + ", width " +
                                          std::to_string(width) + ", record \"" + record + "\"";
                uint32_t w = 0;
                std::string want;
                if (fixed) {
                    w = column < record.size() ? width : 0;
                    want = model_copy(record, column, w);
                } else {
                    w = model_width(record, column, fd, td);
                    ASSERT_EQ(rs_next_field_width(rs), w) << where;
                    want = model_field(record, column, fd, td);
                }
                const char *got = rs_take_field(rs, static_cast<uint16_t>(width));
                ASSERT_NE(got, nullptr) << where;
                ASSERT_EQ(std::string(got), want) << where;
                for (uint32_t k = static_cast<uint32_t>(want.size()); k <= w; ++k) {
                    ASSERT_EQ(got[k], '\0') << where << ", position " << k;
                }
                if (column < record.size()) {
                    column += w > 1 ? w : 1;
                }
                ASSERT_EQ(rs->column, column) << where;
            }
        }
        ASSERT_EQ(rs_close(rs), 0);
    }
    EXPECT_TRUE(error_calls.empty());
}

// The getters' one-pass takes (a decimal integer, a decimal real, a plain or
// quoted field) against the plain rules, with every field delimiter the
// setter accepts, NUL included, and text delimiters that matter beside it:
// the column, the field count, and the text of a field that converted.
TEST_F(FieldRules, GettersOnePassTakesAgreeWithThePlainRulesForEveryDelimiter) {
    std::mt19937 rng(20270102);
    on_error = substitute("0");
    for (int fd = 0; fd < 128; ++fd) {
        for (const int td : {int(' '), int('"'), 0, fd}) {
            const char pieces[] = {'1', '2', '9', '0', '-', '.', 'e', ' ', '\t', 'x',
                                   static_cast<char>(fd), static_cast<char>(fd),
                                   static_cast<char>(td), '\0'};
            std::string file;
            for (int line = 0; line < 6; ++line) {
                std::string text(rng() % 24, ' ');
                for (char &ch : text) {
                    ch = pieces[rng() % sizeof pieces];
                }
                file += text + "\n";
            }
            RSTREAM *rs = open_delimited(file, fd, td);
            ASSERT_NE(rs, nullptr);
            while (rs_read_record(rs) != nullptr) {
                const std::string record(rs->record_buffer, rs->record_length + 1u);
                uint32_t column = 0;
                for (int k = 0; k < 8; ++k) {
                    const std::string where = "delimiters " + std::to_string(fd) + "/" +
                                              std::to_string(td) + ", field " +
                                              std::to_string(k) + ", record " + quoted(record);
                    const uint32_t w = model_width(record, column, fd, td);
                    const std::string want = model_field(record, column, fd, td);
                    const size_t errors = error_calls.size();
                    switch (k % 4) {
                    case 0:
                        rs_get_int(rs, 10);
                        break;
                    case 1:
                        rs_get_ulong(rs, 10);
                        break;
                    case 2:
                        rs_get_double(rs);
                        break;
                    default:
                        rs_get_string(rs);
                        break;
                    }
                    if (column <= record.size() - 1) {
                        column += w > 1 ? w : 1;
                    }
                    ASSERT_EQ(rs->column, column) << where;
                    ASSERT_EQ(rs->field_number, k + 1) << where;
                    if (error_calls.size() == errors) {
                        ASSERT_EQ(field_text(rs), want) << where;
                    }
                }
            }
            ASSERT_EQ(rs_close(rs), 0);
        }
    }
}

// Each branch of the two shortcuts' contracts (a plain field, a quoted one)
// and the fields they leave to the rule, against the plain rules.
struct EdgeCase {
    // Becomes part of the test's name, so it must be unique and made of letters, digits and
    // underscores.
    const char *name;
    // A std::string and not a char pointer, because some lines contain NUL bytes.
    std::string line; // with its line feed, if any
    int fd;
    int td;
};

class FieldEdges : public RsTest, public ::testing::WithParamInterface<EdgeCase> {};

TEST_P(FieldEdges, EveryFieldAgreesWithThePlainRules) {
    const EdgeCase &c = GetParam();
    RSTREAM *rs = open_delimited(c.line, c.fd, c.td);
    ASSERT_NE(rs, nullptr);
    ASSERT_NE(rs_read_record(rs), nullptr);
    const std::string record(rs->record_buffer, rs->record_length + 1u);
    uint32_t column = 0;
    // Until two takes have started past the record's end.
    for (int k = 0, past = 0; past < 2; ++k, past += column >= record.size() ? 1 : 0) {
        const uint32_t w = model_width(record, column, c.fd, c.td);
        const std::string want = model_field(record, column, c.fd, c.td);
        const char *got = rs_take_field(rs, 0);
        ASSERT_NE(got, nullptr) << "field " << k;
        EXPECT_EQ(std::string(got), want) << "field " << k;
        for (uint32_t j = static_cast<uint32_t>(want.size()); j <= w; ++j) {
            ASSERT_EQ(got[j], '\0') << "field " << k << ", position " << j;
        }
        if (column < record.size()) {
            column += w > 1 ? w : 1;
        }
        EXPECT_EQ(rs->column, column) << "field " << k;
    }
    EXPECT_TRUE(error_calls.empty());
}

INSTANTIATE_TEST_SUITE_P(
    FieldRules, FieldEdges,
    ::testing::Values(EdgeCase{"plain_fields", " a , b,c \n", ',', '"'},
                      EdgeCase{"plain_last_field_without_line_feed", "a,b ", ',', '"'},
                      EdgeCase{"plain_any_white_space", "  a \t b\t\tc  \n", ' ', ' '},
                      EdgeCase{"plain_nul_inside", std::string("a\0b,c\n", 6), ',', '"'},
                      EdgeCase{"plain_nul_as_last_byte", std::string("a,b\0", 4), ',', '"'},
                      EdgeCase{"plain_nul_field_delimiter", std::string("a\0b\n", 5), 0, '"'},
                      EdgeCase{"plain_nul_text_delimiter", std::string("a,b\n", 4), ',', 0},
                      EdgeCase{"quoted_then_field_delimiter", " \"x, y\",\"\",z\n", ',', '"'},
                      EdgeCase{"quoted_last_with_line_feed", "a, \"Hello, World!\"\n", ',', '"'},
                      EdgeCase{"quoted_last_without_line_feed", "a,\" in \"", ',', '"'},
                      EdgeCase{"quoted_then_white_space", "\"a\" ,\"b\"\t,c\n", ',', '"'},
                      EdgeCase{"quoted_then_text", "\"a\"b,\"c\"\"d\",e\n", ',', '"'},
                      EdgeCase{"quoted_unpaired", "\"a,b\n", ',', '"'},
                      EdgeCase{"quoted_repeated_delimiters", "\"\"\"a\"\"\",,b\n", ',', '"'},
                      EdgeCase{"quoted_with_nul", std::string("\"a\0b\",c\n", 8), ',', '"'},
                      EdgeCase{"quoted_any_white_space", "\"a b\" \"c\"\n", ' ', '"'},
                      EdgeCase{"quoted_field_delimiter_as_text_delimiter", "'a','b'\n", '\'', '\''},
                      EdgeCase{"high_bytes", "\xe9,\"\xff\",\xe9\xe9\n", ',', '"'}),
    [](const auto &tested) { return std::string(tested.param.name); });

TEST_F(FieldRules, TrimsAgreeWithThePlainRules) {
    // The record is of no interest. The stream is needed because rs_trim_field and the two
    // delimiter checks take their delimiters from it.
    RSTREAM *rs = open_text("x\n");
    ASSERT_NE(rs, nullptr);
    std::mt19937 rng(7);
    for (int round = 0; round < 3000; ++round) {
        std::string in = random_text(rng, 12);
        // The trims work on C strings, so the text is cut at its first NUL; otherwise the model
        // would see characters that the trims cannot reach.
        in.erase(std::find(in.begin(), in.end(), '\0'), in.end());
        const int fd = kDelims[rng() % (sizeof kDelims / sizeof kDelims[0])];
        const int td = kDelims[rng() % (sizeof kDelims / sizeof kDelims[0])];
        // -23 is the byte 0xe9 read as a signed char (233 - 256). Every seventh round thus trims a
        // high byte that is passed as a negative int.
        const int c = round % 7 == 0 ? -23 : fd;
        rs->field_delimiter = static_cast<int16_t>(fd);
        rs->text_delimiter = static_cast<int16_t>(td);
        char buf[32];
        // The trims are given a writable buffer, so each run starts from a fresh copy. At most 12
        // characters and a NUL fit easily in 32 bytes.
        const auto run = [&](char *(*trim)(char *, int)) {
            std::memcpy(buf, in.c_str(), in.size() + 1);
            return std::string(trim(buf, c));
        };
        std::string back = in;
        // Trimming NUL removes nothing, so 0 is ruled out before characters are compared.
        while (!back.empty() && c != 0 && trim_match(back.back(), c)) {
            back.pop_back();
        }
        EXPECT_EQ(run(rs_trim_trailing), back) << in << " / " << c;
        EXPECT_EQ(run(rs_trim_both), model_trim(in, c)) << in << " / " << c;
        size_t skip = 0;
        while (skip < in.size() && c != 0 && trim_match(in[skip], c)) {
            ++skip;
        }
        EXPECT_EQ(run(rs_trim_leading), in.substr(skip)) << in << " / " << c;
        std::memcpy(buf, in.c_str(), in.size() + 1);
        // The three trims are nested in a fixed order: field delimiter first, then white space,
        // then text delimiter. For ` "a" ,` with comma and quote this goes over ` "a" ` and `"a"`
        // to `a`; another order would leave characters behind.
        EXPECT_EQ(std::string(rs_trim_field(rs, buf)),
                  model_trim(model_trim(model_trim(in, fd), ' '), td))
            << in << " / " << fd << " / " << td;
        // Steps of 13 from -1 visit -1, 12, 25 and so on up to 116. -1 lies outside the
        // characters, and 12 is the form feed, which a space delimiter must match.
        for (int k = -1; k < 129; k += 13) {
            EXPECT_EQ(rs_is_field_delim(rs, k) != 0, delim(k, fd)) << k;
            EXPECT_EQ(rs_is_text_delim(rs, k) != 0, delim(k, td)) << k;
        }
    }
}

} // namespace
