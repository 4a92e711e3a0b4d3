#include "proxy/main/fetch/fetch_relay.h"

#include <algorithm>
#include <array>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/http/field.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>
#include <cctype>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <variant>
#include <vector>

#include "proxy/main/client/http_client.h"
#include "proxy/main/common/console.h"
#include "proxy/main/common/server.h"
#include "proxy/main/common/text.h"
#include "proxy/main/policy/lookup.h"
#include "proxy/main/policy/policy.h"
#include "proxy/main/transport/http_server.h"
#include "proxy/main/transport/json_reply.h"
#include "proxy/main/transport/loops.h"

namespace vesk {

using namespace std::string_view_literals;

namespace {

constexpr std::size_t maxFormPieces = 10'000;
constexpr std::string_view passwordMask = "***";
constexpr std::size_t refusedCut = 60;
constexpr std::size_t acceptedCut = 70;
// The usual figure for a request whose client closed the connection before any reply.
constexpr int pageGoneStatus = 499;
constexpr std::string_view unrelayableStatus =
    "the remote sent a status outside 100 to 999, which no reply to the page can carry";

char lowerAscii(char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

bool isTokenChar(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) {
    return true;
  }
  return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

std::string base64(std::string_view data) {
  static constexpr std::string_view alphabet =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  out.reserve((data.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 2 < data.size(); i += 3) {
    const auto n = (static_cast<unsigned>(static_cast<unsigned char>(data[i])) << 16U) |
                   (static_cast<unsigned>(static_cast<unsigned char>(data[i + 1])) << 8U) |
                   static_cast<unsigned>(static_cast<unsigned char>(data[i + 2]));
    out += alphabet[(n >> 18U) & 63U];
    out += alphabet[(n >> 12U) & 63U];
    out += alphabet[(n >> 6U) & 63U];
    out += alphabet[n & 63U];
  }
  if (const std::size_t rest = data.size() - i; rest > 0) {
    auto n = static_cast<unsigned>(static_cast<unsigned char>(data[i])) << 16U;
    if (rest == 2) {
      n |= static_cast<unsigned>(static_cast<unsigned char>(data[i + 1])) << 8U;
    }
    out += alphabet[(n >> 18U) & 63U];
    out += alphabet[(n >> 12U) & 63U];
    out += rest == 2 ? alphabet[(n >> 6U) & 63U] : '=';
    out += '=';
  }
  return out;
}

// Where a URL reference's authority begins (after "scheme://" or "//"), if it has one.
std::optional<std::size_t> authorityStart(std::string_view text) {
  std::size_t i = 0;
  if (!text.empty() && std::isalpha(static_cast<unsigned char>(text[0])) != 0) {
    i = 1;
    while (i < text.size() && (std::isalnum(static_cast<unsigned char>(text[i])) != 0 || text[i] == '+' ||
                               text[i] == '-' || text[i] == '.')) {
      ++i;
    }
    i = i < text.size() && text[i] == ':' ? i + 1 : 0;
  }
  if (text.substr(i).starts_with("//")) {
    return i + 2;
  }
  return std::nullopt;
}

// Percent-encodes what a browser would in the path, query and fragment of a reference.
std::string browserEncoded(std::string_view text) {
  std::size_t start = 0;
  if (const auto authority = authorityStart(text)) {
    start = std::min(text.find_first_of("/?#", *authority), text.size());
  } else {
    // A scheme without authority ("mailto:x"): the rest is the path.
    const std::size_t colon = text.find(':');
    if (colon != std::string_view::npos &&
        text.substr(0, colon).find_first_of("/?#") == std::string_view::npos && colon > 0 &&
        std::isalpha(static_cast<unsigned char>(text[0])) != 0) {
      start = colon + 1;
    }
  }
  static constexpr std::string_view unsafe = " \"<>\\^`{|}[]";
  static constexpr std::string_view hex = "0123456789ABCDEF";
  std::string out(text.substr(0, start));
  bool inFragment = false;
  for (const char c : text.substr(start)) {
    const auto byte = static_cast<unsigned char>(c);
    const bool secondHash = c == '#' && inFragment;
    inFragment = inFragment || c == '#';
    if (byte >= 0x80 || secondHash || unsafe.find(c) != std::string_view::npos) {
      out += '%';
      out += hex[byte >> 4U];
      out += hex[byte & 15U];
    } else {
      out += c;
    }
  }
  return out;
}

std::string errorText(std::string_view method, std::string_view target, std::string_view cause) {
  return methodWord(method) + " \"" + maskPassword(target) + "\": " + std::string(cause);
}

bool allZeroDigits(std::string_view text) {
  return !text.empty() && text.find_first_not_of('0') == std::string_view::npos;
}

// The policy's verdict on `text`, all of it on the loop: a name is looked up there too, and
// `cancel` ends that lookup early.
Task<TargetVerdict> judged(std::string_view text, LookupCancel& cancel) {
  auto reading = judgeText(text);
  if (auto* verdict = std::get_if<TargetVerdict>(&reading)) {
    co_return std::move(*verdict);
  }
  auto& needed = std::get<LookupNeeded>(reading);
  const LookupAnswer answer = co_await lookUp(needed.name, cancel);
  co_return judgeAnswer(std::move(needed), answer);
}

// Keeps a lookup's answer in `answer`.
Task<void> lookUpInto(std::string_view name, LookupCancel& cancel, LookupAnswer& answer) {
  answer = co_await lookUp(name, cancel);
}

void logRelayed(const boost::asio::any_io_executor& loop, int status,
                std::chrono::steady_clock::time_point start, const boost::urls::url& target) {
  const auto elapsed = roundDuration(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(1));
  // Copied only when the text changes: a password masked (none without an "@"), or a cut.
  std::string_view shown = target.buffer();
  std::string changed;
  if (shown.find('@') != std::string_view::npos) {
    changed = cutText(maskPassword(shown), acceptedCut);
    shown = changed;
  } else if (shown.size() > acceptedCut) {
    changed = cutText(shown, acceptedCut);
    shown = changed;
  }
  logSoon(loop, "fetch", std::to_string(status) + " " + durationText(elapsed), shown);
}

// The relay's side of one outgoing request: the Location check and the page's reply.
class RelayHooks final : public TransferHooks {
 public:
  RelayHooks(Reply& reply, Request& request, const boost::urls::url& target, bool bodySent)
      : reply_(reply), request_(request), target_(target), bodySent_(bodySent) {}

  Task<std::expected<std::size_t, std::error_code>> readBody(std::span<char> into) override {
    if (!ahead.empty()) {
      // What was read ahead to tell an empty body from a stream goes first.
      const std::size_t count = std::min(ahead.size(), into.size());
      std::copy_n(ahead.data(), count, into.data());
      ahead.erase(0, count);
      co_return count;
    }
    auto got = co_await request_.readBody(into);
    // A closed page ends the relay quietly; a body that breaks off while the page is still
    // there is the relay's failure and gets its 502.
    if (!got && request_.peerGone()) {
      pageGone = true;
    }
    co_return got;
  }

  std::string ahead;
  // Ends a lookup of the Location's name when the page goes.
  LookupCancel lookupCancel;

  Task<bool> onHead(const ReplyHead& head) override {
    statusArrived = true;
    remoteStatus = head.status;
    const std::string_view target = target_.buffer();
    if (head.status < 100 || head.status > 999) {
      ownError = {.status = 502, .error = errorText(request_.method(), target, unrelayableStatus)};
      co_return false;
    }
    if (head.has("Location")) {
      const std::string_view location = head.first("Location");
      const auto resolved = resolveLocation(target_, location);
      if (!resolved) {
        // Like a client that reads the Location of the redirects it would follow itself.
        const int s = head.status;
        const bool clientReads = s == 301 || s == 302 || s == 303 || ((s == 307 || s == 308) && !bodySent_);
        ownError =
            clientReads
                ? Own{.status = 502,
                      .error = errorText(request_.method(), target,
                                         "failed to parse Location header \"" + std::string(location) + "\"")}
                : Own{.status = 400, .error = "redirect refused: not a URL"};
        co_return false;
      }
      const TargetVerdict second = co_await judged(resolved->buffer(), lookupCancel);
      if (lookupCancel.cancelled()) {
        // The page went while the Location's name was looked up.
        co_return false;
      }
      if (!second.accepted()) {
        ownError = {.status = 400, .error = "redirect refused: " + second.reason};
        co_return false;
      }
    }
    const std::string_view type = head.first("Content-Type");
    reply_.setHeader("Content-Type", type.empty() ? std::string_view("application/octet-stream") : type);
    // The page asked for the coding (its Accept-Encoding went out) and must learn which it got.
    if (const std::string_view coding = head.first("Content-Encoding"); !coding.empty()) {
      reply_.setHeader("Content-Encoding", coding);
    }
    const auto status = static_cast<unsigned>(head.status);
    if (status == 204 || status == 304) {
      co_await reply_.send(status, "");
      co_return true;
    }
    // The page's head waits for the first piece of the body, so that a body that arrives
    // whole goes out in one write with it; nothing is held back beyond that piece.
    pendingStatus = status;
    const std::string_view length = head.first("Content-Length");
    if (!head.has("Transfer-Encoding") && !length.empty() && length.size() < 19 &&
        length.find_first_not_of("0123456789") == std::string_view::npos) {
      announcedLength = std::stoull(std::string(length));
    }
    co_return true;
  }

  Task<bool> onBody(std::string_view piece) override {
    if (pendingStatus) {
      const unsigned status = *pendingStatus;
      if (announcedLength && *announcedLength == piece.size()) {
        pendingStatus.reset();
        co_await reply_.send(status, piece);
        co_return true;
      }
      co_return co_await startStream(piece);
    }
    if (!streaming) {
      co_return true;
    }
    if (!co_await reply_.writeChunk(piece)) {
      pageGone = true;
      co_return false;
    }
    co_return true;
  }

  // A large body of known length goes from the remote's socket to the page's inside the
  // kernel when the page's reply is framed by that length too.
  Task<std::optional<SocketBody>> onBodyInSocket(boost::asio::ip::tcp::socket& socket,
                                                 std::uint64_t length) override {
    // When nothing of the body came with the head, the head goes out now.
    if (!co_await startStream()) {
      co_return SocketBody{.moved = 0, .callerFailed = true};
    }
    if (!streaming) {
      co_return std::nullopt;
    }
    const auto moved = co_await reply_.spliceFrom(socket, length);
    if (!moved) {
      co_return std::nullopt;
    }
    if (moved->toFailed) {
      pageGone = true;
    }
    co_return SocketBody{.moved = moved->count, .callerFailed = moved->toFailed};
  }

  struct Own {
    unsigned status = 0;
    std::string error;
  };
  std::optional<Own> ownError;
  // Sends a head still waiting for its body, then ends the stream.
  Task<void> finish() {
    co_await startStream();
    co_await reply_.endStream();
  }

  // Sends the head that waits, if one does, as the start of a streamed reply, with the body's
  // `first` piece in the same write. The remote's length, when it announced one, frames the
  // page's reply too: the body passes unchanged, so its bytes are the same. False once the
  // page is gone.
  Task<bool> startStream(std::string_view first = {}) {
    if (!pendingStatus) {
      co_return true;
    }
    const unsigned status = *pendingStatus;
    pendingStatus.reset();
    if (!co_await reply_.beginStream(status, announcedLength, first)) {
      pageGone = true;
      co_return false;
    }
    streaming = true;
    co_return true;
  }

  bool statusArrived = false;
  std::optional<unsigned> pendingStatus;
  std::optional<std::uint64_t> announcedLength;
  bool streaming = false;
  bool pageGone = false;
  int remoteStatus = 0;

 private:
  Reply& reply_;
  Request& request_;
  const boost::urls::url& target_;
  bool bodySent_;
};

// Sends the relay's own error reply; the status, for the log line.
Task<int> replyError(Reply& reply, unsigned status, std::string text) {
  // Filled by hand: GCC 12 cannot hold an initializer list across a co_await.
  JsonObject object;
  object.emplace("error", std::move(text));
  co_await writeJSON(reply, status, object);
  co_return static_cast<int>(status);
}

// The remote's header lines that the relay reads (see RelayHooks::onHead); no other is stored.
constexpr std::array readReplyFields{
    boost::beast::http::field::location, boost::beast::http::field::content_type,
    boost::beast::http::field::content_encoding, boost::beast::http::field::content_length,
    boost::beast::http::field::transfer_encoding};

// The outgoing request for an accepted target (`target` is its URL): its checked addresses,
// never its URL again.

OutgoingRequest outgoingRequest(const Request& request, const TargetVerdict& verdict,
                                const boost::urls::url& target) {
  OutgoingRequest out;
  out.method = std::string(request.method());
  out.tls = target.scheme() == "https";
  out.host = verdict.host;
  out.port = verdict.port;
  out.addresses = verdict.addresses;
  out.resolved = verdict.resolved;
  out.target = target.encoded_path().empty() ? std::string("/") : std::string(target.encoded_path());
  if (target.has_query()) {
    out.target.append("?"sv).append(target.encoded_query());
  }
  // The host as the page wrote it (an IPv6 literal in brackets, without a zone). An explicit
  // port stays, even the scheme's own.
  const std::string_view host = std::string_view(verdict.host).substr(0, verdict.host.find('%'));
  // Built by appending: GCC 12 warns falsely about "x" + std::string at -O2.
  if (host.find(':') == std::string_view::npos) {
    out.hostHeader.append(host);
  } else {
    out.hostHeader.append("["sv).append(host).append("]"sv);
  }
  if (target.has_port() && !target.port().empty()) {
    out.hostHeader.append(":"sv).append(target.port());
  }
  bool sentAuthorization = false;
  request.forEachHeader([&](std::string_view name, std::string_view value) {
    if (droppedHeader(name)) {
      return;
    }
    std::string canonical = canonicalHeaderName(name);
    sentAuthorization = sentAuthorization || canonical == "Authorization";
    out.headers.emplace_back(std::move(canonical), std::string(value));
  });
  if (target.has_userinfo() && !sentAuthorization) {
    out.headers.emplace_back("Authorization", "Basic " + base64(target.user() + ":" + target.password()));
  }
  out.replyFields = readReplyFields;
  return out;
}

// Runs the request to its end, keeping how it ended in `result`.
Task<void> relay(const OutgoingRequest& out, RelayHooks& hooks, ClientCancel& cancel,
                 std::expected<void, ClientError>& result) {
  result = co_await sendRequest(out, hooks, cancel);
}

}  // namespace

std::string formValue(std::string_view query, std::string_view name) {
  if (static_cast<std::size_t>(std::count(query.begin(), query.end(), '&')) + 1 > maxFormPieces) {
    return {};
  }
  while (true) {
    const std::size_t amp = query.find('&');
    const std::string_view piece = query.substr(0, amp);
    if (!piece.empty() && piece.find(';') == std::string_view::npos) {
      const std::size_t equals = piece.find('=');
      const auto key = percentDecode(piece.substr(0, equals), true);
      auto value = percentDecode(
          equals == std::string_view::npos ? std::string_view{} : piece.substr(equals + 1), true);
      if (key && value && *key == name) {
        return std::move(*value);
      }
    }
    if (amp == std::string_view::npos) {
      return {};
    }
    query.remove_prefix(amp + 1);
  }
}

std::string canonicalHeaderName(std::string_view name) {
  if (!std::ranges::all_of(name, isTokenChar)) {
    return std::string(name);
  }
  std::string out(name);
  bool upper = true;
  for (char& c : out) {
    if (upper && c >= 'a' && c <= 'z') {
      c = static_cast<char>(c - 'a' + 'A');
    } else if (!upper && c >= 'A' && c <= 'Z') {
      c = static_cast<char>(c - 'A' + 'a');
    }
    upper = c == '-';
  }
  return out;
}

bool droppedHeader(std::string_view name) {
  static constexpr std::array<std::string_view, 8> dropped = {
      "host",         "origin",         "referer",           "connection",
      "x-vesk-token", "content-length", "transfer-encoding", "expect"};
  return std::ranges::any_of(dropped,
                             [name](std::string_view one) { return boost::beast::iequals(name, one); });
}

std::string maskPassword(std::string_view text) {
  const auto start = authorityStart(text);
  if (!start) {
    return std::string(text);
  }
  const std::size_t end = std::min(text.find_first_of("/?#", *start), text.size());
  const std::string_view authority = text.substr(*start, end - *start);
  const std::size_t at = authority.rfind('@');
  if (at == std::string_view::npos) {
    return std::string(text);
  }
  const std::size_t colon = authority.substr(0, at).find(':');
  if (colon == std::string_view::npos) {
    return std::string(text);
  }
  return std::string(text.substr(0, *start + colon + 1)) + std::string(passwordMask) +
         std::string(text.substr(*start + at));
}

std::string methodWord(std::string_view method) {
  std::string out(method);
  std::transform(out.begin() + (out.empty() ? 0 : 1), out.end(), out.begin() + (out.empty() ? 0 : 1),
                 lowerAscii);
  return out;
}

std::optional<boost::urls::url> resolveLocation(const boost::urls::url& base, std::string_view location) {
  const std::string encoded = browserEncoded(location);
  const auto reference = boost::urls::parse_uri_reference(encoded);
  if (!reference) {
    return std::nullopt;
  }
  // The fragment always comes from the reference; this Boost keeps the base's when the
  // reference has none, so the base goes in without one.
  boost::urls::url plainBase(base);
  plainBase.remove_fragment();
  boost::urls::url resolved;
  if (!boost::urls::resolve(plainBase, *reference, resolved)) {
    return std::nullopt;
  }
  return resolved;
}

namespace {

// How a relay that ran ends for the page: its reply ended as it stands (`finish`, the remote's
// status), the relay's own error reply (`error`, with `status`), or nothing more (`status`).
struct RelayEnd {
  bool finish = false;
  std::optional<std::string> error;
  int status = 0;

  static RelayEnd finished() { return {.finish = true, .error = std::nullopt, .status = 0}; }
  static RelayEnd errorReply(int status, std::string text) {
    return {.finish = false, .error = std::move(text), .status = status};
  }
  static RelayEnd only(int status) { return {.finish = false, .error = std::nullopt, .status = status}; }
};

RelayEnd relayEnd(const std::expected<void, ClientError>& sent, const RelayHooks& hooks,
                  std::string_view method, std::string_view targetText) {
  if (sent) {
    return RelayEnd::finished();
  }
  if (sent.error().kind == ClientFailure::refused) {
    return RelayEnd::errorReply(400, errorText(method, targetText, sent.error().cause));
  }
  if (hooks.ownError) {
    return RelayEnd::errorReply(static_cast<int>(hooks.ownError->status), hooks.ownError->error);
  }
  if (hooks.pageGone) {
    return RelayEnd::only(hooks.statusArrived ? hooks.remoteStatus : pageGoneStatus);
  }
  if (sent.error().unrelayableStatus) {
    return RelayEnd::errorReply(502, errorText(method, targetText, unrelayableStatus));
  }
  if (hooks.statusArrived) {
    // The body broke off: the reply ends where the copy stopped, its status stands.
    return RelayEnd::finished();
  }
  return RelayEnd::errorReply(502, errorText(method, targetText, sent.error().cause));
}

// `forward` for an accepted verdict, whose URL is `target`. Its end is decided by `relayEnd`,
// so that its frame holds what one error reply needs, not what each of them does.
Task<int> relayAccepted(Reply& reply, Request& request, const TargetVerdict& verdict,
                        const boost::urls::url& target) {
  const std::string_view targetText = target.buffer();
  OutgoingRequest out = outgoingRequest(request, verdict, target);

  // A chunked body may turn out empty; its first piece is read ahead to tell, so that an empty
  // one goes out with a length of 0 like any other empty body.
  std::string ahead;
  if (request.method() == "POST") {
    const std::string_view length = request.header("Content-Length");
    bool noBody = request.header("Transfer-Encoding").empty() && (length.empty() || allZeroDigits(length));
    if (!noBody && !request.header("Transfer-Encoding").empty()) {
      ahead.resize(16384);
      const auto got = co_await request.readBody(ahead);
      ahead.resize(got ? *got : 0);
      noBody = got && *got == 0;
    }
    out.body = noBody ? BodyKind::empty : BodyKind::stream;
  }

  RelayHooks hooks(reply, request, target, out.body == BodyKind::stream);
  hooks.ahead = std::move(ahead);
  ClientCancel cancel;
  std::expected<void, ClientError> sent;
  // A page that goes away (or a stop, which cuts every page) ends the request at once.
  co_await request.watched(relay(out, hooks, cancel, sent), [&hooks, &cancel] {
    hooks.pageGone = true;
    hooks.lookupCancel.cancel();
    cancel.cancel();
  });
  RelayEnd end = relayEnd(sent, hooks, request.method(), targetText);
  if (end.finish) {
    co_await hooks.finish();
    co_return hooks.remoteStatus;
  }
  if (end.error) {
    co_return co_await replyError(reply, static_cast<unsigned>(end.status), std::move(*end.error));
  }
  co_return end.status;
}

}  // namespace

Task<int> forward(Reply& reply, Request& request, const TargetVerdict& verdict) {
  if (!verdict.target) {
    // A refused verdict has nowhere to go.
    return replyError(reply, 400, verdict.reason);
  }
  return relayAccepted(reply, request, verdict, *verdict.target);
}

namespace {

// The verdict for a looked-up name, in the place of the name: outside the coroutine, so that
// its frame keeps no temporaries of it.
void settle(std::variant<TargetVerdict, LookupNeeded>& reading, const LookupAnswer& answer) {
  reading = judgeAnswer(std::move(std::get<LookupNeeded>(reading)), answer);
}

// Looks up a name when the target has one, then relays to an accepted verdict or refuses, and
// logs the line: one frame for both ways. A slow name server holds up this relay alone, and
// only while its page stays: a page that goes (or a stop, which cuts every page) ends the
// lookup at once.
Task<void> relayJudged(Reply& reply, Request& request, std::string text,
                       std::variant<TargetVerdict, LookupNeeded> reading) {
  if (const auto* needed = std::get_if<LookupNeeded>(&reading)) {
    const auto asked = std::chrono::steady_clock::now();
    LookupCancel cancel;
    LookupAnswer answer;
    co_await request.watched(lookUpInto(needed->name, cancel, answer), [&cancel] { cancel.cancel(); });
    if (cancel.cancelled()) {
      logRelayed(co_await boost::asio::this_coro::executor, pageGoneStatus, asked, needed->target);
      co_return;
    }
    settle(reading, answer);
  }
  const TargetVerdict& verdict = std::get<TargetVerdict>(reading);
  // Only an accepted verdict carries the URL.
  if (!verdict.target) {
    // At once, and so before the refusal's reply leaves: a refused text is no relay to batch.
    logf("fetch", "refused", cutText(maskPassword(text), refusedCut) + "  ← " + verdict.reason);
    co_await replyError(reply, 400, verdict.reason);
    co_return;
  }
  const auto start = std::chrono::steady_clock::now();
  const int status = co_await relayAccepted(reply, request, verdict, *verdict.target);
  logRelayed(co_await boost::asio::this_coro::executor, status, start, *verdict.target);
}

}  // namespace

// Judged here, before the relay's coroutine starts, which keeps the judgement alone.
Task<void> proxyFetch(const server&, Reply& reply, Request& request) {
  std::string text = formValue(request.query(), "url");
  auto reading = judgeText(text);
  return relayJudged(reply, request, std::move(text), std::move(reading));
}

}  // namespace vesk
