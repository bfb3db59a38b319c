/*
 * record_stream.hpp -- the record stream library for C++17, header-only, over
 * the C interface of record_stream.h (which it includes and leaves as it is).
 *
 *   rs::stream    owns an opened stream and closes it in its destructor; it
 *                 is move-only.  rs::stream::standard_input() stands for
 *                 rs_in and never closes it.  from_file(fp) reads a FILE the
 *                 caller has (and keeps), from_fd(fd) a descriptor (through
 *                 a duplicate: fd stays the caller's), from_string(text) a
 *                 copy of text in memory.
 *   for (auto &record : stream)
 *                 reads record after record until the end of the input or an
 *                 error; stream.pending_error() afterwards tells them apart
 *                 (a read of the file that failed is an errno value).
 *                 record.text() is valid until the next record is read.
 *   get<T>()      the next field as T, through the getter of T's row in
 *                 rs::field_table below (an integer type by its width and
 *                 sign: short is std::int16_t, long is std::int64_t where it
 *                 has 64 bits and std::int32_t where it has 32; std::string
 *                 as std::string_view, copied).  get<T>(base) for the integers
 *                 (default 10).  A view is valid until the next field is
 *                 taken.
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
 * when that read returns (a view into it is then refused).  The callable
 * must not read its own stream: such a read moves nothing and fails, with
 * the fault's error while it is pending and with EBUSY once the callable
 * has cleared it.  A C stream has one callable: of two objects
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
 *
 * The header declares the public types first (errors, repair, the field
 * table, results, streams and records); the implementation details and the
 * definitions follow below them.
 */
#ifndef RECORD_STREAM_HPP
#define RECORD_STREAM_HPP

#include "record_stream.h"

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

#if defined(__cpp_exceptions) || defined(__EXCEPTIONS)
#define RS_HPP_EXCEPTIONS 1
#include <stdexcept>
#define RS_HPP_MODE with_exceptions
#else
#define RS_HPP_EXCEPTIONS 0
#define RS_HPP_MODE without_exceptions
#endif

// Branch hints for the reads' error and callable paths, and the getter call
// kept in line in the read that makes it.
#if defined(__GNUC__)
#define RS_HPP_UNLIKELY(x) __builtin_expect(static_cast<bool>(x), 0)
#define RS_HPP_LIKELY(x) __builtin_expect(static_cast<bool>(x), 1)
#define RS_HPP_ALWAYS_INLINE inline __attribute__((always_inline))
#define RS_HPP_NOINLINE __attribute__((noinline))
// The paths of failures, kept out of the reads' way.
#define RS_HPP_COLD __attribute__((noinline, cold))
#else
#define RS_HPP_ALWAYS_INLINE inline
#define RS_HPP_NOINLINE
#define RS_HPP_COLD
#define RS_HPP_UNLIKELY(x) (x)
#define RS_HPP_LIKELY(x) (x)
#endif

namespace rs {

// ---- Errors -------------------------------------------------------------------

// An error, or none (a default-constructed error is none).  code() is one of
// RS_ERR_* or, when is_system() (a failed open), an errno value.  record() and
// field() are the stream's counters when it was raised (field 0 for an error
// outside a field), line() the line on which the record began (rs_record_line;
// 0 when unknown), column() the 1-based position in the record where the
// field begins (0 outside a field).  column_name() is the name that a get by
// name did not find (empty otherwise).
class error {
  public:
    constexpr error() noexcept = default;
    constexpr error(int code, bool system, std::uint32_t record, std::uint16_t field,
                    std::uint16_t column, std::uint32_t line = 0) noexcept
        : code_(code), system_(system), record_(record), field_(field), column_(column) {
        line_ = line;
    }
    // A column name that the header does not hold (RS_ERR_INVALID_ARGUMENT).
    // name must outlive the error: the layer keeps every name it was asked
    // for and lacked as long as the program runs, since an error is a value
    // that may outlive its stream.
    constexpr error(const char *name, std::uint32_t record, std::uint32_t line) noexcept
        : code_(RS_ERR_INVALID_ARGUMENT), record_(record) {
        line_ = line;
        name_ = name;
    }

    constexpr int code() const noexcept { return code_; }
    constexpr bool is_system() const noexcept { return system_; }
    constexpr std::uint32_t record() const noexcept { return record_; }
    constexpr std::uint16_t field() const noexcept { return field_; }
    constexpr std::uint16_t column() const noexcept { return column_; }
    constexpr std::uint32_t line() const noexcept { return line_; }
    std::string_view column_name() const noexcept {
        return name_ != nullptr ? std::string_view(name_) : std::string_view();
    }
    // True when there is an error.
    constexpr explicit operator bool() const noexcept { return code_ != 0; }

    // The code's static text ("invalid data", or the errno text).
    const char *text() const noexcept;
    // The text with the position: "invalid data at record 5 (line 7), field
    // 3, column 4"; for a name the header lacks, "invalid argument: no column
    // "latitude" at record 2 (line 2)".
    std::string message() const;

  private:
    int code_ = 0;
    bool system_ = false;
    std::uint32_t record_ = 0;
    std::uint16_t field_ = 0;
    std::uint16_t column_ = 0;
    std::uint32_t line_ = 0;
    const char *name_ = nullptr;
};

// ---- Repair -------------------------------------------------------------------

// What was being read when an error was raised: a row of rs::field_table, or
// one of the operations without a getter.
enum class field_type {
    int16,
    uint16,
    int32,
    uint32,
    float32,
    float64,
    character,
    text,
    fixed_text, // take()
    record,     // reading a record, skipping, a setting
    int64,      // (after the others, whose values stay as they were)
    uint64,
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
    std::uint32_t line;    // the line on which the record began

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
    // The best guess of the field's type (its row's guess); none for text.
    static fix best_guess() { return fix(kind::best_guess, {}); }
    // The error is cleared and the getter tries the same text again (after
    // memory was freed, say).  A callable that always retries loops.
    static fix retry() { return fix(kind::retry, {}); }

    kind what_kind() const noexcept { return kind_; }
    // The same under its first name, kept for the callers that use it.
    kind what() const noexcept { return kind_; }
    const std::string &text() const noexcept { return text_; }

