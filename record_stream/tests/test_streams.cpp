// Opening and closing streams, the stream table, the setters and the mode check.
#include "rs_test_support.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <sys/stat.h>
#include <unistd.h>

using namespace rstest;

namespace {

// Opens, closes and configures record streams and checks where their records live, what a caller
// gets back and which errors reach the handler. Opened streams share one array of four records
// that is freed with the last close, so much of the testing concerns pointers that outlive their
// stream: passed in again later, or gone because a handler closed or reopened the stream in the
// middle of an operation. The remaining tests cover the setters and the mode check, whose results
// can depend on an error already pending and on what the handler clears.
class Streams : public RsTest {};

TEST_F(Streams, StandardStreamsAreLiveWithFixedIdentities) {
    struct Expect {
        RSTREAM *rs;
        int slot;
        const char *name;
        int context;
        bool write;
    };
    const Expect table[] = {{rs_in, 1, "stdin", -1, false},
                            {rs_out, 2, "stdout", -2, true},
                            {rs_err, 3, "stderr", -3, true},
                            {rs_prn, 4, "stdprn", -4, true}};
    for (const Expect &e : table) {
        SCOPED_TRACE(e.name);
        EXPECT_EQ(rs_valid(e.rs), 1);
        // A standard stream's context is its slot negated, so rs_in has 1 and -1 and rs_prn has 4
        // and -4. Opened streams start with context 0.
        EXPECT_EQ(e.rs->slot, e.slot);
        EXPECT_STREQ(e.rs->file_name, e.name);
        EXPECT_EQ(e.rs->context, e.context);
        EXPECT_EQ((e.rs->flags & RS_FLAG_WRITE) != 0, e.write);
        EXPECT_EQ(e.rs->flags & ~(RS_FLAG_WRITE | RS_FLAG_OPTION), 0);
    }
    EXPECT_EQ(rs_out->fp, stdout);
    EXPECT_EQ(rs_err->fp, stderr);
    EXPECT_EQ(rs_prn->fp, stdout); // the printer stream writes to standard output
    EXPECT_EQ(rs_std_streams[0], rs_in);
}

TEST_F(Streams, FirstOpenGivesAFreshReadingStreamInSlotFive) {
    const char *path = temp_file("x\n");
    RSTREAM *rs = rs_open(path, "r");
    ASSERT_NE(rs, nullptr);
    EXPECT_EQ(rs_valid(rs), 1);
    EXPECT_EQ(rs->slot, 5);
    EXPECT_EQ(rs->flags, 0);
    EXPECT_EQ(rs->context, 0);
    EXPECT_EQ(rs->field_delimiter, ' ');
    EXPECT_EQ(rs->text_delimiter, ' ');
    EXPECT_EQ(rs->record_number, 0u);
    EXPECT_EQ(rs->field_number, 0);
    EXPECT_EQ(rs->column, 0);
    EXPECT_EQ(rs->record_buffer, nullptr);
    EXPECT_EQ(rs->record_capacity, 0);
    EXPECT_EQ(rs->field_buffer, nullptr);
    EXPECT_EQ(rs->field_capacity, 0);
    // Since the stream holds on to the pointer it was given, the caller's path string must last as
    // long as the name is used.
    EXPECT_EQ(rs->file_name, path); // the caller's pointer, not a copy
    EXPECT_NE(rs->fp, nullptr);
    // Opened streams live in one array in which index k has slot 5 + k; slots 1 to 4 belong to the
    // standard streams.
    EXPECT_EQ(rs, &rs_open_streams[0]);
    EXPECT_TRUE(error_calls.empty());
    EXPECT_NE(rs_cleanup_registered, 0);
}

TEST_F(Streams, ClosedSlotIsReusedByTheNextOpen) {
    RSTREAM *a = open_text("a\n");
    RSTREAM *b = open_text("b\n");
    ASSERT_TRUE(a && b);
    EXPECT_EQ(a->slot, 5);
    EXPECT_EQ(b->slot, 6);
    EXPECT_EQ(rs_close(a), 0);
    EXPECT_EQ(rs_valid(a), 0);
    EXPECT_NE(rs_open_streams, nullptr); // b keeps the array alive
    RSTREAM *c = open_text("c\n");
    ASSERT_NE(c, nullptr);
    // The first free record is taken again, so a and c are the same address. An old pointer to a
    // closed stream can therefore come to name a new one.
    EXPECT_EQ(c, a);
    EXPECT_EQ(c->slot, 5);
    EXPECT_EQ(b->slot, 6);
    ASSERT_NE(rs_read_record(c), nullptr);
    EXPECT_STREQ(c->record_buffer, "c");
}

TEST_F(Streams, FifthOpenFailsWithEmfileAndLeavesTheOthersOpen) {
    RSTREAM *s[4];
    for (int i = 0; i < 4; ++i) {
        s[i] = open_text("line\n");
        ASSERT_NE(s[i], nullptr);
        EXPECT_EQ(s[i]->slot, 5 + i);
    }
    const char *path = temp_file("fifth\n");
    // Four streams can be open besides the standard ones, in slots 5 to 8. The fifth gets no
    // record, so EMFILE is raised on the null stream and is also left in errno.
    EXPECT_EQ(rs_open(path, "r"), nullptr);
    EXPECT_EQ(errno, EMFILE);
    ASSERT_EQ(error_calls.size(), 1u);
    EXPECT_EQ(error_calls[0].rs, nullptr);
    EXPECT_EQ(error_calls[0].code, EMFILE);
    for (int i = 0; i < 4; ++i) {
        EXPECT_EQ(rs_valid(s[i]), 1);
        EXPECT_EQ(s[i]->slot, 5 + i);
        EXPECT_NE(rs_read_record(s[i]), nullptr);
    }
}

// A missing file calls no handler; the caller sees null and ENOENT. With nothing else open, a
// failed open must not leave the array behind either.
TEST_F(Streams, MissingFileIsReportedOnlyThroughErrno) {
    EXPECT_EQ(rs_open(missing_file(), "r"), nullptr);
    EXPECT_EQ(errno, ENOENT);
    EXPECT_TRUE(error_calls.empty());
    EXPECT_EQ(rs_open_streams, nullptr);

    // With another stream open the array stays, and the failed open claims no slot.
    RSTREAM *a = open_text("a\n");
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(rs_open(missing_file(), "r"), nullptr);
    EXPECT_EQ(errno, ENOENT);
    EXPECT_TRUE(error_calls.empty());
    EXPECT_NE(rs_open_streams, nullptr);
    // Slot 0 marks a free record. One claimed by the failed open and not given back would be lost
    // to later opens.
    for (int k = 1; k < 4; ++k)
        EXPECT_EQ(rs_open_streams[k].slot, 0);
    RSTREAM *b = open_text("b\n");
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(b->slot, 6);
}

TEST_F(Streams, BadModeIsRefusedBeforeAnythingIsAllocated) {
    const char *path = temp_file("x\n");
    // The first character decides, which is why "+r" fails although it contains an r. Empty and
    // null modes are refused in the same way.
    const char *modes[] = {"x", "", "+r", nullptr};
    for (const char *mode : modes) {
        SCOPED_TRACE(mode ? mode : "(null)");
        error_calls.clear();
        long before = rs_mem_allocations();
        errno = 0;
        EXPECT_EQ(rs_open(path, mode), nullptr);
        EXPECT_EQ(errno, EINVAL);
        ASSERT_EQ(error_calls.size(), 1u);
        EXPECT_EQ(error_calls[0].rs, nullptr);
        EXPECT_EQ(error_calls[0].code, EINVAL);
        // An equal allocation count shows that the mode is tested before the stream array is made,
        // so a refusal has nothing to free.
        EXPECT_EQ(rs_mem_allocations(), before);
        EXPECT_EQ(rs_open_streams, nullptr);
    }
}

TEST_F(Streams, ModeDecidesTheDirection) {
    struct Case {
        const char *mode;
        bool write;
    };
    // The first letter sets the direction: "r+" makes a reading stream and "a+" a writing one,
    // though the file itself is then open for both.
    const Case cases[] = {{"r", false}, {"rb", false}, {"r+", false}, {"w", true},
                          {"wb", true}, {"a", true},   {"a+", true}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.mode);
        const char *path = temp_file("x\n");
        RSTREAM *rs = rs_open(path, c.mode);
        ASSERT_NE(rs, nullptr);
        EXPECT_EQ((rs->flags & RS_FLAG_WRITE) != 0, c.write);
        EXPECT_EQ(rs_check_mode(rs, c.write ? 1 : 0), 0);
        // Closed in each round because seven opened streams would not fit the four places.
        EXPECT_EQ(rs_close(rs), 0);
    }
    EXPECT_TRUE(error_calls.empty());
}

