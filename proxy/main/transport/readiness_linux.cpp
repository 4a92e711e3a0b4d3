// Asio's epoll reactor keeps, per socket, the queue of waiting receives and whether the next
// one should try first; it offers neither to its user. This Boost's fields are reached here
// by name, and the build checks their types; on another Boost, or another reactor, nothing is
// reached and every receive tries first, as the reactor does by itself.
#include <boost/version.hpp>

#include "proxy/main/transport/readiness.h"

#if BOOST_VERSION == 108100 && defined(BOOST_ASIO_HAS_EPOLL) && !defined(BOOST_ASIO_HAS_IO_URING_AS_DEFAULT)

#include <boost/asio/detail/epoll_reactor.hpp>

namespace vesk {

namespace {

namespace detail = boost::asio::detail;
using State = detail::epoll_reactor::descriptor_state;
constexpr int kinds = detail::epoll_reactor::max_ops;
constexpr int receiving = detail::epoll_reactor::read_op;

// An explicit instantiation may name private members; the pointer it takes is handed out by
// the friend that each tag declares.
template <class Tag, typename Tag::Type member>
struct Reach {
  friend typename Tag::Type reached(Tag /*tag*/) { return member; }
};

struct Tries {
  using Type = bool (State::*)[kinds];
  friend Type reached(Tries);
};
struct Queues {
  using Type = detail::op_queue<detail::reactor_op> (State::*)[kinds];
  friend Type reached(Queues);
};
struct Lock {
  using Type = detail::conditionally_enabled_mutex State::*;
  friend Type reached(Lock);
};

template struct Reach<Tries, &State::try_speculative_>;
template struct Reach<Queues, &State::op_queue_>;
template struct Reach<Lock, &State::mutex_>;

// The socket's own implementation is a protected member of every Asio socket.
struct Inside : boost::asio::ip::tcp::socket {
  static State* state(boost::asio::ip::tcp::socket& socket) {
    return (socket.*&Inside::impl_).get_implementation().reactor_data_;
  }
};

}  // namespace

bool receiveWaiting(boost::asio::ip::tcp::socket& socket) {
  State* const state = Inside::state(socket);
  if (state == nullptr) {
    return false;
  }
  const detail::conditionally_enabled_mutex::scoped_lock lock(state->*reached(Lock{}));
  return !(state->*reached(Queues{}))[receiving].empty();
}

void awaitNewsFirst(boost::asio::ip::tcp::socket& socket) {
  State* const state = Inside::state(socket);
  if (state == nullptr) {
    return;
  }
  const detail::conditionally_enabled_mutex::scoped_lock lock(state->*reached(Lock{}));
  (state->*reached(Tries{}))[receiving] = false;
}

}  // namespace vesk

#else

namespace vesk {

bool receiveWaiting(boost::asio::ip::tcp::socket& /*socket*/) {
  return false;
}

void awaitNewsFirst(boost::asio::ip::tcp::socket& /*socket*/) {}

}  // namespace vesk

#endif
