// The pieces of an AI session: body and line decoding, the tool's argument list, labels and
// cost from "result" lines, and the line reader.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "proxy/ai/session.h"

namespace vesk {
namespace {

// Both outcomes of "nothing useful in the body" must stay distinct: nullopt means the body was
// refused, while an empty aiRequest means it was accepted without values, as for "null" or "{}".
struct BodyCase {
  std::string name;
  std::string body;
  std::optional<aiRequest> expected;  // nullopt: not decodable
};

// Fills the first member, Prompt, and leaves the other three empty. A row built with it therefore
// also checks that no text ended up in the session id, the model or the directory.
aiRequest prompt(std::string text) {
  return {std::move(text), "", "", ""};
}

// Pins how lenient the body decoder is. Member names match in any case, unknown members are
// skipped, and bytes after the first value are ignored. Inside that value the JSON grammar is
// strict: a bad number or literal in a skipped member still refuses the whole body. Broken UTF-8
// and lone surrogates are no reason to refuse; they turn into U+FFFD.
TEST(AiRequestDecoding, Table) {
  // 100000 nested arrays inside a member the decoder has no use for. A decoder that recursed once
  // per bracket would need as many stack frames, so skipping must not depend on the depth.
  const std::string deepArray = std::string(100000, '[') + std::string(100000, ']');
  // In raw literals the backslash escapes reach the decoder unchanged; in ordinary ones the
  // compiler turns them into bytes. Some ordinary literals are split because a hex escape takes in
  // every hex digit that follows: "\xFF" and "b" written together would be one escape. Surrogate
  // pair, worked: d83d gives 0x3D * 0x400 = 0xF400, de00 adds 0x200, and with 0x10000 the result
  // is U+1F600, in UTF-8 F0 9F 98 80.
  const std::vector<BodyCase> cases = {
      {"empty", "", std::nullopt},
      {"white space only", " \r\n\t", std::nullopt},
      {"array", "[]", std::nullopt},
      {"text", R"("hi")", std::nullopt},
      {"number", "5", std::nullopt},
      {"null is an empty record", "null", aiRequest{}},
      {"empty object", "{}", aiRequest{}},
      {"empty prompt", R"({"prompt":""})", prompt("")},
      {"prompt as number", R"({"prompt":5})", std::nullopt},
      {"prompt as object", R"({"prompt":{"a":1}})", std::nullopt},
      {"prompt as boolean", R"({"prompt":true})", std::nullopt},
      {"all four", R"({"prompt":"p","sessionId":"s","model":"m","readDir":"/d"})",
       aiRequest{"p", "s", "m", "/d"}},
      {"names in any case", R"({"Prompt":"p","SESSIONID":"s","mOdEl":"m","READdir":"/d"})",
       aiRequest{"p", "s", "m", "/d"}},
      {"long s folds to s",
       "{\"prompt\":\"p\",\"\xC5\xBF"
       "essionId\":\"s\"}",
       aiRequest{"p", "s", "", ""}},
      {"dotless i is no i", "{\"prompt\":\"p\",\"sess\xC4\xB1onId\":\"s\"}", prompt("p")},
      {"escaped name", R"({"pr\u006Fmpt":"hi"})", prompt("hi")},
      {"session id as number", R"({"prompt":"hi","sessionId":7})", std::nullopt},
      {"null members", R"({"prompt":"hi","sessionId":null,"model":null,"readDir":null})", prompt("hi")},
      {"later duplicate wins", R"({"prompt":"a","prompt":"b"})", prompt("b")},
      {"later duplicate in other case wins", R"({"prompt":"a","PROMPT":"b"})", prompt("b")},
      {"later null leaves the value", R"({"prompt":"a","prompt":null})", prompt("a")},
      {"white space prompt kept", R"({"prompt":"  "})", prompt("  ")},
      {"nothing trimmed", R"({"prompt":" hi\n","model":" m "})", aiRequest{" hi\n", "", " m ", ""}},
      {"white space around", " \n{ \"prompt\" : \"hi\" } ", prompt("hi")},
      {"only the first value", R"({"prompt":"hi"}{"prompt":"x"})", prompt("hi")},
      {"garbage after the value", R"({"prompt":"hi"} and then [[[)", prompt("hi")},
      {"unfinished", R"({"prompt":"hi")", std::nullopt},
      {"trailing comma", R"({"prompt":"hi",})", std::nullopt},
      {"missing colon", R"({"prompt" "hi"})", std::nullopt},
      {"byte order mark", "\xEF\xBB\xBF{\"prompt\":\"hi\"}", std::nullopt},
      {"unknown members of every kind",
       R"({"x":[1,-0.5e+10,{"a":[true,false,null,"s"]},{}],"prompt":"hi","y":{"z":[]}})", prompt("hi")},
      {"deep nesting in an unknown member", "{\"x\":" + deepArray + R"(,"prompt":"hi"})", prompt("hi")},
      {"bad literal in an unknown member", R"({"x":tru,"prompt":"hi"})", std::nullopt},
      {"leading zero", R"({"x":01,"prompt":"hi"})", std::nullopt},
      {"bare point", R"({"x":1.,"prompt":"hi"})", std::nullopt},
      {"point first", R"({"x":.5,"prompt":"hi"})", std::nullopt},
      {"raw control character", "{\"prompt\":\"a\tb\"}", std::nullopt},
      {"unknown escape", R"({"prompt":"\x41"})", std::nullopt},
      {"short unicode escape", R"({"prompt":"\u41"})", std::nullopt},
      {"escapes", R"({"prompt":"\"\\\/\b\f\n\r\t\u00e9"})", prompt("\"\\/\b\f\n\r\t\xC3\xA9")},
      {"invalid byte",
       "{\"prompt\":\"a\xFF"
       "b\"}",
       prompt("a\xEF\xBF\xBD"
              "b")},
      {"cut sequence: one U+FFFD per byte", "{\"prompt\":\"\xE2\x82\"}", prompt("\xEF\xBF\xBD\xEF\xBF\xBD")},
      {"encoded surrogate", "{\"prompt\":\"\xED\xA0\x80\"}", prompt("\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD")},
      {"valid UTF-8 kept", "{\"prompt\":\"\xF0\x9F\x98\x80\"}", prompt("\xF0\x9F\x98\x80")},
      {"surrogate pair", R"({"prompt":"\ud83d\ude00"})", prompt("\xF0\x9F\x98\x80")},
      {"lone high surrogate", R"({"prompt":"\ud800x"})", prompt("\xEF\xBF\xBDx")},
      {"lone high surrogate at the end", R"({"prompt":"\ud800"})", prompt("\xEF\xBF\xBD")},
      {"high surrogate before a letter escape", R"({"prompt":"\ud800\u0041"})",
       prompt("\xEF\xBF\xBD"
              "A")},
      {"high surrogate before a pair", R"({"prompt":"\ud800\ud83d\ude00"})",
       prompt("\xEF\xBF\xBD\xF0\x9F\x98\x80")},
      {"lone low surrogate", R"({"prompt":"\udc00"})", prompt("\xEF\xBF\xBD")},
  };
  for (const BodyCase& c : cases) {
    const std::optional<aiRequest> got = decodeAiRequest(c.body);
    // Must be an ASSERT: the block below reads through c.expected, which is only valid if both
    // sides agree on having a value. A mismatch ends the test, so later rows are not run.
    ASSERT_EQ(got.has_value(), c.expected.has_value()) << c.name;
    if (got) {
      // Compared member by member, so a failure shows which one differs, and the remaining members
      // are still checked.
      EXPECT_EQ(got->Prompt, c.expected->Prompt) << c.name;
      EXPECT_EQ(got->SessionID, c.expected->SessionID) << c.name;
      EXPECT_EQ(got->Model, c.expected->Model) << c.name;
      EXPECT_EQ(got->ReadDir, c.expected->ReadDir) << c.name;
    }
  }
}

