// Allocation-failure sweep.  Every scenario runs once without faults to get
// its transcript, then again with the Nth allocation failing, for N = 1, 2, ...
// until a run injects nothing:
//  - transient: only the Nth allocation fails, and the error handler clears
//    the error so that the allocation is tried again; the transcript must be
//    exactly the one without faults;
//  - persistent: every allocation from the Nth on fails and the handler leaves
//    the error pending; the operation that met the fault must fail with
//    RS_ERR_NO_MEMORY pending (ENOMEM for rs_open), its buffers keeping their
//    contents and capacities, and the stream must work again after
//    rs_clear_error once memory is back.
// After every run no block allocated by the library may be left.

#include "record_stream.h"
#include "record_stream_internal.h"
#include "rs_platform.h"
#include "scratch_dir.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <functional>
#include <set>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

enum class Mode { Clean, Transient, Persistent };

using Guess = int (*)(RSTREAM *);

struct SweepRun {
    Mode mode = Mode::Clean;
    std::string log;
    std::vector<std::string> problems;
    bool hit = false;                          // persistent: the failing step has been checked
    long injected = 0;                         // faults injected during the run
    bool guess_no_memory = false;              // a repair could not grow the field buffer
    std::function<int(RSTREAM *, int)> repair; // data-error repair, by field
};

SweepRun *current = nullptr;

struct Stop {};

void note(const std::string &s) { current->log += s + "\n"; }

void sweep_error_handler(RSTREAM *rs) {
    SweepRun &run = *current;
    if (!rs_valid(rs)) {
        if (errno == ENOMEM && run.mode == Mode::Transient) {
            errno = 0;
        }
        return;
    }
    const int code = rs_error(rs);
    if (code == RS_ERR_NO_MEMORY) {
        if (run.mode == Mode::Transient) {
            rs_clear_error(rs);
        }
        return;
    }
    if ((rs->flags & RS_FLAG_EOF) || !run.repair) {
        return;
    }
    if (code == RS_ERR_INVALID_DATA || code == RS_ERR_MISSING_DATA || code == RS_ERR_OUT_OF_RANGE) {
        int result = run.repair(rs, code);
        // The substitute's own growth may meet the fault; with memory back,
        // trying the repair again succeeds.
        for (int tries = 0; result == RS_ERR_NO_MEMORY && run.mode == Mode::Transient && tries < 3;
             ++tries) {
            result = run.repair(rs, code);
        }
        if (result == RS_ERR_NO_MEMORY) {
            run.guess_no_memory = true;
        }
    }
}

void sweep_warning_handler(RSTREAM *rs) {
    note("warning " + std::to_string(rs_warning(rs)) + " at field " +
         std::to_string(rs->field_number));
}

// The stream's buffers as the first injected fault found them: the failing
// operation must leave them so.
struct Snapshot {
    uint16_t record_capacity = 0;
    uint16_t field_capacity = 0;
    bool had_record = false;
    bool had_field = false;
    std::string record_text;
    std::string field_text;

    void take(const RSTREAM *rs) {
        record_capacity = rs->record_capacity;
        field_capacity = rs->field_capacity;
        had_record = rs->record_buffer != nullptr;
        had_field = rs->field_buffer != nullptr;
        record_text = had_record ? rs->record_buffer : "";
        field_text = had_field ? rs->field_buffer : "";
    }
};

const RSTREAM *watched = nullptr; // the stream of the step in progress
Snapshot at_fault;
bool fault_seen = false;

void on_fault() {
    if (!fault_seen && watched != nullptr) {
        at_fault.take(watched);
    }
    fault_seen = true;
}

void problem(const std::string &what) { current->problems.push_back(what); }

// Gives memory back, keeping the count of faults the run met.
void disarm() {
    current->injected += rs_fault_injected();
    rs_fault_arm(0, 0);
}

