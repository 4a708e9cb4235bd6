#include "common/http/wrappers.hpp"

#include <gtest/gtest.h>

namespace tarvo::http {
namespace {

TEST(ConstantTimeEquals, Basics) {
  EXPECT_TRUE(constantTimeEquals("abc", "abc"));
  EXPECT_FALSE(constantTimeEquals("abc", "abd"));
  EXPECT_FALSE(constantTimeEquals("abc", "abcd"));
  EXPECT_TRUE(constantTimeEquals("", ""));
}

}  // namespace
}  // namespace tarvo::http