TEST_F(Streams, UpperCaseModePassesTheTestAndReachesThePlatformUnchanged) {
    for (const char *mode : {"W", "R", "A"}) {
        SCOPED_TRACE(mode);
        error_calls.clear();
        const char *path = temp_file("x\n");
        // What the platform itself makes of this mode text.
        errno = 0;
        // The C standard does not define upper-case modes, so the expected outcome is taken from
        // fopen with the same text. If fopen accepts it, rs_open must too; if not, errno has to
        // match.
        FILE *probe = std::fopen(path, mode);
        int platform_errno = errno;
        if (probe)
            std::fclose(probe);

        errno = 0;
        RSTREAM *rs = rs_open(path, mode);
        if (probe) {
            ASSERT_NE(rs, nullptr);
            EXPECT_EQ((rs->flags & RS_FLAG_WRITE) != 0, mode[0] != 'R');
            rs_close(rs);
        } else {
            EXPECT_EQ(rs, nullptr);
            EXPECT_EQ(errno, platform_errno);
            if (platform_errno != ENOENT) {
                ASSERT_EQ(error_calls.size(), 1u);
                EXPECT_EQ(error_calls[0].rs, nullptr);
                EXPECT_EQ(error_calls[0].code, platform_errno);
            }
            EXPECT_EQ(rs_open_streams, nullptr);
        }
    }
}

