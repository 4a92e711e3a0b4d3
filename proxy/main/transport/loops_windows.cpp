#include <windows.h>

#include <bit>
#include <cstddef>
#include <thread>

#include "proxy/main/transport/loops.h"

namespace vesk {

std::size_t Loops::perCore() {
  // The processors this process may run on (its affinity mask, which a job or `start
  // /affinity` narrows), not all the machine has. One processor group of up to 64 is counted:
  // the process starts in one, and its threads stay there unless moved.
  DWORD_PTR mine = 0;
  DWORD_PTR system = 0;
  if (::GetProcessAffinityMask(::GetCurrentProcess(), &mine, &system) != 0 && mine != 0) {
    return static_cast<std::size_t>(std::popcount(static_cast<unsigned long long>(mine)));
  }
  const unsigned cores = std::thread::hardware_concurrency();
  return cores == 0 ? 1 : cores;
}

}  // namespace vesk