  private:
    fix(kind k, std::string t) : kind_(k), text_(std::move(t)) {}
    kind kind_;
    std::string text_;
};

// Registers the process-wide C error handler h (null for none): directly,
// or behind the layer's dispatcher once a stream has had a callable.  Use it
// in place of rs_set_error_handler() in a program that gives streams repair
// callables (see the top of this header).
inline void set_error_handler(RsErrorHandler h) noexcept;

// ---- The field types ------------------------------------------------------------

namespace detail {
template <field_type Type, typename T, auto Getter, auto Guess> struct row;
template <typename... Rows> struct table;
inline std::string_view get_text(RSTREAM *s) noexcept;
inline int guess_char(RSTREAM *s) noexcept;
} // namespace detail

// Each type get<T>() reads: its field type, the C getter that reads it and
// the best guess that repairs it (none for text).  This table is the one
// place that says so; get<T>() and fix::best_guess() read it.
using field_table = detail::table<
    detail::row<field_type::int16, std::int16_t, &rs_get_int, &rs_guess_int_base>,
    detail::row<field_type::uint16, std::uint16_t, &rs_get_uint, &rs_guess_uint_base>,
    detail::row<field_type::int32, std::int32_t, &rs_get_long, &rs_guess_long_base>,
    detail::row<field_type::uint32, std::uint32_t, &rs_get_ulong, &rs_guess_ulong_base>,
    detail::row<field_type::int64, std::int64_t, &rs_get_int64, &rs_guess_int64_base>,
    detail::row<field_type::uint64, std::uint64_t, &rs_get_uint64, &rs_guess_uint64_base>,
    detail::row<field_type::float32, float, &rs_get_float, &rs_guess_float>,
    detail::row<field_type::float64, double, &rs_get_double, &rs_guess_double>,
    detail::row<field_type::character, char, &rs_get_char, &detail::guess_char>,
    detail::row<field_type::text, std::string_view, &detail::get_text, nullptr>>;

// How records split into fields (rs_set_dialect): the library's own format
// (RS_DIALECT_PLAIN), or CSV as RFC 4180 and Python's csv module have it
// (RS_DIALECT_RFC4180).
enum class dialect : int { plain, rfc4180 };
static_assert(static_cast<int>(dialect::plain) == RS_DIALECT_PLAIN &&
                  static_cast<int>(dialect::rfc4180) == RS_DIALECT_RFC4180,
              "the dialects are the C interface's");

namespace detail {
struct repair_state;
struct owned_source;

// The column names a stream's read_header() took, each with its field's
// index (of two columns with one name, the first).
struct header {
    std::map<std::string, std::uint16_t, std::less<>> index;
    std::vector<std::string> names;
};
} // namespace detail

// What differs between code built with and without exceptions lives in an
// inline namespace of its mode, so that units built either way can be linked
// into one program, each with the behaviour it was built for.  They share the
// registry of the implementation details, but not streams or results:
// passing one from a unit of one mode to a unit of the other does not link.
inline namespace RS_HPP_MODE {

// ---- Results --------------------------------------------------------------------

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
[[noreturn]] inline void fail_value(const rs::error &e);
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
    T &value() &;
    const T &value() const &;
    T &&value() &&;
    T value_or(T other) const & { return error_ ? std::move(other) : value_; }
    T value_or(T other) && { return error_ ? std::move(other) : std::move(value_); }
    // Unchecked: only after has_value().
    T &operator*() &noexcept { return value_; }
    const T &operator*() const &noexcept { return value_; }
    T &&operator*() &&noexcept { return std::move(value_); }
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
    void value() const;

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
    stream() noexcept;
    ~stream();
    stream(const stream &) = delete;
    stream &operator=(const stream &) = delete;
    stream(stream &&other) noexcept;
    stream &operator=(stream &&other) noexcept;

    // Opens file_name (mode as rs_open: r, w or a).  The stream keeps its own
    // copy of the name.  A failure is an errno value (is_system()).
    static result<stream> open(std::string_view file_name, const char *mode = "r");
    // A stream over a FILE the caller has opened (a pipe from popen, say):
    // the object closes the stream, never fp, which the caller closes (with
    // fclose or pclose) once the object is done with it, or reads on.
    // name (copied) is what messages show; without one, "(stream)".
    static result<stream> from_file(std::FILE *fp, std::string_view name = {});
    // A stream over the descriptor fd, read through a duplicate of it that
    // the object closes: fd stays the caller's, open.  They share the file
    // offset, and the object's buffer reads ahead of the records.
    static result<stream> from_fd(int fd, std::string_view name = {});
    // A stream over a copy of text, which the object keeps: text need not
    // outlive the call.
    static result<stream> from_string(std::string_view text, std::string_view name = {});
    // The standard input stream, rs_in; never closed by this object.
    static stream standard_input() noexcept;
    // Any live stream, not closed by this object; it must stay open while
    // the object holds it.
    static stream borrow(RSTREAM *s) noexcept;

    // Closes an owned stream now (a borrowed one is only let go).  Called
    // from the stream's own repair callable, the object lets go at once and
    // the stream is closed when the read in progress returns.
    result<void> close();

    RSTREAM *get() const noexcept { return rs_; }
    bool owns() const noexcept { return owned_; }
    explicit operator bool() const noexcept { return rs_ != nullptr; }

    // ---- settings ----
    result<void> set_field_delimiter(char c);
    result<void> set_text_delimiter(char c);
    // From the next record read on (from the first, before any).
    result<void> set_dialect(rs::dialect d);
    result<void> set_context(int n);

    // ---- errors ----
    // The pending error, none when there is none, with the position where a
    // read of this object met it.
    rs::error pending_error() const noexcept;
    void clear_error() noexcept;
    // The warning recorded on the stream (RS_WARN_*), 0 for none.
    int warning() const noexcept;

    // Gives the stream a repair callable: fix(const rs::fault &).  Registers
    // the layer's dispatcher (see the top of this header).
    template <typename F> void on_error(F &&callable);
    // Takes the callable away: errors then go to the fallback handler.
    void on_error(std::nullptr_t) noexcept;

    // ---- records ----
    // Reads the next record: true, or false at the end of the input (the
    // result's own bool tells a value from an error; *r is the answer).
    result<bool> read_record();
    // The current record's text.
    std::string_view record_text() const noexcept;
    std::uint32_t record_number() const noexcept;
    std::uint16_t field_number() const noexcept;
    // The line on which the current record began (rs_record_line).
    std::uint32_t record_line() const noexcept;
    // How many fields the current record holds, taken or not
    // (rs_field_count); 0 before the first record and without a stream.
    std::size_t field_count() const noexcept;

    // Reads the next record as the header: its fields, taken as text as
    // get<std::string_view>() takes them, become the column names that
    // get<T>(name) finds.  Returns how many (0 at the end of the input).  Of
    // two columns with one name, get<T>(name) finds the first.
    result<std::size_t> read_header();
    // The names that read_header() took, in order.
    const std::vector<std::string> &column_names() const noexcept;

    // Records in a range-for; the loop ends at the end of the input or at an
    // error (pending_error() tells which).
    inline record_iterator begin();
    record_sentinel end() noexcept { return {}; }

    // ---- fields ----
    // The next delimited field as T (a type of rs::field_table).
    template <typename T> RS_HPP_ALWAYS_INLINE result<T> get();
    // The next delimited field as the integer T, in base (0, or 2 to 36).
    template <typename T> RS_HPP_ALWAYS_INLINE result<T> get(int base);
    // The current record's field in the column of that name (read_header),
    // as T, whatever has been taken before; the next get<T>() takes the
    // field after it.  A name the header lacks is RS_ERR_INVALID_ARGUMENT
    // with column_name() set, raised on no stream: nothing moves, and no
    // handler or callable is called.
    template <typename T> result<T> get(std::string_view name);
    template <typename T> result<T> get(std::string_view name, int base);

    // The next fixed-width field: width characters from the column, untrimmed
    // (fewer at the end of the record; empty past it, and for width 0, which
    // still counts a field and moves the column by one).  Reads the first
    // record when none was read.  Valid until the next field is taken.
    result<std::string_view> take(std::uint16_t width);

    // Skips up to count delimited fields; returns how many were skipped.  As
    // rs_skip_fields, it reads no record: before the first read_record() it
    // skips over the empty record.
    result<std::uint16_t> skip(std::uint16_t count = 1);

    // Skips one fixed-width field of width characters (reads no record).
    result<void> skip_width(std::uint16_t width);

  private:
    template <typename T> RS_HPP_ALWAYS_INLINE result<T> read(int base);
    template <typename T> result<T> read_checked(int base);
    template <typename T> result<T> read_named(std::string_view name, int base);
    rs::error seek_column(std::string_view name);
    result<bool> read_record_checked();
    template <typename T, bool Repair>
    result<T> read_as(RSTREAM *s, detail::repair_state *repair, int base);
    template <bool Repair> result<bool> read_record_as(RSTREAM *s, detail::repair_state *repair);
    result<void> setting(int value, int (*set)(RSTREAM *, int));
    result<std::uint16_t> skipping(std::uint16_t n, int (*op)(RSTREAM *, std::uint16_t));

    static result<stream> over(std::FILE *fp, std::string_view name,
                               std::unique_ptr<detail::owned_source> source);
    static result<stream> owning(RSTREAM *s, std::unique_ptr<char[]> name,
                                 std::unique_ptr<detail::owned_source> source);
    static rs::error invalid() noexcept;
    rs::error stopped() noexcept;
    rs::error refused() const noexcept;
    rs::error blocked() noexcept;
    int slot() const noexcept;
    void adopt() noexcept;
    void settle() noexcept;
    void drop_repair() noexcept;
    int let_go() noexcept;
    void reset() noexcept;
    bool holds(const detail::repair_state *st) const noexcept;
    static void describe_read(detail::repair_state *st, field_type type, int base,
                              std::uint16_t start, bool delimited) noexcept;
    rs::error error_after_call(detail::repair_state *st, RSTREAM *s, int code, std::uint16_t field,
                               std::uint16_t column);
    rs::error field_error(detail::repair_state *st, RSTREAM *s, int code, std::uint16_t start,
                          bool delimited);
    rs::error closed_under(const RSTREAM *s, std::uint16_t start, bool delimited) const noexcept;
    rs::error ended(detail::repair_state *st, RSTREAM *s) noexcept;
    rs::error stopped_by(detail::repair_state *st, RSTREAM *s, std::uint16_t start);
    rs::error keep_error(rs::error e) noexcept;
    rs::error error_met_before(int code) noexcept;
    static void rethrow(detail::repair_state *st);

    RSTREAM *rs_ = nullptr;
    RSTREAM *plain_ = nullptr; // rs_ while it has no callable: the straight path's test
    bool owned_ = false;
    std::unique_ptr<char[]> name_;                 // the name rs_open keeps a pointer to
    std::unique_ptr<detail::owned_source> source_; // a file it made, closed after the stream
    std::unique_ptr<detail::repair_state> repair_; // stays put when the stream moves
    rs::error kept_error_; // where the pending error was met, as far as this object saw
    std::unique_ptr<detail::header> header_; // read_header()'s names
};

// ---- Records --------------------------------------------------------------------

// The current record of a stream in a range-for: its fields, read in order.
class record {
  public:
    explicit record(stream &s) noexcept : stream_(&s) {}

