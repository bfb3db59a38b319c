#include "harness.h"

#include <sstream>

namespace fldprobe_test {

test_support::Command fldprobe_command(const std::vector<std::string> &args) {
    test_support::Command command({FLDPROBE_PATH});
    command.argv.insert(command.argv.end(), args.begin(), args.end());
    return command;
}

Outcome run_fldprobe(const std::string &input, const std::vector<std::string> &args) {
    const TempDir dir("fldprobe-test");
    dir.write("input.txt", input);
    return run_fldprobe_on_file(dir.file("input.txt"), args);
}

Outcome run_fldprobe_on_file(const std::string &input_path, const std::vector<std::string> &args) {
    test_support::Command command = fldprobe_command(args);
    command.in = test_support::Input::file;
    command.input = input_path;
    return test_support::run(command);
}

Outcome run_fldprobe_on_terminal(const std::string &typed) {
    test_support::Command command = fldprobe_command();
    command.in = test_support::Input::terminal;
    command.input = typed;
    return test_support::run(command);
}

std::string data_error(unsigned record, unsigned field, const std::string &message) {
    std::ostringstream line;
    line << "DATA ERROR reading stdin at record " << record << " and field " << field << " -- "
         << message << "\n";
    return line.str();
}

std::string empty_warning(unsigned record, unsigned field) {
    std::ostringstream line;
    line << "WARNING reading stdin at record " << record << " and field " << field
         << " -- empty data string\n";
    return line.str();
}

// Each of these follows a data_error line, since the handler reports the fault before it
// substitutes.
const char best_guess[] = "...substituting best guess\n";
const char zero[] = "...substituting zero\n";
const char letter_n[] = "...substituting the letter N\n";

// Takes the values as already formatted text: 5 in the float field is "5.00000e+00".
std::string values(const std::array<std::string, 8> &printed) {
    return "\n"
           "         Integer field: " +
           printed[0] +
           "\n"
           "Unsigned Integer field: " +
           printed[1] +
           "\n"
           "            Long field: " +
           printed[2] +
           "\n"
           "   Unsigned Long field: " +
           printed[3] +
           "\n"
           "           Float field: " +
           printed[4] +
           "\n"
           "          Double field: " +
           printed[5] +
           "\n"
           "       Character field: " +
           printed[6] +
           "\n"
           "          String field: " +
           printed[7] + "\n\n";
}

// The echo comes first because fldprobe prints the record before any getter can raise a
// diagnostic; pass it without its line feed.
std::string record_output(const std::string &echo, const std::string &diagnostics,
                          const std::array<std::string, 8> &printed) {
    return echo + "\n" + diagnostics + values(printed);
}

const char good_record[] = "1,2,3,4,5,6,Y,ok\n";

// Built on the first call, so it does not depend on initialization order across source files.
const std::string &good_output() {
    static const std::string output =
        record_output("1,2,3,4,5,6,Y,ok", "",
                      {"1", "2", "3", "4", "5.00000e+00", "6.00000000000000e+00", "Y", "ok"});
    return output;
}

} // namespace fldprobe_test
