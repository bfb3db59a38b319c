// Fuzz harness of hexcoat's encoding step: any input encodes to lines of at most
// 75 characters before their line feed, made of printable ASCII, DEL and TAB
// only, with no white space right before a line feed; to exactly what encoding
// one byte at a time by the rules gives; and decoding the result, with other
// buffer sizes and read pieces, gives back the input after the CR LF rule (the input itself,
// binary).
#include "fuzz_support.h"

namespace {

void check_well_formed(const std::string &encoded) {
    using hexcoat_fuzz::check;
    std::size_t column = 0;
    for (std::size_t i = 0; i < encoded.size(); ++i) {
        auto c = static_cast<unsigned char>(encoded[i]);
        if (c == '\n') {
            check(i == 0 || (encoded[i - 1] != ' ' && encoded[i - 1] != '\t'),
                  "white space right before a line feed");
            column = 0;
            continue;
        }
        check(c == '\t' || (c >= 0x20 && c <= 0x7F), "a byte outside printable ASCII, DEL, TAB");
        ++column;
        check(column <= 75, "a line longer than 75 characters");
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    using namespace hexcoat_fuzz;
    if (size < 2) {
        return 0;
    }
    const Setup setup = setup_from(data[0], data[1]);
    const std::string text(reinterpret_cast<const char *>(data) + 2, size - 2);
    const std::string folded = as_read(text, setup);

    const std::string encoded = run_convert(ENCODE, text, setup);
    check_well_formed(encoded);
    check(encoded == model_encode(folded), "encoding differs from the byte-at-a-time model");

    // Decode with the buffer sizes swapped and other pieces.
    const Setup other = setup_from(static_cast<std::uint8_t>(data[0] << 4 | data[0] >> 4),
                                   static_cast<std::uint8_t>(data[1] ^ 0x5A));
    check(run_convert(DECODE, encoded, other) == folded, "decoding the encoding differs");
    return 0;
}
