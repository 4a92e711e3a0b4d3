#include "proxy/main/startup/token.h"

#include <gtest/gtest.h>

#include <string>

namespace vesk {
namespace {

TEST(NewToken, ThirtyTwoLowerHexDigitsFreshEachTime) {
  const auto first = newToken();
  const auto second = newToken();
  ASSERT_TRUE(first && second);
  for (const std::string& token : {*first, *second}) {
    EXPECT_EQ(token.size(), 32U);
    EXPECT_EQ(token.find_first_not_of("0123456789abcdef"), std::string::npos) << token;
  }
  EXPECT_NE(*first, *second);
}

}  // namespace
}  // namespace vesk
