// Allocation failures, the out-of-memory retry, atexit refusal and the
// exit-time cleanup, using the platform layer's fault injection.
#include "rs_test_support.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <unistd.h>

using namespace rstest;

namespace {

// Adds nothing to RsTest. It gives the fault tests a group of their own and is the base that
// FreshProcess extends.
class Faults : public RsTest {};

// The digits run in cycles of ten, so digits(12) is 012345678901. A piece lost or doubled while a
// buffer grows shifts the cycle and shows in a comparison, unless its length is a multiple of ten.
std::string digits(size_t n) {
    std::string s;
    for (size_t i = 0; i < n; ++i)
        s += static_cast<char>('0' + i % 10);
    return s;
}

TEST_F(Faults, RecordBufferThatCannotBeMadeLeavesTheErrorPending) {
    RSTREAM *rs = open_text("abc\n");
    ASSERT_NE(rs, nullptr);
    // The first argument is the number of the allocation that fails, counted from here. With 0 as
    // the second argument just that one fails; with 1, those after it fail too.
    rs_fault_arm(1, 0);
    EXPECT_EQ(rs_read_record(rs), nullptr);
    EXPECT_EQ(rs_fault_injected(), 1);
    ASSERT_EQ(error_calls.size(), 1u);
    EXPECT_EQ(error_calls[0].rs, rs);
    EXPECT_EQ(error_calls[0].code, RS_ERR_NO_MEMORY);
    EXPECT_EQ(rs_error(rs), RS_ERR_NO_MEMORY);
    EXPECT_EQ(rs->record_buffer, nullptr);
    EXPECT_EQ(rs->record_capacity, 0);
    // No line was read yet when the buffer failed, so nothing is counted. A failed growth differs:
    // there the line has been started and counts.
    EXPECT_EQ(rs->record_number, 0u);
    // The single armed fault is spent, so the next read can make its buffer. Getting "abc" as
    // record 1 shows that the failed read took no input from the file.
    rs_clear_error(rs);
    ASSERT_STREQ(rs_read_record(rs), "abc");
    EXPECT_EQ(rs->record_number, 1u);
}

TEST_F(Faults, HandlerThatClearsMakesTheAllocationBeTriedAgain) {
    RSTREAM *rs = open_text("abc\n");
    ASSERT_NE(rs, nullptr);
    rs_fault_arm(1, 1); // every allocation fails from now on...
    auto stop_failing = [](RSTREAM *s) {
        // A call is recorded before the handler runs, so size() is 1 in the first call and 2 in
        // the second. The total of two calls expected below depends on that order.
        if (error_calls.size() == 2)
            rs_fault_arm(0, 0); // ...until the second handler call frees memory
        // Clearing the error is what asks for another attempt. The first call clears while the
        // fault is still armed, so the retry fails and brings the second call.
        rs_clear_error(s);
    };
    on_error = stop_failing;
    ASSERT_STREQ(rs_read_record(rs), "abc");
    EXPECT_EQ(error_calls.size(), 2u);
    for (const Call &c : error_calls)
        EXPECT_EQ(c.code, RS_ERR_NO_MEMORY);
    EXPECT_EQ(rs_error(rs), 0);
    // The attempt that succeeds asks for the usual first size, so the two failures before it leave
    // no trace in the capacity.
    EXPECT_EQ(rs->record_capacity, 80);
    EXPECT_EQ(rs->record_number, 1u);
}

TEST_F(Faults, GrowthFailureDropsTheWholeLine) {
    // 100 characters do not fit in the first capacity of 80, which forces one growth in the middle
    // of the line.
    const std::string line = digits(100);
    RSTREAM *rs = open_text(line + "\nnext\n");
    ASSERT_NE(rs, nullptr);
    rs_fault_arm(2, 0); // the buffer is made, its first growth fails
    EXPECT_EQ(rs_read_record(rs), nullptr);
    EXPECT_EQ(rs_error(rs), RS_ERR_NO_MEMORY);
    EXPECT_EQ(error_calls.size(), 1u);
    EXPECT_EQ(rs->record_capacity, 80);
    // The line counts as record 1 although it is dropped, so record numbers stay in step with the
    // lines of the file.
    EXPECT_EQ(rs->record_number, 1u);
    // No piece of the line is a record.
    EXPECT_EQ(rs->record_length, 0);
    EXPECT_STREQ(rs->record_buffer, "");
    rs_clear_error(rs);
    // The rest of the long line was consumed by the failed read. Otherwise this read would return
    // its tail instead of the next line.
    ASSERT_STREQ(rs_read_record(rs), "next");
    EXPECT_EQ(rs->record_number, 2u);
}

TEST_F(Faults, GrowthRetriedAfterTheHandlerClears) {
    const std::string line = digits(100);
    RSTREAM *rs = open_text(line + "\n");
    ASSERT_NE(rs, nullptr);
    on_error = clear_error();
    // One failure is enough here: the handler clears the error, and the second attempt to grow
    // finds no fault armed.
    rs_fault_arm(2, 0);
    ASSERT_NE(rs_read_record(rs), nullptr);
    // The characters read before the failure must survive it, so the whole line is compared and
    // not just its end.
    EXPECT_EQ(std::string(rs->record_buffer), line);
    // One growth takes the capacity from 80 to 120, which holds the 100 digits.
    EXPECT_EQ(rs->record_capacity, 120);
    EXPECT_EQ(error_calls.size(), 1u);
    EXPECT_EQ(rs_fault_injected(), 1);
}

TEST_F(Faults, FieldBufferThatCannotBeMadeTakesNoField) {
    RSTREAM *rs = open_csv("a,b\n");
    ASSERT_NE(rs, nullptr);
    // The record is read before the fault is armed, so the record buffer already exists and
    // allocation number 1 is the field buffer.
    ASSERT_NE(rs_read_record(rs), nullptr);
    rs_fault_arm(1, 0);
    const char *s = rs_get_string(rs);
    EXPECT_STREQ(s, "");
    EXPECT_EQ(rs->field_buffer, nullptr);
    // Column and field number stay put, so the next getter sees the same field "a" again and no
    // data is lost to the failure.
    EXPECT_EQ(rs->column, 0);
    EXPECT_EQ(rs->field_number, 0);
    EXPECT_EQ(rs_error(rs), RS_ERR_NO_MEMORY);
    EXPECT_TRUE(warning_calls.empty());
    rs_clear_error(rs);
    EXPECT_EQ(rs_get_int(rs, 10), 0); // a is invalid data, but the field is taken
    rs_clear_error(rs);
    EXPECT_STREQ(rs_get_string(rs), "b");
}

TEST_F(Faults, FieldGrowthFailureInAGetterReturnsTheFailureValue) {
    RSTREAM *rs = open_csv("1," + digits(30) + "\n");
    ASSERT_NE(rs, nullptr);
    // This getter reads the first record by itself and makes both buffers, which leaves the growth
    // of the field buffer as the next allocation.
    EXPECT_EQ(rs_get_int(rs, 10), 1);
    rs_fault_arm(1, 0);
    EXPECT_EQ(rs_get_double(rs), 0.0);
    EXPECT_EQ(rs_error(rs), RS_ERR_NO_MEMORY);
    EXPECT_EQ(rs->field_capacity, 20);
    // The position is still the one after "1,": one field taken, two characters passed. The
    // 30-digit field has not been consumed.
    EXPECT_EQ(rs->field_number, 1);
    EXPECT_EQ(rs->column, 2);
}

TEST_F(Faults, OpenRetriesTheArrayWhileTheHandlerClearsErrno) {
    const char *path = temp_file("x\n");
    rs_fault_arm(1, 0);
    // errno is cleared first so that the ENOMEM checked below must come from the failed open.
    errno = 0;
    EXPECT_EQ(rs_open(path, "r"), nullptr);
    EXPECT_EQ(errno, ENOMEM);
    ASSERT_EQ(error_calls.size(), 1u);
    // There is no stream yet when the array fails, so the handler gets a null pointer and an errno
    // value in place of an RS_ERR code.
    EXPECT_EQ(error_calls[0].rs, nullptr);
    EXPECT_EQ(error_calls[0].code, ENOMEM);
    EXPECT_EQ(rs_open_streams, nullptr);

    // The second half counts its own handler calls, so the one from the first half is dropped.
    error_calls.clear();
    on_error = clear_error();
    rs_fault_arm(1, 0);
    RSTREAM *rs = rs_open(path, "r");
    ASSERT_NE(rs, nullptr);
    EXPECT_EQ(rs->slot, 5);
    EXPECT_EQ(error_calls.size(), 1u);
    EXPECT_EQ(rs_fault_injected(), 1);
}

TEST_F(Faults, SubstituteThatCannotGrowTheFieldKeepsTheDataError) {
    RSTREAM *rs = open_csv("1e400\n");
    ASSERT_NE(rs, nullptr);
    int guess_result = -1;
    on_error = [&guess_result](RSTREAM *s) {
        // Every allocation inside the guess must fail, so a retry there could not hide the
        // failure. The fault is taken off again before the handler returns.
        rs_fault_arm(1, 1);
        guess_result = rs_guess_double(s); // 21 characters do not fit in 20
        rs_fault_arm(0, 0);
    };
    EXPECT_EQ(rs_get_double(rs), 0.0);
    EXPECT_EQ(guess_result, RS_ERR_NO_MEMORY);
    ASSERT_EQ(error_calls.size(), 1u); // the growth failure reached no handler
    // The failure inside the handler is told by the return value of the guess alone. The stream
    // keeps the error that started the handler, and its field text is unchanged.
    EXPECT_EQ(rs_error(rs), RS_ERR_OUT_OF_RANGE);
    EXPECT_EQ(field_text(rs), "1e400");
    EXPECT_EQ(rs->field_capacity, 20);
}

TEST_F(Faults, SetFieldTextFailureInsideAHandler) {
    RSTREAM *rs = open_csv("x\n");
    ASSERT_NE(rs, nullptr);
    int set_result = -1;
    on_error = [&set_result](RSTREAM *s) {
        rs_fault_arm(1, 0);
        // 25 characters are more than the field capacity of 20. As a single allocation is set to
        // fail, a retry would have succeeded; RS_ERR_NO_MEMORY therefore shows that no retry took
        // place.
        set_result = rs_set_field_text(s, std::string(25, '7').c_str());
    };
    EXPECT_EQ(rs_get_long(rs, 10), 0);
    EXPECT_EQ(set_result, RS_ERR_NO_MEMORY);
    EXPECT_EQ(error_calls.size(), 1u);
    EXPECT_EQ(rs_error(rs), RS_ERR_INVALID_DATA);
    EXPECT_EQ(field_text(rs), "x");
}

// A buffer is first made, its allocation fails, and the handler makes the
// buffer itself before it clears the error: the retry keeps that buffer
// rather than making (and leaking) another.
struct MadeByHandler {
    const char *name;
    bool record; // the record buffer (else the field buffer)
};
void PrintTo(const MadeByHandler &row, std::ostream *os) { *os << row.name; }

class BufferMadeByTheHandler : public Faults,
                               public ::testing::WithParamInterface<MadeByHandler> {};

TEST_P(BufferMadeByTheHandler, IsKept) {
    const bool record = GetParam().record;
    RSTREAM *rs = open_csv("12,x\n");
    ASSERT_NE(rs, nullptr);
    if (!record) {
        ASSERT_NE(rs_read_record(rs), nullptr);
    }
    const long live = rs_mem_live_blocks();
    const char *made = nullptr;
    on_error = [&made, record](RSTREAM *s) {
        if (record) {
            EXPECT_EQ(rs_set_record_size(s, 200), 0);
            rs_clear_error(s);
            made = s->record_buffer;
        } else {
            EXPECT_EQ(rs_set_field_text(s, "7"), 0); // clears the error
            made = s->field_buffer;
        }
    };
    rs_fault_arm(1, 0);
    if (record) {
        EXPECT_STREQ(rs_read_record(rs), "12,x");
        EXPECT_EQ(rs->record_buffer, made);
        EXPECT_EQ(rs->record_capacity, 200);
    } else {
        EXPECT_EQ(rs_get_int(rs, 10), 12);
        EXPECT_EQ(rs->field_buffer, made);
        EXPECT_EQ(rs->field_capacity, 20);
    }
    ASSERT_EQ(error_calls.size(), 1u);
    EXPECT_EQ(error_calls[0].code, RS_ERR_NO_MEMORY);
    EXPECT_EQ(rs_error(rs), 0);
    EXPECT_EQ(rs_mem_live_blocks() - live, 1); // the one buffer, no other
}

INSTANTIATE_TEST_SUITE_P(Faults, BufferMadeByTheHandler,
                         ::testing::Values(MadeByHandler{"RecordBuffer", true},
                                           MadeByHandler{"FieldBuffer", false}),
                         [](const ::testing::TestParamInfo<MadeByHandler> &param_info) {
                             return std::string(param_info.param.name);
                         });

// ---- atexit ---------------------------------------------------------------------

// Runs body in a freshly started copy of this test program, so that the
// exit-time cleanup has not been registered yet.
class FreshProcess : public Faults {
  protected:
    // The "threadsafe" style starts the test program again for a death test, while the "fast"
    // style forks it and would inherit a cleanup registered by an earlier test. The new process
    // runs the test body from its start up to EXPECT_EXIT, so temporary files and standard input
    // are set up there as well.
    void SetUp() override {
        Faults::SetUp();
        // The style is a flag of the whole program, so the old value is kept here and put back in
        // TearDown for the tests that follow.
        saved_style_ = GTEST_FLAG_GET(death_test_style);
        GTEST_FLAG_SET(death_test_style, "threadsafe");
    }
    void TearDown() override {
        GTEST_FLAG_SET(death_test_style, saved_style_);
        Faults::TearDown();
    }

