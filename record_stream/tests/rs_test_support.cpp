#include "rs_test_support.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <memory>
#include <unistd.h>

namespace rstest {

std::vector<Call> error_calls;
std::vector<Call> warning_calls;
Action on_error;
Action on_warning;

namespace {

// Copies the state by value, so that a later repair or close does not change the log. The fields
// of a stream that is not live are not read; its error is in errno.
Call snapshot(RSTREAM *rs, bool warning) {
    Call c{};
    c.rs = rs;
    c.live = rs_valid(rs) != 0;
    if (c.live) {
        c.code = warning ? rs_warning(rs) : rs_error(rs);
        c.record_number = rs->record_number;
        c.field_number = rs->field_number;
        c.column = rs->column;
        c.has_field = rs->field_buffer != nullptr;
        c.field = field_text(rs);
    } else {
        c.code = errno;
    }
    return c;
}

} // namespace

extern "C" void record_error(RSTREAM *rs) {
    // Logged before the repair, so the entry shows the rejected text and a repair can tell its
    // round from error_calls.size(), which is 1 in the first call.
    error_calls.push_back(snapshot(rs, false));
    if (on_error)
        on_error(rs);
}

extern "C" void record_warning(RSTREAM *rs) {
    warning_calls.push_back(snapshot(rs, true));
    if (on_warning)
        on_warning(rs);
}

std::string row_name(const std::string &text) {
    static const char kHex[] = "0123456789ABCDEF";
    std::string name;
    for (char ch : text) {
        // Unsigned, so that a high byte gives table indexes from 0 to 15: 0xE9 becomes xE9, where
        // a negative char shifted right would index before the table.
        const auto b = static_cast<unsigned char>(ch);
        if ((b >= '0' && b <= '9') || (b >= 'a' && b <= 'z') || (b >= 'A' && b <= 'Z')) {
            name += ch;
            continue;
        }
        switch (ch) {
        case '-':
            name += "minus";
            break;
        case '+':
            name += "plus";
            break;
        case '.':
            name += "dot";
            break;
        case ' ':
        case '_':
            name += "_";
            break;
        case '"':
            name += "Q";
            break;
        case ',':
            name += "C";
            break;
        default:
            name += "x";
            name += kHex[b >> 4];
            name += kHex[b & 15];
        }
    }
    return name.empty() ? "empty" : name;
}

Action substitute(const std::string &text) {
    // The text is captured by value because the action outlives the argument.
    return [text](RSTREAM *rs) { rs_set_field_text(rs, text.c_str()); };
}

Action substitute_each(std::vector<std::string> texts) {
    // The counter is shared, since std::function may copy the callable and the copies must go on
    // from the same position.
    auto n = std::make_shared<size_t>(0);
    return [texts, n](RSTREAM *rs) {
        if (*n < texts.size())
            rs_set_field_text(rs, texts[(*n)++].c_str());
    };
}

Action clear_error() {
    return [](RSTREAM *rs) {
        if (rs_valid(rs))
            rs_clear_error(rs);
        else
            errno = 0;
    };
}

Action clear_times(int n) {
    auto left = std::make_shared<int>(n);
    return [left](RSTREAM *rs) {
        if (*left > 0) {
            --*left;
            if (rs_valid(rs))
                rs_clear_error(rs);
            else
                errno = 0;
        }
    };
}

std::string field_text(const RSTREAM *rs) {
    return rs && rs->field_buffer ? std::string(rs->field_buffer) : std::string();
}

bool fd_is_open(int fd) { return fcntl(fd, F_GETFD) != -1; }

void reset_library_state() {
    rs_set_error_handler(nullptr);
    rs_set_warning_handler(nullptr);
    rs_fault_arm(0, 0);
    rs_fault_atexit(0);
    // Frees rs_in's buffers and closes every opened stream.
    rs_cleanup_at_exit();
    RSTREAM *in = rs_in;
    in->flags = 0;
    in->fp = stdin;
    in->record_number = 0;
    in->field_number = 0;
    in->column = 0;
    in->record_length = 0;
    in->field_delimiter = ' ';
    in->text_delimiter = ' ';
    // The error, warning and end-of-input bits.
    constexpr unsigned kStateFlags =
        RS_CODE_MASK << RS_ERROR_SHIFT | RS_CODE_MASK << RS_WARNING_SHIFT | RS_FLAG_EOF;
    for (int i = 1; i < RS_STD_SLOTS; ++i) {
        RSTREAM *s = rs_std_streams[i];
        s->flags &= static_cast<uint16_t>(~kStateFlags);
        s->record_number = 0;
        s->field_number = 0;
        s->column = 0;
        s->field_delimiter = ' ';
        s->text_delimiter = ' ';
    }
    for (int slot = 1; slot <= RS_STD_SLOTS; ++slot) {
        rs_reset_stream_state(slot);
    }
    errno = 0;
}

void RsTest::SetUp() {
    test_support::ScratchDir::SetUp();
    reset_library_state();
    error_calls.clear();
    warning_calls.clear();
    on_error = nullptr;
    on_warning = nullptr;
    rs_set_error_handler(record_error);
    rs_set_warning_handler(record_warning);
}

void RsTest::TearDown() {
    reset_library_state();
    on_error = nullptr;
    on_warning = nullptr;
    if (stdin_file_) {
        std::fclose(stdin_file_);
        stdin_file_ = nullptr;
    }
    remove_temp_files();
}

void RsTest::remove_temp_files() {
    for (const std::string &p : paths_)
        unlink(p.c_str());
    remove_scratch();
}

const char *RsTest::temp_file(const std::string &bytes) {
    static unsigned counter = 0;
    const ::testing::TestInfo *info = ::testing::UnitTest::GetInstance()->current_test_info();
    std::string tag = info ? info->name() : "x";
    for (char &ch : tag)
        if (ch == '/')
            ch = '_';
    std::string name = dir_ + "/rs_" + std::to_string(getpid()) + "_" + std::to_string(++counter) +
                       "_" + tag + ".txt";
    FILE *f = std::fopen(name.c_str(), "wb");
    EXPECT_NE(f, nullptr) << "cannot create " << name;
    if (f) {
        std::fwrite(bytes.data(), 1, bytes.size(), f);
        std::fclose(f);
    }
    paths_.push_back(name);
    return paths_.back().c_str();
}

// Gets an unused name by creating the file and unlinking it; the path stays listed, and the second
// unlink at the end fails without effect.
const char *RsTest::missing_file() {
    const char *p = temp_file("");
    unlink(p);
    return p;
}

RSTREAM *RsTest::open_text(const std::string &bytes, const char *mode) {
    const char *path = temp_file(bytes);
    RSTREAM *rs = rs_open(path, mode);
    EXPECT_NE(rs, nullptr) << "rs_open(" << path << ", " << mode << ") failed, errno " << errno;
    return rs;
}

RSTREAM *RsTest::open_delimited(const std::string &bytes, int field_delim, int text_delim) {
    RSTREAM *rs = open_text(bytes);
    if (rs == nullptr) {
        return nullptr;
    }
    const int field_set = rs_set_field_delim(rs, field_delim);
    EXPECT_EQ(field_set, 0) << "rs_set_field_delim(" << field_delim << ")";
    const int text_set = field_set == 0 ? rs_set_text_delim(rs, text_delim) : -1;
    EXPECT_EQ(text_set, 0) << "rs_set_text_delim(" << text_delim << ")";
    return field_set == 0 && text_set == 0 ? rs : nullptr;
}

RSTREAM *RsTest::open_csv(const std::string &bytes) { return open_delimited(bytes, ',', '"'); }

void RsTest::feed_stdin(const std::string &bytes) {
    const char *path = temp_file(bytes);
    if (stdin_file_)
        std::fclose(stdin_file_);
    stdin_file_ = std::fopen(path, "rb");
    ASSERT_NE(stdin_file_, nullptr);
    rs_in->fp = stdin_file_;
}

} // namespace rstest
