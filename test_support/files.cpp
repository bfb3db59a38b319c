#include "test_support.h"

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>

namespace test_support {

TempDir::TempDir(const std::string &prefix) {
    const char *base = std::getenv("TMPDIR");
    std::string pattern =
        std::string(base != nullptr && *base != '\0' ? base : "/tmp") + "/" + prefix + "-XXXXXX";
    // mkdtemp overwrites the six X's in place, so it needs a writable buffer; on success pattern
    // holds the real name.
    if (mkdtemp(pattern.data()) == nullptr) {
        throw std::runtime_error("mkdtemp " + pattern + ": " + std::strerror(errno));
    }
    path_ = pattern;
}

TempDir::~TempDir() {
    std::error_code ignored;
    // The error_code overload keeps a failed removal from throwing out of the destructor, which
    // would end the test program.
    std::filesystem::remove_all(path_, ignored);
}

void TempDir::write(const std::string &name, const std::string &bytes) const {
    write_file(file(name), bytes);
}

std::string read_file(const std::string &path) {
    std::ifstream stream(path, std::ios::binary);
    if (!stream) {
        throw std::runtime_error("cannot read " + path);
    }
    return {std::istreambuf_iterator<char>(stream), std::istreambuf_iterator<char>()};
}

void write_file(const std::string &path, const std::string &bytes) {
    std::ofstream stream(path, std::ios::binary | std::ios::trunc);
    stream.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    // Flushing here brings out a failed open or a full disk while it can still be thrown; the
    // stream's destructor would drop the error.
    if (!stream.flush()) {
        throw std::runtime_error("cannot write " + path);
    }
}

Tree list_tree(const std::string &dir) {
    namespace fs = std::filesystem;
    Tree entries;
    for (const auto &entry : fs::recursive_directory_iterator(dir)) {
        std::string name = entry.path().lexically_relative(dir).string();
        if (entry.is_symlink()) {
            entries[name] = "-> " + fs::read_symlink(entry.path()).string();
        } else if (entry.is_directory()) {
            entries[name] = "/";
        } else {
            entries[name] = read_file(entry.path().string());
        }
    }
    return entries;
}

void make_tree(const std::string &dir, const Tree &entries) {
    namespace fs = std::filesystem;
    for (const auto &[name, content] : entries) {
        const std::string where = dir + "/" + name;
        if (content == "/") {
            fs::create_directories(where);
        } else if (content.rfind("-> ", 0) == 0) {
            fs::create_symlink(content.substr(3), where);
        } else if (content.rfind("=> ", 0) == 0) {
            continue; // once the files are made
        } else {
            write_file(where, content);
        }
    }
    for (const auto &[name, content] : entries) {
        if (content.rfind("=> ", 0) == 0) {
            fs::create_hard_link(dir + "/" + content.substr(3), dir + "/" + name);
        }
    }
}

std::string quoted(const std::string &bytes, std::size_t limit) {
    std::string text = "\"";
    std::size_t i = 0;
    // The limit is checked before a byte is added and counts the opening quote, so the last escape
    // may run past it but is not cut in half.
    for (; i < bytes.size() && text.size() <= limit; ++i) {
        const unsigned char c = static_cast<unsigned char>(bytes[i]);
        switch (c) {
        case '"':
            text += "\\\"";
            break;
        case '\\':
            text += "\\\\";
            break;
        case '\n':
            text += "\\n";
            break;
        case '\r':
            text += "\\r";
            break;
        case '\t':
            text += "\\t";
            break;
        default:
            if (c >= 0x20 && c < 0x7F) {
                text += static_cast<char>(c);
            } else {
                char escape[5];
                std::snprintf(escape, sizeof escape, "\\x%02X", c);
                text += escape;
                // A hex escape would swallow a following hex digit.
                if (i + 1 < bytes.size() && text.size() <= limit &&
                    std::isxdigit(static_cast<unsigned char>(bytes[i + 1])) != 0) {
                    text += "\"\"";
                }
            }
        }
    }
    text += "\"";
    if (i < bytes.size()) {
        text += "... (" + std::to_string(bytes.size()) + " bytes)";
    }
    return text;
}

} // namespace test_support
