#include "proxy/main/startup/token.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <span>
#include <string>
#include <vector>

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

// A source that fills only part of a large request (getrandom may stop short) would leave
// zeros behind; every 64-byte stretch of random bytes holding only zeros is out of reach.
TEST(SystemRandom, FillsEveryPartOfALargeBuffer) {
  std::vector<unsigned char> bytes(std::size_t{1} << 20);
  ASSERT_TRUE(systemRandom(bytes));
  for (std::size_t at = 0; at < bytes.size(); at += 64) {
    const auto stretch = std::span(bytes).subspan(at, 64);
    ASSERT_TRUE(std::ranges::any_of(stretch, [](unsigned char byte) { return byte != 0; })) << "at " << at;
  }
}

}  // namespace
}  // namespace vesk
