// The C++ layer, record_stream.hpp: ownership, records in a range-for, the
// typed reads, errors as values with their position, repair by callable
// beside a C handler, and fixed-width takes against the library's own.
// Built twice: in the library's test program and, with -fno-exceptions, on
// its own (the parts that need exceptions are left out there).
#include "record_stream.hpp"
#include "rs_test_support.h"

#include <algorithm>

#include <cerrno>
#include <stdexcept>
#include <cstdio>
#include <cstring>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

using namespace rstest;

namespace {

// Fixture for the layer's tests. The layer keeps process-wide state in rs::detail::registry_state,
// so it is replaced by a fresh registry around each test. Without that, a handler or callable left
// by one test could answer the errors of the next.
class CppLayer : public RsTest {
  protected:
    void SetUp() override {
        RsTest::SetUp();
        // Reset after the base set-up, and in TearDown before the base tear-down, so the two steps
        // nest: the layer's state lives inside the life of the base fixture.
        rs::detail::registry_state = rs::detail::registry{};
    }
    void TearDown() override {
        rs::detail::registry_state = rs::detail::registry{};
        RsTest::TearDown();
    }
    // A stream over a new file with comma and double quote as delimiters.
    rs::stream csv(const std::string &bytes) {
        // The checks here are EXPECT and not ASSERT, because a fatal gtest assertion returns
        // without a value and so cannot stand in a function that returns a stream. The stream is
        // moved out of the result, and the caller becomes its owner.
        auto opened = rs::stream::open(temp_file(bytes));
        EXPECT_TRUE(opened.has_value()) << opened.error().message();
        rs::stream s = std::move(*opened);
        EXPECT_TRUE(s.set_field_delimiter(',').has_value());
        EXPECT_TRUE(s.set_text_delimiter('"').has_value());
        return s;
    }
};

// ---- ownership -------------------------------------------------------------------

TEST_F(CppLayer, AStreamClosesInItsDestructorAndMovesOwnership) {
    // Declared outside the block, so that the descriptor can still be tested once the streams in
    // the block are gone.
    int fd = -1;
    {
        rs::stream a = csv("1\n");
        ASSERT_TRUE(a.owns());
        fd = fileno(a.get()->fp);
        ASSERT_TRUE(fd_is_open(fd));
        rs::stream b = std::move(a);
        // A moved-from stream is documented to hold nothing.
        EXPECT_FALSE(a);
        EXPECT_EQ(a.get(), nullptr); // NOLINT(clang-analyzer-cplusplus.Move)
        EXPECT_TRUE(b.owns());
        // The first read goes through the new owner with no read_record() before it: get() fetches
        // the first record by itself.
        EXPECT_EQ(b.get<std::int16_t>().value_or(0), 1);
        rs::stream c;
        c = std::move(b);
        EXPECT_TRUE(fd_is_open(fd)) << "moving closes nothing";
    }
    EXPECT_FALSE(fd_is_open(fd)) << "the last owner closed the file";

    // Four slots: a closed stream's slot is free again.
    std::vector<rs::stream> four;
    // Four open streams fill the table, so the fifth open fails with EMFILE. Dropping one makes
    // room again. The stream opened in the check after that is a temporary and gives its slot back
    // at the end of the statement.
    for (int i = 0; i < 4; ++i) {
        four.push_back(csv("x\n"));
    }
    EXPECT_EQ(rs::stream::open(temp_file("x\n")).error().code(), EMFILE);
    four.pop_back();
    EXPECT_TRUE(rs::stream::open(temp_file("x\n")).has_value());
    four.clear();

    // Move assignment closes what the target held.
    rs::stream d = csv("1\n");
    const int fd_d = fileno(d.get()->fp);
    // The right-hand side opens its file while the old one is still open, so the new file cannot
    // get the number in fd_d. If fd_d is closed afterwards, it was the assignment that closed it.
    d = csv("2\n");
    EXPECT_FALSE(fd_is_open(fd_d));
    EXPECT_EQ(d.get<std::int16_t>().value_or(0), 2);
}

// The object for standard input is a view of rs_in and not an owner. Moving it and destroying both
// objects must leave rs_in valid and at the same position: the layer reads 7, then the C getter
// goes on with 8.
TEST_F(CppLayer, StandardInputIsNeverClosed) {
    feed_stdin("7 8\n");
    {
        rs::stream in = rs::stream::standard_input();
        EXPECT_FALSE(in.owns());
        EXPECT_EQ(in.get(), rs_in);
        EXPECT_EQ(in.get<std::int32_t>().value_or(0), 7);
        rs::stream other = std::move(in);
    }
    EXPECT_TRUE(rs_valid(rs_in));
    EXPECT_EQ(rs_get_int(rs_in, 10), 8) << "rs_in still reads after the object went";
}

TEST_F(CppLayer, OpenKeepsItsOwnCopyOfTheNameAndReportsTheOpensErrno) {
    std::string name = temp_file("1\n");
    auto opened = rs::stream::open(name);
    ASSERT_TRUE(opened.has_value());
    const std::string kept = opened->get()->file_name;
    // Overwrites the caller's string with the same number of characters. Had the stream kept a
    // pointer into it, file_name would now read as a row of x; kept was copied before the change
    // to compare with.
    name.assign(name.size(), 'x');
    EXPECT_EQ(std::string(opened->get()->file_name), kept);

    auto missing = rs::stream::open(missing_file());
    ASSERT_FALSE(missing.has_value());
    // A failed open carries the system's errno instead of one of the library's codes, and its
    // message is the strerror() text. The handler list checked at the end of the test covers this
    // open too.
    EXPECT_TRUE(missing.error().is_system());
    EXPECT_EQ(missing.error().code(), ENOENT);
    EXPECT_EQ(missing.error().message(), std::strerror(ENOENT));

    // A default-constructed stream holds no RSTREAM. Reads on it give back RS_ERR_INVALID_ARGUMENT
    // as a value and do not reach the C handler.
    rs::stream none;
    EXPECT_EQ(none.get<double>().error().code(), RS_ERR_INVALID_ARGUMENT);
    EXPECT_EQ(none.read_record().error().code(), RS_ERR_INVALID_ARGUMENT);
    EXPECT_TRUE(error_calls.empty()) << "an empty object raises nothing on the library";
}

// ---- records ----------------------------------------------------------------------

TEST_F(CppLayer, RangeForReadsEveryRecordAndStopsAtAPendingError) {
    rs::stream s = csv("1,a\n2,b\n3,c\n");
    std::string seen;
    // Each pass reads one record, and the gets in the body take its fields in order. For the first
    // line the body adds "1:1,a:1:a;": the number, the whole text, then the two fields.
    for (auto &record : s) {
        seen += std::to_string(record.number()) + ":" + std::string(record.text()) + ":";
        seen += std::to_string(record.get<std::uint16_t>().value()) + ":";
        seen += std::string(record.get<std::string_view>().value()) + ";";
    }
    EXPECT_EQ(seen, "1:1,a:1:a;2:2,b:2:b;3:3,c:3:c;");
    EXPECT_FALSE(s.pending_error()) << "the end of the input is no error";

    // The loop also ends when an error is pending before the next record. Record 1 reads well, x
    // in record 2 fails and its result is dropped, so the third pass does not start and the count
    // is 2. Once the error is cleared, record 3 is still there to be read.
    rs::stream bad = csv("1\nx\n3\n");
    int records = 0;
    for (auto &record : bad) {
        ++records;
        (void)record.get<std::int16_t>();
    }
    EXPECT_EQ(records, 2) << "the unrepaired error on record 2 ends the loop";
    EXPECT_EQ(bad.pending_error().code(), RS_ERR_INVALID_DATA);
    bad.clear_error();
    EXPECT_EQ(bad.read_record().value(), true);
    EXPECT_EQ(bad.get<std::int16_t>().value(), 3);
    // The end of the input is the value false and not an error, so value() can be called on it.
    EXPECT_EQ(bad.read_record().value(), false);
}

// ---- every type -----------------------------------------------------------------

template <typename T> std::string show(rs::result<T> r) {
    // Turns a result into text, so that reads of different types fit one table. A failed read
    // shows its code, and *r is reached only when there is a value.
    if (!r) {
        return "error " + std::to_string(r.error().code());
    }
    // char needs its own branch: std::to_string would promote it to int and show Y as 89.
    if constexpr (std::is_same_v<T, char>) {
        return std::string(1, *r);
    } else if constexpr (std::is_same_v<T, std::string_view> || std::is_same_v<T, std::string>) {
        // The brackets make an empty text visible as [], apart from a missing one.
        return "[" + std::string(*r) + "]";
    } else if constexpr (std::is_floating_point_v<T>) {
        char buf[64];
        // Nine significant digits tell any two floats apart. 3.14159 read as a float shows as
        // 3.14159012, while a read in double precision would show 3.14159, so the row also proves
        // the width of the getter.
        std::snprintf(buf, sizeof buf, "%.9g", static_cast<double>(*r));
        return buf;
    } else {
        return std::to_string(*r);
    }
}

TEST_F(CppLayer, EachTypeReadsThroughTheGetterOfItsWidth) {
    struct Row {
        const char *name;
        const char *field;
        std::function<std::string(rs::stream &)> read;
        const char *want;
    };
    const std::vector<Row> rows = {
        {"int16 least", "-32768", [](rs::stream &s) { return show(s.get<std::int16_t>()); },
         "-32768"},
        {"short is int16", "32768", [](rs::stream &s) { return show(s.get<short>()); }, "error 7"},
        {"int16 base 16", "7fff", [](rs::stream &s) { return show(s.get<std::int16_t>(16)); },
         "32767"},
        {"uint16 greatest", "65535", [](rs::stream &s) { return show(s.get<std::uint16_t>()); },
         "65535"},
        {"uint16 past", "65536", [](rs::stream &s) { return show(s.get<std::uint16_t>()); },
         "error 7"},
        {"int32 least", "-2147483648", [](rs::stream &s) { return show(s.get<std::int32_t>()); },
         "-2147483648"},
        {"int32 base 0", "0x10", [](rs::stream &s) { return show(s.get<std::int32_t>(0)); }, "16"},
        {"uint32 greatest", "4294967295",
         [](rs::stream &s) { return show(s.get<std::uint32_t>()); }, "4294967295"},
        {"uint32 minus", "-1", [](rs::stream &s) { return show(s.get<std::uint32_t>()); },
         "error 2"},
        {"int64 least", "-9223372036854775808",
         [](rs::stream &s) { return show(s.get<std::int64_t>()); }, "-9223372036854775808"},
        {"int64 past", "9223372036854775808",
         [](rs::stream &s) { return show(s.get<std::int64_t>()); }, "error 7"},
        {"int64 base 16", "7fffffffffffffff",
         [](rs::stream &s) { return show(s.get<std::int64_t>(16)); }, "9223372036854775807"},
        {"uint64 greatest", "18446744073709551615",
         [](rs::stream &s) { return show(s.get<std::uint64_t>()); }, "18446744073709551615"},
        {"uint64 minus", "-1", [](rs::stream &s) { return show(s.get<std::uint64_t>()); },
         "error 2"},
        {"long long is int64", "4294967296", [](rs::stream &s) { return show(s.get<long long>()); },
         "4294967296"},
        // long is the row of its width: 64 bits here, 32 on i386.
        {"long by its width", "4294967296", [](rs::stream &s) { return show(s.get<long>()); },
         sizeof(long) == 8 ? "4294967296" : "error 7"},
        {"unsigned long by its width", "4294967295",
         [](rs::stream &s) { return show(s.get<unsigned long>()); }, "4294967295"},
        {"float", "3.14159", [](rs::stream &s) { return show(s.get<float>()); }, "3.14159012"},
        {"float past", "1e39", [](rs::stream &s) { return show(s.get<float>()); }, "error 7"},
        {"double", "1e308", [](rs::stream &s) { return show(s.get<double>()); }, "1e+308"},
        {"double text after", "2.5x", [](rs::stream &s) { return show(s.get<double>()); },
         "error 2"},
        {"char", " Y ", [](rs::stream &s) { return show(s.get<char>()); }, "Y"},
        {"char high byte", "\xff", [](rs::stream &s) { return show(s.get<char>()); }, "\xff"},
        {"char two", "YZ", [](rs::stream &s) { return show(s.get<char>()); }, "error 2"},
        {"char empty", "", [](rs::stream &s) { return show(s.get<char>()); }, "error 4"},
        {"string_view quoted", "\"a, b\"",
         [](rs::stream &s) { return show(s.get<std::string_view>()); }, "[a, b]"},
        {"string empty", "", [](rs::stream &s) { return show(s.get<std::string>()); }, "[]"},
        {"int16 empty", "", [](rs::stream &s) { return show(s.get<std::int16_t>()); }, "error 4"},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        rs::stream s = csv(std::string(row.field) + ",next\n");
        EXPECT_EQ(row.read(s), row.want);
    }
}

TEST_F(CppLayer, AStringOutlivesTheNextFieldAViewDoesNot) {
    rs::stream s = csv("first,second\n");
    // get<std::string>() copies the characters out of the stream. The next read takes another
    // field, and the copy must still hold the first one.
    const std::string copy = s.get<std::string>().value();
    EXPECT_EQ(s.get<std::string_view>().value(), "second");
    EXPECT_EQ(copy, "first");
}

TEST_F(CppLayer, SixtyFourBitFieldsAreRepairedByTheirBestGuess) {
    rs::stream s = csv("99999999999999999999,-5\n");
    s.on_error([](const rs::fault &f) {
        EXPECT_EQ(f.type, f.field == 1 ? rs::field_type::int64 : rs::field_type::uint64);
        return rs::fix::best_guess();
    });
    EXPECT_EQ(s.get<std::int64_t>().value(), INT64_MAX);
    EXPECT_EQ(s.get<std::uint64_t>().value(), 0u);
}

// ---- sources ---------------------------------------------------------------------

// from_file, from_fd and from_string: the records of "a,1\nb,2\n", a name
// for messages, and what each leaves of the caller's source.
TEST_F(CppLayer, FromFileReadsTheCallersFileAndLeavesItOpen) {
    FILE *fp = popen("printf 'a,1\\nb,2\\n'", "r");
    ASSERT_NE(fp, nullptr);
    {
        auto made = rs::stream::from_file(fp, "printf");
        ASSERT_TRUE(made.has_value()) << made.error().message();
        rs::stream s = std::move(*made);
        EXPECT_TRUE(s.owns());
        EXPECT_STREQ(s.get()->file_name, "printf");
        ASSERT_TRUE(s.set_field_delimiter(',').has_value());
        ASSERT_TRUE(s.read_record().value());
        EXPECT_EQ(s.get<std::string>().value(), "a");
    }
    char line[16];
    ASSERT_NE(std::fgets(line, sizeof line, fp), nullptr); // open, and read on
    EXPECT_STREQ(line, "b,2\n");
    EXPECT_EQ(pclose(fp), 0);
    const auto none = rs::stream::from_file(nullptr);
    ASSERT_FALSE(none.has_value());
    EXPECT_TRUE(none.error().is_system());
    EXPECT_EQ(none.error().code(), EINVAL);
}

TEST_F(CppLayer, FromFdReadsADuplicateAndLeavesTheDescriptorOpen) {
    int ends[2];
    ASSERT_EQ(pipe(ends), 0);
    ASSERT_EQ(write(ends[1], "a,1\nb,2\n", 8), 8);
    close(ends[1]);
    int fd_of_stream = -1;
    {
        auto made = rs::stream::from_fd(ends[0]);
        ASSERT_TRUE(made.has_value()) << made.error().message();
        rs::stream s = std::move(*made);
        EXPECT_STREQ(s.get()->file_name, "(stream)");
        fd_of_stream = fileno(s.get()->fp);
        EXPECT_NE(fd_of_stream, ends[0]);
        ASSERT_TRUE(s.set_field_delimiter(',').has_value());
        int records = 0;
        long sum = 0;
        for (auto &record : s) {
            EXPECT_TRUE(record.skip().has_value());
            sum += record.get<long>().value();
            ++records;
        }
        EXPECT_FALSE(s.pending_error());
        EXPECT_EQ(records, 2);
        EXPECT_EQ(sum, 3);
    }
    EXPECT_FALSE(fd_is_open(fd_of_stream)); // the duplicate is closed with the stream
    EXPECT_TRUE(fd_is_open(ends[0]));
    close(ends[0]);
    const auto bad = rs::stream::from_fd(-1);
    ASSERT_FALSE(bad.has_value());
    EXPECT_TRUE(bad.error().is_system());
    EXPECT_EQ(bad.error().code(), EBADF);
}

// A stream whose callable closes it during a read is closed when the read
// returns, and the descriptor the layer made for it with it.
TEST_F(CppLayer, FromFdClosedByItsCallableClosesTheDuplicateAfterTheRead) {
    int ends[2];
    ASSERT_EQ(pipe(ends), 0);
    ASSERT_EQ(write(ends[1], "x,2\n", 4), 4);
    close(ends[1]);
    auto made = rs::stream::from_fd(ends[0]);
    ASSERT_TRUE(made.has_value());
    rs::stream s = std::move(*made);
    ASSERT_TRUE(s.set_field_delimiter(',').has_value());
    const int fd_of_stream = fileno(s.get()->fp);
    bool open_in_callable = false;
    s.on_error([&](const rs::fault &) {
        EXPECT_TRUE(s.close().has_value());
        open_in_callable = fd_is_open(fd_of_stream); // the read is still going on
        return rs::fix::none();
    });
    EXPECT_FALSE(s.get<std::int16_t>().has_value());
    EXPECT_TRUE(open_in_callable);
    EXPECT_FALSE(s);
    EXPECT_FALSE(fd_is_open(fd_of_stream));
    EXPECT_TRUE(fd_is_open(ends[0]));
    close(ends[0]);
}

TEST_F(CppLayer, FromStringReadsItsOwnCopyNulBytesAndAll) {
    std::string text("a,1\nb,\0x\n3,3", 13);
    auto made = rs::stream::from_string(text, "memory");
    ASSERT_TRUE(made.has_value()) << made.error().message();
    text.assign(text.size(), '9'); // the stream reads its own copy
    rs::stream s = std::move(*made);
    ASSERT_TRUE(s.set_field_delimiter(',').has_value());
    std::vector<std::string> got;
    std::vector<std::string> texts;
    for (auto &record : s) {
        texts.emplace_back(record.text());
        const std::string name(record.get<std::string_view>().value());
        const std::int64_t value = record.get<std::int64_t>().value_or(-1);
        got.push_back(name + "=" + std::to_string(value));
        s.clear_error();
    }
    // The NUL ends the second record's field text, not the record: its
    // number is taken as an empty field.
    EXPECT_EQ(got, (std::vector<std::string>{"a=1", "b=-1", "3=3"}));
    EXPECT_EQ(texts, (std::vector<std::string>{"a,1", std::string("b,\0x", 4), "3,3"}))
        << "the record's text holds its NUL";
    EXPECT_EQ(s.record_number(), 4u);

    auto empty = rs::stream::from_string("");
    ASSERT_TRUE(empty.has_value());
    EXPECT_FALSE(empty->read_record().value());
    EXPECT_FALSE(empty->pending_error());
    // A result held by no variable gives its stream up by *.
    rs::stream direct = *rs::stream::from_string("5\n");
    EXPECT_EQ(direct.get<std::int16_t>().value(), 5);
}

// ---- errors ---------------------------------------------------------------------

TEST_F(CppLayer, AnErrorCarriesItsCodeRecordFieldColumnAndMessage) {
    rs::stream s = csv("1,2,3\n10, 20,  x3, 40\n");
    ASSERT_TRUE(s.read_record().value());
    ASSERT_TRUE(s.read_record().value());
    EXPECT_EQ(s.get<std::int16_t>().value(), 10);
    EXPECT_EQ(s.get<std::int16_t>().value(), 20);
    const rs::result<std::int16_t> r = s.get<std::int16_t>();
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().code(), RS_ERR_INVALID_DATA);
    EXPECT_FALSE(r.error().is_system());
    EXPECT_EQ(r.error().record(), 2u);
    EXPECT_EQ(r.error().field(), 3);
    EXPECT_EQ(r.error().column(), 10) << "the field's first character, counted from 1";
    EXPECT_EQ(r.error().message(), "invalid data at record 2 (line 2), field 3, column 10");
    EXPECT_EQ(s.pending_error().code(), RS_ERR_INVALID_DATA) << "it stays pending, as in C";
    const rs::error later = s.get<std::int16_t>().error();
    EXPECT_EQ(later.message(), r.error().message()) << "a later read meets it where it was";
    EXPECT_EQ(s.pending_error().message(), r.error().message());
    EXPECT_EQ(s.take(2).error().column(), 10);
    s.clear_error();
    EXPECT_EQ(s.get<std::int16_t>().value(), 40);
    ASSERT_EQ(error_calls.size(), 1u) << "the registered C handler saw it once";
    EXPECT_EQ(error_calls[0].field_number, 3);
}

