// The real conversion and the guesses when the "C" locale cannot be had:
// this program's own newlocale fails with ENOMEM while `refuse` is set (from
// program start on), and calls the C library's otherwise.  The library asks
// for the locale once it has it no more, so the tests run in their order and
// let newlocale succeed in the last one only.
#include "rs_test_support.h"

#include <cerrno>
#include <cfloat>
#include <clocale>
#include <dlfcn.h>
#include <locale.h>
#include <string>

using namespace rstest;

namespace {

bool refuse = true;
int refused = 0;

} // namespace

extern "C" locale_t newlocale(int mask, const char *name, locale_t base) {
    if (refuse) {
        ++refused;
        errno = ENOMEM;
        return static_cast<locale_t>(nullptr);
    }
    using Newlocale = locale_t (*)(int, const char *, locale_t);
    static const auto next = reinterpret_cast<Newlocale>(dlsym(RTLD_NEXT, "newlocale"));
    return next(mask, name, base);
}

namespace {

class WithoutCLocale : public RsTest {};

// The fast path is built where double arithmetic rounds once (not under
// x87's extended precision); elsewhere every real text is strtod's.
constexpr bool kFastPath = FLT_EVAL_METHOD == 0;

struct Row {
    const char *name;
    const char *text;
    double value;
    int code;
};

// Texts that strtod reads for the fast path are out of memory, not out of
// range or invalid (the errno newlocale leaves must not pass for the
// conversion's); the fast path's texts need no locale.
TEST_F(WithoutCLocale, TextsLeftToStrtodAreOutOfMemory) {
    const Row rows[] = {
        {"hex_float", "0x1p3", 0.0, RS_ERR_NO_MEMORY},
        {"twenty_four_digit_mantissa", "1.00000000000000000000001", 0.0, RS_ERR_NO_MEMORY},
        {"subnormal", "1e-310", 0.0, RS_ERR_NO_MEMORY},
        {"infinity", "inf", 0.0, RS_ERR_NO_MEMORY},
        {"plain_decimal", "2.5", 2.5, RS_ERR_NONE},
        {"nineteen_digit_mantissa", "1234567890123456789e-300", 1234567890123456789e-300,
         RS_ERR_NONE},
        {"decimal_then_garbage", "2.5x", 0.0, RS_ERR_INVALID_DATA},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        RSTREAM *rs = open_csv(std::string(row.text) + "\n");
        ASSERT_NE(rs, nullptr);
        const bool left_to_strtod = !kFastPath && row.code != RS_ERR_NO_MEMORY;
        EXPECT_EQ(rs_get_double(rs), left_to_strtod ? 0.0 : row.value);
        EXPECT_EQ(rs_error(rs), left_to_strtod ? RS_ERR_NO_MEMORY : row.code);
        rs_close(rs);
    }
    EXPECT_GT(refused, 0);
}

// The retry protocol of allocation failures: tried again for as long as the
// handler clears the error.
TEST_F(WithoutCLocale, GetterTriesAgainWhileTheHandlerClears) {
    RSTREAM *rs = open_csv("0x1p3\n");
    ASSERT_NE(rs, nullptr);
    on_error = clear_times(2);
    const int before = refused;
    EXPECT_EQ(rs_get_double(rs), 0.0);
    EXPECT_EQ(rs_error(rs), RS_ERR_NO_MEMORY);
    EXPECT_EQ(error_calls.size(), 3u);
    EXPECT_EQ(refused - before, 3);
    rs_close(rs);
}

TEST_F(WithoutCLocale, GuessesNeedTheLocaleOnlyForStrtodsTexts) {
    if (!kFastPath) {
        GTEST_SKIP() << "no fast path here: every real text needs the locale";
    }
    RSTREAM *rs = open_csv("3.14159265x,1e400\n");
    ASSERT_NE(rs, nullptr);
    int guessed = -1;
    std::string text;
    on_error = [&](RSTREAM *s) {
        guessed = rs_guess_double(s);
        text = field_text(s);
    };
    // Read by the fast path and written without a locale switch.
    EXPECT_EQ(rs_get_double(rs), 3.14159265);
    EXPECT_EQ(rs_error(rs), RS_ERR_NONE);
    EXPECT_EQ(guessed, 0);
    EXPECT_EQ(text, "3.14159265000000E+00");
    // Left to strtod: the guess, under the pending error, returns the code
    // and leaves the text.
    EXPECT_EQ(rs_get_double(rs), 0.0);
    EXPECT_EQ(rs_error(rs), RS_ERR_NO_MEMORY);
    EXPECT_EQ(guessed, RS_ERR_NO_MEMORY);
    EXPECT_EQ(text, "1e400");
    rs_close(rs);
}

// Last: once newlocale succeeds, the retried getter converts and the guess
// clamps.
TEST_F(WithoutCLocale, ConvertsOnceNewlocaleSucceeds) {
    RSTREAM *rs = open_csv("0x1p3,1e400\n");
    ASSERT_NE(rs, nullptr);
    on_error = [](RSTREAM *s) {
        if (rs_error(s) == RS_ERR_NO_MEMORY) {
            refuse = false;
            rs_clear_error(s);
        }
    };
    EXPECT_EQ(rs_get_double(rs), 8.0);
    EXPECT_EQ(rs_error(rs), RS_ERR_NONE);
    EXPECT_EQ(error_calls.size(), 1u);
    on_error = nullptr;
    EXPECT_EQ(rs_get_double(rs), 0.0);
    EXPECT_EQ(rs_error(rs), RS_ERR_OUT_OF_RANGE);
    EXPECT_EQ(rs_guess_double(rs), 0);
    EXPECT_EQ(field_text(rs), "1.79769313486231E+308");
    rs_close(rs);
}

} // namespace