  private:
    std::string saved_style_;
};

// Exit codes of the child: 0 when every check held, else the number of the
// first one that failed.
#define CHILD_CHECK(n, cond)                                                                       \
    do {                                                                                           \
        if (!(cond)) {                                                                             \
            std::fprintf(stderr, "check %d failed: %s\n", n, #cond);                               \
            _exit(n);                                                                              \
        }                                                                                          \
    } while (0)

TEST_F(FreshProcess, RefusedAtexitWarnsOnTheOpenedStreamOnce) {
    const char *a_path = temp_file("a\n");
    const char *b_path = temp_file("b\n");
    auto child = [&]() {
        // Checks the premise: had the cleanup been registered already, the refusal armed on the
        // next line would have nothing to refuse.
        CHILD_CHECK(1, rs_cleanup_registered == 0);
        rs_fault_atexit(1);
        RSTREAM *a = rs_open(a_path, "r");
        CHILD_CHECK(2, a != nullptr);
        CHILD_CHECK(3, warning_calls.size() == 1);
        CHILD_CHECK(4, warning_calls[0].rs == a);
        CHILD_CHECK(5, warning_calls[0].code == RS_WARN_ATEXIT);
        CHILD_CHECK(6, rs_warning(a) == RS_WARN_ATEXIT);
        // The flag is set even though atexit refused. It records the attempt, and that is what
        // keeps the second open from trying and warning again.
        CHILD_CHECK(7, rs_cleanup_registered != 0);
        CHILD_CHECK(8, error_calls.empty());
        // Registration is never tried again.
        RSTREAM *b = rs_open(b_path, "r");
        CHILD_CHECK(9, b != nullptr);
        CHILD_CHECK(10, rs_read_record(b) != nullptr);
        CHILD_CHECK(11, warning_calls.size() == 1);
        CHILD_CHECK(12, rs_warning(b) == RS_WARN_NONE);
        // _exit skips TearDown and the exit handlers, so the child removes its own files first.
        remove_temp_files();
        _exit(0);
    };
    EXPECT_EXIT(child(), ::testing::ExitedWithCode(0), "");
}

TEST_F(FreshProcess, RefusedAtexitWarnsOnTheFirstBufferOwner) {
    feed_stdin("12 34\n");
    auto child = [&]() {
        rs_fault_atexit(1);
        // No stream is opened in this test. The first buffer made for standard input is what leads
        // to the registration, so the warning lands on rs_in.
        CHILD_CHECK(1, rs_get_int(rs_in, 10) == 12);
        CHILD_CHECK(2, warning_calls.size() == 1);
        CHILD_CHECK(3, warning_calls[0].rs == rs_in);
        CHILD_CHECK(4, rs_warning(rs_in) == RS_WARN_ATEXIT);
        CHILD_CHECK(5, rs_get_int(rs_in, 10) == 34);
        // The second getter finds the buffers in place and adds no warning.
        CHILD_CHECK(6, warning_calls.size() == 1);
        CHILD_CHECK(7, rs_error(rs_in) == 0);
        remove_temp_files();
        _exit(0);
    };
    EXPECT_EXIT(child(), ::testing::ExitedWithCode(0), "");
}

// State the exit check looks at, filled in before exit().
int g_fds[3];
int g_stdin_fd;

// Registered before the library registers its cleanup, so it runs after it.
void check_after_cleanup() {
    // atexit functions run in reverse order of registration, so the library's cleanup has finished
    // when this function looks at the stream.
    RSTREAM *in = rs_in;
    CHILD_CHECK(20, in->record_buffer == nullptr);
    CHILD_CHECK(21, in->field_buffer == nullptr);
    CHILD_CHECK(22, in->record_capacity == 0);
    CHILD_CHECK(23, in->field_capacity == 0);
    CHILD_CHECK(24, in->record_length == 0);
    // Standard input's stream outlives its buffers: it is still valid, with null pointers and zero
    // sizes that match each other.
    CHILD_CHECK(25, rs_valid(in) == 1);
    CHILD_CHECK(26, rs_open_streams == nullptr);
    for (int fd : g_fds)
        CHILD_CHECK(27, !fd_is_open(fd));
    CHILD_CHECK(28, fd_is_open(g_stdin_fd)); // standard input's file stays open
    CHILD_CHECK(29, rs_mem_live_blocks() == 0);
    CHILD_CHECK(30, rs_out->slot == 2);
    // Ends the process from inside exit(), so exit functions registered earlier than this one do
    // not run.
    _exit(0);
}

TEST_F(FreshProcess, NormalExitFreesStandardInputAndClosesOpenedStreams) {
    feed_stdin("in,put\n");
    const char *paths[3] = {temp_file("a,1\n"), temp_file("b,2\n"), temp_file("c,3\n")};
    auto child = [&]() {
        CHILD_CHECK(1, rs_cleanup_registered == 0);
        // This must come before the first buffer or open, because either one registers the
        // library's cleanup and the order of the two decides which runs first.
        CHILD_CHECK(2, std::atexit(check_after_cleanup) == 0);
        rs_set_field_delim(rs_in, ',');
        CHILD_CHECK(3, std::strcmp(rs_get_string(rs_in), "in") == 0);
        g_stdin_fd = fileno(rs_in->fp);
        for (int i = 0; i < 3; ++i) {
            RSTREAM *rs = rs_open(paths[i], "r");
            CHILD_CHECK(4, rs != nullptr);
            CHILD_CHECK(5, rs_read_record(rs) != nullptr);
            CHILD_CHECK(6, rs_get_string(rs)[0] != '\0');
            // The number is noted now because the cleanup closes the stream, after which there is
            // no file left to ask.
            g_fds[i] = fileno(rs->fp);
            CHILD_CHECK(7, fd_is_open(g_fds[i]));
        }
        CHILD_CHECK(8, rs_cleanup_registered != 0);
        CHILD_CHECK(9, warning_calls.empty());
        remove_temp_files(); // the files stay open until the cleanup closes them
        // std::exit runs the registered functions. _exit, as in the other children, would skip the
        // very cleanup under test.
        std::exit(0);
    };
    EXPECT_EXIT(child(), ::testing::ExitedWithCode(0), "");
}

// ---- Allocations per record -------------------------------------------------------

TEST_F(Faults, NoAllocationPerRecordOnceTheBuffersAreLargeEnough) {
    std::string text;
    for (int r = 0; r < 10000; ++r) {
        // The widest fields and the longest lines come first.
        std::string s = r < 5 ? std::string(120, 'w') : "rec" + std::to_string(r);
        // Each value fits its getter: the first runs from -15000 to -5001 and the third ends at
        // 9999 * 7919 = 79182081. The string holds a comma, so its quotes are needed to keep it
        // one field.
        text += std::to_string(r % 30000 - 15000) + ", " + std::to_string(r % 60000) + ", " +
                std::to_string(r * 7919) + ", " + std::to_string(r * 3u) + ", " +
                std::to_string(r) + ".25, " + std::to_string(r) + ".125e-3, " +
                static_cast<char>('A' + r % 26) + ", \"" + s + ", more\"\n";
    }
    RSTREAM *rs = open_csv(text);
    ASSERT_NE(rs, nullptr);
    long settled = 0;
    for (int r = 0; r < 10000; ++r) {
        // The five widest records and five narrower ones have passed by now, so both buffers
        // should have their final size.
        if (r == 10)
            settled = rs_mem_allocations();
        ASSERT_NE(rs_read_record(rs), nullptr) << r;
        rs_get_int(rs, 10);
        rs_get_uint(rs, 10);
        rs_get_long(rs, 10);
        rs_get_ulong(rs, 10);
        rs_get_float(rs);
        rs_get_double(rs);
        EXPECT_EQ(rs_get_char(rs), 'A' + r % 26);
        rs_get_string(rs);
        // A failed getter could leave its record early and make the count look good, so every
        // record must be free of errors.
        ASSERT_EQ(rs_error(rs), 0) << "record " << r;
    }
    EXPECT_EQ(rs_mem_allocations(), settled);
    // Meeting the end of the file must not allocate either.
    EXPECT_EQ(rs_read_record(rs), nullptr);
    EXPECT_EQ(rs_mem_allocations(), settled);
    EXPECT_TRUE(error_calls.empty());
}

} // namespace
