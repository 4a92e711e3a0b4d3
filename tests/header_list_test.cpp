#include "proxy/main/transport/header_list.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace vesk {
namespace {

std::vector<std::pair<std::string, std::string>> linesOf(const HeaderList& list) {
  return {list.begin(), list.end()};
}

TEST(HeaderList, SetReplacesEveryLineOfTheNameAndKeepsTheOthersInOrder) {
  HeaderList list;
  list.add("Set-Cookie", "a=1");
  list.add("Vary", "Origin");
  list.add("set-cookie", "b=2");
  list.add("ETag", "\"x\"");
  list.set("SET-COOKIE", "c=3");
  const std::vector<std::pair<std::string, std::string>> expected = {
      {"Vary", "Origin"}, {"ETag", "\"x\""}, {"SET-COOKIE", "c=3"}};
  EXPECT_EQ(linesOf(list), expected);
  EXPECT_EQ(list.get("etag"), "\"x\"");
  EXPECT_EQ(list.get("Set-Cookie"), "c=3");
  EXPECT_EQ(list.get("Missing"), "");
  // The lines dropped are storage for the next ones, never seen again.
  list.add("X-Next", "n");
  EXPECT_EQ(list.size(), 4U);
  EXPECT_EQ(linesOf(list).back(), (std::pair<std::string, std::string>{"X-Next", "n"}));
}

TEST(HeaderList, ClearedOrMovedFromItIsEmptyAndClearingKeepsTheStorage) {
  HeaderList list;
  list.add("Content-Type", std::string(200, 't'));
  list.add("Access-Control-Allow-Origin", "http://localhost:5173");
  const std::size_t held = list.held();
  list.clear();
  EXPECT_TRUE(list.empty());
  EXPECT_EQ(list.begin(), list.end());
  EXPECT_EQ(list.held(), held);
  list.add("A", "1");
  EXPECT_EQ(list.get("a"), "1");

  const HeaderList moved = std::move(list);
  EXPECT_EQ(moved.get("A"), "1");
  EXPECT_TRUE(list.empty());  // NOLINT(bugprone-use-after-move): what a move leaves is defined here
  EXPECT_EQ(list.begin(), list.end());
  list.add("B", "2");
  EXPECT_EQ(linesOf(list), (std::vector<std::pair<std::string, std::string>>{{"B", "2"}}));
}

// Each case on a fresh thread: spares belong to the thread that gave them back.
TEST(HeaderLease, ALoopsNextRequestGetsTheLastOnesStorageUnlessItGrewLarge) {
  struct Case {
    std::string name;
    std::size_t valueSize;
    bool kept;
  };
  const std::vector<Case> cases = {
      {"a browser's usual header", 300, true},
      {"a huge cookie", 64UL * 1024UL, false},
  };
  for (const Case& c : cases) {
    std::size_t heldBefore = 0;
    std::size_t heldAfter = 0;
    bool emptyAfter = false;
    std::thread([&] {
      {
        HeaderLease first;
        first->add("Cookie", std::string(c.valueSize, 'c'));
        heldBefore = first->held();
      }
      const HeaderLease second;
      heldAfter = second->held();
      emptyAfter = second->empty();
    }).join();
    EXPECT_TRUE(emptyAfter) << c.name;
    if (c.kept) {
      EXPECT_EQ(heldAfter, heldBefore) << c.name;
    } else {
      EXPECT_EQ(heldAfter, 0U) << c.name;
    }
  }
}

}  // namespace
}  // namespace vesk