// Checks a persistent fault's failing step, then shows that the stream works
// again once memory is back, and ends the scenario.
void check_failed_step(RSTREAM *rs, const char *what) {
    current->hit = true;
    const std::string w(what);
    const int pending = rs_error(rs);
    // A repair that could not be installed keeps the data error pending.
    const bool data_error_kept =
        current->guess_no_memory && pending != RS_ERR_NONE && pending != RS_ERR_NO_MEMORY;
    if (pending != RS_ERR_NO_MEMORY && !data_error_kept) {
        problem(w + ": pending error " + std::to_string(pending));
    }
    // A read that cannot hold its line drops it: the record is then empty.
    const bool line_dropped = w == "read" && rs->record_buffer != nullptr &&
                              rs->record_buffer[0] == '\0' && rs->record_length == 0;
    if (rs->record_capacity != at_fault.record_capacity ||
        (rs->record_buffer != nullptr) != at_fault.had_record ||
        (at_fault.had_record && at_fault.record_text != rs->record_buffer && !line_dropped)) {
        problem(w + ": record buffer changed by the failure");
    }
    if (rs->field_capacity != at_fault.field_capacity ||
        (rs->field_buffer != nullptr) != at_fault.had_field ||
        (at_fault.had_field && at_fault.field_text != rs->field_buffer)) {
        problem(w + ": field buffer changed by the failure");
    }
    disarm();
    rs_clear_error(rs);
    if (rs_set_field_text(rs, "back") != 0 || std::strcmp(rs->field_buffer, "back") != 0) {
        problem(w + ": stream unusable after rs_clear_error");
    }
    throw Stop{};
}

// Runs one library call on rs and, in persistent mode, checks the call that
// met the first fault.
template <typename F> auto step(RSTREAM *rs, const char *what, F f) {
    watched = rs;
    auto result = f();
    watched = nullptr;
    if (current->mode == Mode::Persistent && !current->hit && fault_seen) {
        check_failed_step(rs, what);
    }
    return result;
}

RSTREAM *open_step(const std::string &path, const char *mode) {
    int used_before = 0;
    if (rs_open_streams != nullptr) {
        for (int k = 0; k < 4; ++k) {
            used_before += rs_open_streams[k].slot != 0;
        }
    }
    errno = 0;
    RSTREAM *rs = rs_open(path.c_str(), mode);
    if (current->mode == Mode::Persistent && !current->hit && fault_seen) {
        current->hit = true;
        if (rs != nullptr || errno != ENOMEM) {
            problem("rs_open: expected null with ENOMEM");
        }
        int used_after = 0;
        if (rs_open_streams != nullptr) {
            for (int k = 0; k < 4; ++k) {
                used_after += rs_open_streams[k].slot != 0;
            }
        } else if (used_before != 0) {
            problem("rs_open: array lost");
        }
        if (used_after != used_before) {
            problem("rs_open: slot claimed by a failed open");
        }
        disarm();
        errno = 0;
        RSTREAM *again = rs_open(path.c_str(), mode);
        if (again == nullptr) {
            problem("rs_open: fails again after memory is back");
        }
        throw Stop{};
    }
    if (rs == nullptr) {
        problem("rs_open failed without a fault: " + path);
        throw Stop{};
    }
    return rs;
}

// The scratch directory of the test that runs.
std::string sweep_dir;

std::string temp_dir() { return sweep_dir; }

// Every file the scenarios write starts so; each test removes its files.
std::string temp_prefix() { return "sweep_" + std::to_string(getpid()) + "_"; }

std::set<std::string> temp_files;

std::string temp_file(const std::string &name, const std::string &bytes) {
    std::string path = temp_dir() + "/" + temp_prefix() + name;
    FILE *f = std::fopen(path.c_str(), "wb");
    std::fwrite(bytes.data(), 1, bytes.size(), f);
    std::fclose(f);
    temp_files.insert(path);
    return path;
}

void remove_temp_files() {
    for (const std::string &path : temp_files) {
        std::remove(path.c_str());
    }
    temp_files.clear();
}

