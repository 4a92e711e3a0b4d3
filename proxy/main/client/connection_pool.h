// The idle connections of the outgoing client, kept per loop: each loop is one thread, so the
// pool takes no lock, and it lives and dies with its loop. At most 100 on a loop, each for at
// most 90 seconds; one that the remote closes (or that receives anything) while idle is
// dropped at once.
#pragma once

#include <boost/asio/execution_context.hpp>
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include "proxy/main/client/connection.h"

namespace vesk {

// The most recently idle connection kept under `key` on `loop` that is still quiet, or null.
std::unique_ptr<Connection> takeIdle(boost::asio::execution_context& loop, std::string_view key);

// Keeps `connection` (on `loop`, and quiet) for a later request under `key`, dropping the
// longest idle one when the loop holds too many.
void keepIdle(boost::asio::execution_context& loop, std::string key, std::unique_ptr<Connection> connection);

// How many connections `loop` keeps now.
std::size_t idleCount(boost::asio::execution_context& loop);

}  // namespace vesk