// Stricter than the body decoder at the end of the input: white space may follow the value, but "
// x" or a second "{}" refuses the line. Costs must fit a double. 1e400 overflows and is refused,
// whereas 1e-400 is too small and becomes 0. Absent and null members keep their defaults.
TEST(StreamLineDecoding, Table) {
  struct Case {
    std::string line;
    std::optional<streamLine> expected;
  };
  const std::vector<Case> cases = {
      {R"({"type":"result","session_id":"abc","total_cost_usd":0.5})", streamLine{"result", "abc", 0.5}},
      {R"({"TYPE":"result","Session_ID":"abc","Total_Cost_USD":2})", streamLine{"result", "abc", 2}},
      {R"({"type":"result"}  )", streamLine{"result", "", 0}},
      {"null", streamLine{}},
      {R"({"type":"result"} x)", std::nullopt},
      {R"({"type":"result"}{})", std::nullopt},
      {R"({"type":"result","total_cost_usd":"0.5"})", std::nullopt},
      {R"({"type":"result","total_cost_usd":true})", std::nullopt},
      {R"({"type":5})", std::nullopt},
      {R"({"type":"result","session_id":["a"]})", std::nullopt},
      {R"({"type":"result","total_cost_usd":1e400})", std::nullopt},
      {R"({"type":"result","total_cost_usd":-1e400})", std::nullopt},
      {R"({"type":"result","total_cost_usd":1e-400})", streamLine{"result", "", 0}},
      {R"({"type":"result","total_cost_usd":0.0000001e-400})", streamLine{"result", "", 0}},
      {R"({"type":"result","total_cost_usd":-2.5E-1})", streamLine{"result", "", -0.25}},
      {R"({"type":"result","total_cost_usd":null})", streamLine{"result", "", 0}},
      {"not json", std::nullopt},
      {"", std::nullopt},
      {"[]", std::nullopt},
  };
  for (const Case& c : cases) {
    const std::optional<streamLine> got = decodeStreamLine(c.line);
    ASSERT_EQ(got.has_value(), c.expected.has_value()) << c.line;
    if (got) {
      EXPECT_EQ(got->Type, c.expected->Type) << c.line;
      EXPECT_EQ(got->SessionID, c.expected->SessionID) << c.line;
      // Exact comparison of doubles is fine here, since 0.5, 2, -0.25 and 0 have exact binary
      // forms.
      EXPECT_EQ(got->Cost, c.expected->Cost) << c.line;
    }
  }
}

