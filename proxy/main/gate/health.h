// The /health route: tells any page that the proxy runs, its version, its routes and the
// installed claude's version, and tells a page of a foreign origin which origins may call.
#pragma once

#include <string>
#include <vector>

#include "proxy/main/common/server.h"
#include "proxy/main/transport/http_server.h"

namespace vesk {

// The origins that may call, as people are shown them: "any localhost port" (for every
// loopback page origin), then the built-in origins, then the user's extra ones, in order.
std::vector<std::string> allowedOriginsShown(const server& srv);

// Answers /health whatever the method, always with status 200. A page of a foreign origin
// gets {"allowed":[...],"error":"origin not allowed","ok":false}, logged before the reply,
// and the tool is not run. Any other request runs the claude version probe anew and gets
// {"claude":<version or null>,"ok":true,"routes":[...],"version":"..."}, logged after it.
Task<void> health(const server& srv, Reply& reply, const Request& request);

}  // namespace vesk
