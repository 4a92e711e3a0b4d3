#include "proxy/main/gate/gate.h"

#include <algorithm>
#include <cstddef>
#include <string>
#include <string_view>
#include <utility>

#include "proxy/ai/session.h"
#include "proxy/main/common/server.h"
#include "proxy/main/fetch/fetch_relay.h"
#include "proxy/main/gate/health.h"
#include "proxy/main/transport/http_server.h"
#include "proxy/main/transport/json_reply.h"
#include "proxy/main/transport/loops.h"

namespace vesk {

bool LocalOriginPattern::matches(std::string_view origin) const {
  if (origin.starts_with("https://")) {
    origin.remove_prefix(8);
  } else if (origin.starts_with("http://")) {
    origin.remove_prefix(7);
  } else {
    return false;
  }
  bool hostFound = false;
  for (const std::string_view host :
       {std::string_view("localhost"), std::string_view("127.0.0.1"), std::string_view("[::1]")}) {
    if (origin.starts_with(host)) {
      origin.remove_prefix(host.size());
      hostFound = true;
      break;
    }
  }
  if (!hostFound) {
    return false;
  }
  if (origin.empty()) {
    return true;
  }
  if (origin.front() != ':' || origin.size() < 2) {
    return false;
  }
  return std::all_of(origin.begin() + 1, origin.end(), [](char c) { return c >= '0' && c <= '9'; });
}

bool allowedOrigin(const server& srv, std::string_view origin) {
  if (origin.empty()) {
    return false;
  }
  if (localOrigin.matches(origin)) {
    return true;
  }
  if (std::ranges::find(builtinOrigins, origin) != builtinOrigins.end()) {
    return true;
  }
  // Configured extras match byte for byte, so a differing port or trailing slash is another
  // origin.
  return std::ranges::find(srv.extra, origin) != srv.extra.end();
}

bool tokenMatches(std::string_view token, std::string_view given) {
  // Every byte of the token is compared, whatever `given` holds; only the outcome and the
  // token's own length shape the time taken.
  unsigned difference = token.size() == given.size() ? 0U : 1U;
  for (std::size_t i = 0; i < token.size(); ++i) {
    const auto mine = static_cast<unsigned char>(token[i]);
    // The modulo keeps the index inside a shorter `given`, and the empty case avoids dividing by
    // zero. With token "abab" and "ab" given, every byte agrees, but the length difference noted
    // above still refuses it.
    const auto theirs = given.empty() ? 0U : static_cast<unsigned char>(given[i % given.size()]);
    difference |= mine ^ theirs;
  }
  // Two empty strings leave `difference` at 0, so an unset token has to be refused separately.
  return difference == 0 && !token.empty();
}

bool cors(const server& srv, Reply& reply, const Request& request) {
  const std::string_view origin = request.header("Origin");
  if (allowedOrigin(srv, origin) || request.path() == "/health") {
    reply.setHeader("Access-Control-Allow-Origin", origin);
  }
  reply.setHeader("Vary", "Origin");
  reply.setHeader("Access-Control-Allow-Headers", "content-type, authorization, x-vesk-token");
  reply.setHeader("Access-Control-Allow-Methods", "GET, POST, OPTIONS");
  if (request.header("Access-Control-Request-Private-Network") == "true") {
    reply.setHeader("Access-Control-Allow-Private-Network", "true");
  }
  return request.method() == "OPTIONS";
}

namespace {

Task<void> refuse(Reply& reply, unsigned status, std::string error) {
  const JsonObject refusal{{"error", std::move(error)}};
  co_await writeJSON(reply, status, refusal);
}

}  // namespace

// No coroutine of its own: each route's task is handed back as it is.
Task<void> handle(const server& srv, Reply& reply, Request& request) {
  if (cors(srv, reply, request)) {
    return reply.send(204, "");
  }
  if (request.path() == "/health") {
    return health(srv, reply, request);
  }
  const std::string_view origin = request.header("Origin");
  if (!allowedOrigin(srv, origin)) {
    return refuse(
        reply, 403,
        "origin not allowed: " + (origin.empty() ? std::string("(none sent)") : std::string(origin)));
  }
  if (!tokenMatches(srv.token, request.header("X-Vesk-Token"))) {
    return refuse(reply, 401, "bad or missing token");
  }
  if (request.path() == "/ai") {
    return aiSession(srv, reply, request);
  }
  if (request.path() == "/fetch") {
    return proxyFetch(srv, reply, request);
  }
  return refuse(reply, 404, "no route " + request.path());
}

}  // namespace vesk
