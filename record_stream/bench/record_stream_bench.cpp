// ns per field of each getter, beside the bare C library conversion of the
// same text.  A record of many copies of one field is read once; the getter
// then takes its fields one after another, and the column is set back to the
// start when the record is used up.

#include "record_stream.h"
#include "record_stream_internal.h"
#include "rs_platform.h"

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <unistd.h>

namespace {

constexpr int kFieldsPerRecord = 1000;

struct Fixture {
    RSTREAM *rs = nullptr;
    std::string path;

    explicit Fixture(const char *field) {
        std::string line;
        for (int k = 0; k < kFieldsPerRecord; ++k) {
            line += field;
            line += ',';
        }
        line.back() = '\n';
        path = "/tmp/rs_bench_" + std::to_string(::getpid()) + ".txt";
        FILE *f = std::fopen(path.c_str(), "wb");
        std::fwrite(line.data(), 1, line.size(), f);
        std::fclose(f);
        rs = rs_open(path.c_str(), "r");
        rs_set_field_delim(rs, ',');
        rs_set_text_delim(rs, '"');
        rs_read_record(rs);
    }
    ~Fixture() {
        rs_close(rs);
        std::remove(path.c_str());
    }
    void rewind_if_done() {
        if (rs->field_number == kFieldsPerRecord) {
            rs->column = 0;
            rs->field_number = 0;
        }
    }
};

template <typename Get> void run_getter(benchmark::State &state, const char *field, Get get) {
    Fixture fx(field);
    for (auto _ : state) {
        fx.rewind_if_done();
        benchmark::DoNotOptimize(get(fx.rs));
    }
    if (rs_error(fx.rs) != 0) {
        state.SkipWithError("getter raised an error");
    }
}

void BM_get_int(benchmark::State &s) {
    run_getter(s, "12345", [](RSTREAM *rs) { return rs_get_int(rs, 10); });
}
void BM_get_uint(benchmark::State &s) {
    run_getter(s, "54321", [](RSTREAM *rs) { return rs_get_uint(rs, 10); });
}
void BM_get_long(benchmark::State &s) {
    run_getter(s, "-1234567890", [](RSTREAM *rs) { return rs_get_long(rs, 10); });
}
void BM_get_ulong(benchmark::State &s) {
    run_getter(s, "4000000000", [](RSTREAM *rs) { return rs_get_ulong(rs, 10); });
}
void BM_get_float(benchmark::State &s) {
    run_getter(s, "3.14159", [](RSTREAM *rs) { return rs_get_float(rs); });
}
void BM_get_double(benchmark::State &s) {
    run_getter(s, "3.14159265358979", [](RSTREAM *rs) { return rs_get_double(rs); });
}
void BM_get_char(benchmark::State &s) {
    run_getter(s, "Y", [](RSTREAM *rs) { return rs_get_char(rs); });
}
void BM_get_string(benchmark::State &s) {
    run_getter(s, "\"Hello, World!\"", [](RSTREAM *rs) { return rs_get_string(rs); });
}

// The bare conversions, on a text that is already cut out and trimmed.
template <typename Conv> void run_bare(benchmark::State &state, const char *text, Conv conv) {
    char buf[64];
    std::strcpy(buf, text);
    for (auto _ : state) {
        benchmark::DoNotOptimize(buf);
        char *end = nullptr;
        benchmark::DoNotOptimize(conv(buf, &end));
        benchmark::DoNotOptimize(end);
    }
}

void BM_strtol_int(benchmark::State &s) {
    run_bare(s, "12345", [](const char *t, char **e) { return std::strtol(t, e, 10); });
}
void BM_strtoul_uint(benchmark::State &s) {
    run_bare(s, "54321", [](const char *t, char **e) { return std::strtoul(t, e, 10); });
}
void BM_strtol_long(benchmark::State &s) {
    run_bare(s, "-1234567890", [](const char *t, char **e) { return std::strtol(t, e, 10); });
}
void BM_strtoul_ulong(benchmark::State &s) {
    run_bare(s, "4000000000", [](const char *t, char **e) { return std::strtoul(t, e, 10); });
}
void BM_strtod_float(benchmark::State &s) {
    run_bare(s, "3.14159", [](const char *t, char **e) { return std::strtod(t, e); });
}
void BM_strtod_double(benchmark::State &s) {
    run_bare(s, "3.14159265358979", [](const char *t, char **e) { return std::strtod(t, e); });
}

// Heap allocations over many records: the count must not grow with them.
void BM_allocations_per_record(benchmark::State &state) {
    const std::string path = "/tmp/rs_bench_alloc_" + std::to_string(::getpid()) + ".txt";
    FILE *f = std::fopen(path.c_str(), "wb");
    for (int k = 0; k < 100000; ++k) {
        std::fprintf(f, "-1, 1, 99999, -99999, 3.14159, 3.14159265, Y, \"Hello, World! %d\"\n", k);
    }
    std::fclose(f);
    long allocations = 0;
    long records = 0;
    for (auto _ : state) {
        RSTREAM *rs = rs_open(path.c_str(), "r");
        rs_set_field_delim(rs, ',');
        rs_set_text_delim(rs, '"');
        const long before = rs_mem_allocations();
        while (rs_read_record(rs) != nullptr) {
            rs_get_int(rs, 10);
            rs_get_uint(rs, 10);
            rs_get_long(rs, 10);
            rs_skip_fields(rs, 1);
            rs_get_float(rs);
            rs_get_double(rs);
            rs_get_char(rs);
            benchmark::DoNotOptimize(rs_get_string(rs));
            ++records;
        }
        allocations += rs_mem_allocations() - before;
        rs_close(rs);
    }
    std::remove(path.c_str());
    state.counters["records"] = static_cast<double>(records);
    state.counters["allocations"] = static_cast<double>(allocations);
}

} // namespace

BENCHMARK(BM_get_int);
BENCHMARK(BM_strtol_int);
BENCHMARK(BM_get_uint);
BENCHMARK(BM_strtoul_uint);
BENCHMARK(BM_get_long);
BENCHMARK(BM_strtol_long);
BENCHMARK(BM_get_ulong);
BENCHMARK(BM_strtoul_ulong);
BENCHMARK(BM_get_float);
BENCHMARK(BM_strtod_float);
BENCHMARK(BM_get_double);
BENCHMARK(BM_strtod_double);
BENCHMARK(BM_get_char);
BENCHMARK(BM_get_string);
BENCHMARK(BM_allocations_per_record)->Unit(benchmark::kMillisecond)->Iterations(3);

BENCHMARK_MAIN();
