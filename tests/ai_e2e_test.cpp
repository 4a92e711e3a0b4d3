// The /ai route of the running proxy over real sockets, with the stand-in claude following
// the script in each prompt.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "proxy/main/common/console.h"
#include "proxy/main/transport/json_reply.h"
#include "stand_in/digest.h"
#include "stand_in/stand_in.h"
#include "support/ai_stream.h"
#include "support/proxy_process.h"
#include "support/uninterrupted.h"

namespace vesk::test {
namespace {

using namespace std::chrono_literals;
using Headers = std::vector<std::pair<std::string, std::string>>;

// The same value goes to the proxy as `--token` in `start` and comes back from the page as
// `X-Vesk-Token` in `pageHeaders`, so the two sides agree without a second copy.
const std::string token = "ai-test-token-0123456789";
const std::string pageOrigin = "http://localhost:5173";
// Three bytes in UTF-8. The length limits on error texts below are counted in bytes and leave this
// mark out: a text cut to 499 bytes plus this is 502 bytes on the wire.
const std::string ellipsis = "\xE2\x80\xA6";
// Separates the label, duration, cost and reason of a session's last log line. Its own spaces are
// part of it, so callers add none.
const std::string dot = " \xC2\xB7 ";

Headers pageHeaders() {
  return {{"Origin", pageOrigin}, {"X-Vesk-Token", token}};
}

// The request body for a prompt that makes the stand-in follow `steps`.
std::string scriptBody(const std::vector<std::string>& steps, const JsonObject& more = {}) {
  // The extra members are copied first and the prompt set after them, so a "prompt" in `more`
  // would be replaced by the script.
  JsonObject body = more;
  body["prompt"] = standInScript(steps);
  return jsonText(body);
}

// Compared below with whole reply bodies, or appended straight to the lines relayed before it, so
// the text has to match to the byte, line end included.
std::string errorLine(const std::string& message) {
  return jsonText({{"error", message}, {"type", "error"}});
}

// `normalizedLog` blanks the time of day, and "HH:MM:SS" is what stands there afterwards. A
// duration inside `detail` is likewise written as "D" by the callers.
std::string aiLog(const std::string& status, const std::string& detail) {
  return logLine("HH:MM:SS", "ai", status, detail) + "\n";
}

// A proxy whose PATH holds only the stand-in, with the log text of each session at hand.
class AiRoute : public ::testing::Test {
 protected:
  void SetUp() override { start(standInDir); }

  void start(const std::string& searchPath, const Environment& extra = {}) {
    Environment variables = standInVariables("version", runs);
    variables["PATH"] = searchPath;
    variables.insert(extra.begin(), extra.end());
    proxy = std::make_unique<ProxyProcess>(std::vector<std::string>{"--token", token},
                                           cleanEnvironment(variables));
    ASSERT_TRUE(proxy->ready()) << proxy->err();
    ASSERT_TRUE(proxy->waitForOut("/ai\n"));
    mark = proxy->out().size();
  }

  // The log text written since the last call, once it equals `expected` or after a generous
  // bound; time of day and durations blanked.
  std::string logSince(const std::string& expected) {
    // A log line may be printed slightly after the page has its reply, so the output is polled
    // every 10 ms until it matches. At the time limit the text is returned as it stands, and the
    // caller's comparison then shows the difference. Text beyond `expected` is a mismatch too, so
    // an extra log line makes a test fail.
    const auto until = std::chrono::steady_clock::now() + 10s;
    std::string text;
    while (true) {
      text = normalizedLog(proxy->out().substr(mark));
      if (text == expected || std::chrono::steady_clock::now() >= until) {
        break;
      }
      std::this_thread::sleep_for(10ms);
    }
    // Advances by the raw output's length, not by that of `text`: blanking times and durations can
    // change the length, and `mark` is an offset into the raw output.
    mark += proxy->out().substr(mark).size();
    return text;
  }

  // Runs one session to the end of its reply.
  std::unique_ptr<AiStream> run(const std::string& body) {
    // The checks are EXPECT and not ASSERT because a fatal assertion can only return from a
    // function without a result. The stream is returned even after a failed check, so callers can
    // still look at its status and body.
    auto stream = std::make_unique<AiStream>(proxy->port(), body, pageHeaders());
    EXPECT_TRUE(stream->sent());
    EXPECT_TRUE(stream->finish()) << stream->body();
    return stream;
  }