// ---- RFC 4180 files, header rows ---------------------------------------------------

TEST_F(CppLayer, ReadsAnRfc4180FileByItsHeaderNames) {
    rs::stream s = csv("name,\"latitude\",lat\r\n"
                       "\"Oslo, \"\"the\"\" capital\",59.91,x\r\n"
                       "\"two\nlines\",-1.5\r\n"
                       "short\r\n");
    ASSERT_TRUE(s.set_dialect(rs::dialect::rfc4180).has_value());
    ASSERT_EQ(s.read_header().value(), 3u);
    EXPECT_EQ(s.column_names(), (std::vector<std::string>{"name", "latitude", "lat"}));
    std::vector<std::string> seen;
    for (auto &record : s) {
        // By name, in any order, whatever was taken before.
        const auto name = record.get<std::string>("name");
        const auto latitude = record.get<double>("latitude");
        seen.push_back(name.value() + "|" + std::to_string(record.size()) + "|" +
                       std::to_string(record.line()) + "|" +
                       (latitude ? std::to_string(*latitude) : latitude.error().message()));
        s.clear_error();
    }
    EXPECT_EQ(seen, (std::vector<std::string>{
                        "Oslo, \"the\" capital|3|2|59.910000",
                        "two\nlines|2|3|-1.500000",
                        "short|1|5|missing data at record 4 (line 5), field 2, column 6",
                    }));
}

