#include "proxy/main/client/connection_pool.h"

#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "proxy/main/client/connection.h"

namespace vesk {

namespace net = boost::asio;
using boost::system::error_code;

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::size_t idleLimit = 100;
constexpr auto idleTime = std::chrono::seconds(90);

// One loop's idle connections, as a service of the loop's context: it goes when the loop
// goes, and closes what it holds while the loop's machinery is still whole.
class IdlePool : public net::execution_context::service {
 public:
  static inline net::execution_context::id id;

  explicit IdlePool(net::execution_context& loop) : service(loop) {}

  std::unique_ptr<Connection> take(std::string_view name) {
    dropExpired();
    auto it = idle_.end();
    while (it != idle_.begin()) {
      --it;
      if (it->name != name) {
        continue;
      }
      std::unique_ptr<Connection> connection = std::move(it->connection);
      it = idle_.erase(it);
      error_code ignored;
      connection->tcp().socket().cancel(ignored);  // ends its idle watch
      if (connection->quiet()) {
        return connection;
      }
    }
    return nullptr;
  }

  void keep(std::string name, std::unique_ptr<Connection> connection) {
    dropExpired();
    if (!sweep_) {
      sweep_.emplace(connection->tcp().get_executor());
    }
    Idle& entry = idle_.emplace_back(Idle{.id = ++lastId_,
                                          .name = std::move(name),
                                          .connection = std::move(connection),
                                          .since = Clock::now()});
    watch(entry);
    while (idle_.size() > idleLimit) {
      idle_.pop_front();
    }
    armSweep();
  }

  [[nodiscard]] std::size_t size() const { return idle_.size(); }

 private:
  struct Idle {
    std::uint64_t id = 0;
    std::string name;
    std::unique_ptr<Connection> connection;
    Clock::time_point since;
  };

  // Everything that touches the loop's machinery goes here, before any of it is destroyed.
  void shutdown() override {
    idle_.clear();
    sweep_.reset();
  }

  // An idle connection has nothing to receive: any wake-up is the remote closing it (or
  // something that no later request could read), so it is dropped.
  void watch(Idle& entry) {
    entry.connection->tcp().socket().async_wait(
        net::socket_base::wait_read, [this, id = entry.id](const error_code& ec) {
          if (ec == net::error::operation_aborted) {
            return;  // taken for a request, or the loop is going
          }
          idle_.remove_if([id](const Idle& idle) { return idle.id == id; });
        });
  }

  void dropExpired() {
    const auto now = Clock::now();
    while (!idle_.empty() && idle_.front().since + idleTime <= now) {
      idle_.pop_front();
    }
  }

  // One timer for the whole pool, due when the longest idle connection expires.
  void armSweep() {
    if (sweeping_ || idle_.empty() || !sweep_) {
      return;
    }
    sweeping_ = true;
    sweep_->expires_at(idle_.front().since + idleTime);
    sweep_->async_wait([this](const error_code& ec) {
      if (ec) {
        return;  // the loop is going
      }
      sweeping_ = false;
      dropExpired();
      armSweep();
    });
  }

  std::list<Idle> idle_;                    // longest idle first
  std::optional<net::steady_timer> sweep_;  // made with the first connection kept
  bool sweeping_ = false;
  std::uint64_t lastId_ = 0;
};

}  // namespace

std::unique_ptr<Connection> takeIdle(net::execution_context& loop, std::string_view key) {
  return net::use_service<IdlePool>(loop).take(key);
}

void keepIdle(net::execution_context& loop, std::string key, std::unique_ptr<Connection> connection) {
  net::use_service<IdlePool>(loop).keep(std::move(key), std::move(connection));
}

std::size_t idleCount(net::execution_context& loop) {
  return net::has_service<IdlePool>(loop) ? net::use_service<IdlePool>(loop).size() : 0;
}

}  // namespace vesk
