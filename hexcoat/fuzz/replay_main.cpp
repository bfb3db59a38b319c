// Runs a fuzz harness without libFuzzer, as a test of the ordinary builds: over
// every file in the directories named on the command line, each with every
// buffer-size choice of byte 0, then over generated inputs.  A broken invariant
// aborts, as it does under the fuzzer.
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size);

namespace {

void run(const std::string &input) {
    LLVMFuzzerTestOneInput(reinterpret_cast<const std::uint8_t *>(input.data()), input.size());
}

// Texts weighted toward what the conversion looks at: '=' and hex digits,
// line ends, white space, '.', and bytes that are escaped; now and then long
// lines of plain letters.
std::string generated(std::mt19937 &rng) {
    static const char kinds[] = "aaaaaaaaaaaa  \t\n\n\n\r\r..===0aF9G\x7f\x80\xe9\xff";
    std::uniform_int_distribution<int> pick(0, sizeof kinds - 2);
    std::uniform_int_distribution<int> length(0, 300);
    std::uniform_int_distribution<int> percent(0, 99);
    std::uniform_int_distribution<int> byte(0, 255);
    std::string text;
    text += static_cast<char>(byte(rng));
    text += static_cast<char>(byte(rng));
    int n = length(rng) * (percent(rng) < 10 ? 10 : 1);
    for (int i = 0; i < n; ++i) {
        if (percent(rng) < 3) {
            text.append(static_cast<std::size_t>(length(rng) % 150), 'x');
        } else {
            text += percent(rng) < 5 ? static_cast<char>(byte(rng)) : kinds[pick(rng)];
        }
    }
    return text;
}

} // namespace

int main(int argc, char **argv) {
    std::size_t files = 0;
    std::size_t runs = 0;
    for (int i = 1; i < argc; ++i) {
        for (const auto &entry : std::filesystem::directory_iterator(argv[i])) {
            std::ifstream in(entry.path(), std::ios::binary);
            std::string input{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
            ++files;
            if (input.size() < 2) {
                run(input);
                ++runs;
                continue;
            }
            for (int sizes = 0; sizes < 256; ++sizes) {
                input[0] = static_cast<char>(sizes);
                run(input);
                ++runs;
            }
        }
    }
    std::mt19937 rng(20240607);
    for (int i = 0; i < 5000; ++i) {
        run(generated(rng));
        ++runs;
    }
    std::printf("%zu runs, %zu corpus files\n", runs, files);
    return 0;
}
