// The decision of where the bytes go, from facts alone: one row per case of
// its table, facts in, kind or refusal out.  The program's source is compiled
// in, its main renamed, as the fuzz harnesses do.
#define main hexcoat_main
#include "../../hexcoat.cpp"
#undef main

#include <ostream>
#include <string>

#include <gtest/gtest.h>

namespace {

// What a row says of one name.
struct Name {
    const char *name = "f";
    int fd = -1;
    bool fd_closed = false;
    bool exists = true;
    mode_t type = S_IFREG;
    ino_t ino = 1; // same inode, same file
    int error = 0;
    int read_error = 0;
    int write_error = 0;
    bool mount_root = false;
    bool dir_fixed = false;
};

NameFacts facts_of(const Name &n) {
    NameFacts f;
    f.name = n.name;
    f.fd = n.fd;
    f.fd_closed = n.fd_closed;
    f.exists = n.exists;
    f.st.st_mode = n.type | 0644;
    f.st.st_dev = 1;
    f.st.st_ino = n.ino;
    f.error = n.error;
    f.read_error = n.read_error;
    f.write_error = n.write_error;
    f.mount_root = n.mount_root;
    f.dir_fixed = n.dir_fixed;
    return f;
}

struct DecideCase {
    const char *name;
    Name in;
    std::optional<Name> out; // none: no output named
    bool check;
    SinkKind kind;
    Refusal refusal;
};

void PrintTo(const DecideCase &c, std::ostream *os) { *os << c.name; }

class Decide : public ::testing::TestWithParam<DecideCase> {};

TEST_P(Decide, KindOrRefusal) {
    const DecideCase &c = GetParam();
    Facts facts;
    facts.in = facts_of(c.in);
    if (c.out) {
        facts.out = facts_of(*c.out);
    }
    facts.check = c.check;
    const Decision d = decide(facts);
    EXPECT_EQ(d.refusal, c.refusal);
    if (c.refusal == NOT_REFUSED) {
        EXPECT_EQ(d.kind, c.kind);
    }
}

Name plain(ino_t ino = 2) {
    Name n;
    n.name = "out";
    n.ino = ino;
    return n;
}

template <typename F> Name with(Name n, F change) {
    change(n);
    return n;
}

const Name in_file;
const Name stdin_file = with(Name{}, [](Name &n) { n.fd = 0; });
const Name stdin_pipe = with(stdin_file, [](Name &n) { n.type = S_IFIFO; });
const Name stdin_closed = with(stdin_file, [](Name &n) { n.fd_closed = true; });

INSTANTIATE_TEST_SUITE_P(
    Facts, Decide,
    ::testing::Values(
        // No output: the input replaced, where it can be.
        DecideCase{"NoOutput", in_file, {}, false, REPLACEMENT, NOT_REFUSED},
        DecideCase{"NoOutput_Missing",
                   with(in_file, [](Name &n) { n.exists = false; }),
                   {},
                   false,
                   REPLACEMENT,
                   NOT_REFUSED},
        DecideCase{"NoOutput_Unreadable",
                   with(in_file,
                        [](Name &n) {
                            n.read_error = EACCES;
                            n.write_error = EACCES;
                        }),
                   {},
                   false,
                   REPLACEMENT,
                   NOT_REFUSED},
        DecideCase{"NoOutput_NotWritable",
                   with(in_file, [](Name &n) { n.write_error = EACCES; }),
                   {},
                   false,
                   REPLACEMENT,
                   TARGET_NOT_WRITABLE},
        DecideCase{"NoOutput_NamedPipe",
                   with(in_file, [](Name &n) { n.type = S_IFIFO; }),
                   {},
                   false,
                   REPLACEMENT,
                   REPLACE_NOT_REGULAR},
        DecideCase{"NoOutput_Directory",
                   with(in_file, [](Name &n) { n.type = S_IFDIR; }),
                   {},
                   false,
                   REPLACEMENT,
                   REPLACE_NOT_REGULAR},
        DecideCase{"NoOutput_MountPoint",
                   with(in_file, [](Name &n) { n.mount_root = true; }),
                   {},
                   false,
                   REPLACEMENT,
                   REPLACE_UNMOVABLE},
        DecideCase{"NoOutput_FixedDirectory",
                   with(in_file, [](Name &n) { n.dir_fixed = true; }),
                   {},
                   false,
                   REPLACEMENT,
                   REPLACE_UNMOVABLE},
        DecideCase{"NoOutput_ThroughStandardInput",
                   stdin_file,
                   {},
                   false,
                   REPLACEMENT,
                   REPLACE_DESCRIPTOR},
        DecideCase{"NoOutput_PipeThroughStandardInput",
                   stdin_pipe,
                   {},
                   false,
                   REPLACEMENT,
                   REPLACE_NOT_REGULAR},
        DecideCase{"NoOutput_ThroughAClosedDescriptor",
                   stdin_closed,
                   {},
                   false,
                   REPLACEMENT,
                   INPUT_CLOSED},

        // The output is the input, by a plain name.
        DecideCase{"SameFile", in_file, plain(1), false, REPLACEMENT, NOT_REFUSED},
        DecideCase{"SameFile_NotWritable", in_file,
                   with(plain(1), [](Name &n) { n.write_error = EACCES; }), false, REPLACEMENT,
                   TARGET_NOT_WRITABLE},
        DecideCase{"SameFile_NamedPipe", with(in_file, [](Name &n) { n.type = S_IFIFO; }),
                   with(plain(1), [](Name &n) { n.type = S_IFIFO; }), false, REPLACEMENT,
                   REPLACE_NOT_REGULAR},
        DecideCase{"SameFile_Device", with(in_file, [](Name &n) { n.type = S_IFCHR; }),
                   with(plain(1), [](Name &n) { n.type = S_IFCHR; }), false, DIRECT, NOT_REFUSED},
        DecideCase{"SameFile_InputThroughStandardInput", stdin_file, plain(1), false,
                   OUTPUT_THROUGH_TEMP, NOT_REFUSED},
        // Written directly, it would be emptied before it is read.
        DecideCase{"SameFile_InputThroughStandardInputMountPoint", stdin_file,
                   with(plain(1), [](Name &n) { n.mount_root = true; }), false, DIRECT,
                   REPLACE_UNMOVABLE},
        DecideCase{"SameFile_InputThroughStandardInputFixedDirectory", stdin_file,
                   with(plain(1), [](Name &n) { n.dir_fixed = true; }), false, DIRECT,
                   REPLACE_UNMOVABLE},

        // A named output.
        DecideCase{"Output_New", in_file, with(plain(), [](Name &n) { n.exists = false; }), false,
                   OUTPUT_THROUGH_TEMP, NOT_REFUSED},
        DecideCase{"Output_NewInFixedDirectory", in_file,
                   with(plain(),
                        [](Name &n) {
                            n.exists = false;
                            n.dir_fixed = true;
                        }),
                   false, DIRECT, NOT_REFUSED},
        DecideCase{"Output_Existing", in_file, plain(), false, OUTPUT_THROUGH_TEMP, NOT_REFUSED},
        DecideCase{"Output_CannotBeLocated", in_file,
                   with(plain(),
                        [](Name &n) {
                            n.exists = false;
                            n.error = ENOENT;
                        }),
                   false, OUTPUT_THROUGH_TEMP, OUTPUT_UNUSABLE},
        DecideCase{"Output_Directory", in_file, with(plain(), [](Name &n) { n.type = S_IFDIR; }),
                   false, OUTPUT_THROUGH_TEMP, OUTPUT_UNUSABLE},
        DecideCase{"Output_NotWritable", in_file,
                   with(plain(), [](Name &n) { n.write_error = EACCES; }), false,
                   OUTPUT_THROUGH_TEMP, TARGET_NOT_WRITABLE},
        DecideCase{"Output_Device", in_file, with(plain(), [](Name &n) { n.type = S_IFCHR; }),
                   false, DIRECT, NOT_REFUSED},
        DecideCase{"Output_NamedPipe", in_file, with(plain(), [](Name &n) { n.type = S_IFIFO; }),
                   false, DIRECT, NOT_REFUSED},
        DecideCase{"Output_MountPoint", in_file,
                   with(plain(), [](Name &n) { n.mount_root = true; }), false, DIRECT, NOT_REFUSED},
        DecideCase{"Output_FixedDirectory", in_file,
                   with(plain(), [](Name &n) { n.dir_fixed = true; }), false, DIRECT, NOT_REFUSED},
        DecideCase{"Output_ThroughADescriptor", in_file, with(plain(), [](Name &n) { n.fd = 1; }),
                   false, THROUGH_DESCRIPTOR, NOT_REFUSED},
        DecideCase{"Output_ThroughADescriptorOntoTheInput", in_file,
                   with(plain(1), [](Name &n) { n.fd = 1; }), false, THROUGH_DESCRIPTOR,
                   OUTPUT_IS_INPUT},
        DecideCase{"Output_ThroughADescriptorOntoTheInputDevice",
                   with(in_file, [](Name &n) { n.type = S_IFCHR; }),
                   with(plain(1),
                        [](Name &n) {
                            n.fd = 1;
                            n.type = S_IFCHR;
                        }),
                   false, THROUGH_DESCRIPTOR, NOT_REFUSED},
        // Read and written, one named pipe would wait for ever.
        DecideCase{"Output_ThroughADescriptorOntoTheInputPipe",
                   with(in_file, [](Name &n) { n.type = S_IFIFO; }),
                   with(plain(1),
                        [](Name &n) {
                            n.fd = 3;
                            n.type = S_IFIFO;
                        }),
                   false, THROUGH_DESCRIPTOR, OUTPUT_IS_INPUT},
        DecideCase{"Output_ThroughAClosedDescriptor", in_file,
                   with(plain(),
                        [](Name &n) {
                            n.fd = 2;
                            n.fd_closed = true;
                        }),
                   false, THROUGH_DESCRIPTOR, OUTPUT_CLOSED},
        DecideCase{"Output_InputThroughAClosedDescriptor", stdin_closed, plain(), false,
                   OUTPUT_THROUGH_TEMP, INPUT_CLOSED},

        // --check writes nothing.
        DecideCase{"Check", in_file, {}, true, NO_OUTPUT, NOT_REFUSED},
        DecideCase{"Check_ThroughStandardInput", stdin_pipe, {}, true, NO_OUTPUT, NOT_REFUSED},
        DecideCase{
            "Check_ThroughAClosedDescriptor", stdin_closed, {}, true, NO_OUTPUT, INPUT_CLOSED}),
    [](const ::testing::TestParamInfo<DecideCase> &tested) { return tested.param.name; });

} // namespace
