// The idle connections of the outgoing client, one pool for the whole process: a relay on any
// loop takes what a relay on any other loop left, and the connection moves to the taker's
// loop with its TLS state. At most 100 in all, each for at most 90 seconds; one that the
// remote closes (or that receives anything) while idle is dropped at once, and one whose close
// came with its last reply within two seconds; when the pool is full the longest idle one
// goes. The pool's lock is held to find or file an entry, never across a system call that
// waits.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>

#include "proxy/main/client/connection.h"

namespace vesk {

// What the taker of a kept connection can do if the remote closed it meanwhile.
enum class Reuse : std::uint8_t {
  // Nothing: the system is asked whether it is still quiet.
  checked,
  // Send the request again on a fresh connection, as a request without a body can. One on the
  // taker's own loop is then taken on its watch's word: that watch has had no news since the
  // loop last heard from the system, and a close that came after that is found by the request.
  retryable,
};

// The most recently idle connection kept under `key` that is still quiet, on the loop of
// `here` (the calling coroutine's executor), or null. One already on this loop is preferred.
std::unique_ptr<Connection> takeIdle(const boost::asio::any_io_executor& here, std::string_view key,
                                     Reuse reuse = Reuse::checked);

// Keeps `connection` (quiet, and on the calling thread's loop) for a later request under
// `key`, dropping the longest idle one when the pool holds too many.
void keepIdle(std::string_view key, std::unique_ptr<Connection> connection);

// How many connections the pool keeps now.
std::size_t idleCount();

}  // namespace vesk
