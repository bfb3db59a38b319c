// The field rules written out plainly, one character at a time: what the
// library's field scanner must agree with.  Shared by the tests and the fuzz
// harness.
#ifndef FIELD_MODEL_H
#define FIELD_MODEL_H

#include <cstdint>
#include <string>

namespace field_model {

inline bool white(int c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

// A delimiter test: ' ' stands for any white space; no code from 128 up.
inline bool delim(int c, int d) {
    return static_cast<unsigned>(c) < 128 && (d == ' ' ? white(c) : c == d);
}

inline bool trim_match(char ch, int c) {
    const int code = static_cast<signed char>(ch);
    return c == ' ' ? white(code) : code == c;
}

inline std::string model_trim(std::string s, int c) {
    if (c == 0) {
        return s;
    }
    while (!s.empty() && trim_match(s.back(), c)) {
        s.pop_back();
    }
    size_t skip = 0;
    while (skip < s.size() && trim_match(s[skip], c)) {
        ++skip;
    }
    return s.substr(skip);
}

// record: the record buffer from 0 to record_length, its terminator included.
inline uint32_t model_width(const std::string &record, uint32_t column, int fd, int td) {
    const uint32_t length = static_cast<uint32_t>(record.size()) - 1;
    if (column >= length) {
        return 0;
    }
    uint32_t i = column;
    while (i < length && white(static_cast<signed char>(record[i]))) {
        ++i;
    }
    if (td == ' ') {
        while (i < length && !delim(static_cast<signed char>(record[i]), fd)) {
            ++i;
        }
    } else {
        bool in_text = false;
        for (; i < length; ++i) {
            const int c = static_cast<signed char>(record[i]);
            if (delim(c, td)) {
                in_text = !in_text;
            }
            if (!in_text && delim(c, fd)) {
                break;
            }
        }
    }
    return i - column + 1;
}

inline std::string model_copy(const std::string &record, uint32_t column, uint32_t w) {
    std::string text;
    for (uint32_t k = 0; k < w && column + k < record.size() && record[column + k] != '\0'; ++k) {
        text += record[column + k];
    }
    return text;
}

// The text of the delimited field at column, trimmed.
inline std::string model_field(const std::string &record, uint32_t column, int fd, int td) {
    std::string text = model_copy(record, column, model_width(record, column, fd, td));
    for (int c : {fd, int(' '), td}) {
        text = model_trim(text, c);
    }
    return text;
}

} // namespace field_model

#endif // FIELD_MODEL_H
