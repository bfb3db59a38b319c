// The eight-field loop of the field probe (int, unsigned int, long, unsigned
// long, float, double, character, string per record) through the C++ layer
// beside the same loop through the C interface, on one file of records.
// Both loops fold every value into a checksum, and the figures are refused
// unless the checksums agree.

#include "record_stream.hpp"

#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <unistd.h>

// The loops stay functions of their own, so that a profiler can count each
// (valgrind --toggle-collect).
#if defined(__GNUC__)
#define BENCH_LOOP __attribute__((noinline))
#else
#define BENCH_LOOP
#endif

namespace {

constexpr int kRecords = 100000;

// The static initializer writes the file on the first call; later calls return the same path. The
// process id in the name keeps concurrent runs apart.
const std::string &records_file() {
    static const std::string path = [] {
        std::string p = "/tmp/rs_cpp_layer_bench_" + std::to_string(::getpid()) + ".txt";
        FILE *f = std::fopen(p.c_str(), "wb");
        for (int i = 0; i < kRecords; ++i) {
            // Every integer fits the width the loops read it into: the first runs from -15000 to
            // 14999, the second up to 59999, the third from -1000000000 to 999980000, the fourth
            // from 4000000000 down to 3999900001, which needs an unsigned 32-bit type.
            std::fprintf(f, "%d, %u, %ld, %lu, %.5f, %.8f, %c, \"Hello, record %d\"\n",
                         i % 30000 - 15000, unsigned(i % 60000), 20000L * i - 1000000000L,
                         4000000000UL - unsigned(i), i * 0.25, i * 3.14159265, 'A' + i % 26, i);
        }
        std::fclose(f);
        std::atexit([] { std::remove(path.c_str()); });
        return p;
    }();
    return path;
}

// Both loops add the same values in the same order, so even the floating-point totals can be
// compared exactly.
struct Sum {
    double reals = 0;
    std::int64_t integers = 0;
    void add(double r, std::int64_t i) {
        reals += r;
        integers += i;
    }
};

BENCH_LOOP Sum c_loop() {
    RSTREAM *rs = rs_open(records_file().c_str(), "r");
    rs_set_field_delim(rs, ',');
    rs_set_text_delim(rs, '"');
    Sum sum;
    while (rs_read_record(rs) != nullptr) {
        const int16_t a = rs_get_int(rs, 10);
        const uint16_t b = rs_get_uint(rs, 10);
        const int32_t c = rs_get_long(rs, 10);
        const uint32_t d = rs_get_ulong(rs, 10);
        const float e = rs_get_float(rs);
        const double f = rs_get_double(rs);
        const int16_t g = rs_get_char(rs);
        const char *h = rs_get_string(rs);
        sum.add(double(e) + f, std::int64_t(a) + b + c + d + g + h[0]);
    }
    if (rs_error(rs) != 0) {
        sum.integers = -1;
    }
    rs_close(rs);
    return sum;
}

BENCH_LOOP Sum cpp_loop(bool with_callable) {
    rs::stream s = rs::stream::open(records_file()).value();
    s.set_field_delimiter(',').value();
    s.set_text_delimiter('"').value();
    if (with_callable) {
        s.on_error([](const rs::fault &) { return rs::fix::best_guess(); });
    }
    Sum sum;
    for (auto &record : s) {
        const std::int16_t a = record.get<std::int16_t>().value();
        const std::uint16_t b = record.get<std::uint16_t>().value();
        const std::int32_t c = record.get<std::int32_t>().value();
        const std::uint32_t d = record.get<std::uint32_t>().value();
        const float e = record.get<float>().value();
        const double f = record.get<double>().value();
        const char g = record.get<char>().value();
        const std::string_view h = record.get<std::string_view>().value();
        sum.add(double(e) + f, std::int64_t(a) + b + c + d + g + h[0]);
    }
    if (s.pending_error()) {
        sum.integers = -1;
    }
    return sum;
}

template <typename Loop> void run(benchmark::State &state, Loop loop) {
    // Runs ahead of the timed loop and also creates the records file, keeping that cost out of the
    // figures.
    const Sum want = c_loop();
    Sum got;
    for (auto _ : state) {
        got = loop();
        benchmark::DoNotOptimize(got);
    }
    // Checks the last iteration's sums. The test for a negative total catches the case where both
    // loops failed and so agree on -1.
    if (got.integers != want.integers || got.reals != want.reals || want.integers < 0) {
        state.SkipWithError("the loops disagree");
    }
    state.SetItemsProcessed(state.iterations() * kRecords);
    // Rate and invert together give time per record: 1000000 records in 0.5 s come to 5e-7 s, or
    // 500 ns.
    state.counters["ns_per_record"] =
        benchmark::Counter(double(state.iterations()) * kRecords,
                           benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

void BM_eight_fields_c(benchmark::State &s) { run(s, c_loop); }
void BM_eight_fields_cpp(benchmark::State &s) {
    run(s, [] { return cpp_loop(false); });
}
void BM_eight_fields_cpp_with_callable(benchmark::State &s) {
    run(s, [] { return cpp_loop(true); });
}

} // namespace

BENCHMARK(BM_eight_fields_c)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_eight_fields_cpp)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_eight_fields_cpp_with_callable)->Unit(benchmark::kMillisecond);

// With --once=c, --once=cpp or --once=cpp_with_callable the program runs that
// loop once over the file and prints its checksum, without the benchmark
// library: the run to count instructions of, as the README of the benchmarks
// shows.  Otherwise it is the benchmark.
int main(int argc, char **argv) {
    if (argc == 2 && std::strncmp(argv[1], "--once=", 7) == 0) {
        const std::string loop = argv[1] + 7;
        Sum sum;
        records_file();
        if (loop == "c") {
            sum = c_loop();
        } else if (loop == "cpp") {
            sum = cpp_loop(false);
        } else if (loop == "cpp_with_callable") {
            sum = cpp_loop(true);
        } else {
            std::fprintf(stderr, "%s: unknown loop %s\n", argv[0], loop.c_str());
            return 2;
        }
        std::printf("%s: %d records, checksum %.17g %lld\n", loop.c_str(), kRecords, sum.reals,
                    static_cast<long long>(sum.integers));
        return sum.integers < 0 ? 1 : 0;
    }
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) {
        return 1;
    }
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
