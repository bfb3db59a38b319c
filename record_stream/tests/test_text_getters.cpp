// rs_get_char, rs_get_string and str_to_char.
#include "rs_test_support.h"

#include <cerrno>
#include <cstring>

using namespace rstest;

namespace {

class TextGetters : public RsTest {};

TEST_F(TextGetters, CharAndStringFromAProbeLine) {
    RSTREAM *rs = open_csv("-1, 1, 99999, -99999, 3.14159, 3.14159265, Y, \"Hello, World!\"\n");
    ASSERT_NE(rs, nullptr);
    ASSERT_NE(rs_read_record(rs), nullptr);
    // Skipping six fields leaves the seventh, Y, as the next one read, so the getters below must
    // report fields 7 and 8.
    ASSERT_EQ(rs_skip_fields(rs, 6), 6);
    EXPECT_EQ(rs_get_char(rs), 89);
    EXPECT_EQ(rs->field_number, 7);
    const char *s = rs_get_string(rs);
    EXPECT_STREQ(s, "Hello, World!");
    // The returned pointer is the stream's own field buffer, not a copy, so a later getter that
    // fills the buffer changes the text behind it.
    EXPECT_EQ(s, rs->field_buffer);
    EXPECT_EQ(rs->field_number, 8);
    EXPECT_TRUE(error_calls.empty());
    EXPECT_TRUE(warning_calls.empty());
}

struct CharCase {
    const char *name;
    const char *line; // one field, comma and double quote as delimiters
    // -1 is ambiguous: it comes back for a failure, for the byte 0xFF and for a quoted field of
    // blanks. Only the error code separates these.
    int16_t value;
    int error; // left pending, no repair
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// CharCase; without it a failing case would print as raw bytes.
void PrintTo(const CharCase &c, std::ostream *os) {
    *os << c.name << ": " << quoted(c.line) << " gives " << c.value << ", error " << c.error;
}

class GetChar : public RsTest, public ::testing::WithParamInterface<CharCase> {};

// No handler repairs anything here, so a bad field is reported once and its error stays pending.
// The field is consumed either way, hence field number 1 in every case.
TEST_P(GetChar, WithoutRepair) {
    const CharCase &c = GetParam();
    RSTREAM *rs = open_csv(c.line);
    ASSERT_NE(rs, nullptr);
    EXPECT_EQ(rs_get_char(rs), c.value);
    EXPECT_EQ(rs_error(rs), c.error);
    EXPECT_EQ(error_calls.size(), c.error ? 1u : 0u);
    if (c.error) {
        EXPECT_EQ(error_calls[0].code, c.error);
        EXPECT_EQ(error_calls[0].field_number, 1);
    }
    EXPECT_EQ(rs->field_number, 1);
}

// Bytes are read as signed: 0xE9 is 233, and 233 - 256 = -23. Blanks are skipped both outside and
// inside the quotes, but a second non-blank character makes the field invalid. Quoted blanks count
// as data and give -1 without an error, while a field with nothing in it is missing data.
INSTANTIATE_TEST_SUITE_P(Cases, GetChar,
                         ::testing::Values(CharCase{"Letter", "Y\n", 89, 0},
                                           CharCase{"QuotedWithBlanks", " \" Y \" \n", 89, 0},
                                           CharCase{"Digit", "7,x\n", '7', 0},
                                           CharCase{"HighByte", "\xe9\n", -23, 0},
                                           CharCase{"ByteFF", "\xff\n", -1, 0},
                                           CharCase{"QuotedBlanksOnly", "\"  \"\n", -1, 0},
                                           CharCase{"TwoLetters", "AB\n", -1, RS_ERR_INVALID_DATA},
                                           CharCase{"TwoWords", "A B\n", -1, RS_ERR_INVALID_DATA},
                                           CharCase{"Empty", ",x\n", -1, RS_ERR_MISSING_DATA},
                                           CharCase{"EmptyLine", "\n", -1, RS_ERR_MISSING_DATA}),
                         [](const ::testing::TestParamInfo<CharCase> &i) {
                             // This becomes part of the test's name, so each case name must be
                             // unique and free of blanks and punctuation.
                             return std::string(i.param.name);
                         });

TEST_F(TextGetters, CharRepairIsJudgedAgain) {
    RSTREAM *rs = open_csv("AB,,z\n");
    ASSERT_NE(rs, nullptr);
    // The handler's replacement text is converted in place of the field, so the getter returns 65
    // for "A" and the error is gone afterwards.
    on_error = substitute("A");
    EXPECT_EQ(rs_get_char(rs), 65);
    ASSERT_EQ(error_calls.size(), 1u);
    EXPECT_EQ(error_calls[0].code, RS_ERR_INVALID_DATA);
    EXPECT_EQ(error_calls[0].field, "AB");
    EXPECT_EQ(rs_error(rs), 0);
    EXPECT_EQ(field_text(rs), "A");

    // A bad substitute is raised again; the next one is accepted.
    error_calls.clear();
    // Field 2 is empty, which raises missing data; "xy" then raises invalid data, "" raises
    // missing data again, and "N" converts to 78. That makes three handler calls for one getter
    // call.
    on_error = substitute_each({"xy", "", "N"});
    EXPECT_EQ(rs_get_char(rs), 78);
    ASSERT_EQ(error_calls.size(), 3u);
    EXPECT_EQ(error_calls[0].code, RS_ERR_MISSING_DATA);
    EXPECT_EQ(error_calls[1].code, RS_ERR_INVALID_DATA);
    EXPECT_EQ(error_calls[1].field, "xy");
    EXPECT_EQ(error_calls[2].code, RS_ERR_MISSING_DATA);
    EXPECT_EQ(error_calls[2].field, "");
    EXPECT_EQ(field_text(rs), "N");
    // Retrying works on the same field, so the field number stays at 2 throughout.
    for (const Call &c : error_calls)
        EXPECT_EQ(c.field_number, 2);
    // The repairs took nothing from the input: the next getter finds the third field.
    EXPECT_EQ(rs_get_char(rs), 'z');
}

TEST_F(TextGetters, CharPastTheLastFieldIsMissingData) {
    RSTREAM *rs = open_csv("a\n");
    ASSERT_NE(rs, nullptr);
    EXPECT_EQ(rs_get_char(rs), 'a');
    on_error = substitute("N");
    // The record has one field, so this call counts itself as field 2 and raises missing data
    // instead of going on to another record. The handler can still supply a value.
    EXPECT_EQ(rs_get_char(rs), 78);
    ASSERT_EQ(error_calls.size(), 1u);
    EXPECT_EQ(error_calls[0].code, RS_ERR_MISSING_DATA);
    EXPECT_EQ(error_calls[0].field_number, 2);
}

TEST_F(TextGetters, CharErrorLeftPendingStopsLaterGetters) {
    RSTREAM *rs = open_csv("AB,c,d\n");
    ASSERT_NE(rs, nullptr);
    EXPECT_EQ(rs_get_char(rs), -1);
    EXPECT_EQ(rs_error(rs), RS_ERR_INVALID_DATA);
    // With an error pending, a getter returns its failure value at once: no field is consumed, no
    // handler is called, and the field number stays at 1.
    EXPECT_EQ(rs_get_char(rs), -1);
    const char *s = rs_get_string(rs);
    EXPECT_STREQ(s, "");
    EXPECT_NE(s, rs->field_buffer); // the library's own empty text
    EXPECT_EQ(rs->field_number, 1);
    EXPECT_EQ(error_calls.size(), 1u);
    EXPECT_TRUE(warning_calls.empty());
    rs_clear_error(rs);
    // Clearing the error resumes after the failed field; "AB" is not read again.
    EXPECT_EQ(rs_get_char(rs), 'c');
}

TEST_F(TextGetters, GettersRefuseOutputAndInvalidStreams) {
    EXPECT_EQ(rs_get_char(rs_out), -1);
    EXPECT_EQ(rs_error(rs_out), RS_ERR_INVALID_MODE);
    // Cleared so that the next check proves rs_get_string raises the error itself rather than
    // leaving the earlier one in place.
    rs_clear_error(rs_out);
    EXPECT_STREQ(rs_get_string(rs_out), "");
    EXPECT_EQ(rs_error(rs_out), RS_ERR_INVALID_MODE);
    EXPECT_EQ(rs_out->field_number, 0);
    EXPECT_EQ(rs_get_char(nullptr), -1);
    EXPECT_STREQ(rs_get_string(nullptr), "");
    // The last call is the one to look at, because the refusals on rs_out were recorded before it.
    // A null stream is still reported, with a null pointer.
    EXPECT_EQ(error_calls.back().rs, nullptr);
    EXPECT_TRUE(warning_calls.empty());
}

TEST_F(TextGetters, EmptyStringIsAWarningOnly) {
    RSTREAM *rs = open_csv("a,,b\n");
    ASSERT_NE(rs, nullptr);
    EXPECT_STREQ(rs_get_string(rs), "a");
    const char *s = rs_get_string(rs);
    EXPECT_STREQ(s, "");
    // An empty field is a real result and lives in the field buffer, unlike the empty text
    // returned while an error is pending.
    EXPECT_EQ(s, rs->field_buffer);
    // The column is the zero-based offset of the next field: 2 after "a,", then 3 after the second
    // comma.
    EXPECT_EQ(rs->column, 3);
    ASSERT_EQ(warning_calls.size(), 1u);
    EXPECT_EQ(warning_calls[0].rs, rs);
    EXPECT_EQ(warning_calls[0].code, RS_WARN_EMPTY);
    EXPECT_EQ(warning_calls[0].field_number, 2);
    EXPECT_EQ(rs_warning(rs), RS_WARN_EMPTY);
    EXPECT_EQ(rs_error(rs), 0);
    // A pending warning, unlike a pending error, does not stop the next getter.
    EXPECT_STREQ(rs_get_string(rs), "b");
    EXPECT_EQ(warning_calls.size(), 1u);
    EXPECT_TRUE(error_calls.empty());
}

TEST_F(TextGetters, StringPastTheLastFieldDoesNotMoveTheColumn) {
    RSTREAM *rs = open_csv("a\n");
    ASSERT_NE(rs, nullptr);
    EXPECT_STREQ(rs_get_string(rs), "a");
    // After the last field the column stands one past the record length, here 2 + 1. Further reads
    // leave it there, yet each still counts a field and warns.
    EXPECT_EQ(rs->column, 3);
    EXPECT_EQ(rs->record_length, 2);
    EXPECT_STREQ(rs_get_string(rs), "");
    EXPECT_EQ(rs->field_number, 2);
    EXPECT_EQ(rs->column, 3);
    ASSERT_EQ(warning_calls.size(), 1u);
    EXPECT_EQ(warning_calls[0].field_number, 2);
    EXPECT_STREQ(rs_get_string(rs), "");
    EXPECT_EQ(rs->field_number, 3);
    EXPECT_EQ(warning_calls.size(), 2u);
    EXPECT_TRUE(error_calls.empty());
}

TEST_F(TextGetters, StringAfterTheEndOfInputClearsTheEndFlag) {
    RSTREAM *rs = open_csv("x\n");
    ASSERT_NE(rs, nullptr);
    ASSERT_NE(rs_read_record(rs), nullptr);
    EXPECT_EQ(rs_read_record(rs), nullptr);
    ASSERT_NE(rs->flags & RS_FLAG_EOF, 0);
    EXPECT_STREQ(rs_get_string(rs), "");
    EXPECT_EQ(warning_calls.size(), 1u);
    // The end flag survives the first getter after the failed read and is dropped by the second,
    // so a caller must test it before reading on.
    EXPECT_NE(rs->flags & RS_FLAG_EOF, 0);
    EXPECT_EQ(rs->column, 1);
    EXPECT_STREQ(rs_get_string(rs), "");
    EXPECT_EQ(warning_calls.size(), 2u);
    EXPECT_EQ(rs->flags & RS_FLAG_EOF, 0);
    EXPECT_EQ(rs->field_number, 2);
    EXPECT_TRUE(error_calls.empty());
}

TEST_F(TextGetters, GettersOnAnEmptyInputMeetTheEndSilently) {
    RSTREAM *a = open_csv("");
    ASSERT_NE(a, nullptr);
    // No record has been read yet, so the getter reads one itself and meets the end. The flag is
    // the only sign of it: -1 comes with neither error nor warning.
    EXPECT_EQ(rs_get_char(a), -1);
    EXPECT_NE(a->flags & RS_FLAG_EOF, 0);
    EXPECT_EQ(a->record_number, 1u);
    EXPECT_EQ(rs_error(a), 0);

    RSTREAM *b = open_csv("");
    ASSERT_NE(b, nullptr);
    const char *s = rs_get_string(b);
    EXPECT_STREQ(s, "");
    EXPECT_NE(s, b->field_buffer);
    EXPECT_NE(b->flags & RS_FLAG_EOF, 0);
    EXPECT_EQ(b->record_number, 1u);
    // Meeting the end this way does not count as a field.
    EXPECT_EQ(b->field_number, 0);
    EXPECT_EQ(rs_error(b), 0);
    EXPECT_TRUE(error_calls.empty());
    EXPECT_TRUE(warning_calls.empty());
}

TEST_F(TextGetters, StringKeepsBlanksInsideQuotes) {
    RSTREAM *rs = open_csv("\" a b \", \"\xe9\"\n");
    ASSERT_NE(rs, nullptr);
    // Quotes protect blanks for the string getter, whereas rs_get_char skips them.
    EXPECT_STREQ(rs_get_string(rs), " a b ");
    EXPECT_STREQ(rs_get_string(rs), "\xe9");
}

// A NUL byte in a record ends the text of its field there; the column still
// moves past the whole field, up to and over its delimiter, quotes included.
TEST_F(TextGetters, NulEndsTheFieldTextNotTheField) {
    const struct {
        // Built with an explicit length, since a string made from a plain literal would stop at
        // the first NUL.
        std::string record;
        const char *first;
        // For the third row: 2 blanks, 8 digits, the NUL, a blank and the comma make 13. In the
        // fifth, the comma between quotes after the NUL does not delimit, so the field runs on to
        // offset 8.
        int column; // after the first field
        const char *second;
    } table[] = {
        {std::string("ab\0cd,ef\n", 9), "ab", 6, "ef"},
        {std::string("\"a\0b\",c\n", 8), "a", 6, "c"},
        {std::string("  12345678\0 ,9\n", 15), "12345678", 13, "9"},
        {std::string("abcdefghijklmnopqrstu\0vw,z\n", 27), "abcdefghijklmnopqrstu", 25, "z"},
        {std::string("x\0\"y,z\",w\n", 10), "x", 8, "w"},
        {std::string("a,b\0\n", 5), "a", 2, "b"},
    };
    for (const auto &t : table) {
        RSTREAM *rs = open_csv(t.record);
        ASSERT_NE(rs, nullptr);
        EXPECT_STREQ(rs_get_string(rs), t.first) << t.first;
        EXPECT_EQ(rs->column, t.column) << t.first;
        EXPECT_STREQ(rs_get_string(rs), t.second) << t.first;
        EXPECT_EQ(rs_error(rs), 0);
        rs_close(rs);
    }
}

TEST(StrToChar, Table) {
    const struct {
        const char *text;
        int16_t value;
        // Zero means that nothing was converted, even when blanks were passed over. This tells "
        // " from "\xff": both give -1, but the latter ends at 1. An end short of the terminator
        // shows that text is left, as with "ab".
        ptrdiff_t end; // offset of *end from text
    } table[] = {{"   ", -1, 0},   {"", -1, 0},       {" x y", 'x', 2}, {"\t\r\nz", 'z', 4},
                 {"\xe9", -23, 1}, {"\xa0 ", -96, 1}, {"\xff", -1, 1},  {"ab", 'a', 1}};
    for (const auto &t : table) {
        char *end = nullptr;
        // A nonzero value is planted first, so the zero found below proves that the function
        // resets errno even when it converts nothing.
        errno = EDOM;
        EXPECT_EQ(str_to_char(t.text, &end), t.value) << t.text;
        EXPECT_EQ(end - t.text, t.end) << t.text;
        EXPECT_EQ(errno, 0);
        // The end pointer is optional, and leaving it out does not change the value.
        EXPECT_EQ(str_to_char(t.text, nullptr), t.value);
    }
}

} // namespace