// Three optional members, each empty or set, give 2 * 2 * 2 = 8 rows; two more rows use awkward
// values. The order is fixed: resume, model, directory, tools, then "--" and the prompt. The tool
// list is "Read" when a directory is given and an empty string otherwise.
TEST(ClaudeArguments, EveryCombinationOfOptionalMembers) {
  const std::vector<std::string> head = {"-p", "--output-format", "stream-json", "--verbose",
                                         "--include-partial-messages"};
  // Prepends the arguments common to all rows, so a row states only what depends on its request.
  // The tail's empty string after "--allowed-tools" is an element of its own and has to appear in
  // the result; without it "--" would directly follow that option.
  const auto with = [&head](std::vector<std::string> tail) {
    std::vector<std::string> all = head;
    all.insert(all.end(), tail.begin(), tail.end());
    return all;
  };
  struct Case {
    aiRequest request;
    std::vector<std::string> expected;
  };
  const std::vector<Case> cases = {
      {{"hi", "", "", ""}, with({"--allowed-tools", "", "--", "hi"})},
      {{"hi", "s1", "", ""}, with({"--resume=s1", "--allowed-tools", "", "--", "hi"})},
      {{"hi", "", "m1", ""}, with({"--model=m1", "--allowed-tools", "", "--", "hi"})},
      {{"hi", "", "", "/d"}, with({"--add-dir=/d", "--allowed-tools", "Read", "--", "hi"})},
      {{"hi", "s1", "m1", ""}, with({"--resume=s1", "--model=m1", "--allowed-tools", "", "--", "hi"})},
      {{"hi", "s1", "", "/d"}, with({"--resume=s1", "--add-dir=/d", "--allowed-tools", "Read", "--", "hi"})},
      {{"hi", "", "m1", "/d"}, with({"--model=m1", "--add-dir=/d", "--allowed-tools", "Read", "--", "hi"})},
      {{"hi", "s1", "m1", "/d"},
       with({"--resume=s1", "--model=m1", "--add-dir=/d", "--allowed-tools", "Read", "--", "hi"})},
      // Values that look like options stay attached or behind "--"; nothing is trimmed.
      {{"--dangerously-skip-permissions", "--verbose", "-x", "--allowed-tools=Bash"},
       with({"--resume=--verbose", "--model=-x", "--add-dir=--allowed-tools=Bash", "--allowed-tools", "Read",
             "--", "--dangerously-skip-permissions"})},
      {{" two words ", "a b", "", ""}, with({"--resume=a b", "--allowed-tools", "", "--", " two words "})},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(claudeArguments(c.request), c.expected) << c.request.Prompt << "|" << c.request.SessionID;
    // With the prompt on standard input: the same list, less "--" and the prompt.
    const std::vector<std::string> withoutPrompt(c.expected.begin(), c.expected.end() - 2);
    // Cutting two elements off the end relies on every row ending in "--" and the prompt. A new
    // row must keep that ending, or this comparison checks the wrong list.
    EXPECT_EQ(claudeArguments(c.request, PromptPlace::input), withoutPrompt)
        << c.request.Prompt << "|" << c.request.SessionID;
  }
}

