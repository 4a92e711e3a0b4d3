#include "proxy/main/gate/router.h"

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "proxy/main/transport/http_server.h"
#include "proxy/main/transport/loops.h"

namespace vesk {

namespace {

// A path in its clean form already, as nearly every request's is: it starts with "/", and no
// segment is empty, "." or "..", but for an empty last one after a final "/".
bool alreadyClean(std::string_view path) {
  if (!path.starts_with('/')) {
    return false;
  }
  std::size_t pos = 1;
  while (pos < path.size()) {
    const std::size_t slash = path.find('/', pos);
    const std::size_t end = slash == std::string_view::npos ? path.size() : slash;
    const std::string_view segment = path.substr(pos, end - pos);
    if (segment.empty() || segment == "." || segment == "..") {
      return false;
    }
    if (slash == std::string_view::npos) {
      break;
    }
    pos = slash + 1;
  }
  return true;
}

}  // namespace

std::string cleanPath(std::string_view path) {
  std::vector<std::string_view> segments;
  std::size_t pos = 0;
  while (pos <= path.size()) {
    const std::size_t slash = path.find('/', pos);
    const std::size_t end = slash == std::string_view::npos ? path.size() : slash;
    const std::string_view segment = path.substr(pos, end - pos);
    if (segment == "..") {
      // A ".." at the root has nothing to remove and is dropped: "/../a" gives "/a".
      if (!segments.empty()) {
        segments.pop_back();
      }
    } else if (!segment.empty() && segment != ".") {
      segments.push_back(segment);
    }
    if (slash == std::string_view::npos) {
      break;
    }
    pos = slash + 1;
  }
  std::string clean;
  for (const std::string_view segment : segments) {
    clean += '/';
    clean += segment;
  }
  // With no segments left, as for "/a/..", the result is still "/".
  if (clean.empty() || path.ends_with('/')) {
    clean += '/';
  }
  if (clean == "//") {
    clean = "/";
  }
  return clean;
}

std::optional<std::string> cleanRedirect(std::string_view method, std::string_view escapedPath,
                                         std::string_view query) {
  if (method == "CONNECT" || escapedPath == "*") {
    return std::nullopt;
  }
  if (alreadyClean(escapedPath)) {
    return std::nullopt;  // as nearly every request: told without building the clean form
  }
  const std::string cleaned = cleanPath(escapedPath);
  if (cleaned == escapedPath) {
    return std::nullopt;
  }
  // Browsers read a backslash in a path as a slash, so "/\host" would send the page to
  // another host; escaped, it names the same path here and nowhere else.
  std::string clean;
  for (const char c : cleaned) {
    if (c == '\\') {
      clean += "%5C";
    } else {
      clean += c;
    }
  }
  if (!query.empty()) {
    clean += '?';
    clean += query;
  }
  return clean;
}

Handler route(Handler next) {
  // No coroutine of its own: the reply's or the next handler's task is handed back as it is.
  return [next = std::move(next)](Request& request, Reply& reply) -> Task<void> {
    if (auto location = cleanRedirect(request.method(), request.escapedPath(), request.query())) {
      reply.setHeader("Location", *location);
      return reply.send(307, "");
    }
    return next(request, reply);
  };
}

}  // namespace vesk
