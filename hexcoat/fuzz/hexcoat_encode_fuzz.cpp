// Fuzz harness of hexcoat's encoding step: any input encodes to lines of at most
// 75 characters before their line end, made of printable ASCII, DEL and TAB
// only, with no white space right before a line end, and with --crlf every
// line feed after a carriage return; to exactly what encoding one byte at a
// time by the rules gives, through every loop this processor has; and decoding
// the result, with other buffer sizes and read pieces, gives back the input
// after the CR LF rule (the input itself, binary).
#include "fuzz_support.h"

namespace {

void check_well_formed(const std::string &encoded, bool crlf) {
    using hexcoat_fuzz::check;
    std::size_t column = 0;
    for (std::size_t i = 0; i < encoded.size(); ++i) {
        auto c = static_cast<unsigned char>(encoded[i]);
        if (crlf && c == '\r') {
            check(i + 1 < encoded.size() && encoded[i + 1] == '\n', "a CR not before a line feed");
            continue;
        }
        if (c == '\n') {
            check(!crlf || (i > 0 && encoded[i - 1] == '\r'), "a line feed without its CR");
            const std::size_t end = crlf ? i - 1 : i;
            check(end == 0 || (encoded[end - 1] != ' ' && encoded[end - 1] != '\t'),
                  "white space right before a line end");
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
    Setup setup = setup_from(data[0], data[1]);
    const std::string text(reinterpret_cast<const char *>(data) + 2, size - 2);
    const std::string folded = as_read(text, setup);

    const std::string model = model_encode(folded, setup.crlf);
    check_well_formed(model, setup.crlf);
    for (int path : paths()) {
        setup.path = path;
        check(run_convert(ENCODE, text, setup) == model,
              path == PATH_PORTABLE ? "encoding differs from the byte-at-a-time model"
                                    : "a block loop's encoding differs from the model");
    }

    // Decode with the buffer sizes swapped and other pieces; CR LF line ends
    // are read as line feeds in text mode, and the encoder escaped every CR.
    Setup other = setup_from(static_cast<std::uint8_t>(data[0] << 4 | data[0] >> 4),
                             static_cast<std::uint8_t>(data[1] ^ 0x5A));
    other.binary = other.binary && !setup.crlf;
    other.crlf = false;
    for (int path : paths()) {
        other.path = path;
        check(run_convert(DECODE, model, other) == folded, "decoding the encoding differs");
    }
    return 0;
}