  ScratchDir scratch;
  const std::string runs = scratch.file("runs");
  std::unique_ptr<ProxyProcess> proxy;
  // Offset into the proxy's raw output up to which the log has already been checked.
  std::size_t mark = 0;
};

TEST_F(AiRoute, StreamsEveryLineAsWritten) {
  struct Case {
    std::string name;
    std::vector<std::string> steps;
    std::string body;
  };
  const std::vector<Case> cases = {
      {"CR LF and a last piece without line feed", {R"(out a\r\nb)"}, "a\nb\n"},
      {"empty lines", {R"(out \n\n)"}, "\n\n"},
      {"no output", {}, ""},
      {"not JSON and not UTF-8, relayed as they are",
       {R"(out not json\n\xff\xfe{\n)"},
       "not json\n\xff\xfe{\n"},
      {"a CR inside a line stays; one at the very end goes", {R"(out a\rb\nc\r)"}, "a\rb\nc\n"},
      {"pauses between and inside lines",
       {R"(out one\n)", "sleep 50", "out par", "sleep 50", R"(out tial\n)"},
       "one\npartial\n"},
      {"JSON lines unchanged",
       {R"(out {"type":"system", "x" : [1, 2]}\n{"type":"assistant"}\r\n)"},
       "{\"type\":\"system\", \"x\" : [1, 2]}\n{\"type\":\"assistant\"}\n"},
  };
  // The cases run one after another on the same proxy. `logSince` moves the mark on at the end of
  // each, so one case's log lines are not counted in the next.
  for (const Case& c : cases) {
    const auto stream = run(scriptBody(c.steps));
    EXPECT_EQ(stream->status(), 200U) << c.name;
    EXPECT_EQ(stream->header("Content-Type"), "application/x-ndjson") << c.name;
    EXPECT_EQ(stream->header("Cache-Control"), "no-cache") << c.name;
    EXPECT_EQ(stream->header("Access-Control-Allow-Origin"), pageOrigin) << c.name;
    EXPECT_EQ(stream->header("Vary"), "Origin") << c.name;
    EXPECT_EQ(stream->body(), c.body) << c.name;
    // The expected log is passed twice on purpose: the argument tells `logSince` when it may stop
    // waiting, the second is what the result is compared with.
    EXPECT_EQ(logSince(aiLog("start", "new session") + aiLog("done", "new" + dot + "D")),
              aiLog("start", "new session") + aiLog("done", "new" + dot + "D"))
        << c.name;
  }
}

TEST_F(AiRoute, EachLineReachesThePageBeforeTheNextIsWritten) {
  // The tool holds its second line until the test lets it go: the first must have arrived.
  const std::string hold = scratch.file("hold");
  // The file must exist before the request is sent, or the tool could reach its "hold" step, find
  // nothing to wait for and write the second line early.
  std::ofstream(hold).put('x');
  AiStream stream(proxy->port(), scriptBody({R"(out {"type":"system"}\n)", "hold " + hold, R"(out two\n)"}),
                  pageHeaders());
  ASSERT_TRUE(stream.waitForBody("{\"type\":\"system\"}\n"));
  EXPECT_EQ(stream.status(), 200U);
  // With the file still in place the tool cannot have ended, so a reply that is complete here
  // would have been cut short.
  EXPECT_FALSE(stream.complete());
  std::filesystem::remove(hold);
  ASSERT_TRUE(stream.finish());
  EXPECT_EQ(stream.body(), "{\"type\":\"system\"}\ntwo\n");
}

// The raw reply of one /ai request with its chunks taken apart as they arrive: the framing
// on the wire, which a parser of the body would hide.
class RawChunks {
 public:
  // Sends the whole request at once; a failure is kept in `sent_` for the test to assert on, as a
  // constructor has no result.
  RawChunks(unsigned short port, const std::string& body) : connection_(port) {
    sent_ = connection_.sendRaw(requestText("POST", "/ai", pageHeaders(), body));
  }

  [[nodiscard]] bool sent() const { return sent_; }
  [[nodiscard]] const std::string& head() const { return head_; }
  // The data of every chunk so far, the closing empty chunk left out.
  [[nodiscard]] const std::vector<std::string>& chunks() const { return chunks_; }
  [[nodiscard]] bool ended() const { return ended_; }

  // Reads until `count` chunks (or the closing one) have arrived; false when they did not
  // within `limit`, or the framing was broken.
  bool waitForChunks(std::size_t count, std::chrono::milliseconds limit = 20s) {
    // One deadline covers the whole wait: each round polls only for the time that is left, so a
    // reply trickling in byte by byte cannot stretch it.
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (chunks_.size() < count && !ended_) {
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      pollfd watch{connection_.fd(), POLLIN, 0};
      // The remaining time is checked before it is used as a timeout, because poll(2) takes a
      // negative timeout as no limit at all.
      if (left.count() <= 0 || pollFor(&watch, 1, static_cast<int>(left.count())) <= 0) {
        return false;
      }
      char piece[65536];
      const ssize_t got = uninterrupted([&] { return ::recv(connection_.fd(), piece, sizeof piece, 0); });
      // Zero means that the proxy closed the connection. As the loop is still running, the closing
      // chunk has not come, so the reply counts as broken.
      if (got <= 0) {
        return false;
      }
      pending_.append(piece, static_cast<std::size_t>(got));
      if (!takeChunks()) {
        return false;
      }
    }
    return chunks_.size() >= count || ended_;
  }

 private:
  // Takes the head and every complete chunk from what has arrived; false on broken framing.
  bool takeChunks() {
    // An empty `head_` means that the head is still awaited. The four bytes of the blank line stay
    // with the head, so a search in it can include the CR LF of its last header.
    if (head_.empty()) {
      const std::size_t end = pending_.find("\r\n\r\n");
      if (end == std::string::npos) {
        return true;
      }
      head_ = pending_.substr(0, end + 4);
      pending_.erase(0, end + 4);
    }
    while (!ended_) {
      const std::size_t lineEnd = pending_.find("\r\n");
      if (lineEnd == std::string::npos) {
        return true;
      }
      std::size_t size = 0;
      const auto [rest, error] = std::from_chars(pending_.data(), pending_.data() + lineEnd, size, 16);
      if (error != std::errc() || rest != pending_.data() + lineEnd) {
        return false;
      }
      // Size line, CR LF, data and CR LF must all be there before anything is taken. For the
      // ten-byte chunk above that is 1 + 2 + 10 + 2 = 15 bytes; with fewer, the bytes stay in
      // `pending_` and the size line is parsed again after the next read.
      if (pending_.size() < lineEnd + 2 + size + 2) {
        return true;
      }
      if (pending_.compare(lineEnd + 2 + size, 2, "\r\n") != 0) {
        return false;
      }
      // The closing chunk is "0", CR LF, CR LF: five bytes and no data. It sets the flag instead
      // of adding an empty string, so `chunks` holds data only.
      if (size == 0) {
        ended_ = true;
      } else {
        chunks_.push_back(pending_.substr(lineEnd + 2, size));
      }
      pending_.erase(0, lineEnd + 2 + size + 2);
    }
    return true;
  }