// The start label comes from the id given at construction, the end label from the latest accepted
// "result" line with a non-empty id. Each accepted result also sets the cost, so one without a
// cost puts it back to 0. A line that does not decode changes neither: with the cost as text, its
// id is dropped as well. The type must be exactly "result", although member names match in any
// case.
TEST(SessionTally, LabelsAndCost) {
  struct Case {
    std::string name;
    std::string sessionId;
    std::vector<std::string> lines;
    std::string startLabel;
    std::string endLabel;
    double cost;
  };
  // Labels keep at most 8 bytes, not 8 characters. In the last row five two-byte characters make
  // 10 bytes, and the cut leaves four of them; counting characters would have kept all five.
  const std::vector<Case> cases = {
      {"new, no result", "", {R"({"type":"assistant","session_id":"zzzzzzzzzz"})"}, "new", "new", 0},
      {"resumed, no result", "0123456789abc", {}, "01234567", "01234567", 0},
      {"short id kept whole", "abc", {}, "abc", "abc", 0},
      {"result sets label and cost",
       "",
       {R"({"type":"result","session_id":"abcdefghij","total_cost_usd":0.5})"},
       "new",
       "abcdefgh",
       0.5},
      {"the last result decides the cost; an empty id keeps the label",
       "",
       {R"({"type":"result","session_id":"abcdefghij","total_cost_usd":0.5})",
        R"({"type":"result","session_id":""})"},
       "new",
       "abcdefgh",
       0},
      {"a later id replaces the label",
       "old-session",
       {R"({"type":"result","session_id":"first-id"})", R"({"type":"result","session_id":"second-id"})"},
       "old-sess",
       "second-i",
       0},
      {"cost as text changes nothing",
       "",
       {R"({"type":"result","session_id":"aaaaaaaaaa","total_cost_usd":0.25})",
        R"({"type":"result","session_id":"bbbbbbbbbb","total_cost_usd":"0.5"})"},
       "new",
       "aaaaaaaa",
       0.25},
      {"Result is no result",
       "",
       {R"({"type":"Result","session_id":"bbbbbbbbbb","total_cost_usd":0.5})"},
       "new",
       "new",
       0},
      {"result with trailing text changes nothing",
       "",
       {R"({"type":"result","session_id":"bbbbbbbbbb","total_cost_usd":0.5} x)"},
       "new",
       "new",
       0},
      {"label cut by bytes",
       "",
       {"{\"type\":\"result\",\"session_id\":\"\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\"}"},
       "new",
       "\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9",
       0},
  };
  for (const Case& c : cases) {
    SessionTally tally(c.sessionId);
    for (const std::string& line : c.lines) {
      tally.take(line);
    }
    // Read after the lines were taken, so this also shows that results leave the start label
    // alone: "old-sess" stays while the end label becomes "second-i".
    EXPECT_EQ(tally.startLabel(), c.startLabel) << c.name;
    EXPECT_EQ(tally.endLabel(), c.endLabel) << c.name;
    EXPECT_EQ(tally.cost(), c.cost) << c.name;
  }
}

// Feeds `output` to a LineReader in pieces of `piece` bytes, as reads from a pipe would come.
std::vector<std::string> splitLines(std::string_view output, std::size_t piece) {
  // The order of calls the reader expects: room, a write into it, received with the number of
  // bytes written, then nextLine until it has nothing more. lastLine comes once, after the end of
  // the output.
  LineReader reader;
  std::vector<std::string> lines;
  // As in the session, room is asked for before every read, the one that finds the end too.
  while (true) {
    const std::span<char> room = reader.room();
    // An empty span means that the buffer is full and may not grow. Lines found earlier stay in
    // the result, with the marker after them.
    if (room.empty()) {
      lines.emplace_back("<too long>");
      return lines;
    }
    if (output.empty()) {
      break;
    }
    // Limited by the room as well as by the piece, so the copy cannot run past the span. `piece`
    // must be at least 1: with 0 the output would not shrink and the loop would not end.
    const std::size_t count = std::min({piece, room.size(), output.size()});
    output.copy(room.data(), count);
    output.remove_prefix(count);
    reader.received(count);
    // One read can complete several lines, so they are drained before asking for room again. Each
    // is copied into its own string before the reader is used further.
    while (const auto line = reader.nextLine()) {
      lines.emplace_back(*line);
    }
  }
  // Whatever follows the last line feed comes out here, with a line feed added: "a\r\nb" ends in
  // "b\n". Output that is empty or ends in a line feed yields nothing more.
  if (const auto last = reader.lastLine()) {
    lines.emplace_back(*last);
  }
  return lines;
}

