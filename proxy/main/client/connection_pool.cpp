#include "proxy/main/client/connection_pool.h"

#include <atomic>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/execution/context.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/query.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "proxy/main/client/connection.h"
#include "proxy/main/transport/peer.h"
#include "proxy/main/transport/readiness.h"
#include "proxy/main/transport/sockets.h"

namespace vesk {

namespace net = boost::asio;
using boost::system::error_code;

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::size_t idleLimit = 100;
constexpr auto idleTime = std::chrono::seconds(90);
// How long a filed connection may go unlooked at: its watch waits for news from the start, and
// a close that came with the reply's last bytes is no news. Most are taken again sooner, and
// the taker looks at them anyway.
constexpr auto lookAfter = std::chrono::seconds(1);

class Seat;

struct Idle {
  std::uint64_t id = 0;
  std::string key;
  std::unique_ptr<Connection> connection;
  Clock::time_point since;
  net::execution_context* loop = nullptr;  // whose reactor waits on it
  bool looked = false;                     // seen quiet since it was filed
};

// A connection to look at: its entry's id and its descriptor.
struct ToLook {
  std::uint64_t id;
  SocketHandle socket;
};

// Entries taken out under the lock and closed after it: closing is a system call, and the
// lock is for finding and filing only.
using Dropped = std::list<Idle>;

class IdlePool {
 public:
  // The best entry for `key`, moved out of the pool into `taken` (with the expired ones in
  // `dropped`); false when there is none.
  bool take(net::execution_context& here, std::string_view key, std::list<Idle>& taken, Dropped& dropped) {
    const std::scoped_lock hold(lock_);
    dropExpired(dropped);
    auto chosen = idle_.end();
    for (auto it = idle_.end(); it != idle_.begin();) {
      --it;
      if (it->key != key) {
        continue;
      }
      if (it->loop == &here) {
        chosen = it;  // no move needed
        break;
      }
      if (chosen == idle_.end()) {
        chosen = it;  // the most recent one elsewhere, unless this loop has one
      }
    }
    if (chosen == idle_.end()) {
      return false;
    }
    taken.splice(taken.end(), idle_, chosen);
    return true;
  }

  // Files the one entry of `entry` (made outside the lock, so that filing allocates nothing).
  // When no loop sweeps the pool yet, `seat` becomes the sweeper, and the time at which its
  // first round is due comes back.
  std::optional<Clock::time_point> keep(std::list<Idle>& entry, Seat* seat, Dropped& dropped) {
    const std::scoped_lock hold(lock_);
    dropExpired(dropped);
    idle_.splice(idle_.end(), entry);
    while (idle_.size() > idleLimit) {
      dropped.splice(dropped.end(), idle_, idle_.begin());
    }
    if (sweeper_ != nullptr) {
      return std::nullopt;
    }
    sweeper_ = seat;
    return idle_.front().since + idleTime;
  }

  // The remote closed an idle connection, or sent something that no request could read.
  void drop(std::uint64_t id, Dropped& dropped) {
    const std::scoped_lock hold(lock_);
    for (auto it = idle_.begin(); it != idle_.end(); ++it) {
      if (it->id == id) {
        dropped.splice(dropped.end(), idle_, it);
        return;
      }
    }
  }

  // Every entry on `loop`, which is going: its reactor must close them while it still stands.
  void dropLoop(net::execution_context& loop, Seat* seat, Dropped& dropped) {
    const std::scoped_lock hold(lock_);
    for (auto it = idle_.begin(); it != idle_.end();) {
      const auto next = std::next(it);
      if (it->loop == &loop) {
        dropped.splice(dropped.end(), idle_, it);
      }
      it = next;
    }
    if (sweeper_ == seat) {
      sweeper_ = nullptr;
    }
  }

  // The sweeper's round: the expired ones go; when the next expiry to wait for, if any.
  std::optional<Clock::time_point> sweep(Seat* seat, Dropped& dropped) {
    const std::scoped_lock hold(lock_);
    dropExpired(dropped);
    if (idle_.empty() || sweeper_ != seat) {
      if (sweeper_ == seat) {
        sweeper_ = nullptr;
      }
      return std::nullopt;
    }
    return idle_.front().since + idleTime;
  }

