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

// A field of an RFC 4180 record, read one character at a time from column c
// of the record's text t (its line end removed); length is record_length.
// text is the field's text (with a NUL byte, the text up to it), raw for a
// malformed field; next is where the next field begins, length + 1 after
// the last.
struct RfcField {
    std::string text;
    bool malformed;
    uint32_t next;
};

inline RfcField rfc_model_field(const std::string &t, uint32_t length, uint32_t c, int fd,
                                int td) {
    const auto n = static_cast<uint32_t>(t.size());
    const auto upto_nul = [](std::string s) { return s.substr(0, s.find('\0')); };
    const auto raw_to_delimiter = [&](uint32_t from, bool malformed) {
        uint32_t j = from;
        while (j < n && t[j] != static_cast<char>(fd)) {
            ++j;
        }
        return RfcField{upto_nul(t.substr(c, j - c)), malformed, j < n ? j + 1 : length + 1};
    };
    if (c < n && td != ' ' && td != fd && t[c] == static_cast<char>(td)) {
        std::string text;
        for (uint32_t i = c + 1;; ++i) {
            if (i >= n) {
                return {upto_nul(t.substr(c)), true, length + 1};
            }
            if (t[i] != static_cast<char>(td)) {
                text += t[i];
            } else if (i + 1 < n && t[i + 1] == static_cast<char>(td)) {
                text += t[i++];
            } else if (i + 1 == n) {
                return {upto_nul(text), false, length + 1};
            } else if (t[i + 1] == static_cast<char>(fd)) {
                return {upto_nul(text), false, i + 2};
            } else {
                return raw_to_delimiter(i + 1, true);
            }
        }
    }
    return raw_to_delimiter(c, false);
}

} // namespace field_model

#endif // FIELD_MODEL_H
