/*
 * Marks a lookup cancelled, then signals the waiting one.
 */
#include "proxy/main/policy/lookup.h"

#include <boost/asio/cancellation_type.hpp>

namespace vesk {

void LookupCancel::cancel() {
  if (cancelled_) {
    return;
  }
  // Set first, so handlers that emit runs already see it.
  cancelled_ = true;
  signal_.emit(boost::asio::cancellation_type::terminal);
}

}  // namespace vesk