// Lines come out ending in "\n". Just one carriage return directly before the line feed, or at the
// very end of the output, is dropped: "a\r\r\n" becomes "a\r\n", and the one inside "a\rb\n"
// stays.
TEST(LineReader, SplitsLinesWhateverThePieces) {
  struct Case {
    std::string output;
    std::vector<std::string> lines;
  };
  const std::vector<Case> cases = {
      {"a\r\nb", {"a\n", "b\n"}},
      {"a\nb\n", {"a\n", "b\n"}},
      {"\n\n", {"\n", "\n"}},
      {"\r\n", {"\n"}},
      {"a\rb\n", {"a\rb\n"}},
      {"a\r\r\n", {"a\r\n"}},
      {"last\r", {"last\n"}},
      {"\r", {"\n"}},
      {"not json\n{\"type\":\"x\"}\n", {"not json\n", "{\"type\":\"x\"}\n"}},
      {"", {}},
  };
  for (const Case& c : cases) {
    // Tries each cut size, so that "\r" and "\n" also arrive in different reads: "a\r\nb" in
    // pieces of 2 comes as "a\r" and "\nb". The extra size beyond the length gives the empty
    // output one pass too.
    for (std::size_t piece = 1; piece <= c.output.size() + 1; ++piece) {
      EXPECT_EQ(splitLines(c.output, piece), c.lines) << c.output << " in pieces of " << piece;
    }
  }
}

TEST(LineReader, GrowsByDoublingToEightMiB) {
  LineReader reader;
  // Asking for room without reporting any bytes must not use the buffer up: the loop asks again,
  // and the first capacity it records is still 65536.
  EXPECT_EQ(reader.room().size(), firstLineBuffer);
  std::vector<std::size_t> sizes;
  // The bound only keeps the test finite should the reader go on growing. Eight sizes are
  // expected, so the ninth request has to return an empty span.
  for (int i = 0; i < 20; ++i) {
    const std::span<char> room = reader.room();
    if (room.empty()) {
      break;
    }
    // Taken after the call to room, so that any growth made by that call is counted.
    sizes.push_back(reader.capacity());
    // Filling the whole span without a line feed leaves no line to hand out, so the next request
    // finds the buffer full and must grow it or give up.
    std::ranges::fill(room, 'x');
    reader.received(room.size());
    EXPECT_FALSE(reader.nextLine().has_value());
  }
  // 65536 doubled seven times is 8388608, which is 8 MiB.
  const std::vector<std::size_t> doubling = {65536,   131072,  262144,  524288,
                                             1048576, 2097152, 4194304, 8388608};
  EXPECT_EQ(sizes, doubling);
}

// The limit counts the line end: longestLine - 1 characters and a line feed are exactly
// longestLine bytes, the most that fits.
TEST(LineReader, TheLongestLineWithItsLineEnd) {
  const std::string fits = std::string(longestLine - 1, 'x') + "\n";
  const std::vector<std::string> whole = splitLines(fits + "next\n", 1 << 20);
  // An ASSERT, because the two lines are indexed next.
  ASSERT_EQ(whole.size(), 2U);
  EXPECT_EQ(whole[0], fits);
  EXPECT_EQ(whole[1], "next\n");
  // With a carriage return the line itself must be one byte shorter.
  EXPECT_EQ(splitLines(std::string(longestLine - 2, 'x') + "\r\n", 1 << 20),
            std::vector<std::string>{std::string(longestLine - 2, 'x') + "\n"});
  // Here the characters and the carriage return already make longestLine bytes, so the buffer is
  // full before the line feed arrives.
  EXPECT_EQ(splitLines(std::string(longestLine - 1, 'x') + "\r\n", 1 << 20),
            std::vector<std::string>{"<too long>"});
  // The short line is handed out first and does not count against the long one. The parentheses
  // around the expected vector keep the macro from splitting its arguments at the comma between
  // the braces.
  EXPECT_EQ(splitLines("a\n" + std::string(longestLine, 'x') + "\n", 1 << 20),
            (std::vector<std::string>{"a\n", "<too long>"}));
  // A last piece without a line feed needs the room of one.
  EXPECT_EQ(splitLines(std::string(longestLine - 1, 'x'), 1 << 20),
            std::vector<std::string>{std::string(longestLine - 1, 'x') + "\n"});
  // One byte more than the row above. The buffer is full, and since room is requested before the
  // end is noticed, the line counts as too long although nothing follows it.
  EXPECT_EQ(splitLines(std::string(longestLine, 'x'), 1 << 20), std::vector<std::string>{"<too long>"});
}

}  // namespace
}  // namespace vesk