// Names in the temporary folder that a scenario of this process wrote.
std::vector<std::string> files_left() {
    std::vector<std::string> left;
    DIR *d = opendir(temp_dir().c_str());
    if (d == nullptr) {
        return left;
    }
    const std::string prefix = temp_prefix();
    while (const dirent *e = readdir(d)) {
        if (std::strncmp(e->d_name, prefix.c_str(), prefix.size()) == 0) {
            left.emplace_back(e->d_name);
        }
    }
    closedir(d);
    return left;
}

std::string show(const char *s) { return s == nullptr ? "(null)" : "[" + std::string(s) + "]"; }

std::string record_state(const RSTREAM *rs) {
    return "rec " + std::to_string(rs->record_number) + " len " +
           std::to_string(rs->record_length) + " cap " + std::to_string(rs->record_capacity) +
           " fcap " + std::to_string(rs->field_capacity) + " err " +
           std::to_string(rs_error_field(rs));
}

// The field-by-field repair of a probe: the guess of each numeric field,
// "0" for missing numbers, the character guess or "N".
int probe_repair(RSTREAM *rs, int code) {
    static const Guess guesses[] = {rs_guess_int,   rs_guess_uint,  rs_guess_long,
                                    rs_guess_ulong, rs_guess_float, rs_guess_double};
    const unsigned field = rs->field_number;
    if (field >= 1 && field <= 6) {
        return code == RS_ERR_MISSING_DATA ? rs_set_field_text(rs, "0") : guesses[field - 1](rs);
    }
    if (field == 7) {
        if (code == RS_ERR_MISSING_DATA) {
            return rs_set_field_text(rs, "N");
        }
        return code == RS_ERR_INVALID_DATA ? rs_guess_char(rs) : code;
    }
    return code;
}

void read_eight(RSTREAM *rs) {
    const int16_t i = step(rs, "int", [&] { return rs_get_int(rs, 10); });
    const uint16_t u = step(rs, "uint", [&] { return rs_get_uint(rs, 10); });
    const int32_t l = step(rs, "long", [&] { return rs_get_long(rs, 10); });
    const uint32_t ul = step(rs, "ulong", [&] { return rs_get_ulong(rs, 10); });
    const float f = step(rs, "float", [&] { return rs_get_float(rs); });
    const double d = step(rs, "double", [&] { return rs_get_double(rs); });
    const int16_t c = step(rs, "char", [&] { return rs_get_char(rs); });
    const std::string s = step(rs, "string", [&] { return std::string(rs_get_string(rs)); });
    char line[256];
    std::snprintf(line, sizeof line, "%d %u %ld %lu %.5e %.14e %d [%s]", i, u, static_cast<long>(l),
                  static_cast<unsigned long>(ul), static_cast<double>(f), d, c, s.c_str());
    note(line);
}

// ---- Scenarios -------------------------------------------------------------

void open_and_close() {
    const std::string a = temp_file("a", "a\n");
    const std::string b = temp_file("b", "b\n");
    RSTREAM *ra = open_step(a, "r");
    RSTREAM *rb = open_step(b, "r");
    note("slots " + std::to_string(ra->slot) + " " + std::to_string(rb->slot));
    rs_close(ra);
    RSTREAM *rc = open_step(a, "r");
    note("reused " + std::to_string(rc->slot));
    note("closed " + std::to_string(rs_close_all()));
    RSTREAM *rd = open_step(b, "r");
    note("again " + std::to_string(rd->slot));
}

void records_short_long_growing() {
    const std::string text = "short\n" + std::string(79, 'x') + "\n" + std::string(300, 'y') +
                             "\n" + std::string(45, 'z');
    RSTREAM *rs = open_step(temp_file("records", text), "r");
    for (int k = 0; k < 5; ++k) {
        const char *r = step(rs, "read", [&] { return rs_read_record(rs); });
        note(show(r).substr(0, 12) + " " + record_state(rs));
    }
    // The fault may also meet explicit sizing.
    note("size " +
         std::to_string(step(rs, "record size", [&] { return rs_set_record_size(rs, 1000); })));
    note("fsize " +
         std::to_string(step(rs, "field size", [&] { return rs_set_field_size(rs, 500); })));
    note(record_state(rs));
}