TEST_F(Streams, FailedPlatformOpenIsRaisedOnTheNullStream) {
    // A directory cannot be opened for writing, which gives a platform failure other than a
    // missing file. Such a failure is raised, while ENOENT is not.
    std::string dir = std::string(temp_file("")) + ".d";
    ASSERT_EQ(mkdir(dir.c_str(), 0700), 0);
    errno = 0;
    EXPECT_EQ(rs_open(dir.c_str(), "w"), nullptr);
    // Saved before rmdir, which may change errno.
    int e = errno;
    rmdir(dir.c_str());
    EXPECT_EQ(e, EISDIR);
    ASSERT_EQ(error_calls.size(), 1u);
    EXPECT_EQ(error_calls[0].rs, nullptr);
    EXPECT_EQ(error_calls[0].code, EISDIR);
    EXPECT_EQ(rs_open_streams, nullptr);
}

TEST_F(Streams, ClosingAStandardStreamChangesNothing) {
    feed_stdin("1 2\n3\n");
    ASSERT_NE(rs_read_record(rs_in), nullptr);
    ASSERT_NE(rs_take_field(rs_in, 0), nullptr);
    // A copy of the stream's record with one field of the first line taken; the lambda compares it
    // with the live record member by member after each close.
    const RSTREAM before = *rs_in;
    auto same = [&before]() {
        EXPECT_EQ(rs_in->slot, before.slot);
        EXPECT_EQ(rs_in->flags, before.flags);
        EXPECT_EQ(rs_in->fp, before.fp);
        EXPECT_EQ(rs_in->record_number, before.record_number);
        EXPECT_EQ(rs_in->field_number, before.field_number);
        EXPECT_EQ(rs_in->column, before.column);
        EXPECT_EQ(rs_in->record_buffer, before.record_buffer);
        EXPECT_EQ(rs_in->record_capacity, before.record_capacity);
        EXPECT_EQ(rs_in->field_buffer, before.field_buffer);
        EXPECT_EQ(rs_in->field_capacity, before.field_capacity);
    };
    EXPECT_EQ(rs_close(rs_in), 0);
    same();
    RSTREAM *other = open_text("x\n");
    ASSERT_NE(other, nullptr);
    EXPECT_EQ(rs_close(rs_in), 0);
    same();
    EXPECT_EQ(rs_valid(other), 1);
    EXPECT_TRUE(error_calls.empty());
    ASSERT_NE(rs_read_record(rs_in), nullptr);
    EXPECT_STREQ(rs_in->record_buffer, "3");
}

TEST_F(Streams, ClosingAStaleOrNullPointerIsAnInvalidStream) {
    RSTREAM *a = open_text("a\n");
    RSTREAM *b = open_text("b\n");
    ASSERT_TRUE(a && b);
    EXPECT_EQ(rs_close(a), 0);
    // b keeps the array in place, so a still points into it, at a record that is closed. The
    // handler gets a null stream instead of the stale pointer.
    EXPECT_EQ(rs_close(a), EINVAL);
    ASSERT_EQ(error_calls.size(), 1u);
    EXPECT_EQ(error_calls[0].rs, nullptr);
    EXPECT_EQ(error_calls[0].code, EINVAL);
    EXPECT_EQ(rs_valid(b), 1);

    EXPECT_EQ(rs_close(nullptr), EINVAL);
    EXPECT_EQ(error_calls.size(), 2u);

    // A handler that clears errno makes the result 0.
    on_error = clear_error();
    // rs_close returns errno as the handler leaves it, so this 0 does not mean that a stream was
    // closed.
    EXPECT_EQ(rs_close(nullptr), 0);
}

TEST_F(Streams, ClosingTheLastStreamFreesTheArray) {
    RSTREAM *a = open_text("a\n");
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(rs_close(a), 0);
    EXPECT_EQ(rs_open_streams, nullptr);
}

TEST_F(Streams, CloseAllClosesFilesAndFreesEverything) {
    // Closing first makes the block count a baseline without opened streams. The three streams
    // below, their two buffers each and their array must bring it back to the same number.
    EXPECT_EQ(rs_close_all(), 0);
    long live_before = rs_mem_live_blocks();
    int fds[3];
    for (int i = 0; i < 3; ++i) {
        RSTREAM *rs = open_csv("a,b\n");
        ASSERT_NE(rs, nullptr);
        ASSERT_NE(rs_get_string(rs), nullptr); // creates both buffers
        // The descriptor numbers are kept because the FILE objects can no longer be asked after
        // the close.
        fds[i] = fileno(rs->fp);
        EXPECT_TRUE(fd_is_open(fds[i]));
    }
    EXPECT_EQ(rs_close_all(), 3);
    EXPECT_EQ(rs_open_streams, nullptr);
    for (int fd : fds)
        EXPECT_FALSE(fd_is_open(fd));
    EXPECT_EQ(rs_mem_live_blocks(), live_before);
    EXPECT_EQ(rs_close_all(), 0);
}

// rs_open_stream over the files a caller has: a command's output, a
// descriptor, memory.  Each row's source holds "a,1\nb,2\n"; the stream
// reads the first record, and after rs_close the file is still the
// caller's, open, and its next line is the second record.
enum class Source { kPopen, kFdopen, kFmemopen };

struct OpenStreamCase {
    const char *name;
    Source source;
};

void PrintTo(const OpenStreamCase &c, std::ostream *os) { *os << c.name; }

class OpenStream : public RsTest, public ::testing::WithParamInterface<OpenStreamCase> {};

char memory_text[] = "a,1\nb,2\n";

