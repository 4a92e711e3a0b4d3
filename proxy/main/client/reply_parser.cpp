#include "proxy/main/client/reply_parser.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>

namespace vesk {

namespace {

// Browsers send whatever cookies a site set, and sites answer with heads to match.
constexpr std::uint32_t headerLimit = 1U << 20U;

}  // namespace

ReplyParser::ReplyParser(bool noBody, std::span<const boost::beast::http::field> kept) : kept_(kept) {
  header_limit(headerLimit);
  body_limit(boost::none);
  skip(noBody);
}

void ReplyParser::on_response_impl(int code, Text, int, Error&) {
  status_ = code;
}

void ReplyParser::on_field_impl(boost::beast::http::field name, Text nameText, Text value, Error&) {
  if (is_header_done()) {
    return;  // a trailer: the head has gone to the caller already
  }
  if (!kept_.empty() && std::ranges::find(kept_, name) == kept_.end()) {
    return;
  }
  headers_->add(nameText, value);
}

// One piece per `put`: a second one in the same call is left for the next.
std::size_t ReplyParser::on_body_impl(Text body, Error&) {
  if (!piece_.empty()) {
    return 0;
  }
  piece_ = std::string_view(body.data(), body.size());
  return body.size();
}

std::size_t ReplyParser::on_chunk_body_impl(std::uint64_t, Text body, Error&) {
  if (!piece_.empty()) {
    return 0;
  }
  piece_ = std::string_view(body.data(), body.size());
  return body.size();
}

}  // namespace vesk
