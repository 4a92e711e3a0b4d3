// The stop on Windows: there are no stop signals, but console events. The system calls the
// console handler on a thread of its own for each; the handler hands the event to the one
// thread that runs the stop, as sigwaitinfo does on Linux, so a stop runs as ordinary code.
#include <windows.h>

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <initializer_list>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>
#include <utility>

#include "proxy/main/startup/stop.h"

namespace vesk {

namespace {

// The events handed over and not yet taken. Made once and never freed: the system may call
// the handler until the process ends.
struct Events {
  std::mutex lock;
  std::condition_variable arrived;
  std::deque<DWORD> waiting;
  std::uint64_t members = 0;
};

Events& events() {
  static auto* const held = new Events;
  return *held;
}

BOOL WINAPI onConsoleEvent(DWORD event) {
  Events& held = events();
  {
    const std::lock_guard guard(held.lock);
    if (event >= 64 || (held.members & (std::uint64_t{1} << event)) == 0) {
      return FALSE;  // not ours: the next handler, or the system's default
    }
    held.waiting.push_back(event);
  }
  held.arrived.notify_one();
  if (event == CTRL_CLOSE_EVENT) {
    // The system ends the process once this returns (or some seconds after the close): the
    // stop ends it first, within its own bound, so the handler waits.
    while (true) {
      ::Sleep(INFINITE);
    }
  }
  return TRUE;
}

}  // namespace

StopSignals blockStopSignals() {
  // Whether the proxy was started with Ctrl-C ignored (a process group of its own) cannot be
  // asked here; such a process never receives the event anyway.
  StopSignals signals;
  for (const DWORD event : std::initializer_list<DWORD>{CTRL_C_EVENT, CTRL_BREAK_EVENT, CTRL_CLOSE_EVENT}) {
    signals.members |= std::uint64_t{1} << event;
  }
  {
    Events& held = events();
    const std::lock_guard guard(held.lock);
    held.members = signals.members;
  }
  // From here on the events are held for the stop's thread, as blocked signals are pending.
  ::SetConsoleCtrlHandler(onConsoleEvent, TRUE);
  return signals;
}

std::string signalName(int signal) {
  switch (signal) {
    case CTRL_C_EVENT: return "Ctrl-C";
    case CTRL_BREAK_EVENT: return "Ctrl-Break";
    case CTRL_CLOSE_EVENT: return "console closed";
    default: return "signal " + std::to_string(signal);
  }
}

bool watchStopSignals(StopSignals, StopActions actions) {
  try {
    std::thread([actions = std::move(actions)] {
      Events& held = events();
      while (true) {
        DWORD event = 0;
        {
          std::unique_lock guard(held.lock);
          held.arrived.wait(guard, [&held] { return !held.waiting.empty(); });
          event = held.waiting.front();
          held.waiting.pop_front();
        }
        if (firstStopSignal()) {
          actions.begin(static_cast<int>(event));
        } else {
          actions.force(static_cast<int>(event));
        }
      }
    }).detach();
  } catch (const std::system_error&) {
    // No thread to take them: the system's default ends the process at the next event.
    ::SetConsoleCtrlHandler(onConsoleEvent, FALSE);
    return false;
  }
  return true;
}

}  // namespace vesk
