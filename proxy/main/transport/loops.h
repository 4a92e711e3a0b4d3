// The event loops that carry every connection, and the small pool of threads beside them for
// the work that blocks by nature (name lookups). One loop per core, each an `io_context` run by
// one thread for the whole life of the process (so children started from a loop may rely on
// their starting thread outliving them); a connection stays on the loop that took it,
// so everything a connection, a relay or a session touches is touched from one thread only.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cstddef>
#include <exception>
#include <memory>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

namespace vesk {

// A step of a connection, relay or session: a coroutine that runs on its connection's loop.
template <class T = void>
using Task = boost::asio::awaitable<T>;

// How many threads name lookups may occupy at once; more wait their turn.
inline constexpr std::size_t blockingThreads = 4;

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

// The pool that blocking calls run on, started on first use and never stopped.
boost::asio::thread_pool& blockingPool();

// The work as a coroutine of its own. A plain function rather than a capturing lambda: GCC 12
// does not keep a coroutine lambda's captures intact.
template <class Work>
Task<std::invoke_result_t<Work>> runBlocking(Work work) {
  co_return work();
}

// Runs `work` (a blocking call that must not throw) on the blocking pool and resumes the
// calling coroutine on its own loop with the result.
template <class Work>
Task<std::invoke_result_t<Work>> offload(Work work) {
  co_return co_await boost::asio::co_spawn(blockingPool(), runBlocking(std::move(work)),
                                           boost::asio::use_awaitable);
}

}  // namespace vesk