TEST_P(OpenStream, ReadsTheCallersFileAndLeavesItOpen) {
    FILE *fp = nullptr;
    switch (GetParam().source) {
    case Source::kPopen:
        fp = popen("printf 'a,1\\nb,2\\n'", "r");
        break;
    case Source::kFdopen:
        fp = fdopen(open(temp_file("a,1\nb,2\n"), O_RDONLY), "r");
        break;
    case Source::kFmemopen:
        fp = fmemopen(memory_text, std::strlen(memory_text), "r");
        break;
    }
    ASSERT_NE(fp, nullptr);
    static const char name[] = "records";
    RSTREAM *rs = rs_open_stream(fp, name, "r");
    ASSERT_NE(rs, nullptr);
    EXPECT_EQ(rs->slot, 5);
    EXPECT_EQ(rs->fp, fp);
    EXPECT_EQ(rs->file_name, name);
    EXPECT_EQ(rs->flags, 0);
    EXPECT_EQ(rs->context, 0);
    EXPECT_EQ(rs->record_number, 0u);
    ASSERT_EQ(rs_set_field_delim(rs, ','), 0);
    EXPECT_STREQ(rs_read_record(rs), "a,1");
    EXPECT_STREQ(rs_get_string(rs), "a");
    EXPECT_EQ(rs_get_int(rs, 10), 1);
    EXPECT_EQ(rs_close(rs), 0);
    EXPECT_EQ(rs_open_streams, nullptr);
    char line[16];
    ASSERT_NE(std::fgets(line, sizeof line, fp), nullptr); // still open, and read on
    EXPECT_STREQ(line, "b,2\n");
    EXPECT_EQ(GetParam().source == Source::kPopen ? pclose(fp) : std::fclose(fp), 0);
    EXPECT_TRUE(error_calls.empty());
}

INSTANTIATE_TEST_SUITE_P(Streams, OpenStream,
                         ::testing::Values(OpenStreamCase{"Popen", Source::kPopen},
                                           OpenStreamCase{"Fdopen", Source::kFdopen},
                                           OpenStreamCase{"Fmemopen", Source::kFmemopen}),
                         [](const auto &tested) { return std::string(tested.param.name); });

// rs_open_stream takes a slot as rs_open does, with its failures; a null
// name shows as "(stream)", and nothing closes the caller's file.
TEST_F(Streams, OpenStreamTakesASlotWithTheFailuresOfOpen) {
    FILE *fp = std::fopen(temp_file("x\n"), "r");
    ASSERT_NE(fp, nullptr);

    // Refused before anything is allocated: a bad mode, a null file.
    for (const char *mode : {"x", "", static_cast<const char *>(nullptr)}) {
        errno = 0;
        EXPECT_EQ(rs_open_stream(fp, "f", mode), nullptr);
        EXPECT_EQ(errno, EINVAL);
    }
    EXPECT_EQ(rs_open_stream(nullptr, "f", "r"), nullptr);
    EXPECT_EQ(errno, EINVAL);
    ASSERT_EQ(error_calls.size(), 4u);
    for (const Call &c : error_calls) {
        EXPECT_EQ(c.rs, nullptr);
        EXPECT_EQ(c.code, EINVAL);
    }
    EXPECT_EQ(rs_open_streams, nullptr);
    error_calls.clear();

    RSTREAM *unnamed = rs_open_stream(fp, nullptr, "R");
    ASSERT_NE(unnamed, nullptr);
    EXPECT_STREQ(unnamed->file_name, "(stream)");
    EXPECT_EQ(unnamed->flags & RS_FLAG_WRITE, 0);
    RSTREAM *out = rs_open_stream(stdout, "out", "a+");
    ASSERT_NE(out, nullptr);
    EXPECT_NE(out->flags & RS_FLAG_WRITE, 0);
    EXPECT_EQ(rs_read_record(out), nullptr);
    EXPECT_EQ(rs_error(out), RS_ERR_INVALID_MODE);
    RSTREAM *third = rs_open_stream(fp, "3", "r");
    RSTREAM *fourth = open_text("4\n");
    ASSERT_NE(third, nullptr);
    ASSERT_NE(fourth, nullptr);
    const int fourth_fd = fileno(fourth->fp);
    error_calls.clear();
    EXPECT_EQ(rs_open_stream(fp, "5", "r"), nullptr);
    EXPECT_EQ(errno, EMFILE);
    ASSERT_EQ(error_calls.size(), 1u);
    EXPECT_EQ(error_calls[0].code, EMFILE);

    // rs_close_all closes rs_open's file, and leaves the others.
    EXPECT_EQ(rs_close_all(), 4);
    EXPECT_FALSE(fd_is_open(fourth_fd));
    EXPECT_TRUE(fd_is_open(fileno(fp)));
    EXPECT_NE(std::fflush(stdout), EOF);
    EXPECT_EQ(std::fclose(fp), 0);
}

