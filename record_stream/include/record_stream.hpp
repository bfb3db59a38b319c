/*
 * record_stream.hpp -- the record stream library for C++17, header-only, over
 * the C interface of record_stream.h (which it includes and leaves as it is).
 *
 *   rs::stream    owns an opened stream and closes it in its destructor; it
 *                 is move-only.  rs::stream::standard_input() stands for
 *                 rs_in and never closes it.
 *   for (auto &record : stream)
 *                 reads record after record until the end of the input or an
 *                 error; stream.pending_error() afterwards tells them apart.
 *   get<T>()      the next field as T, through the getter of T's width:
 *                 std::int16_t (short) rs_get_int, std::uint16_t rs_get_uint,
 *                 std::int32_t rs_get_long, std::uint32_t rs_get_ulong, float,
 *                 double, char rs_get_char, std::string_view (valid until the
 *                 next field is taken) and std::string rs_get_string.
 *                 record_text() is valid until the next record is read.
 *                 get<T>(base) for the integers (default 10).
 *   take(width)   the next fixed-width field's text, untrimmed;
 *   skip(count)   skips delimited fields, skip_width(width) one fixed-width.
 *
 * Errors are values: every read returns an rs::result<T>, holding either the
 * value or an rs::error with the code, the record, the field and the column
 * where it happened and a message().  This works with -fno-exceptions.  With
 * exceptions on, result::value() is the throwing variant: it throws
 * rs::failure for an error (without exceptions it writes the error's
 * message to standard error and aborts).  As in C, an error
 * stays pending on the stream, and every later read fails with it (giving
 * the position where it was met), until clear_error().
 *
 * Units built with and without exceptions may be linked into one program:
 * what differs between the two lives in an inline namespace of its mode
 * (rs::with_exceptions, rs::without_exceptions), so each unit keeps its own
 * behaviour; they share the callables' registration, but cannot pass streams
 * or results to each other (that does not link).
 *
 * Lifetimes.  A record and an iterator refer to their stream, which must
 * stay where it is while they are used (not moved, say by a growing
 * vector).  A stream an object owns is closed by the object only: not with
 * rs_close() or rs_close_all().  Streams still owned by objects when the
 * program exits are closed by the layer before the library's exit handler
 * runs, so an object at namespace scope may hold one.
 *
 * Repair.  stream.on_error(callable) gives one stream a repair callable,
 * called for each error raised on that stream with an rs::fault (code,
 * position, the failed text, the field's type).  It returns an rs::fix: a
 * substitute text (the getter then parses it, and calls the callable again if
 * it is bad too), the best guess of the field's type, a retry of the same
 * text, or none (the error stays and the read fails).  The callable may
 * close, destroy, move or assign over its own stream, or give it another
 * callable or none: the read in progress finishes with the callable's
 * answer, on the stream as it was, and a stream closed meanwhile is closed
 * when that read returns.  A C stream has one callable: of two objects
 * holding the same stream (two of standard_input(), say), the last to call
 * on_error() gives it.
 *
 * How the callables meet the C interface's one error handler.  The library
 * has a single process-wide handler and no way to ask which one is
 * registered, so:
 *  - A stream without a callable leaves the registration alone; its errors go
 *    to whatever handler is registered, as a C stream's do.
 *  - on_error() registers the layer's dispatcher with rs_set_error_handler().
 *    The dispatcher calls the callable of the stream that raised the error
 *    and passes every other error (C streams, streams without a callable, the
 *    null stream) on to the handler given to rs::set_error_handler(), so a C
 *    handler keeps seeing exactly the errors it saw before.  The dispatcher
 *    stays registered after the callables are gone; it then passes everything
 *    on.
 *  - A C handler therefore goes through rs::set_error_handler(h) in a program
 *    that also uses callables: it is registered directly while no callable
 *    was ever given, and behind the dispatcher afterwards.  One registered
 *    with rs_set_error_handler() before the first on_error() is replaced by
 *    the dispatcher (the layer cannot see it); one registered with
 *    rs_set_error_handler() after it replaces the dispatcher, and the
 *    callables are not called until on_error() or rs::set_error_handler()
 *    registers it again.
 *  - The warning handler is not touched.
 *
 * Not thread-safe, as the library itself.
 */
#ifndef RECORD_STREAM_HPP
#define RECORD_STREAM_HPP

#include "record_stream.h"

#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#if defined(__cpp_exceptions) || defined(__EXCEPTIONS)
#define RS_HPP_EXCEPTIONS 1
#include <stdexcept>
#else
#define RS_HPP_EXCEPTIONS 0
#endif

// Branch hints for the reads' error and callable paths.
#if defined(__GNUC__)
#define RS_HPP_UNLIKELY(x) __builtin_expect(static_cast<bool>(x), 0)
#else
#define RS_HPP_UNLIKELY(x) (x)
#endif