  // The entries filed on `loop` whose look is due, marked as looked at and handed out in
  // `due`; when the next one of that loop falls due, if any.
  std::optional<Clock::time_point> dueForLook(const net::execution_context& loop, std::vector<ToLook>& due) {
    const std::scoped_lock hold(lock_);
    const auto now = Clock::now();
    for (Idle& idle : idle_) {
      if (idle.loop != &loop || idle.looked) {
        continue;
      }
      if (idle.since + lookAfter > now) {
        // Filed in order: every later one of this loop is due later still.
        return idle.since + lookAfter;
      }
      idle.looked = true;
      due.push_back({.id = idle.id, .socket = idle.connection->socket().native_handle()});
    }
    return std::nullopt;
  }

  std::size_t size() {
    const std::scoped_lock hold(lock_);
    return idle_.size();
  }

 private:
  void dropExpired(Dropped& dropped) {
    const auto now = Clock::now();
    while (!idle_.empty() && idle_.front().since + idleTime <= now) {
      dropped.splice(dropped.end(), idle_, idle_.begin());
    }
  }

  std::mutex lock_;
  std::list<Idle> idle_;     // longest idle first
  Seat* sweeper_ = nullptr;  // the loop whose timer drops what expires
};

// Made once and never freed: loops may file connections until the process ends.
IdlePool& pool() {
  static auto* const shared = new IdlePool;
  return *shared;
}

// A loop's place at the pool, as a service of the loop's context: when the loop goes, the
// connections on its reactor are closed while its machinery is still whole. One loop at a
// time also runs the timer that drops what expires.
class Seat : public net::execution_context::service {
 public:
  static inline net::execution_context::id id;

  explicit Seat(net::execution_context& loop) : service(loop) {}

  // Looks at this loop's filed connections once their look is due, unless a look is planned.
  void lookSoon(const net::any_io_executor& executor) {
    if (looking_) {
      return;
    }
    looking_ = true;
    lookAt(Clock::now() + lookAfter, executor);
  }

  // The next round of the sweep at `due`; each round drops what expired and waits for the
  // next expiry, until the pool is empty.
  void sweepAt(Clock::time_point due, const net::any_io_executor& executor) {
    if (!timer_) {
      timer_.emplace(executor);
    }
    timer_->expires_at(due);
    timer_->async_wait([this, executor](const error_code& ec) {
      if (ec) {
        return;  // the loop is going
      }
      Dropped dropped;
      const auto next = pool().sweep(this, dropped);
      dropped.clear();
      if (next) {
        sweepAt(*next, executor);
      }
    });
  }

 private:
  void shutdown() override {
    Dropped dropped;
    pool().dropLoop(context(), this, dropped);
    dropped.clear();
    timer_.reset();
    lookTimer_.reset();
  }

  // A round of looks at `due`: each connection due is looked at without the lock (a taker may
  // have it by then, and then its entry is gone and its drop does nothing).
  void lookAt(Clock::time_point due, const net::any_io_executor& executor) {
    if (!lookTimer_) {
      lookTimer_.emplace(executor);
    }
    lookTimer_->expires_at(due);
    lookTimer_->async_wait([this, executor](const error_code& ec) {
      if (ec) {
        return;  // the loop is going
      }
      toLook_.clear();
      const auto next = pool().dueForLook(context(), toLook_);
      for (const ToLook& one : toLook_) {
        if (!nothingToRead(one.socket)) {
          Dropped dropped;
          pool().drop(one.id, dropped);
        }
      }
      if (next) {
        lookAt(*next, executor);
      } else {
        looking_ = false;
      }
    });
  }

