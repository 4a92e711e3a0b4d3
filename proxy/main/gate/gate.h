// The request gate: CORS answer headers, the origin policy, the token check, and dispatch
// to the routes.
#pragma once

#include <string_view>

#include "proxy/main/common/server.h"
#include "proxy/main/transport/http_server.h"

namespace vesk {

// The loopback page origins: "^https?://(localhost|127\.0\.0\.1|\[::1\])(:\d+)?$", matched
// whole and case-sensitively. Matched by hand rather than by a regex engine whose
// backtracking recurses once per character: a long run of digits must not exhaust a stack.
struct LocalOriginPattern {
  [[nodiscard]] bool matches(std::string_view origin) const;
};
inline constexpr LocalOriginPattern localOrigin{};

// True when pages of `origin` may use the proxy: a loopback origin, a built-in origin, or
// one of the user's extra origins, compared byte for byte. The empty text never is.
bool allowedOrigin(const server& srv, std::string_view origin);

// True when `given` equals the token. Takes the same time whatever the position of the
// first differing byte, so the token cannot be guessed byte by byte from reply times.
bool tokenMatches(std::string_view token, std::string_view given);

// Writes the CORS answer headers; true for a preflight ("OPTIONS"), which the caller answers
// with 204.
bool cors(const server& srv, Reply& reply, const Request& request);

// The dispatcher every request reaches: CORS, then the routes, the origin check (403),
// the token check (401), and 404 for unknown paths.
Task<void> handle(const server& srv, Reply& reply, Request& request);

}  // namespace vesk
