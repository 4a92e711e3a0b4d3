// The route /ai: one run of the `claude` tool for a page's prompt, its standard-output lines
// relayed to the page as newline-delimited JSON the moment they come, one "start" and one end
// log line per session. The tool is killed at once when the page goes away and never
// outlives the call.
//
// The prompt is the last argument, after "--", when the command line then fits the system's
// limits; otherwise the same arguments go without "--" and the prompt, which the tool reads
// from its standard input, a pipe written from the loop. So a prompt of any length runs.
//
// Safety choices beyond the plain contract: every value from the page is attached to its
// option ("--resume=<id>"), follows "--" or comes on standard input, so none can be read by
// the tool as an option of its own; at most `errorCollectLimit` bytes of the tool's standard error are kept;
// an output line longer than `longestLine` stops the relay, the tool is killed and the stream ends with the
// error line `tooLongMessage`.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "proxy/main/common/server.h"
#include "proxy/main/transport/http_server.h"

namespace vesk {

// The request body. Absent and null members leave their field empty.
struct aiRequest {
  std::string Prompt;     // "prompt"; a session needs one that is not empty
  std::string SessionID;  // "sessionId": the tool's session to resume
  std::string Model;      // "model"
  std::string ReadDir;    // "readDir": a directory the tool may read
};

// What one output line of the tool tells; absent members read as empty or 0.
struct streamLine {
  std::string Type;       // "type"
  std::string SessionID;  // "session_id"
  double Cost = 0;        // "total_cost_usd", in US dollars
};

inline constexpr std::size_t firstLineBuffer = std::size_t{64} * 1024;
inline constexpr std::size_t longestLine = std::size_t{8} * 1024 * 1024;  // a line with its line end
inline constexpr std::size_t errorCollectLimit = std::size_t{64} * 1024;
inline constexpr std::string_view notInstalledMessage =
    "claude is not installed, so there is no session to start";
inline constexpr std::string_view tooLongMessage = "an output line was longer than 8 MiB";

// Serves /ai: the whole reply and the session's log lines. Reads nothing from `srv`, and
// does not look at the request method.
Task<void> aiSession(const server& srv, Reply& reply, Request& request);

// --- pieces of the session, exposed for their tests --------------------------------------

// The body's first JSON value as a fresh record; nullopt when it is not decodable.
std::optional<aiRequest> decodeAiRequest(std::string_view body);

// One output line (all of it one JSON value) as a fresh record; nullopt when it fails to
// decode, even in one member.
std::optional<streamLine> decodeStreamLine(std::string_view line);

// Where a streaming run takes its prompt from.
enum class PromptPlace : std::uint8_t {
  argument,  // the last argument, after "--"
  input,     // standard input: the arguments end before "--"
};

// The tool's arguments for a streaming run of `request` with its prompt at `place`.
std::vector<std::string> claudeArguments(const aiRequest& request, PromptPlace place = PromptPlace::argument);

// The labels and the cost of one session, as its output lines set them.
class SessionTally {
 public:
  explicit SessionTally(std::string_view sessionId);

  // Takes one output line: a "result" line sets the result label (unless its id is empty)
  // and the cost; any other line, and one that fails to decode, changes nothing.
  void take(std::string_view line);

  [[nodiscard]] const std::string& startLabel() const { return start_; }
  [[nodiscard]] const std::string& endLabel() const { return result_.empty() ? start_ : result_; }
  [[nodiscard]] double cost() const { return cost_; }

 private:
  std::string start_;
  std::string result_;
  double cost_ = 0;
};

// The reading buffer of the line loop: `firstLineBuffer` bytes at first, doubling as needed
// up to `longestLine`. Lines come out with their line end ("\n" or "\r\n") replaced in place
// by one line feed, ready to be written as they are.
class LineReader {
 public:
  // Where the next read goes: the free end of the buffer, after moving a pending partial
  // line to the front and growing when it fills the buffer. Empty when the pending line
  // would not fit even in the largest buffer.
  std::span<char> room();
  // Takes `count` bytes just read into `room()`.
  void received(std::size_t count);
  // The next complete line with its single line feed; nullopt when none is complete.
  std::optional<std::string_view> nextLine();
  // Once the output has ended: the rest, less a carriage return at its very end, with a line
  // feed added; nullopt when nothing is left.
  std::optional<std::string_view> lastLine();

  [[nodiscard]] std::size_t capacity() const { return buffer_.size(); }

 private:
  std::vector<char> buffer_;
  std::size_t begin_ = 0;    // start of the pending line
  std::size_t scanned_ = 0;  // bytes from begin_ on already known to hold no line feed
  std::size_t end_ = 0;      // end of the bytes read
};

}  // namespace vesk
