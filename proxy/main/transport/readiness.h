// What the loop knows of a socket's input, kept across its receives: the seam for it
// (readiness_linux.cpp, readiness_windows.cpp).
//
// The loop's reactor tries a receive on the spot before it waits for the system's news, and
// stops trying only after a receive saw the socket's end. A receive that was left waiting and
// is then cancelled knew more: the socket was empty at its last try and no news has come since,
// so the next receive can wait at once, without a try that would find nothing.
#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <concepts>

namespace vesk {

// True when a receive waits on `socket` for the system's news: its last try found nothing, and
// no news has come since.
bool receiveWaiting(boost::asio::ip::tcp::socket& socket);

// The next receive on `socket` waits for the system's news before it tries. Right only when
// what the socket holds is still to be announced, as after a waiting receive was cancelled,
// or when the caller looks at the socket itself later for what came before.
void awaitNewsFirst(boost::asio::ip::tcp::socket& socket);

// Calls `cancel`, which ends the receives pending on `socket`, and lets the next receive wait
// at once when one of them was waiting. Nothing else may touch the socket meanwhile: it is
// the loop's own.
template <std::invocable Cancel>
void cancelReceives(boost::asio::ip::tcp::socket& socket, Cancel&& cancel) {
  const bool waiting = receiveWaiting(socket);
  static_cast<Cancel&&>(cancel)();
  if (waiting) {
    awaitNewsFirst(socket);
  }
}

}  // namespace vesk