TEST_F(Streams, ValidLooksAtTheSlotOfTheLibrarysOwnRecords) {
    EXPECT_EQ(rs_valid(nullptr), 0);
    RSTREAM *rs = open_text("x\n");
    ASSERT_NE(rs, nullptr);
    const struct {
        int16_t slot;
        // Slots 1 to 4 are standard and 5 to 8 opened streams; 0, negatives and 9 upward name
        // none. The slot is written into one live record, so the address stays good and the slot
        // alone decides.
        int valid;
    } table[] = {{0, 0}, {1, 1}, {4, 1}, {5, 1}, {8, 1}, {9, 0}, {-1, 0}, {100, 0}};
    for (const auto &t : table) {
        rs->slot = t.slot;
        EXPECT_EQ(rs_valid(rs), t.valid) << "slot " << t.slot;
    }
    // Put back because rs_close below would otherwise refuse the record and leave the stream open.
    rs->slot = 5;
    // A record the library did not make is no stream, whatever its slot; nor
    // is a pointer into the middle of one of its records.
    RSTREAM copy = *rs_in;
    // The copy carries the live slot 1, so its address is what rules it out. The second pointer
    // lies within a real record, but 2 bytes past its start.
    EXPECT_EQ(rs_valid(&copy), 0);
    EXPECT_EQ(rs_valid(reinterpret_cast<RSTREAM *>(reinterpret_cast<char *>(rs_in) + 2)), 0);
    EXPECT_EQ(rs_close(rs), 0);
}

// A stream's pointer kept after the last close, which frees the array: every
// use takes the invalid-stream path without reading through the pointer.
// The sanitizer build reports any read of the freed array; elsewhere the
// allocator is asked for a block of the array's size, and where it hands
// back the freed one, that block is made to look like four live records, so
// that a read through the stale pointer would find a live stream.
struct StaleCase {
    const char *name;
    bool close_all; // the streams go with rs_close_all, else one by one
    // Given the stale pointer; returns what the operation returned.
    long (*use)(RSTREAM *stale);
    long result;
    bool raises; // EINVAL on the null stream
};

class StalePointer : public RsTest, public ::testing::WithParamInterface<StaleCase> {};

TEST_P(StalePointer, TakesTheInvalidStreamPath) {
    const StaleCase &c = GetParam();
    RSTREAM *a = open_csv("1\n");
    RSTREAM *b = open_csv("2\n");
    ASSERT_TRUE(a && b);
    if (c.close_all) {
        EXPECT_EQ(rs_close_all(), 2);
    } else {
        EXPECT_EQ(rs_close(a), 0);
        EXPECT_EQ(rs_close(b), 0);
    }
    ASSERT_EQ(rs_open_streams, nullptr);
    // The smart pointer frees the block on the early returns of the ASSERT macros too.
    const std::unique_ptr<void, void (*)(void *)> block(std::malloc(4 * sizeof(RSTREAM)),
                                                        std::free);
    void *reused = block.get();
    ASSERT_NE(reused, nullptr);
    // a was the first record, so its address is that of the array, and a match means that the
    // freed block came back. The pointer b then falls on the second record, which gets slot 6.
    if (reused == static_cast<void *>(a)) {
        RSTREAM look_alike[4] = {};
        for (int k = 0; k < 4; ++k) {
            look_alike[k].slot = static_cast<int16_t>(5 + k);
        }
        std::memcpy(reused, look_alike, sizeof look_alike);
    }
    errno = 0;
    EXPECT_EQ(c.use(b), c.result);
    if (c.raises) {
        ASSERT_EQ(error_calls.size(), 1u);
        EXPECT_EQ(error_calls[0].rs, nullptr);
        EXPECT_EQ(error_calls[0].code, EINVAL);
    } else {
        EXPECT_TRUE(error_calls.empty());
    }
}

long close_stale(RSTREAM *rs) { return rs_close(rs); }
long read_stale(RSTREAM *rs) { return rs_read_record(rs) == nullptr ? 0 : 1; }
long get_int_stale(RSTREAM *rs) { return rs_get_int(rs, 10); }
long valid_stale(RSTREAM *rs) { return rs_valid(rs); }

INSTANTIATE_TEST_SUITE_P(
    Streams, StalePointer,
    ::testing::Values(StaleCase{"close_again", false, close_stale, EINVAL, true},
                      StaleCase{"read_record", false, read_stale, 0, true},
                      StaleCase{"get_int", false, get_int_stale, 0, true},
                      StaleCase{"valid", false, valid_stale, 0, false},
                      StaleCase{"valid_after_close_all", true, valid_stale, 0, false},
                      StaleCase{"close_after_close_all", true, close_stale, EINVAL, true}),
    [](const auto &tested) { return std::string(tested.param.name); });

// An error handler that closes every stream: the getter that raised finds its
// stream gone, stops with its failure value, and reports the stale pointer.
TEST_F(Streams, HandlerThatClosesTheStreamsStopsTheGetter) {
    RSTREAM *a = open_csv("1\n");
    RSTREAM *b = open_csv("x,y\n");
    ASSERT_TRUE(a && b);
    // The text x raises invalid data on b, and the handler frees the array under the getter. When
    // the getter next checks its stream it is gone, so it returns 0 and raises EINVAL on the null
    // stream. That second handler call finds nothing left to close.
    on_error = [](RSTREAM *) { rs_close_all(); };
    EXPECT_EQ(rs_get_int(b, 10), 0);
    ASSERT_EQ(error_calls.size(), 2u);
    EXPECT_TRUE(error_calls[0].live);
    EXPECT_EQ(error_calls[0].code, RS_ERR_INVALID_DATA);
    EXPECT_EQ(error_calls[1].rs, nullptr);
    EXPECT_EQ(error_calls[1].code, EINVAL);
    EXPECT_EQ(rs_valid(b), 0);
    EXPECT_EQ(rs_open_streams, nullptr);

    // The same where the handler is called from the growth of the record
    // buffer, for a line longer than the largest buffer.
    error_calls.clear();
    RSTREAM *c = open_csv(std::string(70000, 'z') + "\n");
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(rs_read_record(c), nullptr);
    ASSERT_EQ(error_calls.size(), 2u);
    EXPECT_EQ(error_calls[0].code, RS_ERR_NO_MEMORY);
    EXPECT_EQ(error_calls[1].code, EINVAL);
    EXPECT_EQ(rs_valid(c), 0);
}

