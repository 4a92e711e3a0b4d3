#include <boost/asio/ip/tcp.hpp>
#include <cstdint>
#include <optional>

#include "proxy/main/transport/loops.h"
#include "proxy/main/transport/splice.h"

namespace vesk {

// No pipe moves socket bytes inside the kernel on Windows: nothing is moved, and the caller
// copies the body through its own buffer.
Task<std::optional<Spliced>> spliceBetween(boost::asio::ip::tcp::socket& /*from*/,
                                           boost::asio::ip::tcp::socket& /*to*/, std::uint64_t /*count*/) {
  co_return std::nullopt;
}

}  // namespace vesk
