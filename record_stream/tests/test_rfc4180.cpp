// The RFC 4180 dialect: a table of named rows for each of its rules, the
// dialect's interface (rs_set_dialect, rs_field_count, rs_record_line), the
// getters on its fields, and a differential test against Python's csv module
// on seeded random files that csv.writer wrote.
#include "field_model.h"
#include "rs_test_support.h"

#include <random>
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <cstdlib>
#include <unistd.h>
#include <fstream>
#include <sstream>
#include <exception>
#include <iostream>

using namespace rstest;

namespace {

using Records = std::vector<std::vector<std::string>>;

// Every record of rs with its fields as rs_get_string gives them, each as
// many as rs_field_count says; a malformed field comes out as the handler's
// substitute, "!" and the raw text it saw.
Records read_all(RSTREAM *rs, std::vector<uint32_t> *lines = nullptr) {
    Records records;
    while (rs_read_record(rs) != nullptr) {
        if (lines != nullptr) {
            lines->push_back(rs_record_line(rs));
        }
        std::vector<std::string> fields;
        const int count = rs_field_count(rs);
        for (int k = 0; k < count; ++k) {
            fields.emplace_back(rs_get_string(rs));
        }
        records.push_back(fields);
        // Nothing is left after the fields counted.
        EXPECT_EQ(rs_skip_fields(rs, 1), 0) << "record " << rs->record_number;
    }
    return records;
}

void mark_malformed(RSTREAM *rs) {
    const std::string text = "!" + field_text(rs);
    rs_set_field_text(rs, text.c_str());
}

struct Row {
    const char *name;
    std::string input;
    int fd;
    int td;
    Records want;
    std::vector<uint32_t> lines; // rs_record_line of each record
    int errors;                  // RS_ERR_INVALID_DATA raised for malformed fields
};

class Rfc4180Rows : public RsTest, public ::testing::WithParamInterface<Row> {};

TEST_P(Rfc4180Rows, ReadAsTheRulesSay) {
    const Row &row = GetParam();
    RSTREAM *rs = open_delimited(row.input, row.fd, row.td);
    ASSERT_NE(rs, nullptr);
    ASSERT_EQ(rs_set_dialect(rs, RS_DIALECT_RFC4180), 0);
    on_error = mark_malformed;
    std::vector<uint32_t> lines;
    EXPECT_EQ(read_all(rs, &lines), row.want);
    EXPECT_EQ(lines, row.lines);
    EXPECT_EQ(rs_field_count(rs), 0); // the read that met the end
    ASSERT_EQ(static_cast<int>(error_calls.size()), row.errors);
    for (const Call &c : error_calls) {
        EXPECT_EQ(c.code, RS_ERR_INVALID_DATA);
    }
}

const std::string kBom = "\xEF\xBB\xBF";

INSTANTIATE_TEST_SUITE_P(
    Rfc4180, Rfc4180Rows,
    ::testing::Values(
        // The four cases that the plain format reads differently.
        Row{"doubled_text_delimiter", "3,\"say \"\"hi\"\"\"\n", ',', '"', {{"3", "say \"hi\""}}, {1}, 0},
        Row{"quoted_line_feed", "1,\"a\nb\",2\n3\n", ',', '"', {{"1", "a\nb", "2"}, {"3"}}, {1, 3}, 0},
        Row{"tab_empty_field", "John\t\tSmith\n", '\t', '"', {{"John", "", "Smith"}}, {1}, 0},
        Row{"byte_order_mark", kBom + "name,x\n1,2\n", ',', '"', {{"name", "x"}, {"1", "2"}}, {1, 2}, 0},
        // Rule 1: every field delimiter ends one field.
        Row{"space_delimiter_no_runs", "a  b \n", ' ', '"', {{"a", "", "b", ""}}, {1}, 0},
        Row{"trailing_delimiter", "a,\n,\n", ',', '"', {{"a", ""}, {"", ""}}, {1, 2}, 0},
        Row{"semicolon_and_apostrophe", "'a;b';c\n", ';', '\'', {{"a;b", "c"}}, {1}, 0},
        // Rule 2: text delimiters.
        Row{"quoted_crlf_kept", "1,\"a\r\nb\"\r\n2\r\n", ',', '"', {{"1", "a\r\nb"}, {"2"}}, {1, 3}, 0},
        Row{"quoted_lone_cr_kept", "\"a\rb\",c\n", ',', '"', {{"a\rb", "c"}}, {1}, 0},
        Row{"quoted_field_delimiter", "\"a,b\",\"\"\n", ',', '"', {{"a,b", ""}}, {1}, 0},
        Row{"only_doubled", "\"\"\"\"\"\"\n", ',', '"', {{"\"\""}}, {1}, 0},
        Row{"record_over_three_lines", "\"a\n\nb\",c\nd\n", ',', '"', {{"a\n\nb", "c"}, {"d"}}, {1, 4}, 0},
        Row{"quoted_line_end_at_the_first_buffer_limit", "\"" + std::string(77, 'x') + "\ny\",z\n", ',', '"', {{std::string(77, 'x') + "\ny", "z"}}, {1}, 0},
        Row{"bom_then_quoted", kBom + "\"a\",b\n", ',', '"', {{"a", "b"}}, {1}, 0},
        // Rule 3: malformed fields are raised with their raw text.
        Row{"text_after_closing_delimiter", "\"ab\"c,d\n", ',', '"', {{"!\"ab\"c", "d"}}, {1}, 1},
        Row{"blank_after_closing_delimiter", "\"a\" ,b\n", ',', '"', {{"!\"a\" ", "b"}}, {1}, 1},
        Row{"unterminated_at_end_of_input", "x\na,\"bc\nd\n", ',', '"', {{"x"}, {"a", "!\"bc\nd\n"}}, {1, 2}, 1},
        // Rule 4: unquoted fields are their bytes.
        Row{"text_delimiter_inside_is_data", "a\"b,c\"\n", ',', '"', {{"a\"b", "c\""}}, {1}, 0},
        Row{"blank_before_text_delimiter", " \"a\",b\n", ',', '"', {{" \"a\"", "b"}}, {1}, 0},
        Row{"no_text_delimiter", "\"a,b\"\n", ',', ' ', {{"\"a", "b\""}}, {1}, 0},
        Row{"crlf_line_end", "a,b\r\nc\r\n", ',', '"', {{"a", "b"}, {"c"}}, {1, 2}, 0},
        Row{"lone_cr_is_data", "a\rb\n", ',', '"', {{"a\rb"}}, {1}, 0},
        Row{"cr_at_end_of_input", "a,b\r", ',', '"', {{"a", "b"}}, {1}, 0},
        Row{"last_line_without_line_end", "a,\"b\"", ',', '"', {{"a", "b"}}, {1}, 0},
        Row{"high_bytes", "\xe9,\"\xff\"\n", ',', '"', {{"\xe9", "\xff"}}, {1}, 0},
        // Rule 5: spaces are part of a field.
        Row{"spaces_kept", "a, b ,\" c \"\n", ',', '"', {{"a", " b ", " c "}}, {1}, 0},
        // Rule 8: an empty line is a record without fields, as in Python.
        Row{"empty_lines", "a\n\n\r\nb\n", ',', '"', {{"a"}, {}, {}, {"b"}}, {1, 2, 3, 4}, 0},
        Row{"empty_quoted_field", "\"\"\n", ',', '"', {{""}}, {1}, 0},
        Row{"empty_input", "", ',', '"', {}, {}, 0},
        Row{"byte_order_mark_alone", kBom, ',', '"', {}, {}, 0},
        Row{"byte_order_mark_then_line_end", kBom + "\n", ',', '"', {{}}, {1}, 0}),
    [](const auto &tested) { return std::string(tested.param.name); });

class Rfc4180 : public RsTest {};

TEST_F(Rfc4180, SetDialectIsASetterLikeTheOthers) {
    RSTREAM *rs = open_csv("\"a,b\",c\n\"a,b\",c\n");
    ASSERT_NE(rs, nullptr);
    EXPECT_EQ(rs_set_dialect(rs, 2), RS_ERR_INVALID_ARGUMENT);
    EXPECT_EQ(rs_set_dialect(rs, -1), RS_ERR_INVALID_ARGUMENT);
    ASSERT_EQ(error_calls.size(), 1u); // the second meets the first pending
    rs_clear_error(rs);
    // Refused values changed nothing: the plain format trims the quotes.
    EXPECT_STREQ(rs_get_string(rs), "a,b");
    // A pending error is not consulted, and the change waits for the next
    // record.
    rs_raise_error(rs, RS_ERR_INVALID_DATA);
    EXPECT_EQ(rs_set_dialect(rs, RS_DIALECT_RFC4180), 0);
    rs_clear_error(rs);
    EXPECT_EQ(rs_field_count(rs), 2); // still the plain record
    ASSERT_NE(rs_read_record(rs), nullptr);
    EXPECT_EQ(rs_field_count(rs), 2);
    EXPECT_STREQ(rs_get_string(rs), "a,b");
    EXPECT_STREQ(rs_get_string(rs), "c");

    error_calls.clear();
    errno = 0;
    EXPECT_EQ(rs_set_dialect(nullptr, RS_DIALECT_PLAIN), EINVAL);
    EXPECT_EQ(rs_field_count(nullptr), -1);
    EXPECT_EQ(rs_record_line(nullptr), 0u);
    ASSERT_EQ(error_calls.size(), 3u);
    for (const Call &c : error_calls) {
        EXPECT_EQ(c.rs, nullptr);
        EXPECT_EQ(c.code, EINVAL);
    }
}

TEST_F(Rfc4180, DialectSetBeforeTheFirstReadSplitsTheFirstRecord) {
    // The getter reads the first record itself.
    RSTREAM *rs = open_csv("\"x\"\"y\",\"1\n2\"\n");
    ASSERT_NE(rs, nullptr);
    ASSERT_EQ(rs_set_dialect(rs, RS_DIALECT_RFC4180), 0);
    EXPECT_STREQ(rs_get_string(rs), "x\"y");
    EXPECT_STREQ(rs_get_string(rs), "1\n2");
    EXPECT_EQ(rs_record_line(rs), 1u);
    EXPECT_EQ(rs_read_record(rs), nullptr);
    EXPECT_EQ(rs_record_line(rs), 3u);
    // A closed stream's slot starts afresh.
    ASSERT_EQ(rs_close(rs), 0);
    rs = open_csv("\"a,b\"\n");
    ASSERT_NE(rs, nullptr);
    EXPECT_EQ(rs_record_line(rs), 0u);
    EXPECT_STREQ(rs_get_string(rs), "a,b");
    EXPECT_EQ(rs_field_count(rs), 1);
}

// rs_field_count in the plain format: what a loop of rs_get_string takes.
struct CountRow {
    const char *name;
    std::string input;
    int fd;
    int td;
};

class PlainFieldCount : public RsTest, public ::testing::WithParamInterface<CountRow> {};

TEST_P(PlainFieldCount, IsWhatALoopOfGetStringTakes) {
    const CountRow &row = GetParam();
    RSTREAM *rs = open_delimited(row.input, row.fd, row.td);
    ASSERT_NE(rs, nullptr);
    EXPECT_EQ(rs_field_count(rs), 0); // before the first record
    while (rs_read_record(rs) != nullptr) {
        const int count = rs_field_count(rs);
        rs_get_string(rs); // taken or not, the count is the record's
        EXPECT_EQ(rs_field_count(rs), count);
        int taken = 1;
        while (rs->column <= rs->record_length) {
            rs_get_string(rs);
            ++taken;
        }
        EXPECT_EQ(count, taken) << quoted(rs->record_buffer);
    }
    EXPECT_EQ(rs_field_count(rs), 0); // after the end
}

INSTANTIATE_TEST_SUITE_P(
    Rfc4180, PlainFieldCount,
    ::testing::Values(CountRow{"commas", "a,b\na,b,\n\n,\nx", ',', '"'},
                      CountRow{"quoted", "\"a,b\",c\n\"unpaired,d\n", ',', '"'},
                      CountRow{"any_white_space", "  a \t b\t\tc  \n\n", ' ', ' '},
                      CountRow{"nul_delimiter", std::string("1\0002\0\n\0\n", 7), 0, '"'}),
    [](const auto &tested) { return std::string(tested.param.name); });

TEST_F(Rfc4180, GettersConvertTheExactTextAsToday) {
    RSTREAM *rs = open_csv(" 12 ,\" -7\",\" x \", 2.5 ,12 3,\"\"\n");
    ASSERT_NE(rs, nullptr);
    ASSERT_EQ(rs_set_dialect(rs, RS_DIALECT_RFC4180), 0);
    EXPECT_EQ(rs_get_int(rs, 10), 12);
    EXPECT_EQ(rs_get_long(rs, 10), -7);
    EXPECT_EQ(rs_get_char(rs), 'x');
    EXPECT_EQ(rs_get_double(rs), 2.5);
    EXPECT_TRUE(error_calls.empty());
    EXPECT_EQ(rs_get_int(rs, 10), 0);
    EXPECT_EQ(rs_error(rs), RS_ERR_INVALID_DATA);
    EXPECT_EQ(error_calls.back().field, "12 3");
    rs_clear_error(rs);
    EXPECT_EQ(rs_get_uint(rs, 10), 0u);
    EXPECT_EQ(rs_error(rs), RS_ERR_MISSING_DATA);
}

TEST_F(Rfc4180, MalformedFieldFollowsTheRepairProtocol) {
    RSTREAM *rs = open_csv("1,\"2\"x,3\n\"4\n");
    ASSERT_NE(rs, nullptr);
    ASSERT_EQ(rs_set_dialect(rs, RS_DIALECT_RFC4180), 0);
    EXPECT_EQ(rs_get_int(rs, 10), 1);
    // Without a repair the getter fails and the error stays.
    EXPECT_EQ(rs_get_int(rs, 10), 0);
    ASSERT_EQ(error_calls.size(), 1u);
    EXPECT_EQ(error_calls[0].code, RS_ERR_INVALID_DATA);
    EXPECT_EQ(error_calls[0].field, "\"2\"x");
    EXPECT_EQ(error_calls[0].field_number, 2);
    EXPECT_STREQ(rs_get_string(rs), "");
    rs_clear_error(rs);
    EXPECT_EQ(rs_get_int(rs, 10), 3);
    // A repair is parsed as the field: a best guess of an unterminated one.
    on_error = [](RSTREAM *s) { rs_guess_int(s); };
    ASSERT_NE(rs_read_record(rs), nullptr);
    EXPECT_EQ(rs_record_line(rs), 2u);
    EXPECT_EQ(rs_get_int(rs, 10), 0);
    EXPECT_EQ(error_calls.back().field, "\"4\n");
    EXPECT_EQ(rs_error(rs), 0);
}

// A record past the largest record buffer is lost whole, as an over-long
// line: the rest of it is dropped by the quote scan, so that the records
// after it are read whatever text delimiters the dropped bytes hold, and
// their lines are counted.
struct LostRow {
    const char *name;
    std::string input;
    Records want;
    std::vector<uint32_t> lines;
};

void PrintTo(const LostRow &row, std::ostream *os) { *os << row.name; }

class Rfc4180LostRecord : public RsTest, public ::testing::WithParamInterface<LostRow> {};

TEST_P(Rfc4180LostRecord, RecordsAfterItAreRead) {
    const LostRow &row = GetParam();
    RSTREAM *rs = open_csv(row.input);
    ASSERT_NE(rs, nullptr);
    ASSERT_EQ(rs_set_dialect(rs, RS_DIALECT_RFC4180), 0);
    on_error = clear_error();
    std::vector<uint32_t> lines;
    EXPECT_EQ(read_all(rs, &lines), row.want);
    EXPECT_EQ(lines, row.lines);
    ASSERT_EQ(error_calls.size(), 1u);
    EXPECT_EQ(error_calls[0].code, RS_ERR_NO_MEMORY);
}

std::string repeated(const std::string &piece, int times) {
    std::string s;
    for (int k = 0; k < times; ++k) {
        s += piece;
    }
    return s;
}

INSTANTIATE_TEST_SUITE_P(
    Rfc4180, Rfc4180LostRecord,
    ::testing::Values(
        LostRow{"quoted_over_many_lines", "a,b\n\"" + repeated("123456789\n", 7000) + "\",z\nc,d\n",
                {{"a", "b"}, {"c", "d"}}, {1, 7003}},
        LostRow{"closing_delimiter_in_the_rest_of_its_line",
                "a,b\n\"" + std::string(70000, 'x') + "\",z\nc,d\n\"q\",e\n",
                {{"a", "b"}, {"c", "d"}, {"q", "e"}}, {1, 3, 4}},
        LostRow{"text_goes_on_past_the_rest_of_its_line",
                "a,b\n\"" + std::string(70000, 'x') + "\nm\n\",z\nc,d\n", {{"a", "b"}, {"c", "d"}},
                {1, 5}},
        LostRow{"text_opens_in_the_rest_of_its_line",
                std::string(70000, 'x') + ",\"a\nb\"\nc,d\n", {{"c", "d"}}, {3}},
        LostRow{"whole_short_lines_fill_the_buffer", "\"" + repeated("a\n", 40000) + "\",x\nc,d\n",
                {{"c", "d"}}, {40002}},
        LostRow{"byte_order_mark_then_quoted",
                kBom + "\"" + std::string(70000, 'x') + "\n\",z\nc,d\n", {{"c", "d"}}, {3}}),
    [](const auto &tested) { return std::string(tested.param.name); });

// A file whose read fails once, with EAGAIN, when it stands at byte cut.
struct CutOnce {
    std::string bytes;
    size_t cut;
    size_t at = 0;
    bool failed = false;
    static ssize_t read(void *cookie, char *buf, size_t size) {
        auto *c = static_cast<CutOnce *>(cookie);
        if (!c->failed && c->at == c->cut) {
            c->failed = true;
            errno = EAGAIN;
            return -1;
        }
        size_t n = std::min(size, c->bytes.size() - c->at);
        if (!c->failed && c->at < c->cut) {
            n = std::min(n, c->cut - c->at);
        }
        std::memcpy(buf, c->bytes.data() + c->at, n);
        c->at += n;
        return static_cast<ssize_t>(n);
    }
};

struct CutDropRow {
    const char *name;
    const char *cut_after; // the cut comes just after the first of these
};

void PrintTo(const CutDropRow &row, std::ostream *os) { *os << row.name; }

class Rfc4180CutDrop : public RsTest, public ::testing::WithParamInterface<CutDropRow> {};

// The drop of a record lost inside text delimiters, cut short by a read
// error in a line where the text closes and opens again: the next read goes
// on from where the scan stood, not as if the line began in text.
TEST_P(Rfc4180CutDrop, GoesOnWhereTheScanStood) {
    const std::string lost = "\"" + std::string(70000, 'x') + "\nyy\",\"more\nq\",z\n";
    CutOnce source{"a,b\n" + lost + "c,d\n", 0};
    source.cut = source.bytes.find(GetParam().cut_after) + std::strlen(GetParam().cut_after);
    FILE *f =
        fopencookie(&source, "r", cookie_io_functions_t{CutOnce::read, nullptr, nullptr, nullptr});
    ASSERT_NE(f, nullptr);
    RSTREAM *rs = rs_open_stream(f, "cut", "r");
    ASSERT_NE(rs, nullptr);
    ASSERT_EQ(rs_set_field_delim(rs, ','), 0);
    ASSERT_EQ(rs_set_text_delim(rs, '"'), 0);
    ASSERT_EQ(rs_set_dialect(rs, RS_DIALECT_RFC4180), 0);
    on_error = clear_error();
    Records records;
    std::vector<uint32_t> lines;
    for (int cleared = 0; cleared < 2; ++cleared) {
        Records more = read_all(rs, &lines);
        records.insert(records.end(), more.begin(), more.end());
        ASSERT_EQ(ferror(f) != 0, cleared == 0) << "the cut is met once";
        rs_clear_error(rs);
    }
    EXPECT_EQ(records, (Records{{"a", "b"}, {"c", "d"}}));
    EXPECT_EQ(lines, (std::vector<uint32_t>{1, 5}));
    ASSERT_EQ(rs_close(rs), 0);
    std::fclose(f);
}

INSTANTIATE_TEST_SUITE_P(Rfc4180, Rfc4180CutDrop,
                         ::testing::Values(CutDropRow{"JustAfterTheClosingQuote", "yy\""},
                                           CutDropRow{"AfterTheFieldDelimiter", "yy\","},
                                           CutDropRow{"InTheReopenedText", "mo"}),
                         [](const auto &tested) { return std::string(tested.param.name); });

// A read error in the first record, the byte-order mark read or not: the
// record goes on after it with the mark dropped once, as without the cut.
struct CutMarkRow {
    const char *name;
    std::string input;
    size_t cut;
    Records want;
};

void PrintTo(const CutMarkRow &row, std::ostream *os) { *os << row.name; }

class Rfc4180CutMark : public RsTest, public ::testing::WithParamInterface<CutMarkRow> {};

TEST_P(Rfc4180CutMark, MarkDroppedOnce) {
    const CutMarkRow &row = GetParam();
    CutOnce source{row.input, row.cut};
    FILE *f =
        fopencookie(&source, "r", cookie_io_functions_t{CutOnce::read, nullptr, nullptr, nullptr});
    ASSERT_NE(f, nullptr);
    RSTREAM *rs = rs_open_stream(f, "cut", "r");
    ASSERT_NE(rs, nullptr);
    ASSERT_EQ(rs_set_field_delim(rs, ','), 0);
    ASSERT_EQ(rs_set_text_delim(rs, '"'), 0);
    ASSERT_EQ(rs_set_dialect(rs, RS_DIALECT_RFC4180), 0);
    Records records = read_all(rs);
    ASSERT_NE(ferror(f), 0) << "the cut is met";
    rs_clear_error(rs);
    Records more = read_all(rs);
    records.insert(records.end(), more.begin(), more.end());
    EXPECT_EQ(records, row.want);
    ASSERT_EQ(rs_close(rs), 0);
    std::fclose(f);
}

INSTANTIATE_TEST_SUITE_P(
    Rfc4180, Rfc4180CutMark,
    ::testing::Values(
        CutMarkRow{"in_the_mark", kBom + "\"a\nb\"\n", 2, {{"a\nb"}}},
        CutMarkRow{"just_after_the_mark", kBom + "\"a\nb\"\n", 3, {{"a\nb"}}},
        CutMarkRow{"second_mark_is_data", kBom + kBom + ",\"a\nb\"\nc\n", 11,
                   {{kBom, "a\nb"}, {"c"}}}),
    [](const auto &tested) { return std::string(tested.param.name); });

// The one-pass integer take with NUL as the field delimiter, once the field
// buffer exists: it put the column one too far.
TEST_F(Rfc4180, NulDelimiterInTheOnePassIntegerTake) {
    RSTREAM *rs = open_text("12\n12\n");
    ASSERT_NE(rs, nullptr);
    ASSERT_EQ(rs_set_field_delim(rs, 0), 0);
    for (int record = 1; record <= 2; ++record) {
        ASSERT_NE(rs_read_record(rs), nullptr);
        EXPECT_EQ(rs_get_int(rs, 10), 12) << "record " << record;
        EXPECT_EQ(rs->column, 3) << "record " << record;
        EXPECT_EQ(rs_skip_fields(rs, 5), 1) << "record " << record;
    }
}

// The dialect's split against the rules written out one character at a
// time (field_model.h), on seeded random records over the characters that
// matter, with several delimiter pairs: each field's text and end, the count,
// and the malformed fields raised.
TEST_F(Rfc4180, SplitAgreesWithTheModel) {
    const char alphabet[] = {'a', ' ', '\t', ',', ';', '"', '"', '\'', '\n', '\r', '\xe9', '\0'};
    const std::pair<int, int> delimiters[] = {{',', '"'}, {';', '\''}, {'\t', '"'},
                                              {' ', '"'}, {',', ' '},   {'"', '"'}};
    std::mt19937 rng(4180);
    for (int round = 0; round < 200; ++round) {
        const auto [fd, td] = delimiters[round % 6];
        std::string file(rng() % 200, ' ');
        for (char &ch : file) {
            ch = alphabet[rng() % sizeof alphabet];
        }
        RSTREAM *rs = open_delimited(file, fd, td);
        ASSERT_NE(rs, nullptr);
        ASSERT_EQ(rs_set_dialect(rs, RS_DIALECT_RFC4180), 0);
        on_error = clear_error();
        while (rs_read_record(rs) != nullptr) {
            const std::string t(rs->record_buffer, rs_state(rs)->text_length);
            const std::string where = "delimiters " + std::to_string(fd) + "/" +
                                      std::to_string(td) + ", record " + quoted(t);
            int count = 0;
            for (uint32_t c = 0; !t.empty() && c <= t.size(); ++count) {
                const field_model::RfcField want =
                    field_model::rfc_model_field(t, rs->record_length, c, fd, td);
                const size_t errors = error_calls.size();
                const char *got = rs_take_field(rs, 0);
                ASSERT_NE(got, nullptr) << where;
                EXPECT_EQ(std::string(got), want.text) << where << ", column " << c;
                EXPECT_EQ(error_calls.size() - errors, want.malformed ? 1u : 0u) << where;
                ASSERT_EQ(rs->column, want.next) << where;
                c = want.next;
            }
            EXPECT_EQ(rs_field_count(rs), count) << where;
        }
        ASSERT_EQ(rs_close(rs), 0);
    }
}

// ---- Against Python's csv module ------------------------------------------------

std::string unhex(const std::string &hex) {
    std::string bytes;
    for (size_t k = 0; k + 1 < hex.size(); k += 2) {
        bytes += static_cast<char>(std::stoi(hex.substr(k, 2), nullptr, 16));
    }
    return bytes;
}

TEST_F(Rfc4180, ReadsWhatPythonsCsvWriterWroteAsCsvReaderDoes) {
    const std::string dir = path("csv_peer");
    constexpr int kCases = 300;
    const test_support::Command peer(
        {RS_PYTHON, RS_CSV_PEER, "20270102", std::to_string(kCases), dir});
    const std::string command = std::string(RS_PYTHON) + " " + RS_CSV_PEER + " 20270102 " +
                                std::to_string(kCases) + " " + dir;
    bool wrote = false;
    try {
        const test_support::Outcome run = test_support::run(peer);
        wrote = test_support::exited_with(run, 0);
        if (!wrote) {
            std::cerr << run.err;
        }
    } catch (const std::exception &) {
        // no such program: skipped below
    }
    if (!wrote) {
        GTEST_SKIP() << "no Python to compare with: " << command;
    }
    for (int k = 0; k < kCases; ++k) {
        const std::string base = dir + "/case_" + std::to_string(k);
        std::ifstream rows(base + ".rows");
        std::string tag;
        int fd = 0;
        int td = 0;
        rows >> tag >> fd >> td;
        Records want;
        int n = 0;
        while (rows >> tag >> n) {
            std::vector<std::string> fields;
            for (int f = 0; f < n; ++f) {
                std::string hex;
                rows >> tag;
                std::getline(rows, hex);
                fields.push_back(unhex(hex.substr(hex.empty() ? 0 : 1)));
            }
            want.push_back(fields);
        }
        const std::string path = base + ".csv";
        RSTREAM *rs = rs_open(path.c_str(), "r");
        ASSERT_NE(rs, nullptr) << base;
        ASSERT_EQ(rs_set_field_delim(rs, fd), 0);
        ASSERT_EQ(rs_set_text_delim(rs, td), 0);
        ASSERT_EQ(rs_set_dialect(rs, RS_DIALECT_RFC4180), 0);
        EXPECT_EQ(read_all(rs), want) << path;
        rs_close(rs);
        std::remove(path.c_str());
        std::remove((base + ".rows").c_str());
    }
    ::rmdir(dir.c_str());
    EXPECT_TRUE(error_calls.empty());
}

} // namespace
