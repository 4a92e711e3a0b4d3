#include "proxy/main/transport/loops.h"

#include <boost/asio/execution/context.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/query.hpp>
#include <boost/asio/steady_timer.hpp>
#include <cstddef>
#include <memory>
#include <optional>
#include <string_view>
#include <system_error>
#include <thread>

#include "proxy/main/common/console.h"

namespace vesk {

Loops::Loops(std::size_t count) {
  contexts_.reserve(count == 0 ? 1 : count);
  for (std::size_t i = 0; i < (count == 0 ? 1 : count); ++i) {
    // One thread runs each loop, so Asio may leave out its internal locking.
    contexts_.push_back(std::make_unique<boost::asio::io_context>(1));
  }
}

Loops::~Loops() {
  for (auto& context : contexts_) {
    context->stop();
  }
  for (std::thread& thread : threads_) {
    thread.join();
  }
}

std::size_t Loops::wanted(const char* asked) {
  if (asked != nullptr && *asked != '\0') {
    std::size_t count = 0;
    for (const char* c = asked; *c != '\0'; ++c) {
      if (*c < '0' || *c > '9' || count > maxLoops) {
        return perCore();
      }
      count = count * 10 + static_cast<std::size_t>(*c - '0');
    }
    if (count >= 1 && count <= maxLoops) {
      return count;
    }
  }
  return perCore();
}

boost::asio::io_context& Loops::next() {
  boost::asio::io_context& chosen = *contexts_[next_];
  next_ = (next_ + 1) % contexts_.size();
  return chosen;
}

bool Loops::start() {
  for (auto& context : contexts_) {
    try {
      threads_.emplace_back([&context = *context] {
        // Kept running while it has nothing to do: connections come and go.
        const auto guard = boost::asio::make_work_guard(context);
        // A step that throws ends only itself: the loop carries on with the others.
        while (true) {
          try {
            context.run();
            return;
          } catch (...) {  // NOLINT(bugprone-empty-catch): the step is over, the loop goes on
          }
        }
      });
    } catch (const std::system_error&) {
      return false;
    }
  }
  return true;
}

namespace {

// A loop's writer of the kept log lines: once a line is the first kept, a timer on that loop
// writes them all a moment later. A loop that goes writes what is kept.
class KeptLinesWriter : public boost::asio::execution_context::service {
 public:
  static inline boost::asio::execution_context::id id;

  explicit KeptLinesWriter(boost::asio::execution_context& loop) : service(loop) {}

  void soon(const boost::asio::any_io_executor& loop) {
    if (armed_) {
      return;  // the lines go with the write already planned
    }
    armed_ = true;
    if (!timer_) {
      timer_.emplace(loop);
    }
    timer_->expires_after(logDelay);
    timer_->async_wait([this](const boost::system::error_code& ec) {
      armed_ = false;
      if (!ec) {
        writeKeptLines();
      }
    });
  }

 private:
  void shutdown() override {
    timer_.reset();
    writeKeptLines();
  }

  std::optional<boost::asio::steady_timer> timer_;
  bool armed_ = false;
};

}  // namespace

void logSoon(const boost::asio::any_io_executor& loop, std::string_view tag, std::string_view status,
             std::string_view detail) {
  if (keepLogLine(tag, status, detail)) {
    boost::asio::use_service<KeptLinesWriter>(boost::asio::query(loop, boost::asio::execution::context))
        .soon(loop);
  }
}

}  // namespace vesk