void fields_delimited_and_fixed() {
    const std::string text =
        "a, \"b, c\" ,," + std::string(60, 'q') + "\n" + "abcdefghijklmnopqrstuvwxyz0123456789\n";
    RSTREAM *rs = open_step(temp_file("fields", text), "r");
    rs_set_field_delim(rs, ',');
    rs_set_text_delim(rs, '"');
    step(rs, "read", [&] { return rs_read_record(rs); });
    for (int k = 0; k < 5; ++k) {
        note(show(step(rs, "delimited", [&] { return rs_take_field(rs, 0); })) + " col " +
             std::to_string(rs->column));
    }
    step(rs, "read", [&] { return rs_read_record(rs); });
    for (uint16_t w : {3, 30, 100}) {
        note(show(step(rs, "fixed", [&] { return rs_take_field(rs, w); })) + " fcap " +
             std::to_string(rs->field_capacity));
    }
    note("skip " + std::to_string(step(rs, "skip", [&] { return rs_skip_fields(rs, 3); })));
}

void getters_with_repair() {
    current->repair = probe_repair;
    const std::string text = "99999,70000,99999999999,-5,1e39,1e400,ABC,ok\n"
                             "x,y,z,w,v,u,tt,\n"
                             ",,,,,,,\n"
                             "1,2\n";
    RSTREAM *rs = open_step(temp_file("getters", text), "r");
    rs_set_field_delim(rs, ',');
    rs_set_text_delim(rs, '"');
    while (step(rs, "read", [&] { return rs_read_record(rs); }) != nullptr) {
        read_eight(rs);
    }
    note(record_state(rs));
}

// Substitutes longer than the field buffer's 20 characters: real guesses of
// 21 and 22 characters and a 32-digit base-2 guess.
void guesses_that_outgrow_the_field() {
    const std::string text = "1e400,-1e400,-5\n";
    RSTREAM *rs = open_step(temp_file("outgrow", text), "r");
    rs_set_field_delim(rs, ',');
    step(rs, "read", [&] { return rs_read_record(rs); });
    current->repair = [](RSTREAM *s, int) { return rs_guess_double(s); };
    note(std::to_string(step(rs, "double", [&] { return rs_get_double(rs); })) + " fcap " +
         std::to_string(rs->field_capacity));
    note(std::to_string(step(rs, "double", [&] { return rs_get_double(rs); })));
    current->repair = [](RSTREAM *s, int) { return rs_guess_long_base(s, 2); };
    note(std::to_string(step(rs, "long base 2", [&] { return rs_get_long(rs, 2); })) + " fcap " +
         std::to_string(rs->field_capacity));
    // Each guess on its own, straight on the field text.
    const Guess all[] = {rs_guess_int,   rs_guess_uint,   rs_guess_long, rs_guess_ulong,
                         rs_guess_float, rs_guess_double, rs_guess_char};
    for (Guess g : all) {
        step(rs, "set text", [&] { return rs_set_field_text(rs, "-1e999"); });
        note(std::to_string(step(rs, "guess", [&] { return g(rs); })) + " " +
             show(rs->field_buffer));
    }
    const std::string wide(300, '7');
    note(
        std::to_string(step(rs, "wide text", [&] { return rs_set_field_text(rs, wide.c_str()); })) +
        " fcap " + std::to_string(rs->field_capacity));
}

void probe_like_records() {
    current->repair = probe_repair;
    const std::string text = "-1, 1, 99999, -99999, 3.14159, 3.14159265, Y, \"Hello, World!\"\n"
                             "\n"
                             "1,2,3\n"
                             "1,2,3,4,5,6,7,\"" +
                             std::string(150, 's') + "\"\n" +
                             "32767,65535,2147483647,4294967295,1,2,Z,last";
    RSTREAM *rs = open_step(temp_file("probe", text), "r");
    rs_set_field_delim(rs, ',');
    rs_set_text_delim(rs, '"');
    while (step(rs, "read", [&] { return rs_read_record(rs); }) != nullptr) {
        read_eight(rs);
    }
    note(record_state(rs));
}

