// What the shared pool of idle connections costs a relay: one take and one return, for a
// connection that stays on its loop and for one that moves between two loops, and the same
// from several loops at once against one lock. The connections are real loopback sockets;
// no bytes flow, so the figures are the pool's own bookkeeping and the move's system calls.
//
//   vesk_pool_bench [--benchmark_filter=...]
#include <benchmark/benchmark.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <memory>
#include <string>
#include <utility>

#include "proxy/main/client/connection.h"
#include "proxy/main/client/connection_pool.h"

namespace {

namespace net = boost::asio;
using tcp = net::ip::tcp;

// A loopback connection: the pool's side, and the remote's side kept open beside it.
struct Pair {
  std::unique_ptr<vesk::Connection> connection;
  tcp::socket remote;
};

Pair connectedPair(net::io_context& loop, tcp::acceptor& listener) {
  tcp::socket client(loop);
  client.connect(listener.local_endpoint());
  tcp::socket remote = listener.accept();
  const tcp::endpoint endpoint = client.remote_endpoint();
  return Pair{.connection = std::make_unique<vesk::Connection>(std::move(client), endpoint),
              .remote = std::move(remote)};
}

// One take and one return on the same loop, the usual case for a relay whose page stays.
void takeAndKeepOnOneLoop(benchmark::State& state) {
  net::io_context loop(1);
  tcp::acceptor listener(loop, tcp::endpoint(net::ip::address_v4::loopback(), 0));
  const std::string key = "http pub.test:80  203.0.113.7 #" + std::to_string(state.thread_index());
  Pair pair = connectedPair(loop, listener);
  vesk::keepIdle(key, std::move(pair.connection));
  for (auto _ : state) {
    std::unique_ptr<vesk::Connection> taken = vesk::takeIdle(loop.get_executor(), key);
    if (!taken) {
      state.SkipWithError("the kept connection was not found");
      break;
    }
    vesk::keepIdle(key, std::move(taken));
    loop.poll();  // the cancelled watch's completion, as the loop would run it
  }
  const std::unique_ptr<vesk::Connection> last = vesk::takeIdle(loop.get_executor(), key);
  loop.poll();
}
BENCHMARK(takeAndKeepOnOneLoop);
BENCHMARK(takeAndKeepOnOneLoop)->Threads(8);

// A take on the other loop each time: the connection's descriptor moves between reactors.
void takeAndKeepAcrossLoops(benchmark::State& state) {
  net::io_context first(1);
  net::io_context second(1);
  tcp::acceptor listener(first, tcp::endpoint(net::ip::address_v4::loopback(), 0));
  const std::string key = "http pub.test:80  203.0.113.7 #" + std::to_string(state.thread_index());
  Pair pair = connectedPair(first, listener);
  vesk::keepIdle(key, std::move(pair.connection));
  bool onFirst = true;
  for (auto _ : state) {
    net::io_context& taker = onFirst ? second : first;
    std::unique_ptr<vesk::Connection> taken = vesk::takeIdle(taker.get_executor(), key);
    if (!taken) {
      state.SkipWithError("the kept connection was not found");
      break;
    }
    vesk::keepIdle(key, std::move(taken));
    first.poll();
    second.poll();
    onFirst = !onFirst;
  }
  const std::unique_ptr<vesk::Connection> last =
      vesk::takeIdle((onFirst ? first : second).get_executor(), key);
  first.poll();
  second.poll();
}
BENCHMARK(takeAndKeepAcrossLoops);
BENCHMARK(takeAndKeepAcrossLoops)->Threads(8);

}  // namespace

BENCHMARK_MAIN();