    template <typename T> RS_HPP_ALWAYS_INLINE result<T> get() { return stream_->get<T>(); }
    template <typename T> RS_HPP_ALWAYS_INLINE result<T> get(int base) {
        return stream_->get<T>(base);
    }
    template <typename T> result<T> get(std::string_view name) { return stream_->get<T>(name); }
    template <typename T> result<T> get(std::string_view name, int base) {
        return stream_->get<T>(name, base);
    }
    // How many fields the record holds (rs_field_count).
    std::size_t size() const noexcept { return stream_->field_count(); }
    // The line on which it began.
    std::uint32_t line() const noexcept { return stream_->record_line(); }
    result<std::string_view> take(std::uint16_t width) { return stream_->take(width); }
    result<std::uint16_t> skip(std::uint16_t count = 1) { return stream_->skip(count); }
    result<void> skip_width(std::uint16_t width) { return stream_->skip_width(width); }

    // The record's text, valid until the next record is read.
    std::string_view text() const noexcept { return stream_->record_text(); }
    // Its number: the stream's record_number().
    std::uint32_t number() const noexcept { return stream_->record_number(); }
    // The stream it was read from.
    stream &source() const noexcept { return *stream_; }

  private:
    stream *stream_;
};

class record_iterator {
  public:
    using value_type = record;
    using reference = record &;
    using difference_type = std::ptrdiff_t;

    explicit record_iterator(stream &s);

    record &operator*() noexcept { return record_; }
    record *operator->() noexcept { return &record_; }
    record_iterator &operator++();
    friend bool operator==(const record_iterator &i, record_sentinel) noexcept { return !i.live_; }
    friend bool operator!=(const record_iterator &i, record_sentinel) noexcept { return i.live_; }
    friend bool operator==(record_sentinel, const record_iterator &i) noexcept { return !i.live_; }
    friend bool operator!=(record_sentinel, const record_iterator &i) noexcept { return i.live_; }

  private:
    bool next();
    record record_;
    bool live_;
};

} // namespace RS_HPP_MODE

// =================================================================================
// Implementation details.  Nothing below is part of the interface.
// =================================================================================

