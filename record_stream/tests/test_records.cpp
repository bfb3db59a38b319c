// Record reading, buffer sizes, delimited and fixed-width fields, trimming,
// skipping and field text replacement.
#include "rs_test_support.h"

#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <vector>
#include <fcntl.h>
#include <optional>
#include <pthread.h>
#include <sys/stat.h>
#include <termios.h>
#include <thread>
#include <unistd.h>

using namespace rstest;

namespace {

// Reads small inputs through record streams and checks, after the calls, both the text returned
// and the counters left in the stream. A typical test opens a stream on a short text, reads a
// record, takes or skips fields, and compares column, field_number, record_number and buffer
// capacities with numbers worked out by hand. Errors raised on the way collect in error_calls, so
// an empty list shows that an outcome is not an error. Some tests feed the standard input stream
// from a pipe or a terminal instead of a file.
class Records : public RsTest {};

const char kProbeLine[] = "-1, 1, 99999, -99999, 3.14159, 3.14159265, Y, \"Hello, World!\"";

TEST_F(Records, EightFieldsOfAProbeLine) {
    ASSERT_EQ(std::strlen(kProbeLine), 61u);
    RSTREAM *rs = open_csv(std::string(kProbeLine) + "\n");
    ASSERT_NE(rs, nullptr);
    ASSERT_STREQ(rs_read_record(rs), kProbeLine);
    EXPECT_EQ(rs->record_length, 62);
    EXPECT_EQ(rs->record_number, 1u);
    // The column is the position after the field's ending comma, counted from 0: "-1," takes 3
    // characters, " 1," takes 3 more and gives 6, " 99999," takes 7 and gives 13. The last field
    // runs from 45 to 61; the line feed's position and one past the record bring the column to 63,
    // which is record_length + 1.
    const struct {
        const char *text;
        uint16_t column;
    } fields[] = {{"-1", 3},       {"1", 6},           {"99999", 13}, {"-99999", 21},
                  {"3.14159", 30}, {"3.14159265", 42}, {"Y", 45},     {"Hello, World!", 63}};
    uint16_t n = 0;
    for (const auto &f : fields) {
        char *p = rs_take_field(rs, 0);
        // The result is the stream's own field buffer, so the next take overwrites it; a caller
        // that needs the text longer must copy it.
        ASSERT_EQ(p, rs->field_buffer);
        EXPECT_STREQ(p, f.text);
        EXPECT_EQ(rs->column, f.column) << f.text;
        EXPECT_EQ(rs->field_number, ++n);
    }
    // A ninth take finds no field left. It still returns the buffer, now empty, and still counts
    // in field_number, so a null result cannot serve as the sign of a finished record; the column
    // standing still at 63 can.
    ASSERT_NE(rs_take_field(rs, 0), nullptr);
    EXPECT_STREQ(rs->field_buffer, "");
    EXPECT_EQ(rs->column, 63);
    EXPECT_EQ(rs->field_number, 9);
    EXPECT_TRUE(error_calls.empty());
}

struct SplitCase {
    const char *name;
    std::string line;
    int field_delim;
    int text_delim;
    std::vector<std::string> fields;
};

void PrintTo(const SplitCase &c, std::ostream *os) {
    *os << c.name << ": " << quoted(c.line) << " with field delimiter " << c.field_delim
        << " and text delimiter " << c.text_delim << " gives";
    for (const std::string &f : c.fields) {
        *os << " " << quoted(f);
    }
}

class Split : public RsTest, public ::testing::WithParamInterface<SplitCase> {};

TEST_P(Split, DelimitedFields) {
    const SplitCase &c = GetParam();
    RSTREAM *rs = open_delimited(c.line, c.field_delim, c.text_delim);
    ASSERT_NE(rs, nullptr);
    ASSERT_NE(rs_read_record(rs), nullptr);
    for (const std::string &want : c.fields) {
        ASSERT_NE(rs_take_field(rs, 0), nullptr);
        EXPECT_EQ(field_text(rs), want);
    }
    // Past the end every take is empty and the column no longer moves.
    const uint16_t end = rs->column;
    EXPECT_GT(end, rs->record_length);
    for (int i = 0; i < 2; ++i) {
        ASSERT_NE(rs_take_field(rs, 0), nullptr);
        EXPECT_EQ(field_text(rs), "");
        EXPECT_EQ(rs->column, end);
    }
    EXPECT_EQ(rs->field_number, c.fields.size() + 2);
}

// A comma separates each time it occurs, so "a,,b" has an empty middle field, while a run of white
// space counts as one delimiter, so "  a   b  c" has three fields. A field delimiter between text
// delimiters belongs to the text, and after an unmatched quote the rest of the line is one field.
// WhiteMixed ends in an empty field because the carriage return is a delimiter after b. Bytes
// above 127 are ordinary text, even 0xa0 and 0x85.
INSTANTIATE_TEST_SUITE_P(
    Cases, Split,
    ::testing::Values(
        SplitCase{"EmptyMiddle", "a,,b\n", ',', '"', {"a", "", "b"}},
        SplitCase{"TrailingComma", "a,b,\n", ',', '"', {"a", "b", ""}},
        SplitCase{"LeadingBlankThenComma", " , a\n", ',', '"', {"", "a"}},
        SplitCase{"UnmatchedQuote", "5\" disk, next\n", ',', '"', {"5\" disk, next"}},
        SplitCase{"QuotedBlanksSurvive", " \" a \" ,x\n", ',', '"', {" a ", "x"}},
        SplitCase{"RepeatedQuotesGo", "\"\"\"x\"\"\",\"\"\n", ',', '"', {"x", ""}},
        SplitCase{"InnerQuotesStay", "a\"b\"c,d\n", ',', '"', {"a\"b\"c", "d"}},
        SplitCase{"WhiteRuns", "  a   b  c\n", ' ', ' ', {"a", "b", "c"}},
        SplitCase{"WhiteMixed", "\ta \x0b\x0c b\r\n", ' ', ' ', {"a", "b", ""}},
        SplitCase{"DoubleTab", "a\t\tb\n", '\t', ' ', {"a", "b"}},
        SplitCase{"CarriageReturnTrimmed", "a,b\r\n", ',', '"', {"a", "b"}},
        SplitCase{"NoLineFeed", "a,b", ',', '"', {"a", "b"}},
        SplitCase{"EmptyLine", "\n", ',', '"', {""}},
        SplitCase{"HighBytesAreOrdinary", "\xa0x\xa0 \xe9\n", ' ', ' ', {"\xa0x\xa0", "\xe9"}},
        SplitCase{"HighBytesInCsv", "\xff,\x85,\n", ',', '"', {"\xff", "\x85", ""}},
        SplitCase{"SemicolonAndQuote", "'a;b';c\n", ';', '\'', {"a;b", "c"}}),
    [](const ::testing::TestParamInfo<SplitCase> &i) { return std::string(i.param.name); });

// The columns go 2, 4, 6: the empty third field starts at 4 and still spans the line feed's
// position and the one past it. The fourth take leaves 6 alone and raises field_number.
TEST_F(Records, TrailingCommaLeavesColumnSix) {
    RSTREAM *rs = open_csv("a,b,\n");
    ASSERT_NE(rs, nullptr);
    ASSERT_NE(rs_read_record(rs), nullptr);
    EXPECT_EQ(rs->record_length, 5);
    for (int i = 0; i < 3; ++i)
        rs_take_field(rs, 0);
    EXPECT_EQ(rs->column, 6);
    rs_take_field(rs, 0);
    EXPECT_EQ(rs->column, 6);
    EXPECT_EQ(rs->field_number, 4);
}

TEST_F(Records, EmptyLineMovesColumnToTwo) {
    RSTREAM *rs = open_csv("\nx\n");
    ASSERT_NE(rs, nullptr);
    ASSERT_STREQ(rs_read_record(rs), "");
    EXPECT_EQ(rs->record_length, 1);
    rs_take_field(rs, 0);
    EXPECT_EQ(rs->column, 2);
    rs_take_field(rs, 0);
    EXPECT_EQ(rs->column, 2);
    ASSERT_STREQ(rs_read_record(rs), "x");
    EXPECT_EQ(rs->column, 0);
    EXPECT_EQ(rs->field_number, 0);
    EXPECT_EQ(rs->record_number, 2u);
}

TEST_F(Records, LastLineWithoutLineFeedThenEndOfInput) {
    RSTREAM *rs = open_csv("a,b");
    ASSERT_NE(rs, nullptr);
    ASSERT_STREQ(rs_read_record(rs), "a,b");
    EXPECT_EQ(rs->record_length, 3);
    // Returning a last line without a line feed does not set the flag, although its reading met
    // the end of the file. The flag comes with the read that has nothing to return.
    EXPECT_EQ(rs->flags & RS_FLAG_EOF, 0);
    EXPECT_EQ(rs_read_record(rs), nullptr);
    EXPECT_NE(rs->flags & RS_FLAG_EOF, 0);
    EXPECT_EQ(rs->record_number, 2u);
    EXPECT_EQ(rs_error(rs), 0);
    EXPECT_TRUE(error_calls.empty());
}

// Clearing the error clears the end of input: the next read goes to the
// file again and sees what was appended since.
TEST_F(Records, ClearedEndOfInputReadsTheFileAgain) {
    const char *path = temp_file("a\n");
    RSTREAM *rs = rs_open(path, "r");
    ASSERT_NE(rs, nullptr);
    ASSERT_STREQ(rs_read_record(rs), "a");
    EXPECT_EQ(rs_read_record(rs), nullptr);
    ASSERT_NE(rs->flags & RS_FLAG_EOF, 0);
    FILE *more = std::fopen(path, "a");
    ASSERT_NE(more, nullptr);
    std::fputs("b\n", more);
    std::fclose(more);
    EXPECT_EQ(rs_read_record(rs), nullptr); // the flag still stands
    rs_clear_error(rs);
    EXPECT_STREQ(rs_read_record(rs), "b");
    // Four reads were made: "a", the end of input, the refusal while the flag stood, and "b". The
    // two that returned null count as well.
    EXPECT_EQ(rs->record_number, 4u);
}

// A pipe whose reading end is a FILE, to feed a line in pieces.
struct Pipe {
    int ends[2] = {-1, -1};
    FILE *in = nullptr;
    Pipe() {
        if (pipe(ends) == 0) {
            in = fdopen(ends[0], "r");
        }
    }
    ~Pipe() {
        if (in != nullptr) {
            std::fclose(in);
        }
        close_writer();
    }
    void put(const std::string &bytes) const {
        ASSERT_EQ(write(ends[1], bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    }
    void close_writer() {
        if (ends[1] >= 0) {
            close(ends[1]);
            ends[1] = -1;
        }
    }
    void set_blocking(bool blocking) const {
        const int flags = fcntl(ends[0], F_GETFL);
        ASSERT_EQ(fcntl(ends[0], F_SETFL, blocking ? flags & ~O_NONBLOCK : flags | O_NONBLOCK), 0);
    }
};

// SIGALRM, caught without SA_RESTART, sent to this thread every millisecond
// while an Alarms lives: a read blocked on a pipe fails with EINTR.
class Alarms {
  public:
    Alarms() {
        struct sigaction act {};
        act.sa_handler = [](int) {};
        sigemptyset(&act.sa_mask);
        act.sa_flags = 0;
        sigaction(SIGALRM, &act, &old_);
        thread_ = std::thread([this, target = pthread_self()] {
            while (!stop_.load()) {
                pthread_kill(target, SIGALRM);
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
        });
    }
    ~Alarms() {
        stop_ = true;
        thread_.join();
        sigaction(SIGALRM, &old_, nullptr);
    }
    Alarms(const Alarms &) = delete;
    Alarms &operator=(const Alarms &) = delete;

  private:
    struct sigaction old_ {};
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

enum class CutBy { kSignal, kNonBlocking };

struct CutCase {
    const char *name;
    CutBy by;
    uint16_t presize;   // rs_set_record_size before the first read; 0 for none
    std::string before; // in the pipe when the first read starts
    std::string after;  // sent once the first read has returned
    std::vector<std::string> records;
};

void PrintTo(const CutCase &c, std::ostream *os) { *os << c.name; }

class CutLine : public RsTest, public ::testing::WithParamInterface<CutCase> {};

// A read error in the middle of a line (EINTR from a signal, EAGAIN on a
// non-blocking input) ends the read as the end of input does, and ferror
// tells the two apart.  Nothing read is lost: once the caller clears the end
// of input, the next read goes on with the same line.
TEST_P(CutLine, LosesNothingAndTheNextReadGoesOnWithTheLine) {
    const CutCase &c = GetParam();
    Pipe p;
    ASSERT_NE(p.in, nullptr);
    rs_in->fp = p.in;
    if (c.presize != 0) {
        ASSERT_EQ(rs_set_record_size(rs_in, c.presize), 0);
    }
    if (c.by == CutBy::kNonBlocking) {
        p.set_blocking(false);
    }
    p.put(c.before);
    const char *first = nullptr;
    int first_errno = 0;
    {
        std::optional<Alarms> alarms;
        if (c.by == CutBy::kSignal) {
            alarms.emplace();
        }
        first = rs_read_record(rs_in);
        first_errno = errno;
    }
    EXPECT_EQ(first, nullptr);
    EXPECT_NE(rs_in->flags & RS_FLAG_EOF, 0);
    EXPECT_EQ(rs_error(rs_in), 0);
    EXPECT_NE(ferror(p.in), 0);
    EXPECT_EQ(first_errno, c.by == CutBy::kSignal ? EINTR : EAGAIN);
    EXPECT_EQ(rs_in->record_length, 0);
    EXPECT_STREQ(rs_in->record_buffer, "");
    EXPECT_EQ(rs_get_string(rs_in), std::string()); // the record shows empty

    p.set_blocking(true);
    p.put(c.after);
    p.close_writer();
    rs_clear_error(rs_in);
    for (const std::string &record : c.records) {
        const char *r = rs_read_record(rs_in);
        ASSERT_NE(r, nullptr) << record;
        EXPECT_EQ(std::string(r), record);
    }
    EXPECT_EQ(rs_read_record(rs_in), nullptr);
    EXPECT_EQ(ferror(p.in), 0);
    EXPECT_EQ(rs_in->record_number, c.records.size() + 2);
    EXPECT_TRUE(error_calls.empty());
    rs_in->fp = stdin;
}

INSTANTIATE_TEST_SUITE_P(
    Records, CutLine,
    ::testing::Values(
        CutCase{"SignalMidLine", CutBy::kSignal, 0, "abc", "def\nghi\n", {"abcdef", "ghi"}},
        // The first read takes 127 bytes in one piece, then 73 before the
        // signal.
        CutCase{"SignalInAPresizedBuffer",
                CutBy::kSignal,
                1000,
                std::string(200, 'x'),
                "YYYY\nnext\n",
                {std::string(200, 'x') + "YYYY", "next"}},
        CutCase{"SignalInAContinuationChunk",
                CutBy::kSignal,
                0,
                std::string(90, 'a'),
                "b\nc\n",
                {std::string(90, 'a') + "b", "c"}},
        CutCase{"SignalBeforeAnyByte", CutBy::kSignal, 0, "", "a\n", {"a"}},
        CutCase{"NonBlockingMidLine",
                CutBy::kNonBlocking,
                0,
                "1, 2, " + std::string(100, 'a'),
                "bb\nc\n",
                {"1, 2, " + std::string(100, 'a') + "bb", "c"}},
        // 79 bytes fill the first read; the chunk read meets EAGAIN at once.
        CutCase{"NonBlockingAtTheFirstReadsEnd",
                CutBy::kNonBlocking,
                0,
                std::string(79, 'a'),
                "z\n",
                {std::string(79, 'a') + "z"}},
        // The kept line ends at the end of input: a last line without a
        // line feed.
        CutCase{"NonBlockingThenTheEnd", CutBy::kNonBlocking, 0, "a,b", "", {"a,b"}}),
    [](const auto &tested) { return std::string(tested.param.name); });

// A stale error indicator, left by an earlier read that met EAGAIN (glibc's
// fgets leaves it set even when it returned data), does not make the last
// line, which has no line feed, look cut short.
TEST_F(Records, StaleErrorIndicatorKeepsTheLastLine) {
    Pipe p;
    ASSERT_NE(p.in, nullptr);
    rs_in->fp = p.in;
    p.set_blocking(false);
    EXPECT_EQ(std::getc(p.in), EOF);
    EXPECT_EQ(errno, EAGAIN);
    ASSERT_NE(ferror(p.in), 0);
    p.set_blocking(true);
    p.put("one\nlast");
    p.close_writer();
    EXPECT_STREQ(rs_read_record(rs_in), "one");
    EXPECT_STREQ(rs_read_record(rs_in), "last");
    EXPECT_EQ(rs_read_record(rs_in), nullptr);
    EXPECT_NE(rs_in->flags & RS_FLAG_EOF, 0);
    EXPECT_EQ(ferror(p.in), 0); // the end of input, not a read error
    rs_in->fp = stdin;
}

// After a null from rs_read_record with no error pending, the file's error
// indicator tells a read error from the end of input, and errno names it.
TEST_F(Records, ReadErrorIsToldFromTheEndByTheErrorIndicator) {
    const std::string dir = std::string(temp_file("")) + ".d";
    ASSERT_EQ(mkdir(dir.c_str(), 0700), 0);
    RSTREAM *rs = rs_open(dir.c_str(), "r");
    ASSERT_NE(rs, nullptr);
    errno = 0;
    EXPECT_EQ(rs_read_record(rs), nullptr);
    const int read_errno = errno;
    EXPECT_NE(rs->flags & RS_FLAG_EOF, 0);
    EXPECT_EQ(rs_error(rs), 0);
    EXPECT_NE(ferror(rs->fp), 0);
    EXPECT_EQ(read_errno, EISDIR);
    rs_close(rs);
    rmdir(dir.c_str());

    RSTREAM *file = open_text("a\n");
    ASSERT_NE(file, nullptr);
    EXPECT_STREQ(rs_read_record(file), "a");
    EXPECT_EQ(rs_read_record(file), nullptr);
    EXPECT_NE(file->flags & RS_FLAG_EOF, 0);
    EXPECT_EQ(ferror(file->fp), 0);
    EXPECT_TRUE(error_calls.empty());
}

// The same where the read error stops the drop of a line longer than the
// largest record buffer: no piece of that line becomes a record.
TEST_F(Records, OverLongLineCutShortByAReadErrorIsDroppedWhole) {
    int ends[2];
    ASSERT_EQ(pipe(ends), 0);
    // The test writes 66002 bytes before it reads any, and the write end blocks when the pipe is
    // full. Linux gives a pipe 65536 bytes by default, so without more room the write would hang.
    // The call returns the size granted; 1 << 17 = 131072 is enough for both writes.
    ASSERT_GE(fcntl(ends[1], F_SETPIPE_SZ, 1 << 20), 1 << 17);
    ASSERT_EQ(fcntl(ends[0], F_SETFL, fcntl(ends[0], F_GETFL) | O_NONBLOCK), 0);
    FILE *in = fdopen(ends[0], "r");
    ASSERT_NE(in, nullptr);
    rs_in->fp = in;
    // The handler clears the memory error, so the read goes on to drop the rest of the line and
    // meets the empty pipe while doing so.
    on_error = clear_error();
    const std::string start = "a\n" + std::string(66000, 'x');
    ASSERT_EQ(write(ends[1], start.data(), start.size()), static_cast<ssize_t>(start.size()));
    EXPECT_STREQ(rs_read_record(rs_in), "a");
    EXPECT_EQ(rs_read_record(rs_in), nullptr);
    EXPECT_NE(rs_in->flags & RS_FLAG_EOF, 0);
    ASSERT_EQ(error_calls.size(), 1u);
    EXPECT_EQ(error_calls[0].code, RS_ERR_NO_MEMORY);

    const std::string rest = std::string(5000, 'y') + "\nnext\n";
    ASSERT_EQ(write(ends[1], rest.data(), rest.size()), static_cast<ssize_t>(rest.size()));
    rs_clear_error(rs_in);
    EXPECT_STREQ(rs_read_record(rs_in), "next");
    // Three reads were called but the count is 4, so an over-long line dropped after a cleared
    // error costs one count beyond the calls.
    EXPECT_EQ(rs_in->record_number, 4u);
    rs_in->fp = stdin;
    std::fclose(in);
    close(ends[1]);
}

// On a terminal, a line typed without Enter and then Ctrl-D twice: the
// first sends the text, the second is the end of input, and stdio's
// end-of-file indicator stays set until the stream's own flag is cleared.
TEST_F(Records, SecondEndOfFileOnATerminalEndsTheInput) {
    const int master = posix_openpt(O_RDWR | O_NOCTTY);
    ASSERT_GE(master, 0);
    ASSERT_EQ(grantpt(master), 0);
    ASSERT_EQ(unlockpt(master), 0);
    const int slave = open(ptsname(master), O_RDWR | O_NOCTTY);
    ASSERT_GE(slave, 0);
    termios settings{};
    ASSERT_EQ(tcgetattr(slave, &settings), 0);
    // Canonical mode gives the end-of-file character its meaning. With echo off, nothing typed
    // comes back to the master side, which this test does not read.
    settings.c_lflag |= ICANON;
    settings.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    ASSERT_EQ(tcsetattr(slave, TCSANOW, &settings), 0);
    const char eof = static_cast<char>(settings.c_cc[VEOF]);
    const std::string typed = std::string("a,b") + eof + eof + "z\n" + eof;
    ASSERT_EQ(write(master, typed.data(), typed.size()), static_cast<ssize_t>(typed.size()));
    FILE *in = fdopen(slave, "r");
    ASSERT_NE(in, nullptr);
    rs_in->fp = in;
    EXPECT_STREQ(rs_read_record(rs_in), "a,b");
    // The line z is already queued, so a read that went back to the terminal would return it. Null
    // shows that the end met while reading "a,b" was remembered.
    EXPECT_EQ(rs_read_record(rs_in), nullptr);
    EXPECT_NE(rs_in->flags & RS_FLAG_EOF, 0);
    // Clearing the flag lets the next read go to the terminal again.
    rs_clear_error(rs_in);
    EXPECT_STREQ(rs_read_record(rs_in), "z");
    EXPECT_EQ(rs_in->record_number, 3u);
    rs_in->fp = stdin;
    std::fclose(in);
    close(master);
}

// A read at the end of input counts as an attempt. The record buffer is made before the read finds
// nothing, so it holds an empty string afterwards and is not null.
TEST_F(Records, EmptyInputCountsEveryAttempt) {
    RSTREAM *rs = open_text("");
    ASSERT_NE(rs, nullptr);
    EXPECT_EQ(rs_read_record(rs), nullptr);
    EXPECT_NE(rs->flags & RS_FLAG_EOF, 0);
    EXPECT_EQ(rs->record_number, 1u);
    EXPECT_EQ(rs->record_length, 0);
    ASSERT_NE(rs->record_buffer, nullptr);
    EXPECT_STREQ(rs->record_buffer, "");
    EXPECT_EQ(rs_read_record(rs), nullptr);
    EXPECT_EQ(rs->record_number, 2u);
    EXPECT_EQ(rs_error(rs), 0);
    EXPECT_TRUE(error_calls.empty());
}

TEST_F(Records, ReadResetsTheFieldPosition) {
    RSTREAM *rs = open_csv("a,b,c\nd\n");
    ASSERT_NE(rs, nullptr);
    ASSERT_NE(rs_read_record(rs), nullptr);
    rs_take_field(rs, 0);
    rs_take_field(rs, 0);
    ASSERT_STREQ(rs_read_record(rs), "d");
    EXPECT_EQ(rs->column, 0);
    EXPECT_EQ(rs->field_number, 0);
    EXPECT_EQ(rs->record_length, 2);
    ASSERT_NE(rs_take_field(rs, 0), nullptr);
    EXPECT_EQ(field_text(rs), "d");
}

// A take on a stream that has read nothing yet reads the first record itself. Later records need
// their own read, since a take past the end gives empty text.
TEST_F(Records, FirstTakeReadsTheFirstRecord) {
    RSTREAM *rs = open_csv("x,y\nz\n");
    ASSERT_NE(rs, nullptr);
    ASSERT_NE(rs_take_field(rs, 0), nullptr);
    EXPECT_EQ(field_text(rs), "x");
    EXPECT_EQ(rs->record_number, 1u);
    EXPECT_EQ(rs->field_number, 1);
}

TEST_F(Records, ReadingIsRefusedOnOutputOrPendingError) {
    EXPECT_EQ(rs_read_record(rs_out), nullptr);
    EXPECT_EQ(rs_error(rs_out), RS_ERR_INVALID_MODE);
    // Unlike a read at the end of input, a refused read does not count as an attempt, and it
    // creates no buffer.
    EXPECT_EQ(rs_out->record_number, 0u);
    EXPECT_EQ(rs_out->record_buffer, nullptr);

    RSTREAM *rs = open_csv("a\nb\n");
    ASSERT_NE(rs, nullptr);
    ASSERT_NE(rs_read_record(rs), nullptr);
    rs_take_field(rs, 0);
    // Line b is still waiting, but the pending error stops the read. The old record, field_number
    // and column 3, which is the length 2 plus one, must stay as the take left them.
    rs_raise_error(rs, RS_ERR_INVALID_DATA);
    EXPECT_EQ(rs_read_record(rs), nullptr);
    EXPECT_EQ(rs->record_number, 1u);
    EXPECT_EQ(rs->field_number, 1);
    EXPECT_EQ(rs->column, 3);
    EXPECT_STREQ(rs->record_buffer, "a");

    EXPECT_EQ(rs_read_record(nullptr), nullptr);
    EXPECT_EQ(error_calls.back().rs, nullptr);
    EXPECT_EQ(error_calls.back().code, EINVAL);
}

// ---- Record capacity ------------------------------------------------------------

struct LineCase {
    size_t chars;   // characters before the line feed
    bool line_feed; // whether the line ends with one
    uint16_t capacity;
    uint16_t length;
};

void PrintTo(const LineCase &c, std::ostream *os) {
    *os << c.chars << " characters " << (c.line_feed ? "and a line feed" : "at the end of input")
        << ": capacity " << c.capacity << ", record_length " << c.length;
}

std::string line_case_name(const ::testing::TestParamInfo<LineCase> &i) {
    return "chars" + std::to_string(i.param.chars) + (i.param.line_feed ? "_lf" : "_end");
}

class RecordCapacity : public RsTest, public ::testing::WithParamInterface<LineCase> {};

// Repeats the alphabet, so that a piece lost or doubled at a growth step changes the text that
// follows: the step of 20 is no multiple of 26.
std::string pattern(size_t n) {
    std::string s;
    for (size_t i = 0; i < n; ++i)
        s += static_cast<char>('a' + i % 26);
    return s;
}

// The capacity starts at 80 and grows by 20 until it is greater than the record length, line feed
// included. 78 characters and a line feed make 79 and fit; 79 and a line feed make 80 and need
// 100, while 79 at the end of input still fit in 80.
TEST_P(RecordCapacity, GrowsInStepsOfTwenty) {
    const LineCase &c = GetParam();
    const std::string line = pattern(c.chars);
    RSTREAM *rs = open_text(line + (c.line_feed ? "\n" : "") + (c.line_feed ? "tail\n" : ""));
    ASSERT_NE(rs, nullptr);
    char *p = rs_read_record(rs);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(std::string(p), line);
    EXPECT_EQ(rs->record_capacity, c.capacity);
    EXPECT_EQ(rs->record_length, c.length);
    if (c.line_feed) {
        // The buffer never shrinks for a short line that follows.
        ASSERT_STREQ(rs_read_record(rs), "tail");
        EXPECT_EQ(rs->record_capacity, c.capacity);
        EXPECT_EQ(rs->record_length, 5);
    }
    EXPECT_TRUE(error_calls.empty());
}

INSTANTIATE_TEST_SUITE_P(Lines, RecordCapacity,
                         ::testing::Values(LineCase{0, true, 80, 1}, LineCase{78, true, 80, 79},
                                           LineCase{79, true, 100, 80}, LineCase{79, false, 80, 79},
                                           LineCase{80, false, 100, 80},
                                           LineCase{98, true, 100, 99},
                                           LineCase{99, true, 120, 100},
                                           LineCase{100, true, 120, 101},
                                           LineCase{1000, true, 1020, 1001}),
                         line_case_name);

TEST_F(Records, WholeLongLineAsOneFieldSizesTheFieldBuffer) {
    RSTREAM *rs = open_csv(pattern(79) + "\n");
    ASSERT_NE(rs, nullptr);
    ASSERT_NE(rs_read_record(rs), nullptr);
    EXPECT_EQ(rs->record_length, 80);
    EXPECT_EQ(rs_next_field_width(rs), 81);
    ASSERT_NE(rs_take_field(rs, 0), nullptr);
    EXPECT_EQ(rs->field_capacity, 81);
    EXPECT_EQ(field_text(rs), pattern(79));
}

// 151 is below 200, so the read keeps the size set beforehand. Grown in steps from 80, the buffer
// would have ended at 160.
TEST_F(Records, PresizedRecordBufferReadsALongLineAtOnce) {
    RSTREAM *rs = open_text(pattern(150) + "\n");
    ASSERT_NE(rs, nullptr);
    ASSERT_EQ(rs_set_record_size(rs, 200), 0);
    EXPECT_EQ(rs->record_capacity, 200);
    ASSERT_NE(rs_read_record(rs), nullptr);
    EXPECT_EQ(rs->record_capacity, 200);
    EXPECT_EQ(rs->record_length, 151);
}

// A request below the least capacity is raised to it, 80 for records and 20 for fields, and a
// request below the present size succeeds without effect. A larger one is taken exactly: 81 gives
// 81, not the next step of 100.
TEST_F(Records, SizingAppliesTheLeastCapacityAndNeverShrinks) {
    RSTREAM *rs = open_text("x\n");
    ASSERT_NE(rs, nullptr);
    EXPECT_EQ(rs_set_record_size(rs, 10), 0);
    EXPECT_EQ(rs->record_capacity, 80);
    EXPECT_EQ(rs_set_field_size(rs, 5), 0);
    EXPECT_EQ(rs->field_capacity, 20);
    EXPECT_EQ(rs_set_field_size(rs, 0), 0);
    EXPECT_EQ(rs->field_capacity, 20);
    EXPECT_EQ(rs_set_field_size(rs, 300), 0);
    EXPECT_EQ(rs->field_capacity, 300);
    EXPECT_EQ(rs_set_field_size(rs, 30), 0);
    EXPECT_EQ(rs->field_capacity, 300);
    EXPECT_EQ(rs_set_record_size(rs, 81), 0);
    EXPECT_EQ(rs->record_capacity, 81);
    // Sizing makes no mode test.
    RSTREAM *out = open_text("", "w");
    ASSERT_NE(out, nullptr);
    EXPECT_EQ(rs_set_field_size(out, 1), 0);
    EXPECT_EQ(out->field_capacity, 20);
    EXPECT_TRUE(error_calls.empty());

    EXPECT_EQ(rs_set_record_size(nullptr, 100), EINVAL);
    EXPECT_EQ(rs_set_field_size(nullptr, 100), EINVAL);
    EXPECT_EQ(error_calls.size(), 2u);
}

// The byte at index capacity belongs to the buffer, which is how a text of exactly the capacity
// can still be terminated. Both loops therefore include their upper bound.
TEST_F(Records, BuffersAreZeroTerminatedAtTheirCapacity) {
    RSTREAM *rs = open_text("x\n");
    ASSERT_NE(rs, nullptr);
    ASSERT_EQ(rs_set_record_size(rs, 90), 0);
    ASSERT_EQ(rs_set_field_size(rs, 33), 0);
    // Freshly made buffers are zero-filled over capacity + 1 bytes.
    for (int i = 0; i <= 90; ++i)
        ASSERT_EQ(rs->record_buffer[i], 0) << i;
    for (int i = 0; i <= 33; ++i)
        ASSERT_EQ(rs->field_buffer[i], 0) << i;
}

// ---- Fixed-width fields ---------------------------------------------------------

TEST_F(Records, FixedWidthsAreNotTrimmedNorCutToTheRecord) {
    RSTREAM *rs = open_csv("abcdef\n");
    ASSERT_NE(rs, nullptr);
    ASSERT_NE(rs_read_record(rs), nullptr);
    // A fixed width moves the column by the whole width even where the record is shorter: from 5,
    // a width of 4 gives just "f" but column 9, beyond the length of 7. The line feed is not part
    // of the text. From there another width gives empty text and the column stays.
    const struct {
        uint16_t width;
        const char *text;
        uint16_t column;
    } takes[] = {{2, "ab", 2}, {3, "cde", 5}, {4, "f", 9}, {2, "", 9}};
    for (const auto &t : takes) {
        ASSERT_NE(rs_take_field(rs, t.width), nullptr);
        EXPECT_EQ(field_text(rs), t.text);
        EXPECT_EQ(rs->column, t.column) << t.text;
    }
    EXPECT_EQ(rs->field_number, 4);

    RSTREAM *blank = open_csv(" a,\"b\" \n");
    ASSERT_NE(blank, nullptr);
    ASSERT_NE(rs_take_field(blank, 3), nullptr);
    EXPECT_EQ(field_text(blank), " a,");
    ASSERT_NE(rs_take_field(blank, 4), nullptr);
    EXPECT_EQ(field_text(blank), "\"b\" ");
}

TEST_F(Records, FixedWidthGrowsTheFieldBufferToTheWidth) {
    RSTREAM *rs = open_text(pattern(10) + "\n");
    ASSERT_NE(rs, nullptr);
    ASSERT_NE(rs_take_field(rs, 50), nullptr);
    EXPECT_EQ(rs->field_capacity, 50);
    EXPECT_EQ(field_text(rs), pattern(10));
    for (int i = 10; i <= 50; ++i)
        ASSERT_EQ(rs->field_buffer[i], 0) << i;
}

// The public take and width skip make the mode test every reading operation
// makes; a width skip moves as a fixed-width take does, copying nothing.
TEST_F(Records, TakeAndWidthSkipRefuseWhatCannotBeRead) {
    EXPECT_EQ(rs_take_field(rs_out, 2), nullptr);
    EXPECT_EQ(rs_error(rs_out), RS_ERR_INVALID_MODE);
    errno = 0;
    RSTREAM bogus{};
    EXPECT_EQ(rs_take_field(&bogus, 0), nullptr);
    EXPECT_EQ(errno, EINVAL);
    EXPECT_EQ(rs_skip_width(&bogus, 1), -1);

    RSTREAM *rs = open_csv("abc\n");
    ASSERT_NE(rs, nullptr);
    ASSERT_NE(rs_read_record(rs), nullptr);
    rs_set_error_handler(nullptr);
    rs_raise_error(rs, RS_ERR_INVALID_DATA);
    EXPECT_EQ(rs_take_field(rs, 1), nullptr);
    EXPECT_EQ(rs_skip_width(rs, 1), -1);
    EXPECT_EQ(rs->column, 0) << "nothing moves with an error pending";
    rs_clear_error(rs);

    const struct {
        uint16_t width;
        int result;
        uint16_t column;
    } skips[] = {{2, 1, 2}, {0, 1, 3}, {5, 1, 8}, {1, 0, 8}};
    for (const auto &t : skips) {
        SCOPED_TRACE(t.width);
        EXPECT_EQ(rs_skip_width(rs, t.width), t.result);
        EXPECT_EQ(rs->column, t.column);
    }
    EXPECT_EQ(rs->field_number, 4) << "a skip past the end counts its field";
    EXPECT_EQ(field_text(rs), "") << "nothing was copied";
}

// rs_field_length follows every write of the field text: each take, a
// substitute, a guess, the empty text of a used-up record, a release.
TEST_F(Records, TheFieldLengthFollowsTheFieldText) {
    struct Row {
        const char *name;
        std::string bytes;
        std::function<void(RSTREAM *)> step;
    };
    const std::vector<Row> rows = {
        {"plain field", "abc,de\n", [](RSTREAM *rs) { rs_get_string(rs); }},
        {"number field", "12345,x\n", [](RSTREAM *rs) { rs_get_long(rs, 10); }},
        {"quoted field", "\"a, b\" ,x\n", [](RSTREAM *rs) { rs_get_string(rs); }},
        {"trimmed by the rule", " \"\"\"q\"\"\" ,x\n", [](RSTREAM *rs) { rs_get_string(rs); }},
        {"a NUL ends the text", std::string("ab\0cd,x\n", 8),
         [](RSTREAM *rs) { rs_get_string(rs); }},
        {"fixed width", "abcdef\n", [](RSTREAM *rs) { rs_take_field(rs, 4); }},
        {"fixed width past the end", "ab\n", [](RSTREAM *rs) { rs_take_field(rs, 9); }},
        {"used-up record", "a\n",
         [](RSTREAM *rs) {
             rs_get_string(rs);
             rs_get_string(rs);
         }},
        {"substitute", "x\n",
         [](RSTREAM *rs) {
             rs_get_string(rs);
             rs_set_field_text(rs, "a longer substitute");
         }},
        {"guess", "99999999\n",
         [](RSTREAM *rs) {
             rs_get_string(rs);
             rs_guess_int(rs);
         }},
        {"a long field after a short one", "a," + std::string(300, 'z') + "\n",
         [](RSTREAM *rs) {
             rs_get_string(rs);
             rs_get_string(rs);
         }},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        RSTREAM *rs = open_csv(row.bytes);
        ASSERT_NE(rs, nullptr);
        EXPECT_EQ(rs_field_length(rs), 0) << "no field buffer yet";
        row.step(rs);
        ASSERT_NE(rs->field_buffer, nullptr);
        EXPECT_EQ(rs_field_length(rs), std::strlen(rs->field_buffer));
        rs_close(rs);
        EXPECT_EQ(rs_field_length(rs), 0) << "a closed stream";
    }
    // A stream opened in a released record starts without a length.
    RSTREAM *first = open_csv("abcdef\n");
    ASSERT_NE(first, nullptr);
    rs_get_string(first);
    RSTREAM *keep = open_csv("x\n");
    rs_close(first);
    RSTREAM *again = open_csv("x\n");
    ASSERT_EQ(again, first) << "the same record";
    EXPECT_EQ(rs_field_length(again), 0);
    rs_close(again);
    rs_close(keep);
    EXPECT_EQ(rs_field_length(nullptr), 0);
}

// RS_WHITE_SPACE is the white space the library skips: each byte followed
// by x is skipped before the x exactly when the constant holds it.
TEST_F(Records, TheWhiteSpaceConstantIsTheLibrarys) {
    for (int c = 1; c < 256; ++c) {
        char text[] = {static_cast<char>(c), 'x', '\0'};
        char *end = nullptr;
        str_to_char(text, &end);
        const bool skipped = end == text + 2;
        EXPECT_EQ(skipped, std::strchr(RS_WHITE_SPACE, c) != nullptr) << c;
    }
}

// ---- Skipping ------------------------------------------------------------------

TEST_F(Records, SkipStopsAtTheEndOfTheRecord) {
    // Ten fields are asked for, and the result counts those passed. The attempt that finds the
    // record finished still raises field_number, so that is one higher: "a,b" gives 2 and 3, and
    // the empty line, with its one empty field, 1 and 2.
    const struct {
        const char *line;
        int skipped;
        uint16_t field_number;
    } table[] = {{"a,b\n", 2, 3}, {"a,b,\n", 3, 4}, {"\n", 1, 2}};
    for (const auto &t : table) {
        SCOPED_TRACE(t.line);
        RSTREAM *rs = open_csv(t.line);
        ASSERT_NE(rs, nullptr);
        ASSERT_NE(rs_read_record(rs), nullptr);
        EXPECT_EQ(rs_skip_fields(rs, 10), t.skipped);
        EXPECT_EQ(rs->field_number, t.field_number);
        rs_close(rs);
    }
}

TEST_F(Records, SkipThenTake) {
    RSTREAM *rs = open_csv("a,\"x,y\",c\n");
    ASSERT_NE(rs, nullptr);
    ASSERT_NE(rs_read_record(rs), nullptr);
    EXPECT_EQ(rs_skip_fields(rs, 2), 2);
    EXPECT_EQ(rs->field_number, 2);
    ASSERT_NE(rs_take_field(rs, 0), nullptr);
    EXPECT_EQ(field_text(rs), "c");
    EXPECT_EQ(rs_skip_fields(rs, 0), 0);
}

// Unlike a take, a skip does not fetch the first record. With length 0 the column 0 stands at the
// record's end and may move once, which counts as one field; the second attempt fails but still
// raises field_number.
TEST_F(Records, SkipBeforeTheFirstReadReadsNothing) {
    RSTREAM *rs = open_csv("a,b\n");
    ASSERT_NE(rs, nullptr);
    EXPECT_EQ(rs_skip_fields(rs, 5), 1);
    EXPECT_EQ(rs->record_number, 0u);
    EXPECT_EQ(rs->field_number, 2);
    EXPECT_EQ(rs->record_buffer, nullptr);
}

// The result -1 sets a refusal apart from 0, which means that no field was skipped. A refused skip
// moves neither field_number nor column.
TEST_F(Records, SkipIsRefusedWhenTheStreamCannotBeRead) {
    EXPECT_EQ(rs_skip_fields(rs_out, 1), -1);
    EXPECT_EQ(rs_error(rs_out), RS_ERR_INVALID_MODE);
    EXPECT_EQ(rs_out->field_number, 0);
    EXPECT_EQ(rs_skip_fields(nullptr, 1), -1);

    RSTREAM *rs = open_csv("a,b\n");
    ASSERT_NE(rs, nullptr);
    ASSERT_NE(rs_read_record(rs), nullptr);
    rs_raise_error(rs, RS_ERR_INVALID_DATA);
    EXPECT_EQ(rs_skip_fields(rs, 1), -1);
    EXPECT_EQ(rs->field_number, 0);
    EXPECT_EQ(rs->column, 0);
}

// ---- Replacing the field text ---------------------------------------------------

TEST_F(Records, SetFieldTextGrowsExactlyAndClearsTheErrorState) {
    RSTREAM *rs = open_csv("abc,def\n");
    ASSERT_NE(rs, nullptr);
    ASSERT_NE(rs_take_field(rs, 0), nullptr);
    ASSERT_EQ(rs->field_capacity, 20);
    const uint16_t column = rs->column;
    // The states are set on purpose to see which survive: replacing the text clears the error, the
    // end-of-input flag and errno, but keeps the warning and the position in the record.
    rs_raise_warning(rs, RS_WARN_EMPTY);
    rs_raise_error(rs, RS_ERR_INVALID_DATA);
    rs->flags |= RS_FLAG_EOF;
    errno = ERANGE;

    const std::string text(25, 'q');
    EXPECT_EQ(rs_set_field_text(rs, text.c_str()), 0);
    EXPECT_EQ(rs->field_capacity, 25);
    EXPECT_EQ(field_text(rs), text);
    EXPECT_EQ(rs_error(rs), 0);
    EXPECT_EQ(rs->flags & RS_FLAG_EOF, 0);
    EXPECT_EQ(errno, 0);
    EXPECT_EQ(rs_warning(rs), RS_WARN_EMPTY);
    EXPECT_EQ(rs->column, column);
    EXPECT_EQ(rs->field_number, 1);

    // A text that fits needs no growth.
    EXPECT_EQ(rs_set_field_text(rs, "short"), 0);
    EXPECT_EQ(rs->field_capacity, 25);
    EXPECT_EQ(field_text(rs), "short");
    ASSERT_NE(rs_take_field(rs, 0), nullptr);
    EXPECT_EQ(field_text(rs), "def");
}

// 20 characters fill the least capacity without growth, as the terminator has its own extra byte.
// No record has been read, so the setter does not depend on one.
TEST_F(Records, SetFieldTextOfExactlyTheCapacity) {
    RSTREAM *rs = open_text("x\n");
    ASSERT_NE(rs, nullptr);
    const std::string text(20, 'z');
    EXPECT_EQ(rs_set_field_text(rs, text.c_str()), 0); // creates the buffer
    EXPECT_EQ(rs->field_capacity, 20);
    EXPECT_EQ(field_text(rs), text);
    EXPECT_EQ(rs_set_field_text(rs, ""), 0);
    EXPECT_EQ(field_text(rs), "");
}

TEST_F(Records, SetFieldTextRefusesNullTextAndInvalidStreams) {
    RSTREAM *rs = open_csv("keep\n");
    ASSERT_NE(rs, nullptr);
    ASSERT_NE(rs_take_field(rs, 0), nullptr);
    EXPECT_EQ(rs_set_field_text(rs, nullptr), RS_ERR_INVALID_ARGUMENT);
    EXPECT_EQ(field_text(rs), "keep");
    ASSERT_EQ(error_calls.size(), 1u);
    EXPECT_EQ(error_calls[0].rs, rs);
    EXPECT_EQ(error_calls[0].code, RS_ERR_INVALID_ARGUMENT);

    EXPECT_EQ(rs_set_field_text(nullptr, "x"), EINVAL);
    ASSERT_EQ(error_calls.size(), 2u);
    EXPECT_EQ(error_calls[1].rs, nullptr);
}

// ---- Trimming and delimiter tests -----------------------------------------------

using TrimFn = char *(*)(char *, int);

struct TrimCase {
    TrimFn fn;
    const char *name;
    const char *in;
    int c;
    const char *out;
};

// A blank stands for the whole group of white space, another code for itself, and 0 trims nothing.
// The byte 0xe9 is trimmed by -23 and not by 233, because a signed char holds it as 233 - 256 =
// -23. Those literals are split since the a would otherwise be read as one more hex digit.
TEST(Trim, Table) {
    const TrimCase cases[] = {
        {rs_trim_trailing, "trailing", "a  ", ' ', "a"},
        {rs_trim_trailing, "trailing", "  a", ' ', "  a"},
        {rs_trim_trailing, "trailing", "xxx", 'x', ""},
        {rs_trim_trailing, "trailing", "a,,", ',', "a"},
        {rs_trim_leading, "leading", "  a ", ' ', "a "},
        {rs_trim_leading, "leading", "xxa", 'x', "a"},
        {rs_trim_leading, "leading", "xxx", 'x', ""},
        {rs_trim_leading, "leading", "abc", 'x', "abc"},
        {rs_trim_both, "both", "\t\n\v\f\r a b \r\t", ' ', "a b"},
        {rs_trim_both, "both", ",,a,b,,", ',', "a,b"},
        {rs_trim_both, "both", "  a  ", 0, "  a  "},
        {rs_trim_both, "both", "", ' ', ""},
        {rs_trim_both, "both", "\xa0 a \xa0", ' ', "\xa0 a \xa0"},
        {rs_trim_both, "both",
         "\xe9"
         "a\xe9",
         -23, "a"},
        {rs_trim_both, "both",
         "\xe9"
         "a\xe9",
         0xe9,
         "\xe9"
         "a\xe9"},
        {rs_trim_both, "both", "\"\"\"x\"\"\"", '"', "x"},
    };
    for (const TrimCase &t : cases) {
        char buf[64];
        std::strcpy(buf, t.in);
        // The result is the start of the buffer: leading characters go by moving the rest forward,
        // not by returning a later pointer. An allocated buffer could thus still be freed through
        // it.
        EXPECT_EQ(t.fn(buf, t.c), buf);
        EXPECT_STREQ(buf, t.out) << t.name << "(\"" << t.in << "\", " << t.c << ")";
    }
    EXPECT_EQ(rs_trim_both(nullptr, ' '), nullptr);
    EXPECT_EQ(rs_trim_leading(nullptr, ' '), nullptr);
    EXPECT_EQ(rs_trim_trailing(nullptr, ' '), nullptr);
}

// The order matters. In ,"  x  ", the commas go first, then the white space outside the quotes, of
// which there is none, and the quotes last, so the inner blanks stay. In "x" , the comma has to go
// before the blank it covers, and that blank before the quotes.
TEST_F(Records, TrimFieldTakesDelimitersThenWhiteThenQuotes) {
    RSTREAM *rs = open_csv("x\n");
    ASSERT_NE(rs, nullptr);
    const struct {
        const char *in;
        const char *out;
    } table[] = {{",\"  x  \",", "  x  "},
                 {" \"x\" ", "x"},
                 {"\"x\" ,", "x"},
                 {", a ,", "a"},
                 {"\" a\"b\" \"", " a\"b\" "}};
    for (const auto &t : table) {
        char buf[64];
        std::strcpy(buf, t.in);
        EXPECT_EQ(rs_trim_field(rs, buf), buf);
        EXPECT_STREQ(buf, t.out) << t.in;
    }
}

TEST_F(Records, DelimiterTests) {
    RSTREAM *rs = open_text("x\n"); // both delimiters space
    ASSERT_NE(rs, nullptr);
    for (char c : {'\t', '\n', '\v', '\f', '\r', ' '}) {
        EXPECT_EQ(rs_is_field_delim(rs, c), 1) << c;
        EXPECT_EQ(rs_is_text_delim(rs, c), 1) << c;
    }
    for (int c : {int('a'), int(','), 0, -96, 0xa0, -1, 0x85, 128}) {
        EXPECT_EQ(rs_is_field_delim(rs, c), 0) << c;
        EXPECT_EQ(rs_is_text_delim(rs, c), 0) << c;
    }
    ASSERT_EQ(rs_set_field_delim(rs, ','), 0);
    ASSERT_EQ(rs_set_text_delim(rs, '"'), 0);
    EXPECT_EQ(rs_is_field_delim(rs, ','), 1);
    EXPECT_EQ(rs_is_field_delim(rs, ' '), 0);
    EXPECT_EQ(rs_is_text_delim(rs, '"'), 1);
    EXPECT_EQ(rs_is_text_delim(rs, ' '), 0);
    // 44 - 256 = -212 has the same low eight bits as a comma, so this would fail if the code were
    // cut to a byte before the comparison.
    EXPECT_EQ(rs_is_field_delim(rs, ',' - 256), 0);
}

TEST_F(Records, NextFieldWidthCountsTheEndingDelimiter) {
    RSTREAM *rs = open_csv("  ab,\"c,d\",e\n");
    ASSERT_NE(rs, nullptr);
    ASSERT_NE(rs_read_record(rs), nullptr);
    EXPECT_EQ(rs_next_field_width(rs), 5); // two blanks, ab and the comma
    EXPECT_EQ(rs_advance_field(rs, 0), 0);
    EXPECT_EQ(rs->column, 5);
    EXPECT_EQ(rs_next_field_width(rs), 6);
    EXPECT_EQ(rs_advance_field(rs, 0), 0);
    // e, the removed line feed and one position past the record.
    EXPECT_EQ(rs_next_field_width(rs), 3);
    EXPECT_EQ(rs_advance_field(rs, 0), 0);
    EXPECT_EQ(rs->column, 14);
    EXPECT_EQ(rs_next_field_width(rs), 0);
    EXPECT_EQ(rs_advance_field(rs, 0), -1);
    EXPECT_EQ(rs->column, 14);
    EXPECT_EQ(rs->field_number, 4);

    // A column standing exactly at the record's end still moves once.
    RSTREAM *at_end = open_csv("ab\n");
    ASSERT_NE(at_end, nullptr);
    ASSERT_NE(rs_read_record(at_end), nullptr);
    EXPECT_EQ(rs_advance_field(at_end, 3), 0);
    EXPECT_EQ(at_end->column, 3);
    // Width 0 does not mean that the advance fails: with column 3 equal to the record length it
    // still succeeds and moves to 4. The failure comes one step later.
    EXPECT_EQ(rs_next_field_width(at_end), 0);
    EXPECT_EQ(rs_advance_field(at_end, 0), 0);
    EXPECT_EQ(at_end->column, 4);
    EXPECT_EQ(rs_advance_field(at_end, 0), -1);
    EXPECT_EQ(at_end->column, 4);
}

} // namespace
