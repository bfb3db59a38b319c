// Input that pushes the 16-bit limits: very long lines, huge sizes, NUL and
// high bytes inside lines, columns near 65535.
#include "rs_test_support.h"

#include <csignal>
#include <cstdio>
#include <cstring>
#include <pthread.h>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

using namespace rstest;

namespace {

class BadInput : public RsTest {};

// A line longer than the largest record buffer (65534) is never a record,
// whole or in part: the read raises RS_ERR_NO_MEMORY and drops the line.
// Each row reads the file with or without a handler that clears the error,
// and the lines come out in the order given, with their record numbers.
struct LongLineCase {
    const char *name;
    std::string input;
    bool handler_clears;
    // What each read gives: the text, or "" with the error pending (no
    // handler) or the end of input.
    std::vector<std::string> reads;
    std::vector<uint32_t> numbers; // record_number after each read
};

class LongLine : public RsTest, public ::testing::WithParamInterface<LongLineCase> {};

const std::string kLong(70000, 'x');
const std::string kHuge(5 << 20, 'x');

TEST_P(LongLine, IsDroppedWholeAndTheReadGoesOnWithTheNextLine) {
    const LongLineCase &c = GetParam();
    RSTREAM *rs = open_text(c.input);
    ASSERT_NE(rs, nullptr);
    if (c.handler_clears) {
        on_error = clear_error();
    }
    std::vector<std::string> got;
    std::vector<uint32_t> numbers;
    for (size_t k = 0; k < c.reads.size(); ++k) {
        const char *r = rs_read_record(rs);
        got.push_back(r != nullptr ? r : "");
        numbers.push_back(rs->record_number);
        if (r == nullptr && rs_error(rs) == RS_ERR_NO_MEMORY) {
            // The line is gone and the record empty, the error pending.
            EXPECT_EQ(rs->record_length, 0) << "read " << k;
            EXPECT_STREQ(rs->record_buffer, "") << "read " << k;
            EXPECT_EQ(rs_get_string(rs), std::string()) << "read " << k;
            rs_clear_error(rs);
        }
    }
    EXPECT_EQ(got, c.reads);
    EXPECT_EQ(numbers, c.numbers);
    ASSERT_FALSE(error_calls.empty());
    for (const Call &call : error_calls) {
        EXPECT_EQ(call.code, RS_ERR_NO_MEMORY);
    }
    // 80 + 20 k stays at or below 65534: the last capacity reached is 65520.
    EXPECT_EQ(rs->record_capacity, 65520);
}

INSTANTIATE_TEST_SUITE_P(
    BadInput, LongLine,
    ::testing::Values(
        // A read loop with a clearing handler sees every other record.
        LongLineCase{"first_handler_clears",
                     kLong + "\nnext\nlast\n",
                     true,
                     {"next", "last", ""},
                     {2, 3, 4}},
        LongLineCase{
            "middle_handler_clears", "a\n" + kLong + "\nb\n", true, {"a", "b", ""}, {1, 3, 4}},
        LongLineCase{"two_handler_clears", kLong + "\n" + kLong + "\nb\n", true, {"b", ""}, {3, 4}},
        LongLineCase{
            "last_without_line_feed_handler_clears", "a\n" + kLong, true, {"a", ""}, {1, 3}},
        // Without a handler the error stays pending; once it is cleared the
        // next read starts at the next line.
        LongLineCase{"first_error_pending", kLong + "\nnext\n", false, {"", "next", ""}, {1, 2, 3}},
        LongLineCase{"middle_error_pending",
                     "a\n" + kLong + "\nb\n",
                     false,
                     {"a", "", "b", ""},
                     {1, 2, 3, 4}},
        // Lines of 65519 to 65538 characters: the buffer stops at 65519,
        // and the chunk that fails to fit holds the line's own line feed.
        // The next line is the next record, not skipped with it.
        LongLineCase{"one_past_the_largest_handler_clears",
                     "a\n" + std::string(65519, 'x') + "\nb\nc\n",
                     true,
                     {"a", "b", "c", ""},
                     {1, 3, 4, 5}},
        LongLineCase{"line_feed_in_the_last_chunk_handler_clears",
                     "a\n" + std::string(65533, 'x') + "\nb\n",
                     true,
                     {"a", "b", ""},
                     {1, 3, 4}},
        LongLineCase{"carriage_return_line_feed_in_the_last_chunk_handler_clears",
                     "a\r\n" + std::string(65533, 'x') + "\r\nb\r\n",
                     true,
                     {"a\r", "b\r", ""},
                     {1, 3, 4}},
        LongLineCase{"line_feed_ends_a_full_last_chunk_handler_clears",
                     std::string(65538, 'x') + "\n" + std::string(65538, 'x') + "\nb\n",
                     true,
                     {"b", ""},
                     {3, 4}},
        LongLineCase{"line_feed_in_the_last_chunk_error_pending",
                     std::string(65534, 'x') + "\nnext\n",
                     false,
                     {"", "next", ""},
                     {1, 2, 3}},
        // One call reads at most 4 MiB of a line that no buffer holds: it
        // then returns with the error pending again (no second handler
        // call), and the next read after rs_clear_error drops on.
        LongLineCase{"longer_than_one_calls_share_handler_clears",
                     kHuge + "\nnext\n",
                     true,
                     {"", "next", ""},
                     {2, 3, 4}},
        LongLineCase{"longer_than_one_calls_share_error_pending",
                     kHuge + "\nnext\n",
                     false,
                     {"", "", "next", ""},
                     {1, 2, 3, 4}}),
    [](const auto &tested) { return std::string(tested.param.name); });

// An endless line: every read gives control back after a bounded amount of
// reading, with RS_ERR_NO_MEMORY pending, whether or not the handler
// clears it; the handler hears of the line once.
enum class Endless { kDevZero, kPipeWithoutLineFeed, kLongLinesForEver };

struct EndlessCase {
    const char *name;
    Endless source;
    bool handler_clears;
};

void PrintTo(const EndlessCase &c, std::ostream *os) { *os << c.name; }

class EndlessLine : public RsTest, public ::testing::WithParamInterface<EndlessCase> {};

// Lines of 70000 x and a line feed, for ever.
ssize_t read_long_lines(void *cookie, char *buf, size_t size) {
    auto *at = static_cast<size_t *>(cookie);
    for (size_t k = 0; k < size; ++k) {
        buf[k] = ++*at % 70001 == 0 ? '\n' : 'x';
    }
    return static_cast<ssize_t>(size);
}

TEST_P(EndlessLine, EveryReadGivesControlBack) {
    const EndlessCase &c = GetParam();
    RSTREAM *rs = nullptr;
    int ends[2] = {-1, -1};
    std::thread writer;
    size_t at = 0;
    FILE *cookie_file = nullptr;
    switch (c.source) {
    case Endless::kDevZero:
        rs = rs_open("/dev/zero", "r");
        break;
    case Endless::kPipeWithoutLineFeed:
        ASSERT_EQ(pipe(ends), 0);
        writer = std::thread([fd = ends[1]] {
            sigset_t pipe_signal;
            sigemptyset(&pipe_signal);
            sigaddset(&pipe_signal, SIGPIPE);
            pthread_sigmask(SIG_BLOCK, &pipe_signal, nullptr); // EPIPE ends the loop
            const std::string bytes(4096, 'x');
            while (write(fd, bytes.data(), bytes.size()) > 0) {
            }
            close(fd);
        });
        rs_in->fp = fdopen(ends[0], "r");
        rs = rs_in;
        break;
    case Endless::kLongLinesForEver:
        cookie_file = fopencookie(
            &at, "r", cookie_io_functions_t{read_long_lines, nullptr, nullptr, nullptr});
        rs_in->fp = cookie_file;
        rs = rs_in;
        break;
    }
    ASSERT_NE(rs, nullptr);
    ASSERT_NE(rs->fp, nullptr);
    if (c.handler_clears) {
        on_error = clear_error();
    }
    for (int k = 0; k < 3; ++k) {
        EXPECT_EQ(rs_read_record(rs), nullptr) << "read " << k;
        EXPECT_EQ(rs_error(rs), RS_ERR_NO_MEMORY) << "read " << k;
        EXPECT_EQ(rs->flags & RS_FLAG_EOF, 0) << "read " << k;
        EXPECT_EQ(rs->record_length, 0) << "read " << k;
        rs_clear_error(rs);
    }
    if (c.source == Endless::kLongLinesForEver) {
        // Each line is heard of, up to the call's share.
        EXPECT_GT(error_calls.size(), 3u);
        EXPECT_LT(error_calls.size(), 3u * 70);
    } else {
        EXPECT_EQ(error_calls.size(), 1u);
        // Every call counts a record: the lost one and each further drop.
        EXPECT_EQ(rs->record_number, c.handler_clears ? 4u : 3u);
    }
    if (rs == rs_in) {
        std::fclose(rs_in->fp);
        rs_in->fp = stdin;
    }
    if (writer.joinable()) {
        writer.join();
    }
}

INSTANTIATE_TEST_SUITE_P(
    BadInput, EndlessLine,
    ::testing::Values(
        EndlessCase{"DevZero_HandlerClears", Endless::kDevZero, true},
        EndlessCase{"DevZero_ErrorPending", Endless::kDevZero, false},
        EndlessCase{"PipeWithoutLineFeed_HandlerClears", Endless::kPipeWithoutLineFeed, true},
        EndlessCase{"PipeWithoutLineFeed_ErrorPending", Endless::kPipeWithoutLineFeed, false},
        EndlessCase{"LongLinesForEver_HandlerClears", Endless::kLongLinesForEver, true}),
    [](const auto &tested) { return std::string(tested.param.name); });

TEST_F(BadInput, LongLineLeavesTheEndOfInputClear) {
    RSTREAM *rs = open_text(kLong + "\nnext\n");
    ASSERT_NE(rs, nullptr);
    EXPECT_EQ(rs_read_record(rs), nullptr);
    EXPECT_EQ(rs_error(rs), RS_ERR_NO_MEMORY);
    EXPECT_EQ(rs->flags & RS_FLAG_EOF, 0);
    EXPECT_EQ(rs->record_number, 1u);
    ASSERT_EQ(error_calls.size(), 1u);
    // A pending error refuses every read until it is cleared.
    EXPECT_EQ(rs_read_record(rs), nullptr);
    EXPECT_EQ(rs->record_number, 1u);
}

TEST_F(BadInput, ImpossibleCapacityIsRaisedOnceEvenWhenTheHandlerClears) {
    RSTREAM *rs = open_text(std::string(66000, 'y') + "\n");
    ASSERT_NE(rs, nullptr);
    on_error = clear_error();
    EXPECT_EQ(rs_read_record(rs), nullptr);
    EXPECT_EQ(error_calls.size(), 1u);
    EXPECT_EQ(rs->record_capacity, 65520);
    EXPECT_NE(rs->flags & RS_FLAG_EOF, 0); // the read went on, to the end

    error_calls.clear();
    rs_set_record_size(rs, 65535);
    EXPECT_EQ(error_calls.size(), 1u);
    EXPECT_EQ(rs->record_capacity, 65520);
}

TEST_F(BadInput, SizesAboveTheLargestCapacityAreRefused) {
    RSTREAM *rs = open_text("x\n");
    ASSERT_NE(rs, nullptr);
    EXPECT_EQ(rs_set_record_size(rs, 65535), RS_ERR_NO_MEMORY);
    EXPECT_EQ(rs->record_buffer, nullptr);
    EXPECT_EQ(rs->record_capacity, 0);
    rs_clear_error(rs);
    EXPECT_EQ(rs_set_field_size(rs, 65535), RS_ERR_NO_MEMORY);
    EXPECT_EQ(rs->field_buffer, nullptr);
    rs_clear_error(rs);

    // The internal growth takes 32-bit sizes: they must not wrap to small ones.
    ASSERT_EQ(rs_set_field_size(rs, 100), 0);
    EXPECT_EQ(rs_grow_field_buffer(rs, 65536), RS_ERR_NO_MEMORY);
    EXPECT_EQ(rs->field_capacity, 100);
    rs_clear_error(rs);
    EXPECT_EQ(rs_grow_record_buffer(rs, 65536 + 100), RS_ERR_NO_MEMORY);
    EXPECT_EQ(rs->record_buffer, nullptr);
    rs_clear_error(rs);
    EXPECT_EQ(rs_grow_record_buffer(rs, UINT32_MAX), RS_ERR_NO_MEMORY);
    rs_clear_error(rs);

    EXPECT_EQ(rs_set_record_size(rs, 65534), 0);
    EXPECT_EQ(rs->record_capacity, 65534);
    EXPECT_EQ(rs_set_field_size(rs, 65534), 0);
    EXPECT_EQ(rs->field_capacity, 65534);
}

TEST_F(BadInput, FieldTextLongerThanTheLargestCapacityIsRefused) {
    RSTREAM *rs = open_csv("keep\n");
    ASSERT_NE(rs, nullptr);
    ASSERT_NE(rs_take_field(rs, 0), nullptr);
    const std::string huge(65535, 'h');
    EXPECT_EQ(rs_set_field_text(rs, huge.c_str()), RS_ERR_NO_MEMORY);
    EXPECT_EQ(field_text(rs), "keep");
    EXPECT_EQ(rs->field_capacity, 20);
    rs_clear_error(rs);
    const std::string most(65534, 'm');
    EXPECT_EQ(rs_set_field_text(rs, most.c_str()), 0);
    EXPECT_EQ(rs->field_capacity, 65534);
    EXPECT_EQ(field_text(rs), most);
}

TEST_F(BadInput, WideFixedTakeDoesNotWrapTheColumnBackIntoTheRecord) {
    const std::string line(60000, 'c');
    RSTREAM *rs = open_text(line + "\nnext\n");
    ASSERT_NE(rs, nullptr);
    ASSERT_NE(rs_read_record(rs), nullptr);
    ASSERT_EQ(rs->record_length, 60001);
    ASSERT_NE(rs_take_field(rs, 59000), nullptr);
    EXPECT_EQ(rs->column, 59000);
    ASSERT_NE(rs_take_field(rs, 10000), nullptr);
    EXPECT_EQ(field_text(rs), std::string(1000, 'c'));
    EXPECT_GE(rs->column, rs->record_length);
    EXPECT_EQ(rs->column, 65535);
    // Nothing of the record is taken again.
    ASSERT_NE(rs_take_field(rs, 5), nullptr);
    EXPECT_EQ(field_text(rs), "");
    ASSERT_NE(rs_take_field(rs, 0), nullptr);
    EXPECT_EQ(field_text(rs), "");
    EXPECT_GE(rs->column, rs->record_length);
    EXPECT_EQ(rs_skip_fields(rs, 3), 0);
    ASSERT_STREQ(rs_read_record(rs), "next");
}

TEST_F(BadInput, FieldNumberStopsAtItsLimit) {
    RSTREAM *rs = open_csv("a\n");
    ASSERT_NE(rs, nullptr);
    ASSERT_NE(rs_read_record(rs), nullptr);
    rs->field_number = 65534;
    EXPECT_EQ(rs_skip_fields(rs, 5), 1);
    EXPECT_EQ(rs->field_number, 65535);
    EXPECT_STREQ(rs_get_string(rs), "");
    EXPECT_EQ(rs->field_number, 65535);
}

TEST_F(BadInput, NulByteEndsTheFieldButNotTheLine) {
    const std::string bytes("a\0b,c\nnext\n", 11);
    RSTREAM *rs = open_csv(bytes);
    ASSERT_NE(rs, nullptr);
    ASSERT_NE(rs_read_record(rs), nullptr);
    EXPECT_EQ(rs->record_length, 6);
    EXPECT_EQ(std::memcmp(rs->record_buffer, "a\0b,c", 6), 0);
    EXPECT_STREQ(rs_get_string(rs), "a");
    EXPECT_STREQ(rs_get_string(rs), "c");
    EXPECT_EQ(rs->column, 7);
    ASSERT_STREQ(rs_read_record(rs), "next");
    EXPECT_EQ(rs->record_number, 2u);
}

TEST_F(BadInput, NulBytesInAContinuationChunk) {
    std::string line(120, 'n');
    line[10] = '\0';
    line[85] = '\0';
    line[119] = ',';
    RSTREAM *rs = open_csv(line + "z\nnext\n");
    ASSERT_NE(rs, nullptr);
    ASSERT_NE(rs_read_record(rs), nullptr);
    EXPECT_EQ(rs->record_length, 122);
    EXPECT_EQ(rs->record_capacity, 140);
    EXPECT_EQ(std::memcmp(rs->record_buffer, line.data(), line.size()), 0);
    EXPECT_STREQ(rs_get_string(rs), std::string(10, 'n').c_str());
    EXPECT_STREQ(rs_get_string(rs), "z");
    ASSERT_STREQ(rs_read_record(rs), "next");
    EXPECT_TRUE(error_calls.empty());
}

TEST_F(BadInput, NulByteInsideANumberIsTheEndOfItsText) {
    const std::string bytes("12\0x,7\n", 7);
    RSTREAM *rs = open_csv(bytes);
    ASSERT_NE(rs, nullptr);
    EXPECT_EQ(rs_get_int(rs, 10), 12);
    EXPECT_EQ(rs_get_int(rs, 10), 7);
    EXPECT_TRUE(error_calls.empty());
}

TEST_F(BadInput, EveryHighByteIsAnOrdinaryCharacter) {
    std::string all;
    for (int b = 0x80; b <= 0xff; ++b)
        all += static_cast<char>(b);
    RSTREAM *rs = open_text(all + " " + all + "\n"); // white space delimits
    ASSERT_NE(rs, nullptr);
    EXPECT_EQ(std::string(rs_get_string(rs)), all);
    EXPECT_EQ(std::string(rs_get_string(rs)), all);
    EXPECT_STREQ(rs_get_string(rs), "");

    // As number text a high byte is neither white space nor a digit.
    RSTREAM *num = open_csv("\xa0"
                            "5,5\xa0,\x85"
                            "1.5\n");
    ASSERT_NE(num, nullptr);
    EXPECT_EQ(rs_get_int(num, 10), 0);
    EXPECT_EQ(rs_error(num), RS_ERR_INVALID_DATA);
    rs_clear_error(num);
    EXPECT_EQ(rs_get_long(num, 10), 0);
    EXPECT_EQ(rs_error(num), RS_ERR_INVALID_DATA);
    rs_clear_error(num);
    EXPECT_EQ(rs_get_double(num), 0.0);
    EXPECT_EQ(rs_error(num), RS_ERR_INVALID_DATA);
}

TEST_F(BadInput, HighByteCharactersAreSignedCodes) {
    std::string line;
    for (int b = 0x80; b <= 0xff; ++b) {
        line += static_cast<char>(b);
        line += ',';
    }
    RSTREAM *rs = open_csv(line + "\n");
    ASSERT_NE(rs, nullptr);
    for (int b = 0x80; b <= 0xff; ++b)
        EXPECT_EQ(rs_get_char(rs), b - 256) << b;
    EXPECT_TRUE(error_calls.empty());
}

} // namespace
