// The route /fetch: reads the target from the query, has the target policy judge it, then
// relays the page's request to the remote and the remote's status, content type, content
// coding and body back, streaming both bodies. Every call writes one "fetch" log line.
#pragma once

#include <boost/url/url.hpp>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "proxy/main/common/server.h"
#include "proxy/main/policy/policy.h"
#include "proxy/main/transport/http_server.h"

namespace vesk {

// Serves /fetch: the whole reply and its log line. Reads nothing from `srv`.
Task<void> proxyFetch(const server& srv, Reply& reply, Request& request);

// Sends the page's request to the accepted target and writes the whole reply to the page.
// Connects only to the addresses in `verdict` (or to the environment's proxy for it).
// Returns the status for the log line: the remote status, 400 or 502 for the relay's own
// error replies, 499 when the page went away before the remote status arrived. A page that
// goes away (or a stop, which cuts every page) cancels the outgoing request at once. A
// refused verdict is answered 400 with its reason.
Task<int> forward(Reply& reply, Request& request, const TargetVerdict& verdict);

// --- pieces of the relay, exposed for their tests ---------------------------------------

// The first value of `name` in a query string read as form data ("&"-separated pieces, each
// split at its first "=", percent-decoded with "+" as a blank); empty when absent. Pieces
// with a raw ";" or a bad escape are skipped; over 10,000 pieces are not read at all.
std::string formValue(std::string_view query, std::string_view name);

// A header name in canonical form ("content-type" -> "Content-Type"); a name holding a blank
// or a character outside the HTTP token characters is returned as it is.
std::string canonicalHeaderName(std::string_view name);

// True for the page's headers that never reach the remote: the skip list (host, origin,
// referer, connection, x-vesk-token, content-length) and the framing that the HTTP server
// consumed (transfer-encoding, expect), in any letter case.
bool droppedHeader(std::string_view name);

// `text` with the password of a URL's user information replaced by "***". Works on the text
// alone, so it also masks texts that no URL parser accepts.
std::string maskPassword(std::string_view text);

// The method as error texts name it: first letter as sent, the rest in lower case.
std::string methodWord(std::string_view method);

// A Location resolved against `base`, read as a browser reads it: characters that cannot
// stand raw in a path, query or fragment are percent-encoded first. None when unparsable.
std::optional<boost::urls::url> resolveLocation(const boost::urls::url& base, std::string_view location);

}  // namespace vesk