namespace detail {

// ---- The C side's facts -----------------------------------------------------------

constexpr int kSlots = RS_SLOTS + 1; // slots 1 to RS_SLOTS; 0 is a free slot

// The pending error of a live stream, as rs_error() gives it.
inline int pending(const RSTREAM *s) noexcept {
    return (s->flags >> RS_ERROR_SHIFT) & RS_CODE_MASK;
}

// The line on which the current record of a stream began; 0 for a stream
// that is not live (which rs_record_line would report as an error).
inline std::uint32_t line_of(const RSTREAM *s) noexcept {
    return rs_valid(s) != 0 ? rs_record_line(const_cast<RSTREAM *>(s)) : 0;
}

// The flags that stop a read before it starts, or may: a pending error, and
// the end of input (which a read error leaves, see stream::stopped()).
constexpr unsigned kErrorFlags = RS_CODE_MASK << RS_ERROR_SHIFT;
constexpr unsigned kStopFlags = kErrorFlags | RS_FLAG_EOF;
inline bool may_stop(const RSTREAM *s) noexcept { return (s->flags & kStopFlags) != 0; }
inline bool has_error(const RSTREAM *s) noexcept { return (s->flags & kErrorFlags) != 0; }

// Raises code on s again, without calling any handler, unless an error is
// pending already.
inline void keep_pending(RSTREAM *s, int code) noexcept {
    if (rs_valid(s) != 0 && !has_error(s)) {
        s->flags =
            static_cast<std::uint16_t>(s->flags | (static_cast<unsigned>(code) << RS_ERROR_SHIFT));
    }
}

// The length of the current record's text: its bytes (a NUL among them is
// data), without the line feed, which the record buffer holds as a NUL.
inline std::size_t record_end(const RSTREAM *s) noexcept {
    std::size_t end = s->record_length;
    while (end > 0 && s->record_buffer[end - 1] == '\0') {
        --end;
    }
    return end;
}

// The column (1-based) where a field whose scan began at start has its first
// character: a delimited field skips leading white space, and a field past
// the record begins just behind the record's text.
inline std::uint16_t field_column(const RSTREAM *s, std::uint16_t start, bool delimited) noexcept {
    std::size_t i = start;
    if (s->record_buffer != nullptr) {
        const std::size_t end = record_end(s);
        if (i > end) {
            i = end;
        }
        if (delimited) {
            i += std::strspn(s->record_buffer + i, RS_WHITE_SPACE);
        }
    }
    return static_cast<std::uint16_t>(i < RS_MAX_COUNT ? i + 1 : RS_MAX_COUNT);
}

// A name asked for that a header lacked, kept for the program's life for the
// errors that point to it (one copy of each such name: a handful, as the
// names come from the program).  Never freed, so that no destruction order
// at exit leaves an error pointing to a freed name.
inline const char *kept_name(std::string_view name) {
    static auto *const names = new std::set<std::string, std::less<>>;
    return names->emplace(name).first->c_str();
}

// ---- The table's rows ---------------------------------------------------------------

// Calls a function of the C interface that takes a base, or one that does
// not.
template <auto Function> auto call_c(RSTREAM *s, int base) {
    if constexpr (std::is_invocable_v<decltype(Function), RSTREAM *, int>) {
        return Function(s, base);
    } else {
        (void)base;
        return Function(s);
    }
}

template <field_type Type, typename T, auto Getter, auto Guess> struct row {
    static constexpr field_type type = Type;
    using value_type = T;
    static T get(RSTREAM *s, int base) { return static_cast<T>(call_c<Getter>(s, base)); }
    static void guess(RSTREAM *s, int base) {
        if constexpr (!std::is_null_pointer_v<decltype(Guess)>) {
            (void)call_c<Guess>(s, base);
        } else {
            (void)s;
            (void)base;
        }
    }
};

// The types of the table other than its own: an integer by its width and
// sign, std::string as std::string_view; void for any other.
template <typename T> constexpr bool is_integer() {
    return std::is_integral_v<T> && !std::is_same_v<T, bool> && !std::is_same_v<T, char> &&
           !std::is_same_v<T, wchar_t> && !std::is_same_v<T, char16_t> &&
           !std::is_same_v<T, char32_t>;
}
template <typename T, typename = void> struct key { using type = T; };
template <typename T, std::size_t Width, typename Signed, typename Unsigned>
using of_width =
    std::conditional_t<sizeof(T) == Width,
                       std::conditional_t<std::is_signed_v<T>, Signed, Unsigned>, void>;
template <typename T> struct key<T, std::enable_if_t<is_integer<T>()>> {
    // long is the row of its width: std::int64_t or std::int32_t.
    using type = std::conditional_t<
        sizeof(T) == 2, of_width<T, 2, std::int16_t, std::uint16_t>,
        std::conditional_t<sizeof(T) == 4, of_width<T, 4, std::int32_t, std::uint32_t>,
                           of_width<T, 8, std::int64_t, std::uint64_t>>>;
};
template <> struct key<std::string> { using type = std::string_view; };

template <typename Key, typename... Rows> struct find_row { using type = void; };
template <typename Key, typename Row, typename... Rows> struct find_row<Key, Row, Rows...> {
    using type = std::conditional_t<std::is_same_v<Key, typename Row::value_type>, Row,
                                    typename find_row<Key, Rows...>::type>;
};

template <typename... Rows> struct table {
    // The row that reads T, void for none.
    template <typename T> using row_of = typename find_row<typename key<T>::type, Rows...>::type;
    // The guess of the row of type; nothing for a type without one.
    static void guess(field_type type, RSTREAM *s, int base) {
        (void)((Rows::type == type && (Rows::guess(s, base), true)) || ...);
    }
};

// The text getter's row.  The view measures the text itself: strlen of a
// field costs less than the call of rs_field_length(), and far less than
// keeping the length in every getter.
inline std::string_view get_text(RSTREAM *s) noexcept { return std::string_view(rs_get_string(s)); }

// The character guess, where the field has a first non-white character
// below 0x80 that it keeps.  Without one the guess would be the empty text,
// which the getter refuses again: the error stays instead of looping.
inline int guess_char(RSTREAM *s) noexcept {
    const char *text = s->field_buffer;
    if (text == nullptr) {
        return RS_ERR_MISSING_DATA;
    }
    text += std::strspn(text, RS_WHITE_SPACE);
    if (*text == '\0' || static_cast<unsigned char>(*text) >= 0x80) {
        return RS_ERR_MISSING_DATA;
    }
    return rs_guess_char(s);
}

// ---- Sources ---------------------------------------------------------------------

// A NUL-terminated copy of text, for the C interface to keep a pointer to.
inline std::unique_ptr<char[]> c_string(std::string_view text) {
    std::unique_ptr<char[]> copy(new char[text.size() + 1]);
    if (!text.empty()) {
        std::memcpy(copy.get(), text.data(), text.size());
    }
    copy[text.size()] = '\0';
    return copy;
}

// A file that the layer opened for a stream (from_fd, from_string), and the
// memory a from_string stream reads: closed, then freed, once the stream is
// closed.
struct owned_source {
    std::FILE *file = nullptr;
    std::unique_ptr<char[]> text;

