// Must not compile: no getter reads bool, and the message says which types
// get<T>() takes (expect_refusal.cmake checks both).
#include "record_stream.hpp"

int main() {
    rs::stream s;
    return s.get<bool>().has_value() ? 0 : 1;
}
