// What the loop keeps of a socket's input: a receive that waited and was cancelled lets the
// next one wait at once, and whatever the peer sends or does, before or after, still reaches
// that next receive.
#include "proxy/main/transport/readiness.h"

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <array>
#include <boost/asio/error.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

#include "support/socket_pair.h"
#include "support/uninterrupted.h"

namespace vesk {
namespace {

namespace net = boost::asio;
using tcp = net::ip::tcp;
using namespace std::chrono_literals;
using test::uninterrupted;

enum class Peer : std::uint8_t { sends, closes };

struct NewsCase {
  const char* name;
  Peer peer;
  bool beforeTheCancel;  // the peer acts before the cancel, and the loop has not heard of it
};

// A connection over 127.0.0.1 whose peer sends or closes.
struct Pair : test::SocketPair {
  void act(Peer peer) {
    if (peer == Peer::sends) {
      ASSERT_EQ(uninterrupted([&] { return ::send(theirs.native_handle(), "x", 1, MSG_NOSIGNAL); }), 1);
    } else {
      theirs.close();
    }
  }
};

struct Received {
  std::optional<boost::system::error_code> ec;
  std::size_t got = 0;
};

void receive(tcp::socket& socket, std::array<char, 16>& buffer, Received& into) {
  socket.async_receive(net::buffer(buffer), [&into](const boost::system::error_code& ec, std::size_t got) {
    into.ec = ec;
    into.got = got;
  });
}

TEST(Readiness, TheReceiveAfterACancelledWaitWaitsAtOnceAndStillGetsWhatCame) {
  const NewsCase cases[] = {
      {"bytes after the cancel", Peer::sends, false},
      {"bytes before the cancel, not yet heard of", Peer::sends, true},
      {"a close after the cancel", Peer::closes, false},
      {"a close before the cancel, not yet heard of", Peer::closes, true},
  };
  for (const NewsCase& c : cases) {
    Pair pair;
    std::array<char, 16> buffer{};
    Received first;
    receive(pair.ours, buffer, first);
    pair.loop.poll();
    ASSERT_FALSE(first.ec) << c.name << ": nothing was sent yet";
    ASSERT_TRUE(receiveWaiting(pair.ours)) << c.name;
    if (c.beforeTheCancel) {
      pair.act(c.peer);
    }
    cancelReceives(pair.ours, [&] { pair.ours.cancel(); });
    EXPECT_FALSE(receiveWaiting(pair.ours)) << c.name;
    if (!c.beforeTheCancel) {
      pair.act(c.peer);
    }
    Received next;
    receive(pair.ours, buffer, next);
    // Even with the bytes or the close already there, the receive waits for the loop's news.
    EXPECT_TRUE(receiveWaiting(pair.ours)) << c.name;
    pair.loop.run_for(2s);
    ASSERT_EQ(first.ec, net::error::operation_aborted) << c.name;
    ASSERT_TRUE(next.ec) << c.name << ": the news never reached the receive";
    if (c.peer == Peer::sends) {
      EXPECT_FALSE(*next.ec) << c.name;
      EXPECT_EQ(std::string_view(buffer.data(), next.got), "x") << c.name;
    } else {
      EXPECT_EQ(*next.ec, net::error::eof) << c.name;
    }
  }
}

TEST(Readiness, WithoutAWaitingReceiveTheNextOneTriesFirst) {
  Pair pair;
  pair.act(Peer::sends);
  cancelReceives(pair.ours, [&] { pair.ours.cancel(); });
  std::array<char, 16> buffer{};
  Received next;
  receive(pair.ours, buffer, next);
  // The try found the byte: the receive is done before the loop runs.
  EXPECT_FALSE(receiveWaiting(pair.ours));
  pair.loop.run_for(2s);
  ASSERT_TRUE(next.ec);
  EXPECT_FALSE(*next.ec);
  EXPECT_EQ(next.got, 1U);
}

}  // namespace
}  // namespace vesk
