#include "proxy/main/common/console.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "proxy/main/common/text.h"

namespace vesk {
namespace {

using std::chrono::hours;
using std::chrono::microseconds;
using std::chrono::milliseconds;
using std::chrono::minutes;
using std::chrono::nanoseconds;
using std::chrono::seconds;

TEST(DurationText, MatchesTheTable) {
  const std::vector<std::pair<nanoseconds, std::string>> cases = {
      {nanoseconds(0), "0s"},
      {nanoseconds(42), "42ns"},
      {nanoseconds(1500), "1.5\xC2\xB5s"},
      {microseconds(1), "1\xC2\xB5s"},
      {nanoseconds(999'999), "999.999\xC2\xB5s"},
      {milliseconds(1), "1ms"},
      {microseconds(12'300), "12.3ms"},
      {nanoseconds(1'000'001), "1.000001ms"},
      {milliseconds(999), "999ms"},
      {seconds(1), "1s"},
      {milliseconds(1200), "1.2s"},
      {nanoseconds(1'000'000'001), "1.000000001s"},
      {seconds(90), "1m30s"},
      {seconds(60), "1m0s"},
      {milliseconds(61'300), "1m1.3s"},
      {hours(1), "1h0m0s"},
      {hours(2) + minutes(3) + milliseconds(4500), "2h3m4.5s"},
      {hours(100), "100h0m0s"},
      {nanoseconds(-1500), "-1.5\xC2\xB5s"},
      {seconds(-90), "-1m30s"},
      {nanoseconds(std::numeric_limits<std::int64_t>::min()), "-2562047h47m16.854775808s"},
      {nanoseconds(std::numeric_limits<std::int64_t>::max()), "2562047h47m16.854775807s"},
  };
  for (const auto& [duration, text] : cases) {
    EXPECT_EQ(durationText(duration), text) << duration.count();
  }
}

TEST(RoundDuration, NearestMultipleHalfUp) {
  struct Case {
    nanoseconds d;
    nanoseconds m;
    nanoseconds expected;
  };
  const std::vector<Case> cases = {
      {microseconds(1500), milliseconds(1), milliseconds(2)},
      {microseconds(1499), milliseconds(1), milliseconds(1)},
      {milliseconds(250), milliseconds(100), milliseconds(300)},
      {milliseconds(249), milliseconds(100), milliseconds(200)},
      {nanoseconds(0), milliseconds(100), nanoseconds(0)},
      {milliseconds(12), milliseconds(0), milliseconds(12)},
      {milliseconds(-250), milliseconds(100), milliseconds(-300)},
      {nanoseconds(std::numeric_limits<std::int64_t>::max()), seconds(1),
       nanoseconds(std::numeric_limits<std::int64_t>::max())},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(roundDuration(c.d, c.m), c.expected) << c.d.count() << " at " << c.m.count();
  }
  // After rounding to 1 ms no unit below milliseconds shows, at most three fraction digits.
  EXPECT_EQ(durationText(roundDuration(nanoseconds(1'234'567'890), milliseconds(1))), "1.235s");
  EXPECT_EQ(durationText(roundDuration(nanoseconds(153'400'000), milliseconds(1))), "153ms");
}

TEST(LogLine, PadsByCodePointsAndDropsTrailingBlanks) {
  struct Case {
    std::string tag, status, detail, expected;
  };
  const std::vector<Case> cases = {
      {"ai", "done", "x", "  12:34:56  ai    done             x"},
      {"fetch", "refused", "", "  12:34:56  fetch refused"},
      {"ready", "/health \xC2\xB7 /fetch \xC2\xB7 /ai", "",
       "  12:34:56  ready /health \xC2\xB7 /fetch \xC2\xB7 /ai"},
      {"check", "200", "/health", "  12:34:56  check 200              /health"},
      {"", "", "", "  12:34:56"},
      {"x", "", "", "  12:34:56  x"},
      // Multi-byte characters count once; a field longer than its width is kept whole.
      {"\xE2\x86\x90", "\xC2\xB7", "d", "  12:34:56  \xE2\x86\x90     \xC2\xB7                d"},
      {"toolong", "a-status-longer-than-16", "d", "  12:34:56  toolong a-status-longer-than-16 d"},
      // Only blanks are trimmed; a tab or line feed at the end stays.
      {"ai", "done", "x\t", "  12:34:56  ai    done             x\t"},
      {"ai", "done", "x  ", "  12:34:56  ai    done             x"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(logLine("12:34:56", c.tag, c.status, c.detail), c.expected);
  }
}

TEST(Text, CutsCountBytes) {
  const std::string ellipsis = "\xE2\x80\xA6";
  std::string accents;  // 50 two-byte letters
  for (int i = 0; i < 50; ++i) {
    accents += "\xC3\xA9";
  }
  struct Case {
    std::string text;
    std::size_t limit;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {std::string(60, 'a'), 60, std::string(60, 'a')},
      {std::string(61, 'a'), 60, std::string(59, 'a') + ellipsis},
      {std::string(70, 'b'), 70, std::string(70, 'b')},
      {std::string(71, 'b'), 70, std::string(69, 'b') + ellipsis},
      {std::string(80, 'c'), 80, std::string(80, 'c')},
      {std::string(81, 'c'), 80, std::string(79, 'c') + ellipsis},
      {std::string(500, 'd'), 500, std::string(500, 'd')},
      {std::string(600, 'd'), 500, std::string(499, 'd') + ellipsis},
      // A character split by the cut keeps its first byte; the JSON writer shows it as U+FFFD.
      {accents, 80, accents.substr(0, 79) + ellipsis},
      {accents.substr(0, 60), 60, accents.substr(0, 60)},
      {"", 60, ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(cutText(c.text, c.limit), c.expected) << c.text.size() << " at " << c.limit;
  }
}

TEST(Text, CodePointsAndTrimming) {
  EXPECT_EQ(codePointCount("a\xC2\xB7\xE2\x94\x80\xF0\x9F\x98\x80"), 4U);
  // Invalid bytes count one each: a lone continuation, a truncated sequence, an overlong form.
  EXPECT_EQ(codePointCount("\x80\xE2\x94"), 3U);
  EXPECT_EQ(codePointCount("\xC0\xAF"), 2U);
  EXPECT_EQ(codePointCount("\xED\xA0\x80"), 3U);
  EXPECT_EQ(trimSpace("\xE2\x80\xA8 \x85x y\xC2\x85\xE3\x80\x80"), "\x85x y");
  EXPECT_EQ(trimSpace("\xC2\xA0\xE1\x9A\x80\xE2\x80\x8A"), "");
  EXPECT_EQ(trimSpace("\xEF\xBB\xBFx"), "\xEF\xBB\xBFx");
}

TEST(Text, PercentDecodesRunsAndEscapes) {
  struct Case {
    std::string text;
    bool plusAsSpace;
    std::optional<std::string> expected;
  };
  const std::vector<Case> cases = {
      {"", true, ""},
      {"plain/path", true, "plain/path"},
      {"%41%62c", false, "Abc"},
      {"a%2fb%2Fc", false, "a/b/c"},
      {"a+b%20c", true, "a b c"},
      {"a+b", false, "a+b"},
      {"%2B+", true, "+ "},
      {"%%41", false, std::nullopt},  // the first escape has no digits
      {"%25%41", false, "%A"},        // a decoded percent starts nothing
      {"tail%4", false, std::nullopt},
      {"tail%", false, std::nullopt},
      {"%zz", false, std::nullopt},
      {"%4g", false, std::nullopt},
      {"%00x", false, std::string("\0x", 2)},
      {"http%3A%2F%2Fexample.test%2Fa%3Fb%3D1", true, "http://example.test/a?b=1"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(percentDecode(c.text, c.plusAsSpace), c.expected) << c.text;
  }
}

}  // namespace
}  // namespace vesk
