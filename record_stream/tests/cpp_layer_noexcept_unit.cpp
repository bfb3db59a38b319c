// A unit of the library's test program built without exceptions (see
// CMakeLists.txt), linked beside units built with them: it instantiates the
// C++ layer's operations whose behaviour differs between the two, and a test
// in test_cpp_layer.cpp checks that each unit keeps its own.  Its name sorts
// before theirs, so that the linker meets its definitions first.
#include "record_stream.hpp"

static_assert(RS_HPP_EXCEPTIONS == 0, "built with -fno-exceptions");

namespace {
rs::fix three(const rs::fault &) { return rs::fix::substitute("3"); }
} // namespace

// The first field of the file as std::int16_t through value(): aborts on an
// error.
int noexcept_unit_value(const char *name) {
    rs::stream s = rs::stream::open(name).value();
    return s.get<std::int16_t>().value();
}

// The first field of the file through a callable that substitutes 3, and the
// second with the callable taken away; an error's code negated.
int noexcept_unit_read(const char *name) {
    auto opened = rs::stream::open(name);
    if (!opened) {
        return -100;
    }
    rs::stream s = std::move(opened).value();
    s.on_error(&three);
    const int first = s.get<std::int16_t>().value_or(-1);
    s.on_error(nullptr);
    const auto second = s.get<std::int16_t>();
    return second ? first * 100 + std::move(second).value() : -second.error().code();
}
