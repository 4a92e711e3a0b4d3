/*
 * Answers the health route: the Origin header decides, through allowedOrigin, between a refusal
 * that lists the permitted origins and a report of the proxy's state, and both leave as JSON
 * through writeJSON.
 */
#include "proxy/main/gate/health.h"

#include <string>
#include <vector>

#include "proxy/ai/claude.h"
#include "proxy/main/common/console.h"
#include "proxy/main/common/server.h"
#include "proxy/main/gate/gate.h"
#include "proxy/main/transport/http_server.h"
#include "proxy/main/transport/json_reply.h"
#include "proxy/main/transport/loops.h"

namespace vesk {

std::vector<std::string> allowedOriginsShown(const server& srv) {
  // Loopback origins are matched by a pattern and cannot be listed, so a phrase for readers stands
  // in their place.
  std::vector<std::string> shown{"any localhost port"};
  shown.insert(shown.end(), builtinOrigins.begin(), builtinOrigins.end());
  shown.insert(shown.end(), srv.extra.begin(), srv.extra.end());
  return shown;
}

Task<void> health(const server& srv, Reply& reply, const Request& request) {
  const std::string origin(request.header("Origin"));
  // A request without an Origin header gives empty text, which allowedOrigin rejects, so emptiness
  // is tested first.
  if (!origin.empty() && !allowedOrigin(srv, origin)) {
    logf("check", "refused", origin + "  \u2190 not an origin this proxy allows");
    // Built apart from the call: GCC 12 rejects a braced list of texts inside a co_await.
    const JsonObject refusal{
        {"allowed", allowedOriginsShown(srv)}, {"error", std::string("origin not allowed")}, {"ok", false}};
    co_await writeJSON(reply, 200, refusal);
    co_return;
  }
  const std::string claude = co_await claudeVersionAsync();
  // An empty version text is sent as null.
  const JsonObject found{{"claude", claude.empty() ? JsonValue(nullptr) : JsonValue(claude)},
                         {"ok", true},
                         {"routes", srv.routes},
                         {"version", std::string(version)}};
  co_await writeJSON(reply, 200, found);
  logf("check", "200", origin.empty() ? std::string("/health") : origin);
}

}  // namespace vesk
