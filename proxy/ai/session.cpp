#include "proxy/ai/session.h"

#include <algorithm>
#include <array>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "proxy/ai/claude.h"
#include "proxy/ai/json_decode.h"
#include "proxy/ai/process.h"
#include "proxy/main/common/console.h"
#include "proxy/main/common/server.h"
#include "proxy/main/common/text.h"
#include "proxy/main/startup/stop.h"
#include "proxy/main/transport/http_server.h"
#include "proxy/main/transport/json_reply.h"
#include "proxy/main/transport/loops.h"

namespace vesk {

namespace {

using namespace std::chrono_literals;

constexpr std::string_view dot = " \xC2\xB7 ";
constexpr std::size_t labelBytes = 8;
constexpr std::size_t logDetailCut = 80;
constexpr std::size_t pageErrorCut = 500;
constexpr std::string_view canceledMessage = "the page went away before the session started";

std::string label(std::string_view sessionId) {
  return std::string(sessionId.substr(0, labelBytes));
}

// Reads the body only as far as its first JSON value: the rest is never looked at, and a
// page that keeps its body open after the value is not waited for.
Task<std::string> readFirstValue(Request& request) {
  std::string body;
  FirstValueWatch watch;
  std::array<char, 16384> chunk{};
  while (true) {
    const auto got = co_await request.readBody(chunk);
    if (!got || *got == 0) {
      co_return body;
    }
    const std::string_view piece(chunk.data(), *got);
    body.append(piece);
    if (watch.feed(piece)) {
      co_return body;
    }
  }
}

// The whole reply {"error":message}. (Built before the co_await: this compiler cannot keep
// an initializer list's array across a suspension.)
Task<void> replyError(Reply& reply, unsigned status, std::string message) {
  const JsonObject object{{"error", std::move(message)}};
  co_await writeJSON(reply, status, object);
}

// How the tool's run went, as the line loop and the wait saw it.
struct RunOutcome {
  ExitStatus status;
  bool tooLong = false;
  bool pageGone = false;  // a write to the page failed
};

// Relays the tool's output line by line until it ends, then reaps the tool. Every line that
// a read completed goes out at once, each its own chunk, in one write; the next read waits
// for that write, so a page that reads slowly holds the tool back on its full pipe. A write
// that fails means the page is gone: the tool is killed there and then. The watch around
// this cannot be left to do it: with the writes failing at once and the tool's output always
// ready, the relay would never wait, and keep the loop, and the tool, running to its end.
Task<void> relayOutput(Child& child, Reply& reply, SessionTally& tally, RunOutcome& outcome) {
  LineReader lines;
  std::vector<std::string_view> complete;  // views into `lines`, valid until its next room()
  while (true) {
    const std::span<char> room = lines.room();
    if (room.empty()) {
      outcome.tooLong = true;
      child.kill();  // what it still writes would only be dropped
      break;
    }
    const Child::ReadResult got = co_await child.readAsync(room);
    if (got.event != Child::Event::data) {
      if (const auto last = lines.lastLine()) {
        tally.take(last->substr(0, last->size() - 1));
        co_await reply.writeChunk(*last);
      }
      break;
    }
    lines.received(got.size);
    complete.clear();
    while (const auto line = lines.nextLine()) {
      tally.take(line->substr(0, line->size() - 1));
      complete.push_back(*line);
    }
    if (!complete.empty() && !co_await reply.writeChunks(complete)) {
      outcome.pageGone = true;
      child.kill();
      break;
    }
  }
  outcome.status = co_await child.waitAsync();
}

// Writes the prompt to the tool's standard input while the relay runs. How the write ended
// does not matter: a tool may stop reading when it likes (it ended, or will say why on its
// output), and a kill or the tool's end closes the input; the relay and the wait tell.
Task<void> feedPrompt(Child& child, std::string_view prompt) {
  static_cast<void>(co_await child.writeInputAsync(prompt));
}

// The tool's run from its start to its reap: the relay, with the prompt fed to standard input
// beside it when it goes there.
Task<void> runTool(Child& child, const std::string* input, Reply& reply, SessionTally& tally,
                   RunOutcome& outcome) {
  if (input == nullptr) {
    co_await relayOutput(child, reply, tally, outcome);
    co_return;
  }
  using namespace boost::asio::experimental::awaitable_operators;
  co_await (feedPrompt(child, *input) && relayOutput(child, reply, tally, outcome));
}

// How the tool was started for a session.
struct StartedRun {
  Child child;
  bool promptOnInput = false;
};

// Starts the tool for `request`: the prompt as the last argument when the command line fits
// the system's limits (and the prompt holds no NUL byte, which would cut it there), else on
// standard input. Either way the tool reads the prompt's exact bytes. The command line is
// measured with the arguments that go before the tool's own (a shim's script on Windows).
std::expected<StartedRun, StartError> startRun(const aiRequest& request) {
  auto command = claudeCommand();
  if (!command) {
    return std::unexpected(StartError{.message = std::move(command.error())});
  }
  ChildOptions options;
  options.errorLimit = errorCollectLimit;
  std::vector<std::string> args = claudeArguments(request, PromptPlace::input);
  // Measured without copying the prompt, which may be megabytes long.
  std::vector<std::string_view> withPrompt(args.begin(), args.end());
  withPrompt.insert(withPrompt.end(), {"--", request.Prompt});
  const bool promptOnInput =
      request.Prompt.find('\0') != std::string::npos || !command->fits(withPrompt, options.environment);
  if (promptOnInput) {
    options.input = ChildInput::pipe;
  } else {
    args = claudeArguments(request, PromptPlace::argument);
  }
  auto child = command->start(args, options);
  if (!child) {
    return std::unexpected(std::move(child.error()));
  }
  return StartedRun{.child = std::move(*child), .promptOnInput = promptOnInput};
}

std::string costText(double cost) {
  std::array<char, 400> text{};  // room for the largest double in fixed notation
  const int length = std::snprintf(text.data(), text.size(), "$%.4f", cost);
  return {text.data(), static_cast<std::size_t>(std::clamp(length, 0, 399))};
}

}  // namespace

std::optional<aiRequest> decodeAiRequest(std::string_view body) {
  aiRequest request;
  const std::array<JsonMember, 4> members{{{.name = "prompt", .field = &request.Prompt},
                                           {.name = "sessionid", .field = &request.SessionID},
                                           {.name = "model", .field = &request.Model},
                                           {.name = "readdir", .field = &request.ReadDir}}};
  if (!decodeJsonObject(body, JsonExtent::firstValue, members)) {
    return std::nullopt;
  }
  return request;
}

std::optional<streamLine> decodeStreamLine(std::string_view line) {
  streamLine decoded;
  const std::array<JsonMember, 3> members{{{.name = "type", .field = &decoded.Type},
                                           {.name = "session_id", .field = &decoded.SessionID},
                                           {.name = "total_cost_usd", .field = &decoded.Cost}}};
  if (!decodeJsonObject(line, JsonExtent::wholeText, members)) {
    return std::nullopt;
  }
  return decoded;
}

std::vector<std::string> claudeArguments(const aiRequest& request, PromptPlace place) {
  std::vector<std::string> args{"-p", "--output-format", "stream-json", "--verbose",
                                "--include-partial-messages"};
  if (!request.SessionID.empty()) {
    args.push_back("--resume=" + request.SessionID);
  }
  if (!request.Model.empty()) {
    args.push_back("--model=" + request.Model);
  }
  if (!request.ReadDir.empty()) {
    args.push_back("--add-dir=" + request.ReadDir);
    args.insert(args.end(), {"--allowed-tools", "Read"});
  } else {
    args.insert(args.end(), {"--allowed-tools", ""});
  }
  if (place == PromptPlace::argument) {
    args.insert(args.end(), {"--", request.Prompt});
  }
  return args;
}

SessionTally::SessionTally(std::string_view sessionId)
    : start_(sessionId.empty() ? std::string("new") : label(sessionId)) {}

void SessionTally::take(std::string_view line) {
  const std::optional<streamLine> decoded = decodeStreamLine(line);
  if (!decoded || decoded->Type != "result") {
    return;
  }
  if (!decoded->SessionID.empty()) {
    result_ = label(decoded->SessionID);
  }
  cost_ = decoded->Cost;
}

std::span<char> LineReader::room() {
  if (begin_ > 0 && (begin_ == end_ || end_ == buffer_.size() || begin_ > buffer_.size() / 2)) {
    std::memmove(buffer_.data(), buffer_.data() + begin_, end_ - begin_);
    end_ -= begin_;
    begin_ = 0;
  }
  if (end_ == buffer_.size()) {
    if (buffer_.size() >= longestLine) {
      return {};
    }
    buffer_.resize(buffer_.empty() ? firstLineBuffer : std::min(buffer_.size() * 2, longestLine));
  }
  return std::span<char>(buffer_).subspan(end_);
}

void LineReader::received(std::size_t count) {
  end_ = std::min(end_ + count, buffer_.size());
}

std::optional<std::string_view> LineReader::nextLine() {
  const std::size_t from = begin_ + scanned_;
  const void* found = std::memchr(buffer_.data() + from, '\n', end_ - from);
  if (found == nullptr) {
    scanned_ = end_ - begin_;
    return std::nullopt;
  }
  const auto feed = static_cast<std::size_t>(static_cast<const char*>(found) - buffer_.data());
  std::size_t lineEnd = feed;
  if (lineEnd > begin_ && buffer_[lineEnd - 1] == '\r') {
    buffer_[--lineEnd] = '\n';
  }
  const std::string_view line(buffer_.data() + begin_, lineEnd + 1 - begin_);
  begin_ = feed + 1;
  scanned_ = 0;
  return line;
}

std::optional<std::string_view> LineReader::lastLine() {
  if (begin_ == end_) {
    return std::nullopt;
  }
  std::size_t lineEnd = end_;
  if (buffer_[lineEnd - 1] == '\r') {
    --lineEnd;
  }
  if (lineEnd == buffer_.size()) {
    buffer_.push_back('\n');
  } else {
    buffer_[lineEnd] = '\n';
  }
  const std::string_view line(buffer_.data() + begin_, lineEnd + 1 - begin_);
  begin_ = end_;
  scanned_ = 0;
  return line;
}

Task<void> aiSession(const server& /*srv*/, Reply& reply, Request& request) {
  const std::optional<aiRequest> decoded = decodeAiRequest(co_await readFirstValue(request));
  if (!decoded || decoded->Prompt.empty()) {
    co_await replyError(reply, 400, "no prompt");
    co_return;
  }
  // Every write of a stream goes to the socket at once, so there is no writer that cannot
  // flush to ask about.

  auto started = request.peerGone() ? std::expected<StartedRun, StartError>(
                                          std::unexpect, StartError{.message = std::string(canceledMessage)})
                                    : startRun(*decoded);
  if (!started && started.error().outputPipe) {
    co_await replyError(reply, 500, started.error().message);
    co_return;
  }
  if (!started) {
    const std::string& failure = started.error().message;
    const std::string message = failure.find("executable file not found") != std::string::npos
                                    ? std::string(notInstalledMessage)
                                    : failure;
    logf("ai", "failed", message);
    co_await replyError(reply, 503, message);
    co_return;
  }
  Child& child = started->child;

  reply.setHeader("Content-Type", "application/x-ndjson");
  reply.setHeader("Cache-Control", "no-cache");
  co_await reply.beginStream(200);
  const auto startTime = std::chrono::steady_clock::now();
  logf("ai", "start",
       decoded->SessionID.empty() ? std::string("new session") : "resume " + label(decoded->SessionID));
  SessionTally tally(decoded->SessionID);

  // The page going away kills the tool at once, even while it is silent or flooding its
  // output, and also after it closed its output; the relay then ends with the output.
  RunOutcome outcome;
  bool gone = false;
  const std::string* input = started->promptOnInput ? &decoded->Prompt : nullptr;
  co_await request.watched(runTool(child, input, reply, tally, outcome), [&gone, &child] {
    gone = true;
    child.kill();
  });
  // A stop kills every tool at once, and its cut of the page's connection may reach this
  // loop only after the relay saw the tool end: a tool killed while stopping is the stop's.
  const bool stopKilled = stopping() && outcome.status.how == ExitStatus::How::signalled;
  gone = gone || outcome.pageGone || stopKilled || request.peerGone();

  const std::string took = durationText(roundDuration(std::chrono::steady_clock::now() - startTime, 100ms));
  const std::string& endLabel = tally.endLabel();
  if (gone) {
    logf("ai", "stopped",
         endLabel + std::string(dot) + took + std::string(dot) +
             (stopping() ? "proxy stopped" : "tab closed"));
    co_return;
  }
  if (outcome.tooLong || !outcome.status.success()) {
    std::string message(outcome.tooLong ? tooLongMessage : trimSpace(child.errorOutput()));
    if (message.empty()) {
      message = outcome.status.text();
    }
    logf("ai", "failed", cutText(message, logDetailCut));
    const std::string errorLine = jsonText({{"error", cutText(message, pageErrorCut)}, {"type", "error"}});
    co_await reply.writeChunk(errorLine);
  } else if (tally.cost() > 0) {
    logf("ai", "done", endLabel + std::string(dot) + took + std::string(dot) + costText(tally.cost()));
  } else {
    logf("ai", "done", endLabel + std::string(dot) + took);
  }
  co_await reply.endStream();
}

}  // namespace vesk