namespace rs {

// ---- Errors -------------------------------------------------------------------

// An error, or none (a default-constructed error is none).  code() is one of
// RS_ERR_* or, when is_system() (a failed open), an errno value.  record() and
// field() are the stream's counters when it was raised (field 0 for an error
// outside a field), column() the 1-based position in the record where the
// field begins (0 outside a field).
class error {
  public:
    constexpr error() noexcept = default;
    constexpr error(int code, bool system, std::uint32_t record, std::uint16_t field,
                    std::uint16_t column) noexcept
        : code_(code), system_(system), record_(record), field_(field), column_(column) {}

    constexpr int code() const noexcept { return code_; }
    constexpr bool is_system() const noexcept { return system_; }
    constexpr std::uint32_t record() const noexcept { return record_; }
    constexpr std::uint16_t field() const noexcept { return field_; }
    constexpr std::uint16_t column() const noexcept { return column_; }
    // True when there is an error.
    constexpr explicit operator bool() const noexcept { return code_ != 0; }

    // The code's static text ("invalid data", or the errno text).
    const char *text() const noexcept {
        return system_ ? std::strerror(code_) : rs_error_text(code_);
    }
    // The text with the position: "invalid data at record 2, field 1, column 5".
    std::string message() const {
        std::string m = text();
        if (record_ != 0) {
            m += " at record " + std::to_string(record_);
            if (field_ != 0) {
                m += ", field " + std::to_string(field_);
            }
            if (column_ != 0) {
                m += ", column " + std::to_string(column_);
            }
        }
        return m;
    }

  private:
    int code_ = 0;
    bool system_ = false;
    std::uint32_t record_ = 0;
    std::uint16_t field_ = 0;
    std::uint16_t column_ = 0;
};

// ---- Repair -------------------------------------------------------------------

// What was being read when an error was raised.
enum class field_type {
    int16,      // rs_get_int
    uint16,     // rs_get_uint
    int32,      // rs_get_long
    uint32,     // rs_get_ulong
    float32,    // rs_get_float
    float64,    // rs_get_double
    character,  // rs_get_char
    text,       // rs_get_string
    fixed_text, // take()
    record,     // reading a record, skipping
};

// What a repair callable sees: the stream's state while the error is pending.
struct fault {
    int code;              // RS_ERR_*
    std::uint32_t record;  // record number
    std::uint16_t field;   // field number, from 1
    std::uint16_t column;  // 1-based start of the field, 0 outside a field
    std::string_view text; // the field's text that failed (or a substitute's)
    field_type type;       // the getter
    int base;              // its base, for the integer types
    const char *file_name; // the stream's name
    RSTREAM *c_stream;     // the stream, for the C interface

    const char *message() const noexcept { return rs_error_text(code); }
};

// A repair callable's answer.
class fix {
  public:
    enum class kind { none, substitute, best_guess, retry };

    // The error stays pending: the read fails with it.
    static fix none() { return fix(kind::none, {}); }
    // The field's text becomes text, which the getter parses.
    static fix substitute(std::string text) { return fix(kind::substitute, std::move(text)); }
    // The best guess of the field's type (rs_guess_*); none for text fields.
    static fix best_guess() { return fix(kind::best_guess, {}); }
    // The error is cleared and the getter tries the same text again (after
    // memory was freed, say).  A callable that always retries loops.
    static fix retry() { return fix(kind::retry, {}); }

    kind what() const noexcept { return kind_; }
    const std::string &text() const noexcept { return text_; }