// A handler that closes its stream and opens another, which takes the same
// record: the pointer is live again but names the new stream.  The operation
// that raised stops as for a closed stream and leaves the new one untouched.
struct ReopenCase {
    const char *name;
    std::string input;
    bool warning; // the warning handler reopens, else the error handler
    // Runs the operation on the stream; true when it returned its failure value.
    bool (*fails)(RSTREAM *rs);
};

class HandlerReopens : public RsTest, public ::testing::WithParamInterface<ReopenCase> {};

TEST_P(HandlerReopens, TheOperationStopsAndTheNewStreamIsUntouched) {
    const ReopenCase &c = GetParam();
    RSTREAM *keeper = open_csv("k\n"); // keeps the array, so the record is reused
    RSTREAM *rs = open_csv(c.input);
    ASSERT_TRUE(keeper && rs);
    const char *other = temp_file("new 1\nnew 2\n");
    RSTREAM *reopened = nullptr;
    // Acts once and on a live stream, since an error raised on the null stream would give it
    // nothing to close. The close comes first to free the record; the keeper holds the one before
    // it, so rs_open takes this record again.
    Action reopen = [&](RSTREAM *s) {
        if (reopened == nullptr && rs_valid(s)) {
            rs_close(s);
            reopened = rs_open(other, "r");
        }
    };
    (c.warning ? on_warning : on_error) = reopen;
    EXPECT_TRUE(c.fails(rs));
    ASSERT_EQ(reopened, rs);
    // Counters, buffers and error must be those of a fresh stream. An operation that went on after
    // the handler would leave its count, a buffer or its error in a stream it was never given.
    EXPECT_EQ(rs->record_number, 0u);
    EXPECT_EQ(rs->record_buffer, nullptr);
    EXPECT_EQ(rs->field_buffer, nullptr);
    EXPECT_EQ(rs_error(rs), 0);
    (c.warning ? on_warning : on_error) = nullptr;
    EXPECT_STREQ(rs_read_record(rs), "new 1");
}

bool read_fails(RSTREAM *rs) { return rs_read_record(rs) == nullptr; }
// The first record buffer of the process registers the exit-time cleanup;
// a refusal raises a warning from inside the growth.
bool read_with_atexit_refused(RSTREAM *rs) {
    // Clearing the flag makes the buffer growth try to register the cleanup again, and the fault
    // makes that attempt fail. Both are put back so that later tests find the process as it was.
    const int registered = rs_cleanup_registered;
    rs_cleanup_registered = 0;
    rs_fault_atexit(1);
    const bool failed = rs_read_record(rs) == nullptr;
    rs_fault_atexit(0);
    rs_cleanup_registered = registered;
    return failed;
}
bool get_int_fails(RSTREAM *rs) { return rs_get_int(rs, 10) == 0; }
// Skips a, so that the getter meets the empty middle field of "a,,b", which raises the warning. A
// skip result other than 1 makes the case fail instead of testing another field.
bool get_string_empty(RSTREAM *rs) { return rs_skip_fields(rs, 1) == 1 && *rs_get_string(rs) == 0; }

INSTANTIATE_TEST_SUITE_P(
    Streams, HandlerReopens,
    ::testing::Values(ReopenCase{"record_growth_for_an_over_long_line",
                                 std::string(70000, 'z') + "\nq\n", false, read_fails},
                      ReopenCase{"atexit_warning_in_the_first_growth", "a\n", true,
                                 read_with_atexit_refused},
                      ReopenCase{"invalid_data_in_a_getter", "x\n", false, get_int_fails},
                      ReopenCase{"empty_field_warning", "a,,b\n", true, get_string_empty}),
    [](const auto &tested) { return std::string(tested.param.name); });

// The warning of a refused exit-time registration, raised inside rs_open,
// runs a handler that closes every stream: rs_open hands out no pointer to
// the stream it no longer has.
TEST_F(Streams, OpenWhoseWarningHandlerClosesTheStreamReturnsNull) {
    const char *path = temp_file("a\n");
    on_warning = [](RSTREAM *) { rs_close_all(); };
    const int registered = rs_cleanup_registered;
    rs_cleanup_registered = 0;
    rs_fault_atexit(1);
    RSTREAM *rs = rs_open(path, "r");
    rs_fault_atexit(0);
    rs_cleanup_registered = registered;
    // Null although the file could be opened: the handler closed the stream during the call, so
    // its pointer would already be stale.
    EXPECT_EQ(rs, nullptr);
    ASSERT_EQ(warning_calls.size(), 1u);
    EXPECT_EQ(warning_calls[0].code, RS_WARN_ATEXIT);
    EXPECT_EQ(rs_open_streams, nullptr);
}

