// The listening socket's options, which the systems want differently: the seam for them
// (listener_options_linux.cpp, listener_options_windows.cpp).
#pragma once

#include <system_error>

#include "proxy/main/transport/peer.h"

namespace vesk {

// Sets, before its bind, what a listening socket needs so that the port is free for a new
// run the moment an old one ended, and is never shared with a second listener while it runs.
// Linux: SO_REUSEADDR, which lets a bind pass over connections of an earlier run in TIME_WAIT
// and still refuses a second listener. Windows: SO_EXCLUSIVEADDRUSE, since SO_REUSEADDR there
// would let another socket bind the very port this one listens on.
std::error_code setListenerOptions(SocketHandle socket);

}  // namespace vesk