TEST_F(CppLayer, AMissingColumnIsNamedAndMovesNothing) {
    rs::stream s = csv("a,b\n1,2\n");
    const auto before = s.get<std::int16_t>("a");
    ASSERT_FALSE(before.has_value()) << "no header read yet";
    EXPECT_EQ(before.error().column_name(), "a");
    ASSERT_EQ(s.read_header().value(), 2u);
    ASSERT_TRUE(s.read_record().value());
    EXPECT_EQ(s.get<std::int16_t>().value(), 1);
    const auto r = s.get<std::int16_t>("latitude");
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().code(), RS_ERR_INVALID_ARGUMENT);
    EXPECT_EQ(r.error().message(), "invalid argument: no column \"latitude\" at record 2 (line 2)");
    EXPECT_EQ(s.pending_error().code(), 0) << "nothing raised on the stream";
    EXPECT_TRUE(error_calls.empty());
    EXPECT_EQ(s.get<std::int16_t>().value(), 2) << "the stream did not move";
    EXPECT_EQ(s.get<std::int16_t>("a").value(), 1);

    // The error is a value: returned from where its stream went, its name
    // is still there (a freed name shows under ASan).
    const auto lookup = [this] {
        rs::stream t = csv("a\n1\n");
        EXPECT_EQ(t.read_header().value(), 1u);
        EXPECT_TRUE(t.read_record().value());
        return t.get<std::int16_t>("count");
    };
    EXPECT_EQ(lookup().error().message(),
              "invalid argument: no column \"count\" at record 2 (line 2)");
}

