// Error and warning state, the handlers, the message texts and rs_field_error.
#include "rs_test_support.h"

#include <cerrno>

using namespace rstest;

namespace {

// Uses the base fixture as it is. Its handlers log a call in error_calls or warning_calls; the
// error handler then runs the on_error hook if one is set, so a logged call shows the state before
// any repair.
class Errors : public RsTest {};

TEST_F(Errors, ErrorTexts) {
    const struct {
        int code;
        const char *text;
    } table[] = {{RS_ERR_NONE, "no error"},
                 {RS_ERR_INVALID_ARGUMENT, "invalid argument"},
                 {RS_ERR_INVALID_DATA, "invalid data"},
                 {RS_ERR_INVALID_MODE, "invalid mode"},
                 {RS_ERR_MISSING_DATA, "missing data"},
                 {RS_ERR_NO_MEMORY, "out of memory"},
                 {RS_ERR_CANNOT_PUT, "unable to put data"},
                 {RS_ERR_OUT_OF_RANGE, "data out of range"},
                 {8, "unknown error"},
                 {-1, "unknown error"},
                 {15, "unknown error"},
                 {1000, "unknown error"}};
    for (const auto &t : table)
        EXPECT_STREQ(rs_error_text(t.code), t.text) << t.code;
}

TEST_F(Errors, WarningTexts) {
    const struct {
        int code;
        const char *text;
    } table[] = {{RS_WARN_NONE, "no warning"},
                 {RS_WARN_EMPTY, "empty data string"},
                 {RS_WARN_ATEXIT, "unable to register function with atexit()"},
                 {RS_WARN_TOO_WIDE, "data too wide for columnar output"},
                 {4, "unknown warning"},
                 {-1, "unknown warning"}};
    for (const auto &t : table)
        EXPECT_STREQ(rs_warning_text(t.code), t.text) << t.code;
}

TEST_F(Errors, RaiseWithoutHandlerRecordsTheCode) {
    rs_set_error_handler(nullptr);
    EXPECT_EQ(rs_raise_error(rs_in, RS_ERR_INVALID_DATA), RS_ERR_INVALID_DATA);
    EXPECT_EQ(rs_error(rs_in), RS_ERR_INVALID_DATA);
    EXPECT_STREQ(rs_error_message(rs_in), "invalid data");
    // The error code is kept in bits 8 to 11 of the flags. Without a handler the raise still
    // stores it there and returns it.
    EXPECT_EQ((rs_in->flags >> 8) & 0xf, RS_ERR_INVALID_DATA);
    EXPECT_TRUE(error_calls.empty());
}

TEST_F(Errors, OnlyTheLowFourBitsAreRecorded) {
    rs_set_error_handler(nullptr);
    const struct {
        int code;
        int recorded;
    } table[] = {{17, 1}, {23, 7}, {0x1f, 15}};
    // The code is cut to four bits before it is stored: 17 is 0x11 and leaves 1, 23 is 0x17 and
    // leaves 7. The return value is the cut code too.
    for (const auto &t : table) {
        // The first error stays until it is cleared, so without this line the second row would
        // still find the 1 of the first.
        rs_clear_error(rs_in);
        EXPECT_EQ(rs_raise_error(rs_in, t.code), t.recorded) << t.code;
        EXPECT_EQ(rs_error(rs_in), t.recorded);
        // The mask leaves out bits 8 to 11, where the error is kept.
        EXPECT_EQ(rs_in->flags & 0xf0ff, 0) << "no other bit changes";
    }
}

TEST_F(Errors, FirstErrorStaysAndLaterRaisesReachNoHandler) {
    EXPECT_EQ(rs_raise_error(rs_in, RS_ERR_INVALID_DATA), RS_ERR_INVALID_DATA);
    ASSERT_EQ(error_calls.size(), 1u);
    EXPECT_EQ(error_calls[0].rs, rs_in);
    EXPECT_EQ(error_calls[0].code, RS_ERR_INVALID_DATA);
    // The second raise returns its own code, but the stream keeps the first and the handler is not
    // called again. The return value alone therefore does not tell what is pending.
    EXPECT_EQ(rs_raise_error(rs_in, RS_ERR_MISSING_DATA), RS_ERR_MISSING_DATA);
    EXPECT_EQ(rs_error(rs_in), RS_ERR_INVALID_DATA);
    EXPECT_EQ(error_calls.size(), 1u);
}

TEST_F(Errors, HandlerThatClearsLeavesAClearState) {
    // A warning, the end-of-file flag and a foreign errno are set beforehand, to show what a clear
    // inside the handler touches: the flag and errno go, the warning stays. The raise returns 0
    // because nothing is pending once the handler is done.
    rs_raise_warning(rs_in, RS_WARN_EMPTY);
    rs_in->flags |= RS_FLAG_EOF;
    errno = EDOM;
    on_error = clear_error();
    EXPECT_EQ(rs_raise_error(rs_in, RS_ERR_OUT_OF_RANGE), 0);
    ASSERT_EQ(error_calls.size(), 1u);
    EXPECT_EQ(error_calls[0].code, RS_ERR_OUT_OF_RANGE);
    EXPECT_EQ(errno, 0);
    EXPECT_EQ(rs_in->flags & RS_FLAG_EOF, 0);
    EXPECT_EQ(rs_error(rs_in), 0);
    EXPECT_EQ(rs_warning(rs_in), RS_WARN_EMPTY);
}

TEST_F(Errors, ClearErrorKeepsWarningAndModeBits) {
    RSTREAM *rs = open_text("x\n", "w");
    ASSERT_NE(rs, nullptr);
    rs_set_option_flag(rs, 1);
    rs_raise_warning(rs, RS_WARN_TOO_WIDE);
    rs_raise_error(rs, RS_ERR_CANNOT_PUT);
    rs->flags |= RS_FLAG_EOF;
    errno = ERANGE;
    rs_clear_error(rs);
    // Compared as a whole, so a lost mode bit or a leftover error or end-of-file bit would both
    // show. The warning sits in bits 12 and up.
    EXPECT_EQ(rs->flags, RS_FLAG_WRITE | RS_FLAG_OPTION | (RS_WARN_TOO_WIDE << 12));
    EXPECT_EQ(errno, 0);
}

TEST_F(Errors, ClearErrorOnAnInvalidStreamRaisesEinval) {
    // A zeroed RSTREAM is not a live stream. The call reports EINVAL for the null stream and
    // leaves errno set to it, although on a live stream it sets errno to 0.
    RSTREAM dead{};
    rs_clear_error(&dead);
    ASSERT_EQ(error_calls.size(), 1u);
    EXPECT_EQ(error_calls[0].rs, nullptr);
    EXPECT_EQ(error_calls[0].code, EINVAL);
    EXPECT_EQ(errno, EINVAL);
}

TEST_F(Errors, ErrorOnAnInvalidStreamGoesThroughTheNullStream) {
    // Asking for the error of an invalid stream raises one itself: it sets errno and calls the
    // handler. A caller who only wants to look must expect that side effect.
    EXPECT_EQ(rs_error(nullptr), EINVAL);
    EXPECT_EQ(errno, EINVAL);
    ASSERT_EQ(error_calls.size(), 1u);
    EXPECT_EQ(error_calls[0].rs, nullptr);
    EXPECT_FALSE(error_calls[0].live);

    // A non-null dead pointer is reported as the null stream, not as itself.
    RSTREAM dead{};
    EXPECT_EQ(rs_error(&dead), EINVAL);
    ASSERT_EQ(error_calls.size(), 2u);
    EXPECT_EQ(error_calls[1].rs, nullptr);

    on_error = clear_error();
    // With no stream to hold a code, errno is the state. The handler clears it, so the call
    // returns 0.
    EXPECT_EQ(rs_error(nullptr), 0);
    EXPECT_EQ(errno, 0);
}

TEST_F(Errors, RaiseOnAnInvalidStreamHasNoFirstErrorRule) {
    RSTREAM dead{};
    // For an invalid stream the code goes to errno whole; 1234 is not cut to four bits as on a
    // live one. The next raise replaces it and calls the handler again.
    EXPECT_EQ(rs_raise_error(&dead, 1234), 1234);
    EXPECT_EQ(errno, 1234);
    EXPECT_EQ(rs_raise_error(&dead, ENOMEM), ENOMEM);
    ASSERT_EQ(error_calls.size(), 2u);
    // The handler gets the pointer exactly as passed.
    EXPECT_EQ(error_calls[0].rs, &dead);
    EXPECT_EQ(error_calls[0].code, 1234);
    EXPECT_EQ(error_calls[1].code, ENOMEM);
    // The object passed in is not written to, even though the handler received its address.
    EXPECT_EQ(dead.flags, 0);

    rs_set_error_handler(nullptr);
    EXPECT_EQ(rs_raise_error(nullptr, EMFILE), EMFILE);
    EXPECT_EQ(errno, EMFILE);
    EXPECT_EQ(error_calls.size(), 2u);
}

TEST_F(Errors, MessagesOfAnInvalidStreamRaiseNothing) {
    // errno is set to an unrelated value so that any change by the calls below would show. Unlike
    // rs_error(), none of them raises EINVAL or calls a handler.
    errno = EDOM;
    EXPECT_STREQ(rs_error_message(nullptr), "invalid argument");
    EXPECT_STREQ(rs_warning_message(nullptr), "invalid argument");
    EXPECT_EQ(rs_warning(nullptr), 0);
    EXPECT_EQ(rs_raise_warning(nullptr, RS_WARN_EMPTY), RS_WARN_EMPTY);
    EXPECT_EQ(errno, EDOM);
    EXPECT_TRUE(error_calls.empty());
    EXPECT_TRUE(warning_calls.empty());
}

TEST_F(Errors, MessagesOfALiveStream) {
    EXPECT_STREQ(rs_error_message(rs_in), "no error");
    EXPECT_STREQ(rs_warning_message(rs_in), "no warning");
    // Error and warning are stored apart, so both can be set at the same time and each message
    // reads its own.
    rs_raise_error(rs_in, RS_ERR_NO_MEMORY);
    rs_raise_warning(rs_in, RS_WARN_ATEXIT);
    EXPECT_STREQ(rs_error_message(rs_in), "out of memory");
    EXPECT_STREQ(rs_warning_message(rs_in), "unable to register function with atexit()");
}

TEST_F(Errors, RepeatedWarningCallsTheHandlerEachTimeAndStays) {
    EXPECT_EQ(rs_raise_warning(rs_in, RS_WARN_EMPTY), RS_WARN_EMPTY);
    // Warnings have no first-one-stays rule: a repeat calls the handler again. Clearing the error
    // afterwards does not remove the warning.
    EXPECT_EQ(rs_raise_warning(rs_in, RS_WARN_EMPTY), RS_WARN_EMPTY);
    ASSERT_EQ(warning_calls.size(), 2u);
    for (const Call &c : warning_calls) {
        EXPECT_EQ(c.rs, rs_in);
        EXPECT_EQ(c.code, RS_WARN_EMPTY);
    }
    rs_clear_error(rs_in);
    EXPECT_EQ(rs_warning(rs_in), RS_WARN_EMPTY);
    EXPECT_EQ(rs_error(rs_in), 0);
    EXPECT_TRUE(error_calls.empty());
}

TEST_F(Errors, ADifferentWarningReplacesTheRecordedOne) {
    rs_raise_warning(rs_in, RS_WARN_EMPTY);
    EXPECT_EQ(rs_raise_warning(rs_in, RS_WARN_TOO_WIDE), RS_WARN_TOO_WIDE);
    ASSERT_EQ(warning_calls.size(), 2u);
    EXPECT_EQ(warning_calls[1].code, RS_WARN_TOO_WIDE);
    EXPECT_EQ(rs_warning(rs_in), RS_WARN_TOO_WIDE);
    // No mask is needed, since the warning takes the topmost bits of the flags.
    EXPECT_EQ(rs_in->flags >> 12, RS_WARN_TOO_WIDE);
}

TEST_F(Errors, WarningWithoutHandlerIsStillRecorded) {
    rs_set_warning_handler(nullptr);
    EXPECT_EQ(rs_raise_warning(rs_in, RS_WARN_ATEXIT), RS_WARN_ATEXIT);
    EXPECT_EQ(rs_warning(rs_in), RS_WARN_ATEXIT);
    EXPECT_TRUE(warning_calls.empty());
}

TEST_F(Errors, RegisteringReplacesAndNullRemoves) {
    // Static, so that the lambda can count without a capture and still convert to a plain function
    // pointer. It is set to 0 by hand because it keeps its value if the test runs again in the
    // same process.
    static int other_calls;
    other_calls = 0;
    rs_set_error_handler([](RSTREAM *) { ++other_calls; });
    rs_raise_error(rs_in, RS_ERR_INVALID_DATA);
    EXPECT_EQ(other_calls, 1);
    EXPECT_TRUE(error_calls.empty());
    // Without the clear, the pending error alone would keep the second raise from a handler, and
    // the test would not show that the null removed it.
    rs_clear_error(rs_in);
    rs_set_error_handler(nullptr);
    rs_raise_error(rs_in, RS_ERR_INVALID_DATA);
    EXPECT_EQ(other_calls, 1);
    EXPECT_EQ(rs_error(rs_in), RS_ERR_INVALID_DATA);
}

// ---- rs_field_error -----------------------------------------------------------

TEST_F(Errors, FieldErrorReturnsTheRepairedBuffer) {
    RSTREAM *rs = open_csv("abc,def\nnext\n");
    ASSERT_NE(rs, nullptr);
    // A width of 0 takes the field up to its delimiter, here abc.
    ASSERT_NE(rs_take_field(rs, 0), nullptr);
    on_error = substitute("0");
    // The handler puts "0" in the field buffer and clears the error, so the caller gets that
    // buffer back to parse again. The logged call still holds abc, the text before the repair.
    char *p = rs_field_error(rs, RS_ERR_INVALID_DATA);
    EXPECT_EQ(p, rs->field_buffer);
    EXPECT_STREQ(p, "0");
    EXPECT_EQ(rs_error(rs), 0);
    ASSERT_EQ(error_calls.size(), 1u);
    EXPECT_EQ(error_calls[0].field, "abc");
    EXPECT_EQ(error_calls[0].field_number, 1);
    EXPECT_EQ(error_calls[0].record_number, 1u);
}

TEST_F(Errors, FieldErrorLeftPendingStopsTheStream) {
    RSTREAM *rs = open_csv("abc\nnext\n");
    ASSERT_NE(rs, nullptr);
    ASSERT_NE(rs_take_field(rs, 0), nullptr);
    rs_set_error_handler(nullptr);
    EXPECT_EQ(rs_field_error(rs, RS_ERR_OUT_OF_RANGE), nullptr);
    EXPECT_EQ(rs_error(rs), RS_ERR_OUT_OF_RANGE);
    // While the error is pending no record is read and the record number stays at 1. The refused
    // read consumes nothing: after the clear the very next line comes.
    EXPECT_EQ(rs_read_record(rs), nullptr);
    EXPECT_EQ(rs->record_number, 1u);
    rs_clear_error(rs);
    ASSERT_NE(rs_read_record(rs), nullptr);
    EXPECT_STREQ(rs->record_buffer, "next");
}

TEST_F(Errors, FieldErrorOnAnInvalidStreamIsAlwaysNull) {
    on_error = clear_error();
    // The handler clears the error, as errno shows, but an invalid stream has no field buffer to
    // hand back, so the result is null even then.
    EXPECT_EQ(rs_field_error(nullptr, EINVAL), nullptr);
    EXPECT_EQ(error_calls.size(), 1u);
    EXPECT_EQ(errno, 0);
}

} // namespace
