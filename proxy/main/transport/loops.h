// The event loops that carry every connection. One loop per core, each an `io_context` run by
// one thread for the whole life of the process (so children started from a loop may rely on
// their starting thread outliving them); a connection stays on the loop that took it,
// so everything a connection, a relay or a session touches is touched from one thread only.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <cstddef>
#include <memory>
#include <string_view>
#include <thread>
#include <vector>

namespace vesk {

// A step of a connection, relay or session: a coroutine that runs on its connection's loop.
template <class T = void>
using Task = boost::asio::awaitable<T>;

class Loops {
 public:
  // `count` loops (at least one), not yet running.
  explicit Loops(std::size_t count);
  Loops(const Loops&) = delete;
  Loops& operator=(const Loops&) = delete;
  // Stops the loops and waits for their threads (the proxy itself ends with `_exit` instead).
  ~Loops();

  // One loop per core that this process may run on.
  static std::size_t perCore();
  // The loops to run: `asked` (the test suite's VESK_TEST_LOOPS, 1 to `maxLoops`) so that a
  // small machine still spreads connections over several loops; otherwise one per core.
  static std::size_t wanted(const char* asked);
  static constexpr std::size_t maxLoops = 64;

  [[nodiscard]] std::size_t size() const { return contexts_.size(); }
  boost::asio::io_context& at(std::size_t index) { return *contexts_[index]; }
  // The loops in turn, for spreading new connections.
  boost::asio::io_context& next();

  // Runs every loop on a thread of its own until the process ends or the loops are
  // destroyed; the threads take the caller's signal mask. False when a thread could not be
  // started (the loops that did start keep running).
  bool start();

 private:
  std::vector<std::unique_ptr<boost::asio::io_context>> contexts_;
  std::vector<std::thread> threads_;
  std::size_t next_ = 0;  // touched by the accepting loop only
};

// How long a log line of `logSoon` may wait for others to go out with.
inline constexpr std::chrono::milliseconds logDelay{5};

// Logs a line as `logf` does, from a loop (`loop` is the caller's executor), in one write with
// the other lines made within `logDelay`: a busy proxy writes its request lines a batch at a
// time, in the order they were made.
void logSoon(const boost::asio::any_io_executor& loop, std::string_view tag, std::string_view status,
             std::string_view detail);

}  // namespace vesk
