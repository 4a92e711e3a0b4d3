/*
 * Holds two one-way flags, each claimed by an atomic exchange: begun lets one signal begin the
 * stop, ending lets one caller log and exit.
 */
#include "proxy/main/startup/stop.h"

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <string_view>
#include <thread>

#include "proxy/main/common/console.h"

namespace vesk {

namespace {

std::atomic<bool> begun{false};
std::atomic<bool> ending{false};

}  // namespace

bool stopping() {
  return begun.load();
}

bool firstStopSignal() {
  return !begun.exchange(true);
}

void endProcess(int signal, std::string_view detail, bool urgent) {
  if (ending.exchange(true)) {
    if (urgent) {
      std::_Exit(0);
    }
    while (true) {
      std::this_thread::sleep_for(std::chrono::hours(1));  // the first caller is ending the process
    }
  }
  logfUntil(std::chrono::steady_clock::now() + consoleGrace, "stop", signalName(signal), detail);
  // Skips static destructors and atexit handlers, which could pull state from under threads still
  // running.
  std::_Exit(0);
}

}  // namespace vesk