    owned_source() = default;
    owned_source(const owned_source &) = delete;
    owned_source &operator=(const owned_source &) = delete;
    ~owned_source() {
        if (file != nullptr) {
            std::fclose(file);
        }
    }
};

// ---- The callables' registry --------------------------------------------------------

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
    const void *owner = nullptr;          // the stream object holding it, null once let go
    int busy = 0;                         // reads and callable runs in progress
    RSTREAM *close_later = nullptr;       // an owned stream let go while busy
    std::unique_ptr<char[]> name;         // its name, kept as long
    std::unique_ptr<owned_source> source; // its file, closed after it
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
RS_HPP_COLD inline void finish(repair_state *st) noexcept {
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

// ---- The dispatcher ---------------------------------------------------------------

inline void apply(RSTREAM *s, const repair_state &st, const fix &f) {
    switch (f.what_kind()) {
    case fix::kind::none:
        return;
    case fix::kind::substitute:
        rs_set_field_text(s, f.text().c_str());
        return;
    case fix::kind::retry:
        rs_clear_error(s);
        return;
    case fix::kind::best_guess:
        field_table::guess(st.type, s, st.base);
        return;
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
                  s,
                  line_of(s)};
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

// ---- Definitions: errors and the handler -------------------------------------------

inline const char *error::text() const noexcept {
    return system_ ? std::strerror(code_) : rs_error_text(code_);
}

inline std::string error::message() const {
    std::string m = text();
    if (name_ != nullptr) {
        m += ": no column \"";
        m += name_;
        m += '"';
    }
    if (record_ != 0) {
        m += " at record " + std::to_string(record_);
        if (line_ != 0) {
            m += " (line " + std::to_string(line_) + ")";
        }
        if (field_ != 0) {
            m += ", field " + std::to_string(field_);
        }
        if (column_ != 0) {
            m += ", column " + std::to_string(column_);
        }
    }
    return m;
}

inline void set_error_handler(RsErrorHandler h) noexcept {
    detail::registry_state.fallback = h;
    if (detail::registry_state.dispatching) {
        detail::register_dispatcher();
    } else {
        rs_set_error_handler(h);
    }
}

inline namespace RS_HPP_MODE {

// ---- Definitions: results ------------------------------------------------------------

[[noreturn]] inline void mode_detail::fail_value(const rs::error &e) {
#if RS_HPP_EXCEPTIONS
    throw failure(e);
#else
    // The error is told before the abort, as an uncaught exception would be.
    std::fprintf(stderr, "rs::result::value(): %s\n", e.message().c_str());
    std::abort();
#endif
}

template <typename T> T &result<T>::value() & {
    if (error_) {
        mode_detail::fail_value(error_);
    }
    return value_;
}

template <typename T> const T &result<T>::value() const & {
    if (error_) {
        mode_detail::fail_value(error_);
    }
    return value_;
}

template <typename T> T &&result<T>::value() && {
    if (error_) {
        mode_detail::fail_value(error_);
    }
    return std::move(value_);
}

inline void result<void>::value() const {
    if (error_) {
        mode_detail::fail_value(error_);
    }
}

// ---- Definitions: a stream's life ----------------------------------------------------

inline stream::stream() noexcept = default;

inline stream::~stream() { reset(); }

inline stream::stream(stream &&other) noexcept
    : rs_(std::exchange(other.rs_, nullptr)), owned_(std::exchange(other.owned_, false)),
      name_(std::move(other.name_)), source_(std::move(other.source_)),
      repair_(std::move(other.repair_)), kept_error_(std::exchange(other.kept_error_, {})),
      header_(std::move(other.header_)) {
    other.plain_ = nullptr;
    adopt();
}

inline stream &stream::operator=(stream &&other) noexcept {
    if (this != &other) {
        reset();
        rs_ = std::exchange(other.rs_, nullptr);
        owned_ = std::exchange(other.owned_, false);
        name_ = std::move(other.name_);
        source_ = std::move(other.source_);
        repair_ = std::move(other.repair_);
        kept_error_ = std::exchange(other.kept_error_, {});
        header_ = std::move(other.header_);
        other.plain_ = nullptr;
        adopt();
    }
    return *this;
}

inline result<stream> stream::open(std::string_view file_name, const char *mode) {
    std::unique_ptr<char[]> name = detail::c_string(file_name);
    RSTREAM *s = rs_open(name.get(), mode);
    return owning(s, std::move(name), nullptr);
}

inline result<stream> stream::from_file(std::FILE *fp, std::string_view name) {
    return over(fp, name, nullptr);
}

inline result<stream> stream::from_fd(int fd, std::string_view name) {
    const int copy = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
    if (copy < 0) {
        return rs::error(errno, true, 0, 0, 0);
    }
    std::unique_ptr<detail::owned_source> source(new detail::owned_source);
    std::FILE *const fp = ::fdopen(copy, "r");
    if (fp == nullptr) {
        const int e = errno;
        ::close(copy);
        return rs::error(e, true, 0, 0, 0);
    }
    source->file = fp;
    return over(fp, name, std::move(source));
}

inline result<stream> stream::from_string(std::string_view text, std::string_view name) {
    std::unique_ptr<detail::owned_source> source(new detail::owned_source);
    source->text = detail::c_string(text);
    // The text is read as bytes: a NUL in it is data, as in a file.
    std::FILE *const fp = ::fmemopen(source->text.get(), text.size(), "r");
    if (fp == nullptr) {
        return rs::error(errno, true, 0, 0, 0);
    }
    source->file = fp;
    return over(fp, name, std::move(source));
}

// A stream over fp, closed by the object; source (if any) is closed after
// it, and on a failure here.
inline result<stream> stream::over(std::FILE *fp, std::string_view name,
                                   std::unique_ptr<detail::owned_source> source) {
    std::unique_ptr<char[]> copy = name.empty() ? nullptr : detail::c_string(name);
    errno = 0;
    RSTREAM *s = rs_open_stream(fp, copy.get(), "r");
    return owning(s, std::move(copy), std::move(source));
}

// The object that owns s, just opened by rs_open or rs_open_stream, with the
// name the stream keeps a pointer to and the source to close after it; or,
// where s is null, the open's errno (EINVAL when it left none).
inline result<stream> stream::owning(RSTREAM *s, std::unique_ptr<char[]> name,
                                     std::unique_ptr<detail::owned_source> source) {
    if (s == nullptr) {
        const int e = errno;
        return rs::error(e != 0 ? e : EINVAL, true, 0, 0, 0);
    }
    stream out;
    out.rs_ = s;
    out.owned_ = true;
    out.name_ = std::move(name);
    out.source_ = std::move(source);
    out.adopt();
    detail::close_layer_streams_at_exit();
    return result<stream>(std::move(out));
}

inline stream stream::standard_input() noexcept { return borrow(rs_in); }

inline stream stream::borrow(RSTREAM *s) noexcept {
    stream out;
    out.rs_ = rs_valid(s) != 0 ? s : nullptr;
    out.settle();
    return out;
}

inline result<void> stream::close() {
    if (rs_ == nullptr) {
        return invalid();
    }
    const int r = let_go();
    return r == 0 ? result<void>() : result<void>(rs::error(r, true, 0, 0, 0));
}

inline int stream::slot() const noexcept {
    const int n = rs_->slot;
    return n > 0 && n < detail::kSlots ? n : 0;
}

// The object now at this address holds what it holds: the callable's state
// and the owners' table say so.
inline void stream::adopt() noexcept {
    if (repair_) {
        repair_->owner = this;
    }
    if (owned_ && rs_ != nullptr) {
        detail::registry_state.owned_by_slot[slot()] = {
            this, [](void *object) { (void)static_cast<stream *>(object)->close(); }};
    }
    settle();
}

// The straight path is open while the object holds a stream without a
// callable: reads then test plain_ alone for both.
inline void stream::settle() noexcept { plain_ = repair_ ? nullptr : rs_; }

// Takes the callable away; a busy one's state is freed by the frame that
// ends last (see detail::repair_state).
inline void stream::drop_repair() noexcept {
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
    settle();
}

// Lets go of the stream, closing an owned one (later, when a read of it is in
// progress); returns rs_close's result.
inline int stream::let_go() noexcept {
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
            repair_->source = std::move(source_);
            drop_repair();
        } else {
            drop_repair();
            if (owned_) {
                r = rs_close(rs_);
            }
        }
    }
    rs_ = nullptr;
    plain_ = nullptr;
    owned_ = false;
    source_.reset(); // after rs_close: the file it made
    name_.reset();
    kept_error_ = {};
    return r;
}

inline void stream::reset() noexcept { (void)let_go(); }

// ---- Definitions: settings, errors and the callable ------------------------------------

inline result<void> stream::set_field_delimiter(char c) { return setting(c, &rs_set_field_delim); }
inline result<void> stream::set_text_delimiter(char c) { return setting(c, &rs_set_text_delim); }
inline result<void> stream::set_context(int n) { return setting(n, &rs_set_context); }
inline result<void> stream::set_dialect(rs::dialect d) {
    return setting(static_cast<int>(d), &rs_set_dialect);
}

inline result<void> stream::setting(int value, int (*set)(RSTREAM *, int)) {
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
    return error_after_call(st, s, code, 0, 0);
}

inline rs::error stream::pending_error() const noexcept {
    if (rs_ == nullptr) {
        return {};
    }
    const int code = detail::pending(rs_);
    if (code == 0) {
        // A read error is kept by the layer while the end of input it left
        // on the stream stands.
        return (rs_->flags & RS_FLAG_EOF) != 0 && kept_error_.is_system() ? kept_error_
                                                                          : rs::error();
    }
    return kept_error_.code() == code && !kept_error_.is_system()
               ? kept_error_
               : rs::error(code, false, rs_->record_number, 0, 0, detail::line_of(rs_));
}

inline void stream::clear_error() noexcept {
    if (rs_ != nullptr) {
        rs_clear_error(rs_);
    }
    kept_error_ = {};
}

inline int stream::warning() const noexcept { return rs_ != nullptr ? rs_warning(rs_) : 0; }

template <typename F> void stream::on_error(F &&callable) {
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
    // No exception may cross the library's frames: the error stays pending
    // and the read throws it once the library has returned.
    repair_->callable = [f = std::forward<F>(callable),
                         st = repair_.get()](const fault &x) mutable -> fix {
        try {
            return f(x);
        } catch (...) {
            st->thrown = std::current_exception();
            // The read ends with the error, even when the callable cleared
            // it before it threw (a cleared error would parse the same text
            // again, and call the callable again, for ever).
            detail::keep_pending(x.c_stream, x.code);
            return fix::none();
        }
    };
#else
    repair_->callable = std::forward<F>(callable);
#endif
    detail::registry_state.by_slot[slot()] = repair_.get();
    settle();
    detail::register_dispatcher();
}

inline void stream::on_error(std::nullptr_t) noexcept { drop_repair(); }

// ---- Definitions: records -----------------------------------------------------------------

inline result<bool> stream::read_record() {
    if (RSTREAM *const s = plain_; RS_HPP_LIKELY(s != nullptr && !detail::may_stop(s))) {
        return read_record_as<false>(s, nullptr);
    }
    return read_record_checked();
}

// read_record() off the straight path: no stream, an error or the end of
// input met before, or a callable.
RS_HPP_NOINLINE inline result<bool> stream::read_record_checked() {
    if (rs_ == nullptr) {
        return invalid();
    }
    if (rs::error e = blocked()) {
        return e;
    }
    if (repair_ != nullptr) {
        return read_record_as<true>(rs_, repair_.get());
    }
    return read_record_as<false>(rs_, nullptr);
}

// The record read of read_record(), as read_as() makes its getter call.
template <bool Repair>
RS_HPP_ALWAYS_INLINE result<bool> stream::read_record_as(RSTREAM *s, detail::repair_state *repair) {
    detail::repair_state *const st = Repair ? repair : nullptr;
    const detail::busy_guard guard(st);
    if (st != nullptr) {
        st->type = field_type::record;
    }
    if (RS_HPP_LIKELY(rs_read_record(s) != nullptr)) {
        return true;
    }
    const int read_errno = errno;
    if (const int code = detail::pending(s); code != 0) {
        return error_after_call(st, s, code, 0, 0);
    }
    // No record and no error: the end of input, or a read that failed.  The
    // failure is an errno value, kept as this object's error while the end
    // of input it left on the stream stands (see stopped()).
    const bool failed_read = s->fp != nullptr && std::ferror(s->fp) != 0;
    const rs::error e = failed_read ? rs::error(read_errno != 0 ? read_errno : EIO, true,
                                                s->record_number, 0, 0, detail::line_of(s))
                                    : rs::error();
    if (holds(st)) {
        kept_error_ = e;
    }
    if (failed_read) {
        return e;
    }
    return false;
}

inline std::string_view stream::record_text() const noexcept {
    return rs_ != nullptr && rs_->record_buffer != nullptr
               ? std::string_view(rs_->record_buffer, detail::record_end(rs_))
               : std::string_view();
}

inline std::uint32_t stream::record_number() const noexcept {
    return rs_ != nullptr ? rs_->record_number : 0;
}

inline std::uint16_t stream::field_number() const noexcept {
    return rs_ != nullptr ? rs_->field_number : 0;
}

inline record_iterator stream::begin() { return record_iterator(*this); }

inline record_iterator::record_iterator(stream &s) : record_(s), live_(next()) {}

inline record_iterator &record_iterator::operator++() {
    live_ = next();
    return *this;
}

inline bool record_iterator::next() {
    const result<bool> r = record_.source().read_record();
    return r.has_value() && *r;
}

// ---- Definitions: the header and fields by name ------------------------------------------

inline std::uint32_t stream::record_line() const noexcept { return detail::line_of(rs_); }

inline std::size_t stream::field_count() const noexcept {
    const int n = rs_ != nullptr && rs_valid(rs_) != 0 ? rs_field_count(rs_) : 0;
    return n > 0 ? static_cast<std::size_t>(n) : 0;
}

inline const std::vector<std::string> &stream::column_names() const noexcept {
    static const std::vector<std::string> none;
    return header_ != nullptr ? header_->names : none;
}

inline result<std::size_t> stream::read_header() {
    const result<bool> r = read_record();
    if (!r.has_value()) {
        return r.error();
    }
    auto h = std::make_unique<detail::header>();
    const std::size_t count = *r ? field_count() : 0;
    for (std::size_t k = 0; k < count; ++k) {
        const result<std::string_view> name = get<std::string_view>();
        if (!name.has_value()) {
            return name.error();
        }
        h->index.emplace(std::string(*name), static_cast<std::uint16_t>(k));
        h->names.emplace_back(*name);
    }
    header_ = std::move(h);
    return count;
}

template <typename T> result<T> stream::get(std::string_view name) {
    return read_named<T>(name, 10);
}

template <typename T> result<T> stream::get(std::string_view name, int base) {
    static_assert(detail::is_integer<T>(), "a base is given for integer fields only");
    return read_named<T>(name, base);
}

template <typename T> result<T> stream::read_named(std::string_view name, int base) {
    if (rs::error e = seek_column(name)) {
        return e;
    }
    return read<T>(base);
}

// Puts the column of the current record where the next get<T>() takes it.
// The record starts again as rs_read_record leaves it (column and
// field_number 0), and rs_skip_fields passes over the fields before, by the
// rules of the record's dialect.
inline rs::error stream::seek_column(std::string_view name) {
    if (rs_ == nullptr) {
        return invalid();
    }
    if (header_ == nullptr) {
        header_ = std::make_unique<detail::header>();
    }
    const auto found = header_->index.find(name);
    if (found == header_->index.end()) {
        return rs::error(detail::kept_name(name), rs_->record_number, detail::line_of(rs_));
    }
    if (rs::error e = blocked()) {
        return e;
    }
    rs_->column = 0;
    rs_->field_number = 0;
    if (found->second > 0) {
        (void)skip(found->second);
        // A record shorter than the header: the field read next is still
        // the column's, for the error that says it is missing.
        if (rs_->field_number < found->second) {
            rs_->field_number = found->second;
        }
    }
    return {};
}

// ---- Definitions: fields ------------------------------------------------------------------

template <typename T> RS_HPP_ALWAYS_INLINE result<T> stream::get() {
    if constexpr (detail::is_integer<T>()) {
        return get<T>(10);
    } else {
        return read<T>(10);
    }
}

template <typename T> RS_HPP_ALWAYS_INLINE result<T> stream::get(int base) {
    static_assert(detail::is_integer<T>(), "a base is given for integer fields only");
    return read<T>(base);
}

// One getter call, and its error as a value.  A stream without a callable,
// with nothing pending, is the straight path, in line; every other read
// (a callable's too) is a call, which keeps the loop that reads small: the
// getters' own code fills the instruction cache already.
template <typename T> RS_HPP_ALWAYS_INLINE result<T> stream::read(int base) {
    static_assert(!std::is_void_v<field_table::row_of<T>>,
                  "get<T>(): no getter reads this T.  The types that work (rs::field_table): "
                  "std::int16_t, std::uint16_t, std::int32_t, std::uint32_t, std::int64_t, "
                  "std::uint64_t (or short, int, long, long long and their unsigned forms, by "
                  "width), float, double, char, std::string_view and std::string");
    if (RSTREAM *const s = plain_; RS_HPP_LIKELY(s != nullptr && !detail::may_stop(s))) {
        return read_as<T, false>(s, nullptr, base);
    }
    return read_checked<T>(base);
}

// read() off the straight path: no stream, an error or the end of input met
// before, or a callable.
template <typename T> RS_HPP_NOINLINE result<T> stream::read_checked(int base) {
    if (rs_ == nullptr) {
        return invalid();
    }
    if (rs::error e = blocked()) {
        return e;
    }
    if (repair_ != nullptr) {
        return read_as<T, true>(rs_, repair_.get(), base);
    }
    return read_as<T, false>(rs_, nullptr, base);
}

// The getter call of read(), with the stream's callable state when Repair,
// else none (a stream without a callable pays for none).
template <typename T, bool Repair>
RS_HPP_ALWAYS_INLINE result<T> stream::read_as(RSTREAM *s, detail::repair_state *repair, int base) {
    using row = field_table::row_of<T>;
    detail::repair_state *const st = Repair ? repair : nullptr;
    const std::uint16_t start = s->column;
    const detail::busy_guard guard(st);
    if (st != nullptr) {
        describe_read(st, row::type, base, start, true);
    }
    T value = static_cast<T>(row::get(s, base));
    if (RS_HPP_UNLIKELY(detail::may_stop(s))) {
        return stopped_by(st, s, start);
    }
    if constexpr (Repair && std::is_same_v<T, std::string_view>) {
        if (RS_HPP_UNLIKELY(st->close_later == s)) {
            return closed_under(s, start, true);
        }
    }
    return result<T>(std::move(value));
}

inline result<std::string_view> stream::take(std::uint16_t width) {
    if (rs_ == nullptr) {
        return invalid();
    }
    RSTREAM *s = rs_;
    if (rs::error e = blocked()) {
        return e;
    }
    const std::uint16_t start = s->column;
    detail::repair_state *st = repair_.get();
    const detail::busy_guard guard(st);
    if (st != nullptr) {
        describe_read(st, field_type::fixed_text, 10, start, false);
    }
    std::string_view text;
    bool taken = false;
    if (width == 0) {
        // No text: a field is counted and the column moves by one, as for
        // any fixed width.
        taken = (s->record_number != 0 || rs_read_record(s) != nullptr) && rs_skip_width(s, 0) >= 0;
    } else if (const char *p = rs_take_field(s, width); p != nullptr) {
        text = std::string_view(p);
        taken = true;
    }
    if (!taken) {
        if (const int code = detail::pending(s); code != 0) {
            return field_error(st, s, code, start, false);
        }
        if ((s->flags & RS_FLAG_EOF) != 0) {
            return ended(st, s);
        }
    }
    if (st != nullptr && st->close_later == s) {
        return closed_under(s, start, false);
    }
    return text;
}

inline result<std::uint16_t> stream::skip(std::uint16_t count) {
    return skipping(count, &rs_skip_fields);
}

inline result<void> stream::skip_width(std::uint16_t width) {
    const result<std::uint16_t> r = skipping(width, &rs_skip_width);
    if (!r.has_value()) {
        return r.error();
    }
    return {};
}

// skip() and skip_width(): op passes over fields of the current record and
// returns how many, or a negative value when the stream cannot be read
// (the pending error, else RS_ERR_INVALID_MODE).
inline result<std::uint16_t> stream::skipping(std::uint16_t n,
                                              int (*op)(RSTREAM *, std::uint16_t)) {
    if (rs_ == nullptr) {
        return invalid();
    }
    if (rs::error e = blocked()) {
        return e;
    }
    RSTREAM *s = rs_;
    detail::repair_state *st = repair_.get();
    const detail::busy_guard guard(st);
    if (st != nullptr) {
        st->type = field_type::record;
    }
    const int done = op(s, n);
    if (done < 0) {
        const int code = detail::pending(s);
        return error_after_call(st, s, code != 0 ? code : RS_ERR_INVALID_MODE, s->field_number, 0);
    }
    return static_cast<std::uint16_t>(done);
}

// ---- Definitions: errors as values ------------------------------------------------------

inline rs::error stream::invalid() noexcept {
    return rs::error(RS_ERR_INVALID_ARGUMENT, false, 0, 0, 0);
}

// The error that stops an operation on the live stream before it starts,
// none to go on: the pending error, or a read error that a read of this
// object met (the C stream shows only the end of input it left, and keeps
// it until its error is cleared).
RS_HPP_COLD inline rs::error stream::stopped() noexcept {
    if (const int code = detail::pending(rs_); code != 0) {
        return error_met_before(code);
    }
    if ((rs_->flags & RS_FLAG_EOF) != 0 && kept_error_.is_system()) {
        return kept_error_;
    }
    return {};
}

// A reading operation on the stream from inside its own callable (while a
// read of it, or the callable, runs): it would take a field or record from
// under the read in progress, whose getter parses the field text again when
// the callable returns.  It is refused, raising nothing.
RS_HPP_COLD inline rs::error stream::refused() const noexcept {
    return rs::error(EBUSY, true, rs_->record_number, rs_->field_number, 0, detail::line_of(rs_));
}

// The error that keeps a read of the live stream from starting: the one
// stopped() gives, or the refusal while a read of it is in progress; none
// to go on.
inline rs::error stream::blocked() noexcept {
    if (detail::may_stop(rs_)) {
        if (rs::error e = stopped()) {
            return e;
        }
    }
    if (RS_HPP_UNLIKELY(repair_ != nullptr && repair_->busy > 0)) {
        return refused();
    }
    return {};
}

// Whether this object still holds the stream after a call into the library
// in which st's callable may have run.
inline bool stream::holds(const detail::repair_state *st) const noexcept {
    return st == nullptr || st->owner == this;
}

// Tells st what the read in hand takes, for the fault its callable is shown
// and the guess a fix asks for: the field's type and base, the column where
// the read began, and whether the field is delimited.
inline void stream::describe_read(detail::repair_state *st, field_type type, int base,
                                  std::uint16_t start, bool delimited) noexcept {
    st->type = type;
    st->base = base;
    st->start = start;
    st->delimited = delimited;
}

// The error pending on s after a call into the library, in which st's
// callable may have run: the callable's exception is thrown; the error is
// kept as this object's only while it still holds the stream (the callable
// may have destroyed it).
RS_HPP_COLD inline rs::error stream::error_after_call(detail::repair_state *st, RSTREAM *s,
                                                      int code, std::uint16_t field,
                                                      std::uint16_t column) {
    const rs::error e(code, false, s->record_number, field, column, detail::line_of(s));
    if (holds(st)) {
        kept_error_ = e; // kept before an exception leaves, for the reads that meet it
    }
    rethrow(st);
    return e;
}

// A read whose callable let go of the stream, which closes when the read
// returns: a view into its buffers would outlive them, so the read fails as
// a read of an object without a stream does.
RS_HPP_COLD inline rs::error stream::closed_under(const RSTREAM *s, std::uint16_t start,
                                                  bool delimited) const noexcept {
    return rs::error(RS_ERR_INVALID_ARGUMENT, false, s->record_number, s->field_number,
                     detail::field_column(s, start, delimited), detail::line_of(s));
}

RS_HPP_COLD inline rs::error stream::field_error(detail::repair_state *st, RSTREAM *s, int code,
                                                 std::uint16_t start, bool delimited) {
    return error_after_call(st, s, code, s->field_number,
                            detail::field_column(s, start, delimited));
}

// A field read that found no record: its getter read the first one and met
// the end of the input, which the C getter reports with its failure value,
// the end-of-input flag and no error.  The value would pass for a field, so
// the read fails: with the read's errno after a read error (kept, as
// read_record() keeps it), else with missing data for field 1, raised on no
// stream (the stream shows the end of the input, as after read_record()).
RS_HPP_COLD inline rs::error stream::ended(detail::repair_state *st, RSTREAM *s) noexcept {
    const int read_errno = errno;
    if (s->fp != nullptr && std::ferror(s->fp) != 0) {
        const rs::error e(read_errno != 0 ? read_errno : EIO, true, s->record_number, 0, 0,
                          detail::line_of(s));
        if (holds(st)) {
            kept_error_ = e;
        }
        return e;
    }
    return rs::error(RS_ERR_MISSING_DATA, false, s->record_number, 1, 1, detail::line_of(s));
}

// A delimited field's read that left an error or the end of the input.
RS_HPP_COLD inline rs::error stream::stopped_by(detail::repair_state *st, RSTREAM *s,
                                                std::uint16_t start) {
    if (detail::has_error(s)) {
        return field_error(st, s, detail::pending(s), start, true);
    }
    return ended(st, s);
}

// An error raised by the operation in hand: its position is kept for the
// reads that meet it later.
inline rs::error stream::keep_error(rs::error e) noexcept {
    kept_error_ = e;
    return e;
}

// An error pending before the operation: the position where it was met, or
// the stream's counters for one raised elsewhere.
inline rs::error stream::error_met_before(int code) noexcept {
    if (kept_error_.code() == code && !kept_error_.is_system()) {
        return kept_error_;
    }
    return keep_error(
        rs::error(code, false, rs_->record_number, rs_->field_number, 0, detail::line_of(rs_)));
}

// The same in units built with and without exceptions: only a callable given
// in a unit with them can have thrown.
inline void stream::rethrow(detail::repair_state *st) {
    if (st != nullptr && st->thrown) {
        std::rethrow_exception(std::exchange(st->thrown, nullptr));
    }
}

} // namespace RS_HPP_MODE

} // namespace rs

#endif /* RECORD_STREAM_HPP */