TEST_F(CppLayer, AColumnMissingFromAShortRecordIsNamedByItsField) {
    rs::stream s = csv("a,b,c,d\n4\n");
    ASSERT_EQ(s.read_header().value(), 4u);
    ASSERT_TRUE(s.read_record().value());
    const auto d = s.get<std::int16_t>("d");
    ASSERT_FALSE(d.has_value());
    EXPECT_EQ(d.error().message(), "missing data at record 2 (line 2), field 4, column 2");
}

TEST_F(CppLayer, DuplicateHeaderNamesFindTheFirstColumn) {
    rs::stream s = csv("x,x\n1,2\n");
    ASSERT_EQ(s.read_header().value(), 2u);
    ASSERT_TRUE(s.read_record().value());
    EXPECT_EQ(s.get<std::int16_t>("x").value(), 1);
    EXPECT_EQ(s.get<std::int16_t>().value(), 2) << "the field after it comes next";
}

#if RS_HPP_EXCEPTIONS
TEST_F(CppLayer, ValueThrowsTheErrorWhenExceptionsAreOn) {
    rs::stream s = csv("x\n");
    try {
        (void)s.get<std::uint32_t>().value();
        FAIL() << "no exception";
    } catch (const rs::failure &f) {
        EXPECT_EQ(f.error().code(), RS_ERR_INVALID_DATA);
        EXPECT_STREQ(f.what(), "invalid data at record 1 (line 1), field 1, column 1");
    }
    EXPECT_THROW(rs::stream::open(missing_file()).value(), rs::failure);
}

TEST_F(CppLayer, AnExceptionFromTheCallableLeavesTheLibraryAndIsThrownByTheRead) {
    rs::stream s = csv("x,5\n");
    s.on_error([](const rs::fault &) -> rs::fix { throw std::runtime_error("no repair"); });
    EXPECT_THROW((void)s.get<std::int16_t>(), std::runtime_error);
    EXPECT_EQ(s.pending_error().code(), RS_ERR_INVALID_DATA);
    s.clear_error();
    EXPECT_EQ(s.get<std::int16_t>().value(), 5);

    // Run from a getter of the C interface, the callable's exception has no
    // read of the layer to leave by: the error stays, and no later read
    // throws it.
    rs::stream t = csv("x,y,z\n");
    int calls = 0;
    t.on_error([&calls](const rs::fault &) -> rs::fix {
        if (++calls == 1) {
            throw std::runtime_error("no repair");
        }
        return rs::fix::none();
    });
    EXPECT_EQ(rs_get_int(t.get(), 10), 0);
    EXPECT_EQ(rs_error(t.get()), RS_ERR_INVALID_DATA);
    t.clear_error();
    int code = 0;
    EXPECT_NO_THROW(code = t.get<std::int16_t>().error().code()) << "no stale exception";
    EXPECT_EQ(code, RS_ERR_INVALID_DATA);
}

// A callable that repairs or clears before it throws still ends the read:
// the thrown exception is the answer, and the error stays pending (a cleared
// error would have the getter parse the text again, and call the callable
// again, for ever).
TEST_F(CppLayer, ACallableThatThrowsAfterARepairStillEndsTheRead) {
    struct Row {
        const char *name;
        std::function<void(rs::stream &, const rs::fault &)> before_throw;
    };
    const Row rows[] = {
        {"clears the error", [](rs::stream &s, const rs::fault &) { s.clear_error(); }},
        {"substitutes through C",
         [](rs::stream &, const rs::fault &f) { rs_set_field_text(f.c_stream, "7"); }},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        rs::stream s = csv("1,y,2\n");
        int calls = 0;
        s.on_error([&](const rs::fault &f) -> rs::fix {
            if (++calls > 3) {
                return rs::fix::none(); // stops the loop this test would find
            }
            row.before_throw(s, f);
            throw std::runtime_error("no repair");
        });
        EXPECT_EQ(s.get<std::int16_t>().value(), 1);
        EXPECT_THROW((void)s.get<std::int16_t>(), std::runtime_error);
        EXPECT_EQ(calls, 1);
        EXPECT_EQ(s.pending_error().message(),
                  "invalid data at record 1 (line 1), field 2, column 3");
        s.clear_error();
        EXPECT_EQ(s.get<std::int16_t>().value(), 2);
    }
}

} // namespace

// In cpp_layer_noexcept_unit.cpp, built without exceptions.
int noexcept_unit_value(const char *name);
int noexcept_unit_read(const char *name);

