// The public header compiles and works from C.
#include "rs_test_support.h"

extern "C" int rs_c_api_check(const char *path);

namespace {

class CApi : public rstest::RsTest {};

TEST_F(CApi, HeaderIsUsableFromC) {
    EXPECT_EQ(rs_c_api_check(temp_file("-12, ff, 2.5, \"C text\"\n")), 0);
    EXPECT_EQ(rs_open_streams, nullptr);
}

} // namespace
