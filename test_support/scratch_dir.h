// A GoogleTest fixture that gives each test a fresh scratch directory under
// $TMPDIR (or /tmp), removed with its contents when the test ends.  Apart from
// test_support.h so that the library's core needs no GoogleTest.
#ifndef TEST_SUPPORT_SCRATCH_DIR_H
#define TEST_SUPPORT_SCRATCH_DIR_H

#include "test_support.h"

#include <optional>
#include <string>
#include <utility>

#include <gtest/gtest.h>

namespace test_support {

class ScratchDir : public ::testing::Test {
  protected:
    // The directory's name starts with prefix.
    explicit ScratchDir(std::string prefix = "test") : prefix_(std::move(prefix)) {}

    void SetUp() override {
        scratch_.emplace(prefix_);
        dir_ = scratch_->path();
    }
    void TearDown() override { remove_scratch(); }

    // A path in the scratch directory.
    std::string path(const std::string &name) const { return dir_ + "/" + name; }
    // Removes the directory now (a test's child that ends without the
    // test's teardown, say); dir_ still names it.
    void remove_scratch() { scratch_.reset(); }

    std::string dir_;

  private:
    std::string prefix_;
    std::optional<TempDir> scratch_;
};

} // namespace test_support

#endif
