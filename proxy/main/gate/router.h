// The router in front of the gate: requests whose path is not in clean form are
// redirected to the cleaned path; every other request goes to the one handler.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "proxy/main/transport/http_server.h"

namespace vesk {

// The clean form of an escaped path: doubled slashes collapsed, "." and ".." segments
// resolved, a trailing slash kept, always beginning with "/".
std::string cleanPath(std::string_view path);

// The Location to redirect to when the request's path is not clean, else nothing.
// CONNECT requests are never redirected; "*" is left alone.
std::optional<std::string> cleanRedirect(std::string_view method, std::string_view escapedPath,
                                         std::string_view query);

// A handler that answers unclean paths with 307 and passes everything else to `next`.
Handler route(Handler next);

}  // namespace vesk