  private:
    fix(kind k, std::string t) : kind_(k), text_(std::move(t)) {}
    kind kind_;
    std::string text_;
};

namespace detail {

constexpr int kSlots = 9; // slots 1 to 8; 0 is a free slot

inline int pending(const RSTREAM *s) noexcept { return (s->flags >> 8) & 0xF; }

inline bool is_white(char c) noexcept {
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// A stream's repair callable and what the read in progress is.
//
// The callable may close, destroy, move or re-arm its own stream.  So the
// state outlives its object while it is busy (a read of the layer on the
// stream, or a run of the callable, is in progress): an object that lets go
// of it then only clears owner (and hands over an owned stream in
// close_later), and the last busy frame to end closes that stream and frees
// the state.  A read that finds owner changed touches its object no more.
struct repair_state {
    RSTREAM *rs = nullptr;
    std::function<fix(const fault &)> callable;
    field_type type = field_type::record;
    int base = 10;
    std::uint16_t start = 0; // column where the read began
    bool delimited = true;
    // From the callable, thrown again by the read.  Kept without exceptions
    // too, so that the layout is one in every translation unit.
    std::exception_ptr thrown;
    const void *owner = nullptr;    // the stream object holding it, null once let go
    int busy = 0;                   // reads and callable runs in progress
    RSTREAM *close_later = nullptr; // an owned stream let go while busy
    std::unique_ptr<char[]> name;   // its name, kept as long
};

struct registry {
    repair_state *by_slot[kSlots] = {};
    RsErrorHandler fallback = nullptr;
    bool dispatching = false; // the dispatcher was registered once
    // The objects owning opened streams, and how each is closed.
    struct owned {
        void *object;
        void (*close)(void *object);
    } owned_by_slot[kSlots] = {};
    bool closing_at_exit = false; // the layer's exit handler is registered
};
inline registry registry_state;

// Frees a state that its object let go of, once it is no longer busy,
// closing the owned stream handed over with it.
inline void finish(repair_state *st) noexcept {
    if (st->close_later != nullptr) {
        rs_close(st->close_later);
    }
    delete st;
}

// Marks a state busy for the lifetime of the guard (null: nothing).
class busy_guard {
  public:
    explicit busy_guard(repair_state *st) noexcept : st_(st) {
        if (st_ != nullptr) {
            ++st_->busy;
        }
    }
    ~busy_guard() {
        if (st_ != nullptr && --st_->busy == 0 && st_->owner == nullptr) {
            finish(st_);
        }
    }
    busy_guard(const busy_guard &) = delete;
    busy_guard &operator=(const busy_guard &) = delete;

  private:
    repair_state *st_;
};

// The column (1-based) where a field whose scan began at start has its first
// character: a delimited field skips leading white space.
inline std::uint16_t field_column(const RSTREAM *s, std::uint16_t start, bool delimited) noexcept {
    std::uint32_t i = start;
    if (delimited && s->record_buffer != nullptr) {
        while (i < s->record_length && is_white(s->record_buffer[i])) {
            ++i;
        }
    }
    return static_cast<std::uint16_t>(i < 65535 ? i + 1 : 65535);
}

// The field text has a first non-white character below 0x80, which
// rs_guess_char keeps.
inline bool has_guessable_char(const char *text) noexcept {
    if (text == nullptr) {
        return false;
    }
    while (is_white(*text)) {
        ++text;
    }
    return *text != '\0' && static_cast<unsigned char>(*text) < 0x80;
}

inline void apply(RSTREAM *s, const repair_state &st, const fix &f) {
    switch (f.what()) {
    case fix::kind::none:
        return;
    case fix::kind::substitute:
        rs_set_field_text(s, f.text().c_str());
        return;
    case fix::kind::retry:
        rs_clear_error(s);
        return;
    case fix::kind::best_guess:
        break;
    }
    switch (st.type) {
    case field_type::int16:
        rs_guess_int_base(s, st.base);
        break;
    case field_type::uint16:
        rs_guess_uint_base(s, st.base);
        break;
    case field_type::int32:
        rs_guess_long_base(s, st.base);
        break;
    case field_type::uint32:
        rs_guess_ulong_base(s, st.base);
        break;
    case field_type::float32:
        rs_guess_float(s);
        break;
    case field_type::float64:
        rs_guess_double(s);
        break;
    case field_type::character:
        // The guess of a field without a usable character is the empty text,
        // which the getter refuses again: the error stays instead of looping.
        if (has_guessable_char(s->field_buffer)) {
            rs_guess_char(s);
        }
        break;
    case field_type::text:
    case field_type::fixed_text:
    case field_type::record:
        break;
    }
}

inline void run_callable(RSTREAM *s, repair_state &st) noexcept {
    // The callable runs from a local, so that giving the stream another one
    // (or none) while it runs destroys nothing that is running.
    const busy_guard guard(&st);
    std::function<fix(const fault &)> running = std::move(st.callable);
    st.callable = nullptr;
    const bool in_field = st.type != field_type::record;
    const fault f{pending(s),
                  s->record_number,
                  s->field_number,
                  in_field ? field_column(s, st.start, st.delimited) : std::uint16_t(0),
                  s->field_buffer != nullptr ? std::string_view(s->field_buffer)
                                             : std::string_view(),
                  st.type,
                  st.base,
                  s->file_name,
                  s};
    // Built with exceptions, running catches the callable's (see on_error()).
    const fix answer = running(f);
    apply(s, st, answer);
    if (st.busy == 1) {
        // Run from a call of the C interface, not from a read of the layer:
        // nothing would throw it but some unrelated later read.  The error
        // stays pending, as the C caller sees.
        st.thrown = nullptr;
    }
    if (st.owner != nullptr && !st.callable) {
        st.callable = std::move(running);
    }
}

// The error handler the layer registers: a stream's callable, or the
// fallback handler.
inline void dispatch(RSTREAM *s) {
    registry &r = registry_state;
    if (rs_valid(s) != 0 && s->slot > 0 && s->slot < kSlots) {
        repair_state *st = r.by_slot[s->slot];
        if (st != nullptr && st->rs == s && st->callable) {
            run_callable(s, *st);
            return;
        }
    }
    if (r.fallback != nullptr) {
        r.fallback(s);
    }
}

// Registers, once, the layer's exit handler: it closes the streams that
// objects of the layer still own before the library's own exit handler
// closes every stream (an object at namespace scope is destroyed after it).
inline void close_layer_streams_at_exit() {
    if (registry_state.closing_at_exit) {
        return;
    }
    registry_state.closing_at_exit = true;
    // Registered after the library's handler (the first rs_open registers
    // it), so run before it.
    std::atexit([] {
        for (registry::owned &entry : registry_state.owned_by_slot) {
            if (entry.object != nullptr) {
                entry.close(std::exchange(entry.object, nullptr));
            }
        }
    });
}

inline void register_dispatcher() noexcept {
    registry_state.dispatching = true;
    rs_set_error_handler(&dispatch);
}

} // namespace detail

// Registers the process-wide C error handler h (null for none): directly,
// or behind the layer's dispatcher once a stream has had a callable.  Use it
// in place of rs_set_error_handler() in a program that gives streams repair
// callables (see the top of this header).
inline void set_error_handler(RsErrorHandler h) noexcept {
    detail::registry_state.fallback = h;
    if (detail::registry_state.dispatching) {
        detail::register_dispatcher();
    } else {
        rs_set_error_handler(h);
    }
}

// What differs between code built with and without exceptions lives in an
// inline namespace of its mode, so that units built either way can be linked
// into one program, each with the behaviour it was built for.  They share the
// registry above, but not streams or results: passing one from a unit of one
// mode to a unit of the other does not link.
#if RS_HPP_EXCEPTIONS
inline namespace with_exceptions {
#else
inline namespace without_exceptions {
#endif

#if RS_HPP_EXCEPTIONS
// What result::value() throws for an error.
class failure : public std::runtime_error {
  public:
    explicit failure(const rs::error &e) : std::runtime_error(e.message()), error_(e) {}
    const rs::error &error() const noexcept { return error_; }

  private:
    rs::error error_;
};
#endif

namespace mode_detail {
[[noreturn]] inline void fail_value(const rs::error &e) {
#if RS_HPP_EXCEPTIONS
    throw failure(e);
#else
    // The error is told before the abort, as an uncaught exception would be.
    std::fprintf(stderr, "rs::result::value(): %s\n", e.message().c_str());
    std::abort();
#endif
}
} // namespace mode_detail

// A value of T or an error.
template <typename T> class [[nodiscard]] result {
  public:
    result(T value) noexcept(std::is_nothrow_move_constructible_v<T>) : value_(std::move(value)) {}
    result(rs::error e) noexcept(std::is_nothrow_default_constructible_v<T>) : error_(e) {}

    bool has_value() const noexcept { return !error_; }
    explicit operator bool() const noexcept { return has_value(); }
    const rs::error &error() const noexcept { return error_; }

    // The value; for an error throws rs::failure (aborts without exceptions).
    T &value() & {
        if (error_) {
            mode_detail::fail_value(error_);
        }
        return value_;
    }
    const T &value() const & {
        if (error_) {
            mode_detail::fail_value(error_);
        }
        return value_;
    }
    T &&value() && {
        if (error_) {
            mode_detail::fail_value(error_);
        }
        return std::move(value_);
    }
    T value_or(T other) const & { return error_ ? std::move(other) : value_; }
    T value_or(T other) && { return error_ ? std::move(other) : std::move(value_); }
    // Unchecked: only after has_value().
    T &operator*() &noexcept { return value_; }
    const T &operator*() const &noexcept { return value_; }
    T *operator->() noexcept { return &value_; }
    const T *operator->() const noexcept { return &value_; }

  private:
    T value_{};
    rs::error error_;
};

// Success or an error.
template <> class [[nodiscard]] result<void> {
  public:
    result() noexcept = default;
    result(rs::error e) noexcept : error_(e) {}

    bool has_value() const noexcept { return !error_; }
    explicit operator bool() const noexcept { return has_value(); }
    const rs::error &error() const noexcept { return error_; }
    // Throws rs::failure for an error (aborts without exceptions).
    void value() const {
        if (error_) {
            mode_detail::fail_value(error_);
        }
    }

  private:
    rs::error error_;
};

// ---- Streams ------------------------------------------------------------------

class record;
class record_iterator;
struct record_sentinel {};

class stream {
  public:
    // No stream: every operation fails with RS_ERR_INVALID_ARGUMENT.
    stream() noexcept = default;
    ~stream() { reset(); }
    stream(const stream &) = delete;
    stream &operator=(const stream &) = delete;
    stream(stream &&other) noexcept
        : rs_(std::exchange(other.rs_, nullptr)), owned_(std::exchange(other.owned_, false)),
          name_(std::move(other.name_)), repair_(std::move(other.repair_)),
          first_(std::exchange(other.first_, {})) {
        adopt();
    }
    stream &operator=(stream &&other) noexcept {
        if (this != &other) {
            reset();
            rs_ = std::exchange(other.rs_, nullptr);
            owned_ = std::exchange(other.owned_, false);
            name_ = std::move(other.name_);
            repair_ = std::move(other.repair_);
            first_ = std::exchange(other.first_, {});
            adopt();
        }
        return *this;
    }

    // Opens file_name (mode as rs_open: r, w or a).  The stream keeps its own
    // copy of the name.  A failure is an errno value (is_system()).
    static result<stream> open(std::string_view file_name, const char *mode = "r") {
        std::unique_ptr<char[]> name(new char[file_name.size() + 1]);
        if (!file_name.empty()) {
            std::memcpy(name.get(), file_name.data(), file_name.size());
        }
        name[file_name.size()] = '\0';
        RSTREAM *s = rs_open(name.get(), mode);
        if (s == nullptr) {
            const int e = errno;
            return rs::error(e != 0 ? e : EINVAL, true, 0, 0, 0);
        }
        stream out;
        out.rs_ = s;
        out.owned_ = true;
        out.name_ = std::move(name);
        out.adopt();
        detail::close_layer_streams_at_exit();
        return result<stream>(std::move(out));
    }
    // The standard input stream, rs_in; never closed by this object.
    static stream standard_input() noexcept { return borrow(rs_in); }
    // Any live stream, not closed by this object; it must stay open while
    // the object holds it.
    static stream borrow(RSTREAM *s) noexcept {
        stream out;
        out.rs_ = rs_valid(s) != 0 ? s : nullptr;
        return out;
    }

    // Closes an owned stream now (a borrowed one is only let go).  Called
    // from the stream's own repair callable, the object lets go at once and
    // the stream is closed when the read in progress returns.
    result<void> close() {
        if (rs_ == nullptr) {
            return invalid();
        }
        const int r = let_go();
        return r == 0 ? result<void>() : result<void>(rs::error(r, true, 0, 0, 0));
    }

    RSTREAM *get() const noexcept { return rs_; }
    bool owns() const noexcept { return owned_; }
    explicit operator bool() const noexcept { return rs_ != nullptr; }

    // ---- settings ----
    result<void> set_field_delimiter(char c) { return setting(c, &rs_set_field_delim); }
    result<void> set_text_delimiter(char c) { return setting(c, &rs_set_text_delim); }
    result<void> set_context(int n) { return setting(n, &rs_set_context); }

    // ---- errors ----
    // The pending error, none when there is none, with the position where a
    // read of this object met it.
    rs::error pending_error() const noexcept {
        if (rs_ == nullptr) {
            return {};
        }
        const int code = detail::pending(rs_);
        if (code == 0) {
            return {};
        }
        return first_.code() == code ? first_ : rs::error(code, false, rs_->record_number, 0, 0);
    }
    void clear_error() noexcept {
        if (rs_ != nullptr) {
            rs_clear_error(rs_);
        }
        first_ = {};
    }
    // The warning recorded on the stream (RS_WARN_*), 0 for none.
    int warning() const noexcept { return rs_ != nullptr ? rs_warning(rs_) : 0; }

    // Gives the stream a repair callable: fix(const rs::fault &).  Registers
    // the layer's dispatcher (see the top of this header).
    template <typename F> void on_error(F &&callable) {
        static_assert(std::is_invocable_r_v<fix, F &, const fault &>,
                      "a repair callable takes const rs::fault & and returns rs::fix");
        if (rs_ == nullptr) {
            return;
        }
        if (!repair_) {
            repair_ = std::make_unique<detail::repair_state>();
            repair_->owner = this;
        }
        repair_->rs = rs_;
#if RS_HPP_EXCEPTIONS
        // No exception may cross the library's frames: the error stays
        // pending and the read throws it once the library has returned.
        repair_->callable = [f = std::forward<F>(callable),
                             st = repair_.get()](const fault &x) mutable -> fix {
            try {
                return f(x);
            } catch (...) {
                st->thrown = std::current_exception();
                return fix::none();
            }
        };
#else
        repair_->callable = std::forward<F>(callable);
#endif
        detail::registry_state.by_slot[slot()] = repair_.get();
        detail::register_dispatcher();
    }
    // Takes the callable away: errors then go to the fallback handler.
    void on_error(std::nullptr_t) noexcept { drop_repair(); }

    // ---- records ----
    // Reads the next record: true, or false at the end of the input (the
    // result's own bool tells a value from an error; *r is the answer).
    result<bool> read_record() {
        if (rs_ == nullptr) {
            return invalid();
        }
        if (const int code = detail::pending(rs_); RS_HPP_UNLIKELY(code != 0)) {
            return earlier(code);
        }
        if (RS_HPP_UNLIKELY(repair_ != nullptr)) {
            return read_record_as<true>(rs_, repair_.get());
        }
        return read_record_as<false>(rs_, nullptr);
    }
    // The current record's text.
    std::string_view record_text() const noexcept {
        return rs_ != nullptr && rs_->record_buffer != nullptr
                   ? std::string_view(rs_->record_buffer)
                   : std::string_view();
    }
    std::uint32_t record_number() const noexcept { return rs_ != nullptr ? rs_->record_number : 0; }
    std::uint16_t field_number() const noexcept { return rs_ != nullptr ? rs_->field_number : 0; }

    // Records in a range-for; the loop ends at the end of the input or at an
    // error (pending_error() tells which).
    inline record_iterator begin();
    record_sentinel end() noexcept { return {}; }

    // ---- fields ----
    // The next delimited field as T (see the top of this header).
    template <typename T> result<T> get() {
        if constexpr (is_integer<T>()) {
            return get<T>(10);
        } else {
            return read<T>(10);
        }
    }
    // The next delimited field as the integer T, in base (0, or 2 to 36).
    template <typename T> result<T> get(int base) {
        static_assert(is_integer<T>(), "a base is given for integer fields only");
        return read<T>(base);
    }

    // The next fixed-width field: width characters from the column, untrimmed
    // (fewer at the end of the record; empty past it, and for width 0, which
    // still counts a field and moves the column by one).  Reads the first
    // record when none was read.  Valid until the next field is taken.
    result<std::string_view> take(std::uint16_t width) {
        if (rs_ == nullptr) {
            return invalid();
        }
        RSTREAM *s = rs_;
        if (const int code = detail::pending(s); code != 0) {
            return earlier(code);
        }
        const std::uint16_t start = s->column;
        detail::repair_state *st = repair_.get();
        const detail::busy_guard guard(st);
        if (st != nullptr) {
            note(st, field_type::fixed_text, 10, start, false);
        }
        if (take_fixed(s, width) == nullptr) {
            if (const int code = detail::pending(s); code != 0) {
                return failed(st, s, code, start, false);
            }
            return std::string_view();
        }
        return std::string_view(s->field_buffer);
    }

    // Skips up to count delimited fields; returns how many were skipped.  As
    // rs_skip_fields, it reads no record: before the first read_record() it
    // skips over the empty record.
    result<std::uint16_t> skip(std::uint16_t count = 1) {
        if (rs_ == nullptr) {
            return invalid();
        }
        if (const int code = detail::pending(rs_); code != 0) {
            return earlier(code);
        }
        RSTREAM *s = rs_;
        detail::repair_state *st = repair_.get();
        const detail::busy_guard guard(st);
        if (st != nullptr) {
            st->type = field_type::record;
        }
        const int n = rs_skip_fields(s, count);
        if (n < 0) {
            const int code = detail::pending(s);
            return after(st, s, code != 0 ? code : RS_ERR_INVALID_MODE, s->field_number, 0);
        }
        return static_cast<std::uint16_t>(n);
    }

    // Skips one fixed-width field of width characters (reads no record).
    result<void> skip_width(std::uint16_t width) {
        if (rs_ == nullptr) {
            return invalid();
        }
        if (const int code = detail::pending(rs_); code != 0) {
            return earlier(code);
        }
        RSTREAM *s = rs_;
        detail::repair_state *st = repair_.get();
        const detail::busy_guard guard(st);
        if (st != nullptr) {
            st->type = field_type::record;
        }
        if (const int code = check_mode(s); code != 0) {
            return after(st, s, code, s->field_number, 0);
        }
        advance(s, width);
        return {};
    }

  private:
    template <typename T> static constexpr bool is_integer() {
        return std::is_integral_v<T> && !std::is_same_v<T, bool> && !std::is_same_v<T, char> &&
               !std::is_same_v<T, wchar_t> && !std::is_same_v<T, char16_t> &&
               !std::is_same_v<T, char32_t> && (sizeof(T) == 2 || sizeof(T) == 4);
    }

    static rs::error invalid() noexcept {
        return rs::error(RS_ERR_INVALID_ARGUMENT, false, 0, 0, 0);
    }

    result<void> setting(int value, int (*set)(RSTREAM *, int)) {
        if (rs_ == nullptr) {
            return invalid();
        }
        RSTREAM *s = rs_;
        detail::repair_state *st = repair_.get();
        const detail::busy_guard guard(st);
        if (st != nullptr) {
            st->type = field_type::record;
        }
        const int code = set(s, value);
        if (code == 0) {
            return {};
        }
        return after(st, s, code, 0, 0);
    }

    int slot() const noexcept {
        const int n = rs_->slot;
        return n > 0 && n < detail::kSlots ? n : 0;
    }

    // The object now at this address holds what it holds: the callable's
    // state and the owners' table say so.
    void adopt() noexcept {
        if (repair_) {
            repair_->owner = this;
        }
        if (owned_ && rs_ != nullptr) {
            detail::registry_state.owned_by_slot[slot()] = {
                this, [](void *object) { (void)static_cast<stream *>(object)->close(); }};
        }
    }

    // Takes the callable away; a busy one's state is freed by the frame
    // that ends last (see detail::repair_state).
    void drop_repair() noexcept {
        if (!repair_) {
            return;
        }
        detail::repair_state *st = repair_.release();
        if (rs_ != nullptr) {
            detail::repair_state *&entry = detail::registry_state.by_slot[slot()];
            if (entry == st) {
                entry = nullptr;
            }
        }
        st->owner = nullptr;
        if (st->busy == 0) {
            delete st;
        }
    }

    // Lets go of the stream, closing an owned one (later, when a read of it
    // is in progress); returns rs_close's result.
    int let_go() noexcept {
        int r = 0;
        if (rs_ != nullptr) {
            if (owned_) {
                detail::registry::owned &entry = detail::registry_state.owned_by_slot[slot()];
                if (entry.object == this) {
                    entry = {};
                }
            }
            if (owned_ && repair_ && repair_->busy > 0) {
                repair_->close_later = rs_;
                repair_->name = std::move(name_);
                drop_repair();
            } else {
                drop_repair();
                if (owned_) {
                    r = rs_close(rs_);
                }
            }
        }
        rs_ = nullptr;
        owned_ = false;
        name_.reset();
        first_ = {};
        return r;
    }

    void reset() noexcept { (void)let_go(); }

    // Whether this object still holds the stream after a call into the
    // library in which st's callable may have run.
    bool holds(const detail::repair_state *st) const noexcept {
        return st == nullptr || st->owner == this;
    }

    static void note(detail::repair_state *st, field_type type, int base, std::uint16_t start,
                     bool delimited) noexcept {
        st->type = type;
        st->base = base;
        st->start = start;
        st->delimited = delimited;
    }

    // The error pending on s after a call into the library, in which st's
    // callable may have run: the callable's exception is thrown; the error
    // is kept as this object's only while it still holds the stream (the
    // callable may have destroyed it).
    rs::error after(detail::repair_state *st, RSTREAM *s, int code, std::uint16_t field,
                    std::uint16_t column) {
        rethrow(st);
        const rs::error e(code, false, s->record_number, field, column);
        if (holds(st)) {
            first_ = e;
        }
        return e;
    }

    rs::error failed(detail::repair_state *st, RSTREAM *s, int code, std::uint16_t start,
                     bool delimited) {
        return after(st, s, code, s->field_number, detail::field_column(s, start, delimited));
    }

    // An error raised by the operation in hand: its position is kept for the
    // reads that meet it later.
    rs::error raised(rs::error e) noexcept {
        first_ = e;
        return e;
    }
    // An error pending before the operation: the position where it was met,
    // or the stream's counters for one raised elsewhere.
    rs::error earlier(int code) noexcept {
        if (first_.code() == code) {
            return first_;
        }
        return raised(rs::error(code, false, rs_->record_number, rs_->field_number, 0));
    }

    // The same in units built with and without exceptions: only a callable
    // given in a unit with them can have thrown.
    static void rethrow(detail::repair_state *st) {
        if (st != nullptr && st->thrown) {
            std::rethrow_exception(std::exchange(st->thrown, nullptr));
        }
    }

    // One getter call, and its error as a value.
    template <typename T> result<T> read(int base) {
        if (rs_ == nullptr) {
            return invalid();
        }
        RSTREAM *s = rs_;
        if (const int code = detail::pending(s); RS_HPP_UNLIKELY(code != 0)) {
            return earlier(code);
        }
        // A stream without a callable is the straight path.
        if (RS_HPP_UNLIKELY(repair_ != nullptr)) {
            return read_as<T, true>(s, repair_.get(), base);
        }
        return read_as<T, false>(s, nullptr, base);
    }

    // The record read of read_record(), as read_as() makes its getter call.
    template <bool Repair> result<bool> read_record_as(RSTREAM *s, detail::repair_state *repair) {
        detail::repair_state *const st = Repair ? repair : nullptr;
        const detail::busy_guard guard(st);
        if (st != nullptr) {
            st->type = field_type::record;
        }
        if (rs_read_record(s) != nullptr) {
            return true;
        }
        if (const int code = detail::pending(s); RS_HPP_UNLIKELY(code != 0)) {
            return after(st, s, code, 0, 0);
        }
        return false;
    }

    // The getter call of read(), with the stream's callable state when
    // Repair, else none (a stream without a callable pays for none).
    template <typename T, bool Repair>
    result<T> read_as(RSTREAM *s, detail::repair_state *repair, int base) {
        detail::repair_state *const st = Repair ? repair : nullptr;
        const std::uint16_t start = s->column;
        const detail::busy_guard guard(st);
        T value{};
        if constexpr (std::is_same_v<T, char>) {
            if (st != nullptr) {
                note(st, field_type::character, base, start, true);
            }
            value = static_cast<char>(rs_get_char(s));
        } else if constexpr (std::is_same_v<T, float>) {
            if (st != nullptr) {
                note(st, field_type::float32, base, start, true);
            }
            value = rs_get_float(s);
        } else if constexpr (std::is_same_v<T, double>) {
            if (st != nullptr) {
                note(st, field_type::float64, base, start, true);
            }
            value = rs_get_double(s);
        } else if constexpr (std::is_same_v<T, std::string_view> ||
                             std::is_same_v<T, std::string>) {
            if (st != nullptr) {
                note(st, field_type::text, base, start, true);
            }
            value = T(rs_get_string(s));
        } else if constexpr (is_integer<T>() && sizeof(T) == 2 && std::is_signed_v<T>) {
            if (st != nullptr) {
                note(st, field_type::int16, base, start, true);
            }
            value = rs_get_int(s, base);
        } else if constexpr (is_integer<T>() && sizeof(T) == 2) {
            if (st != nullptr) {
                note(st, field_type::uint16, base, start, true);
            }
            value = rs_get_uint(s, base);
        } else if constexpr (is_integer<T>() && std::is_signed_v<T>) {
            if (st != nullptr) {
                note(st, field_type::int32, base, start, true);
            }
            value = static_cast<T>(rs_get_long(s, base));
        } else if constexpr (is_integer<T>()) {
            if (st != nullptr) {
                note(st, field_type::uint32, base, start, true);
            }
            value = static_cast<T>(rs_get_ulong(s, base));
        } else {
            static_assert(!sizeof(T *), "no getter reads this type: use std::int16_t, "
                                        "std::uint16_t, std::int32_t, std::uint32_t, float, "
                                        "double, char, std::string_view or std::string");
        }
        if (const int code = detail::pending(s); RS_HPP_UNLIKELY(code != 0)) {
            return failed(st, s, code, start, true);
        }
        return result<T>(std::move(value));
    }

    // The mode test every reading operation makes first: an output stream
    // raises RS_ERR_INVALID_MODE; else the pending error.
    static int check_mode(RSTREAM *s) {
        if ((s->flags & RS_FLAG_WRITE) != 0) {
            return rs_raise_error(s, RS_ERR_INVALID_MODE);
        }
        return detail::pending(s);
    }

    // The column moves past a fixed-width field of width characters (by at
    // least one) while it is within the record, and the field is counted;
    // both stop at 65535.
    static void advance(RSTREAM *s, std::uint32_t width) noexcept {
        auto add = [](std::uint16_t a, std::uint32_t b) {
            const std::uint32_t sum = a + b;
            return sum > 65535 ? std::uint16_t(65535) : static_cast<std::uint16_t>(sum);
        };
        if (s->column <= s->record_length) {
            s->column = add(s->column, width > 1 ? width : 1);
        }
        s->field_number = add(s->field_number, 1);
    }

    // A fixed-width take, as the library takes one; the C interface has no
    // public operation for it.  On entry s is live.  It makes the mode test,
    // reads the first record when none was read, grows the field buffer to
    // the width (the growth's error left pending, column and field_number
    // unchanged), copies at most width characters from the column up to the
    // record's first NUL, clears the field buffer from there up to and
    // including position width, and moves the column and the field count as
    // advance() does.  Returns the field buffer, or null (an error pending,
    // or no record to read).
    static char *take_fixed(RSTREAM *s, std::uint16_t width) {
        if (check_mode(s) != 0) {
            return nullptr;
        }
        if (s->record_number == 0 && rs_read_record(s) == nullptr) {
            return nullptr;
        }
        const std::uint32_t w = s->column <= s->record_length ? width : 0;
        if (s->field_buffer == nullptr || s->field_capacity < w) {
            if (rs_set_field_size(s, static_cast<std::uint16_t>(w)) != 0) {
                return nullptr;
            }
        }
        // The growth may have run the error handler: measured afresh.
        const char *b = s->record_buffer;
        std::size_t n = 0;
        if (b != nullptr && w > 0 && s->column <= s->record_length) {
            b += s->column;
            const std::size_t available = std::size_t(s->record_length - s->column) + 1;
            const std::size_t limit = w < available ? w : available;
            const void *nul = std::memchr(b, '\0', limit);
            n = nul != nullptr ? std::size_t(static_cast<const char *>(nul) - b) : limit;
        }
        char *dst = s->field_buffer;
        if (n > 0) {
            std::memcpy(dst, b, n);
        }
        std::memset(dst + n, 0, std::size_t(w) + 1 - n);
        advance(s, w);
        return dst;
    }

    RSTREAM *rs_ = nullptr;
    bool owned_ = false;
    std::unique_ptr<char[]> name_;                 // the name rs_open keeps a pointer to
    std::unique_ptr<detail::repair_state> repair_; // stays put when the stream moves
    rs::error first_; // where the pending error was met, as far as this object saw
};

// ---- Records --------------------------------------------------------------------

// The current record of a stream in a range-for: its fields, read in order.
class record {
  public:
    explicit record(stream &s) noexcept : stream_(&s) {}

    template <typename T> result<T> get() { return stream_->get<T>(); }
    template <typename T> result<T> get(int base) { return stream_->get<T>(base); }
    result<std::string_view> take(std::uint16_t width) { return stream_->take(width); }
    result<std::uint16_t> skip(std::uint16_t count = 1) { return stream_->skip(count); }
    result<void> skip_width(std::uint16_t width) { return stream_->skip_width(width); }

    std::string_view text() const noexcept { return stream_->record_text(); }
    std::uint32_t number() const noexcept { return stream_->record_number(); }
    stream &source() const noexcept { return *stream_; }

  private:
    stream *stream_;
};

class record_iterator {
  public:
    using value_type = record;
    using reference = record &;
    using difference_type = std::ptrdiff_t;

    explicit record_iterator(stream &s) : record_(s), live_(next()) {}

    record &operator*() noexcept { return record_; }
    record *operator->() noexcept { return &record_; }
    record_iterator &operator++() {
        live_ = next();
        return *this;
    }
    friend bool operator==(const record_iterator &i, record_sentinel) noexcept { return !i.live_; }
    friend bool operator!=(const record_iterator &i, record_sentinel) noexcept { return i.live_; }
    friend bool operator==(record_sentinel, const record_iterator &i) noexcept { return !i.live_; }
    friend bool operator!=(record_sentinel, const record_iterator &i) noexcept { return i.live_; }

  private:
    bool next() {
        const result<bool> r = record_.source().read_record();
        return r.has_value() && *r;
    }
    record record_;
    bool live_;
};

inline record_iterator stream::begin() { return record_iterator(*this); }

} // inline namespace with_exceptions / without_exceptions

} // namespace rs

#endif /* RECORD_STREAM_HPP */