// ---- Setters ----------------------------------------------------------------

using DelimSetter = int (*)(RSTREAM *, int);

struct DelimCase {
    const char *name;
    DelimSetter set;
    int16_t RSTREAM::*field;
};

void PrintTo(const DelimCase &d, std::ostream *os) { *os << "rs_set_" << d.name << "_delim"; }

class DelimSetters : public RsTest, public ::testing::WithParamInterface<DelimCase> {};

TEST_P(DelimSetters, AcceptSevenBitCodesOnly) {
    const DelimCase &d = GetParam();
    RSTREAM *rs = open_text("x\n");
    ASSERT_NE(rs, nullptr);
    // 127 and 0 are the ends of the accepted range; 128 and -1 below are the first codes outside
    // it.
    for (int c : {127, 0, int(','), int(' ')}) {
        EXPECT_EQ(d.set(rs, c), 0) << c;
        EXPECT_EQ(rs->*d.field, c);
    }
    ASSERT_EQ(d.set(rs, ';'), 0);
    for (int c : {128, -1, 255, 1000}) {
        SCOPED_TRACE(c);
        error_calls.clear();
        // The error has to go before each round. While one is pending, a further refusal reaches
        // no handler and error_calls would stay empty.
        rs_clear_error(rs);
        EXPECT_EQ(d.set(rs, c), RS_ERR_INVALID_ARGUMENT);
        EXPECT_EQ(rs->*d.field, ';');
        ASSERT_EQ(error_calls.size(), 1u);
        EXPECT_EQ(error_calls[0].rs, rs);
        EXPECT_EQ(error_calls[0].code, RS_ERR_INVALID_ARGUMENT);
        EXPECT_EQ(rs_error(rs), RS_ERR_INVALID_ARGUMENT);
    }
    // The value stays refused even when the handler clears the error.
    rs_clear_error(rs);
    on_error = clear_error();
    // The result is the stream's error after the handler has run, so 0 does not prove that the
    // delimiter was set.
    EXPECT_EQ(d.set(rs, 200), 0);
    EXPECT_EQ(rs->*d.field, ';');
    EXPECT_EQ(rs_error(rs), 0);
}

// The setters make no mode check: an output stream accepts a delimiter, and a pending error does
// not stop a good value.
TEST_P(DelimSetters, IgnoreDirectionAndPendingErrorButNotValidity) {
    const DelimCase &d = GetParam();
    EXPECT_EQ(d.set(rs_out, ','), 0);
    EXPECT_EQ(rs_out->*d.field, ',');

    RSTREAM *rs = open_text("x\n");
    ASSERT_NE(rs, nullptr);
    rs_raise_error(rs, RS_ERR_INVALID_DATA);
    error_calls.clear();
    EXPECT_EQ(d.set(rs, ','), 0);
    EXPECT_EQ(rs->*d.field, ',');
    // A refusal while an error is pending reaches no handler and keeps the first error.
    EXPECT_EQ(d.set(rs, 128), RS_ERR_INVALID_ARGUMENT);
    EXPECT_TRUE(error_calls.empty());
    EXPECT_EQ(rs_error(rs), RS_ERR_INVALID_DATA);

    EXPECT_EQ(d.set(nullptr, ','), EINVAL);
    ASSERT_EQ(error_calls.size(), 1u);
    EXPECT_EQ(error_calls[0].rs, nullptr);
    EXPECT_EQ(error_calls[0].code, EINVAL);
}

INSTANTIATE_TEST_SUITE_P(
    Both, DelimSetters,
    ::testing::Values(DelimCase{"field", rs_set_field_delim, &RSTREAM::field_delimiter},
                      DelimCase{"text", rs_set_text_delim, &RSTREAM::text_delimiter}),
    [](const ::testing::TestParamInfo<DelimCase> &i) { return std::string(i.param.name); });

TEST_F(Streams, ContextOfStandardStreamsCannotChange) {
    for (int i = 0; i < 4; ++i) {
        RSTREAM *s = rs_std_streams[i];
        error_calls.clear();
        EXPECT_EQ(rs_set_context(s, 5), RS_ERR_INVALID_ARGUMENT);
        // The contexts are -1 to -4. An opened stream cannot be given one of these, because
        // negative values are refused for it.
        EXPECT_EQ(s->context, -1 - i);
        EXPECT_EQ(error_calls.size(), 1u);
        rs_clear_error(s);
    }
}

TEST_F(Streams, ContextOfAnOpenedStream) {
    RSTREAM *rs = open_text("x\n");
    ASSERT_NE(rs, nullptr);
    EXPECT_EQ(rs_set_context(rs, 0), 0);
    // 32767 is the largest signed 16-bit value; 0, which a fresh stream already has, is accepted
    // as well.
    EXPECT_EQ(rs_set_context(rs, 32767), 0);
    EXPECT_EQ(rs->context, 32767);
    EXPECT_EQ(rs_set_context(rs, 7), 0);
    EXPECT_EQ(rs->context, 7);
    EXPECT_TRUE(error_calls.empty());
    EXPECT_EQ(rs_set_context(rs, -1), RS_ERR_INVALID_ARGUMENT);
    EXPECT_EQ(rs->context, 7);
    EXPECT_EQ(error_calls.size(), 1u);
    EXPECT_EQ(rs_set_context(nullptr, 1), EINVAL);
}

