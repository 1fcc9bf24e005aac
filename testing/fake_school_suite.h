// A GoogleTest suite that shares one fake school among its cases and resets it before each.
#pragma once

#include <gtest/gtest.h>

#include <memory>

#include "testing/fake_school_fixture.h"

namespace qx::testing {

class FakeSchoolSuite : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { school_ = std::make_unique<FakeSchool>(); }
  static void TearDownTestSuite() { school_.reset(); }
  void SetUp() override { school_->control("reset"); }

  static FakeSchool& school() { return *school_; }

 private:
  static inline std::unique_ptr<FakeSchool> school_;
};

}  // namespace qx::testing