namespace {

rs::fix throw_seven(const rs::fault &) { throw 7; }

// A unit built without exceptions linked into this program: its value()
// aborts and this unit's still throws; a callable given here throws from a
// read here, and the callables of both units and the C handler share the one
// registration.
TEST_F(CppLayer, UnitsBuiltWithAndWithoutExceptionsKeepTheirOwnBehaviour) {
    const std::string bad = temp_file("x\n");
    EXPECT_DEATH(
        noexcept_unit_value(bad.c_str()),
        "rs::result::value\\(\\): invalid data at record 1 \\(line 1\\), field 1, column 1");
    rs::set_error_handler(record_error);
    rs::stream s = csv("x,y,z\n");
    s.on_error(&throw_seven);
    EXPECT_EQ(noexcept_unit_read(temp_file("x 2\n")), 302);
    EXPECT_THROW((void)s.get<std::int16_t>(), int) << "field 1";
    s.clear_error();
    s.on_error(nullptr);
    EXPECT_THROW((void)s.get<std::int16_t>().value(), rs::failure) << "field 2";
    s.clear_error();
    EXPECT_EQ(noexcept_unit_read(temp_file("x y\n")), -RS_ERR_INVALID_DATA);
    ASSERT_EQ(error_calls.size(), 2u) << "the C handler behind the dispatcher";
    EXPECT_EQ(error_calls[0].rs, s.get());
}
#else
TEST_F(CppLayer, ValueAbortsWithoutExceptions) {
    static_assert(RS_HPP_EXCEPTIONS == 0, "built with -fno-exceptions");
    rs::stream s = csv("x\n");
    const auto r = s.get<std::uint32_t>();
    EXPECT_EQ(r.error().code(), RS_ERR_INVALID_DATA);
    EXPECT_DEATH(
        (void)r.value(),
        "rs::result::value\\(\\): invalid data at record 1 \\(line 1\\), field 1, column 1");
}
#endif

// ---- repair by callable ------------------------------------------------------------

TEST_F(CppLayer, ACallableSeesTheFaultAndRepairsTheField) {
    rs::stream s = csv("1,  99999,x,, 7\n");
    std::vector<std::string> seen;
    s.on_error([&seen](const rs::fault &f) {
        // Logs record/field/column, the message, the text in brackets and the type as a number.
        // The text is copied into a string, since the log is read after the field has been
        // replaced.
        seen.push_back(std::to_string(f.record) + "/" + std::to_string(f.field) + "/" +
                       std::to_string(f.column) + " " + f.message() + " [" + std::string(f.text) +
                       "] " + std::to_string(int(f.type)));
        if (f.type == rs::field_type::int16) {
            return rs::fix::best_guess();
        }
        if (f.code == RS_ERR_MISSING_DATA) {
            return rs::fix::substitute("-5");
        }
        // A substitute is parsed like the field itself. x becomes 0x1G, which fails and calls the
        // callable again with that text, then 0x1F, which base 0 reads as 31. Both calls report
        // column 11, where the field began in the record.
        return rs::fix::substitute(f.text == "x" ? "0x1G" : "0x1F"); // bad once, then good
    });
    EXPECT_EQ(s.get<std::int16_t>().value(), 1);
    // 99999 does not fit in 16 bits, and the best guess is the nearest limit, 32767.
    EXPECT_EQ(s.get<std::int16_t>().value(), 32767);
    EXPECT_EQ(s.get<std::int32_t>(0).value(), 31);
    EXPECT_EQ(s.get<float>().value(), -5.0f);
    EXPECT_EQ(s.get<char>().value(), '7');
    const std::vector<std::string> want = {
        "1/2/5 data out of range [99999] 0",
        "1/3/11 invalid data [x] 2",
        "1/3/11 invalid data [0x1G] 2",
        "1/4/13 missing data [] 4",
    };
    EXPECT_EQ(seen, want);
    EXPECT_TRUE(error_calls.empty()) << "the C handler saw none of the stream's errors";
    EXPECT_FALSE(s.pending_error());
}

TEST_F(CppLayer, ACallableThatGivesUpLeavesTheErrorAsAValue) {
    rs::stream s = csv("Q,\n");
    int calls = 0;
    s.on_error([&calls](const rs::fault &) {
        ++calls;
        // The first call, for Q, declines to repair. The second, for the empty character field,
        // asks for a best guess.
        return calls == 1 ? rs::fix::none() : rs::fix::best_guess();
    });
    EXPECT_EQ(s.get<std::uint16_t>().error().code(), RS_ERR_INVALID_DATA);
    s.clear_error();
    // The best guess of an empty character field would be refused again: the
    // error stays instead of a loop.
    EXPECT_EQ(s.get<char>().error().code(), RS_ERR_MISSING_DATA);
    EXPECT_EQ(calls, 2);
}

TEST_F(CppLayer, ARetryParsesTheSameTextAgain) {
    rs::stream s = csv("z9\n");
    std::vector<std::string> texts;
    s.on_error([&texts](const rs::fault &f) {
        texts.emplace_back(f.text);
        // The text is stored first, so a size of 1 marks the first call. A retry with the text
        // unchanged fails the same way and comes back here, and then 8 is substituted; hence z9 is
        // logged twice.
        return texts.size() == 1 ? rs::fix::retry() : rs::fix::substitute("8");
    });
    EXPECT_EQ(s.get<std::uint32_t>(16).value(), 8u);
    EXPECT_EQ(texts, (std::vector<std::string>{"z9", "z9"}));
}

TEST_F(CppLayer, TheCHandlerKeepsItsStreamsBesideCallables) {
    // The C handler, registered through the layer, repairs C streams and
    // streams without a callable; each callable sees its own stream only.
    rs::set_error_handler(record_error);
    // The bare on_error is the test support's hook, run by record_error after it has logged the
    // call. The on_error() of a stream is the layer's own method and sets a callable for that
    // stream.
    on_error = substitute("1");
    // This stream and the three after it take up the library's four slots.
    RSTREAM *c_stream = open_csv("x\n");
    rs::stream plain = csv("x\n");
    rs::stream a = csv("x\n");
    rs::stream b = csv("x\n");
    std::string log;
    a.on_error([&log](const rs::fault &) {
        log += "a";
        return rs::fix::substitute("2");
    });
    b.on_error([&log](const rs::fault &) {
        log += "b";
        return rs::fix::substitute("3");
    });
    EXPECT_EQ(rs_get_int(c_stream, 10), 1);
    EXPECT_EQ(plain.get<std::int16_t>().value(), 1);
    // b is read before a, so the log "ba" shows that each callable ran once, for its own stream
    // and in the order of the reads.
    EXPECT_EQ(b.get<std::int16_t>().value(), 3);
    EXPECT_EQ(a.get<std::int16_t>().value(), 2);
    EXPECT_EQ(log, "ba");
    ASSERT_EQ(error_calls.size(), 2u);
    EXPECT_EQ(error_calls[0].rs, c_stream);
    EXPECT_EQ(error_calls[1].rs, plain.get());

    // The null stream's errors go to the C handler too.
    error_calls.clear();
    // The hook is removed first, since the null stream has no field to put a substitute in.
    on_error = nullptr;
    EXPECT_EQ(rs_error(nullptr), EINVAL);
    ASSERT_EQ(error_calls.size(), 1u);
    EXPECT_FALSE(error_calls[0].live);

    // A callable taken away, or gone with its stream, leaves the C handler.
    error_calls.clear();
    a.on_error(nullptr);
    // Assigning an empty stream closes b's file and frees the one slot that c needs. c then sits
    // where b was, and the unchanged log shows that b's callable did not stay behind for it.
    b = rs::stream();
    on_error = substitute("1");
    rs::stream c = csv("x\n");
    EXPECT_EQ(c.get<std::int16_t>().value(), 1);
    EXPECT_EQ(log, "ba");
    EXPECT_EQ(error_calls.size(), 1u);
}

TEST_F(CppLayer, ACallableMovesWithItsStream) {
    rs::stream s = csv("x,y\n");
    int calls = 0;
    s.on_error([&calls](const rs::fault &) {
        ++calls;
        return rs::fix::substitute("4");
    });
    EXPECT_EQ(s.get<std::int16_t>().value(), 4);
    // The callable was set through s, yet the fault in y, read through moved, must reach it as
    // well. The count of 2 covers one fault before the move and one after.
    rs::stream moved = std::move(s);
    EXPECT_EQ(moved.get<std::int16_t>().value(), 4);
    EXPECT_EQ(calls, 2);
}

// A callable that closes, destroys, moves or re-arms its own stream: the read
// in progress finishes on the stream as it was, with the callable's answer,
// and the object is what the callable left (built under the sanitizers too).
TEST_F(CppLayer, ACallableMayCloseDestroyMoveOrRearmItsOwnStream) {
    struct Row {
        const char *name;
        rs::fix answer;
        // What the callable does to its stream (or to the object in slot).
        std::function<void(std::optional<rs::stream> &slot, rs::stream &other)> act;
        const char *read;  // the first read's outcome
        bool slot_holds;   // the object still holds a stream afterwards
        bool file_open;    // the file is still open afterwards
        const char *later; // the next read on whichever object holds the stream
    };
    const std::vector<Row> rows = {
        {"destroyed, giving up", rs::fix::none(),
         [](std::optional<rs::stream> &slot, rs::stream &) { slot.reset(); }, "error 2", false,
         false, ""},
        {"closed, repairing", rs::fix::substitute("6"),
         [](std::optional<rs::stream> &slot, rs::stream &) { EXPECT_TRUE(slot->close()); }, "6",
         false, false, ""},
        {"moved away, giving up", rs::fix::none(),
         [](std::optional<rs::stream> &slot, rs::stream &other) { other = std::move(*slot); },
         "error 2", false, true, "other 5"},
        {"moved away, repairing", rs::fix::substitute("6"),
         [](std::optional<rs::stream> &slot, rs::stream &other) { other = std::move(*slot); }, "6",
         false, true, "other 5"},
        {"another stream assigned over it", rs::fix::none(),
         [this](std::optional<rs::stream> &slot, rs::stream &) { *slot = csv("8\n"); }, "error 2",
         true, false, "slot 8"},
        {"given another callable", rs::fix::substitute("6"),
         [](std::optional<rs::stream> &slot, rs::stream &) {
             slot->on_error([](const rs::fault &) { return rs::fix::substitute("9"); });
         },
         "6", true, true, "slot 5"},
        {"its callable taken away", rs::fix::substitute("6"),
         [](std::optional<rs::stream> &slot, rs::stream &) { slot->on_error(nullptr); }, "6", true,
         true, "slot 5"},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        std::optional<rs::stream> slot(csv("x,5,y\n"));
        rs::stream other;
        const int fd = fileno(slot->get()->fp);
        std::string seen;
        // A capture the callable reads after it acted: it must still be there.
        const std::string tag(40, 't');
        slot->on_error([&, tag](const rs::fault &) {
            row.act(slot, other);
            seen = tag;
            return row.answer;
        });
        // The read runs on a reference that the callable may destroy.
        rs::stream &s = *slot;
        EXPECT_EQ(show(s.get<std::int16_t>()), row.read);
        EXPECT_EQ(seen, tag);
        EXPECT_EQ(slot.has_value() && *slot, row.slot_holds);
        EXPECT_EQ(fd_is_open(fd), row.file_open);
        const std::string later = row.later;
        if (later.rfind("other", 0) == 0) {
            other.clear_error();
            EXPECT_EQ("other " + show(other.get<std::int16_t>()), later);
        } else if (later.rfind("slot", 0) == 0) {
            slot->clear_error();
            EXPECT_EQ("slot " + show(slot->get<std::int16_t>()), later);
        }
    }
    EXPECT_TRUE(error_calls.empty());
}

// An owned stream left open in an object at namespace scope when the program
// exits is closed by the layer before the library closes every stream.
rs::stream left_open_at_exit;

TEST_F(CppLayer, AStreamStillOwnedAtExitIsClosedOnce) {
    const std::string name = temp_file("1\n");
    EXPECT_EXIT(
        {
            left_open_at_exit = rs::stream::open(name).value();
            std::exit(left_open_at_exit.get<std::int16_t>().value_or(0) == 1 ? 3 : 4);
        },
        ::testing::ExitedWithCode(3), "");
}

// ---- every failure reported --------------------------------------------------------

// A read error is no end of input: the loop ends, and the stream tells why,
// to every later read until the error is cleared.
TEST_F(CppLayer, AReadErrorIsNotTheEndOfInput) {
    // Standard input that gives two records, then fails with EIO.
    struct Source {
        std::string bytes = "1\n2\n";
        size_t at = 0;
    };
    cookie_io_functions_t io{};
    io.read = [](void *cookie, char *buf, size_t n) -> ssize_t {
        Source &src = *static_cast<Source *>(cookie);
        if (src.at == src.bytes.size()) {
            errno = EIO;
            return -1;
        }
        const size_t k = std::min(n, src.bytes.size() - src.at);
        std::memcpy(buf, src.bytes.data() + src.at, k);
        src.at += k;
        return static_cast<ssize_t>(k);
    };
    Source source;
    FILE *failing = fopencookie(&source, "r", io);
    ASSERT_NE(failing, nullptr);
    const std::string dir = path("dir");
    ASSERT_EQ(mkdir(dir.c_str(), 0700), 0);

    struct Row {
        const char *name;
        std::function<rs::stream()> make;
        int records;
        int code;
    };
    const std::vector<Row> rows = {
        {"a directory", [&dir] { return rs::stream::open(dir).value(); }, 0, EISDIR},
        {"EIO after two records",
         [failing] {
             rs_in->fp = failing;
             return rs::stream::standard_input();
         },
         2, EIO},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        rs::stream s = row.make();
        int records = 0;
        for (auto &record : s) {
            (void)record;
            ++records;
        }
        EXPECT_EQ(records, row.records);
        const rs::error e = s.pending_error();
        EXPECT_TRUE(e.is_system());
        EXPECT_EQ(e.code(), row.code);
        EXPECT_EQ(e.message(), std::string(std::strerror(row.code)) + " at record " +
                                   std::to_string(row.records + 1) + " (line " +
                                   std::to_string(row.records + 1) + ")");
        const auto again = s.read_record();
        ASSERT_FALSE(again.has_value()) << "a read error, not false for the end";
        EXPECT_EQ(again.error().message(), e.message());
        EXPECT_EQ(s.get<std::int16_t>().error().message(), e.message()) << "and for a field";
        s.clear_error();
        EXPECT_FALSE(s.pending_error());
    }
    rs_in->fp = stdin;
    std::fclose(failing);
    rmdir(dir.c_str());

    rs::stream end = csv("1\n");
    ASSERT_TRUE(end.read_record().value());
    EXPECT_FALSE(end.read_record().value());
    EXPECT_FALSE(end.pending_error()) << "the end of the input stays no error";
}

// A failed read gives the position of the field that failed, from the first
// report to every later one: whatever the callable did, and past the record.
// A field read before any record reads the first one; when there is none,
// the C getter gives its failure value and the end of the input, which must
// not pass for a field.
TEST_F(CppLayer, AFieldReadThatFindsNoRecordFails) {
    const std::string dir = path("dir");
    ASSERT_EQ(mkdir(dir.c_str(), 0700), 0);
    struct Row {
        const char *name;
        std::function<rs::stream()> make;
        std::function<std::string(rs::stream &)> read;
        std::string want;
    };
    const auto empty = [] { return rs::stream::from_string("").value(); };
    const auto directory = [&dir] { return rs::stream::open(dir).value(); };
    const std::vector<Row> rows = {
        {"int16 of no input", empty, [](rs::stream &s) { return show(s.get<std::int16_t>()); },
         "error 4"},
        {"double of no input", empty, [](rs::stream &s) { return show(s.get<double>()); },
         "error 4"},
        {"text of no input", empty, [](rs::stream &s) { return show(s.get<std::string>()); },
         "error 4"},
        {"take of no input", empty, [](rs::stream &s) { return show(s.take(3)); }, "error 4"},
        {"int16 of a directory", directory,
         [](rs::stream &s) { return show(s.get<std::int16_t>()); },
         "error " + std::to_string(EISDIR)},
        {"take of a directory", directory, [](rs::stream &s) { return show(s.take(3)); },
         "error " + std::to_string(EISDIR)},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        rs::stream s = row.make();
        EXPECT_EQ(row.read(s), row.want);
        const auto again = s.read_record();
        EXPECT_FALSE(again.has_value() && *again) << "still no record";
    }
    rs::stream d = directory();
    const rs::error e = d.get<std::int16_t>().error();
    EXPECT_TRUE(e.is_system());
    EXPECT_EQ(d.pending_error().message(), e.message()) << "kept, as a read error of read_record";
    rs::stream none = empty();
    EXPECT_EQ(none.get<std::int16_t>().error().message(),
              "missing data at record 1 (line 1), field 1, column 1");
    rmdir(dir.c_str());
}

TEST_F(CppLayer, AFailedReadReportsWhereTheFieldIs) {
    struct Row {
        const char *name;
        const char *bytes;
        int reads; // fields read before the failing one
        std::function<rs::fix(const rs::fault &)> callable;
        const char *want;
    };
    const std::vector<Row> rows = {
        {"given up", "1,y,2\n", 1, [](const rs::fault &) { return rs::fix::none(); },
         "invalid data at record 1 (line 1), field 2, column 3"},
#if RS_HPP_EXCEPTIONS
        {"thrown", "1,y,2\n", 1,
         [](const rs::fault &) -> rs::fix { throw std::runtime_error("no repair"); },
         "invalid data at record 1 (line 1), field 2, column 3"},
#endif
        {"past the end", "1,2\n", 2, nullptr,
         "missing data at record 1 (line 1), field 3, column 4"},
        {"past the end of a last line", "1,2", 2, nullptr,
         "missing data at record 1 (line 1), field 3, column 4"},
        {"far past the end", "1,2\n", 4, nullptr,
         "missing data at record 1 (line 1), field 5, column 4"},
        {"after a trailing delimiter", "1,2,\n", 2, nullptr,
         "missing data at record 1 (line 1), field 3, column 5"},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        rs::stream s = csv(row.bytes);
        std::vector<std::uint16_t> columns;
        if (row.callable) {
            s.on_error([&row, &columns](const rs::fault &f) {
                columns.push_back(f.column);
                return row.callable(f);
            });
        }
        for (int i = 0; i < row.reads; ++i) {
            (void)s.get<std::string_view>();
        }
        std::string first;
#if RS_HPP_EXCEPTIONS
        try {
            first = s.get<std::int16_t>().error().message();
        } catch (const std::runtime_error &) {
            first = "(thrown)";
        }
#else
        first = s.get<std::int16_t>().error().message();
#endif
        if (first != "(thrown)") {
            EXPECT_EQ(first, row.want);
        }
        EXPECT_EQ(s.pending_error().message(), row.want);
        EXPECT_EQ(s.get<std::int16_t>().error().message(), row.want) << "a later read";
        if (row.callable) {
            EXPECT_EQ(columns, std::vector<std::uint16_t>{3}) << "the fault's column";
        }
    }
}

// A read of the stream inside its own callable would take the next field
// from under the read in progress: it is refused (EBUSY), and the read in
// progress goes on with its own type and position.
TEST_F(CppLayer, AReadInsideTheCallableIsRefused) {
    rs::stream s = csv("1,x,7,8\n");
    std::vector<std::string> inner;
    s.on_error([&s, &inner](const rs::fault &f) {
        if (!inner.empty()) {
            return rs::fix::none();
        }
        s.clear_error();
        const auto r = s.get<double>();
        inner.push_back(r ? "read" : r.error().message());
        inner.push_back(s.take(1).error().is_system() ? "take refused" : "take read");
        inner.push_back(s.read_record().has_value() ? "record read" : "record refused");
        inner.push_back(std::to_string(f.field));
        return rs::fix::best_guess();
    });
    EXPECT_EQ(s.get<std::int16_t>().value(), 1);
    const auto guessed = s.get<std::int16_t>();
    EXPECT_EQ(guessed.value_or(-1), 0) << "the int16 guess of x";
    EXPECT_EQ(inner, (std::vector<std::string>{std::string(std::strerror(EBUSY)) +
                                                   " at record 1 (line 1), field 2",
                                               "take refused", "record refused", "2"}));
    EXPECT_EQ(s.get<std::int16_t>().value_or(-1), 7) << "no field was taken inside";
    EXPECT_EQ(s.get()->field_number, 3);
}

// While the fault's error is still pending, such a read fails with that
// error, as every read on a stream with an error pending does, and takes
// nothing either.
TEST_F(CppLayer, AReadInsideTheCallableFailsWithThePendingError) {
    rs::stream s = csv("x,7\n");
    int inner_code = 0;
    bool inner_system = true;
    s.on_error([&s, &inner_code, &inner_system](const rs::fault &) {
        const auto r = s.get<std::int16_t>();
        inner_code = r ? 0 : r.error().code();
        inner_system = r ? false : r.error().is_system();
        return rs::fix::substitute("5");
    });
    EXPECT_EQ(s.get<std::int16_t>().value_or(-1), 5);
    EXPECT_EQ(inner_code, RS_ERR_INVALID_DATA);
    EXPECT_FALSE(inner_system);
    EXPECT_EQ(s.get<std::int16_t>().value_or(-1), 7) << "no field was taken inside";
}

// A callable that closes its stream and retries: the read finishes on the
// stream as it was, which is then closed.  A copy survives that; a view
// into the freed buffer is not handed out.
TEST_F(CppLayer, NoViewOutlivesTheStreamItsCallableClosed) {
    struct Row {
        const char *name;
        std::function<std::string(rs::stream &)> read;
        std::string want;
    };
    const std::string wide(30, 'w');
    const std::vector<Row> rows = {
        {"string", [](rs::stream &s) { return show(s.get<std::string>()); }, "[" + wide + "]"},
        {"string_view", [](rs::stream &s) { return show(s.get<std::string_view>()); }, "error 1"},
        {"take", [](rs::stream &s) { return show(s.take(30)); }, "error 1"},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        std::optional<rs::stream> slot(csv("a," + wide + "\n"));
        const int fd = fileno(slot->get()->fp);
        ASSERT_EQ(slot->get<std::string_view>().value(), "a") << "the field buffer exists";
        slot->on_error([&slot](const rs::fault &f) {
            EXPECT_EQ(f.code, RS_ERR_NO_MEMORY);
            EXPECT_TRUE(slot->close());
            return rs::fix::retry();
        });
        rs::stream &s = *slot;
        rs_fault_arm(1, 0); // the field buffer's growth fails once
        EXPECT_EQ(row.read(s), row.want);
        EXPECT_FALSE(fd_is_open(fd)) << "closed when the read returned";
        rs_fault_arm(0, 0);
    }
}

// ---- fixed-width takes and skips --------------------------------------------------

// take() and skip_width() against the library's own fixed-width take and
// advance, on the same lines and widths: the same text, column, field count
// and error.
TEST_F(CppLayer, FixedWidthTakesFollowTheLibrarysRule) {
    struct Row {
        const char *name;
        std::string bytes;
        std::vector<int> widths; // a take of that width; negative, a skip
    };
    const std::vector<Row> rows = {
        {"widths past the end", "abcdef\n", {2, 3, 4, 2, 1}},
        {"untrimmed", "  a , b\"\n", {3, 4, 3}},
        {"a NUL ends the text", std::string("ab\0cd\n", 6), {4, 2}},
        {"before the first record", "xyz\n", {1, 5}},
        {"at the end of input", "", {3}},
        {"a last line without LF", "abc", {2, 2, 2}},
        {"skips between takes", "abcdefgh\n", {2, -3, 2, -9, 1}},
        {"wider than the field buffer", std::string(100, 'q') + "\n", {90, 20}},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        RSTREAM *model = open_text(row.bytes);
        // Each row opens the same bytes twice, once for the library and once for the layer. s only
        // borrows its stream, so both are closed by hand at the end of the pass, which keeps two
        // of the four slots in use at a time.
        rs::stream s = rs::stream::borrow(open_text(row.bytes));
        ASSERT_NE(model, nullptr);
        ASSERT_TRUE(s);
        // The std::string makes this a comparison of the characters and not of two pointers. In
        // that row no record is read beforehand, so the first take must fetch it on both sides.
        const bool read_first = row.name != std::string("before the first record");
        if (read_first) {
            rs_read_record(model);
            (void)s.read_record();
        }
        for (int width : row.widths) {
            SCOPED_TRACE(width);
            std::string want;
            std::string got;
            if (width > 0) {
                // The positions the rule defines: the text and its cleared tail.
                const bool within =
                    model->record_number == 0 || model->column <= model->record_length;
                const size_t defined = (within ? size_t(width) : 0) + 1;
                const char *t = rs_take_field(model, static_cast<uint16_t>(width));
                want = t != nullptr ? t : "(none)";
                auto r = s.take(static_cast<uint16_t>(width));
                got = r ? std::string(*r) : "error";
                if (t != nullptr) {
                    EXPECT_EQ(std::memcmp(model->field_buffer, s.get()->field_buffer, defined), 0)
                        << "the buffer's tail is cleared alike";
                }
            } else {
                // A negative entry is a skip of that many columns: -3 advances by 3. want and got
                // both stay empty, and the checks that count are those of the position below.
                rs_advance_field(model, static_cast<uint16_t>(-width));
                EXPECT_TRUE(s.skip_width(static_cast<uint16_t>(-width)).has_value());
            }
            // Where the library returns a null pointer, the layer must give an empty text as a
            // value. A failed result would have put "error" in got and would not match.
            if (want == "(none)") {
                want = "";
            }
            EXPECT_EQ(got, want);
            // Compared after each step and not just at the end of the row, so that a difference
            // shows at the width that caused it.
            EXPECT_EQ(s.get()->column, model->column);
            EXPECT_EQ(s.get()->field_number, model->field_number);
            EXPECT_EQ(s.get()->record_number, model->record_number);
            EXPECT_EQ(rs_error(s.get()), rs_error(model));
        }
        rs_close(s.get());
        rs_close(model);
    }
}

TEST_F(CppLayer, TakesAndSkipsRefuseAnOutputStreamAndAPendingError) {
    auto out = rs::stream::open(temp_file(""), "w");
    ASSERT_TRUE(out.has_value());
    EXPECT_EQ(out->take(2).error().code(), RS_ERR_INVALID_MODE);
    EXPECT_EQ(out->skip_width(2).error().code(), RS_ERR_INVALID_MODE);

    rs::stream s = csv("a,b,c,d\n");
    ASSERT_TRUE(s.read_record().value()) << "a skip reads no record, as rs_skip_fields";
    // skip() returns how many fields it really passed. Two are skipped, c is read, and then a skip
    // of 5 finds just d and returns 1.
    EXPECT_EQ(s.skip(2).value(), 2);
    EXPECT_EQ(s.get<std::string_view>().value(), "c");
    EXPECT_EQ(s.skip(5).value(), 1);
    // Raised directly on the C stream under the object. The layer has to find the pending error
    // there, and both calls return it instead of moving on.
    rs_raise_error(s.get(), RS_ERR_INVALID_DATA);
    EXPECT_EQ(s.skip().error().code(), RS_ERR_INVALID_DATA);
    EXPECT_EQ(s.take(1).error().code(), RS_ERR_INVALID_DATA);
}

} // namespace

