/*
 * Pins the exact bytes of the JSON writer: the string escaper is checked alone through a table of
 * inputs, then whole objects are compared as complete text, so a change in escaping, member order,
 * spacing or the final line feed fails here.
 */
#include "proxy/main/transport/json_reply.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace vesk {
namespace {

// The control-byte input carries an explicit length of 4 because its first byte is NUL, which
// would otherwise end the string at once. DEL (0x7f) is expected raw, unlike the bytes below 0x20.
TEST(JsonText, StringEscapes) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"plain / slash", R"("plain / slash")"},
      {"quote \" backslash \\", R"("quote \" backslash \\")"},
      {"\b\f\n\r\t", R"("\b\f\n\r\t")"},
      {std::string("\x00\x01\x1f\x7f", 4), "\"\\u0000\\u0001\\u001f\x7f\""},
      {"<script>&", R"("\u003cscript\u003e\u0026")"},
      {"\xE2\x80\xA8\xE2\x80\xA9", R"("\u2028\u2029")"},
      {"caf\xC3\xA9 \xF0\x9F\x98\x80 \xE2\x86\x90", "\"caf\xC3\xA9 \xF0\x9F\x98\x80 \xE2\x86\x90\""},
      // Each invalid byte becomes one raw U+FFFD: lone continuation, truncated, overlong, surrogate.
      {"a\x80z", "\"a\xEF\xBF\xBDz\""},
      {"\xE2\x94", "\"\xEF\xBF\xBD\xEF\xBF\xBD\""},
      {"\xC0\xAF", "\"\xEF\xBF\xBD\xEF\xBF\xBD\""},
      {"\xED\xA0\x80", "\"\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\""},
  };
  for (const auto& [input, expected] : cases) {
    // A fresh string per case, since the function appends and earlier output would otherwise
    // remain in front.
    std::string out;
    appendJsonString(out, input);
    EXPECT_EQ(out, expected);
  }
}

TEST(JsonText, ObjectsAreCompactSortedAndEndInOneLineFeed) {
  EXPECT_EQ(jsonText({{"error", "bad or missing token"}}), "{\"error\":\"bad or missing token\"}\n");
  // Members are listed out of order on purpose, so the expected text proves the sorting: version,
  // routes, ok, claude come out reversed.
  const JsonObject health = {{"version", "2026.10.14"},
                             {"routes", std::vector<std::string>{"/health", "/fetch", "/ai"}},
                             {"ok", true},
                             {"claude", nullptr}};
  EXPECT_EQ(jsonText(health),
            "{\"claude\":null,\"ok\":true,\"routes\":[\"/health\",\"/fetch\",\"/"
            "ai\"],\"version\":\"2026.10.14\"}\n");
  // Byte order: upper case before lower case, a prefix before its extensions.
  EXPECT_EQ(jsonText({{"b", false}, {"B", std::vector<std::string>{}}, {"ba", "x"}, {"\xC3\xA9", "e"}}),
            "{\"B\":[],\"b\":false,\"ba\":\"x\",\"\xC3\xA9\":\"e\"}\n");
  EXPECT_EQ(jsonText({}), "{}\n");
}

}  // namespace
}  // namespace vesk
