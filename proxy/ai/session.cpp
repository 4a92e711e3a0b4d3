#include "proxy/ai/session.h"

#include <poll.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <expected>

#include "proxy/ai/claude.h"
#include "proxy/ai/json_decode.h"
#include "proxy/ai/process.h"
#include "proxy/main/console.h"
#include "proxy/main/json_reply.h"
#include "proxy/main/stop.h"
#include "proxy/main/text.h"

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
std::string readFirstValue(Request& request) {
  std::string body;
  FirstValueWatch watch;
  std::array<char, 16384> chunk{};
  while (true) {
    const auto got = request.readBody(chunk);
    if (!got || *got == 0) {
      return body;
    }
    const std::string_view piece(chunk.data(), *got);
    body.append(piece);
    if (watch.feed(piece)) {
      return body;
    }
  }
}

// One line, already ending in its line feed: decoded in full, then written and flushed. A
// page that went away makes the write fail without effect; the watch ends the session.
void relay(Reply& reply, SessionTally& tally, std::string_view line) {
  tally.take(line.substr(0, line.size() - 1));
  reply.writeChunk(line);
}

std::string costText(double cost) {
  std::array<char, 400> text{};  // room for the largest double in fixed notation
  const int length = std::snprintf(text.data(), text.size(), "$%.4f", cost);
  return std::string(text.data(), static_cast<std::size_t>(std::clamp(length, 0, 399)));
}

}  // namespace

std::optional<aiRequest> decodeAiRequest(std::string_view body) {
  aiRequest request;
  const std::array<JsonMember, 4> members{{{"prompt", &request.Prompt},
                                           {"sessionid", &request.SessionID},
                                           {"model", &request.Model},
                                           {"readdir", &request.ReadDir}}};
  if (!decodeJsonObject(body, JsonExtent::firstValue, members)) {
    return std::nullopt;
  }
  return request;
}

std::optional<streamLine> decodeStreamLine(std::string_view line) {
  streamLine decoded;
  const std::array<JsonMember, 3> members{
      {{"type", &decoded.Type}, {"session_id", &decoded.SessionID}, {"total_cost_usd", &decoded.Cost}}};
  if (!decodeJsonObject(line, JsonExtent::wholeText, members)) {
    return std::nullopt;
  }
  return decoded;
}

std::vector<std::string> claudeArguments(const aiRequest& request) {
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
  args.insert(args.end(), {"--", request.Prompt});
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

void aiSession(const server& /*srv*/, Reply& reply, Request& request) {
  const std::optional<aiRequest> decoded = decodeAiRequest(readFirstValue(request));
  if (!decoded || decoded->Prompt.empty()) {
    writeJSON(reply, 400, {{"error", "no prompt"}});
    return;
  }
  // Every write of a stream goes to the socket at once, so there is no writer that cannot
  // flush to ask about.

  const std::vector<std::string> args = claudeArguments(*decoded);
  const Watch pageWatch{request.peerFd(), POLLRDHUP};
  ChildOptions options;
  options.errorLimit = errorCollectLimit;
  auto started = request.peerGone() ? std::expected<Child, StartError>(
                                          std::unexpect, StartError{std::string(canceledMessage)})
                                    : startClaude(args, options);
  if (!started && started.error().outputPipe) {
    writeJSON(reply, 500, {{"error", started.error().message}});
    return;
  }
  if (!started) {
    const std::string& failure = started.error().message;
    const std::string message = failure.find("executable file not found") != std::string::npos
                                    ? std::string(notInstalledMessage)
                                    : failure;
    logf("ai", "failed", message);
    writeJSON(reply, 503, {{"error", message}});
    return;
  }
  Child& child = *started;

  reply.setHeader("Content-Type", "application/x-ndjson");
  reply.setHeader("Cache-Control", "no-cache");
  reply.beginStream(200);
  const auto startTime = std::chrono::steady_clock::now();
  logf("ai", "start",
       decoded->SessionID.empty() ? std::string("new session") : "resume " + label(decoded->SessionID));
  SessionTally tally(decoded->SessionID);

  LineReader lines;
  bool gone = false;
  bool tooLong = false;
  while (true) {
    const std::span<char> room = lines.room();
    if (room.empty()) {
      tooLong = true;
      break;
    }
    const Child::ReadResult got = child.read(room, gone ? Watch{} : pageWatch);
    if (got.event == Child::Event::watched) {
      if (request.peerGone()) {
        // The output ends soon after; what is still in the pipe is read and dropped with it.
        gone = true;
        child.kill();
      }
      continue;
    }
    if (got.event != Child::Event::data) {
      if (const auto last = lines.lastLine()) {
        relay(reply, tally, *last);
      }
      break;
    }
    lines.received(got.size);
    while (const auto line = lines.nextLine()) {
      relay(reply, tally, *line);
    }
  }
  if (tooLong) {
    child.kill();  // what it still writes would only be dropped
  }
  const ExitStatus status = child.wait(gone ? Watch{} : pageWatch);
  gone = gone || request.peerGone();

  const std::string took = durationText(roundDuration(std::chrono::steady_clock::now() - startTime, 100ms));
  const std::string& endLabel = tally.endLabel();
  if (gone) {
    logf("ai", "stopped",
         endLabel + std::string(dot) + took + std::string(dot) +
             (stopping() ? "proxy stopped" : "tab closed"));
    return;
  }
  if (tooLong || !status.success()) {
    std::string message(tooLong ? tooLongMessage : trimSpace(child.errorOutput()));
    if (message.empty()) {
      message = status.text();
    }
    logf("ai", "failed", cutText(message, logDetailCut));
    reply.writeChunk(jsonText({{"error", cutText(message, pageErrorCut)}, {"type", "error"}}));
  } else if (tally.cost() > 0) {
    logf("ai", "done", endLabel + std::string(dot) + took + std::string(dot) + costText(tally.cost()));
  } else {
    logf("ai", "done", endLabel + std::string(dot) + took);
  }
  reply.endStream();
}

}  // namespace vesk
