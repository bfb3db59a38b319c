// Fuzz harness of hexcoat's decoding step: any input decodes without failing,
// to no more bytes than it has, and to exactly what decoding one byte at a time
// by the transition table gives, whatever the buffer sizes and read pieces,
// through every loop this processor has.
#include "fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    using namespace hexcoat_fuzz;
    if (size < 2) {
        return 0;
    }
    Setup setup = setup_from(data[0], data[1]);
    setup.crlf = false; // an encoding option
    const std::string text(reinterpret_cast<const char *>(data) + 2, size - 2);
    const std::string model = model_decode(as_read(text, setup), setup.binary);
    check(model.size() <= text.size(), "decoded text longer than its input");
    for (int path : paths()) {
        setup.path = path;
        check(run_convert(DECODE, text, setup) == model,
              path == PATH_PORTABLE ? "decoding differs from the byte-at-a-time model"
                                    : "a block loop's decoding differs from the model");
    }
    return 0;
}
