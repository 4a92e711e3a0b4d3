// The completion port has no try before a wait: nothing to tell it.
#include "proxy/main/transport/readiness.h"

namespace vesk {

bool receiveWaiting(boost::asio::ip::tcp::socket& /*socket*/) {
  return false;
}

void awaitNewsFirst(boost::asio::ip::tcp::socket& /*socket*/) {}

}  // namespace vesk
