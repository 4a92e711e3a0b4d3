#include "proxy/main/startup/process_setup.h"

namespace vesk {

// Winsock raises no signal at a write to a gone peer, and handles have no soft limit.
void setUpProcess() {}

}  // namespace vesk
