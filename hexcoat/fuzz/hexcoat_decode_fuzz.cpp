// Fuzz harness of hexcoat's decoding step: any input decodes without failing,
// to no more bytes than it has, and to exactly what decoding one byte at a time
// by the transition table gives, whatever the buffer sizes and read pieces.
#include "fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    using namespace hexcoat_fuzz;
    if (size < 2) {
        return 0;
    }
    const Setup setup = setup_from(data[0], data[1]);
    const std::string text(reinterpret_cast<const char *>(data) + 2, size - 2);

    const std::string decoded = run_convert(DECODE, text, setup);
    check(decoded.size() <= text.size(), "decoded text longer than its input");
    check(decoded == model_decode(as_read(text, setup), setup.binary),
          "decoding differs from the byte-at-a-time model");
    return 0;
}