  Connection connection_;
  bool sent_ = false;
  bool ended_ = false;
  // Bytes received but not yet taken; between reads it starts either inside the head or at a
  // chunk's size line, never in the middle of a chunk's data.
  std::string pending_;
  std::string head_;
  std::vector<std::string> chunks_;
};

TEST_F(AiRoute, ManyLinesOfOneReadGoOutAsChunksOfTheirOwn) {
  // 200 lines in one write of the tool, small enough for the pipe to hand over whole; then
  // the tool waits until the page has them all.
  std::vector<std::string> lines;
  std::string step = "out ";
  // Counting from 1000 gives the lines one length, ten bytes, so the write is 2000 bytes in total,
  // below the 4096 that a Linux pipe keeps together in one write.
  for (int i = 0; i < 200; ++i) {
    lines.push_back("line " + std::to_string(1000 + i) + "\n");
    step += "line " + std::to_string(1000 + i) + "\\n";
  }
  const std::string hold = scratch.file("hold");
  std::ofstream(hold).put('x');
  RawChunks reply(proxy->port(), scriptBody({step, "hold " + hold, R"(out tail\n)"}));
  ASSERT_TRUE(reply.sent());
  ASSERT_TRUE(reply.waitForChunks(lines.size())) << reply.chunks().size() << " chunks";
  EXPECT_NE(reply.head().find("Transfer-Encoding: chunked\r\n"), std::string::npos) << reply.head();
  // Compares chunk by chunk, not the joined text: two lines sent in one chunk, or one line split
  // over two, would fail here although the body would be the same.
  EXPECT_EQ(reply.chunks(), lines);
  EXPECT_FALSE(reply.ended());
  std::filesystem::remove(hold);
  // Only 201 data chunks will ever come, the 200 lines and the tail. Asking for 202 therefore
  // cannot be met by the count, and the wait goes on until the closing chunk sets `ended_`.
  ASSERT_TRUE(reply.waitForChunks(lines.size() + 2));
  lines.emplace_back("tail\n");
  EXPECT_EQ(reply.chunks(), lines);
  EXPECT_TRUE(reply.ended());
  const std::string expected = aiLog("start", "new session") + aiLog("done", "new" + dot + "D");
  EXPECT_EQ(logSince(expected), expected);
}

// What the stand-in's "flood BYTES FILE" writes: numbered lines of 1024 bytes.
std::string floodText(std::size_t bytes) {
  std::string text;
  text.reserve(bytes);
  // Only whole lines are written: a remainder below 1024 bytes is dropped. The floods compared
  // here are multiples of it, so 64 MiB gives exactly 65536 lines.
  for (std::size_t line = 0; line < bytes / 1024; ++line) {
    std::array<char, 16> number{};
    static_cast<void>(std::snprintf(number.data(), number.size(), "%08zu ", line));
    text += number.data();
    // Earlier lines are exactly 1024 bytes long, so the remainder is the length of the number just
    // added: eight digits and a space, 9. That gives 1014 letters, and the line feed makes 9 +
    // 1014 + 1 = 1024.
    text.append(1023 - text.size() % 1024, 'y');
    text += '\n';
  }
  return text;
}

// The bytes the flooding tool has written so far, as it keeps them in `file`.
std::size_t floodProgress(const std::string& file) {
  std::ifstream in(file);
  // Stays zero while the file is missing or empty, which callers take as "the tool has not begun
  // writing".
  std::size_t written = 0;
  in >> written;
  return written;
}

TEST_F(AiRoute, SlowPageHoldsTheToolBack) {
  // Four times what may be held on the way, so a tool that is not held back shows clearly as more
  // than `held`.
  constexpr std::size_t flood = std::size_t{64} << 20;
  // Socket buffers, the pipe and the session's one buffer hold a few MiB at most.
  constexpr std::size_t held = std::size_t{16} << 20;
  const std::string progress = scratch.file("progress");
  AiStream stream(proxy->port(), scriptBody({"flood " + std::to_string(flood) + " " + progress}),
                  pageHeaders());
  ASSERT_TRUE(stream.sent());
  // The page reads nothing until the tool's progress has come to rest (unchanged for half a
  // second), which it must do far short of the flood.
  std::size_t written = 0;
  // Ten equal readings in a row, 50 ms apart, make the half second. A reading of zero does not
  // count, or a tool that is slow to start would pass for one at rest. The 400 rounds bound the
  // wait to about 20 seconds.
  int unchanged = 0;
  for (int i = 0; i < 400 && unchanged < 10; ++i) {
    std::this_thread::sleep_for(50ms);
    const std::size_t now = floodProgress(progress);
    unchanged = now == written && now > 0 ? unchanged + 1 : 0;
    written = now;
  }
  EXPECT_EQ(unchanged, 10) << "the tool never came to rest; it wrote " << written << " bytes";
  EXPECT_GT(written, 0U);
  EXPECT_LE(written, held) << "the tool got this far while the page read nothing";
  // Then the page reads on and gets all of it, in order.
  ASSERT_TRUE(stream.finish(120s));
  EXPECT_EQ(floodProgress(progress), flood);
  EXPECT_EQ(stream.body().size(), flood);
  // Compared inside EXPECT_TRUE so that a mismatch prints the message and not two texts of 64 MiB.
  EXPECT_TRUE(stream.body() == floodText(flood)) << "the relayed flood differs from what the tool wrote";
  const std::string expected = aiLog("start", "new session") + aiLog("done", "new" + dot + "D");
  EXPECT_EQ(logSince(expected), expected);
}

// A page that leaves while the tool floods its output, having read some of it or none: the
// tool is killed at once, far short of the flood, and the loop is free for other pages again
// (one loop, so they share it with the relay).
TEST_F(AiRoute, PageGoingAwayMidFloodKillsTheToolAtOnce) {
  // The proxy from `SetUp` must go before another is started with different variables.
  proxy.reset();
  start(standInDir, {{"VESK_TEST_LOOPS", "1"}});
  constexpr std::size_t flood = std::size_t{1} << 30;
  for (const bool readSome : {true, false}) {
    const std::string name = readSome ? "after reading some" : "with nothing read";
    // Clears the version probe's record in the first round and the previous session's in the
    // second, so that exactly one pid is expected below.
    std::filesystem::remove(runs);
    // The two rounds need a progress file each: the second would otherwise read the first one's
    // leftover count and stop waiting before its own tool had written anything.
    const std::string progress = scratch.file(readSome ? "read-some" : "read-none");
    AiStream stream(proxy->port(), scriptBody({"flood " + std::to_string(flood) + " " + progress}),
                    pageHeaders());
    ASSERT_TRUE(stream.sent()) << name;
    if (readSome) {
      ASSERT_TRUE(stream.waitForBody("00000100 ")) << name;
    } else {
      // Until the page's socket holds unread bytes: its close then resets the connection.
      for (int i = 0; i < 1000 && floodProgress(progress) < (std::size_t{1} << 20); ++i) {
        std::this_thread::sleep_for(10ms);
      }
    }
    const std::vector<pid_t> pids = recordedPids(runs);
    ASSERT_EQ(pids.size(), 1U) << name;
    stream.close();
    EXPECT_TRUE(waitEnded(pids[0], 60s)) << name;
    // An eighth of the 1 GiB flood, 128 MiB, leaves room for what was written before the page left
    // and until the kill, yet is far from a run to the end.
    EXPECT_LT(floodProgress(progress), flood / 8) << name << ": the tool was not killed when the page left";
    // Answered by the same single loop that was relaying the flood, so a reply shows that the
    // relay no longer occupies it. Its log line is part of the expected text below, after the
    // "stopped" line.
    const auto health = httpRequest(proxy->port(), "GET", "/health");
    EXPECT_TRUE(health && health->status == 200U) << name;
    const std::string expected = aiLog("start", "new session") +
                                 aiLog("stopped", "new" + dot + "D" + dot + "tab closed") +
                                 logLine("HH:MM:SS", "check", "200", "/health") + "\n";
    EXPECT_EQ(logSince(expected), expected) << name;
  }
}

TEST_F(AiRoute, EndLineLabelsAndCost) {
  struct Case {
    std::string name;
    std::vector<std::string> steps;
    std::string sessionId;
    std::string start;
    std::string end;
  };
  // Deliberately an unfinished JSON object: each case appends the remaining members, the closing
  // brace and, where wanted, the line end.
  const std::string result = R"(out {"type":"result")";
  // A label is the first eight bytes of a session id, or "new" without one. Two results show how
  // the parts combine: the first gives "abcdefghij" and 0.5, the second an empty id and no cost.
  // The label stays "abcdefgh", since an empty id does not replace it, but the cost is gone, since
  // the last result decides it. A cost of the wrong type voids the whole line, so even its id is
  // not used.
  const std::vector<Case> cases = {
      {"new session without result", {R"(out {"type":"assistant"}\n)"}, "", "new session", "new" + dot + "D"},
      {"resumed session without result", {}, "resumed-session-id", "resume resumed-", "resumed-" + dot + "D"},
      {"the last result decides the cost",
       {result + R"(,"session_id":"abcdefghij","total_cost_usd":0.5}\n)", result + R"(,"session_id":""}\n)"},
       "",
       "new session",
       "abcdefgh" + dot + "D"},
      {"cost in four decimals",
       {result + R"(,"session_id":"sess-0001-xyz","total_cost_usd":0.00421}\r\n)"},
       "",
       "new session",
       "sess-000" + dot + "D" + dot + "$0.0042"},
      {"a result without an id keeps the resumed label",
       {result + R"(,"total_cost_usd":1.5}\n)"},
       "old-session-id",
       "resume old-sess",
       "old-sess" + dot + "D" + dot + "$1.5000"},
      {"cost as text changes nothing",
       {result + R"(,"session_id":"abcdefghij","total_cost_usd":"0.5"}\n)"},
       "",
       "new session",
       "new" + dot + "D"},
      {"Result is no result line",
       {R"(out {"type":"Result","session_id":"abcdefghij","total_cost_usd":0.5}\n)"},
       "",
       "new session",
       "new" + dot + "D"},
      {"a result as the last piece without line feed",
       {result + R"(,"session_id":"lastpiece!","total_cost_usd":2})"},
       "",
       "new session",
       "lastpiec" + dot + "D" + dot + "$2.0000"},
      {"zero and negative costs are not shown",
       {result + R"(,"session_id":"zerocost99","total_cost_usd":-1}\n)"},
       "",
       "new session",
       "zerocost" + dot + "D"},
  };
  for (const Case& c : cases) {
    // The member is left out for a new session rather than sent as an empty string.
    const JsonObject more = c.sessionId.empty() ? JsonObject{} : JsonObject{{"sessionId", c.sessionId}};
    const auto stream = run(scriptBody(c.steps, more));
    EXPECT_EQ(stream->status(), 200U) << c.name;
    const std::string expected = aiLog("start", c.start) + aiLog("done", c.end);
    EXPECT_EQ(logSince(expected), expected) << c.name;
  }
}

TEST_F(AiRoute, FailedRunEndsWithTheErrorLine) {
  std::string accents;
  // 300 characters of two bytes each, 600 bytes, so that a cut at an odd byte count falls inside a
  // character.
  for (int i = 0; i < 300; ++i) {
    accents += "\xC3\xA9";
  }
  // The replacement character, which stands on the page for a byte that is not valid UTF-8.
  const std::string fffd = "\xEF\xBF\xBD";
  struct Case {
    std::string name;
    std::vector<std::string> steps;
    std::string pageMessage;  // as the error line's text carries it
    std::string logDetail;
  };
  // The page gets up to 500 bytes and the log up to 80; a longer text is cut to one byte less and
  // gains the ellipsis. So 500 bytes reach the page whole but the log as 79 and the mark. With
  // two-byte characters the cut at 499 leaves 249 whole ones, 498 bytes, and half of another: JSON
  // carries that half as the replacement character, the log as the bare byte. For the collector,
  // 65535 spaces and "ab" leave just the "a" as byte 65536.
  const std::vector<Case> cases = {
      {"standard error, trimmed", {R"(err  \n boom \t\n)", "exit 3"}, "boom", "boom"},
      {"no standard error", {"exit 5"}, "exit status 5", "exit status 5"},
      {"white space only on standard error", {R"(err  \n\t)", "exit 2"}, "exit status 2", "exit status 2"},
      {"600 bytes",
       {"err " + std::string(600, 'a'), "exit 1"},
       std::string(499, 'a') + ellipsis,
       std::string(79, 'a') + ellipsis},
      {"exactly 80 and 500 bytes are kept whole",
       {"err " + std::string(80, 'b'), "exit 1"},
       std::string(80, 'b'),
       std::string(80, 'b')},
      {"500 bytes",
       {"err " + std::string(500, 'c'), "exit 1"},
       std::string(500, 'c'),
       std::string(79, 'c') + ellipsis},
      {"a character split by the cut",
       {"err " + accents, "exit 1"},
       accents.substr(0, 498) + fffd + ellipsis,
       accents.substr(0, 79) + ellipsis},
      // Only the first 64 KiB of standard error are kept, before trimming.
      {"the collector keeps 64 KiB", {"err " + std::string(65535, ' ') + "ab", "exit 1"}, "a", "a"},
      {"the collector keeps nothing beyond",
       {"err " + std::string(65536, ' ') + "ab", "exit 4"},
       "exit status 4",
       "exit status 4"},
      {"line breaks stay",
       {R"(err line one\nline two)", "exit 1"},
       "line one\nline two",
       "line one\nline two"},
  };
  for (const Case& c : cases) {
    const auto stream = run(scriptBody(c.steps));
    EXPECT_EQ(stream->status(), 200U) << c.name;
    EXPECT_EQ(stream->body(), errorLine(c.pageMessage)) << c.name;
    const std::string expected = aiLog("start", "new session") + aiLog("failed", c.logDetail);
    EXPECT_EQ(logSince(expected), expected) << c.name;
  }
  // The error line follows the lines relayed before, and is written by the JSON rules.
  const auto stream = run(scriptBody({R"(out one\ntwo\n)", R"(err <"&>)", "exit 1"}));
  EXPECT_EQ(stream->body(), "one\ntwo\n{\"error\":\"\\u003c\\\"\\u0026\\u003e\",\"type\":\"error\"}\n");
  // Standard error of a run that succeeds is not looked at.
  const auto fine = run(scriptBody({R"(out ok\n)", "err warning", "exit 0"}));
  EXPECT_EQ(fine->body(), "ok\n");
}

TEST_F(AiRoute, OverLongLineEndsTheSession) {
  // The tool would go on writing, then sleep for a minute: it must be killed instead.
  const auto stream = run(scriptBody({R"(out before\n)", "long 8388608", R"(out after\n)", "sleep 60000"}));
  EXPECT_EQ(stream->status(), 200U);
  EXPECT_EQ(stream->body(), "before\n" + errorLine("an output line was longer than 8 MiB"));
  const std::string expected =
      aiLog("start", "new session") + aiLog("failed", "an output line was longer than 8 MiB");
  EXPECT_EQ(logSince(expected), expected);
  // The runs file was not cleared, so the version probe comes before the session's tool, and the
  // last record is the one to look at.
  const std::vector<pid_t> pids = recordedPids(runs);
  ASSERT_FALSE(pids.empty());
  // Checked without waiting: once the reply and its log line are out, the tool has to be gone
  // already.
  EXPECT_TRUE(processEnded(pids.back()));
}

TEST_F(AiRoute, LongestLineThatFitsIsRelayed) {
  // 8388607 bytes of text reach 8 MiB only with their line feed. The line after it shows that the
  // session goes on normally.
  const auto stream = run(scriptBody({"long 8388607", R"(out next\n)"}));
  EXPECT_EQ(stream->body(), std::string(8388607, 'x') + "\nnext\n");
  const std::string expected = aiLog("start", "new session") + aiLog("done", "new" + dot + "D");
  EXPECT_EQ(logSince(expected), expected);
}

// Peak resident memory of a process, in KiB.
long peakMemory(int pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with("VmHWM:")) {
      // Skips the six characters of the name; `stol` passes over the blanks and stops before the
      // unit. When the process or the line is not found the result is -1, which the ASSERT on
      // `before` catches.
      return std::stol(line.substr(6));
    }
  }
  return -1;
}

TEST_F(AiRoute, FloodedStandardErrorIsBounded) {
  // The peak never falls during a process's life, so only the growth from here on says something
  // about this session.
  const long before = peakMemory(proxy->pid());
  const auto stream = run(scriptBody({"flood-err 268435456", "exit 1"}));
  EXPECT_EQ(stream->body(), errorLine(std::string(499, 'e') + ellipsis));
  const std::string expected =
      aiLog("start", "new session") + aiLog("failed", std::string(79, 'e') + ellipsis);
  EXPECT_EQ(logSince(expected), expected);
  // Keeping all 256 MiB would have raised the peak by at least that much.
  const long after = peakMemory(proxy->pid());
  ASSERT_GT(before, 0);
  // Growth may reach 64 MiB, a quarter of the 268435456 bytes that the tool writes.
  EXPECT_LT(after - before, 64L * 1024) << before << " KiB before, " << after << " KiB after";
}

TEST_F(AiRoute, RefusedBodiesStartNothing) {
  // Bodies that are empty, not an object, cut off or without a usable prompt get one and the same
  // answer, and so does a good prompt beside a session id of the wrong type.
  const std::vector<std::string> bodies = {"",
                                           "[]",
                                           R"({"prompt":""})",
                                           R"({"prompt":5})",
                                           R"({"prompt":"hi","sessionId":7})",
                                           R"({"prompt":"hi")"};
  for (const std::string& body : bodies) {
    const auto reply = httpRequest(proxy->port(), "POST", "/ai", pageHeaders(), body);
    ASSERT_TRUE(reply) << body;
    EXPECT_EQ(reply->status, 400U) << body;
    EXPECT_EQ(reply->body, "{\"error\":\"no prompt\"}\n") << body;
    EXPECT_EQ(reply->header("Content-Type"), "application/json") << body;
  }
  // No log text is expected for a refused body, neither a "start" nor a "failed" line.
  EXPECT_EQ(logSince(""), "");
  EXPECT_EQ(recordedRuns(runs).size(), 1U) << "only the banner's version probe ran";
}

TEST_F(AiRoute, ToolSeesEveryValueAttachedOrAfterTheDashes) {
  // A body in other letter cases, and with a method the route does not look at.
  const std::string body =
      R"({"Prompt":"--dangerously-skip-permissions","SESSIONID":"-s","model":"--m","readDir":"/home/user/my project"})";
  AiStream stream(proxy->port(), body, pageHeaders(), "PUT");
  ASSERT_TRUE(stream.finish());
  EXPECT_EQ(stream.status(), 200U);
  const std::vector<std::string> recorded = recordedRuns(runs);
  // The version probe's record is the first, the session's the second.
  ASSERT_EQ(recorded.size(), 2U);
  // Values that begin with a dash could be read as options by the tool. They are therefore
  // attached to their option with "=", and the prompt follows the bare "--". A `readDir` adds the
  // directory and allows the Read tool; the plain session further down has an empty tool list
  // instead.
  EXPECT_NE(
      recorded[1].find(
          R"("args":["-p","--output-format","stream-json","--verbose",)"
          R"("--include-partial-messages","--resume=-s","--model=--m","--add-dir=/home/user/my project",)"
          R"("--allowed-tools","Read","--","--dangerously-skip-permissions"],"input":"null",)"),
      std::string::npos)
      << recorded[1];
  const std::string expected = aiLog("start", "resume -s") + aiLog("done", "-s" + dot + "D");
  EXPECT_EQ(logSince(expected), expected);

  run(R"({"prompt":"plain"})");
  ASSERT_EQ(recordedRuns(runs).size(), 3U);
  EXPECT_NE(recordedRuns(runs)[2].find(
                R"("--include-partial-messages","--allowed-tools","","--","plain"],"input":"null",)"),
            std::string::npos)
      << recordedRuns(runs)[2];
}

TEST_F(AiRoute, MissingToolIs503WithOneFailedLine) {
  proxy.reset();
  // `start` still has to succeed here: the proxy runs without the tool and only refuses sessions.
  start(scratch.path());  // an absolute directory without claude
  const auto reply = httpRequest(proxy->port(), "POST", "/ai", pageHeaders(), R"({"prompt":"hi"})");
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, 503U);
  EXPECT_EQ(reply->body, "{\"error\":\"claude is not installed, so there is no session to start\"}\n");
  EXPECT_EQ(reply->header("Content-Type"), "application/json");
  // No "start" line comes before it, as no session was begun.
  const std::string expected = aiLog("failed", "claude is not installed, so there is no session to start");
  EXPECT_EQ(logSince(expected), expected);
}

// A prompt of `size` bytes that makes the stand-in follow `steps`: the script, then one
// comment line of printable bytes that pads it.
std::string paddedScript(const std::vector<std::string>& steps, std::size_t size) {
  std::string prompt = standInScript(steps) + "#";
  for (std::size_t i = 0; prompt.size() < size; ++i) {
    // Cycles through 0x20 to 0x7E. There is no line feed among them, so the padding stays on its
    // one line, but there are quotes and backslashes, which JSON has to escape on the way. A
    // script that is already `size` bytes or longer gets no padding and is not shortened.
    prompt += static_cast<char>(0x20 + i % 95);
  }
  return prompt;
}

// The kernel's bound on one argument, its NUL included: 32 pages.
std::size_t oneArgument() {
  // With pages of 4 KiB this is 131072 bytes. As the NUL counts, the longest prompt that fits as
  // an argument has 131071.
  return std::size_t{32} * static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
}

// The arguments of a new session without a directory, up to where the prompt would follow.
constexpr std::string_view argsBeforePrompt =
    R"("args":["-p","--output-format","stream-json","--verbose","--include-partial-messages",)"
    R"("--allowed-tools",""])";

// Must stay in step with `answered`, which is the same two lines as the page receives them, and
// with the label "long-pro" and the cost "$0.2500" that the tests expect in the log.
const std::vector<std::string> answers = {
    R"(out {"type":"system"}\n)",
    R"(out {"type":"result","session_id":"long-prompt","total_cost_usd":0.25}\n)"};
const std::string answered =
    "{\"type\":\"system\"}\n"
    "{\"type\":\"result\",\"session_id\":\"long-prompt\",\"total_cost_usd\":0.25}\n";

TEST_F(AiRoute, PromptOfAnyLengthReachesTheToolWhole) {
  struct Case {
    std::string name;
    std::string prompt;
    std::string sessionId;
    bool onInput;
  };
  // The two prompts around the bound differ by one byte: `oneArgument() - 1` fills it exactly
  // together with its NUL, and `oneArgument()` is one too many. The prompt with a NUL byte is
  // short, yet goes to the input. Its tail is built with an explicit length of 14, since a plain
  // literal would count as ending at the NUL.
  const std::vector<Case> cases = {
      {"100 KB stays an argument", paddedScript(answers, 100'000), "", false},
      {"just under the bound on one argument", paddedScript(answers, oneArgument() - 1), "", false},
      {"just over it", paddedScript(answers, oneArgument()), "", true},
      {"300 KB", paddedScript(answers, 300'000), "", true},
      {"5 MB, resumed", paddedScript(answers, 5'000'000), "resumed-5mb-session", true},
      // An argument would end at the NUL byte.
      {"a NUL byte", paddedScript(answers, 1000) + std::string("\0 and after it", 14), "", true},
  };
  for (const Case& c : cases) {
    // Drops the version probe's record or the previous case's, so the single record left is this
    // session's.
    std::filesystem::remove(runs);
    JsonObject body{{"prompt", c.prompt}};
    if (!c.sessionId.empty()) {
      body["sessionId"] = c.sessionId;
    }
    const auto stream = run(jsonText(body));
    EXPECT_EQ(stream->status(), 200U) << c.name;
    EXPECT_EQ(stream->body(), answered) << c.name;
    const std::string expected =
        aiLog("start", c.sessionId.empty() ? "new session" : "resume " + c.sessionId.substr(0, 8)) +
        aiLog("done", "long-pro" + dot + "D" + dot + "$0.2500");
    EXPECT_EQ(logSince(expected), expected) << c.name;
    const std::vector<std::string> recorded = recordedRuns(runs);
    ASSERT_EQ(recorded.size(), 1U) << c.name;
    const PromptRecord record = promptRecord(recorded[0]);
    EXPECT_EQ(record.from, c.onInput ? "input" : "argument") << c.name;
    EXPECT_EQ(record.input, c.onInput ? "pipe" : "null") << c.name;
    EXPECT_EQ(record.dashes, !c.onInput) << c.name;
    // The length and the digest show together that the prompt arrived complete and unchanged,
    // without the record having to hold megabytes of it.
    EXPECT_EQ(record.length, c.prompt.size()) << c.name;
    EXPECT_EQ(record.digest, inputDigest(c.prompt)) << c.name;
    // The expected list ends with "]" right after the empty tool list, so a match also shows that
    // neither "--" nor a prompt follows. A resumed session has `--resume` among its arguments and
    // is checked separately below.
    if (c.onInput && c.sessionId.empty()) {
      EXPECT_NE(recorded[0].find(argsBeforePrompt), std::string::npos) << c.name << ": " << recorded[0];
    }
    if (!c.sessionId.empty()) {
      EXPECT_NE(recorded[0].find(R"("--resume=)" + c.sessionId + R"(",)"), std::string::npos) << c.name;
    }
  }
}

// A prompt well within the bound on one argument, with an environment that leaves it no room
// in the whole list: it goes to standard input instead of failing.
TEST_F(AiRoute, PromptThatFitsOnlyWithoutALargeEnvironment) {
  // What the system takes for the arguments and the environment together: a quarter of the
  // stack limit, at most 6 MiB.
  const std::size_t whole =
      std::min<std::size_t>(static_cast<std::size_t>(::sysconf(_SC_ARG_MAX)), 6UL << 20);
  Environment large;
  // Fills the list until 64 KiB are left, in values of at most 100,000 bytes because a single
  // string is bounded as well. With a `whole` of 2 MiB there are 2,031,616 bytes to fill: twenty
  // variables of 100,000 bytes, then one of 31,306. The loop condition keeps the subtraction below
  // from wrapping under zero.
  for (std::size_t filled = 0, i = 0; filled + (std::size_t{64} << 10) < whole; ++i) {
    const std::string name = "VESK_TEST_PAD" + std::to_string(i);
    const std::size_t size = std::min<std::size_t>(100'000, whole - (std::size_t{64} << 10) - filled);
    large[name] = std::string(size, 'e');
    // A variable takes its name, the "=" and its value.
    filled += name.size() + 1 + size;
  }
  proxy.reset();
  start(standInDir, large);
  std::filesystem::remove(runs);
  const std::string prompt = paddedScript(answers, std::size_t{120} << 10);
  // Shows that the bound on one argument is not what sends this prompt to the input: 120 KiB is
  // below it but above the 64 KiB left in the list.
  ASSERT_LT(prompt.size(), oneArgument());
  const auto stream = run(jsonText({{"prompt", prompt}}));
  EXPECT_EQ(stream->status(), 200U) << stream->body();
  EXPECT_EQ(stream->body(), answered);
  const std::string expected =
      aiLog("start", "new session") + aiLog("done", "long-pro" + dot + "D" + dot + "$0.2500");
  EXPECT_EQ(logSince(expected), expected);
  const std::vector<std::string> recorded = recordedRuns(runs);
  ASSERT_EQ(recorded.size(), 1U);
  const PromptRecord record = promptRecord(recorded[0]);
  EXPECT_EQ(record.from, "input");
  EXPECT_EQ(record.length, prompt.size());
  EXPECT_EQ(record.digest, inputDigest(prompt));
}

// A tool that never reads its 5 MB prompt: it runs as any other, its input's broken pipe
// costs neither the session nor the proxy.
TEST_F(AiRoute, ToolThatDoesNotReadItsPrompt) {
  struct Case {
    std::string name;
    std::vector<std::string> script;
    std::string body;
    std::string end;
  };
  // The script comes through the environment here, because a tool that does not read its prompt
  // cannot find its steps there.
  const std::vector<Case> cases = {
      {"ends at once", {"exit 3"}, errorLine("exit status 3"), aiLog("failed", "exit status 3")},
      {"answers and ends at once",
       {R"(out {"type":"system"}\n)"},
       "{\"type\":\"system\"}\n",
       aiLog("done", "new" + dot + "D")},
      {"closes its input and answers later",
       {"close-in", "sleep 200", R"(out late\n)"},
       "late\n",
       aiLog("done", "new" + dot + "D")},
  };
  // Far more than a pipe holds by default, so the proxy cannot have handed over the whole prompt
  // when the tool ends or closes its input.
  const std::string body = jsonText({{"prompt", paddedScript({}, 5'000'000)}});
  for (const Case& c : cases) {
    proxy.reset();
    start(standInDir, {{"VESK_TEST_CLAUDE_SCRIPT", standInScript(c.script)}});
    // Removed after `start`, which has waited for the banner and with it the version probe, so
    // only the session's record remains.
    std::filesystem::remove(runs);
    const auto stream = run(body);
    EXPECT_EQ(stream->status(), 200U) << c.name;
    EXPECT_EQ(stream->body(), c.body) << c.name;
    const std::string expected = aiLog("start", "new session") + c.end;
    EXPECT_EQ(logSince(expected), expected) << c.name;
    const std::vector<std::string> recorded = recordedRuns(runs);
    ASSERT_EQ(recorded.size(), 1U) << c.name;
    EXPECT_EQ(promptRecord(recorded[0]).input, "pipe") << c.name;
    // Still serving.
    const auto health = httpRequest(proxy->port(), "GET", "/health");
    ASSERT_TRUE(health) << c.name;
    EXPECT_EQ(health->status, 200U) << c.name;
    logSince(logLine("HH:MM:SS", "check", "200", "/health") + "\n");
  }
}

TEST_F(AiRoute, PageGoingAwayKillsAToolThatNeverReadsItsPrompt) {
  proxy.reset();
  start(standInDir, {{"VESK_TEST_CLAUDE_SCRIPT", standInScript({R"(out first\n)", "sleep 60000"})}});
  std::filesystem::remove(runs);
  AiStream stream(proxy->port(), jsonText({{"prompt", paddedScript({}, 5'000'000)}}), pageHeaders());
  // The first line shows that the tool is running, so its pid is on record by the time it is read
  // below.
  ASSERT_TRUE(stream.waitForBody("first\n"));
  const std::vector<pid_t> pids = recordedPids(runs);
  ASSERT_EQ(pids.size(), 1U);
  stream.close();
  EXPECT_TRUE(waitEnded(pids[0]));
  const std::string expected =
      aiLog("start", "new session") + aiLog("stopped", "new" + dot + "D" + dot + "tab closed");
  EXPECT_EQ(logSince(expected), expected);
}

TEST_F(AiRoute, ToolOnARelativePathEntryIsNotRun) {
  const std::string relative =
      std::filesystem::relative(standInDir, std::filesystem::current_path()).string();
  ASSERT_FALSE(relative.empty());
  ASSERT_NE(relative.front(), '/');
  proxy.reset();
  // Removed before `start`, unlike in the other tests: the check at the end expects no record, so
  // a version probe through the relative entry would be noticed too.
  std::filesystem::remove(runs);
  start(relative);
  const auto reply = httpRequest(proxy->port(), "POST", "/ai", pageHeaders(), R"({"prompt":"hi"})");
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, 503U);
  const std::string message =
      "claude: not run, found through the relative entry \"" + relative + "\" of PATH";
  // The same message as in the log, with the quotes around the entry escaped as JSON requires.
  EXPECT_EQ(reply->body, "{\"error\":\"claude: not run, found through the relative entry \\\"" + relative +
                             "\\\" of PATH\"}\n");
  // The same text in the one log line, and no run of the tool at all.
  ASSERT_TRUE(proxy->waitForOut(" of PATH\n"));
  EXPECT_EQ(normalizedLog(proxy->out().substr(mark)), aiLog("failed", message));
  EXPECT_TRUE(recordedRuns(runs).empty());
}

TEST_F(AiRoute, PageGoingAwayKillsTheToolAndItsHelpers) {
  struct Case {
    std::string name;
    std::vector<std::string> steps;
    std::string sessionId;
    std::string start;
    std::string label;
  };
  const std::vector<Case> cases = {
      {"while the tool writes", {"helper", R"(out first\n)", "sleep 60000"}, "", "new session", "new"},
      {"after a result line, resumed",
       {"helper", R"(out {"type":"result","session_id":"fresh-id-123"}\n)", "sleep 60000"},
       "resumed-id-456",
       "resume resumed-",
       "fresh-id"},
      {"after the tool closed its output",
       {R"(out first\n)", "close-out", "helper", "sleep 60000"},
       "",
       "new session",
       "new"},
  };
  // The label in the "stopped" line follows a result that was already relayed: the session resumed
  // as "resumed-id-456" ends as "fresh-id", although its tool never finished.
  for (const Case& c : cases) {
    std::filesystem::remove(runs);
    const JsonObject more = c.sessionId.empty() ? JsonObject{} : JsonObject{{"sessionId", c.sessionId}};
    AiStream stream(proxy->port(), scriptBody(c.steps, more), pageHeaders());
    ASSERT_TRUE(stream.waitForBody("\n")) << c.name;
    // The tool's pid and its helper's.
    std::vector<pid_t> pids;
    // The helper is recorded in its own time and, in the last case, is started only after the line
    // that the page has just seen. Both pids are therefore polled for, for about five seconds.
    for (int i = 0; i < 500 && pids.size() < 2; ++i) {
      std::this_thread::sleep_for(10ms);
      pids = recordedPids(runs);
    }
    ASSERT_EQ(pids.size(), 2U) << c.name;
    stream.close();
    EXPECT_TRUE(waitEnded(pids[0])) << c.name;
    // Killing the tool alone would leave its helper running, so both are waited for.
    EXPECT_TRUE(waitEnded(pids[1])) << c.name;
    const std::string expected =
        aiLog("start", c.start) + aiLog("stopped", c.label + dot + "D" + dot + "tab closed");
    EXPECT_EQ(logSince(expected), expected) << c.name;
  }
}

TEST_F(AiRoute, BytesSentAheadForTheNextRequestAreNoGoingAway) {
  Connection connection(proxy->port());
  ASSERT_TRUE(connection.connected());
  const std::string ai =
      requestText("POST", "/ai", pageHeaders(), scriptBody({"sleep 200", R"(out late\n)"}));
  // Both requests go out in one send, so the second is waiting on the connection while the first
  // session is still running. Unread bytes make the socket readable just as a close does, and the
  // proxy has to tell the two apart.
  ASSERT_TRUE(connection.sendRaw(ai + requestText("GET", "/health")));
  const auto first = connection.readReply();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->status, 200U);
  EXPECT_EQ(first->body, "late\n");
  const auto second = connection.readReply();
  ASSERT_TRUE(second);
  EXPECT_EQ(second->status, 200U);
  EXPECT_NE(second->body.find("\"ok\":true"), std::string::npos);
  // The order matters too: the second request is answered and logged only after the session has
  // ended.
  const std::string expected = aiLog("start", "new session") + aiLog("done", "new" + dot + "D") +
                               logLine("HH:MM:SS", "check", "200", "/health") + "\n";
  EXPECT_EQ(logSince(expected), expected);
}

TEST_F(AiRoute, HundredSessionsAtOnce) {
  constexpr int sessions = 100;
  const std::string hold = scratch.file("hold");
  // One file holds back the whole set of sessions, and removing it releases them together.
  std::ofstream(hold).put('x');
  std::vector<std::unique_ptr<AiStream>> streams;
  for (int i = 0; i < sessions; ++i) {
    const std::string n = std::to_string(i);
    streams.push_back(std::make_unique<AiStream>(
        proxy->port(), scriptBody({"out {\"n\":" + n + "}\\n", "hold " + hold, "out end " + n + "\\n"}),
        pageHeaders()));
    ASSERT_TRUE(streams.back()->sent()) << i;
  }
  // Every session's first line arrives while all of them are still held.
  for (int i = 0; i < sessions; ++i) {
    // A proxy that ran sessions one after another would fail here: the first tool cannot end while
    // the file exists, so later sessions would not get to write their line.
    ASSERT_TRUE(streams[static_cast<std::size_t>(i)]->waitForBody("{\"n\":" + std::to_string(i) + "}\n", 60s))
        << i;
  }
  std::filesystem::remove(hold);
  for (int i = 0; i < sessions; ++i) {
    AiStream& stream = *streams[static_cast<std::size_t>(i)];
    ASSERT_TRUE(stream.finish(60s)) << i;
    EXPECT_EQ(stream.body(), "{\"n\":" + std::to_string(i) + "}\nend " + std::to_string(i) + "\n");
  }
  const auto until = std::chrono::steady_clock::now() + 20s;
  std::string log;
  // The sessions end in no fixed order and their log lines interleave, so the lines are counted
  // rather than compared as one text with `logSince`.
  const auto count = [](const std::string& text, const std::string& needle) {
    std::size_t found = 0;
    for (std::size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) {
      ++found;
    }
    return found;
  };
  while (std::chrono::steady_clock::now() < until) {
    log = normalizedLog(proxy->out().substr(mark));
    // The last "done" lines may come after the replies have ended. At the time limit the loop
    // simply stops, and the counts below then report what is lacking.
    if (count(log, aiLog("done", "new" + dot + "D")) >= sessions) {
      break;
    }
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_EQ(count(log, aiLog("start", "new session")), static_cast<std::size_t>(sessions));
  EXPECT_EQ(count(log, aiLog("done", "new" + dot + "D")), static_cast<std::size_t>(sessions));
}

}  // namespace
}  // namespace vesk::test
