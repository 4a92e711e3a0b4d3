/*
 * Feeds literal argument lists and an in-memory environment to the command-line parser, then
 * checks either the settings it yields or the exact text it writes when it refuses. Both
 * table-driven suites go through one helper, which captures the result together with the error
 * output. The refusal suite expects the usage text after a message, or alone for a help request,
 * while a separate test pins the layout of that text. The splitting and joining of origin lists
 * are also tested directly, without the parser.
 */
#include "proxy/main/startup/settings.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <expected>
#include <map>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "proxy/main/common/text.h"

namespace vesk {
namespace {

struct Outcome {
  std::expected<settings, ParseError> result;
  std::string errorOutput;
  // Counts calls to the error sink rather than bytes, which lets a test require that a help
  // request arrives as one write.
  int writes = 0;
};

// The result starts as a failure, so it can only count as accepted once parse has returned
// settings. Both lambdas hold references to this call's locals and parameters, and so are usable
// only while run is active.
Outcome run(const std::vector<std::string>& args, const std::map<std::string, std::string>& env = {}) {
  Outcome outcome{std::unexpected(ParseError{}), {}, 0};
  // A missing variable reads as empty text, so parse cannot tell an unset variable from one set to
  // nothing.
  const auto lookup = [&env](std::string_view name) {
    const auto found = env.find(std::string(name));
    return found == env.end() ? std::string() : found->second;
  };
  const ErrorOutput output = [&outcome](std::string_view text) {
    outcome.errorOutput += text;
    ++outcome.writes;
  };
  outcome.result = parse(args, lookup, output);
  return outcome;
}

TEST(Usage, FramedByEmptyLinesAndDescriptionsAlignInColumn30) {
  const std::string_view text = usageText();
  EXPECT_TRUE(text.starts_with("\n  vesk-proxy \xE2\x80\x94 the local half of vesk\n\n"));
  EXPECT_TRUE(text.ends_with("adds to the list rather than replacing it.\n\n"));
  for (const std::string_view flag :
       {"--port 8787", "--token secret", "--origin https://\xE2\x80\xA6", "--version"}) {
    // The leading line feed and four blanks tie the match to the start of a flag's own line, and
    // the blank after it rules out a longer flag. The position found is that of the line feed,
    // hence the `at + 1` below.
    const std::size_t at = text.find("\n    " + std::string(flag) + " ");
    ASSERT_NE(at, std::string_view::npos) << flag;
    const std::string_view line = text.substr(at + 1, text.find('\n', at + 1) - at - 1);
    const std::size_t description = line.find_first_not_of(' ', 4 + flag.size());
    // Counts code points, not bytes: the ellipsis in the origin flag is three bytes but one
    // column. That flag fills 4 + 18 columns and needs 7 blanks to reach 29, although its
    // description starts at byte offset 31.
    EXPECT_EQ(codePointCount(line.substr(0, description)), 29U) << line;
  }
}

struct RefusalCase {
  std::vector<std::string> args;
  std::string message;  // empty for a help request
  // GoogleTest finds this by argument-dependent lookup and prints the arguments when a case fails.
  friend void PrintTo(const RefusalCase& c, std::ostream* os) {
    for (const std::string& arg : c.args) *os << arg << ' ';
  }
};

class Refusals : public ::testing::TestWithParam<RefusalCase> {};

// The assertion leaves the test early if parse succeeded, since error() may only be read on a
// failed result. The message kept in the result has no line feed; the written form adds one before
// the usage.
TEST_P(Refusals, WriteMessageThenUsage) {
  const RefusalCase& c = GetParam();
  const Outcome outcome = run(c.args);
  ASSERT_FALSE(outcome.result.has_value());
  if (c.message.empty()) {
    EXPECT_EQ(outcome.errorOutput, usageText());
    EXPECT_EQ(outcome.writes, 1);
  } else {
    EXPECT_EQ(outcome.errorOutput, c.message + "\n" + std::string(usageText()));
    EXPECT_EQ(outcome.result.error().message, c.message);
  }
}

INSTANTIATE_TEST_SUITE_P(
    FlagSyntax, Refusals,
    ::testing::Values(
        RefusalCase{{"-h"}, ""}, RefusalCase{{"--help"}, ""}, RefusalCase{{"-help=1"}, ""},
        RefusalCase{{"--port", "1", "-h"}, ""},
        RefusalCase{{"--bogus"}, "flag provided but not defined: -bogus"},
        RefusalCase{{"--Port", "1"}, "flag provided but not defined: -Port"},
        RefusalCase{{"-bogus=x"}, "flag provided but not defined: -bogus"},
        RefusalCase{{"--port"}, "flag needs an argument: -port"},
        RefusalCase{{"--token", "x", "-origin"}, "flag needs an argument: -origin"},
        RefusalCase{{"--version=yes"}, "invalid boolean value \"yes\" for -version: parse error"},
        RefusalCase{{"--version="}, "invalid boolean value \"\" for -version: parse error"},
        RefusalCase{{"-version=a\"b\\c\n\x01\xff\xC2\xA0\xC3\xA9"},
                    "invalid boolean value \"a\\\"b\\\\c\\n\\x01\\xff\\u00a0\xC3\xA9\" for -version: "
                    "parse error"},
        // Unassigned, tag and astral unassigned code points are escaped; an emoji and a letter
        // are printable and stay raw.
        RefusalCase{{"--version=\u0378\U000E0001\uFFF0\U00040000\U0001F600\u00E9"},
                    "invalid boolean value \"\\u0378\\U000e0001\\ufff0\\U00040000\U0001F600\u00E9\" "
                    "for -version: parse error"},
        RefusalCase{{"---port"}, "bad flag syntax: ---port"}, RefusalCase{{"-=x"}, "bad flag syntax: -=x"},
        RefusalCase{{"--=x"}, "bad flag syntax: --=x"},
        RefusalCase{{"--version", "--bogus"}, "flag provided but not defined: -bogus"}));

struct AcceptCase {
  // Becomes part of the test's name, so it must be unique in the table and hold only letters,
  // digits and underscores.
  std::string name;
  std::vector<std::string> args;
  std::map<std::string, std::string> env;
  // Rows fill this by position: port, token, origins, showVersion. Port and token both take text,
  // so swapping them in the struct would still compile and quietly change what the rows mean.
  settings expected;
  friend void PrintTo(const AcceptCase& c, std::ostream* os) { *os << c.name; }
};

class Accepted : public ::testing::TestWithParam<AcceptCase> {};

// Fields are compared one by one, so a field added to the settings goes unchecked until it gets a
// line here.
TEST_P(Accepted, YieldSettings) {
  const AcceptCase& c = GetParam();
  const Outcome outcome = run(c.args, c.env);
  ASSERT_TRUE(outcome.result.has_value()) << outcome.errorOutput;
  EXPECT_EQ(outcome.errorOutput, "");
  EXPECT_EQ(outcome.result->port, c.expected.port);
  EXPECT_EQ(outcome.result->token, c.expected.token);
  EXPECT_EQ(outcome.result->origins, c.expected.origins);
  EXPECT_EQ(outcome.result->showVersion, c.expected.showVersion);
}

using Env = std::map<std::string, std::string>;
// UTF-8 for U+00A0 and U+3000, kept as std::string so that the rows can join them to literals with
// +.
const std::string nbsp = "\xC2\xA0";
const std::string ideographicSpace = "\xE3\x80\x80";

// A flag that is given beats the environment even when its value is empty, but origins from both
// are merged, environment first: a and b from the variable, then c and a from the flags, give a,
// b, c. With `--port --token x` the port takes `--token` as its value, and x, being no flag, ends
// the parsing. A boolean takes a value only after an equals sign, so `--version false` still sets
// it.
INSTANTIATE_TEST_SUITE_P(
    FlagsAndEnvironment, Accepted,
    ::testing::Values(
        AcceptCase{"Defaults", {}, {}, {"8787", "", {}, false}},
        AcceptCase{
            "EnvPortFlagWins", {"--port", "9000"}, Env{{"VESK_PROXY_PORT", "7000"}}, {"9000", "", {}, false}},
        AcceptCase{"EnvPortUsed", {}, Env{{"VESK_PROXY_PORT", "7000"}}, {"7000", "", {}, false}},
        AcceptCase{"EmptyEnvPort", {}, Env{{"VESK_PROXY_PORT", ""}}, {"8787", "", {}, false}},
        AcceptCase{"EmptyTokenFlagBeatsEnv",
                   {"--token="},
                   Env{{"VESK_PROXY_TOKEN", "abc"}},
                   {"8787", "", {}, false}},
        AcceptCase{"EnvToken", {}, Env{{"VESK_PROXY_TOKEN", " a b "}}, {"8787", " a b ", {}, false}},
        AcceptCase{"OneDashAndEquals", {"-port=1", "-token", "t", "-version"}, {}, {"1", "t", {}, true}},
        AcceptCase{"ValueMayBeginWithDash", {"--port", "--token", "x"}, {}, {"--token", "", {}, false}},
        AcceptCase{"EqualsInsideValue", {"--token=a=b"}, {}, {"8787", "a=b", {}, false}},
        AcceptCase{"LastValueWins",
                   {"--port", "1", "--port=2", "--version", "--version=false"},
                   {},
                   {"2", "", {}, false}},
        AcceptCase{"VersionThenLeftOver", {"--version", "false"}, {}, {"8787", "", {}, true}},
        AcceptCase{"BooleanSpellings", {"--version=T"}, {}, {"8787", "", {}, true}},
        AcceptCase{"DoubleDashEndsFlags", {"--", "--bogus"}, {}, {"8787", "", {}, false}},
        AcceptCase{"SingleDashEndsFlags", {"-", "--bogus"}, {}, {"8787", "", {}, false}},
        AcceptCase{"EmptyArgumentEndsFlags", {"", "--bogus"}, {}, {"8787", "", {}, false}},
        AcceptCase{"NonFlagEndsFlags", {"serve", "--port", "1"}, {}, {"8787", "", {}, false}},
        AcceptCase{"OriginTrimmedUnicode",
                   {"--origin", nbsp + "\t https://a.example " + ideographicSpace, "--origin", "  "},
                   {},
                   {"8787", "", {"https://a.example"}, false}},
        AcceptCase{"OriginKeepsComma",
                   {"--origin", "https://a, https://b"},
                   {},
                   {"8787", "", {"https://a, https://b"}, false}},
        AcceptCase{"EnvOriginsSplitAndFirst",
                   {"--origin", "https://c", "--origin=https://a"},
                   Env{{"VESK_PROXY_ORIGINS", " https://a ,, https://b,\t,"}},
                   {"8787", "", {"https://a", "https://b", "https://c"}, false}},
        AcceptCase{
            "EnvOriginsOnlySeparators", {}, Env{{"VESK_PROXY_ORIGINS", " , ,\n,"}}, {"8787", "", {}, false}},
        AcceptCase{"DuplicatesExactOnly",
                   {"--origin", "https://a", "--origin", "https://A", "--origin", "https://a/", "--origin",
                    "https://a"},
                   {},
                   {"8787", "", {"https://a", "https://A", "https://a/"}, false}}),
    [](const ::testing::TestParamInfo<AcceptCase>& p) { return p.param.name; });

TEST(SplitList, TrimsAndDropsEmptyPieces) {
  EXPECT_EQ(splitList(""), std::vector<std::string>{});
  // The blank after c is U+2003, trimmed like an ASCII one; the doubled and the trailing comma
  // each leave an empty piece, which is dropped.
  EXPECT_EQ(splitList(" a ,b,, c\u2003,"), (std::vector<std::string>{"a", "b", "c"}));
  // A zero-width space is no white space: it stays.
  EXPECT_EQ(splitList("\u200Bx"), (std::vector<std::string>{"\u200Bx"}));
}

// The entry of a lone line feed trims to nothing and is not added, so no stray separator appears
// between the two origins.
TEST(OriginList, StringJoinsEntries) {
  originList list;
  EXPECT_EQ(list.String(), "");
  list.Set(" https://a ");
  list.Set("\n");
  list.Set("https://b");
  EXPECT_EQ(list.String(), "https://a, https://b");
}

}  // namespace
}  // namespace vesk
