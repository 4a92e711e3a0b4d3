// The reading of a remote's reply with Beast's parser: the status, the header lines as they
// came (a single line may exceed what Beast's own field container holds), and the body as
// views into the caller's read buffer, so that no body byte is copied on its way through.
#pragma once

#include <boost/beast/http/basic_parser.hpp>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "proxy/main/transport/header_list.h"

namespace vesk {

// One reply (interim or final). Framing as Beast reads it: Content-Length, chunked, or until
// the connection closes; 1xx, 204 and 304 have no body. Header block up to 1 MiB, no body limit.
class ReplyParser final : public boost::beast::http::basic_parser<false> {
 public:
  // `noBody`: the reply to a HEAD request, which has none whatever its head says. `kept`: the
  // header lines stored, by name; all when empty.
  explicit ReplyParser(bool noBody, std::span<const boost::beast::http::field> kept = {});

  // The status code as sent (three digits, so 0..999); valid once the header is done.
  [[nodiscard]] int status() const { return status_; }
  // The header lines as received; trailers are not added.
  HeaderList& headers() { return *headers_; }
  // The body bytes that the last `put` found, as a view into the buffer given to it; empty when
  // none. Valid until that buffer changes.
  std::string_view takePiece() { return std::exchange(piece_, {}); }

 private:
  using Text = boost::beast::string_view;
  using Error = boost::beast::error_code;

  void on_request_impl(boost::beast::http::verb, Text, Text, int, Error&) override {}
  void on_response_impl(int code, Text reason, int version, Error& ec) override;
  void on_field_impl(boost::beast::http::field name, Text nameText, Text value, Error& ec) override;
  void on_header_impl(Error&) override {}
  void on_body_init_impl(const boost::optional<std::uint64_t>&, Error&) override {}
  std::size_t on_body_impl(Text body, Error& ec) override;
  void on_chunk_header_impl(std::uint64_t, Text, Error&) override {}
  std::size_t on_chunk_body_impl(std::uint64_t remain, Text body, Error& ec) override;
  void on_finish_impl(Error&) override {}

  int status_ = 0;
  std::span<const boost::beast::http::field> kept_;
  HeaderLease headers_;
  std::string_view piece_;
};

}  // namespace vesk
