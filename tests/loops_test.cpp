/*
 * Checks how a loop count is taken from a text: a plain decimal from 1 to 64 counts as it stands,
 * while null, empty, negative, padded, hexadecimal or oversized text falls back to the per-core
 * count, itself at least 1.
 */
#include "proxy/main/transport/loops.h"

#include <gtest/gtest.h>

#include <cstddef>

namespace vesk {
namespace {

TEST(Loops, WantedTakesAPlainCountInRangeAndOtherwiseOnePerCore) {
  const std::size_t perCore = Loops::perCore();
  struct Case {
    const char* asked;
    std::size_t loops;
  };
  const Case cases[] = {
      {"4", 4},
      {"1", 1},
      {"64", 64},
      {nullptr, perCore},
      {"", perCore},
      {"0", perCore},
      {"65", perCore},
      {"-3", perCore},
      {"4 ", perCore},
      {"0x4", perCore},
      {"99999999999999999999999", perCore},  // would wrap around without the bound
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Loops::wanted(c.asked), c.loops) << (c.asked == nullptr ? "(unset)" : c.asked);
  }
  EXPECT_GE(perCore, 1u);
}

}  // namespace
}  // namespace vesk