  std::optional<net::steady_timer> timer_;
  std::optional<net::steady_timer> lookTimer_;
  bool looking_ = false;
  std::vector<ToLook> toLook_;
};

// An idle connection has nothing to receive: whatever completes its peeking receive (bytes
// that no later request could read, the remote's close, an error) drops it. A receive, not
// a wait for readiness: news of bytes that came before the connection was filed (read by
// splice(2), outside the reactor's sight) finds the socket empty and leaves it watched, and
// the socket is not registered with the system again each time it is filed. It waits for
// news before it tries: the reply has just been read to its end, and a try would find nothing
// but what came with the reply's last bytes, which the look a second later finds too.
void watch(Connection& connection, std::uint64_t id) {
  awaitNewsFirst(connection.socket());
  connection.socket().async_receive(
      net::buffer(connection.peekByte(), 1), net::socket_base::message_peek,
      [id](const error_code& ec, std::size_t) {
        if (ec == net::error::operation_aborted) {
          return;  // taken for a request, moved to another loop, or the loop is going
        }
        Dropped dropped;
        pool().drop(id, dropped);
      });
}

// Files the one entry of `entry`, watched from now on: the watch starts before the entry is
// filed, since once filed another loop may take it at once, and a socket is touched by one
// thread at a time. Its wake-up runs on the connection's loop, after this.
void file(std::list<Idle>& entry) {
  Idle& idle = entry.front();
  Seat& seat = net::use_service<Seat>(*idle.loop);
  const auto executor = idle.connection->socket().get_executor();
  idle.since = Clock::now();
  watch(*idle.connection, idle.id);
  Dropped dropped;
  const auto sweepDue = pool().keep(entry, &seat, dropped);
  dropped.clear();
  if (sweepDue) {
    seat.sweepAt(*sweepDue, executor);
  }
  seat.lookSoon(executor);
}

// Entries that served and are empty again, kept by each thread for its next filing: a
// connection is then filed without an allocation, its key's text included.
constexpr std::size_t spareLimit = 64;

std::list<Idle>& spares() {
  thread_local std::list<Idle> kept;
  return kept;
}

// Keeps the one entry of `entry`, whose connection has been taken out, when there is room.
void spare(std::list<Idle>& entry) {
  std::list<Idle>& kept = spares();
  if (kept.size() < spareLimit) {
    kept.splice(kept.end(), entry);
  }
}

}  // namespace

std::unique_ptr<Connection> takeIdle(const net::any_io_executor& here, std::string_view key, Reuse reuse) {
  net::execution_context& loop = net::query(here, net::execution::context);
  while (true) {
    Dropped dropped;
    std::list<Idle> taken;
    const bool found = pool().take(loop, key, taken, dropped);
    dropped.clear();
    if (!found) {
      return nullptr;
    }
    std::unique_ptr<Connection> connection = std::move(taken.front().connection);
    const net::execution_context* const from = taken.front().loop;
    spare(taken);
    if (from == &loop) {
      // Ends its idle watch; when that still waited, the reply's read waits for news at once.
      cancelReceives(connection->socket(), [&connection] {
        error_code ignored;
        connection->socket().cancel(ignored);
      });
    } else if (!connection->moveTo(here)) {
      continue;
    }
    const bool onItsWord = from == &loop && reuse == Reuse::retryable;
    if (onItsWord ? connection->quietAsFarAsKnown() : connection->quiet()) {
      return connection;
    }
  }
}

void keepIdle(std::string_view key, std::unique_ptr<Connection> connection) {
  net::execution_context& loop = connection->loop();
  static std::atomic<std::uint64_t> lastId{0};
  std::list<Idle> entry;
  if (std::list<Idle>& kept = spares(); !kept.empty()) {
    entry.splice(entry.end(), kept, kept.begin());
  } else {
    entry.emplace_back();
  }
  Idle& idle = entry.front();
  idle.id = ++lastId;
  idle.key.assign(key);
  idle.connection = std::move(connection);
  idle.since = {};  // set as it is filed
  idle.loop = &loop;
  idle.looked = false;
  file(entry);
}

std::size_t idleCount() {
  return pool().size();
}

}  // namespace vesk
