#include <sched.h>

#include <cstddef>
#include <thread>

#include "proxy/main/transport/loops.h"

namespace vesk {

std::size_t Loops::perCore() {
  // The cores this process may run on (a CPU set or a container's limit), not all the machine has.
  cpu_set_t allowed;
  CPU_ZERO(&allowed);
  if (::sched_getaffinity(0, sizeof allowed, &allowed) == 0 && CPU_COUNT(&allowed) > 0) {
    return static_cast<std::size_t>(CPU_COUNT(&allowed));
  }
  const unsigned cores = std::thread::hardware_concurrency();
  return cores == 0 ? 1 : cores;
}

}  // namespace vesk