TEST_F(Streams, OptionFlagTouchesBitZeroOnly) {
    RSTREAM *rs = open_text("x\n", "w");
    ASSERT_NE(rs, nullptr);
    const uint16_t base = rs->flags;
    EXPECT_EQ(base & RS_FLAG_WRITE, RS_FLAG_WRITE);
    EXPECT_EQ(rs_set_option_flag(rs, 1), 0);
    EXPECT_EQ(rs->flags, base | RS_FLAG_OPTION);
    EXPECT_EQ(rs_set_option_flag(rs, 1), 0);
    EXPECT_EQ(rs->flags, base | RS_FLAG_OPTION);
    EXPECT_EQ(rs_set_option_flag(rs, 0), 0);
    EXPECT_EQ(rs->flags, base);
    EXPECT_TRUE(error_calls.empty());
    // The values allowed are 0 and 1. Both 2 and -1 are nonzero, and -1 even has bit 0 set, but
    // neither is taken as true. The error is cleared first so that each refusal reaches the
    // handler.
    for (int v : {2, -1}) {
        rs_clear_error(rs);
        EXPECT_EQ(rs_set_option_flag(rs, v), RS_ERR_INVALID_ARGUMENT) << v;
        EXPECT_EQ(rs->flags & RS_FLAG_OPTION, 0);
    }
    EXPECT_EQ(error_calls.size(), 2u);
    EXPECT_EQ(rs_set_option_flag(nullptr, 1), EINVAL);
}

// ---- Mode check ---------------------------------------------------------------

TEST_F(Streams, CheckModeRefusesTheWrongDirection) {
    // The second argument is the direction wanted, 0 for reading and 1 for writing. A mismatch is
    // raised on the stream itself.
    EXPECT_EQ(rs_check_mode(rs_out, 0), RS_ERR_INVALID_MODE);
    ASSERT_EQ(error_calls.size(), 1u);
    EXPECT_EQ(error_calls[0].rs, rs_out);
    EXPECT_EQ(error_calls[0].code, RS_ERR_INVALID_MODE);
    EXPECT_EQ(rs_error(rs_out), RS_ERR_INVALID_MODE);

    EXPECT_EQ(rs_check_mode(rs_in, 1), RS_ERR_INVALID_MODE);
    EXPECT_EQ(error_calls.size(), 2u);
    EXPECT_EQ(rs_in->record_number, 0u);
}

TEST_F(Streams, CheckModeReportsAPendingErrorWithoutAHandlerCall) {
    EXPECT_EQ(rs_check_mode(rs_in, 0), 0);
    EXPECT_TRUE(error_calls.empty());
    rs_raise_error(rs_in, RS_ERR_OUT_OF_RANGE);
    error_calls.clear();
    // The pending error comes back as the result without being raised again, so a run of calls
    // after one failure does not call the handler each time.
    EXPECT_EQ(rs_check_mode(rs_in, 0), RS_ERR_OUT_OF_RANGE);
    // A direction mismatch while an error is pending returns its own code, silently.
    EXPECT_EQ(rs_check_mode(rs_in, 1), RS_ERR_INVALID_MODE);
    EXPECT_TRUE(error_calls.empty());
    EXPECT_EQ(rs_error(rs_in), RS_ERR_OUT_OF_RANGE);
}

TEST_F(Streams, CheckModeForWritingStartsTheRecordCount) {
    EXPECT_EQ(rs_check_mode(rs_out, 1), 0);
    // The first check for writing takes the record number from 0 to 1, so output starts in record
    // 1. A number already above 0 is kept, as the 7 shows.
    EXPECT_EQ(rs_out->record_number, 1u);
    rs_out->record_number = 7;
    EXPECT_EQ(rs_check_mode(rs_out, 1), 0);
    EXPECT_EQ(rs_out->record_number, 7u);
    EXPECT_TRUE(error_calls.empty());
}

TEST_F(Streams, HandlerThatClearsTheModeErrorLetsTheCallerGoOn) {
    on_error = clear_error();
    // The handler took the error away, so the check returns 0 and a caller relying on it goes on,
    // even against the stream's direction.
    EXPECT_EQ(rs_check_mode(rs_out, 0), 0);
    EXPECT_EQ(error_calls.size(), 1u);
    EXPECT_EQ(rs_error(rs_out), 0);
}

TEST_F(Streams, CheckModeOnAnInvalidStreamNeverReturnsZero) {
    EXPECT_EQ(rs_check_mode(nullptr, 0), EINVAL);
    ASSERT_EQ(error_calls.size(), 1u);
    EXPECT_EQ(error_calls[0].rs, nullptr);
    EXPECT_EQ(error_calls[0].code, EINVAL);
    on_error = clear_error();
    // Even with errno cleared by the handler the result stays EINVAL, unlike that of
    // rs_close(nullptr). A 0 would let the caller go on with a stream that does not exist.
    EXPECT_EQ(rs_check_mode(nullptr, 0), EINVAL);
    EXPECT_EQ(error_calls.size(), 2u);
}

} // namespace
