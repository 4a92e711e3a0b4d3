// Name lookups: on the calling coroutine's own loop with c-ares, so that a relay by name costs
// no hop to another thread, and the platform's blocking getaddrinfo beside it. Neither keeps
// answers: every call asks anew, so what the policy judges is always the current answer.
#pragma once

#include <boost/asio/cancellation_signal.hpp>
#include <string_view>

#include "proxy/main/policy/policy.h"
#include "proxy/main/transport/loops.h"

namespace vesk {

// Ends a lookup early: for one lookup at a time, made by its caller and used on its loop only.
class LookupCancel {
 public:
  // The lookup that waits ends at once with a failure; one that starts afterwards fails at once.
  // What was asked of the name servers runs to its own end (within their time limits) unseen.
  void cancel();
  [[nodiscard]] bool cancelled() const { return cancelled_; }
  // For `lookUp`: where the waiting lookup hears of the cancel.
  boost::asio::cancellation_slot slot() { return signal_.slot(); }

 private:
  boost::asio::cancellation_signal signal_;
  bool cancelled_ = false;
};

// Looks `host` up on the calling coroutine's loop: every IPv4 and IPv6 address, as numeric
// texts in the order that c-ares sorts them (the rules of RFC 6724, as getaddrinfo's), the same
// texts `systemResolver` gives. It reads the system's configuration as the C library does:
// the hosts file, /etc/resolv.conf (its name servers, search domains, ndots, and the time
// limits timeout and attempts, also from RES_OPTIONS) and the order of "hosts:" in
// /etc/nsswitch.conf ("files" and "dns" only), once per loop and again for a later lookup when
// the hosts file or /etc/resolv.conf has changed (looked at no more than once a second). Only
// answers are never kept. A failure is a short English text, for diagnosis only.
Task<LookupAnswer> lookUp(std::string_view host, LookupCancel& cancel);

// The platform resolver: getaddrinfo for every IPv4 and IPv6 address of `host` (one socket
// type, so no address repeats for several), numeric texts in its order, a zone included for
// scoped answers. Blocks with the platform's own time limits, so it is no call for a loop.
LookupAnswer systemResolver(std::string_view host);

}  // namespace vesk