struct Scenario {
    const char *name;
    void (*body)();
};

void PrintTo(const Scenario &sc, std::ostream *os) { *os << "scenario " << sc.name; }

const Scenario kScenarios[] = {
    {"open_and_close", open_and_close},
    {"records_short_long_growing", records_short_long_growing},
    {"fields_delimited_and_fixed", fields_delimited_and_fixed},
    {"getters_with_repair", getters_with_repair},
    {"guesses_that_outgrow_the_field", guesses_that_outgrow_the_field},
    {"probe_like_records", probe_like_records},
};

// Runs a scenario once in the given mode; returns its transcript.
SweepRun run_once(const Scenario &sc, Mode mode, long nth) {
    SweepRun run;
    run.mode = mode;
    current = &run;
    const long live_before = rs_mem_live_blocks();
    rs_set_error_handler(sweep_error_handler);
    rs_set_warning_handler(sweep_warning_handler);
    fault_seen = false;
    rs_fault_hook(on_fault);
    rs_fault_arm(nth, mode == Mode::Persistent);
    try {
        sc.body();
    } catch (const Stop &) {
    }
    disarm();
    rs_fault_hook(nullptr);
    rs_close_all();
    if (rs_mem_live_blocks() != live_before) {
        run.problems.push_back("blocks left allocated: " +
                               std::to_string(rs_mem_live_blocks() - live_before));
    }
    rs_set_error_handler(nullptr);
    rs_set_warning_handler(nullptr);
    errno = 0;
    current = nullptr;
    return run;
}

class AllocSweep : public test_support::ScratchDir, public ::testing::WithParamInterface<Scenario> {
  protected:
    AllocSweep() : test_support::ScratchDir("rs-sweep") {}
    void SetUp() override {
        test_support::ScratchDir::SetUp();
        sweep_dir = dir_;
    }
    void TearDown() override {
        remove_temp_files();
        const std::vector<std::string> left = files_left();
        EXPECT_TRUE(left.empty()) << "temporary file left behind: " << left.front();
        test_support::ScratchDir::TearDown();
    }
};

TEST_P(AllocSweep, EveryAllocationFailsOnceThenFromThenOn) {
    const Scenario &sc = GetParam();
    const SweepRun clean = run_once(sc, Mode::Clean, 0);
    ASSERT_TRUE(clean.problems.empty()) << clean.problems.front();
    ASSERT_FALSE(clean.log.empty());

    long points = 0;
    for (long n = 1;; ++n) {
        const SweepRun t = run_once(sc, Mode::Transient, n);
        if (t.injected == 0) {
            points = n - 1;
            break;
        }
        EXPECT_TRUE(t.problems.empty())
            << "transient fault at allocation " << n << ": " << t.problems.front();
        EXPECT_EQ(clean.log, t.log) << "transient fault at allocation " << n;
        ASSERT_LT(n, 10000) << "sweep does not end";
    }
    EXPECT_GT(points, 0) << "scenario allocates nothing";

    for (long n = 1; n <= points + 1; ++n) {
        const SweepRun p = run_once(sc, Mode::Persistent, n);
        if (p.injected == 0) {
            EXPECT_EQ(n, points + 1);
            break;
        }
        EXPECT_TRUE(p.hit) << "persistent fault from allocation " << n << " went unnoticed";
        EXPECT_TRUE(p.problems.empty())
            << "persistent fault from allocation " << n << ": " << p.problems.front();
    }
    std::printf("[ sweep    ] %s: %ld allocation points, %ld runs\n", sc.name, points,
                1 + 2 * points + 2);
}

INSTANTIATE_TEST_SUITE_P(Scenarios, AllocSweep, ::testing::ValuesIn(kScenarios),
                         [](const ::testing::TestParamInfo<Scenario> &tested) {
                             return std::string(tested.param.name);
                         });

} // namespace