namespace {

// The C loop's answer for one field: the value as text, or the error code.
template <typename T> std::string c_answer(T value, RSTREAM *s) {
    if (const int code = rs_error(s); code != 0) {
        rs_clear_error(s);
        return "error " + std::to_string(code);
    }
    if constexpr (std::is_same_v<T, const char *>) {
        return std::string("[") + value + "]";
    } else if constexpr (std::is_same_v<T, char>) {
        return std::string(1, value);
    } else {
        return std::to_string(value);
    }
}

template <typename T> std::string cpp_answer(rs::stream &s, const rs::result<T> &r) {
    if (!r.has_value()) {
        s.clear_error();
        return "error " + std::to_string(r.error().code());
    }
    if constexpr (std::is_same_v<T, std::string_view>) {
        return "[" + std::string(*r) + "]";
    } else if constexpr (std::is_same_v<T, char>) {
        return std::string(1, *r);
    } else {
        return std::to_string(*r);
    }
}

} // namespace

// The layer against the C loop it stands for, on seeded random records: each
// field read as a random type through get<T>() and through the type's C
// getter, error or value, record by record, in both dialects.
TEST_F(CppLayer, EveryReadAgreesWithTheCLoopOnRandomRecords) {
    const char *const pieces[] = {"0",
                                  "-1",
                                  "32767",
                                  "-32769",
                                  "65536",
                                  "4294967296",
                                  "1e39",
                                  "2.5",
                                  "-0.0",
                                  "0x1f",
                                  "x",
                                  "",
                                  " 7 ",
                                  "\"a,b\"",
                                  "\"q\"\"r\"",
                                  "Y",
                                  "YZ",
                                  "\xe9",
                                  "18446744073709551616",
                                  "-9223372036854775808",
                                  "1e-50"};
    for (const int dialect : {RS_DIALECT_PLAIN, RS_DIALECT_RFC4180}) {
        for (std::uint32_t seed = 1; seed <= 20; ++seed) {
            SCOPED_TRACE("dialect " + std::to_string(dialect) + " seed " + std::to_string(seed));
            std::uint32_t state = seed;
            const auto next = [&state](std::uint32_t n) {
                state = state * 1103515245u + 12345u;
                return (state >> 16) % n;
            };
            std::string bytes;
            std::vector<std::vector<int>> types;
            for (int r = 0; r < 8; ++r) {
                types.emplace_back();
                const std::uint32_t fields = next(6);
                for (std::uint32_t f = 0; f < fields + 1; ++f) {
                    bytes += (f > 0 ? "," : "");
                    bytes += pieces[next(std::size(pieces))];
                }
                for (std::uint32_t f = 0; f < fields + 2; ++f) {
                    types.back().push_back(static_cast<int>(next(10)));
                }
                bytes += "\n";
            }
            RSTREAM *c = open_csv(bytes);
            ASSERT_NE(c, nullptr);
            ASSERT_EQ(rs_set_dialect(c, dialect), 0);
            rs::stream s = csv(bytes);
            ASSERT_TRUE(s.set_dialect(static_cast<rs::dialect>(dialect)).has_value());
            for (const std::vector<int> &record : types) {
                ASSERT_NE(rs_read_record(c), nullptr);
                ASSERT_TRUE(s.read_record().value());
                for (const int type : record) {
                    std::string want;
                    std::string got;
                    switch (type) {
                    case 0:
                        want = c_answer(rs_get_int(c, 10), c);
                        got = cpp_answer(s, s.get<std::int16_t>());
                        break;
                    case 1:
                        want = c_answer(rs_get_uint(c, 10), c);
                        got = cpp_answer(s, s.get<std::uint16_t>());
                        break;
                    case 2:
                        want = c_answer(rs_get_long(c, 0), c);
                        got = cpp_answer(s, s.get<std::int32_t>(0));
                        break;
                    case 3:
                        want = c_answer(rs_get_ulong(c, 10), c);
                        got = cpp_answer(s, s.get<std::uint32_t>());
                        break;
                    case 4:
                        want = c_answer(rs_get_int64(c, 10), c);
                        got = cpp_answer(s, s.get<std::int64_t>());
                        break;
                    case 5:
                        want = c_answer(rs_get_uint64(c, 10), c);
                        got = cpp_answer(s, s.get<std::uint64_t>());
                        break;
                    case 6:
                        want = c_answer(rs_get_float(c), c);
                        got = cpp_answer(s, s.get<float>());
                        break;
                    case 7:
                        want = c_answer(rs_get_double(c), c);
                        got = cpp_answer(s, s.get<double>());
                        break;
                    case 8:
                        want = c_answer(static_cast<char>(rs_get_char(c)), c);
                        got = cpp_answer(s, s.get<char>());
                        break;
                    default:
                        want = c_answer(rs_get_string(c), c);
                        got = cpp_answer(s, s.get<std::string_view>());
                        break;
                    }
                    ASSERT_EQ(got, want) << "record " << c->record_number << " field "
                                         << c->field_number << " type " << type;
                    ASSERT_EQ(s.field_number(), c->field_number);
                    ASSERT_EQ(s.get()->column, c->column);
                }
                ASSERT_EQ(s.record_text(),
                          std::string_view(c->record_buffer, std::strlen(c->record_buffer)));
            }
            EXPECT_EQ(rs_read_record(c), nullptr);
            EXPECT_FALSE(s.read_record().value());
            rs_close(c);
        }
    }
}
