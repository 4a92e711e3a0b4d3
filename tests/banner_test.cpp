// The start-up banner: its layout, and the console of a starting proxy.
#include "proxy/main/startup/banner.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstddef>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "proxy/main/common/server.h"
#include "proxy/main/common/text.h"
#include "stand_in/stand_in.h"
#include "support/proxy_process.h"

namespace vesk::test {
namespace {

using namespace std::chrono_literals;

std::string rules(std::size_t count) {
  std::string out;
  for (std::size_t i = 0; i < count; ++i) {
    out += "\u2500";
  }
  return out;
}

// The lines between the leading and the trailing empty line.
std::vector<std::string> boxLines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    lines.push_back(line);
  }
  return lines.size() >= 2 ? std::vector<std::string>(lines.begin() + 1, lines.end() - 1) : lines;
}

// A 32-character token, port 8787, no extra origins: the token line is 46 characters, the
// address line 35, and the origins line (79) sets the width.
TEST(Box, WorkedExample) {
  const server srv{"0123456789abcdef0123456789abcdef", {}, defaultRoutes()};
  EXPECT_EQ(box("127.0.0.1:8787", srv, "2.0.14"), R"(
  ╭─ vesk-proxy ───────────────────────────────────────────────────── 2026.10.14 ─╮
  │  address   http://127.0.0.1:8787                                              │
  │  token     0123456789abcdef0123456789abcdef                                   │
  │  origins   any localhost port  ·  https://vesk.app  ·  https://beta.vesk.app  │
  │  claude    2.0.14                                                             │
  ╰───────────────────────────────────────────────────────────────────────────────╯

)");
}

TEST(Box, WidestRowSetsTheWidth) {
  struct Case {
    std::string name;
    std::string token;
    std::vector<std::string> extra;
    std::string claude;
    std::size_t width;
  };
  const std::string invalid = "\xFF\xFE";  // two bytes that are no UTF-8: one character each
  std::string mixed = invalid;
  for (int i = 0; i < 40; ++i) {
    mixed += "\xC3\xA9\xE5\xAD\x97";  // é and 字: one character each, whatever their bytes or columns
  }
  const std::vector<Case> cases = {
      {"short values", "t", {}, std::string(notInstalledText), 79},
      {"long token", std::string(100, 'x'), {}, "2.0.14", 114},
      {"long claude row", "t", {}, std::string(90, 'v'), 104},
      {"extra origins", "t", {"https://b.example", "https://a.example"}, "2.0.14", 123},
      {"counted in code points", mixed, {}, "2.0.14", 96},
  };
  for (const Case& c : cases) {
    const server srv{c.token, c.extra, defaultRoutes()};
    const std::string text = box("127.0.0.1:8787", srv, c.claude);
    EXPECT_TRUE(text.starts_with("\n  \u256d") && text.ends_with("\u256f\n\n")) << c.name;
    const std::vector<std::string> lines = boxLines(text);
    ASSERT_EQ(lines.size(), 6U) << c.name;
    for (const std::string& line : lines) {
      EXPECT_EQ(codePointCount(line), c.width + 4) << c.name << ": " << line;
    }
    EXPECT_EQ(lines[0], "  \u256d\u2500 vesk-proxy " + rules(c.width - 26) + " 2026.10.14 \u2500\u256e")
        << c.name;
    EXPECT_EQ(lines[5], "  \u2570" + rules(c.width) + "\u256f") << c.name;
    // Values stand whole, after a label column of 9, and only blanks pad them.
    EXPECT_TRUE(lines[2].starts_with("  \u2502  token     " + c.token + "  ")) << c.name;
    EXPECT_TRUE(lines[4].starts_with("  \u2502  claude    " + c.claude + "  ")) << c.name;
    std::string origins = "https://beta.vesk.app";
    for (const std::string& origin : c.extra) {
      origins += "  \u00b7  " + origin;
    }
    EXPECT_NE(lines[3].find(origins + "  "), std::string::npos) << c.name;
  }
}

TEST(Box, ValuesAreWrittenAsTheyAre) {
  const server srv{"line\nbreak", {}, defaultRoutes()};
  // "line\nbreak" is 10 characters: the row is 24 long and padded with 55 blanks to 79.
  EXPECT_NE(box("127.0.0.1:8787", srv, "2.0.14")
                .find("  \u2502  token     line\nbreak  " + std::string(55, ' ') + "\u2502\n"),
            std::string::npos);
}

TEST(ClaudeRow, CutAtTheFirstParenthesis) {
  const std::string none(notInstalledText);
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"2.0.14 (stand-in build)", "2.0.14"},
      {"2.0.14", "2.0.14"},
      {"1.0 (a) (b)", "1.0"},
      {"\t 3.1\n(later", "3.1"},
      {"(stand-in) 2.0.14", none},  // the tool ran, yet nothing stands before the "("
      {"  (x", none},
      {"", none},
      {" \n", none},
  };
  for (const auto& [output, row] : cases) {
    EXPECT_EQ(claudeRow(output), row) << output;
  }
  EXPECT_EQ(none, "not installed \xC2\xB7 /ai will refuse, /fetch works");
}

// The console of a starting proxy: the banner, then the "ready" line. A hanging tool holds
// start-up for the probe's limit and is then reported as not installed.
TEST(Banner, ConsoleShowsItBeforeReady) {
  const ScratchDir scratch;
  const std::string token = "banner-test-token-0123456789abcd";
  struct Case {
    std::string name;
    std::map<std::string, std::string> variables;
    std::string row;
  };
  const std::vector<Case> cases = {
      {"present", standInVariables("version", scratch.file("present")), "2.0.14"},
      {"missing", {{"PATH", scratch.path()}}, std::string(notInstalledText)},
      {"hanging", standInVariables("hang", scratch.file("hanging")), std::string(notInstalledText)},
  };
  const std::regex ready(R"(  \d\d:\d\d:\d\d  ready /health · /fetch · /ai\n)");
  for (const Case& c : cases) {
    const ProxyProcess proxy({"--token", token, "--origin", "https://x.example"},
                             cleanEnvironment(c.variables));
    ASSERT_TRUE(proxy.ready()) << c.name << ": " << proxy.err();
    ASSERT_TRUE(proxy.waitForOut("/ai\n")) << c.name;
    const server srv{token, {"https://x.example"}, defaultRoutes()};
    const std::string expected = box("127.0.0.1:" + std::to_string(proxy.port()), srv, c.row);
    const std::string out = proxy.out();
    ASSERT_TRUE(out.starts_with(expected)) << c.name << ":\n" << out;
    EXPECT_TRUE(std::regex_match(out.substr(expected.size()), ready)) << c.name << ":\n" << out;
    EXPECT_EQ(proxy.err(), "") << c.name;
  }
  // The hanging tool and the helper it started are gone, not left behind by start-up.
  for (const pid_t pid : recordedPids(scratch.file("hanging"))) {
    EXPECT_TRUE(waitEnded(pid)) << pid;
  }
  EXPECT_EQ(recordedPids(scratch.file("hanging")).size(), 2U);
}

}  // namespace
}  // namespace vesk::test
